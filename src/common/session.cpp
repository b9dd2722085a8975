#include "common/session.h"

#include <uuid/uuid.h>

namespace vantrel {
namespace {
// Private to this file: only WithSessionID can set it.
const ContextKey<std::string> kSessionIDKey{"session id"};
}  // namespace

std::string GenerateSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

Context WithSessionID(const Context& ctx, std::string session_id) {
  return ctx.WithValue(kSessionIDKey, std::move(session_id));
}

std::string SessionIDFromCtx(const Context& ctx) {
  const std::string* id = ctx.Value(kSessionIDKey);
  return id ? *id : std::string();
}

}  // namespace vantrel
