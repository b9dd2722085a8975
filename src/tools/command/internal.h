// Pieces shared by the foreground run and the background task table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/context.h"
#include "platform/process/process.h"
#include "tools/command/command.h"
#include "tools/command/security.h"

namespace vantrel::tools::command {

inline constexpr int64_t kOutputLimit = 1048576;       // captured bytes per stream
inline constexpr size_t kSaveOutputAbove = 102400;     // stdout bytes that go to a file
inline constexpr auto kBackgroundAfter = std::chrono::seconds(15);

// Keeps at most `limit` bytes; the rest is dropped so the process never
// blocks on a full buffer.
struct limitedWriter {
  std::string buf;
  int64_t limit = kOutputLimit;
  int64_t written = 0;
  bool truncated = false;

  void write(std::string_view chunk) {
    int64_t remaining = limit - written;
    if (remaining <= 0) {
      truncated = true;
      return;
    }
    if (static_cast<int64_t>(chunk.size()) > remaining) {
      truncated = true;
      chunk = chunk.substr(0, static_cast<size_t>(remaining));
    }
    buf.append(chunk);
    written += static_cast<int64_t>(chunk.size());
  }
};

using WaitResult = Result<platform::process::ExitStatus>;

// One foreground run. The writers are filled on the process's reader thread
// and read only after the wait result has arrived.
struct executionContext {
  SmartExecuteRequest req;
  SecurityEvaluation eval;
  Context cmdCtx;
  CancelFunc cancel;
  limitedWriter stdoutLW;
  limitedWriter stderrLW;
  std::chrono::steady_clock::time_point startTime;
  std::chrono::nanoseconds timeout{};
  Channel<WaitResult> done{1};
  std::string workDir;
  std::string session;
  // Set when the run is confined: what it may touch, for the note on a
  // refused path.
  std::shared_ptr<const platform::process::Confinement> confinement;
  std::unique_ptr<platform::process::Process> proc;
};

// The execute tool's answer: a failure is the text of its result.
using Reply = platform::agentkit::ToolReply<SmartExecuteResponse>;

SmartExecuteResponse buildResponse(executionContext& ec, const WaitResult& result);

// Enters the running command as a background task and returns the call's
// result with its task id.
SmartExecuteResponse backgroundExecution(const std::shared_ptr<executionContext>& ec);
Reply handleTaskOperation(const Context& ctx, const SmartExecuteRequest& req);

// "bg_<unix nanoseconds>", made strictly increasing under a lock so that two
// tasks entered in the same clock tick never share an id.
std::string newTaskID();

std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d);

// What an unapproved command in work_dir may touch.
std::shared_ptr<const platform::process::Confinement> confinementFor(const std::string& work_dir);
// The one line of a result whose confined run was refused path.
std::string boundaryNote(const std::string& path);
// A command line whose confined run in the session was refused a path; asked
// for again it needs the user's approval, and runs unconfined once given.
void noteBoundaryStop(const std::string& session, const std::string& command,
                      const std::string& path);
// A detached command of this tool: its id, which a confined `kill` could
// not reach from its own process namespace.
void rememberBackgroundPid(int pid);
// Whether the command is a plain `kill` of detached commands of this tool
// only, which then runs as it is.
bool killsOwnBackground(std::string_view command);
// The refused path of the command's last boundary stop in the session.
std::optional<std::string> boundaryStop(const std::string& session, const std::string& command);

}  // namespace vantrel::tools::command
