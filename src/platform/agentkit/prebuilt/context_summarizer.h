// A hook that keeps a long run inside the model's context: before a model call
// whose conversation exceeds a token budget, the model summarises the whole
// conversation and the summary replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"

namespace vantrel::platform::agentkit {

inline constexpr int64_t kDefaultMaxTokensBeforeSummary = 819200;

struct ContextSummarizerConfig {
  Ptr<ToolChatModel> model;
  // Summarise once the conversation counts more tokens than this; 0 or less:
  // kDefaultMaxTokensBeforeSummary.
  int64_t max_tokens_before_summary = 0;
  // Empty: ceil(bytes / 3) of the texts, which counts about one token per
  // Chinese character and so errs early for English.
  std::function<int64_t(const std::vector<ChatMessage>&)> count_tokens;
  // The summarising model's instruction; empty: the built-in one.
  std::string instruction;
  // Called after each compression; its error is logged, never fatal.
  std::function<Status(const Context&, const AgentState& before, const AgentState& after)>
      on_summarized;
};

// After a compression the conversation is the single user message holding
// the summary, so the summary is its last non-empty message. A failed or
// empty summary is logged and the conversation kept, so the turn goes on.
// Fails with "model is required".
Result<Ptr<AgentHooks>> NewContextSummarizer(const Context& ctx, ContextSummarizerConfig config);

// The default count: ceil(bytes / 3) over contents, reasoning, tool-call names
// and arguments, and text parts.
int64_t CountTokensByBytes(const std::vector<ChatMessage>& messages);

}  // namespace vantrel::platform::agentkit
