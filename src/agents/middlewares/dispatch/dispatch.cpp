/*
 * Runs a batch of sub-tasks in parallel behind one tool call and returns their outcomes as JSON.
 * New turns the configuration into a hook object; its BeforeAgent adds the tool and its usage text
 * to a run, and a call of that tool lands in executeTasks. There the batch is approved first, then
 * one thread per task competes for a semaphore slot, while the calling thread consumes the
 * progress queue until a closer thread has joined the workers and closed it. Results are stored by
 * index, so the output keeps the input order whatever order the tasks finish in.
 */
#include "agents/middlewares/dispatch/dispatch.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <thread>

#include "agents/middlewares/dispatch/internal.h"
#include "common/text.h"
#include "qlevent/event.h"
#include "tools/approval/approval.h"
#include "tools/registry.h"

namespace vantrel::agents::middlewares::dispatch {
namespace {

constexpr const char* kToolDescription =
    "将多个独立子任务并行分发到子智能体执行。每个子任务由一个通用子智能体独立处理。适用于多个可独立"
    "完成、无依赖关系的子任务。";

constexpr const char* kInstruction =
    "\n\n## 子任务分发\n\n你有一个 dispatch_tasks "
    "工具，可以将多个独立子任务并行分发到子智能体执行。\n\n"
    "使用场景：\n- 用户请求包含多个可独立完成的子任务\n- 各子任务之间没有依赖关系\n"
    "- 子任务不需要共享上下文或中间结果\n\n注意事项：\n"
    "- 每个子任务描述要足够详细和清晰，以便子智能体独立完成\n"
    "- 子任务将以自主模式执行，工具操作自动审批（执行前会请求用户确认）\n\n结果汇总要求：\n"
    "- 执行完成后，汇总各子任务的执行结果\n- 列出每个子任务执行了哪些关键操作（来自 operations "
    "字段）\n"
    "- 如有失败的子任务，说明失败原因";

constexpr const char* kEmptyResults = R"({"results":[]})";
constexpr const char* kRejected = R"({"error":"用户取消分发"})";

// A counting semaphore whose waits end with the context.
class semaphore {
 public:
  explicit semaphore(int64_t slots) : free_(slots) {}
  bool Acquire(const Context& ctx) {
    if (ctx.Done()) return false;
    std::unique_lock lock(mu_);
    // A slot freed by a task that ended with the cancellation must not start
    // a waiting one.
    if (!ctx.Wait(cv_, lock, [&] { return free_ > 0; }) || ctx.Done()) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;
};

}  // namespace

void Config::defaults() {
  if (MaxConcurrency <= 0) MaxConcurrency = kDefaultMaxConcurrency;
  if (TaskTimeout <= std::chrono::nanoseconds::zero()) TaskTimeout = kDefaultTaskTimeout;
}

Result<ak::Ptr<ak::AgentHooks>> New(const Context&, Config* config) {
  Config empty;
  // A null config becomes an empty local one, so it fails the Model check below like any other
  // config without a model.
  Config& cfg = config ? *config : empty;
  cfg.defaults();
  if (!cfg.Model) return Fail("dispatch: Model is required");
  std::vector<ak::Ptr<ak::Tool>> tools;
  for (const auto& group : cfg.ToolNames) {
    auto list = tools::GetToolsByName(group);
    if (!list) {
      return tl::unexpected<Error>(Error::WrapAs(
          fmt::format("dispatch: init tool {}: {}", group, list.error().Message()), list.error()));
    }
    tools.insert(tools.end(), list->begin(), list->end());
  }
  tools.insert(tools.end(), cfg.Tools.begin(), cfg.Tools.end());
  return std::make_shared<middleware>(cfg.Model, std::move(tools), cfg.MaxConcurrency,
                                      cfg.TaskTimeout);
}

std::vector<ak::Ptr<ak::Tool>> middleware::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

Status middleware::BeforeAgent(Context&, ak::AgentRunContext& run) {
  {
    std::lock_guard lock(mu_);
    // Must come before the push_back below: the list taken here lacks the tool this call adds, so
    // sub-agents cannot dispatch further batches through it. A list already filled, by New or by
    // an earlier run, is kept.
    if (tools_.empty()) tools_ = run.tools;
  }
  ak::Ptr<ak::Tool> tool;
  try {
    // The handler holds a bare this, so the middleware has to outlive the tool.
    tool = ak::FunctionTool<dispatchInput, std::string>(
        std::string(kToolName), kToolDescription,
        [this](const Context& ctx, const dispatchInput& in) { return executeTasks(ctx, in); });
  } catch (const std::exception& e) {
    return Fail(fmt::format("dispatch: create tool: {}", e.what()));
  }
  run.tools.push_back(std::move(tool));
  run.instruction += kInstruction;
  return {};
}

Result<std::string> middleware::executeTasks(const Context& ctx, const dispatchInput& input) {
  const auto& tasks = input.Tasks;
  if (tasks.empty()) return std::string(kEmptyResults);

  std::string message = fmt::format("准备并行分发 {} 个子任务（自主执行模式）:\n", tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    message += fmt::format("  [{}] {}\n", i, text::QuoteIfNeeded(tasks[i].Description));
  }
  message += "子任务将自动审批工具操作，确认执行？";
  if (auto st = tools::approval::Require(ctx, tools::approval::kKindDispatch,
                                         std::string(kToolName), message);
      !st) {
    // A refusal is a normal tool result that the model can read; other approval errors fail the
    // call.
    if (tools::approval::IsUserRejected(st.error())) return std::string(kRejected);
    return tl::unexpected<Error>(std::move(st).error());
  }

  ProgressQueue queue(tasks.size());
  std::vector<taskResult> results(tasks.size());
  std::mutex results_mu;
  auto [dispatch_ctx, cancel_dispatch] = WithCancel(ctx);
  // Tasks run under dispatch_ctx and wait for slots under its child group_ctx, so cancel_dispatch
  // ends both.
  auto [group_ctx, cancel_group] = WithCancel(dispatch_ctx);
  semaphore slots(maxConcurrency_);

  std::vector<std::thread> workers;
  workers.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // With 5 tasks and 3 slots, 5 threads start and 2 wait in Acquire. The threads use this
    // function's locals by reference, so it must not return before they are joined.
    workers.emplace_back([&, i, index = static_cast<int>(i)] {
      const std::string& description = tasks[i].Description;
      if (!slots.Acquire(group_ctx)) {
        std::lock_guard lock(results_mu);
        // No slot was taken, so this path returns without Release.
        results[i] = fail(index, description, "error", "cancelled");
        return;
      }
      taskResult r;
      try {
        r = executeOneTask(dispatch_ctx, index, description, queue);
      } catch (const std::exception& e) {
        // An exception must not end the process from a worker thread.
        r = fail(index, description, "error", e.what());
      }
      {
        std::lock_guard lock(results_mu);
        results[i] = std::move(r);
      }
      slots.Release();
    });
  }
  // Joining happens on its own thread because the calling thread is busy reading the queue; Close
  // after the last join tells that reader that no more records will come.
  std::thread closer([&] {
    for (auto& w : workers) w.join();
    queue.Close();
  });

  if (qlevent::IsNonInteractive(ctx)) {
    forwardEvents(ctx, tasks, queue);
  } else if (runDispatchView(tasks, queue)) {
    cancel_dispatch();
    drainProgress(queue);  // what the ending sub-tasks still report
  }
  // After this join no worker is left, so results is read below without its lock.
  closer.join();
  cancel_group();

  std::string out;
  try {
    ojson list = ojson::array();
    for (const auto& r : results) list.push_back(taskResultToJSON(r));
    ojson obj = ojson::object();
    obj["results"] = std::move(list);
    out = ToJSON(obj);
  } catch (const std::exception& e) {
    cancel_dispatch();
    return Fail(fmt::format("marshal results: {}", e.what()));
  }
  cancel_dispatch();
  return out;
}

ojson taskResultToJSON(const taskResult& r) {
  ojson j = ojson::object();
  // The order of these assignments is the key order of the output, which the tests check on the
  // raw text.
  j["task_index"] = r.TaskIndex;
  j["description"] = r.Description;
  j["status"] = r.Status;
  jsonw::PutOmitEmpty(j, "result", r.Result);
  jsonw::PutOmitEmpty(j, "error", r.Error);
  if (!r.Operations.empty()) j["operations"] = r.Operations;
  return j;
}

taskResult fail(int index, const std::string& description, std::string status, std::string error) {
  taskResult r;
  r.TaskIndex = index;
  r.Description = description;
  r.Status = std::move(status);
  r.Error = std::move(error);
  return r;
}

}  // namespace vantrel::agents::middlewares::dispatch
