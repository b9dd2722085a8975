/*
 * Runs shell commands for the agent and shapes their end into a response. SmartExecute passes task
 * queries on, rates the command, raises the rating if the same text was stopped at the boundary
 * before, settles approval and confinement, then starts it detached or attached. An attached run
 * shares one reference-counted context with its waiter thread; if it outlasts kBackgroundAfter,
 * that context goes to backgroundExecution. buildResponse turns a finished run into the answer,
 * saves long output to a file and records a new boundary stop for the next call.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "common/duration.h"
#include "common/session.h"
#include "common/text.h"
#include "tools/approval/approval.h"
#include "tools/command/internal.h"

namespace vantrel::tools::command {
namespace {

namespace stdfs = std::filesystem;
using platform::process::ExitStatus;

// The model reads this text. It repeats limits that are set in code, such as the 60 s default and
// 600 s maximum in executeCommand, so a change there has to be made here as well.
constexpr std::string_view kToolDescription =
    "命令执行工具，带安全审批功能。可执行任意 shell "
    "命令并自动评估安全风险。安全命令直接执行，危险命令暂停并请求用户审批。超时控制默认60秒，最大600"
    "秒。使用时必须提供执行原因。耗时超过15秒的命令会自动转入后台执行并返回 "
    "task_id。输出超过1MB会被截断并标记 "
    "output_truncated，此时建议将输出重定向到文件。对于需要持续运行的服务类命令（如 HTTP "
    "server、watch、tail -f 等），设置 background=true，命令会立即以 nohup 后台启动并返回 PID，通过 "
    "kill PID 终止。后台任务管理: task_action=list 列出所有任务, task_action=status+task_id 查询状态, "
    "task_action=terminate+task_id "
    "终止任务。查询状态时服务端会阻塞等待任务完成（默认最长 60 秒，可用 VANTREL_BG_STATUS_WAIT "
    "调整），完成即返回；若仍返回 running，等下一次查询即可，不要几秒一次高频轮询。";

std::string joinRisks(const SecurityEvaluation& e) { return text::Join(e.Risks, "; "); }

// A new file in dir named after pattern, its "*" replaced by a random number;
// never an existing file.
Result<std::pair<std::string, std::FILE*>> createTemp(const std::string& dir, std::string_view pattern) {
  // One generator per thread, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto star = pattern.find('*');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // "cmd_output_*.txt" becomes for example "cmd_output_123.txt". Prefix and suffix survive, and
    // CleanupTempFiles finds the files by them.
    std::string name = std::string(pattern.substr(0, star)) + std::to_string(rng() % 4294967296ULL) +
                       std::string(pattern.substr(star + 1));
    std::string path = (stdfs::path(dir) / name).string();
    // "x": fails when the file exists.
    if (std::FILE* f = std::fopen(path.c_str(), "wbx")) return std::make_pair(path, f);
    // Only a name clash is worth another number; a missing folder or a lack of permission would
    // fail on each further attempt too.
    if (errno != EEXIST) {
      return Fail(kIO, fmt::format("open {}: {}", path, std::strerror(errno)));
    }
  }
  return Fail(kIO, fmt::format("createtemp {}: too many attempts", (stdfs::path(dir) / pattern).string()));
}

std::string relativeTo(const std::string& dir, const std::string& path) {
  // Works on the text of the paths without touching the disk: "/w/cmd_output_5.txt" seen from "/w"
  // is "cmd_output_5.txt". The result is empty when no relative form exists, as between an
  // absolute and a relative path.
  auto rel = stdfs::path(path).lexically_relative(stdfs::path(dir));
  if (rel.empty()) return {};
  return rel.string();
}

std::string curlExitMeaning(int code) {
  switch (code) {
    case 6:
      return "DNS 解析失败";
    case 7:
      return "连接被拒绝";
    case 28:
      return "连接超时";
    case 35:
      return "TLS 握手失败";
    default:
      return fmt::format("错误码 {}", code);
  }
}

// interpretExitCode calls this for 126 to 128 only, so the empty default does not reach the model.
std::string shellExitMeaning(int code) {
  switch (code) {
    case 126:
      return "命令不可执行（权限问题）";
    case 127:
      return "命令未找到";
    case 128:
      return "exit 参数无效";
    default:
      return {};
  }
}

// Starts the command with its output going to two files in the working folder and returns without
// waiting. The request's time-out is not read here. Each failure removes the files made so far, so
// a failed start leaves nothing behind.
Reply executeBackground(const CommandTools& tools, const SmartExecuteRequest& req,
                        const SecurityEvaluation& eval, bool confined) {
  SmartExecuteResponse resp;
  resp.command = req.command;
  resp.security_level = securityLevelName(eval.Level);
  // Moves resp away, so it may only be called as part of a return.
  auto failed = [&resp](const Error& e) {
    return agentkit::PartialReply(std::move(resp),
                                  Error::Wrap("failed to start background command", e));
  };
  auto out = createTemp(tools.workDir(), "bg_stdout_*.txt");
  if (!out) return failed(out.error());
  // The file only had to be created to reserve its name; StartDetached gets the path, not this
  // handle.
  std::fclose(out->second);
  auto err = createTemp(tools.workDir(), "bg_stderr_*.txt");
  if (!err) {
    std::remove(out->first.c_str());
    return failed(err.error());
  }
  std::fclose(err->second);
  // The command text is the shell's one argument: nothing is pasted into
  // another shell string, so what runs is what was rated and approved.
  auto pid = platform::process::StartDetached({
      .argv = platform::process::DetachedShellArgv(req.command),
      .dir = tools.workDir(),
      .stdout_path = out->first,
      .stderr_path = err->first,
      .confinement = confined ? confinementFor(tools.workDir()) : nullptr,
  });
  if (!pid) {
    std::remove(out->first.c_str());
    std::remove(err->first.c_str());
    return failed(pid.error());
  }
  // From here on killsOwnBackground recognises the pid, which lets the kill suggested in the
  // warning below run unconfined.
  rememberBackgroundPid(*pid);
  std::string out_rel = relativeTo(tools.workDir(), out->first);
  std::string err_rel = relativeTo(tools.workDir(), err->first);
  resp.success = true;
  resp.is_background = true;
  resp.pid = *pid;
  resp.output_file_path = out_rel;
  resp.warning_message = fmt::format(
      "命令已在后台启动，PID: {}。stdout: {}, stderr: {}。可通过 kill {} 终止，执行完毕后用 file_read "
      "读取输出文件。",
      *pid, out_rel, err_rel, *pid);
  return resp;
}

// Starts the command and waits for at most kBackgroundAfter. A command that finished gives a full
// response, one still running moves to the background, and a caller who gave up gets an error
// while the command is cancelled.
Reply executeCommand(const CommandTools& tools, const Context& ctx,
                     const SmartExecuteRequest& req, const SecurityEvaluation& eval,
                     bool confined) {
  SmartExecuteResponse resp;
  resp.command = req.command;
  if (req.timeout > 600) {
    return agentkit::PartialReply(std::move(resp), Error("timeout must be <= 600 seconds"));
  }
  auto ec = std::make_shared<executionContext>();
  ec->req = req;
  ec->eval = eval;
  ec->workDir = tools.workDir();
  ec->session = SessionIDFromCtx(ctx);
  if (confined) ec->confinement = confinementFor(ec->workDir);
  // Zero and negative values both mean the default of 60 s.
  ec->timeout = req.timeout <= 0 ? std::chrono::seconds(60) : std::chrono::seconds(req.timeout);
  // The command carries none of the caller's state and only its own deadline,
  // so it can outlive the call when it moves to the background.
  std::tie(ec->cmdCtx, ec->cancel) = WithTimeout(Context::Background(), ec->timeout);

  resp.security_level = securityLevelName(eval.Level);
  ec->startTime = std::chrono::steady_clock::now();
  // The sinks get a plain pointer because ec owns the process: a shared_ptr kept inside a sink
  // would be a cycle that never frees the context.
  executionContext* raw = ec.get();
  auto proc = platform::process::Process::Start({
      .argv = platform::process::ShellArgv(req.command),
      .dir = ec->workDir,
      .stdout_sink = [raw](std::string_view s) { raw->stdoutLW.write(s); },
      .stderr_sink = [raw](std::string_view s) { raw->stderrLW.write(s); },
      .confinement = ec->confinement,
  });
  if (!proc) {
    ec->cancel();
    resp.exit_code = -1;
    return agentkit::PartialReply(std::move(resp), Error::Wrap("failed to start command", proc.error()));
  }
  ec->proc = std::move(*proc);
  // The waiter owns a reference, so the run lives on whoever stops listening.
  std::thread([ec] {
    WaitResult r = ec->proc->Wait(ec->cmdCtx);
    ec->done.TrySend(std::move(r));
  }).detach();

  // wait_ctx derives from ctx, so the wait ends at whichever comes first: the result,
  // kBackgroundAfter or the caller's cancellation.
  auto [wait_ctx, stop_wait] = WithTimeout(ctx, kBackgroundAfter);
  std::optional<WaitResult> got = ec->done.Recv(wait_ctx);
  stop_wait();
  // The result can arrive just as the wait ends. This last look keeps a finished command from
  // being reported as running or cancelled.
  if (!got) got = ec->done.TryRecv();
  if (got) {
    ec->cancel();
    return buildResponse(*ec, *got);
  }
  // Asks the caller's ctx, not wait_ctx: if it is not done, only the waiting time ran out and the
  // command may go on.
  if (!ctx.Done()) return backgroundExecution(ec);
  // Ends the context the waiter thread is waiting on. That thread holds its own reference to ec,
  // so this function can return without waiting for it.
  ec->cancel();
  resp.exit_code = -1;
  return agentkit::PartialReply(std::move(resp), Error("command cancelled"));
}

}  // namespace

// Rounds to the nearest millisecond with halves going away from zero: 1499999 ns gives 1 ms,
// 1500000 ns gives 2 ms and -1500000 ns gives -2 ms.
std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  int64_t m = 1000000;
  int64_t r = ns % m;
  if (ns < 0) {
    r = -r;
    return nanoseconds(r + r < m ? ns + r : ns - m + r);
  }
  return nanoseconds(r + r < m ? ns - r : ns + m - r);
}

// Builds the answer from the captured output and the wait's result. The warnings are joined in a
// fixed order: medium risk, then the boundary note, then truncation. Each later one is appended,
// so none replaces an earlier one.
SmartExecuteResponse buildResponse(executionContext& ec, const WaitResult& result) {
  SmartExecuteResponse resp;
  resp.execution_time = FormatDuration(roundToMillis(std::chrono::steady_clock::now() - ec.startTime));
  resp.stdout_text = ec.stdoutLW.buf;
  resp.stderr_text = ec.stderrLW.buf;
  resp.security_level = securityLevelName(ec.eval.Level);
  resp.output_truncated = ec.stdoutLW.truncated || ec.stderrLW.truncated;
  resp.success = result.has_value() && result->Success();
  resp.command = ec.req.command;

  // If saving fails, the whole text simply stays inline.
  if (resp.stdout_text.size() > kSaveOutputAbove) {
    if (auto saved = saveOutputToFile(resp.stdout_text, ec.workDir)) {
      resp.output_file_path = saved->path;
      resp.output_preview = saved->preview;
      // The size passed to fmt::format is still that of the full output, as the assignment happens
      // after the call.
      resp.stdout_text =
          fmt::format("输出已写入 {}（共 {} 字节）\n\n{}", saved->path, resp.stdout_text.size(), saved->preview);
    }
  }

  if (!result) {
    resp.exit_code = -1;
    if (ec.cmdCtx.Done()) {
      resp.error_message = fmt::format("command timed out after {}", FormatDuration(ec.timeout));
    } else {
      resp.error_message = fmt::format("execution failed: {}", result.error());
    }
  } else if (result->Success()) {
    resp.exit_code = 0;
  } else {
    // Ended by a signal: no exit code of its own.
    int code = result->signal != 0 ? -1 : result->code;
    resp.exit_code = code;
    // A meaning can also explain a code that is no real failure, such as grep's 1, yet success
    // stays false. The -1 of a signalled run matches no rule and gets no message.
    std::string meaning = interpretExitCode(ec.req.command, code);
    if (!meaning.empty()) resp.error_message = meaning;
  }

  if (ec.eval.Level == LevelMedium) {
    resp.warning_message = fmt::format("中等风险命令: {} - {}", ec.eval.Description, joinRisks(ec.eval));
  }
  if (!resp.success && ec.confinement) {
    // Reads the captured buffers and not resp.stdout_text, which may already have been cut down to
    // a preview. The refusal can show up in either stream.
    std::string refused = platform::process::RefusedPath(*ec.confinement, ec.workDir,
                                                         ec.stderrLW.buf + "\n" + ec.stdoutLW.buf);
    if (!refused.empty()) {
      // Makes SmartExecute rate the same text as dangerous next time in this session, so that an
      // approval can let it run unconfined, as the note promises.
      noteBoundaryStop(ec.session, ec.req.command, refused);
      std::string note = boundaryNote(refused);
      resp.warning_message =
          resp.warning_message.empty() ? note : resp.warning_message + "\n" + note;
    }
  }
  if (resp.output_truncated) {
    constexpr std::string_view kNote = "输出内容已截断（超出1MB限制），建议将输出重定向到文件获取完整内容";
    resp.warning_message = resp.warning_message.empty() ? std::string(kNote)
                                                        : resp.warning_message + "; " + std::string(kNote);
  }
  return resp;
}

// Writes the whole output to a new file and keeps at most its first 100 pieces as the preview.
// Pieces are split at "\n", so 300 lines that each end in a newline count as 301.
Result<SavedOutput> saveOutputToFile(const std::string& output, const std::string& dir) {
  ASSIGN_OR_RETURN(auto file, createTemp(dir, "cmd_output_*.txt"));
  auto [path, f] = file;
  size_t n = std::fwrite(output.data(), 1, output.size(), f);
  // The flush brings buffered write errors to light here, where errno still tells the reason; it
  // is saved before fclose can change it.
  bool failed = n != output.size() || std::fflush(f) != 0;
  int err = errno;
  failed = (std::fclose(f) != 0) || failed;
  if (failed) {
    std::remove(path.c_str());
    return Fail(kIO, fmt::format("write {}: {}", path, std::strerror(err)));
  }
  SavedOutput saved;
  auto lines = text::Split(output, "\n");
  if (lines.size() > 100) {
    lines.resize(100);
    saved.preview = text::Join(lines, "\n") +
                    fmt::format("\n\n... 已截断（共 {} 行，完整内容见文件）", text::Split(output, "\n").size());
  } else {
    saved.preview = output;
  }
  saved.path = relativeTo(dir, path);
  return saved;
}

// The rules for single programs come first and look only at the start of the trimmed, lower-cased
// text. "grep x f" with code 1 is explained, while "cd . && grep x f" gets "".
std::string interpretExitCode(std::string_view command, int code) {
  std::string c = text::ToLower(text::TrimSpace(command));
  auto starts = [&](std::string_view p) { return text::StartsWith(c, p); };
  if (starts("grep") && code == 1) return "grep: 未找到匹配项（此为退出码 1，非错误）";
  if (starts("diff") && code == 1) return "diff: 文件存在差异（此为退出码 1，非错误）";
  if (starts("curl") && code >= 6 && code <= 89) return "curl: " + curlExitMeaning(code);
  if (starts("git diff") && code == 1) return "git diff: 文件存在差异（此为退出码 1，非错误）";
  if (starts("go test") && code == 1) return "go test: 测试失败";
  if (starts("go build") && code > 0) return "go build: 编译失败，请检查错误输出";
  if (starts("git grep") && code == 1) return "git grep: 未找到匹配项";
  if (code >= 126 && code <= 128) {
    return fmt::format("命令无法执行（退出码 {}：{}）", code, shellExitMeaning(code));
  }
  // Shells report a child ended by signal n as 128 + n, so 130 means signal 2.
  if (code > 128) return fmt::format("命令被信号 {} 终止", code - 128);
  return {};
}

void CleanupTempFiles(const std::string& dir) {
  std::error_code ec;
  // These overloads report through ec instead of throwing. A folder that can't be opened skips the
  // loop, and a failed step ends it.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    bool ours = (text::StartsWith(name, "cmd_output_") || text::StartsWith(name, "bg_stdout_") ||
                 text::StartsWith(name, "bg_stderr_")) &&
                text::EndsWith(name, ".txt");
    if (ours) {
      std::error_code rm_ec;
      stdfs::remove(it->path(), rm_ec);
    }
  }
}

Reply CommandTools::SmartExecute(const Context& ctx, const SmartExecuteRequest& req) {
  // A task id or action wins over a command in the same request, which is then not run.
  if (!req.task_action.empty() || !req.task_id.empty()) return handleTaskOperation(ctx, req);
  TRY(agentkit::Require(!req.command.empty(), "command is required"));
  SecurityEvaluation eval = evaluateSecurity(req.command, ShellContext::Workspace(workDir_));
  // A command that is already rated dangerous keeps its own description and risks. In ApprovalDeny
  // mode the raised rating means that the retry is refused.
  if (auto refused = boundaryStop(SessionIDFromCtx(ctx), req.command);
      refused && eval.Level != LevelDangerous) {
    eval.Level = LevelDangerous;
    eval.Description = "命令在隔离环境中越界被拒绝";
    eval.Risks = {fmt::format("上次运行时访问 {} 被隔离拒绝，批准后将不受隔离运行", *refused)};
  }
  if (eval.Level == LevelDangerous) {
    std::string risks = joinRisks(eval);
    if (approvalMode_ == ApprovalDeny) {
      SmartExecuteResponse resp;
      resp.command = req.command;
      resp.security_level = securityLevelName(LevelDangerous);
      return agentkit::PartialReply(
          std::move(resp), Error(fmt::format("命令被拒绝：{} — {}", eval.Description, risks)));
    }
    std::string message = fmt::format(
        "危险命令需要审批\n  命令: {}\n  原因: {}\n  风险等级: {}\n  风险描述: {}\n  风险详情: {}",
        text::QuoteIfNeeded(req.command), text::QuoteIfNeeded(req.reason),
        securityLevelName(LevelDangerous), text::QuoteIfNeeded(eval.Description),
        text::QuoteIfNeeded(risks));
    // Approval is asked for the exact command text, the same text that is passed to the shell
    // later.
    auto approved = approval::Require(ctx, approval::kKindCommand, req.command, message);
    if (!approved) {
      // Only the user's no is the tool's answer; the run sees anything else.
      if (!approval::IsUserRejected(approved.error())) {
        return tl::unexpected(agentkit::CallFailure(std::move(approved).error()));
      }
      SmartExecuteResponse resp;
      resp.command = req.command;
      resp.security_level = securityLevelName(eval.Level);
      return agentkit::PartialReply(std::move(resp), Error("command rejected by user"));
    }
  }
  // What the user approved runs as it is; the rest can't reach outside.
  bool confined = eval.Level != LevelDangerous && !killsOwnBackground(req.command);
  if (req.background) return executeBackground(*this, req, eval, confined);
  return executeCommand(*this, ctx, req, eval, confined);
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> CommandTools::GetTools() {
  // The tool shares ownership of this object. shared_from_this throws unless a shared_ptr already
  // owns it, which NewCommandTools takes care of.
  return std::vector<agentkit::Ptr<agentkit::Tool>>{agentkit::MethodTool(
      shared_from_this(), "execute", std::string(kToolDescription), &CommandTools::SmartExecute)};
}

Option WithApprovalMode(ApprovalMode mode) {
  return [mode](CommandTools& t) { t.setApprovalMode(mode); };
}

std::shared_ptr<CommandTools> NewCommandTools(std::string work_dir, std::initializer_list<Option> options) {
  auto tools = std::make_shared<CommandTools>(std::move(work_dir), ApprovalAsk);
  // Options apply in list order, so the later of two modes wins.
  for (const auto& opt : options) opt(*tools);
  return tools;
}

}  // namespace vantrel::tools::command
