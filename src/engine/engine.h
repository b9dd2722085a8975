// One turn of a conversation: prepares the run's context, records the user's
// input, drives the runner, converts every raw event, and answers interrupts
// by resuming the run from its checkpoint.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/runner.h"
#include "qlevent/event.h"
#include "tools/approval/approval.h"

namespace vantrel::engine {

namespace ak = platform::agentkit;

using InterruptHandler = std::function<Result<std::map<std::string, ak::AnyValue>>(
    const Context&, const std::vector<ak::InterruptPoint>&)>;

struct RunConfig {
  std::vector<ak::ChatMessage> Messages;
  qlevent::EventCallback EventCallback;
  std::shared_ptr<eventlog::HistoryRecorder> Recorder;
  std::function<void(const Context&)> OnStart;
  InterruptHandler OnInterrupt;  // empty: AutoRejectHandler
  bool NonInteractive = false;
  std::shared_ptr<tools::approval::Registry> ApprovalReg;
  std::function<void(const Context&, const ak::Ptr<ak::RawAgentEvent>&, const Status&)> OnFinish;
};

// The last raw event processed (or none) and the run's error.
using RunResult = std::pair<ak::Ptr<ak::RawAgentEvent>, Status>;

struct Engine {
  std::shared_ptr<ak::AgentRunner> Runner;
  std::string SessionID;

  RunResult Run(const Context& ctx, RunConfig config);
};

Engine New(std::shared_ptr<ak::AgentRunner> runner, std::string session_id);

// What ended a run in failure: the run's own error, else the error its agent
// stopped with (a model call that failed after its retries, say), which
// reaches the run as its last event rather than as its result.
std::optional<Error> RunFailure(const Status& run, const ak::Ptr<ak::RawAgentEvent>& last);

// Answers every root-cause point with 0 (reject), without waiting.
InterruptHandler AutoRejectHandler();
// Waits for one value (a closed queue gives an empty one) or the end of the
// context, and answers every root-cause point with that value.
InterruptHandler ChannelHandler(std::shared_ptr<Channel<ak::AnyValue>> decisions);

// A streamed reply that the model is asked for again is taken back out of
// what keeps a turn's events beyond its live stream (the history, a whole
// reply): a mark, given an event of the reply's agent before the reply's
// first event, returns what undoes the reply's events there. Marks chain; Run
// adds one for its recorder.
using ReplyMark = std::function<std::function<void()>(const qlevent::Event& like)>;
Context WithRetriedReplyMark(const Context& ctx, ReplyMark mark);

// The text and non-text parts of the last user message.
std::pair<std::string, std::vector<eventlog::ContentPart>> LastUserMessage(
    const std::vector<ak::ChatMessage>& messages);

}  // namespace vantrel::engine
