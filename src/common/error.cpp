/*
 * Wraps errors into chains of shared, constant causes and walks those chains.
 */
#include "common/error.h"

namespace vantrel {

Error Error::Wrap(std::string_view what, Error cause) {
  std::string message;
  message.reserve(what.size() + 2 + cause.message_.size());
  message.append(what);
  message.append(": ");
  message.append(cause.message_);
  return WrapAs(std::move(message), std::move(cause));
}

Error Error::WrapAs(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Kinds match by address, not by name. WrapAs leaves the wrapper's own kind null, so a wrapped
    // kind is found further down.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace vantrel
