/*
 * Shortens the history a model is about to see by swapping old tool results for a short note. The
 * hook hands the message list of the agent state to trimNoisyResults and stores the returned list,
 * so the full results are gone from that state afterwards. The last assistant message with text is
 * the dividing line: tool messages before it may be replaced, later ones stay whole.
 */
#include "agents/middlewares/tools/trimresult/trimresult.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/text.h"

namespace vantrel::agents::middlewares::tools::trimresult {

namespace {

// With no prefixes the loop finds nothing, so no tool is noisy.
bool isNoisy(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (text::StartsWith(name, p)) return true;
  }
  return false;
}

std::string omittedMsg(const std::string& placeholder, const std::string& content) {
  // Counts characters and not bytes: "中文内容" gives ~4, although it takes 12 bytes in UTF-8.
  return fmt::format("{} (~{} chars)", placeholder, text::RuneCount(content));
}

class handler final : public ak::BaseAgentHooks {
 public:
  handler(std::vector<std::string> prefixes, std::string placeholder)
      : prefixes_(std::move(prefixes)), placeholder_(std::move(placeholder)) {}

  Status BeforeModelRewriteState(const Context&, ak::AgentState& state,
                                 const ak::ModelCallContext&) override {
    // A lone message cannot have an assistant text after it, so the copy is spared.
    if (state.messages.size() > 1) {
      state.messages = trimNoisyResults(state.messages, prefixes_, placeholder_);
    }
    return {};
  }

 private:
  std::vector<std::string> prefixes_;
  std::string placeholder_;
};

}  // namespace

std::vector<ak::ChatMessage> trimNoisyResults(const std::vector<ak::ChatMessage>& messages,
                                              const std::vector<std::string>& prefixes,
                                              const std::string& placeholder) {
  std::optional<size_t> cutoff;
  // The test runs before the decrement, so the unsigned index stops at 0 and an empty list is
  // never read.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == ak::Role::Assistant && !messages[i].content.empty()) {
      cutoff = i;
      break;
    }
  }
  if (!cutoff) return messages;
  std::vector<bool> marked(messages.size(), false);
  bool any = false;
  for (size_t i = 0; i < *cutoff; ++i) {
    if (messages[i].role == ak::Role::Tool && isNoisy(messages[i].tool_name, prefixes)) {
      marked[i] = true;
      any = true;
    }
  }
  if (!any) return messages;
  std::vector<ak::ChatMessage> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    out.push_back(messages[i]);
    // The whole message was copied first, so the call id and extra data survive and only the text
    // changes.
    if (marked[i]) out.back().content = omittedMsg(placeholder, messages[i].content);
  }
  return out;
}

ak::Ptr<ak::AgentHooks> New(std::vector<std::string> prefixes, std::string placeholder) {
  return std::make_shared<handler>(std::move(prefixes), std::move(placeholder));
}

}  // namespace vantrel::agents::middlewares::tools::trimresult
