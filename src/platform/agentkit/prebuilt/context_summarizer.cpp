/*
 * Replaces an agent's conversation with a summary of it, just before a model call. The factory at
 * the end fills in every default, so the hook can use its counter, limit and instruction without
 * checking them. On each call the hook counts the messages and, above the limit, flattens them
 * into one text, sends that to the model and puts the reply into the caller's state. Every exit
 * before that swap leaves the state as it was, and the hook writes nothing to its own fields, so
 * no call depends on an earlier one.
 */
#include "platform/agentkit/prebuilt/context_summarizer.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/text.h"
#include "log/log.h"
#include "platform/agentkit/prebuilt/builtin_texts.h"

namespace vantrel::platform::agentkit {
namespace {

// Parts of other types leave no trace in the transcript, so the summarising model never learns of
// them.
void appendParts(std::string& out, const std::vector<ChatInputPart>& parts) {
  for (const ChatInputPart& part : parts) {
    if (part.type == PartType::Text && !part.text.empty()) {
      out += part.text;
      out += '\n';
    }
  }
}

// A plain-text transcript suits every provider, unlike replaying the messages
// (tool-call pairing rules differ between services). Appended to out, so the
// summary input is written once however long the conversation.
void appendTranscript(std::string& out, const std::vector<ChatMessage>& messages) {
  // Marks where the transcript begins, as out already holds the intro. The blank line then goes
  // between messages but not before the first.
  const size_t start = out.size();
  for (const ChatMessage& m : messages) {
    if (out.size() > start) out += '\n';
    if (m.role == Role::Tool) {
      out += fmt::format("[tool result: {}]\n", m.tool_name);
    } else {
      out += fmt::format("[{}]\n", RoleName(m.role));
    }
    if (!m.content.empty()) {
      out += m.content;
      out += '\n';
    }
    appendParts(out, m.user_input_multi_content);
    appendParts(out, m.assistant_gen_multi_content);
    appendParts(out, m.multi_content);
    for (const MessageToolCall& call : m.tool_calls) {
      out += fmt::format("[tool call: {}] {}\n", call.function.name, call.function.arguments);
    }
  }
}

class ContextSummarizer final : public AgentHooks {
 public:
  explicit ContextSummarizer(ContextSummarizerConfig config)
      : config_(std::move(config)), intro_(GetBuiltinText(BuiltinText::kSummaryTranscriptIntro)) {}

  Status BeforeModelRewriteState(const Context& ctx, AgentState& state,
                                 const ModelCallContext& mc) override {
    if (state.messages.empty()) return {};
    int64_t tokens = config_.count_tokens(state.messages);
    // Strictly more is needed: with a limit of 100, a count of 100 passes and 101 is summarised.
    if (tokens <= config_.max_tokens_before_summary) return {};

    // Built in place: an initialiser list would copy the transcript.
    std::string prompt = intro_;
    appendTranscript(prompt, state.messages);
    std::vector<ChatMessage> input;
    input.reserve(2);
    input.push_back(SystemMessage(config_.instruction));
    input.push_back(UserMessage(std::move(prompt)));
    ModelCallOptions opts;
    opts.tools = std::vector<ToolInfo>{};  // a summary call must not call tools
    auto reply = config_.model->Generate(ctx, input, opts);
    if (!reply) {
      // A cancelled run ends here rather than at the next step with the
      // same error.
      if (auto err = ctx.Err()) return tl::unexpected<Error>(*err);
      log::Warnf("[agentkit] summarize context of {} ({} tokens): {}; keeping the messages",
                 mc.agent_name, tokens, reply.error().Message());
      return {};
    }
    // Trimming first makes a reply of mere whitespace count as empty, so it cannot replace the
    // conversation.
    std::string summary(text::TrimSpace(reply->content));
    if (summary.empty()) {
      log::Warnf(
          "[agentkit] summarize context of {} ({} tokens): empty summary; keeping the "
          "messages",
          mc.agent_name, tokens);
      return {};
    }

    // Frees the prompt, a second copy of the conversation's text, before the callback runs.
    input.clear();
    // The conversation moves to `before` rather than being copied there.
    AgentState before = std::move(state);
    // A moved-from state has unspecified contents, so it is rebuilt from scratch. This also resets
    // any other field of AgentState to its default.
    state = AgentState{};
    state.messages.push_back(UserMessage(std::move(summary)));
    if (config_.on_summarized) {
      // The swap is already done, so an error here does not bring the old messages back. The
      // before state is a local, so a callback that needs it later must copy it.
      auto st = config_.on_summarized(ctx, before, state);
      if (!st)
        log::Warnf("[agentkit] summary callback of {}: {}", mc.agent_name, st.error().Message());
    }
    return {};
  }

 private:
  ContextSummarizerConfig config_;
  std::string intro_;  // in the language of construction, like the instruction
};

}  // namespace

int64_t CountTokensByBytes(const std::vector<ChatMessage>& messages) {
  int64_t bytes = 0;
  auto addParts = [&](const std::vector<ChatInputPart>& parts) {
    for (const ChatInputPart& p : parts) bytes += static_cast<int64_t>(p.text.size());
  };
  for (const ChatMessage& m : messages) {
    bytes += static_cast<int64_t>(m.content.size() + m.reasoning_content.size());
    for (const MessageToolCall& c : m.tool_calls) {
      bytes += static_cast<int64_t>(c.function.name.size() + c.function.arguments.size());
    }
    addParts(m.user_input_multi_content);
    addParts(m.assistant_gen_multi_content);
    addParts(m.multi_content);
  }
  // Adding 2 rounds the division up: 6 bytes give 8 / 3 = 2, 7 bytes give 9 / 3 = 3, and none give
  // 0.
  return (bytes + 2) / 3;
}

Result<Ptr<AgentHooks>> NewContextSummarizer(const Context&, ContextSummarizerConfig config) {
  if (!config.model) return Fail("model is required");
  if (config.max_tokens_before_summary <= 0) {
    config.max_tokens_before_summary = kDefaultMaxTokensBeforeSummary;
  }
  // Calling an empty std::function throws, so the hook relies on this default.
  if (!config.count_tokens) config.count_tokens = CountTokensByBytes;
  if (config.instruction.empty()) {
    config.instruction = std::string(GetBuiltinText(BuiltinText::kSummaryInstruction));
  }
  return std::make_shared<ContextSummarizer>(std::move(config));
}

}  // namespace vantrel::platform::agentkit
