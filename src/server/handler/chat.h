// The steps every chat turn of the HTTP API shares around its agent run:
// the runner for the requested mode or agent, the model input, and saving
// the session (history, artifacts, metadata, memory) when the run ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/runner.h"
#include "server/handler/events.h"

namespace vantrel::server::handler {

using RunnerPtr = std::shared_ptr<ak::AgentRunner>;
using RunnerFactory = std::function<Result<RunnerPtr>(const Context&)>;
using AgentRunnerFactory = std::function<Result<RunnerPtr>(const Context&, const std::string&)>;

// The runner factories of the agent runtime, installed at start-up. A slot
// left empty makes the requests that need it fail with a clear error.
struct RunnerFactories {
  RunnerFactory Team;
  RunnerFactory Deep;
  RunnerFactory Custom;
  RunnerFactory Loop;  // "roundtable"
  // A single-agent runner for the named agent (name or alias); fails with
  // "agent not found: <name>" for an unknown agent.
  AgentRunnerFactory Agent;
};
void SetRunnerFactories(RunnerFactories factories);

class RunnerCache {
 public:
  Result<RunnerPtr> GetOrCreate(const std::string& key, const std::function<Result<RunnerPtr>()>& create);
  void Clear();
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RunnerPtr> runners_;
};

RunnerCache& ProcessRunnerCache();
// Empties the cache so the next turn builds runners from the new configuration.
void ClearRunnerCache();

// mode is "team" when the request gave none.
Result<RunnerPtr> resolveRunner(const Context& ctx, const std::string& mode, const std::string& agent_name);

// The input messages and the title text of a turn.
std::pair<std::vector<ak::ChatMessage>, std::string> buildChatInput(
    const eventlog::HistoryRecorder& recorder, const std::string& message,
    const std::vector<ContentPart>& parts);

std::string truncateTitle(const std::string& title);
bool isDefaultTitle(const std::string& title);
void updateSessionTitleAndStatus(const std::string& session_id, const std::string& title,
                                 const std::string& status);
void ensureSessionMetadata(const std::string& session_id, const std::string& title);
void saveHistory(const eventlog::HistoryRecorder& recorder, const std::string& session_id);
void saveArtifacts(const eventlog::HistoryRecorder& recorder, const std::string& session_id);
void finishChat(const std::shared_ptr<eventlog::HistoryRecorder>& recorder, const std::string& session_id,
                const std::string& title, const std::vector<std::function<void(const std::string&)>>& hooks);

}  // namespace vantrel::server::handler
