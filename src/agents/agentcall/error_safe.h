// Keeps a member agent's failure from failing its parent: the first error of
// the wrapped run becomes an ordinary final answer that names the agent,
// repeats what it produced so far and advises the coordinator.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::agentcall {

namespace ak = platform::agentkit;

ak::Ptr<ak::RunnableAgent> WrapErrorSafe(ak::Ptr<ak::RunnableAgent> agent);

// The report that replaces the error; the partial section only when there is
// partial text.
std::string formatAgentError(const std::string& agent_name, const Error& err,
                             const std::string& partial);

// The text content of every message a run emitted, in arrival order, without
// separators. Thread-safe: streamed messages are read by tasks of their own,
// which share the collected text, so they may outlive the collector.
class partialOutputCollector {
 public:
  void Append(const std::string& text);
  // Takes the event's text; a streamed message is split so that the event
  // keeps a full copy for downstream readers.
  void Observe(const ak::Ptr<ak::RawAgentEvent>& event);
  // The collected text, white space trimmed at both ends.
  std::string String() const;

 private:
  void consumeStream(ak::ChatStream stream);

  struct state {
    std::mutex mu;
    std::string sb;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace vantrel::agents::agentcall
