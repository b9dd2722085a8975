// AgentRunner: drives a top agent for one chat mode, saving a checkpoint when
// a run stops at an interrupt so that Resume can continue it in-process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit {

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The stored bytes and true; empty and false when nothing is stored.
  virtual Result<std::pair<std::string, bool>> Get(const Context& ctx, const std::string& id) = 0;
  // Stores or replaces.
  virtual Status Set(const Context& ctx, const std::string& id, std::string bytes) = 0;
  // Forgets the id; nothing stored is no error.
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
};

class InMemoryCheckpointStore final : public CheckpointStore {
 public:
  Result<std::pair<std::string, bool>> Get(const Context& ctx, const std::string& id) override;
  Status Set(const Context& ctx, const std::string& id, std::string bytes) override;
  Status Delete(const Context& ctx, const std::string& id) override;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> mem_;
};

struct RunnerConfig {
  Ptr<Agent> agent;
  bool enable_streaming = false;
  Ptr<CheckpointStore> store;  // none: interrupts are reported but not resumable
};

class AgentRunner {
 public:
  explicit AgentRunner(RunnerConfig config);

  // Runs the agent. With a checkpoint id, an interrupt event is saved under
  // it ({"v":1,"state","points"}) before it is handed on; a failed save is
  // followed by an error event "save checkpoint: %w".
  EventIterator Run(const Context& ctx, std::vector<ChatMessage> messages,
                    std::string checkpoint_id = {});
  // Continues the run saved under the id with interrupt id → value; fails
  // with "checkpoint %s not found" or "decode checkpoint: %w".
  Result<EventIterator> Resume(const Context& ctx, const std::string& checkpoint_id,
                               std::map<std::string, AnyValue> targets);

  // Drops the checkpoint saved under the id once nothing will resume it
  // (the end of a turn); without a store there is nothing to drop.
  Status DeleteCheckpoint(const Context& ctx, const std::string& checkpoint_id);

  const Ptr<Agent>& agent() const { return config_.agent; }
  const Ptr<CheckpointStore>& store() const { return config_.store; }

 private:
  EventIterator wrap(EventIterator inner, const Context& ctx, std::string checkpoint_id);
  RunnerConfig config_;
};

}  // namespace vantrel::platform::agentkit
