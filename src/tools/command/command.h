// The `execute` tool: runs one shell command for an agent in the working
// folder after rating its risk (dangerous commands need the user's approval),
// captures its output, moves commands that run longer than 15 s to a table of
// background tasks, and starts detached commands for servers and watchers.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"

namespace vantrel::tools::command {

namespace agentkit = vantrel::platform::agentkit;

enum ApprovalMode : int {
  ApprovalAsk = 0,   // dangerous commands go to the user's approval
  ApprovalDeny = 1,  // dangerous commands are refused without asking
};

struct SmartExecuteRequest {
  std::string command;
  int timeout = 0;  // seconds
  std::string reason;
  bool background = false;
  std::string task_id;
  std::string task_action;
};

struct BackgroundTaskInfo {
  std::string task_id;
  std::string command;
  std::string status;  // "running", "completed" or "failed"
  std::string elapsed_time;
};

struct SmartExecuteResponse {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;
  std::string execution_time;
  std::string security_level;
  std::string command;
  std::string error_message;
  std::string warning_message;
  bool output_truncated = false;
  std::string output_file_path;
  std::string output_preview;
  bool is_background = false;
  std::string task_id;
  int pid = 0;
  std::vector<BackgroundTaskInfo> tasks;
};

class CommandTools : public std::enable_shared_from_this<CommandTools> {
 public:
  CommandTools(std::string work_dir, ApprovalMode mode) : workDir_(std::move(work_dir)), approvalMode_(mode) {}

  // The one tool `execute`.
  Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools();

  // Failures of the command come back inside the response; the error is only
  // the approval interrupt (or another unexpected error of the approval).
  platform::agentkit::ToolReply<SmartExecuteResponse> SmartExecute(const Context& ctx, const SmartExecuteRequest& req);

  const std::string& workDir() const { return workDir_; }
  ApprovalMode approvalMode() const { return approvalMode_; }
  void setApprovalMode(ApprovalMode mode) { approvalMode_ = mode; }

 private:
  std::string workDir_;
  ApprovalMode approvalMode_;
};

using Option = std::function<void(CommandTools&)>;
Option WithApprovalMode(ApprovalMode mode);
// Without options the mode is ApprovalAsk.
std::shared_ptr<CommandTools> NewCommandTools(std::string work_dir, std::initializer_list<Option> options = {});

// Deletes the output files of the tool in dir (not below it): cmd_output_*.txt,
// bg_stdout_*.txt, bg_stderr_*.txt. Errors are ignored.
void CleanupTempFiles(const std::string& dir);
// Ends every unfinished background task and empties the task table.
void TerminateAll();

// ---- helpers shared inside the package and seen by its tests ----

// Go's duration syntax (300ms, 1.5h, 2m30s); nullopt when unreadable.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
// The meaning of an exit code for the model, or "".
std::string interpretExitCode(std::string_view command, int code);
// The status wait of a task query: VANTREL_BG_STATUS_WAIT when above zero,
// else 60 s.
std::chrono::nanoseconds bgStatusWait();

struct SavedOutput {
  std::string path;  // relative to the folder
  std::string preview;
};
Result<SavedOutput> saveOutputToFile(const std::string& output, const std::string& dir);

}  // namespace vantrel::tools::command

namespace vantrel::platform::agentkit {

template <>
struct Params<tools::command::SmartExecuteRequest> {
  using R = tools::command::SmartExecuteRequest;
  static constexpr auto fields = std::tuple{
      Member(&R::command, "command", "要执行的 shell 命令（执行命令时必填）", kOmitEmpty),
      Member(&R::timeout, "timeout", "超时时间（秒）默认60秒最大600秒", kOmitEmpty),
      Member(&R::reason, "reason", "执行该命令的原因和目的（执行命令时必填）", kOmitEmpty),
      Member(&R::background, "background",
             "是否后台运行。对于需要持续运行的服务类命令（如 HTTP server、watch、tail -f "
             "等）设为 true，命令会立即返回 PID，通过 kill PID 终止",
             kOmitEmpty),
      Member(&R::task_id, "task_id", "后台任务ID，配合 task_action 使用", kOmitEmpty),
      Member(&R::task_action, "task_action",
             "后台任务操作: list(列出所有任务) status(查询状态) terminate(终止任务)", kOmitEmpty),
  };
};

template <>
struct Params<tools::command::BackgroundTaskInfo> {
  using R = tools::command::BackgroundTaskInfo;
  static constexpr auto fields = std::tuple{
      Member(&R::task_id, "task_id"),
      Member(&R::command, "command"),
      Member(&R::status, "status"),
      Member(&R::elapsed_time, "elapsed_time"),
  };
};

template <>
struct Params<tools::command::SmartExecuteResponse> {
  using R = tools::command::SmartExecuteResponse;
  static constexpr auto fields = std::tuple{
      Member(&R::success, "success"),
      Member(&R::stdout_text, "stdout", "", kOmitEmpty),
      Member(&R::stderr_text, "stderr", "", kOmitEmpty),
      Member(&R::exit_code, "exit_code", "命令退出码，仅命令执行完成时有值", kOmitEmpty),
      Member(&R::execution_time, "execution_time", "", kOmitEmpty),
      Member(&R::security_level, "security_level", "", kOmitEmpty),
      Member(&R::command, "command", "", kOmitEmpty),
      Member(&R::error_message, "error_message", "", kOmitEmpty),
      Member(&R::warning_message, "warning_message", "", kOmitEmpty),
      Member(&R::output_truncated, "output_truncated",
             "输出内容因超出大小限制被截断，可能需要将输出重定向到文件以获取完整内容", kOmitEmpty),
      Member(&R::output_file_path, "output_file_path", "完整输出已写入此文件", kOmitEmpty),
      Member(&R::output_preview, "output_preview", "输出内容的预览片段", kOmitEmpty),
      Member(&R::is_background, "is_background", "命令已转入后台执行，使用返回的 task_id 查询结果",
             kOmitEmpty),
      Member(&R::task_id, "task_id", "后台任务ID", kOmitEmpty),
      Member(&R::pid, "pid", "后台进程PID，可通过 kill PID 终止", kOmitEmpty),
      Member(&R::tasks, "tasks", "后台任务列表", kOmitEmpty),
  };
};

}  // namespace vantrel::platform::agentkit
