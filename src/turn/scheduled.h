// The turn of a scheduled job: the job's text as the one user message of a
// run under the session every scheduled run shares, on a runner made for the
// job. The scheduler's executor is handed RunScheduledTurn from above.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/runner.h"

namespace vantrel::turn {

// Keeps no history, and asks no one: every approval the run asks for is
// refused. The run's Markdown transcript, without a reply the model was
// asked for again; fails with what ended the run in failure (its own error,
// or the one its agent stopped with).
Result<std::string> RunScheduledTurn(const Context& ctx,
                                     std::shared_ptr<platform::agentkit::AgentRunner> runner,
                                     const std::string& task_text);

}  // namespace vantrel::turn
