// Opening resolved paths by descriptor. A path is checked on its resolved
// form first; what is then read or written must be the very object that was
// checked, not whatever another process has put at that path meanwhile. So
// the path is opened from a folder descriptor (the workspace, or "/" for an
// outside path) without following any link: the path is already link free,
// and a link met now was put there after the check, or dangles.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/fs.h"
#include "common/text.h"
#include "tools/approval/approval.h"
#include "tools/file/internal.h"

namespace vantrel::tools::file {

namespace {

// Set once the kernel turns openat2 down (before 5.6, or filtered out).
std::atomic<bool> g_no_openat2{false};

int openat2Beneath(int dirfd, const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
}

bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder reached from dirfd through comps, one component at a time and
// never through a link; missing folders are made when mkdirs is set. -1
// with errno on failure (ELOOP for a link on the way).
int openDirChain(int dirfd, const std::vector<std::string>& comps, bool mkdirs) {
  UniqueFd held(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!held) return -1;
  for (const auto& c : comps) {
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(held.get(), c.c_str(), flags);
    if (next < 0 && errno == ENOENT && mkdirs) {
      if (::mkdirat(held.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return -1;
      next = ::openat(held.get(), c.c_str(), flags);
    }
    if (next < 0) {
      if (errno == ENOTDIR && isLinkAt(held.get(), c)) errno = ELOOP;
      return -1;
    }
    held = UniqueFd(next);
  }
  return held.release();
}

struct Anchor {
  UniqueFd root;
  std::vector<std::string> comps;  // below root; empty for the root itself
};

// The folder a resolved path is opened from and the components below it.
Result<Anchor> anchorFor(const FileTools& ft, const stdfs::path& real) {
  Anchor a;
  stdfs::path base = ft.withinBase(real) ? ft.canonicalBase() : stdfs::path("/");
  a.root = UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.root) return tl::unexpected(osError("open", base, errno));
  stdfs::path rel = real.lexically_normal().lexically_relative(base);
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    // The path was resolved; ".." can only come from a caller's mistake.
    if (s == "..") return tl::unexpected(osError("open", real, EXDEV));
    a.comps.push_back(std::move(s));
  }
  return a;
}

std::string relText(const std::vector<std::string>& comps, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += '/';
    s += comps[i];
  }
  return s.empty() ? "." : s;
}

int openBelow(int rootfd, const std::vector<std::string>& comps, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    int fd = openat2Beneath(rootfd, relText(comps, comps.size()).c_str(), flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  if (comps.empty()) return ::openat(rootfd, ".", flags & ~O_NOFOLLOW, mode);
  std::vector<std::string> dirs(comps.begin(), comps.end() - 1);
  UniqueFd dir(openDirChain(rootfd, dirs, false));
  if (!dir) return -1;
  int fd = ::openat(dir.get(), comps.back().c_str(), flags, mode);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) && isLinkAt(dir.get(), comps.back())) {
    errno = ELOOP;
  }
  return fd;
}

const char* typeName(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

std::string tempName(const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1), rng() % 1000000);
}

}  // namespace

void useComponentWalkForTest(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> openResolved(const FileTools& ft, const stdfs::path& real, int flags,
                              unsigned mode) {
  ASSIGN_OR_RETURN(Anchor a, anchorFor(ft, real));
  int fd = openBelow(a.root.get(), a.comps, flags, mode);
  if (fd < 0) return tl::unexpected(osError("open", real, errno == EXDEV ? ELOOP : errno));
  return UniqueFd(fd);
}

Result<OpenFile> openRegular(const FileTools& ft, const stdfs::path& real, int flags,
                             unsigned mode) {
  // Non-blocking, so a named pipe without a writer can't hold the call; the
  // type is then judged on what was opened.
  ASSIGN_OR_RETURN(UniqueFd fd, openResolved(ft, real, flags | O_NONBLOCK, mode));
  OpenFile f;
  if (::fstat(fd.get(), &f.st) != 0) return tl::unexpected(osError("stat", real, errno));
  if (!S_ISREG(f.st.st_mode)) {
    return Fail(kIO, fmt::format("open {}: {}, only regular files are read or written",
                                 real.string(), typeName(f.st.st_mode)));
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  f.fd = std::move(fd);
  return f;
}

Status requireSingleName(const Context& ctx, const FileTools& ft, const resolvedPath& rp,
                         const struct stat& st) {
  // The other names of a file can't be found cheaply, so a second one counts
  // as possibly outside; the user's answer is what lets it through.
  if (rp.approved || st.st_nlink <= 1) return {};
  auto ok = approval::Require(
      ctx, approval::kKindFile, rp.real.string(),
      fmt::format("需要审批: 访问有多个硬链接的文件，其他链接可能在工作目录外\n  路径: {}\n  "
                  "硬链接数: {}\n  工作目录: {}",
                  text::QuoteIfNeeded(rp.real.string()), static_cast<uint64_t>(st.st_nlink),
                  ft.allowedBaseDir()));
  if (!ok) {
    if (approval::IsUserRejected(ok.error())) {
      return Fail(fmt::format("用户拒绝了对 {} 的访问", rp.rel));
    }
    return tl::unexpected(std::move(ok).error());
  }
  return {};
}

bool repoControlPath(const stdfs::path& real) {
  for (const auto& c : real) {
    if (c == ".git") return true;
  }
  auto isDir = [](const stdfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (stdfs::path d = real.parent_path(); !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (::stat((d / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) && isDir(d / "objects") &&
        isDir(d / "refs")) {
      return true;
    }
    if (d == d.parent_path()) break;
  }
  return false;
}

Status requireControlWrite(const Context& ctx, const FileTools& ft, const resolvedPath& rp) {
  if (!repoControlPath(rp.real)) return {};
  // Without the run's registry nothing remembered lets it through and the
  // answer is not remembered either.
  auto ok = approval::Require(
      approval::WithRegistry(ctx, nullptr), approval::kKindFile, rp.real.string(),
      fmt::format("需要审批: 写入 git 仓库的控制文件（钩子、配置），之后的 git 命令会执行或读取它\n"
                  "  路径: {}\n  工作目录: {}",
                  text::QuoteIfNeeded(rp.real.string()), ft.allowedBaseDir()));
  if (!ok) {
    if (approval::IsUserRejected(ok.error())) {
      return Fail(fmt::format("用户拒绝了对 {} 的访问", rp.rel));
    }
    return tl::unexpected(std::move(ok).error());
  }
  return {};
}

Result<UniqueFd> openParentDir(const FileTools& ft, const stdfs::path& real, bool mkdirs,
                               std::string* name) {
  ASSIGN_OR_RETURN(Anchor a, anchorFor(ft, real));
  if (a.comps.empty()) return tl::unexpected(osError("open", real, EISDIR));
  *name = a.comps.back();
  a.comps.pop_back();
  int fd = -1;
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    fd = openat2Beneath(a.root.get(), relText(a.comps, a.comps.size()).c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  }
  if (fd < 0 && (g_no_openat2.load(std::memory_order_relaxed) || (mkdirs && errno == ENOENT))) {
    fd = openDirChain(a.root.get(), a.comps, mkdirs);
  }
  if (fd < 0) {
    return tl::unexpected(osError("open", real.parent_path(), errno == EXDEV ? ELOOP : errno));
  }
  return UniqueFd(fd);
}

Status writeResolved(const FileTools& ft, const stdfs::path& real, std::string_view content,
                     bool mkdirs) {
  return writeResolvedWith(ft, real, mkdirs, [&](int fd) -> Status {
    if (!fs::WriteAll(fd, content)) return tl::unexpected(osError("write", real, errno));
    return {};
  });
}

Status writeResolvedWith(const FileTools& ft, const stdfs::path& real, bool mkdirs,
                         const std::function<Status(int fd)>& fill) {
  std::string name;
  ASSIGN_OR_RETURN(UniqueFd dir, openParentDir(ft, real, mkdirs, &name));
  unsigned mode = 0644;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
    } else if (!S_ISLNK(st.st_mode)) {
      // A link standing here dangles (the path was resolved) and is replaced.
      return Fail(kIO, fmt::format("write {}: {}, only regular files are read or written",
                                   real.string(), typeName(st.st_mode)));
    }
  }
  const std::string tmp = tempName(name);
  UniqueFd fd(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return tl::unexpected(osError("create", real.parent_path() / tmp, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    fd.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return tl::unexpected(osError(op, real, err));
  };
  // openat applies the umask; the target's own mode is what is kept.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (auto st = fill(fd.get()); !st) {
    fd.reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return st;
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return tl::unexpected(osError("rename", real, e));
  }
  return {};
}

}  // namespace vantrel::tools::file
