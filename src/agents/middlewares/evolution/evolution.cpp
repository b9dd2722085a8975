/*
 * Keeps one process-wide memory behind a mutex and connects it to an agent through three kinds of
 * hook. Before a model call the formatted index goes into the messages; the tool wrappers count
 * calls and distinct names; after a model call those counts decide whether the history is handed
 * to the memory. The counts and the done flag belong to the middleware object and add up across
 * turns, while the messages come from the state passed in.
 */
#include "agents/middlewares/evolution/evolution.h"

#include "common/text.h"

namespace vantrel::agents::middlewares::evolution {

namespace {
// Guards only the pointer. Callers get their own shared_ptr, so a memory replaced meanwhile stays
// alive until they finish with it, and its methods run outside this lock.
std::mutex g_mu;
std::shared_ptr<Memory> g_memory;
}  // namespace

std::shared_ptr<Memory> ActiveMemory() {
  std::lock_guard lock(g_mu);
  return g_memory;
}

void SetActiveMemory(std::shared_ptr<Memory> memory) {
  std::lock_guard lock(g_mu);
  g_memory = std::move(memory);
}

std::string FormatIndex(size_t limit) {
  auto memory = ActiveMemory();
  if (!memory) return "";
  std::string out;
  size_t n = 0;
  for (const auto& e : memory->List(limit)) {
    // Holds the limit even when List returns more: with limit 30, the 31st entry finds n at 30 and
    // ends the loop.
    if (n++ >= limit) break;
    out += "- " + e.Summary;
    if (!e.Detail.empty()) out += ": " + e.Detail;
    if (!e.Tags.empty()) out += " [" + text::Join(e.Tags, ", ") + "]";
    out += "\n";
  }
  return out;
}

// Decided once, at construction: a memory set later never turns the index block on, although
// AfterModel looks the memory up afresh each time.
EvolutionMiddleware::EvolutionMiddleware() : has_formatter_(ActiveMemory() != nullptr) {}

Status EvolutionMiddleware::BeforeModel(const Context&, ak::AgentState& call) {
  if (!enabled_ || !has_formatter_ || call.messages.empty()) return Ok();
  std::string index = FormatIndex(max_l1_entries_);
  if (index.empty()) return Ok();
  std::string block = "\n\n[MEMORY L1 INDEX]\n" + index;
  auto& first = call.messages.front();
  if (first.role == ak::Role::System) {
    first.content += block;
  } else {
    call.messages.insert(call.messages.begin(), ak::SystemMessage(block));
  }
  return Ok();
}

std::vector<CrystalMsg> EvolutionMiddleware::BuildCrystalHistory(
    const std::vector<ak::ChatMessage>& messages) {
  std::vector<CrystalMsg> out;
  for (const auto& m : messages) {
    CrystalMsg c{std::string(ak::RoleName(m.role)), m.content, {}};
    for (const auto& call : m.tool_calls) {
      // Nameless calls are skipped, so ToolCalls can be shorter than the message's own list.
      if (!call.function.name.empty()) c.ToolCalls.push_back(call.function.name);
    }
    out.push_back(std::move(c));
  }
  return out;
}

Status EvolutionMiddleware::AfterModel(const Context&, ak::AgentState& state) {
  if (!enabled_) return Ok();
  // Held through Crystallize, so two concurrent calls cannot both pass the flag check. The mutex
  // is not recursive: Crystallize must not call back into this object's locking methods on the
  // same thread.
  std::lock_guard lock(mu_);
  if (crystallized_) return Ok();
  if (!state.messages.empty()) {
    const auto& last = state.messages.back();
    if (last.role == ak::Role::Assistant && !last.tool_calls.empty())
      return Ok();  // the turn goes on
  }
  // Both thresholds must be met: six calls of two tools fail on the names, four calls of four
  // tools on the count.
  if (tool_call_count_ < kMinToolCalls || unique_tools_.size() < kMinUniqueTools) return Ok();
  auto memory = ActiveMemory();
  if (!memory) return Ok();  // a later turn tries again
  auto history = BuildCrystalHistory(state.messages);
  if (history.empty()) return Ok();
  crystallized_ = true;
  memory->Crystallize("session", std::move(history));
  return Ok();
}

void EvolutionMiddleware::RecordToolCall(const std::string& name) {
  std::lock_guard lock(mu_);
  ++tool_call_count_;
  unique_tools_.insert(name);
}

bool EvolutionMiddleware::Crystallized() {
  std::lock_guard lock(mu_);
  return crystallized_;
}

size_t EvolutionMiddleware::ToolCallCount() {
  std::lock_guard lock(mu_);
  return tool_call_count_;
}

std::shared_ptr<EvolutionMiddleware> New() { return std::make_shared<EvolutionMiddleware>(); }

ak::ModelCallHooks ToAgentMiddleware(std::shared_ptr<EvolutionMiddleware> mw) {
  ak::ModelCallHooks h;
  h.before_model = [mw](const Context& ctx, ak::AgentState& call) {
    return mw->BeforeModel(ctx, call);
  };
  h.after_model = [mw](const Context& ctx, ak::AgentState& state) {
    return mw->AfterModel(ctx, state);
  };
  h.wrap_tool_call.invokable = [mw](ak::InvokableEndpoint next, const ak::ToolContext& tc) {
    return ak::InvokableEndpoint(
        [mw, next = std::move(next), name = tc.name](const Context& ctx, const std::string& args,
                                                     const ak::ToolOptions& opts) {
          // Counted before the tool runs, so a failing call counts too. The name was copied out of
          // tc because this closure can outlive that reference.
          mw->RecordToolCall(name);
          return next(ctx, args, opts);
        });
  };
  h.wrap_tool_call.streamable = [mw](ak::StreamableEndpoint next, const ak::ToolContext& tc) {
    return ak::StreamableEndpoint(
        [mw, next = std::move(next), name = tc.name](const Context& ctx, const std::string& args,
                                                     const ak::ToolOptions& opts) {
          mw->RecordToolCall(name);
          return next(ctx, args, opts);
        });
  };
  return h;
}

}  // namespace vantrel::agents::middlewares::evolution
