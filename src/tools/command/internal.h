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

}  // namespace vantrel::tools::command
