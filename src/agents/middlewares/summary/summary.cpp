/*
 * Connects the framework's context summariser to the session: New checks the settings and
 * registers OnSummarized, which then runs with the state after a compression. From that state it
 * takes the summary text, stores it and announces it in an event.
 */
#include "agents/middlewares/summary/summary.h"

#include "platform/agentkit/prebuilt/context_summarizer.h"
#include "qlevent/event.h"

namespace vantrel::agents::middlewares::summary {
Status OnSummarized(const Context& ctx, const ak::AgentState& after) {
  std::string text;
  // Searches from the end for the last message with content: "old", "摘要", "" gives "摘要". If all
  // are empty the text stays empty, and it is still stored and announced.
  for (auto it = after.messages.rbegin(); it != after.messages.rend(); ++it) {
    if (!it->content.empty()) {
      text = it->content;
      break;
    }
  }
  // Stored before the event goes out, so a failing event consumer cannot prevent it.
  qlevent::PersistSummary(ctx, text);
  qlevent::Event ev;
  ev.Type = qlevent::kEventAction;
  ev.ActionType = qlevent::kActionContextCompress;
  ev.AgentName = "系统";
  ev.Content = "对话上下文已压缩，旧消息已被总结摘要替代";
  ev.Detail = text;
  (void)qlevent::DispatchEvent(ctx, std::move(ev));  // a lost notice never fails the compression
  return Ok();
}

Result<ak::Ptr<ak::AgentHooks>> New(const Context& ctx, const Config* config) {
  if (config == nullptr) return Fail("config is nil");
  if (!config->Model) return Fail("model is nil");
  ak::ContextSummarizerConfig c;
  c.model = config->Model;
  c.max_tokens_before_summary = config->MaxTokensBeforeSummary > 0
                                    ? config->MaxTokensBeforeSummary
                                    : ak::kDefaultMaxTokensBeforeSummary;
  // Uses the context of the run, not the one given to New, because the persist and event callbacks
  // are looked up through it.
  c.on_summarized = [](const Context& run_ctx, const ak::AgentState&, const ak::AgentState& after) {
    return OnSummarized(run_ctx, after);
  };
  return ak::NewContextSummarizer(ctx, std::move(c));
}

}  // namespace vantrel::agents::middlewares::summary
