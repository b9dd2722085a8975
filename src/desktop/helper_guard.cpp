#include "desktop/helper_guard.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#endif

namespace vantrel::desktop {

#if defined(__linux__)
namespace {

// After the fork the guard makes system calls over fixed buffers only: no
// allocation, so no lock that another thread held at the fork can stop it.
constexpr int kGuardSlots = 64;

struct GuardHelper {
  pid_t pid;
  // The start time /proc gives: a pid used again later is not taken for it.
  unsigned long long start;
};

struct GuardPath {
  char text[96];
  size_t len = 0;

  GuardPath& add(const char* s) {
    while (*s && len + 1 < sizeof text) text[len++] = *s++;
    text[len] = '\0';
    return *this;
  }
  GuardPath& add(unsigned long long v) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n > 0 && len + 1 < sizeof text) text[len++] = digits[--n];
    text[len] = '\0';
    return *this;
  }
};

// The file's first bytes, NUL-terminated; 0 when it cannot be read.
size_t guardRead(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  while (len + 1 < cap) {
    ssize_t n = ::read(fd, buf + len, cap - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[len] = '\0';
  return len;
}

// A web view helper: WebKit's own processes, or its sandbox and bus proxy.
bool guardIsHelper(const char* comm, size_t len) {
  auto is = [&](const char* name) {
    return std::strlen(name) == len && std::memcmp(comm, name, len) == 0;
  };
  return (len >= 6 && std::memcmp(comm, "WebKit", 6) == 0) || is("bwrap") || is("xdg-dbus-proxy");
}

// The start time of pid when it is a helper, else 0.
unsigned long long guardHelperStart(pid_t pid) {
  char stat[1024];
  GuardPath path;
  path.add("/proc/").add(static_cast<unsigned long long>(pid)).add("/stat");
  if (guardRead(path.text, stat, sizeof stat) == 0) return 0;
  const char* open = std::strchr(stat, '(');
  const char* close = std::strrchr(stat, ')');
  if (!open || !close || close < open) return 0;
  if (!guardIsHelper(open + 1, static_cast<size_t>(close - open - 1))) return 0;
  // After the name: the state is field 3, the start time field 22.
  const char* p = close + 1;
  for (int field = 2; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned long long>(*p++ - '0');
  return v;
}

void guardRemember(GuardHelper* helpers, int& count, pid_t pid) {
  for (int i = 0; i < count; ++i) {
    if (helpers[i].pid == pid) return;
  }
  unsigned long long start = guardHelperStart(pid);
  if (start == 0) return;
  // A slot of a helper that ended is taken again.
  for (int i = 0; i < count; ++i) {
    if (guardHelperStart(helpers[i].pid) != helpers[i].start) {
      helpers[i] = {pid, start};
      return;
    }
  }
  if (count < kGuardSlots) helpers[count++] = {pid, start};
}

struct GuardDirent {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The program's children, read from each of its threads' children lists.
void guardLearn(pid_t program, GuardHelper* helpers, int& count) {
  GuardPath tasks;
  tasks.add("/proc/").add(static_cast<unsigned long long>(program)).add("/task");
  int dir = ::open(tasks.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<GuardDirent*>(entries + at);
      at += e->reclen;
      if (e->name[0] < '0' || e->name[0] > '9') continue;
      GuardPath list = tasks;
      list.add("/").add(e->name).add("/children");
      char kids[2048];
      if (guardRead(list.text, kids, sizeof kids) == 0) continue;
      for (const char* p = kids; *p;) {
        while (*p == ' ' || *p == '\n') ++p;
        pid_t pid = 0;
        while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
        if (pid > 0) guardRemember(helpers, count, pid);
        if (*p && *p != ' ' && *p != '\n') break;
      }
    }
  }
  ::close(dir);
}

[[noreturn]] void guardRun(int watch, pid_t program) {
  // Only the program's end ends the guard: the signals a terminal or a
  // session sends to the whole group leave it to finish its work.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::sigaction(sig, &ignore, nullptr);
  ::prctl(PR_SET_NAME, "vantrel-guard", 0, 0, 0);
  // It holds nothing of the program's: no terminal, pipe or socket.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != watch) ::close(fd);
  }

  GuardHelper helpers[kGuardSlots];
  int count = 0;
  // Often while the window starts its helpers, then once a second.
  for (int round = 0;; ++round) {
    pollfd p{watch, POLLIN, 0};
    int r = ::poll(&p, 1, round < 300 ? 200 : 1000);
    if (r < 0 && errno != EINTR) ::_exit(0);
    if (r > 0) {
      char b[64];
      ssize_t got = ::read(watch, b, sizeof b);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
      continue;
    }
    // Gone even when something still holds the pipe open.
    if (::getppid() != program) break;
    guardLearn(program, helpers, count);
  }
  for (int i = 0; i < count; ++i) {
    if (guardHelperStart(helpers[i].pid) == helpers[i].start) ::kill(helpers[i].pid, SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

void StartHelperGuard() {
  static bool started = false;
  if (started) return;
  started = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t program = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    guardRun(fds[0], program);
  }
  ::close(fds[0]);
  // The write end stays open for the program's life: its close, however
  // the program ends, is what the guard waits for.
  if (pid < 0) ::close(fds[1]);
}

#else

void StartHelperGuard() {}

#endif

}  // namespace vantrel::desktop
