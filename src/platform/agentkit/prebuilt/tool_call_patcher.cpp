/*
 * Fills in missing tool results just before a model call. The hook first scans the conversation
 * for a tool call with no later tool message of the same id; if there is one, it builds a patched
 * copy with placeholders and swaps it in at the end. Both passes use the same answeredAfter test,
 * so they agree on what counts as missing.
 */
#include "platform/agentkit/prebuilt/tool_call_patcher.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/agentkit/prebuilt/builtin_texts.h"

namespace vantrel::platform::agentkit {
namespace {

class ToolCallPatcher final : public AgentHooks {
 public:
  explicit ToolCallPatcher(ToolCallPatcherConfig config) : config_(std::move(config)) {}

  Status BeforeModelRewriteState(const Context& ctx, AgentState& state,
                                 const ModelCallContext&) override {
    const std::vector<ChatMessage>& in = state.messages;
    // Most calls have their results: the conversation is copied only to patch it.
    if (!needsPatch(in)) return {};
    std::vector<ChatMessage> out;
    out.reserve(in.size());
    bool patched = false;
    for (size_t i = 0; i < in.size();) {
      const size_t call_at = i;
      // The input is a reference to state.messages, so the state must stay unchanged until the
      // loop is done. With an assistant calling a and b, a result for a and then a user message,
      // the copy reads: assistant, result a, placeholder b, user.
      out.push_back(in[i++]);
      const ChatMessage& msg = in[call_at];
      if (msg.role != Role::Assistant || msg.tool_calls.empty()) continue;
      // The results that follow the call directly stay first; placeholders go
      // after them, before whatever comes next.
      while (i < in.size() && in[i].role == Role::Tool) out.push_back(in[i++]);
      for (const MessageToolCall& call : msg.tool_calls) {
        // Looks through the whole rest of the conversation, so a result that comes later, after
        // other messages, still counts and gets no placeholder.
        if (answeredAfter(in, call_at, call.id)) continue;
        // A failure returns here with the conversation untouched, even if earlier placeholders
        // were already built.
        ASSIGN_OR_RETURN(ChatMessage placeholder, makePlaceholder(ctx, call));
        out.push_back(std::move(placeholder));
        patched = true;
      }
    }
    if (patched) state.messages = std::move(out);
    return {};
  }

 private:
  static bool needsPatch(const std::vector<ChatMessage>& in) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i].role != Role::Assistant) continue;
      for (const MessageToolCall& call : in[i].tool_calls) {
        if (!answeredAfter(in, i, call.id)) return true;
      }
    }
    return false;
  }

  static bool answeredAfter(const std::vector<ChatMessage>& in, size_t call_at,
                            const std::string& id) {
    for (size_t k = call_at + 1; k < in.size(); ++k) {
      if (in[k].role == Role::Tool && in[k].tool_call_id == id) return true;
    }
    return false;
  }

  Result<ChatMessage> makePlaceholder(const Context& ctx, const MessageToolCall& call) const {
    // The callback's message is used as it is. It must be a tool message with the call's id, or
    // the call still counts as unanswered on the next pass.
    if (config_.patched_message) return config_.patched_message(ctx, call);
    // The text is picked at run time, hence fmt::runtime; its arguments are the function name,
    // then the call id.
    std::string text = fmt::format(fmt::runtime(GetBuiltinText(BuiltinText::kPatcherPlaceholder)),
                                   call.function.name, call.id);
    return ToolMessage(std::move(text), call.id, call.function.name);
  }

  ToolCallPatcherConfig config_;
};

}  // namespace

Ptr<AgentHooks> NewToolCallPatcher(ToolCallPatcherConfig config) {
  return std::make_shared<ToolCallPatcher>(std::move(config));
}

}  // namespace vantrel::platform::agentkit
