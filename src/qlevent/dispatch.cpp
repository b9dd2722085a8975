#include <mutex>

#include "qlevent/event.h"

namespace vantrel::qlevent {
namespace {

// One serialiser per callback: the events of one run are numbered and
// delivered one at a time, while other runs go on unhindered.
struct CallbackSlot {
  EventCallback callback;
  std::mutex mu;
};

const ContextKey<std::shared_ptr<CallbackSlot>> kCallbackKey{"qlevent callback"};
const ContextKey<bool> kNonInteractiveKey{"qlevent non-interactive"};
const ContextKey<std::string> kSessionIDKey{"qlevent session id"};
const ContextKey<SummaryPersistCallback> kSummaryPersistCallbackKey{"summary persist callback"};

Status handleEvent(const Context& ctx, Event ev) {
  const auto* slot = ctx.Value(kCallbackKey);
  if (slot == nullptr || !*slot || !(*slot)->callback) {
    NormalizeEvent(std::move(ev));  // the number is used up all the same
    return Ok();
  }
  CallbackSlot& s = **slot;
  std::lock_guard lock(s.mu);
  // Numbered under the slot's lock, so this callback sees increasing numbers.
  Event normalized = NormalizeEvent(std::move(ev));
  return s.callback(normalized);
}

}  // namespace

Status DispatchEvent(const Context& ctx, Event ev) { return handleEvent(ctx, std::move(ev)); }

Context WithCallback(const Context& ctx, EventCallback callback) {
  auto slot = std::make_shared<CallbackSlot>();
  slot->callback = std::move(callback);
  return ctx.WithValue(kCallbackKey, std::move(slot));
}

Context WithNonInteractive(const Context& ctx) { return ctx.WithValue(kNonInteractiveKey, true); }

bool IsNonInteractive(const Context& ctx) {
  const bool* v = ctx.Value(kNonInteractiveKey);
  return v != nullptr && *v;
}

Context WithSessionID(const Context& ctx, std::string session_id) {
  return ctx.WithValue(kSessionIDKey, std::move(session_id));
}

std::string SessionIDFromContext(const Context& ctx) {
  const std::string* v = ctx.Value(kSessionIDKey);
  return v ? *v : std::string();
}

Context WithSummaryPersistCallback(const Context& ctx, SummaryPersistCallback callback) {
  return ctx.WithValue(kSummaryPersistCallbackKey, std::move(callback));
}

void PersistSummary(const Context& ctx, const std::string& summary) {
  if (const auto* persist = ctx.Value(kSummaryPersistCallbackKey); persist && *persist) {
    (*persist)(summary);
  }
}

}  // namespace vantrel::qlevent
