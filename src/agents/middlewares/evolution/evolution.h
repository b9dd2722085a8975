// Connects an agent to the long-term memory: a memory index block before
// each model call, and the one crystallisation of its tool-call sequence
// once it has used tools often and broadly enough. The memory is reached
// through the narrow interface below, which the memory service publishes.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/agentkit/hooks.h"

namespace vantrel::agents::middlewares::evolution {

namespace ak = platform::agentkit;

struct IndexEntry {
  std::string Summary;
  std::string Detail;
  std::vector<std::string> Tags;
};

struct CrystalMsg {
  std::string Role;
  std::string Content;
  std::vector<std::string> ToolCalls;  // the names of the message's tool calls
};

// What the middleware needs of the memory.
class Memory {
 public:
  virtual ~Memory() = default;
  // Stored entries for the index block, at most `limit`.
  virtual std::vector<IndexEntry> List(size_t limit) = 0;
  // Starts a crystallisation in the background; its outcome is not reported.
  virtual void Crystallize(const std::string& fallback_title, std::vector<CrystalMsg> messages) = 0;
};

// The process-wide memory, or nullptr while long-term memory is off.
std::shared_ptr<Memory> ActiveMemory();
void SetActiveMemory(std::shared_ptr<Memory> memory);

inline constexpr size_t kMaxL1Entries = 30;
inline constexpr size_t kMinToolCalls = 5;
inline constexpr size_t kMinUniqueTools = 3;

// "- summary[: detail][ [tags]]" per entry, at most limit; "" without
// memory or entries.
std::string FormatIndex(size_t limit);

class EvolutionMiddleware {
 public:
  EvolutionMiddleware();

  Status BeforeModel(const Context& ctx, ak::AgentState& call);
  Status AfterModel(const Context& ctx, ak::AgentState& state);
  void RecordToolCall(const std::string& name);
  static std::vector<CrystalMsg> BuildCrystalHistory(const std::vector<ak::ChatMessage>& messages);

  bool Crystallized();
  size_t ToolCallCount();

 private:
  bool enabled_ = true;
  size_t max_l1_entries_ = kMaxL1Entries;
  bool has_formatter_ = false;  // a memory was active when the middleware was made

  std::mutex mu_;
  size_t tool_call_count_ = 0;
  std::set<std::string> unique_tools_;
  bool crystallized_ = false;
};

std::shared_ptr<EvolutionMiddleware> New();
// The agent's ModelCallHooks entry: before and after each model call, and a
// wrapper of plain and streaming tool calls that counts them.
ak::ModelCallHooks ToAgentMiddleware(std::shared_ptr<EvolutionMiddleware> mw);

}  // namespace vantrel::agents::middlewares::evolution
