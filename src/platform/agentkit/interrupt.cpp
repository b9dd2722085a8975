/*
 * Raises interrupts from tools, tells a re-run call how it was interrupted and resumed, and
 * converts interrupt points to and from JSON. The raising functions fill a signal and pass it to
 * raise, which leaves it in the call's scope and returns an Error holding just the text. The
 * lookups read the same scope, so both directions depend on the context given to the tool.
 */
#include "platform/agentkit/interrupt.h"

#include "platform/agentkit/scope.h"

namespace vantrel::platform::agentkit {

std::string FormatAddress(const std::vector<AddressSegment>& address) {
  std::string out;
  for (const auto& seg : address) {
    // Testing out is enough to spot the first segment, because each one adds at least a ':'. An
    // empty address gives "".
    if (!out.empty()) out += '/';
    out += seg.kind;
    out += ':';
    out += seg.id;
  }
  return out;
}

Result<json> EncodeInterruptPoint(const InterruptPoint& point) {
  json addr = json::array();
  for (const auto& seg : point.address) addr.push_back(json{{"kind", seg.kind}, {"id", seg.id}});
  auto info = EncodeValue(point.info);
  if (!info) return FailWrap("encode interrupt info", std::move(info).error());
  return json{{"id", point.id},
              {"address", std::move(addr)},
              {"info", std::move(*info)},
              {"is_root_cause", point.is_root_cause},
              {"parent_id", point.parent_id}};
}

Result<InterruptPoint> DecodeInterruptPoint(const json& j) {
  if (!j.is_object()) return Fail("interrupt point is not an object");
  InterruptPoint p;
  // value() gives the default for a missing key but throws when the key holds another type, so a
  // numeric id ends up as a failure here.
  try {
    p.id = j.value("id", "");
    p.is_root_cause = j.value("is_root_cause", false);
    p.parent_id = j.value("parent_id", "");
    // A missing or non-array address leaves the point with no segments instead of failing.
    if (auto it = j.find("address"); it != j.end() && it->is_array()) {
      for (const auto& seg : *it) p.address.push_back({seg.value("kind", ""), seg.value("id", "")});
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("interrupt point: {}", e.what()));
  }
  if (auto it = j.find("info"); it != j.end()) {
    auto info = DecodeValue(*it);
    if (!info) return FailWrap("decode interrupt info", std::move(info).error());
    p.info = std::move(*info);
  }
  return p;
}

Result<json> EncodeInterruptPoints(const std::vector<InterruptPoint>& points) {
  json out = json::array();
  for (const auto& p : points) {
    ASSIGN_OR_RETURN(json j, EncodeInterruptPoint(p));
    out.push_back(std::move(j));
  }
  return out;
}

Result<std::vector<InterruptPoint>> DecodeInterruptPoints(const json& j) {
  std::vector<InterruptPoint> out;
  // Null reads as no points; other non-arrays are an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("interrupt points are not a list");
  for (const auto& e : j) {
    ASSIGN_OR_RETURN(auto p, DecodeInterruptPoint(e));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

Error raise(const Context& ctx, detail::InterruptSignal sig) {
  // The text has to be read before sig is moved into the scope. Info "approve rm?" gives the
  // message "interrupt signal: approve rm?".
  std::string text = sig.info.Text();
  std::string msg = text.empty() ? "interrupt signal" : "interrupt signal: " + text;
  // Without a scope the info, state and children are dropped and just the Error remains. A second
  // raise in one scope replaces the first signal.
  if (auto* scope = detail::ScopeOf(ctx)) {
    std::lock_guard lock(scope->mu);
    scope->signal = std::move(sig);
  }
  return Error(kInterrupted, std::move(msg));
}

}  // namespace

Error Interrupt(const Context& tool_ctx, AnyValue info) {
  detail::InterruptSignal sig;
  sig.info = std::move(info);
  return raise(tool_ctx, std::move(sig));
}

Error StatefulInterrupt(const Context& tool_ctx, AnyValue info, AnyValue state) {
  detail::InterruptSignal sig;
  sig.info = std::move(info);
  sig.has_state = true;
  sig.state = std::move(state);
  return raise(tool_ctx, std::move(sig));
}

Error CompositeInterrupt(const Context& tool_ctx, AnyValue info, AnyValue state,
                         std::vector<InterruptPoint> children) {
  detail::InterruptSignal sig;
  sig.info = std::move(info);
  // An empty state counts as none here, while StatefulInterrupt sets the flag whatever it is
  // given.
  sig.has_state = state.has_value();
  sig.state = std::move(state);
  sig.children = std::move(children);
  return raise(tool_ctx, std::move(sig));
}

bool IsInterruptSignal(const Error& error) { return error.Is(kInterrupted); }

InterruptState GetInterruptState(const Context& tool_ctx) {
  InterruptState out;
  auto* scope = detail::ScopeOf(tool_ctx);
  if (!scope || !scope->was_interrupted) return out;
  out.was_interrupted = true;
  out.has_state = scope->has_state;
  out.state = scope->state;
  return out;
}

namespace detail {
ResumeLookup LookupResume(const Context& tool_ctx) {
  ResumeLookup out;
  auto* scope = ScopeOf(tool_ctx);
  if (!scope || !scope->was_interrupted || !scope->targets) return out;
  auto it = scope->targets->find(scope->point_id);
  if (it == scope->targets->end()) return out;
  out.is_target = true;
  // Points into the scope's target map, so the lookup must not outlive that map. A call can be a
  // target even when its value is empty.
  out.value = &it->second;
  return out;
}
}  // namespace detail

}  // namespace vantrel::platform::agentkit
