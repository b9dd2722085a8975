// The command runner and the script helpers both environment tool groups use.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include "common/appdir.h"
#include "platform/process/process.h"
#include "tools/bun/bun.h"

namespace vantrel::tools::bun {

namespace {

namespace process = vantrel::platform::process;
namespace stdfs = std::filesystem;

// Words a child's end as a short phrase. SIGKILL has fixed wording, other signals use the C
// library's name, and a plain exit with code 3 gives "exit status 3".
std::string exitText(const process::ExitStatus& st) {
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal != 0) return fmt::format("signal: {}", ::strsignal(st.signal));
  return fmt::format("exit status {}", st.code);
}

// Both streams into one text, interleaved as written, up to the cap.
struct capture {
  std::mutex mu;
  std::string text;
  bool truncated = false;
  void add(std::string_view s) {
    std::lock_guard lock(mu);
    // Exactly at the cap nothing is lost; one byte more marks the cut.
    if (text.size() + s.size() > kMaxOutput) truncated = true;
    // substr clips the chunk to the room left: with 3 bytes free, "hello" is stored as "hel", and
    // the check above has already set truncated.
    if (text.size() < kMaxOutput) text.append(s.substr(0, kMaxOutput - text.size()));
  }
  std::string take() {
    std::lock_guard lock(mu);
    std::string out = text;
    // The mark goes on the copy, so text itself never grows past the cap.
    if (truncated) out += kTruncatedMark;
    return out;
  }
};

// A child in `dir` with the inherited environment plus `extra_env`, both
// outputs into `sink`.
process::Options captured(const std::string& dir, const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env,
                          const std::shared_ptr<capture>& sink) {
  process::Options o;
  o.argv = argv;
  o.dir = dir;
  // With nothing to add, o.env stays unset. Once set it has to hold the whole list, so the
  // inherited entries go in first and the extras after them.
  if (!extra_env.empty()) {
    auto env = process::Environ();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    o.env = std::move(env);
  }
  // Each callback owns a share of the buffer, so it stays alive as long as either can still be
  // called.
  o.stdout_sink = o.stderr_sink = [sink](std::string_view s) { sink->add(s); };
  // Model-chosen scripts and packages: the run writes its folder and the
  // workspace only.
  o.confinement = std::make_shared<process::Confinement>(process::DefaultConfinement(
      {dir.empty() ? stdfs::current_path().string() : dir, WorkspaceDir()}, o.env, AppDir()));
  return o;
}

}  // namespace

// Returns an error only when the process cannot be started. Any later trouble is reported inside
// ProgramRun, so the caller still gets the output and the elapsed time.
Result<ProgramRun> RunProgram(const Context& ctx, const std::string& dir,
                              const std::vector<std::string>& argv,
                              std::chrono::nanoseconds timeout,
                              const std::vector<std::string>& extra_env) {
  auto sink = std::make_shared<capture>();
  process::Options o = captured(dir, argv, extra_env, sink);
  Context run_ctx = ctx;
  CancelFunc cancel;
  // A zero or negative timeout leaves cancel empty, and the time-out check after Wait relies on
  // that to know that no limit was set here.
  if (timeout > std::chrono::nanoseconds::zero()) {
    std::tie(run_ctx, cancel) = WithTimeout(ctx, timeout);
  }
  const auto start = std::chrono::steady_clock::now();
  auto p = process::Process::Start(std::move(o));
  if (!p) {
    if (cancel) cancel();
    return tl::unexpected(std::move(p).error());
  }
  auto st = (*p)->Wait(run_ctx);
  ProgramRun run;
  run.elapsed = std::chrono::steady_clock::now() - start;
  run.output = sink->take();
  if (cancel) cancel();
  if (!st) {
    // Our own time-out ends the run with code 1; the caller's end is an error.
    if (cancel && !ctx.Err()) {
      run.exit_code = 1;
      run.timed_out = true;
      return run;
    }
    // Reached when the caller's context has ended, or when Wait fails with no limit set here.
    run.failure = st.error().Message();
    return run;
  }
  // Zero is kept for success: a child ended by signal 9 gives -1 here, and an unsuccessful status
  // whose code is 0 becomes -1 on the next line.
  run.exit_code = st->signal != 0 ? -1 : st->code;
  if (!st->Success() && run.exit_code == 0) run.exit_code = -1;
  return run;
}

// Unlike RunProgram, this turns a non-zero exit or a signal into an error and adds no time limit
// of its own, so only ctx bounds the run.
Result<std::string> ExecuteCommand(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env) {
  auto sink = std::make_shared<capture>();
  process::Options o = captured(dir, argv, extra_env, sink);
  auto fail = [](Error cause, const std::string& output) {
    std::string message = fmt::format("命令执行失败: {}, 输出: {}", cause.Message(), output);
    return tl::unexpected(Error::WrapAs(std::move(message), std::move(cause)));
  };
  auto p = process::Process::Start(std::move(o));
  if (!p) return fail(std::move(p).error(), "");
  auto st = (*p)->Wait(ctx);
  // Taken before st is checked, so a failed or cancelled run still reports what it printed.
  std::string output = sink->take();
  if (!st) return fail(std::move(st).error(), output);
  if (!st->Success()) return fail(Error(exitText(*st)), output);
  return output;
}

std::chrono::seconds ScriptTimeout(long long seconds, long long fallback, long long limit) {
  if (seconds <= 0) return std::chrono::seconds(fallback);
  if (seconds > limit) return std::chrono::seconds(limit);
  return std::chrono::seconds(seconds);
}

Result<TempScript> TempScript::Create(const std::string& dir, const std::string& ext) {
  static std::mutex mu;
  // One generator serves all calls, so drawing a number needs the lock; the file is opened outside
  // it.
  static std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned long long n;
    {
      std::lock_guard lock(mu);
      n = rng();
    }
    std::string path = (stdfs::path(dir) / fmt::format("script_{}.{}", n, ext)).string();
    // Exclusive, so a name that exists (or a planted link) is never reused.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return TempScript(std::move(path));
    }
    // Only a name that already exists is worth another draw. Other errors, such as a missing
    // folder, would repeat and end the loop at once.
    if (errno != EEXIST) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return Fail("open temporary script: too many name collisions");
}

// Replaces the whole content. Without O_CREAT, the open fails if the file made by Create is gone.
Status TempScript::Write(const std::string& content) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path_, std::strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than asked: if 4 of 10 are taken, the next round starts at
    // offset 4 with 6 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path_, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path_, std::strerror(errno)));
  return {};
}

// An object with an empty path has no file to remove. The result of unlink is ignored, so a script
// that is already gone does no harm.
TempScript::~TempScript() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vantrel::tools::bun
