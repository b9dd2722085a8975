#include "turn/scheduled.h"

#include <functional>
#include <utility>

#include "common/session.h"
#include "engine/engine.h"
#include "eventview/markdown.h"
#include "qlevent/event.h"
#include "turn/chat.h"

namespace vantrel::turn {

Result<std::string> RunScheduledTurn(const Context& ctx,
                                     std::shared_ptr<platform::agentkit::AgentRunner> runner,
                                     const std::string& task_text) {
  std::function<std::function<void()>(const qlevent::Event&)> reply_mark;
  auto [sink, transcript] = eventview::NewMarkdownCollector(&reply_mark);
  ::vantrel::engine::RunConfig config;
  config.Messages.push_back(ak::UserMessage(task_text));
  config.EventCallback = sink;
  // No interrupt handler: every approval the run asks for is refused.
  // A reply the model is asked for again is no part of the result.
  auto [last, status] =
      ::vantrel::engine::New(std::move(runner), kSchedulerSessionID)
          .Run(::vantrel::engine::WithRetriedReplyMark(ctx, reply_mark), std::move(config));
  // A model or tool failure inside the agent ends the run with an error
  // event rather than an error of Run; it is still a failed job.
  if (auto failed = turnFailure(status, last)) return tl::unexpected(std::move(*failed));
  return transcript();
}

}  // namespace vantrel::turn
