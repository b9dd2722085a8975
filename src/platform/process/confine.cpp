/*
 * Works out which paths a confined child may touch and turns them into something the kernel
 * enforces. DefaultConfinement fills the four path lists, with RepoScan adding git's control
 * files; BwrapArgv turns the lists into ordered mounts, while LandlockRuleset uses only the
 * writable one. WritableInside and RefusedPath read the same lists to tell which path a child was
 * refused. ProbeConfinement chooses the mechanism and keeps the answer under probeMu, and the
 * status line is built from it.
 */
#include "platform/process/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/text.h"
#include "platform/process/process.h"

namespace vantrel::platform::process {
namespace {

namespace stdfs = std::filesystem;

// Repositories below a writable folder are looked for this deep and this
// long, so a spawn never walks a whole disk.
constexpr int kRepoScanDepth = 6;
constexpr int kRepoScanEntries = 20000;

// The first match wins, and a missing variable reads the same as an empty one. The '=' must follow
// the key directly: "HOME" matches "HOME=/a" but not "HOMEX=/a".
std::string envValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e[key.size()] == '=' &&
        std::string_view(e).substr(0, key.size()) == key)
      return e.substr(key.size() + 1);
  }
  return {};
}

// The path with symlinks resolved as far as it exists, so a bind names the
// place the child's lookups end up at.
std::string real(const std::string& p) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(stdfs::path(p), ec);
  // When resolving fails, the path is only tidied as text. Trailing slashes go because below()
  // looks for the slash right after the base; "/" itself is kept by the size check.
  std::string s = (ec ? stdfs::path(p).lexically_normal() : r).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// lstat looks at the link itself, so a dangling symlink counts as existing here, while isDir
// follows links and says no.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether target is base or below it, by whole components.
bool below(const std::string& base, const std::string& target) {
  // The root needs its own case: the general test wants a '/' just past the base, and in "/usr"
  // that position holds 'u'. For base "/a/b" the general test takes "/a/b/c" and turns down
  // "/a/bc".
  if (base == "/") return !target.empty() && target[0] == '/';
  return target == base ||
         (target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
          target[base.size()] == '/');
}

// Keeps the order of first insertion, so the caller's first writable folder stays first in the
// list.
void addUnique(std::vector<std::string>& to, std::string p) {
  if (p.empty()) return;
  if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(std::move(p));
}

// core.hooksPath of a git config file, "" when not set.
std::string hooksPathOf(const std::string& config) {
  // Reads the file line by line and lets the last assignment win, as git does. A file that can't
  // be opened yields no lines and so "".
  std::ifstream in(config);
  std::string line, value;
  bool core = false;
  while (std::getline(in, line)) {
    std::string t(text::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // For "[core]" the bracket is at 5, so substr(1, 4) gives "core". A subsection such as [core
      // "x"] gives a different string and switches the flag off.
      core = text::ToLower(text::TrimSpace(t.substr(1, t.find(']') - 1))) == "core";
      continue;
    }
    auto eq = t.find('=');
    if (!core || eq == std::string::npos) continue;
    if (text::ToLower(text::TrimSpace(t.substr(0, eq))) != "hookspath") continue;
    value = std::string(text::TrimSpace(t.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Finds repositories below a root and lists what must stay read-only in them: scan() meets a
// ".git", addDotGit() finds the real git folder behind it, addGitDir() adds its files, and
// scanModules() leads back to addGitDir() for submodules. Only c.read_only is appended to, so
// writable may refer to a list inside the same c.
struct RepoScan {
  Confinement& c;
  const std::vector<std::string>& writable;
  std::string home;
  // Counted across all roots and modules folders of one RepoScan; past kRepoScanEntries the walks
  // end.
  int entries = 0;

  bool inWritable(const std::string& p) const {
    return std::any_of(writable.begin(), writable.end(),
                       [&](const std::string& w) { return below(w, p); });
  }

  // The files of one git folder that make git run programs, with those of
  // its submodules.
  void addGitDir(const std::string& gitdir, const std::string& worktree, int depth) {
    std::string hooks = gitdir + "/hooks";
    // A missing hooks folder is made now, or a hook could be planted there.
    if (!isDir(hooks)) {
      std::error_code ec;
      stdfs::create_directories(hooks, ec);
    }
    // Asked again because the creation above may have failed, and its error is dropped.
    if (isDir(hooks)) addUnique(c.read_only, real(hooks));
    for (const char* f : {"/config", "/config.worktree"}) {
      if (exists(gitdir + f)) addUnique(c.read_only, real(gitdir + f));
    }
    std::string hp = hooksPathOf(gitdir + "/config");
    if (!hp.empty()) {
      if (text::StartsWith(hp, "~/") && !home.empty()) {
        // Only the '~' is cut: "~/hooks" with home "/home/u" becomes "/home/u/hooks".
        hp = home + hp.substr(1);
      } else if (hp[0] != '/') {
        hp = worktree + "/" + hp;
      }
      hp = real(hp);
      // A missing hooks folder is created only where the child could have created it itself;
      // elsewhere the file system is read-only to it anyway.
      if (inWritable(hp) && !isDir(hp)) {
        std::error_code ec;
        stdfs::create_directories(hp, ec);
      }
      if (exists(hp)) addUnique(c.read_only, hp);
    }
    if (depth > 0) scanModules(gitdir + "/modules", worktree, depth - 1);
  }

  // Submodules keep their git folders under modules/, nested by name.
  void scanModules(const std::string& dir, const std::string& worktree, int depth) {
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries > kRepoScanEntries) return;
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      std::string p = it->path().string();
      // HEAD marks a git folder. A submodule named "libs/foo" lives in modules/libs/foo, so
      // modules/libs has no HEAD and is searched one level further.
      if (exists(p + "/HEAD")) {
        addGitDir(p, worktree, depth);
      } else if (depth > 0) {
        scanModules(p, worktree, depth - 1);
      }
    }
  }

  void addDotGit(const std::string& dotgit, const std::string& worktree) {
    if (isDir(dotgit)) {
      addGitDir(real(dotgit), worktree, kRepoScanDepth);
      return;
    }
    // A worktree or submodule: ".git" names the git folder.
    std::ifstream in(dotgit);
    std::string line;
    std::getline(in, line);
    if (!text::StartsWith(line, "gitdir:")) return;
    // The 7 is the length of "gitdir:". A relative target counts from the folder that holds the
    // ".git" file.
    std::string target(text::TrimSpace(line.substr(7)));
    if (target.empty()) return;
    if (target[0] != '/') target = worktree + "/" + target;
    target = real(target);
    if (isDir(target)) addGitDir(target, worktree, kRepoScanDepth);
  }

  // Goes breadth first, so shallow repositories are found before the entry limit is spent on deep
  // trees. The root has depth 0 and folders down to depth 5 are listed, so root/a/b/c/d/e/.git is
  // still found.
  void scan(const std::string& root) {
    std::deque<std::pair<std::string, int>> todo{{root, 0}};
    while (!todo.empty() && entries <= kRepoScanEntries) {
      // Copied by value, since pop_front destroys the element.
      auto [dir, depth] = todo.front();
      todo.pop_front();
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (++entries > kRepoScanEntries) return;
        std::string name = it->path().filename().string();
        std::string p = it->path().string();
        // Tested before the folder check below, because ".git" may be a plain file. Its contents
        // are left to addDotGit and not walked as ordinary folders.
        if (name == ".git") {
          addDotGit(p, dir);
          continue;
        }
        std::error_code tec;
        // Symlinks are not followed, which keeps the walk out of link cycles.
        if (depth + 1 >= kRepoScanDepth || it->is_symlink(tec) || !it->is_directory(tec)) continue;
        // Package trees hold no repositories of the user's.
        if (name == "node_modules") continue;
        todo.emplace_back(p, depth + 1);
      }
    }
  }
};

// A path token of a line: quotes and trailing punctuation taken off.
std::string unquote(std::string_view t) {
  // Peels both ends until a pass changes nothing, as quotes and punctuation nest: '/a/b': loses
  // its first quote and the colon in one pass, the second quote in the next. The multi-byte quotes
  // are compared whole, since chars is searched byte by byte.
  auto strip = [](std::string_view s, std::string_view chars) {
    bool changed = true;
    while (changed && !s.empty()) {
      changed = false;
      for (std::string_view ch : {"\xe2\x80\x98", "\xe2\x80\x99", "\xe2\x80\x9c", "\xe2\x80\x9d"}) {
        if (s.substr(0, ch.size()) == ch) s.remove_prefix(ch.size()), changed = true;
        if (s.size() >= ch.size() && s.substr(s.size() - ch.size()) == ch)
          s.remove_suffix(ch.size()), changed = true;
      }
      if (!s.empty() && chars.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1), changed = true;
      if (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1), changed = true;
    }
    return s;
  };
  return std::string(strip(t, "'\"`:,;()[]"));
}

}  // namespace

Confinement DefaultConfinement(const std::vector<std::string>& writable_dirs,
                               const std::optional<std::vector<std::string>>& env_in,
                               const std::string& app_dir) {
  // An empty list is not the same as nullopt: it stands for a child without variables, so no cache
  // or home folder is derived from ours.
  const std::vector<std::string> env = env_in ? *env_in : Environ();
  Confinement c;
  for (const auto& d : writable_dirs) {
    if (!d.empty()) addUnique(c.writable, real(d));
  }
  // Taken before the temporary and cache folders join the list, so only the caller's own folders
  // are searched for repositories.
  const std::vector<std::string> work = c.writable;

  std::string tmp = envValue(env, "TMPDIR");
  addUnique(c.writable, real("/tmp"));
  if (!tmp.empty() && tmp[0] == '/') addUnique(c.writable, real(tmp));

  const std::string home = [&] {
    std::string h = envValue(env, "HOME");
    // A relative HOME or "/" counts as no home, which skips the home folder's caches, secrets and
    // git settings below.
    return h.empty() || h[0] != '/' || h == "/" ? std::string() : real(h);
  }();
  // The caches the toolchains write to: where the environment puts them,
  // else their defaults in the home folder.
  for (const char* key : {"GOCACHE", "GOMODCACHE", "GOPATH", "npm_config_cache", "NPM_CONFIG_CACHE",
                          "BUN_INSTALL_CACHE_DIR", "BUN_INSTALL", "UV_CACHE_DIR", "PIP_CACHE_DIR",
                          "CARGO_HOME", "RUSTUP_HOME", "XDG_CACHE_HOME"}) {
    std::string v = envValue(env, key);
    // GOPATH may be a list; "/a:/b" gives "/a", and without a colon the whole value stays.
    if (std::string_view(key) == "GOPATH") v = v.substr(0, v.find(':'));
    if (v.empty() || v[0] != '/') continue;
    std::error_code ec;
    stdfs::create_directories(v, ec);
    // The folder has to exist by now, as BwrapArgv passes over missing paths and the cache would
    // stay read-only.
    if (isDir(v)) addUnique(c.writable, real(v));
  }
  if (!home.empty()) {
    for (const char* d : {".cache", "go", ".npm", ".bun", ".cargo"}) {
      std::string p = home + "/" + d;
      std::error_code ec;
      stdfs::create_directories(p, ec);
      if (isDir(p)) addUnique(c.writable, real(p));
    }
    // Unlike the caches above, this one is used only when present, not created.
    if (isDir(home + "/.rustup")) addUnique(c.writable, real(home + "/.rustup"));
    for (const char* s :
         {".ssh", ".gnupg", ".aws", ".config/gh", ".netrc", ".docker/config.json"}) {
      std::string p = home + "/" + s;
      if (exists(p)) addUnique(c.hidden, real(p));
    }
    // Git's own settings name programs too (aliases, hooksPath, fsmonitor).
    for (const char* s : {".gitconfig", ".config/git"}) {
      if (exists(home + "/" + s)) addUnique(c.read_only, real(home + "/" + s));
    }
  }

  // The application folder holds the database with the keys; the programs
  // it carries stay runnable.
  if (!app_dir.empty()) {
    std::string app = real(app_dir);
    // Hiding "/" or the whole home folder would take away far more than the application's data.
    if (app != "/" && app != home && isDir(app)) {
      addUnique(c.hidden, app);
      // Listed apart because the mount that hides app covers its runtime too; BwrapArgv binds it
      // back on top.
      if (isDir(app + "/runtime")) addUnique(c.visible, app + "/runtime");
    }
  }
  // The service buses.
  if (isDir("/run/dbus")) addUnique(c.hidden, "/run/dbus");
  std::string xdg = envValue(env, "XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg[0] == '/' && exists(xdg + "/bus"))
    addUnique(c.hidden, real(xdg + "/bus"));

  // Runs last, since inWritable() has to see the complete writable list, caches included.
  RepoScan scan{c, c.writable, home};
  for (const auto& w : work) scan.scan(w);
  return c;
}

bool WritableInside(const Confinement& c, const std::string& dir, const std::string& path) {
  if (path.empty()) return false;
  std::string abs = path[0] == '/' ? path : dir + "/" + path;
  abs = real(abs);
  // The deepest rule that covers the path decides.
  size_t best = 0;
  bool writable = false;
  // Keeps the longest covering path. With "/w" writable and "/w/.git/hooks" read-only,
  // "/w/.git/hooks/x" first sets best to 3 and writable to true, then best to 14 and writable to
  // false.
  auto consider = [&](const std::vector<std::string>& list, bool w) {
    for (const auto& p : list) {
      if (below(p, abs) && p.size() + 1 > best) {
        best = p.size() + 1;
        writable = w;
      }
    }
  };
  consider(c.writable, true);
  consider(c.visible, false);
  consider(c.hidden, false);
  consider(c.read_only, false);
  // Both mechanisms leave /dev writable without listing it, so a refusal there is not put down to
  // c.
  if (below("/dev", abs)) return true;
  return writable;
}

// Matches on a lower-case copy but takes tokens from the raw line, so the path keeps its case.
// From "touch: cannot touch '/etc/x': Read-only file system" only the quoted token has a slash,
// and "/etc/x" is returned.
std::string RefusedPath(const Confinement& c, const std::string& dir, std::string_view output) {
  for (const auto& raw : text::Split(output, "\n")) {
    std::string lower = text::ToLower(raw);
    if (lower.find("read-only file system") == std::string::npos &&
        lower.find("permission denied") == std::string::npos)
      continue;
    for (const auto& tok : text::Split(raw, " ")) {
      std::string p = unquote(tok);
      if (p.find('/') == std::string::npos) continue;
      // A path that c lets the child write is passed over: ordinary file permissions refused it,
      // not the confinement.
      if (!WritableInside(c, dir, p)) return p[0] == '/' ? p : real(dir + "/" + p);
    }
  }
  return {};
}

namespace detail {

std::vector<std::string> BwrapArgv(const std::string& bwrap, const Confinement& c,
                                   const std::string& dir, const std::vector<std::string>& argv,
                                   bool ends_with_us) {
  std::vector<std::string> out{bwrap};
  if (ends_with_us) out.push_back("--die-with-parent");
  // bubblewrap applies mounts in argument order, so the read-only root comes first and /dev, /proc
  // and the mounts below are laid over it. --new-session cuts the child off from the terminal.
  for (const char* a : {"--unshare-pid", "--new-session", "--cap-drop", "ALL", "--ro-bind", "/",
                        "/", "--dev", "/dev", "--proc", "/proc"})
    out.emplace_back(a);
  // A mount over a folder covers what was mounted below it before, so
  // parents go first: by path, and for one path in the order below.
  struct Mount {
    std::string path;
    int order;
  };
  std::vector<Mount> mounts;
  for (const auto& p : c.hidden) mounts.push_back({p, 0});
  for (const auto& p : c.visible) mounts.push_back({p, 1});
  for (const auto& p : c.writable) mounts.push_back({p, 2});
  for (const auto& p : c.read_only) mounts.push_back({p, 3});
  // A parent is a prefix of its children and so sorts before them: hidden "/app" is emitted before
  // visible "/app/runtime". The other way round, the tmpfs would cover the runtime.
  std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
    return a.path != b.path ? a.path < b.path : a.order < b.order;
  });
  for (const auto& m : mounts) {
    // bubblewrap refuses to start when the source of a bind is missing.
    if (!exists(m.path)) continue;
    switch (m.order) {
      case 0:
        // A tmpfs needs a folder to sit on; a single file is covered with /dev/null and reads as
        // empty.
        if (isDir(m.path)) {
          out.insert(out.end(), {"--tmpfs", m.path});
        } else {
          out.insert(out.end(), {"--ro-bind", "/dev/null", m.path});
        }
        break;
      case 1:
      case 3:
        out.insert(out.end(), {"--ro-bind", m.path, m.path});
        break;
      default:
        out.insert(out.end(), {"--bind", m.path, m.path});
    }
  }
  if (!dir.empty()) out.insert(out.end(), {"--chdir", dir});
  // Ends bubblewrap's options, so a command that starts with a dash is not read as one.
  out.emplace_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

#ifdef __linux__
namespace {
#ifndef SYS_landlock_create_ruleset
// The numbers for builds whose headers do not define these calls.
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
#endif
constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2,
                   kReadDir = 1ULL << 3, kRefer = 1ULL << 13, kTruncate = 1ULL << 14,
                   kIoctlDev = 1ULL << 15;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;

// Laid out as the kernel expects it. The order matters, because older Landlock versions are handed
// only the leading fields.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
// Packed to 12 bytes like the kernel's structure; ordinary alignment would pad it to 16.
struct __attribute__((packed)) PathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};
}  // namespace

// Landlock only grants: a rule on a subfolder can't take back what its parent was given. That is
// why read_only, hidden and visible are not used here. The caller owns the returned descriptor,
// and it confines nothing until a process enforces it.
int LandlockRuleset(const Confinement& c, int abi) {
  if (abi < 1) {
    errno = ENOSYS;
    return -1;
  }
  // Bits 0 to 12 are the rights of the first version; later versions add the ones below. A bit the
  // kernel does not know makes it refuse the whole ruleset.
  uint64_t all = (1ULL << 13) - 1;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  const uint64_t file_rights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
  RulesetAttr attr{all, 0, abi >= 6 ? (kScopeSignal | kScopeAbstractUnix) : 0};
  // Passes 24 bytes from version 6, 16 from version 4 and 8 before that, matching the fields each
  // version has.
  size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
  if (fd < 0) return -1;
  auto add = [&](const std::string& path, uint64_t access) {
    int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (pfd < 0) return;
    struct stat st {};
    // The kernel refuses a rule that gives folder rights, such as listing or creating entries, to
    // a plain file.
    if (::fstat(pfd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= file_rights;
    // A rule may name only rights the ruleset handles, so those above the kernel's version are
    // masked off.
    PathBeneath rule{access & all, pfd};
    ::syscall(SYS_landlock_add_rule, fd, 1 /* LANDLOCK_RULE_PATH_BENEATH */, &rule, 0U);
    ::close(pfd);
  };
  add("/", kExecute | kReadFile | kReadDir);
  add("/dev", kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev);
  for (const auto& w : c.writable) add(w, all);
  return fd;
}
#else
int LandlockRuleset(const Confinement&, int) {
  errno = ENOSYS;
  return -1;
}
#endif

}  // namespace detail

namespace {

std::mutex probeMu;
std::optional<ConfineSupport> probed;  // guarded by probeMu

ConfineSupport probe() {
  ConfineSupport s;
#ifdef __linux__
  std::string bwrap_failure;
  std::string bwrap;
  for (const char* p : {"/usr/bin/bwrap", "/usr/local/bin/bwrap", "/bin/bwrap"}) {
    if (::access(p, X_OK) == 0) {
      bwrap = p;
      break;
    }
  }
  if (bwrap.empty()) {
    bwrap_failure = "未安装 bubblewrap";
  } else {
    // An installed bubblewrap can still fail, for instance where user namespaces are off, so a
    // harmless command is run with the same base mounts and an empty Confinement.
    auto out = Run(Context::Background(),
                   {.argv = detail::BwrapArgv(bwrap, Confinement{}, "/", {"/bin/true"}, true)});
    if (out && out->status.Success()) {
      s.mechanism = ConfineMechanism::kBubblewrap;
      s.bwrap = bwrap;
      return s;
    }
    std::string why = out ? std::string(text::TrimSpace(out->stderr_text)) : out.error().Message();
    why = why.substr(0, why.find('\n'));
    bwrap_failure = "bubblewrap 无法运行（" + (why.empty() ? std::string("未知原因") : why) + "）";
  }
  // With no attributes and the version flag, the call creates nothing and returns the supported
  // version, or -1 without Landlock.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* VERSION */);
  if (abi >= 1) {
    s.mechanism = ConfineMechanism::kLandlock;
    s.landlock_abi = static_cast<int>(abi);
    s.reason = bwrap_failure +
               "；改用 Landlock，无法做到：工作区内 .git/hooks 与 .git/config 只读、隐藏 ~/.ssh "
               "等密钥与应用数据、"
               "独立进程空间、去除 root 特权" +
               std::string(abi >= 6 ? "" : "、阻止向外部进程发信号");
    return s;
  }
  s.reason = bwrap_failure + "，且内核不支持 Landlock";
#else
  s.reason = "此系统不支持隔离";
#endif
  return s;
}

}  // namespace

ConfineSupport ProbeConfinement() {
  std::lock_guard lock(probeMu);
  // The lock is held during the probe, so callers arriving together wait for one trial run. A
  // result of "no mechanism" is kept as well.
  if (!probed) probed = probe();
  return *probed;
}

void SetConfinementForTest(std::optional<ConfineSupport> support) {
  std::lock_guard lock(probeMu);
  probed = std::move(support);
}

std::string ConfinementStatusLine() {
  const ConfineSupport s = ProbeConfinement();
  switch (s.mechanism) {
    case ConfineMechanism::kBubblewrap:
      return "命令已隔离：bubblewrap";
    case ConfineMechanism::kLandlock:
      return "命令部分隔离（Landlock）：" + s.reason;
    default:
      return "命令未隔离：" + s.reason;
  }
}

}  // namespace vantrel::platform::process
