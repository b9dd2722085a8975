#include "platform/process/process_tree.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/thread_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel::platform::process::tree {
namespace {

using namespace std::chrono_literals;

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks since boot
};

// Never destroyed: a supervising thread may still end a tree while the
// program's exit runs the destructors of statics.
std::unordered_set<pid_t>& registered() {
  static auto* pids = new std::unordered_set<pid_t>;
  return *pids;
}

// The whole content of a small /proc file, read with one descriptor.
bool readSmall(const std::string& path, std::string& out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool parseStat(pid_t pid, ProcInfo& info) {
  std::string text;
  if (!readSmall("/proc/" + std::to_string(pid) + "/stat", text, 4096)) return false;
  // The name in parentheses may hold spaces and ')': the fields start after
  // the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.c_str() + close + 2;
  info.pid = pid;
  info.state = *p++;
  char* end = nullptr;
  info.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
  info.pgid = static_cast<pid_t>(std::strtol(end, &end, 10));
  info.sid = static_cast<pid_t>(std::strtol(end, &end, 10));
  // Fields 7 to 21 lie between the session and the start time.
  for (int field = 7; field <= 21; ++field) std::strtoull(end, &end, 10);
  info.start = std::strtoull(end, &end, 10);
  return true;
}

std::unordered_map<pid_t, ProcInfo> snapshot() {
  std::unordered_map<pid_t, ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcInfo info;
    if (parseStat(static_cast<pid_t>(pid), info)) out.emplace(info.pid, info);
  }
  ::closedir(dir);
  return out;
}

bool carriesDetachedMark(pid_t pid) {
  std::string env;
  if (!readSmall("/proc/" + std::to_string(pid) + "/environ", env, 1 << 20)) return false;
  std::string_view mark = kDetachedMark;
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(start, end - start) == mark) return true;
    start = end + 1;
  }
  return false;
}

// Zombies that are our children and that no waiter of this library expects:
// adopted orphans. The caller holds Mu().
void reapOrphansLocked(const std::unordered_map<pid_t, ProcInfo>& snap) {
  pid_t self = ::getpid();
  for (const auto& [pid, info] : snap) {
    if (info.ppid != self || info.state != 'Z' || registered().count(pid)) continue;
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

// Decides, for every process of a snapshot, whether it belongs to root.
class Membership {
 public:
  Membership(const std::unordered_map<pid_t, ProcInfo>& snap, pid_t root)
      : snap_(snap), root_(root), self_(::getpid()), self_sid_(::getsid(0)) {}

  bool Belongs(pid_t pid) {
    std::vector<pid_t> path;
    bool result = false;
    pid_t cur = pid;
    for (size_t depth = 0; depth <= snap_.size(); ++depth) {
      if (auto it = memo_.find(cur); it != memo_.end()) {
        result = it->second;
        break;
      }
      auto it = snap_.find(cur);
      if (it == snap_.end()) break;
      const ProcInfo& q = it->second;
      path.push_back(cur);
      if (q.pid == root_ || q.sid == root_ || q.pgid == root_ || q.ppid == root_) {
        result = true;
        break;
      }
      if (q.ppid == self_) {
        result = adoptedOrphan(q);
        break;
      }
      if (q.ppid <= 1 || q.pid == self_) break;
      cur = q.ppid;
    }
    for (pid_t p : path) memo_[p] = result;
    return result;
  }

 private:
  // A child of ours that no waiter of this library started: an orphan we
  // adopted. It is a command's unless it stayed in our own session (then some
  // other part of this program started it) or it descends from a detached
  // start.
  bool adoptedOrphan(const ProcInfo& q) {
    if (registered().count(q.pid)) return false;
    if (q.sid == self_sid_) return false;
    return !carriesDetachedMark(q.pid);
  }

  const std::unordered_map<pid_t, ProcInfo>& snap_;
  pid_t root_, self_, self_sid_;
  std::unordered_map<pid_t, bool> memo_;
};

std::mutex& notesMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by notesMu(); never destroyed, as registered().
std::string& notesDir() {
  static auto* dir = new std::string;
  return *dir;
}

// Start times count from the boot: a note of another boot names nothing.
const std::string& bootId() {
  static const std::string id = [] {
    std::string text;
    readSmall("/proc/sys/kernel/random/boot_id", text, 128);
    return std::string(text::TrimSpace(text));
  }();
  return id;
}

bool isNoteName(std::string_view name) {
  auto dash = name.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
         digits(name.substr(dash + 1));
}

// Ends what is left of the process that was leader (with that start time):
// see EndRecordedChildren. Returns how many processes were killed.
size_t endLeftoversOf(pid_t leader, unsigned long long start) {
  std::unordered_set<pid_t> killed;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto pause = 1ms;
  while (true) {
    auto snap = snapshot();
    auto lead = snap.find(leader);
    // The id is another process's now: nothing of ours can hold it.
    if (lead != snap.end() && lead->second.start != start) break;
    // Never this program or what it runs under, whatever the old command
    // started (it may have started this very program).
    std::unordered_set<pid_t> spared;
    for (pid_t cur = ::getpid(); cur > 1 && spared.insert(cur).second;) {
      auto it = snap.find(cur);
      if (it == snap.end()) break;
      cur = it->second.ppid;
    }
    std::unordered_map<pid_t, bool> member;
    for (const auto& [pid, q] : snap) {
      member[pid] = pid == leader || ((q.sid == leader || q.pgid == leader) && q.start >= start);
    }
    // What descends from a member belongs too, wherever its session is.
    auto belongs = [&](pid_t pid) {
      std::vector<pid_t> path;
      bool result = false;
      for (pid_t cur = pid; path.size() <= snap.size();) {
        if (auto m = member.find(cur); m != member.end() && m->second) {
          result = true;
          break;
        }
        auto it = snap.find(cur);
        if (it == snap.end() || it->second.ppid <= 1) break;
        path.push_back(cur);
        cur = it->second.ppid;
      }
      for (pid_t p : path) member[p] = result;
      return result;
    };
    bool any = false;
    for (const auto& [pid, q] : snap) {
      if (q.state == 'Z' || spared.count(pid) || !belongs(pid)) continue;
      if (::kill(pid, SIGKILL) == 0) {
        any = true;
        killed.insert(pid);
      }
    }
    if (!any || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
  return killed.size();
}

}  // namespace

std::string Note(pid_t pid) {
  std::string dir;
  {
    std::lock_guard lock(notesMu());
    dir = notesDir();
  }
  ProcInfo info;
  if (dir.empty() || !parseStat(pid, info) || info.start == 0) return "";
  std::string path = fmt::format("{}/{}-{}", dir, pid, info.start);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "";
  bool written = fs::WriteAll(fd, fmt::format("{} {} {}\n", pid, info.start, bootId()));
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return "";
  }
  return path;
}

void RemoveNote(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

void SetNotesDir(std::string dir) {
  std::lock_guard lock(notesMu());
  notesDir() = std::move(dir);
}

int EndNoted(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (isNoteName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  size_t ended = 0;
  for (const auto& name : names) {
    std::string path = dir + "/" + name, text;
    bool read = readSmall(path, text, 256);
    ::unlink(path.c_str());
    // A note cut short by the crash names nothing for sure.
    auto fields = text::Split(text::TrimSpace(text), " ");
    if (!read || fields.size() != 3 || fields[2] != bootId() || bootId().empty()) continue;
    char* end = nullptr;
    long pid = std::strtol(fields[0].c_str(), &end, 10);
    if (*end != '\0' || pid <= 1) continue;
    unsigned long long start = std::strtoull(fields[1].c_str(), &end, 10);
    if (*end != '\0' || start == 0) continue;
    ended += endLeftoversOf(static_cast<pid_t>(pid), start);
  }
  return static_cast<int>(ended);
}

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

void RegisterLocked(pid_t pid) { registered().insert(pid); }
void UnregisterLocked(pid_t pid) { registered().erase(pid); }

void EndLocked(pid_t root, bool kill_root) {
  // Each round kills what is alive now; children forked meanwhile, and those
  // reparented when their parents die, are found by the next round, which
  // also reaps the killed orphans that are ours.
  // The command's own group goes first, all at once: a shell that outlived
  // its children would write their deaths ("Killed") into the output.
  if (kill_root) ::kill(-root, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto pause = 1ms;
  while (true) {
    auto snap = snapshot();
    reapOrphansLocked(snap);
    Membership members(snap, root);
    bool any = false;
    for (const auto& [pid, info] : snap) {
      if (pid == root || info.state == 'Z' || !members.Belongs(pid)) continue;
      // A process we may not signal (another user's) is not waited for.
      if (::kill(pid, SIGKILL) == 0) any = true;
    }
    if (kill_root) {
      auto it = snap.find(root);
      if (it != snap.end() && it->second.state != 'Z' && ::kill(root, SIGKILL) == 0) any = true;
    }
    if (!any || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

void StartOrphanReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      SetThreadName("~orphan-reaper");
      while (true) {
        std::this_thread::sleep_for(1s);
        // One exited child at a time, looked at without reaping it: an
        // orphan is reaped, a child of a waiter here is left to that waiter
        // (which reaps it as soon as this lock is free).
        std::lock_guard lock(Mu());
        for (int i = 0; i < 1024; ++i) {
          siginfo_t info{};
          if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            break;
          if (registered().count(info.si_pid)) break;
          ::waitpid(info.si_pid, nullptr, WNOHANG);
        }
      }
    }).detach();
  });
}

}  // namespace vantrel::platform::process::tree
