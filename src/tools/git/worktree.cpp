// git_init, git_status, git_add, git_commit, git_log, git_diff, git_clean,
// git_remove.
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/git/git.h"
#include "tools/git/internal.h"

namespace vantrel::tools::git {

namespace stdfs = std::filesystem;
using namespace detail;
using platform::agentkit::OrDefault;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

namespace {

// A repository-relative entry as given by the model, cleaned; "." for the
// whole tree. nullopt when it leaves the working tree.
std::optional<std::string> cleanEntry(const std::string& entry) {
  // Works on the text alone: "a/./b/../c" becomes "a/c", and "" ends up as ".". Links on disk are
  // left to parentInside.
  stdfs::path p = stdfs::path(entry).lexically_normal();
  if (p.is_absolute()) return std::nullopt;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  // After normalizing, ".." can remain just at the front, so this test is enough; a name like
  // "..notes" passes.
  if (s == ".." || s.rfind("../", 0) == 0) return std::nullopt;
  return s;
}

// Whether the folder holding a working-tree entry, links resolved, is still
// inside the working tree: an entry below a link is never followed out.
bool parentInside(const std::string& workdir, const std::string& rel) {
  // The parent is resolved and the entry itself is not, so a link named as the entry passes while
  // "link/x" is judged by where link leads. Parts that do not exist are allowed; an error counts
  // as outside.
  std::error_code ec;
  stdfs::path root = stdfs::weakly_canonical(workdir, ec);
  if (ec) return false;
  stdfs::path parent = stdfs::weakly_canonical((stdfs::path(workdir) / rel).parent_path(), ec);
  if (ec) return false;
  return file::withinDir(root, parent);
}

// Needs a repository with a working tree, since libgit2 returns null for a bare one; the callers
// open theirs with openWorktree.
std::string workdirOf(git_repository* repo) {
  std::string w = git_repository_workdir(repo);
  while (w.size() > 1 && w.back() == '/') w.pop_back();
  return w;
}

// This is the repository's shared in-memory index. Changes reach the disk when the caller runs
// git_index_write.
Result<Index> openIndex(git_repository* repo) {
  git_index* idx = nullptr;
  int rc = git_repository_index(&idx, repo);
  if (rc < 0) return Fail(lastError(rc));
  return Index(idx);
}

Status addEntry(git_repository* repo, git_index* index, const std::string& entry) {
  auto rel = cleanEntry(entry);
  if (!rel) return Fail(fmt::format("path '{}' is outside the repository", entry));
  const std::string workdir = workdirOf(repo);
  if (*rel != "." && !parentInside(workdir, *rel)) {
    return Fail(fmt::format("path '{}' is beyond a symbolic link", entry));
  }
  std::error_code ec;
  // An entry is looked at without following it, so a link to a folder is added as a link and not
  // walked. The working tree's root may itself be reached through a link, so there it is followed.
  auto st = *rel == "." ? stdfs::status(workdir, ec)
                        : stdfs::symlink_status(stdfs::path(workdir) / *rel, ec);
  const bool isDir = st.type() == stdfs::file_type::directory;
  int rc = 0;
  if (isDir || !stdfs::exists(st)) {
    // A folder (or a path gone from the tree): new and changed files are
    // added and deleted ones staged as removed, as `git add` does.
    size_t pos = 0;
    // The added "/" keeps "dir" from matching "dir2/x". A vanished path counts as tracked when the
    // index has it as a file or as a folder with entries.
    bool tracked = git_index_find(&pos, index, rel->c_str()) == 0 ||
                   git_index_find_prefix(&pos, index, (*rel + "/").c_str()) == 0;
    if (!isDir && !tracked) {
      rc = git_index_add_bypath(index, rel->c_str());  // libgit2 names the missing file
      return rc < 0 ? Status(Fail(lastError(rc))) : Ok();
    }
    // An empty pattern list matches the whole tree.
    PathList ps(*rel == "." ? std::vector<std::string>{} : std::vector<std::string>{*rel});
    git_strarray arr = ps.array();
    // add_all brings in new and changed files and skips ignored ones; update_all then drops
    // entries whose files are gone. A vanished path has nothing to add, so it gets the second step
    // alone.
    if (isDir) rc = git_index_add_all(index, &arr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
    if (rc >= 0) rc = git_index_update_all(index, &arr, nullptr, nullptr);
  } else {
    // A file named outright is added even when an ignore rule matches it.
    rc = git_index_add_bypath(index, rel->c_str());
  }
  if (rc < 0) return Fail(lastError(rc));
  return Ok();
}

// Takes an entry out of the index and off the disk. "." is refused, so one entry cannot empty the
// whole tree.
Status removeEntry(git_repository* repo, git_index* index, const std::string& entry) {
  auto rel = cleanEntry(entry);
  if (!rel || *rel == ".") return Fail(fmt::format("path '{}' is outside the repository", entry));
  const std::string workdir = workdirOf(repo);
  std::vector<std::string> paths;
  size_t pos = 0;
  if (git_index_find(&pos, index, rel->c_str()) == 0) {
    paths.push_back(*rel);
  } else {
    const std::string prefix = *rel + "/";
    if (git_index_find_prefix(&pos, index, prefix.c_str()) == 0) {
      // The index is sorted by path, so matches stand together: with a, dir/x, dir/y and e, "dir"
      // starts at position 1 and stops at e.
      for (size_t i = pos; i < git_index_entrycount(index); ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e || std::string_view(e->path).rfind(prefix, 0) != 0) break;
        // A conflicted file has several neighbouring entries with the same path; one is enough
        // here. The paths are copied because the removals below change the index.
        if (paths.empty() || paths.back() != e->path) paths.push_back(e->path);
      }
    }
  }
  if (paths.empty()) return Fail(fmt::format("pathspec '{}' did not match any files", entry));
  // Every path is checked before the first removal, so a refused one leaves the whole entry as it
  // was.
  for (const auto& p : paths) {
    if (!parentInside(workdir, p)) {
      return Fail(fmt::format("path '{}' is beyond a symbolic link", p));
    }
  }
  for (const auto& p : paths) {
    // If deleting the file then fails, its entry is already out of the index, and GitRemove still
    // writes that.
    int rc = git_index_remove_bypath(index, p.c_str());
    if (rc < 0) return Fail(lastError(rc));
    std::error_code ec;
    stdfs::path full = stdfs::path(workdir) / p;
    auto st = stdfs::symlink_status(full, ec);
    // A link is removed as a link; a folder in a file's place is left alone.
    if (stdfs::exists(st) && st.type() != stdfs::file_type::directory) {
      stdfs::remove(full, ec);
      if (ec) return Fail(fmt::format("cannot remove '{}': {}", p, ec.message()));
    }
  }
  return Ok();
}

std::string formatTime(const git_time& when) {
  // The offset is in minutes, so this shifts to the author's own clock and gmtime_r adds no zone:
  // time 0 with offset 330 gives 19800 seconds, shown as 05:30:00. The text does not name the
  // zone.
  std::time_t t = static_cast<std::time_t>(when.time + static_cast<git_time_t>(when.offset) * 60);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Another repository inside the working tree; `git clean -d` leaves it too.
bool holdsRepository(const stdfs::path& dir) {
  // .git is a file rather than a folder in linked worktrees and submodules, so any kind of entry
  // counts.
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(dir / ".git", ec));
}

// Callers end rel in "/" for a folder, so that rules such as "build/" match it.
bool ignoredPath(git_repository* repo, const std::string& rel) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repo, rel.c_str()) < 0) {
    // Clears the handled error so that a later lastError does not report it.
    git_error_clear();
    return true;  // unsure: keep it
  }
  return ignored != 0;
}

// What `git clean -d` takes of an untracked folder (rel ends in "/"): true
// when all of it can go; otherwise its removable parts are added to out and
// ignored files and other repositories stay.
bool cleanableFolder(git_repository* repo, const stdfs::path& workdir, const std::string& rel,
                     std::vector<std::string>& out) {
  // Collected apart from out, because a folder that can go whole is listed by the caller as one
  // entry and these are dropped. With "tmp/" holding a.txt and an ignored b.log, out gets
  // "tmp/a.txt" and the result is false. An empty folder counts as whole.
  std::vector<std::string> parts;
  bool whole = true;
  std::error_code ec;
  stdfs::directory_iterator it(workdir / rel, ec), end;
  if (ec) return false;
  // increment(ec) reports an error instead of throwing. It also resets ec after a child whose type
  // could not be read, so the check after the loop sees just a listing that broke off.
  for (; it != end; it.increment(ec)) {
    const std::string child = rel + it->path().filename().string();
    // A link to a folder is taken as a plain entry and not entered.
    auto st = it->symlink_status(ec);
    if (ec) {
      whole = false;
      continue;
    }
    if (st.type() == stdfs::file_type::directory) {
      if (holdsRepository(workdir / child) || ignoredPath(repo, child + "/")) {
        whole = false;
      } else if (cleanableFolder(repo, workdir, child + "/", parts)) {
        parts.push_back(child + "/");
      } else {
        // A child folder that can go in part has already put its pieces into parts.
        whole = false;
      }
    } else if (ignoredPath(repo, child)) {
      whole = false;
    } else {
      parts.push_back(child);
    }
  }
  // An incomplete listing could hide an ignored file or a repository, so nothing from this folder
  // is offered.
  if (ec) return false;
  if (!whole) out.insert(out.end(), parts.begin(), parts.end());
  return whole;
}

// What `git commit` says when the index holds nothing new, picked as it
// picks: unstaged changes first, then untracked files, then an unborn branch.
Result<std::string> nothingToCommit(git_repository* repo, bool initial) {
  ASSIGN_OR_RETURN(StatusList status, readStatus(repo));
  bool dirty = false, untracked = false;
  const size_t n = git_status_list_entrycount(status.get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(status.get(), i);
    if (!e) continue;
    untracked = untracked || (e->status & GIT_STATUS_WT_NEW);
    dirty = dirty || (e->status & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                   GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED));
  }
  if (dirty)
    return std::string("no changes added to commit (use \"git add\" and/or \"git commit -a\")");
  if (untracked) {
    return std::string(
        "nothing added to commit but untracked files present (use \"git add\" to track)");
  }
  if (initial)
    return std::string("nothing to commit (create/copy files and use \"git add\" to track)");
  return std::string("nothing to commit, working tree clean");
}

}  // namespace

Reply<GitInitResponse> GitTools::GitInit(const Context&, const GitInitRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("无法创建目录: {}", ec.message()));
  // No repository is opened here, so the load that openRepository does has to be asked for
  // directly.
  TRY(ensureLibgit2());
  git_repository* raw = nullptr;
  // On an existing repository this reinitializes it and keeps its commits.
  int rc = git_repository_init(&raw, dir.c_str(), req.bare ? 1 : 0);
  if (rc < 0) return Fail(fmt::format("初始化仓库失败: {}", lastError(rc)));
  Repo repo(raw);
  GitInitResponse resp;
  resp.message = fmt::format("成功在 {} 初始化{} Git仓库", dir, req.bare ? "纯" : "标准");
  resp.path = dir;
  return resp;
}

Reply<GitStatusResponse> GitTools::GitStatus(const Context&, const GitStatusRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(StatusList status, readStatus(repo.get()));
  GitStatusResponse resp;
  bool clean = true;
  const size_t n = git_status_list_entrycount(status.get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(status.get(), i);
    if (!e || e->status == GIT_STATUS_CURRENT) continue;
    // One file may fill two rows, and the message counts rows: a file removed from the index but
    // still on disk counts twice.
    for (auto [staging, worktree] : statusCodes(e->status)) {
      if (staging != ' ' || worktree != ' ') clean = false;
      resp.files.push_back(
          {statusPath(e), statusCodeToString(staging), statusCodeToString(worktree)});
    }
  }
  resp.is_clean = clean;
  resp.message = clean ? "工作区干净" : fmt::format("有 {} 个文件有变更", resp.files.size());
  return resp;
}

Reply<GitAddResponse> GitTools::GitAdd(const Context&, const GitAddRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  TRY(Require(!req.files.empty(), "请指定要添加的文件"));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(Index index, openIndex(repo.get()).map_error(WrapError("无法获取工作树")));
  for (const auto& f : req.files) {
    // Written after every entry: the ones before a failure stay added.
    Status st = addEntry(repo.get(), index.get(), f);
    if (st) {
      int rc = git_index_write(index.get());
      if (rc < 0) st = Fail(lastError(rc));
    }
    TRY(st.map_error(WrapError(fmt::format("添加文件 {} 失败", f))));
  }
  GitAddResponse resp;
  // Counts the entries as requested, so a folder is one whatever it held.
  resp.message = fmt::format("成功添加 {} 个文件到暂存区", req.files.size());
  resp.added_files = req.files;
  return resp;
}

namespace {

// Commits what the index holds onto HEAD; the failure text is git's own.
Result<git_oid> commitIndex(git_repository* repo, const GitCommitRequest& req) {
  // The index becomes a tree, which is compared with HEAD's tree before a commit is made, so a
  // refused commit leaves HEAD where it was.
  ASSIGN_OR_RETURN(Index index, openIndex(repo));
  int rc = 0;
  if (req.all) {
    // Modified and deleted tracked files; untracked ones stay out.
    rc = git_index_update_all(index.get(), nullptr, nullptr, nullptr);
    // Saves the update so that the index on disk matches the commit made from it.
    if (rc >= 0) rc = git_index_write(index.get());
    if (rc < 0) return Fail(lastError(rc));
  }
  git_oid treeId;
  // Fails while the index holds conflicts.
  rc = git_index_write_tree(&treeId, index.get());
  if (rc < 0) return Fail(lastError(rc));
  git_tree* rawTree = nullptr;
  rc = git_tree_lookup(&rawTree, repo, &treeId);
  if (rc < 0) return Fail(lastError(rc));
  Tree tree(rawTree);
  std::optional<Commit> parent;
  // 1 means a branch without commits, 0 that HEAD has one, and below 0 an error.
  rc = git_repository_head_unborn(repo);
  if (rc < 0) return Fail(lastError(rc));
  if (rc == 0) {
    ASSIGN_OR_RETURN(Commit head, headCommit(repo));
    parent = std::move(head);
  }
  // Nothing staged: no empty commit, but git's own reason.
  if (parent ? git_oid_equal(&treeId, git_commit_tree_id(parent->get())) != 0
             : git_index_entrycount(index.get()) == 0) {
    // Equal tree ids mean equal content. A first commit has no tree to compare with, so there an
    // index without entries is the test.
    ASSIGN_OR_RETURN(std::string why, nothingToCommit(repo, !parent));
    return Fail(why);
  }
  ASSIGN_OR_RETURN(Signature sig, signatureOrDefault(req.author, req.email));
  const git_commit* parents[1] = {parent ? parent->get() : nullptr};
  git_oid id;
  // Updating "HEAD" moves the branch it names, or creates it for the first commit, which has no
  // parent. One signature serves as author and committer.
  rc = git_commit_create(&id, repo, "HEAD", sig.get(), sig.get(), nullptr, req.message.c_str(),
                         tree.get(), parent ? 1 : 0, parents);
  if (rc < 0) return Fail(lastError(rc));
  return id;
}

}  // namespace

Reply<GitCommitResponse> GitTools::GitCommit(const Context&, const GitCommitRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  TRY(Require(!req.message.empty(), "提交信息不能为空"));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(const git_oid id, commitIndex(repo.get(), req).map_error(WrapError("提交失败")));
  GitCommitResponse resp;
  resp.message = fmt::format("成功创建提交: {}", shortId(&id));
  resp.commit_hash = fullId(&id);
  return resp;
}

Reply<GitLogResponse> GitTools::GitLog(const Context&, const GitLogRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  // History needs no working tree, so a bare repository is allowed here.
  ASSIGN_OR_RETURN(Repo repo, openRepository(*this, dir));
  const int limit = OrDefault(req.limit, kDefaultLogLimit);
  git_revwalk* rawWalk = nullptr;
  int rc = git_revwalk_new(&rawWalk, repo.get());
  Revwalk walk(rawWalk);
  // Fails while HEAD has no commit, so a new repository gives an error and not an empty list.
  if (rc >= 0) rc = git_revwalk_push_head(rawWalk);
  if (rc < 0) return Fail(fmt::format("无法获取提交历史: {}", lastError(rc)));
  GitLogResponse resp;
  git_oid id;
  while (static_cast<int>(resp.commits.size()) < limit) {
    rc = git_revwalk_next(&id, rawWalk);
    // Tested before the error check because GIT_ITEROVER is negative too.
    if (rc == GIT_ITEROVER) break;
    git_commit* raw = nullptr;
    if (rc >= 0) rc = git_commit_lookup(&raw, repo.get(), &id);
    if (rc < 0) return Fail(fmt::format("遍历提交历史失败: {}", lastError(rc)));
    // author and msg point into this commit, which is freed at the end of each turn, so their text
    // is copied into the reply.
    Commit c(raw);
    const git_signature* author = git_commit_author(raw);
    const char* msg = git_commit_message(raw);
    resp.commits.push_back({fullId(&id), shortId(&id), author->name ? author->name : "",
                            author->email ? author->email : "", trimSpace(msg ? msg : ""),
                            formatTime(author->when)});
  }
  resp.message = fmt::format("获取了 {} 条提交记录", resp.commits.size());
  return resp;
}

Reply<GitDiffResponse> GitTools::GitDiff(const Context&, const GitDiffRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(StatusList status, readStatus(repo.get()));
  GitDiffResponse resp;
  const size_t n = git_status_list_entrycount(status.get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(status.get(), i);
    if (!e) continue;
    for (auto [staging, worktree] : statusCodes(e->status)) {
      // The entries come from the status and no patch is computed. A file staged as new and then
      // edited, {'A', 'M'}, appears in both views: as added with cached, as modified without.
      char code = req.cached ? staging : worktree;
      if (code == ' ') continue;
      resp.diffs.push_back({statusPath(e), statusCodeToString(code), 0, 0});
    }
  }
  resp.message =
      fmt::format("{}有 {} 个文件有变更", req.cached ? "暂存区" : "工作区", resp.diffs.size());
  return resp;
}

Reply<GitCleanResponse> GitTools::GitClean(const Context&, const GitCleanRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(StatusList status, readStatus(repo.get()));
  const std::string workdir = workdirOf(repo.get());
  // The status shows an untracked folder as one "dir/" entry; it is cleaned
  // only with `directories`, never when it holds a repository of its own,
  // and only in part when it holds ignored files.
  std::vector<std::string> list;
  const size_t n = git_status_list_entrycount(status.get());
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(status.get(), i);
    // For a file taken out of the index but still on disk, the untracked pair is the second one,
    // hence back().
    if (!e || statusCodes(e->status).back().second != '?') continue;
    std::string p = statusPath(e);
    if (p.empty()) continue;
    if (p.back() == '/') {
      if (!req.directories || holdsRepository(stdfs::path(workdir) / p)) continue;
      // False means that whatever can be removed is in list already, so the folder itself must not
      // be added.
      if (!cleanableFolder(repo.get(), workdir, p, list)) continue;
    }
    list.push_back(p);
  }
  GitCleanResponse resp;
  // Placed after the list is built, so a dry run names the entries a real run would take.
  if (req.dry_run) {
    resp.message = fmt::format("将要删除 {} 个未跟踪文件（干运行模式）", list.size());
    resp.cleaned_files = std::move(list);
    return resp;
  }
  for (const auto& p : list) {
    // With the slash kept, the parent of "dir/" would be dir itself, and a link would be followed.
    std::string rel = p;
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    if (!parentInside(workdir, rel)) {
      return Fail(fmt::format("清理失败: path '{}' is beyond a symbolic link", p));
    }
    // symlink_status: a link is unlinked, its target never touched;
    // remove_all does not follow links below a folder either.
    const stdfs::path full = stdfs::path(workdir) / rel;
    std::error_code ec;
    auto st = stdfs::symlink_status(full, ec);
    if (!ec && st.type() == stdfs::file_type::directory) {
      stdfs::remove_all(full, ec);
    } else if (!ec) {
      stdfs::remove(full, ec);
    }
    // Something already gone counts as cleaned. Other errors stop the run, and earlier deletions
    // are not undone.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(fmt::format("清理失败: {}: {}", p, ec.message()));
    }
  }
  resp.message = fmt::format("成功清理 {} 个未跟踪文件", list.size());
  resp.cleaned_files = std::move(list);
  return resp;
}

Reply<GitRemoveResponse> GitTools::GitRemove(const Context&, const GitRemoveRequest& req) const {
  ASSIGN_OR_RETURN(const std::string dir, validatePath(req.path));
  TRY(Require(!req.files.empty(), "请指定要移除的文件"));
  ASSIGN_OR_RETURN(Repo repo, openWorktree(*this, dir));
  ASSIGN_OR_RETURN(Index index, openIndex(repo.get()).map_error(WrapError("无法获取工作树")));
  for (const auto& f : req.files) {
    Status st = removeEntry(repo.get(), index.get(), f);
    // Written even after a failure, because removeEntry may already have deleted files whose
    // entries it dropped. Its own error is reported ahead of a failed write.
    int rc = git_index_write(index.get());
    if (st && rc < 0) st = Fail(lastError(rc));
    TRY(st.map_error(WrapError(fmt::format("移除文件 {} 失败", f))));
  }
  GitRemoveResponse resp;
  resp.removed_files = req.files;
  resp.message = fmt::format("成功从暂存区移除 {} 个文件", req.files.size());
  return resp;
}

}  // namespace vantrel::tools::git
