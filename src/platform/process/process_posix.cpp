#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/process/process.h"
#include "platform/process/process_end.h"

extern char** environ;

namespace vantrel::platform::process {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first
// executable of that name on our search path.
Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return Fail(kInvalidArgument, "exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = ::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : text::Split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Fail(kNotFound, fmt::format("exec: {}: executable file not found in $PATH", text::Quote(name)));
}

Status checkDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    return Fail(err == ENOENT ? kNotFound : kIO, fmt::format("chdir {}: {}", dir, errnoText(err)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(kInvalidArgument, fmt::format("chdir {}: not a directory", dir));
  return Ok();
}

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes shared by both kinds of start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    // A session of its own: the group that KillTree ends, and no terminal
    // signals from ours.
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void open(int fd, const char* path, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0644);
  }
  void dup(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void chdir(const std::string& dir) {
    if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  Result<pid_t> spawn(const std::vector<std::string>& argv_in,
                      const std::optional<std::vector<std::string>>& env_in) {
    ASSIGN_OR_RETURN(std::string program, lookPath(argv_in.empty() ? std::string() : argv_in[0]));
    std::vector<std::string> argv = argv_in;
    std::vector<char*> c_argv = cStrings(argv);
    std::vector<std::string> env = env_in ? *env_in : std::vector<std::string>{};
    std::vector<char*> c_env = cStrings(env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, c_argv.data(),
                           env_in ? c_env.data() : environ);
    if (rc != 0) {
      return Fail(rc == ENOENT ? kNotFound : kIO,
                  fmt::format("fork/exec {}: {}", program, errnoText(rc)));
    }
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(kIO, "pipe: " + errnoText(errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

ExitStatus statusFromWait(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {-1, 0};
}

}  // namespace

// Once done is set (the process reaped) the pid may belong to another process.
struct Process::Impl : ProcessEnd {
  pid_t pid = -1;
  Fd out_r, err_r;
  Sink out_sink, err_sink;
  std::thread supervisor;

  // Reads both pipes to their end, then reaps the process. The pid is only
  // released (reaped) under mu, so KillTree never signals a reused id.
  void supervise() {
    char buf[32 * 1024];
    std::vector<pollfd> fds;
    auto add = [&](Fd& fd) {
      if (fd.get() >= 0) fds.push_back({fd.get(), POLLIN, 0});
    };
    add(out_r);
    add(err_r);
    while (!fds.empty()) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (size_t i = 0; i < fds.size();) {
        if (fds[i].revents == 0) {
          ++i;
          continue;
        }
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
          ++i;
          continue;
        }
        if (got <= 0) {
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        const Sink& sink = fds[i].fd == out_r.get() ? out_sink : err_sink;
        if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
        ++i;
      }
    }
    out_r.reset();
    err_r.reset();

    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    FinishLocked(statusFromWait(raw));
  }

  void killTree() {
    std::lock_guard lock(mu);
    if (!done) ::kill(-pid, SIGKILL);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  impl_->killTree();
  if (impl_->supervisor.joinable()) impl_->supervisor.join();
}

Result<std::unique_ptr<Process>> Process::Start(Options options) {
  TRY(checkDir(options.dir));
  auto impl = std::make_unique<Impl>();
  SpawnSetup setup;
  setup.open(0, "/dev/null", O_RDONLY);
  Fd out_w, err_w;
  if (options.stdout_sink) {
    ASSIGN_OR_RETURN(auto p, makePipe());
    impl->out_r = std::move(p.first);
    out_w = std::move(p.second);
    setup.dup(out_w.get(), 1);
  } else {
    setup.open(1, "/dev/null", O_WRONLY);
  }
  if (options.stderr_sink) {
    ASSIGN_OR_RETURN(auto p, makePipe());
    impl->err_r = std::move(p.first);
    err_w = std::move(p.second);
    setup.dup(err_w.get(), 2);
  } else {
    setup.open(2, "/dev/null", O_WRONLY);
  }
  setup.chdir(options.dir);
  ASSIGN_OR_RETURN(impl->pid, setup.spawn(options.argv, options.env));
  // Our copies of the write ends must go, or the readers never see the end.
  out_w.reset();
  err_w.reset();
  impl->out_sink = std::move(options.stdout_sink);
  impl->err_sink = std::move(options.stderr_sink);
  Impl* raw = impl.get();
  impl->supervisor = std::thread([raw] { raw->supervise(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

int Process::Pid() const { return impl_->pid; }

ExitStatus Process::Wait() { return impl_->WaitEnd(); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds timeout) {
  return impl_->WaitEndFor(timeout);
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (auto st = impl_->WaitEndOr(ctx)) return *st;
  impl_->killTree();
  Wait();
  return Fail(*ctx.Err());
}

void Process::KillTree() { impl_->killTree(); }

bool Process::Done() const { return impl_->Ended(); }

Result<int> StartDetached(const DetachedOptions& options) {
  TRY(checkDir(options.dir));
  if (options.stdout_path.empty() || options.stderr_path.empty()) {
    return Fail(kInvalidArgument, "detached start needs both output files");
  }
  SpawnSetup setup;
  setup.open(0, "/dev/null", O_RDONLY);
  setup.open(1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  setup.open(2, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  setup.chdir(options.dir);
  ASSIGN_OR_RETURN(pid_t pid, setup.spawn(options.argv, options.env));
  // Nobody waits for the process's result, but its exit must still be
  // collected or it lingers as a zombie while we run.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

std::vector<std::string> ShellArgv(std::string_view script) {
  return {"/bin/sh", "-c", std::string(script)};
}

std::vector<std::string> DetachedShellArgv(std::string_view script) {
  return {"/bin/sh", "-c", std::string(script)};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vantrel::platform::process

#endif  // _WIN32
