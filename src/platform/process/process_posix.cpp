#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "platform/process/process.h"
#include "platform/process/process_end.h"
#include "platform/process/process_tree.h"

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
  struct stat st {};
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
  return Fail(kNotFound,
              fmt::format("exec: {}: executable file not found in $PATH", text::Quote(name)));
}

Status checkDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    return Fail(err == ENOENT ? kNotFound : kIO, fmt::format("chdir {}: {}", dir, errnoText(err)));
  }
  if (!S_ISDIR(st.st_mode))
    return Fail(kInvalidArgument, fmt::format("chdir {}: not a directory", dir));
  return Ok();
}

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One step on the standard streams of a child.
struct FileAction {
  int fd;
  int from;          // >= 0: duplicate this descriptor onto fd; else open path
  const char* path;  // owned by the SpawnSetup
  int flags;
};

// What the child does between vfork and exec, prepared by the parent: the
// child shares our memory and may not allocate.
struct ChildPlan {
  const char* program;
  char** argv;
  char** envp;
  const FileAction* actions;
  size_t action_count;
  const char* dir;   // nullptr: stay
  int death_signal;  // 0: the child may outlive us
  pid_t parent;      // our id, to see that we were still alive at the prctl
  int landlock;      // >= 0: a Landlock ruleset the child restricts itself to
  int err;           // set by the child when it fails before exec
};

#define VANTREL_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Closes every descriptor from `from` up (only async-signal-safe calls).
VANTREL_CHILD_CODE void closeFrom(int from) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0) == 0) return;
#endif
#ifdef __linux__
  // Without close_range: the open descriptors as /proc lists them, read with
  // getdents64 into a buffer on the stack, until none is left.
  int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir >= 0) {
    bool closed_any = true;
    while (closed_any) {
      closed_any = false;
      ::syscall(SYS_lseek, dir, 0, SEEK_SET);
      alignas(8) char buf[2048];
      long n;
      while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
          // linux_dirent64: inode, offset, record length, type, name.
          const char* rec = buf + off;
          unsigned short reclen;
          __builtin_memcpy(&reclen, rec + 16, sizeof reclen);
          const char* name = rec + 19;
          int fd = 0;
          bool number = name[0] != '\0';
          for (const char* c = name; *c; ++c) {
            if (*c < '0' || *c > '9') number = false;
            fd = fd * 10 + (*c - '0');
          }
          if (number && fd >= from && fd != dir) {
            ::syscall(SYS_close, fd);
            closed_any = true;
          }
          off += reclen;
        }
      }
    }
    ::syscall(SYS_close, dir);
    return;
  }
#endif
  struct rlimit lim {};
  rlim_t top =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  if (top > (1u << 20)) top = 1u << 20;
  for (rlim_t fd = static_cast<rlim_t>(from); fd < top; ++fd)
    ::syscall(SYS_close, static_cast<int>(fd));
}

[[noreturn]] VANTREL_CHILD_CODE void childFail(ChildPlan* plan, int err) {
  plan->err = err != 0 ? err : EINVAL;
  ::_exit(127);
}

// The child between vfork and exec: a session of its own (the group that
// KillTree ends, and no terminal signals from ours), a child subreaper
// (orphans of the command stay below it), unless detached a SIGKILL when we
// die of whatever cause, default signal handling, its streams, its folder,
// and no descriptor of ours but 0, 1 and 2. Only
// async-signal-safe calls: another thread of ours may hold any lock now.
[[noreturn]] VANTREL_CHILD_CODE void childMain(ChildPlan* plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8);
  if (::syscall(SYS_setsid) < 0) childFail(plan, errno);
#ifdef __linux__
  ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (plan->death_signal != 0) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->death_signal, 0, 0, 0);
    // Killed before the line above, we would never send it.
    if (::syscall(SYS_getppid) != plan->parent) childFail(plan, ESRCH);
  }
#endif
  for (size_t i = 0; i < plan->action_count; ++i) {
    const FileAction& a = plan->actions[i];
    int from = a.from;
    if (from < 0) {
      from = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, a.path, a.flags | O_CLOEXEC, 0644));
      if (from < 0) childFail(plan, errno);
    }
    if (from == a.fd) {
      if (::syscall(SYS_fcntl, from, F_SETFD, 0) < 0) childFail(plan, errno);
    } else if (::syscall(SYS_dup3, from, a.fd, 0) < 0) {
      childFail(plan, errno);
    }
  }
  if (plan->dir && ::syscall(SYS_chdir, plan->dir) != 0) childFail(plan, errno);
#ifdef __linux__
  if (plan->landlock >= 0) {
#ifndef SYS_landlock_restrict_self
    constexpr long SYS_landlock_restrict_self = 446;
#endif
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(plan, errno);
    if (::syscall(SYS_landlock_restrict_self, plan->landlock, 0U) != 0) childFail(plan, errno);
  }
#endif
  // Nothing of ours reaches the command but its standard streams.
  closeFrom(3);
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  childFail(plan, errno);
}

// vfork in a frame of its own, so that no variable of the caller lives
// across it.
__attribute__((noinline)) pid_t vforkExec(ChildPlan* plan) {
  pid_t pid = ::vfork();
  if (pid == 0) childMain(plan);
  return pid;
}

// The file actions and attributes shared by both kinds of start.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void open(int fd, const char* path, int flags) {
    paths_.emplace_back(path);
    actions_.push_back({fd, -1, nullptr, flags});
  }
  void dup(int from, int to) { actions_.push_back({to, from, nullptr, 0}); }
  void chdir(const std::string& dir) { dir_ = dir; }

  // The caller holds tree::Mu(), so the child is registered before any
  // reaper can see it. With ends_with_us the child gets SIGKILL when the
  // calling thread ends: call it on the spawner thread (onSpawnerThread).
  Result<pid_t> spawn(const std::vector<std::string>& argv_in,
                      const std::optional<std::vector<std::string>>& env_in, bool ends_with_us,
                      int landlock = -1) {
    ASSIGN_OR_RETURN(std::string program, lookPath(argv_in.empty() ? std::string() : argv_in[0]));
    std::vector<std::string> argv = argv_in;
    std::vector<char*> c_argv = cStrings(argv);
    std::vector<std::string> env = env_in ? *env_in : std::vector<std::string>{};
    std::vector<char*> c_env = cStrings(env);
    size_t next_path = 0;
    for (auto& a : actions_) {
      if (a.from < 0) a.path = paths_[next_path++].c_str();
    }
    ChildPlan plan{program.c_str(),
                   c_argv.data(),
                   env_in ? c_env.data() : environ,
                   actions_.data(),
                   actions_.size(),
                   dir_.empty() ? nullptr : dir_.c_str(),
                   ends_with_us ? SIGKILL : 0,
                   ::getpid(),
                   landlock,
                   0};
    // No handler of ours may run in the child, which shares our memory,
    // before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = vforkExec(&plan);
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Fail(kIO, fmt::format("fork/exec {}: {}", program, errnoText(fork_err)));
    if (plan.err != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Fail(plan.err == ENOENT ? kNotFound : kIO,
                  fmt::format("fork/exec {}: {}", program, errnoText(plan.err)));
    }
    tree::RegisterLocked(pid);
    return pid;
  }

 private:
  std::vector<FileAction> actions_;
  std::deque<std::string> paths_;
  std::string dir_;
};

// The parent-death signal goes out when the thread that started the child
// ends, not the program: children that must end with us are started by one
// thread that lives as long as the program.
void onSpawnerThread(const std::function<void()>& job) {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<const std::function<void()>*> jobs;  // guarded by mu
    size_t finished = 0;                            // guarded by mu
    size_t queued = 0;                              // guarded by mu
  };
  // Never destroyed: the thread uses it until the program ends.
  static Queue* q = [] {
    auto* queue = new Queue;
    std::thread([queue] {
      SetThreadName("~spawner");
      std::unique_lock lock(queue->mu);
      while (true) {
        queue->cv.wait(lock, [&] { return !queue->jobs.empty(); });
        const auto* next = queue->jobs.front();
        queue->jobs.pop_front();
        lock.unlock();
        (*next)();
        lock.lock();
        ++queue->finished;
        queue->cv.notify_all();
      }
    }).detach();
    return queue;
  }();
  std::unique_lock lock(q->mu);
  q->jobs.push_back(&job);
  size_t ticket = ++q->queued;
  q->cv.notify_all();
  // Jobs finish in the order they were queued.
  q->cv.wait(lock, [&] { return q->finished >= ticket; });
}

Result<std::pair<Fd, Fd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(kIO, "pipe: " + errnoText(errno));
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

bool isDetachedMark(std::string_view entry) {
  std::string_view mark = tree::kDetachedMark;
  return entry.substr(0, entry.find('=') + 1) == mark.substr(0, mark.find('=') + 1);
}

// The environment without the detached mark: nullopt (ours) stays nullopt
// unless ours carries the mark.
std::optional<std::vector<std::string>> withoutDetachedMark(
    const std::optional<std::vector<std::string>>& env) {
  if (!env) {
    bool marked = false;
    for (char** e = environ; e && *e && !marked; ++e) marked = isDetachedMark(*e);
    if (!marked) return std::nullopt;
  }
  std::vector<std::string> out;
  if (env) {
    out = *env;
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  std::erase_if(out, [](const std::string& e) { return isDetachedMark(e); });
  return out;
}

// A start rewritten to run confined: bubblewrap around the argv, or a
// Landlock ruleset for the child; the session bus address goes either way.
struct Confined {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  Fd landlock;
  bool wrapped = false;  // runs under bubblewrap
};

Result<Confined> confine(const std::vector<std::string>& argv, const std::string& dir,
                         const std::optional<std::vector<std::string>>& env, const Confinement* c,
                         bool ends_with_us) {
  Confined out{argv, env, Fd()};
  if (c == nullptr) return out;
  ConfineSupport support = ProbeConfinement();
  if (support.mechanism == ConfineMechanism::kNone) return out;
  std::vector<std::string> e = env ? *env : Environ();
  std::erase_if(e,
                [](const std::string& v) { return v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
  out.env = std::move(e);
  if (support.mechanism == ConfineMechanism::kLandlock) {
    int fd = detail::LandlockRuleset(*c, support.landlock_abi);
    if (fd < 0) return Fail(kIO, "confine: landlock ruleset: " + errnoText(errno));
    out.landlock.reset(fd);
    return out;
  }
  // The program is found here as it would be unconfined, so a missing one
  // fails the start the same way.
  std::vector<std::string> inner = argv;
  ASSIGN_OR_RETURN(inner[0], lookPath(inner.empty() ? std::string() : inner[0]));
  if (!isExecutableFile(inner[0])) {
    int err = ::access(inner[0].c_str(), F_OK) == 0 ? EACCES : ENOENT;
    return Fail(err == ENOENT ? kNotFound : kIO,
                fmt::format("fork/exec {}: {}", inner[0], errnoText(err)));
  }
  std::string where = dir;
  if (where.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) where = buf;
  }
  // A detached start has no parent to die with; a shell stands in, so the
  // id it reports ends the whole confined set when signalled.
  out.argv = detail::BwrapArgv(support.bwrap, *c, where, inner, true);
  if (!ends_with_us) out.argv.insert(out.argv.begin(), {"/bin/sh", "-c", "\"$@\" & wait $!", "sh"});
  out.wrapped = true;
  return out;
}

// bubblewrap exits with 128 + the signal that ended the command, as a shell
// reports it; that is read back as the signal, since a kill or a crash is
// far likelier than a program's own exit code above 128.
ExitStatus statusFromWait(int status, bool wrapped = false) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (wrapped && code > 128 && code < 128 + NSIG) return {-1, code - 128};
    return {code, 0};
  }
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {-1, 0};
}

}  // namespace

// Once done is set (the process reaped) the pid may belong to another process.
struct Process::Impl : ProcessEnd {
  pid_t pid = -1;
  Fd out_r, err_r;
  // Our end of the child's standard input; in_mu keeps writes whole.
  std::mutex in_mu;
  Fd in_w;
  Sink out_sink, err_sink;
  std::thread supervisor;
  std::string note;  // see RecordChildrenIn; empty when none was written
  bool wrapped = false;  // under bubblewrap (see statusFromWait)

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
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu);
    int raw = 0;
    {
      // The command ends with its first process: whatever it left running
      // (in the background, in a session of its own, or orphaned) goes too.
      // The id stays unreaped until then, so its session and group cannot
      // be taken by another process meanwhile.
      std::lock_guard tree_lock(tree::Mu());
      tree::EndLocked(pid, false);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      tree::UnregisterLocked(pid);
    }
    tree::RemoveNote(note);
    FinishLocked(statusFromWait(raw, wrapped));
  }

  void killTree() {
    std::lock_guard lock(mu);
    if (done) return;
    std::lock_guard tree_lock(tree::Mu());
    tree::EndLocked(pid, true);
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
  Fd in_r;
  if (options.stdin_pipe) {
    ASSIGN_OR_RETURN(auto p, makePipe());
    in_r = std::move(p.first);
    impl->in_w = std::move(p.second);
    setup.dup(in_r.get(), 0);
  } else {
    setup.open(0, "/dev/null", O_RDONLY);
  }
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
  ASSIGN_OR_RETURN(Confined run, confine(options.argv, options.dir, options.env,
                                         options.confinement.get(), true));
  Result<pid_t> pid = Fail(kIO, "not started");
  onSpawnerThread([&] {
    std::lock_guard tree_lock(tree::Mu());
    pid = setup.spawn(run.argv, withoutDetachedMark(run.env), true, run.landlock.get());
  });
  run.landlock.reset();
  if (!pid) return Fail(std::move(pid.error()));
  impl->pid = *pid;
  impl->wrapped = run.wrapped;
  impl->note = tree::Note(impl->pid);
  // Our copies of the write ends must go, or the readers never see the end.
  in_r.reset();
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

Status Process::Write(std::string_view data) {
  std::lock_guard lock(impl_->in_mu);
  if (impl_->in_w.get() < 0) return Fail(kIO, "write to standard input: no open pipe");
  // A child that closed its end raises SIGPIPE on this thread: blocked here,
  // and taken back when it was not pending before, so only EPIPE remains.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Status st = Ok();
  while (!data.empty()) {
    ssize_t n = ::write(impl_->in_w.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      st = Fail(kIO, "write to standard input: " + errnoText(err));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

void Process::CloseStdin() {
  std::lock_guard lock(impl_->in_mu);
  impl_->in_w.reset();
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
  // The mark tells this process and all it starts from a command's leftovers
  // when they are orphaned: they are meant to outlive their start.
  ASSIGN_OR_RETURN(Confined run, confine(options.argv, options.dir, options.env,
                                         options.confinement.get(), false));
  std::vector<std::string> env = withoutDetachedMark(run.env).value_or(Environ());
  env.emplace_back(tree::kDetachedMark);
  pid_t pid = -1;
  {
    std::lock_guard tree_lock(tree::Mu());
    ASSIGN_OR_RETURN(pid, setup.spawn(run.argv, env, false, run.landlock.get()));
  }
  // Nobody waits for the process's result, but its exit must still be
  // collected or it lingers as a zombie while we run.
  std::thread([pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard tree_lock(tree::Mu());
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    tree::UnregisterLocked(pid);
  }).detach();
  return static_cast<int>(pid);
}

std::vector<std::string> ShellArgv(std::string_view script) {
  return {"/bin/sh", "-c", std::string(script)};
}

std::vector<std::string> DetachedShellArgv(std::string_view script) {
  return {"/bin/sh", "-c", std::string(script)};
}

bool BecomeChildSubreaper() {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  tree::StartOrphanReaper();
  return true;
#else
  return false;
#endif
}

Status RecordChildrenIn(const std::string& dir) {
  if (!dir.empty()) TRY(fs::MkdirAll(dir, 0700));
  tree::SetNotesDir(dir);
  return Ok();
}

int EndRecordedChildren(const std::string& dir) { return tree::EndNoted(dir); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vantrel::platform::process
