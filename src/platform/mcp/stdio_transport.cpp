// Newline-delimited JSON-RPC over a child's standard input and output; its
// standard error is handed on line by line.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/text.h"
#include "platform/mcp/client.h"
#include "platform/process/process.h"

namespace vantrel::platform::mcp {

namespace {

using namespace std::chrono_literals;

// A stderr line longer than this is handed on in pieces.
constexpr size_t kMaxStderrLine = 64 * 1024;
// How long a server may take to exit after its input ends.
constexpr auto kExitGrace = 2s;

std::string envName(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('=')));
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioOptions options) : options_(std::move(options)) {}
  ~StdioTransport() override { Close(); }

  Status Start(const Context& ctx, MessageSink on_message, CloseSink on_close) override {
    TRY(ctx.Check());
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    std::vector<std::string> argv{options_.command};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    // The configured entries over ours: servers started through node or
    // npx still find PATH.
    std::vector<std::string> env = process::Environ();
    for (const auto& entry : options_.env) {
      std::string name = envName(entry);
      std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
      env.push_back(entry);
    }
    process::Options opts{
        .argv = std::move(argv),
        .env = std::move(env),
        .stdout_sink = [this](std::string_view s) { onStdout(s); },
        .stderr_sink = [this](std::string_view s) { onStderr(s); },
        .stdin_pipe = true,
    };
    ASSIGN_OR_RETURN(auto proc, process::Process::Start(std::move(opts)));
    {
      std::unique_lock lock(proc_mu_);
      proc_ = std::move(proc);
    }
    running_.store(proc_.get());
    watcher_ = std::thread([this, proc = proc_.get()] {
      auto st = proc->Wait();
      std::string how = st.signal != 0 ? fmt::format("signal {}", st.signal)
                                       : fmt::format("exit status {}", st.code);
      closed(Error(kClientClosed, "MCP server process exited: " + how));
    });
    return Ok();
  }

  Status Send(const Context& ctx, const std::string& message) override {
    TRY(ctx.Check());
    // Shared: Close waits for a write in progress before it drops the child.
    std::shared_lock lock(proc_mu_);
    if (!proc_) return Fail(kClientClosed, "MCP server process not running");
    std::string line = message;
    line += '\n';
    auto st = proc_->Write(line);
    if (!st) return FailWrap("send to MCP server", st.error());
    return Ok();
  }

  void Close() override {
    std::lock_guard lock(close_mu_);
    process::Process* proc = running_.load();
    if (!proc) return;
    // The protocol's shutdown: end of input, a grace period, then the kill.
    proc->CloseStdin();
    if (!proc->WaitFor(kExitGrace)) proc->KillTree();
    if (watcher_.joinable()) watcher_.join();
    running_.store(nullptr);
    std::unique_lock proc_lock(proc_mu_);
    proc_.reset();
  }

 private:
  void closed(Error why) {
    std::lock_guard lock(sink_mu_);
    if (closed_) return;
    closed_ = true;
    if (on_close_) on_close_(std::move(why));
  }

  // The reader thread: whole lines go on as messages.
  void onStdout(std::string_view chunk) {
    if (overflow_) return;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        buf_.append(chunk);
        if (buf_.size() > kMaxMessageBytes) {
          overflow_ = true;
          buf_.clear();
          buf_.shrink_to_fit();
          closed(Error(fmt::format("message from MCP server exceeds the limit of {} bytes",
                                   kMaxMessageBytes)));
          // Nothing more is read from it: end the child.
          if (auto* proc = running_.load()) proc->KillTree();
        }
        return;
      }
      buf_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (text::TrimSpace(line).empty()) continue;
      if (on_message_) on_message_(line);
    }
  }

  void onStderr(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      err_buf_.append(chunk.substr(0, take));
      chunk.remove_prefix(nl == std::string_view::npos ? take : nl + 1);
      if (nl != std::string_view::npos || err_buf_.size() >= kMaxStderrLine) {
        if (!err_buf_.empty() && err_buf_.back() == '\r') err_buf_.pop_back();
        if (options_.stderr_line) options_.stderr_line(err_buf_);
        err_buf_.clear();
      }
    }
  }

  StdioOptions options_;
  MessageSink on_message_;
  CloseSink on_close_;
  std::mutex close_mu_;
  std::shared_mutex proc_mu_;
  std::unique_ptr<process::Process> proc_;
  // The child while it may be used; read by the reader thread without locks.
  std::atomic<process::Process*> running_{nullptr};
  std::thread watcher_;
  std::mutex sink_mu_;
  bool closed_ = false;
  // Touched only by the process's reader thread.
  std::string buf_, err_buf_;
  bool overflow_ = false;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(StdioOptions options) {
  return std::make_unique<StdioTransport>(std::move(options));
}

}  // namespace vantrel::platform::mcp
