/*
 * Shared ground for the git tools: it loads libgit2 on first use, returns its handles in owning
 * types, turns its return codes into Results and decides which folders a request may reach. A
 * request path goes through validatePath and then openRepository or openWorktree, which check
 * where the opened repository really keeps its data. The helpers that take a repository count on
 * one opened that way, since libgit2 is loaded by then. Status flags become pairs of one-letter
 * codes here, and GetTools binds the methods to their tool names.
 */
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "tools/git/git.h"
#include "tools/git/internal.h"

namespace vantrel::tools::git {

namespace agentkit = vantrel::platform::agentkit;
namespace stdfs = std::filesystem;

namespace detail {

// Runs once per process, even when threads race, and its outcome is kept: after a failed load,
// later calls get the same error without another try. The load has to come before
// git_libgit2_init.
Status ensureLibgit2() {
  static const Status ready = []() -> Status {
    if (auto loaded = platform::dl::libgit2.Load(); !loaded) {
      return FailWrap("git 不可用", loaded.error());
    }
    git_libgit2_init();
    return {};
  }();
  return ready;
}

// Call it right after the failing call, because libgit2 keeps the last error per thread and a
// later call may replace it. Without a text, code -3 reads "libgit2 error -3".
std::string lastError(int rc) {
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return e->message;
  return fmt::format("libgit2 error {}", rc);
}

std::string fullId(const git_oid* id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, id);
  return buf;
}

std::string shortId(const git_oid* id) { return fullId(id).substr(0, 7); }

// For "  ab \n", b is 2 and e is 3, so two characters are kept; whitespace alone gives "".
std::string trimSpace(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

// Name and email fall back separately, so a given name alone is paired with kDefaultEmail.
Result<Signature> signatureOrDefault(const std::string& name, const std::string& email) {
  git_signature* sig = nullptr;
  int rc = git_signature_now(&sig, name.empty() ? kDefaultAuthor : name.c_str(),
                             email.empty() ? kDefaultEmail : email.c_str());
  if (rc < 0) return Fail(lastError(rc));
  return Signature(sig);
}

Result<Commit> resolveCommit(git_repository* repo, const std::string& revision) {
  git_object* obj = nullptr;
  int rc = git_revparse_single(&obj, repo, revision.c_str());
  if (rc < 0) return Fail(lastError(rc));
  Object holder(obj);
  git_object* peeled = nullptr;
  // Peeling follows an annotated tag to its commit; a revision that names a file or a tree fails
  // here. The result is a handle of its own, freed apart from obj.
  rc = git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT);
  if (rc < 0) return Fail(lastError(rc));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

// Fails on a branch without commits, so commitIndex asks about that case first.
Result<Commit> headCommit(git_repository* repo) {
  git_reference* head = nullptr;
  int rc = git_repository_head(&head, repo);
  if (rc < 0) return Fail(lastError(rc));
  Reference holder(head);
  git_object* peeled = nullptr;
  rc = git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT);
  if (rc < 0) return Fail(lastError(rc));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

// On a branch this gives a name like "refs/heads/dev", on a detached HEAD "HEAD" itself, and
// before the first commit "", as the target does not exist yet.
std::string headBranchRef(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") < 0) return "";
  Reference holder(head);
  git_reference* resolved = nullptr;
  if (git_reference_resolve(&resolved, head) < 0) return "";
  Reference r(resolved);
  return git_reference_name(resolved);
}

Result<Repo> openRepository(const GitTools& tools, const std::string& dir) {
  TRY(ensureLibgit2());
  git_repository* raw = nullptr;
  // Without the search, a folder inside a repository is an error rather than a way to open the
  // enclosing one.
  int rc = git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) return Fail(fmt::format("无法打开仓库: {}", lastError(rc)));
  Repo repo(raw);
  // The validated folder may hold a .git file or a core.worktree setting that points elsewhere, so
  // the real locations are checked. A bare repository has no working tree and gives null for it.
  for (const char* p :
       {git_repository_path(raw), git_repository_commondir(raw), git_repository_workdir(raw)}) {
    if (p && !tools.insideBase(p)) {
      std::string shown = stdfs::path(p).lexically_normal().string();
      while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
      return Fail(fmt::format("访问被拒绝: 路径 {} 不在允许的目录 {} 内", shown, tools.baseDir()));
    }
  }
  return repo;
}

Status requireWorkdir(git_repository* repo) {
  if (git_repository_is_bare(repo)) {
    return Fail("无法获取工作树: cannot get the working tree of a bare repository");
  }
  return Ok();
}

Result<Repo> openWorktree(const GitTools& tools, const std::string& dir) {
  ASSIGN_OR_RETURN(Repo repo, openRepository(tools, dir));
  TRY(requireWorkdir(repo.get()));
  return repo;
}

Result<StatusList> readStatus(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // An untracked folder comes back as one entry ending in "/", which GitClean relies on. Ignored
  // files are not listed, and without a rename flag a moved file shows as a deletion and an
  // addition.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  git_status_list* list = nullptr;
  int rc = git_status_list_new(&list, repo, &opts);
  if (rc < 0) return Fail(fmt::format("无法获取状态: {}", lastError(rc)));
  return StatusList(list);
}

// Gives (index, working tree) pairs, at least one for any flags, which GitClean's back() needs. A
// new file edited after staging is {'A', 'M'}.
std::vector<std::pair<char, char>> statusCodes(unsigned int f) {
  if (f & GIT_STATUS_CONFLICTED) return {{'U', 'U'}};
  if (f & GIT_STATUS_WT_NEW) {
    // A file taken out of the index but still on disk needs two rows: a staged deletion and an
    // untracked file.
    if (f & GIT_STATUS_INDEX_DELETED) return {{'D', ' '}, {'?', '?'}};
    return {{'?', '?'}};
  }
  char staging = ' ';
  if (f & GIT_STATUS_INDEX_NEW) {
    staging = 'A';
  } else if (f & GIT_STATUS_INDEX_DELETED) {
    staging = 'D';
  } else if (f & GIT_STATUS_INDEX_RENAMED) {
    staging = 'R';
  } else if (f & GIT_STATUS_INDEX_MODIFIED) {
    staging = 'M';
  } else if (f & GIT_STATUS_INDEX_TYPECHANGE) {
    staging = 'T';
  }
  char worktree = ' ';
  if (f & GIT_STATUS_WT_DELETED) {
    worktree = 'D';
  } else if (f & GIT_STATUS_WT_RENAMED) {
    worktree = 'R';
  } else if (f & GIT_STATUS_WT_MODIFIED) {
    worktree = 'M';
  } else if (f & GIT_STATUS_WT_TYPECHANGE) {
    worktree = 'T';
  }
  return {{staging, worktree}};
}

std::string statusPath(const git_status_entry* e) {
  if (e->index_to_workdir && e->index_to_workdir->new_file.path) {
    return e->index_to_workdir->new_file.path;
  }
  if (e->head_to_index && e->head_to_index->new_file.path) return e->head_to_index->new_file.path;
  return "";
}

}  // namespace detail

std::string statusCodeToString(char code) {
  switch (code) {
    case ' ':
      return "未修改";
    case '?':
      return "未跟踪";
    case 'A':
      return "已添加";
    case 'C':
      return "已复制";
    case 'D':
      return "已删除";
    case 'M':
      return "已修改";
    case 'R':
      return "已重命名";
    case 'U':
      return "未合并";
    default:
      return std::string(1, code);
  }
}

Result<GitTools> GitTools::NewGitTools(const std::string& baseDir) {
  auto files = file::FileTools::NewFileToolsWithTrusted(baseDir, "");
  if (!files) return tl::unexpected(std::move(files).error());
  // libgit2 itself is opened with the first repository (ensureLibgit2).
  return GitTools(std::move(*files));
}

// Returns a path rebuilt from the checked relative part: "repo" gives the base folder plus
// "/repo", and "." the base folder without a trailing "/.".
Result<std::string> GitTools::validatePath(const std::string& path) const {
  if (path.empty()) return baseDir();
  // Relative paths count from the base folder, never from the process's
  // working folder.
  stdfs::path p(path);
  std::string candidate = p.is_absolute() ? path : (stdfs::path(baseDir()) / p).string();
  auto rel = files_.workspacePath(candidate);
  if (!rel) return tl::unexpected(std::move(rel).error());
  if (*rel == ".") return baseDir();
  return (stdfs::path(baseDir()) / *rel).string();
}

// libgit2 ends folder paths in "/", which is dropped before links are resolved. A path that cannot
// be resolved counts as outside.
bool GitTools::insideBase(const std::string& path) const {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(p, ec);
  if (ec) return false;
  return files_.withinBase(real);
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GitTools::GetTools() const {
  const auto bind = [this](const char* name, const char* desc, auto method) {
    return agentkit::MethodTool(*this, name, desc, method);
  };
  return std::vector<agentkit::Ptr<agentkit::Tool>>{
      bind("git_init", "初始化一个新的Git仓库", &GitTools::GitInit),
      bind("git_status", "获取Git仓库的状态", &GitTools::GitStatus),
      bind("git_add", "添加文件到暂存区", &GitTools::GitAdd),
      bind("git_commit", "创建一个新的提交", &GitTools::GitCommit),
      bind("git_log", "查看提交历史", &GitTools::GitLog),
      bind("git_branch", "分支操作：列出、创建、删除分支", &GitTools::GitBranch),
      bind("git_checkout", "切换分支或检出提交", &GitTools::GitCheckout),
      bind("git_reset", "重置仓库到指定状态（支持soft/mixed/hard模式）", &GitTools::GitReset),
      bind("git_tag", "标签操作：列出、创建、删除标签", &GitTools::GitTag),
      bind("git_diff", "查看工作区或暂存区的差异", &GitTools::GitDiff),
      bind("git_clean", "清理未跟踪的文件", &GitTools::GitClean),
      bind("git_remove", "从仓库移除文件", &GitTools::GitRemove),
      bind("git_config", "Git配置操作：获取、设置、列出配置", &GitTools::GitConfig),
      bind("git_remote", "远程仓库操作：列出、添加、移除远程仓库", &GitTools::GitRemote),
  };
}

}  // namespace vantrel::tools::git
