// Pieces shared by the files of the dispatch package; not for other packages.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/middlewares/dispatch/dispatch.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::middlewares::dispatch {

struct taskItem {
  std::string Description;
};

struct dispatchInput {
  std::vector<taskItem> Tasks;
};

struct taskResult {
  int TaskIndex = 0;
  std::string Description;
  std::string Status;  // "success", "error" or "timeout"
  std::string Result;
  std::string Error;
  std::vector<std::string> Operations;
};
ojson taskResultToJSON(const taskResult& r);

// One progress record of a sub-task.
struct viewEvent {
  int TaskIndex = 0;
  std::string Type;
  std::string Content;
};

inline constexpr size_t kProgressCapacity = 64;

// The progress queue of one dispatch. Beyond its 64 records it keeps room for
// two state records per sub-task ("start", then "done", "error" or
// "timeout"), so a burst of operations can never drop a card's final state.
class ProgressQueue : public Channel<viewEvent> {
 public:
  explicit ProgressQueue(size_t tasks) : Channel(kProgressCapacity + 2 * tasks) {}

 private:
  friend void sendEvent(ProgressQueue& queue, viewEvent ev);
  // Serialises the size check of "op" and "content" with their send; the
  // receiver only ever shrinks the queue in between.
  std::mutex send_mu_;
};

bool isStateRecord(const std::string& type);

// Never blocks: "op" and "content" are dropped once 64 records wait, state
// records only when a sub-task sends more than its two.
void sendEvent(ProgressQueue& queue, viewEvent ev);
// Turns every record into one "dispatch_progress" event of the run until the
// queue is closed.
void forwardEvents(const Context& ctx, const std::vector<taskItem>& tasks, ProgressQueue& queue);
// Consumes the records of an attended run until the queue is closed.
void drainProgress(ProgressQueue& queue);
// Shows the records of an attended run as cards in the terminal, in a program
// that switched the view on and whose standard output is a terminal, and
// drains them otherwise; true when the user asked to cancel.
bool runDispatchView(const std::vector<taskItem>& tasks, ProgressQueue& queue);

// Code points, "..." appended when cut.

class middleware final : public ak::AgentHooks {
 public:
  middleware(ak::Ptr<ak::ToolChatModel> model, std::vector<ak::Ptr<ak::Tool>> tools,
             int64_t max_concurrency, std::chrono::nanoseconds task_timeout)
      : chatModel_(std::move(model)),
        tools_(std::move(tools)),
        maxConcurrency_(max_concurrency),
        taskTimeout_(task_timeout) {}

  Status BeforeAgent(Context& ctx, ak::AgentRunContext& run) override;

  Result<std::string> executeTasks(const Context& ctx, const dispatchInput& input);
  taskResult executeOneTask(const Context& dispatch_ctx, int index, const std::string& description,
                            ProgressQueue& queue);
  Result<ak::Ptr<ak::Agent>> createSubAgent(const Context& ctx, const std::string& name,
                                            const std::string& description);
  Result<std::pair<std::string, std::vector<std::string>>> runAgent(const Context& task_ctx,
                                                                    const ak::Ptr<ak::Agent>& agent,
                                                                    int index,
                                                                    const std::string& description,
                                                                    ProgressQueue& queue);

  std::vector<ak::Ptr<ak::Tool>> tools() const;

 private:
  ak::Ptr<ak::ToolChatModel> chatModel_;
  mutable std::mutex mu_;  // guards tools_, filled by the first run when empty
  std::vector<ak::Ptr<ak::Tool>> tools_;
  int64_t maxConcurrency_;
  std::chrono::nanoseconds taskTimeout_;
};

taskResult fail(int index, const std::string& description, std::string status, std::string error);

// The operations a whole message's tool calls stand for, arguments cut.
std::vector<std::string> extractOperations(const ak::ChatMessage& message);

}  // namespace vantrel::agents::middlewares::dispatch

namespace vantrel::platform::agentkit {
template <>
struct Params<agents::middlewares::dispatch::taskItem> {
  static constexpr auto fields =
      std::tuple{Member(&agents::middlewares::dispatch::taskItem::Description, "description",
                        "子任务的详细描述，要足够清晰以便独立执行")};
};
template <>
struct Params<agents::middlewares::dispatch::dispatchInput> {
  static constexpr auto fields = std::tuple{
      Member(&agents::middlewares::dispatch::dispatchInput::Tasks, "tasks", "子任务列表")};
};
}  // namespace vantrel::platform::agentkit
