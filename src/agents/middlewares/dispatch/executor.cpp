/*
 * Runs one sub-task of a dispatch as an agent of its own and turns the outcome into a taskResult.
 * executeOneTask sets the time limit, gets an agent from createSubAgent and hands it to runAgent,
 * which reads the runner's events until they end. Streamed replies go through
 * consumeMessageStream, whole ones through extractOperations. Text and operations are collected
 * locally as well as sent to the progress queue, so a record dropped there takes nothing from the
 * result.
 */
#include <fmt/format.h>

#include "agents/middlewares/dispatch/internal.h"
#include "common/limits.h"
#include "platform/agentkit/retry/retry.h"
#include "common/text.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "providers/copilot/initiator.h"
#include "tools/approval/approval.h"

namespace vantrel::agents::middlewares::dispatch {
namespace {

constexpr size_t kOperationLimit = 120;

constexpr const char* kSubAgentInstruction =
    "你是一个通用任务执行智能体。请根据任务描述独立完成工作。\n- 使用可用工具高效完成任务\n"
    "- 返回清晰、结构化的执行结果\n- 如果遇到问题，说明原因并给出建议";

// Reads one streamed reply to its end, collecting text and operations. A try
// of the model call that is asked for again is no failure, and what it said
// is no part of the result: only a try that is not retried adds its text.
Status consumeMessageStream(ak::ChatStream& stream, int index, std::string& text,
                            std::vector<std::string>& operations, ProgressQueue& queue) {
  std::string said;
  std::vector<std::string> done;
  while (true) {
    auto chunk = stream.Recv();
    if (!chunk) {
      stream.Close();
      // Returning success here leaves text and operations untouched, since said and done are
      // merged only after a complete stream. Progress records already sent for this try are not
      // taken back.
      if (chunk.error().Is(ak::kRetriedCall)) return {};
      return tl::unexpected<Error>(std::move(chunk).error());
    }
    if (!chunk->has_value()) break;
    const ak::ChatMessage& m = **chunk;
    for (const auto& call : m.tool_calls) {
      if (call.function.name.empty()) continue;
      // The limit covers the whole "name(arguments)" string, so a long call loses its closing
      // parenthesis. extractOperations cuts the arguments alone, so its entries can run past 120
      // by the name and the parentheses.
      std::string op = text::TruncateRunes(
          fmt::format("{}({})", call.function.name, call.function.arguments), kOperationLimit);
      done.push_back(op);
      sendEvent(queue, {index, "op", std::move(op)});
    }
    if (!m.content.empty()) {
      said += m.content;
      sendEvent(queue, {index, "content", m.content});
    }
  }
  stream.Close();
  text += said;
  for (auto& op : done) operations.push_back(std::move(op));
  return {};
}

}  // namespace

std::vector<std::string> extractOperations(const ak::ChatMessage& message) {
  std::vector<std::string> ops;
  for (const auto& call : message.tool_calls) {
    ops.push_back(fmt::format("{}({})", call.function.name,
                              text::TruncateRunes(call.function.arguments, kOperationLimit)));
  }
  return ops;
}

taskResult middleware::executeOneTask(const Context& dispatch_ctx, int index,
                                      const std::string& description, ProgressQueue& queue) {
  sendEvent(queue, {index, "start", ""});
  auto [limited, cancel] = WithTimeout(dispatch_ctx, taskTimeout_);
  // Cancels the limited context on every return path, so its timer does not outlive the sub-task.
  struct releaseLimit {
    CancelFunc f;
    ~releaseLimit() { f(); }
  } release{cancel};
  // Sub-tasks run unattended: the batch approval covers every tool operation.
  Context task_ctx =
      tools::approval::WithRegistry(limited, tools::approval::NewAutoApproveRegistry());
  task_ctx = providers::copilot::WithAgentInitiator(task_ctx);

  auto agent = createSubAgent(task_ctx, fmt::format("子任务-{}", index), description);
  if (!agent) {
    std::string text = fmt::format("create agent: {}", agent.error().Message());
    sendEvent(queue, {index, "error", text});
    return fail(index, description, "error", std::move(text));
  }

  auto out = runAgent(task_ctx, *agent, index, description, queue);
  // A result that arrived counts as success even if the limit runs out at the same moment, because
  // the context is looked at only after a failure.
  if (out) {
    sendEvent(queue, {index, "done", ""});
    taskResult r;
    r.TaskIndex = index;
    r.Description = description;
    r.Status = "success";
    r.Result = std::move(out->first);
    r.Operations = std::move(out->second);
    return r;
  }
  // An ended context explains the failure better than the agent's own error, so it is checked
  // first. Deadline exceeded gives "timeout"; any other end, such as a cancelled dispatch_ctx,
  // gives "error" with "cancelled".
  if (auto ended = limited.Err()) {
    if (ended->Is(kDeadlineExceeded)) {
      sendEvent(queue, {index, "timeout", ""});
      return fail(index, description, "timeout", "task timeout");
    }
    return fail(index, description, "error", "cancelled");
  }
  std::string text = out.error().Message();
  sendEvent(queue, {index, "error", text});
  return fail(index, description, "error", std::move(text));
}

Result<ak::Ptr<ak::Agent>> middleware::createSubAgent(const Context& ctx, const std::string& name,
                                                      const std::string& description) {
  ak::ModelAgentConfig cfg;
  cfg.name = name;
  cfg.description = fmt::format("执行子任务: {}", description);
  cfg.instruction = kSubAgentInstruction;
  cfg.model = chatModel_;
  cfg.tools.tools = tools();
  cfg.max_iterations = MaxIterations();
  cfg.retry = ::vantrel::platform::agentkit::retry::NewModelRetryConfig();
  return ak::NewModelAgent(ctx, std::move(cfg));
}

Result<std::pair<std::string, std::vector<std::string>>> middleware::runAgent(
    const Context& task_ctx, const ak::Ptr<ak::Agent>& agent, int index,
    const std::string& description, ProgressQueue& queue) {
  ak::RunnerConfig rc;
  rc.agent = agent;
  rc.enable_streaming = true;
  rc.store = ::vantrel::platform::agentkit::retry::NewInMemoryStore();
  ak::AgentRunner runner(std::move(rc));
  ak::ChatMessage input;
  input.role = ak::Role::User;
  input.content = description;
  auto events = runner.Run(task_ctx, {std::move(input)});

  std::string text;
  std::vector<std::string> operations;
  while (auto next = events.Next()) {
    ak::RawAgentEvent& ev = **next;
    // Text and operations gathered so far are dropped with the error; the caller gets either a
    // full pair or none.
    if (ev.error) return tl::unexpected<Error>(*ev.error);
    if (!ev.output) continue;
    if (ev.output->is_streaming) {
      TRY(consumeMessageStream(ev.output->stream, index, text, operations, queue));
    } else if (ev.output->message) {
      for (auto& op : extractOperations(*ev.output->message)) {
        operations.push_back(op);
        sendEvent(queue, {index, "op", std::move(op)});
      }
      if (!ev.output->message->content.empty()) {
        // A whole message replaces the text, while streamed replies are appended: "A" then "B"
        // gives "AB" when streamed, "B" when whole. An empty message, for instance one with tool
        // calls only, keeps the earlier text.
        text = ev.output->message->content;
        sendEvent(queue, {index, "content", text});
      }
    }
  }
  return std::make_pair(std::move(text), std::move(operations));
}

}  // namespace vantrel::agents::middlewares::dispatch
