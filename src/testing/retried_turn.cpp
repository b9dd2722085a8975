/*
 * Runs one agent turn to its end and collects what it produced. The event loop gathers errors and
 * hands each stream to a reader thread, while a hook on the model calls records the answer; the
 * results are put together only after the readers are joined.
 */
#include "testing/retried_turn.h"

#include <chrono>
#include <thread>

#include "platform/agentkit/retry/retry.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"

namespace vantrel::testing {

namespace ak = platform::agentkit;

RetriedTurn RunWithRetries(std::shared_ptr<ak::ToolChatModel> model) {
  auto answer = std::make_shared<std::optional<ak::ChatMessage>>();
  ak::ModelAgentConfig mc;
  mc.name = "helper";
  mc.model = std::move(model);
  ak::ModelCallHooks hooks;
  // Runs again for a later model call and overwrites the answer, so the last one stays. If it
  // never runs, the answer stays empty.
  hooks.after_model = [answer](const Context&, ak::AgentState& st) -> Status {
    *answer = st.messages.back();
    return Ok();
  };
  mc.model_call_hooks = {hooks};
  mc.retry = platform::agentkit::retry::NewModelRetryConfig();
  mc.retry->backoff = [](int) { return std::chrono::milliseconds(0); };
  RetriedTurn out;
  auto agent = ak::NewModelAgent(Context::Background(), std::move(mc));
  if (!agent) {
    out.errors.push_back(agent.error().Message());
    return out;
  }
  ak::AgentRunner runner(ak::RunnerConfig{*agent, true, nullptr});
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<std::string>> texts;
  auto it = runner.Run(Context::Background(), {ak::UserMessage("hi")});
  while (auto next = it.Next()) {
    auto& ev = *next;
    if (ev->error) out.errors.push_back(ev->error->Message());
    if (!ev->output || !ev->output->is_streaming) continue;
    // Each reader owns a share of its own string, so growth of the texts vector cannot move it
    // while the thread appends.
    auto text = std::make_shared<std::string>();
    texts.push_back(text);
    readers.emplace_back([text, s = std::move(ev->output->stream)]() mutable {
      for (;;) {
        auto c = s.Recv();
        if (!c) {
          const Error& e = c.error();
          *text += e.Is(ak::kRetriedCall)  ? "retried: "
                   : e.Is(ak::kFailedCall) ? "failed: "
                                           : "error: ";
          *text += e.Message();
          return;
        }
        // A good result holding no chunk is the normal end of the stream, so nothing is appended.
        if (!*c) return;
        *text += (*c)->content;
      }
    });
  }
  // The strings have no lock, so they may be read only after the join. Their order is that of the
  // events, not of the readers finishing.
  for (auto& r : readers) r.join();
  for (const auto& t : texts) out.streamed.push_back(*t);
  out.answer = *answer;
  return out;
}

}  // namespace vantrel::testing
