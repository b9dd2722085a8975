// Git tools: fourteen tools over repositories inside the workspace, run in
// the process on libgit2 (no `git` executable). Every repository path is
// confined to the base folder with the file tools' resolved, whole-component
// check, and a repository whose git folder or working tree lies outside the
// base folder is refused as well. Every failure comes back in the result's
// error_message, never as a tool error.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"
#include "tools/file/file.h"

namespace vantrel::tools::git {

// Name and e-mail of commits and annotated tags made without an author.
inline constexpr const char* kDefaultAuthor = "vantrel";
inline constexpr const char* kDefaultEmail = "vantrel@vantrel.local";
// The parameter text of GitLogRequest::limit quotes this number by hand, so both have to change
// together.
inline constexpr int kDefaultLogLimit = 10;
// Shared by every request except GitInitRequest, whose path names a folder to initialise rather
// than a repository that exists.
inline constexpr const char* kPathDesc = "仓库路径(相对于工作目录)";

// Every tool answers its failures in the result's error_message.
template <class T>
using Reply = platform::agentkit::ToolReply<T>;

// ---- records (JSON keys in field order) ------------------------------------

struct GitInitRequest {
  // Like the path of the other requests, this is relative to the base folder, and validatePath
  // sets the rule for it: empty means the base folder itself.
  std::string path;
  // A bare repository has no working tree, so there are no checked-out files for status, add or
  // clean to work on.
  bool bare = false;
};
struct GitInitResponse {
  std::string message;
  std::string path;
  // The same field closes every response record. It is mapped with kOmitEmpty, so a reply without
  // the key reports no failure, and a caller has to look here because the call itself does not
  // fail.
  std::string error_message;
};

struct GitStatusRequest {
  std::string path;
};
// One changed file, with its state kept separately for the index and for the working tree. Both
// can differ at once: a file that is staged and then edited again has a change on each side.
struct FileStatusInfo {
  std::string path;
  std::string staging;
  std::string worktree;
};
struct GitStatusResponse {
  // Starts as false, so a reply that fails before this is set does not claim a clean tree. Its
  // mapping lacks kOmitEmpty, so false is written out as well.
  bool is_clean = false;
  std::vector<FileStatusInfo> files;
  std::string message;
  std::string error_message;
};

struct GitAddRequest {
  std::string path;
  // Relative to the repository root, not to the base folder: with path "proj" as the root,
  // "src/a.c" names proj/src/a.c under the base folder.
  std::vector<std::string> files;
};
struct GitAddResponse {
  std::string message;
  std::vector<std::string> added_files;
  std::string error_message;
};

struct GitCommitRequest {
  std::string path;
  std::string message;
  // Author and email are separate optional fields; kDefaultAuthor and kDefaultEmail are the values
  // for commits made without them.
  std::string author;
  std::string email;
  // False leaves the commit to what is already staged; true asks for modified files to be staged
  // first.
  bool all = false;
};
struct GitCommitResponse {
  std::string message;
  std::string commit_hash;
  std::string error_message;
};

struct GitLogRequest {
  std::string path;
  // Zero is the unset value, so an omitted limit and an explicit 0 look the same; the parameter
  // text promises 10 commits when it is left out.
  int limit = 0;
};
// One log entry. The full hash is carried beside the short one because an abbreviation can become
// ambiguous as a repository grows; the full form is the one to pass on to reset, checkout or tag.
struct CommitInfo {
  std::string hash;
  std::string short_hash;
  std::string author;
  std::string email;
  std::string message;
  std::string commit_time;
};
struct GitLogResponse {
  std::vector<CommitInfo> commits;
  std::string message;
  std::string error_message;
};

struct GitDiffRequest {
  std::string path;
  // Picks the pair that is compared: false sets the working tree against the index, true the index
  // against HEAD. An edit that was staged and not touched again therefore shows up only with true.
  bool cached = false;
};
struct FileDiff {
  std::string path;
  std::string status;
  int additions = 0;
  int deletions = 0;
};
struct GitDiffResponse {
  std::vector<FileDiff> diffs;
  std::string message;
  std::string error_message;
};

// Both switches start as false, which means a real deletion limited to untracked files outside
// untracked folders. Git holds no copy of untracked content, so what is removed cannot be restored
// from the repository; dry_run is the way to look first.
struct GitCleanRequest {
  std::string path;
  bool dry_run = false;
  bool directories = false;
};
struct GitCleanResponse {
  std::vector<std::string> cleaned_files;
  std::string message;
  std::string error_message;
};

struct GitRemoveRequest {
  std::string path;
  std::vector<std::string> files;
};
struct GitRemoveResponse {
  std::vector<std::string> removed_files;
  std::string message;
  std::string error_message;
};

// One record serves three actions, so which fields matter depends on action: list needs neither
// name nor start_point, delete needs name, and create needs name and may take start_point, a
// commit hash or a branch name.
struct GitBranchRequest {
  std::string path;
  std::string name;
  std::string action;
  std::string start_point;
};
struct BranchInfo {
  std::string name;
  std::string hash;
  // A list with no current branch is valid: with a detached HEAD, Git is on a commit and not on
  // any branch.
  bool is_current = false;
};
struct GitBranchResponse {
  std::vector<BranchInfo> branches;
  std::string message;
  std::string error_message;
};

// The target is given either as branch or as hash. create concerns a branch that does not exist
// yet, and force gives up local modifications, so both default to false and have to be asked for.
struct GitCheckoutRequest {
  std::string path;
  std::string branch;
  std::string hash;
  bool create = false;
  bool force = false;
};
struct GitCheckoutResponse {
  std::string message;
  std::string error_message;
};

// The modes reach progressively further: soft moves HEAD only, mixed also resets the index, hard
// also resets the working tree. Going back one commit that changed a.txt leaves the change staged
// with soft, unstaged with mixed, and gone with hard. files is for resetting particular files
// instead.
struct GitResetRequest {
  std::string path;
  std::string commit;
  std::string mode;
  std::vector<std::string> files;
};
struct GitResetResponse {
  std::string message;
  std::string error_message;
};

struct GitTagRequest {
  std::string path;
  std::string action;
  std::string name;
  // Supplying a message asks for an annotated tag, which is a Git object of its own with a tagger;
  // without one the tag is a plain reference to a commit.
  std::string message;
  std::string commit;
};
// A lightweight tag stores no message or tagger, so those two are mapped with kOmitEmpty, while
// name and hash appear for every tag.
struct TagInfo {
  std::string name;
  std::string hash;
  std::string message;
  std::string tagger;
};
struct GitTagResponse {
  std::vector<TagInfo> tags;
  std::string message;
  std::string error_message;
};

// key is needed for get and set, and value for set only; list needs neither.
struct GitConfigRequest {
  std::string path;
  std::string action;
  std::string key;
  std::string value;
};
struct ConfigItem {
  std::string key;
  std::string value;
};
// Holds two result shapes: configs is a list of pairs and value a single setting. value is dropped
// from the JSON when empty, so a setting stored as an empty string cannot be told from an absent
// one by this field.
struct GitConfigResponse {
  std::vector<ConfigItem> configs;
  std::string value;
  std::string message;
  std::string error_message;
};

// name is needed for add and remove, url for add only; list uses neither.
struct GitRemoteRequest {
  std::string path;
  std::string action;
  std::string name;
  std::string url;
};
struct RemoteInfo {
  std::string name;
  // A vector because Git lets one remote carry several URLs.
  std::vector<std::string> urls;
};
struct GitRemoteResponse {
  std::vector<RemoteInfo> remotes;
  std::string message;
  std::string error_message;
};

// The text of one short-status code character (' ' "未修改", '?' "未跟踪", …).
std::string statusCodeToString(char code);

// Holds one piece of state, a FileTools object whose base folder bounds every repository path. The
// constructor is private, so new instances start at NewGitTools, which can fail and therefore
// returns a Result. The tool methods are const and take all their input from the request, so no
// call depends on an earlier one through this object.
class GitTools {
 public:
  // The base folder is made absolute and created (with its parents) when missing.
  static Result<GitTools> NewGitTools(const std::string& baseDir);

  // The fourteen tools, in their fixed order.
  Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools() const;

  // These fourteen methods share one shape: a Context and a request record in, a Reply of the
  // matching response out. A new tool needs both records, a method here, a mapping for each record
  // below and an entry in GetTools.
  Reply<GitInitResponse> GitInit(const Context& ctx, const GitInitRequest& req) const;
  Reply<GitStatusResponse> GitStatus(const Context& ctx, const GitStatusRequest& req) const;
  Reply<GitAddResponse> GitAdd(const Context& ctx, const GitAddRequest& req) const;
  Reply<GitCommitResponse> GitCommit(const Context& ctx, const GitCommitRequest& req) const;
  Reply<GitLogResponse> GitLog(const Context& ctx, const GitLogRequest& req) const;
  Reply<GitBranchResponse> GitBranch(const Context& ctx, const GitBranchRequest& req) const;
  Reply<GitCheckoutResponse> GitCheckout(const Context& ctx, const GitCheckoutRequest& req) const;
  Reply<GitResetResponse> GitReset(const Context& ctx, const GitResetRequest& req) const;
  Reply<GitTagResponse> GitTag(const Context& ctx, const GitTagRequest& req) const;
  Reply<GitDiffResponse> GitDiff(const Context& ctx, const GitDiffRequest& req) const;
  Reply<GitCleanResponse> GitClean(const Context& ctx, const GitCleanRequest& req) const;
  Reply<GitRemoveResponse> GitRemove(const Context& ctx, const GitRemoveRequest& req) const;
  Reply<GitConfigResponse> GitConfig(const Context& ctx, const GitConfigRequest& req) const;
  Reply<GitRemoteResponse> GitRemote(const Context& ctx, const GitRemoteRequest& req) const;

  // The absolute folder a tool path names: empty is the base folder; a
  // relative path is taken from the base folder; anything that resolves
  // (links included) outside the base folder is refused.
  Result<std::string> validatePath(const std::string& path) const;

  // Forwarded from files_ instead of being stored again, so the git and file checks cannot end up
  // with different base folders.
  const std::string& baseDir() const { return files_.allowedBaseDir(); }
  // Whether an existing absolute path, links resolved, lies in the base folder.
  bool insideBase(const std::string& path) const;

 private:
  // Takes the FileTools object by value and moves it in, so this class owns its copy and does not
  // depend on the lifetime of the caller's.
  explicit GitTools(file::FileTools files) : files_(std::move(files)) {}
  file::FileTools files_;
};

}  // namespace vantrel::tools::git

namespace vantrel::platform::agentkit {

// In these mappings T is the record named first, and the quoted key is what callers see: renaming
// a C++ field is invisible to them, while changing the key breaks them. The text after the key
// describes the parameter. kOmitEmpty comes fourth, so a response field that uses it has to fill
// the description slot as well.
VANTREL_TOOL_PARAMS(tools::git::GitInitRequest,
                    Member(&T::path, "path", "要初始化的目录路径(相对于工作目录)", kOmitEmpty),
                    Member(&T::bare, "bare", "是否创建纯仓库(无工作区)", kOmitEmpty));
// message has no kOmitEmpty here, so the key is present even when the call failed and the reason
// is in error_message.
VANTREL_TOOL_PARAMS(tools::git::GitInitResponse, Member(&T::message, "message"),
                    Member(&T::path, "path", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitStatusRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty));
// Both sides are written for every file, so a reader need not guess which one a missing key would
// mean.
VANTREL_TOOL_PARAMS(tools::git::FileStatusInfo, Member(&T::path, "path"),
                    Member(&T::staging, "staging"), Member(&T::worktree, "worktree"));
VANTREL_TOOL_PARAMS(tools::git::GitStatusResponse, Member(&T::is_clean, "is_clean"),
                    Member(&T::files, "files", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

// files is the one member without kOmitEmpty: path may be left out to mean the base folder, but
// there is no default set of files to add.
VANTREL_TOOL_PARAMS(tools::git::GitAddRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::files, "files", "要添加的文件列表(相对于仓库根目录)"));
VANTREL_TOOL_PARAMS(tools::git::GitAddResponse, Member(&T::message, "message"),
                    Member(&T::added_files, "added_files", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

// Only message lacks kOmitEmpty, as the other members have a default to fall back on.
VANTREL_TOOL_PARAMS(tools::git::GitCommitRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::message, "message", "提交信息"),
                    Member(&T::author, "author", "作者名称", kOmitEmpty),
                    Member(&T::email, "email", "作者邮箱", kOmitEmpty),
                    Member(&T::all, "all", "是否自动暂存所有修改的文件", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitCommitResponse, Member(&T::message, "message"),
                    Member(&T::commit_hash, "commit_hash", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitLogRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::limit, "limit", "限制返回的提交数量(默认10)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::CommitInfo, Member(&T::hash, "hash"),
                    Member(&T::short_hash, "short_hash"), Member(&T::author, "author"),
                    Member(&T::email, "email"), Member(&T::message, "message"),
                    Member(&T::commit_time, "commit_time"));
// An empty commit list is left out altogether, so readers must treat a missing key as no commits.
// The same holds for the lists in the other responses that use kOmitEmpty.
VANTREL_TOOL_PARAMS(tools::git::GitLogResponse, Member(&T::commits, "commits", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitDiffRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::cached, "cached",
                           "是否查看暂存区与HEAD的差异(默认查看工作区与暂存区的差异)", kOmitEmpty));
// A zero count is omitted: a change that only removes 3 lines has deletions 3 and no additions
// key, which is to be read as 0.
VANTREL_TOOL_PARAMS(tools::git::FileDiff, Member(&T::path, "path"), Member(&T::status, "status"),
                    Member(&T::additions, "additions", "", kOmitEmpty),
                    Member(&T::deletions, "deletions", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitDiffResponse, Member(&T::diffs, "diffs", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitCleanRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::dry_run, "dry_run", "是否只显示将要删除的文件而不实际删除",
                           kOmitEmpty),
                    Member(&T::directories, "directories", "是否也删除未跟踪的目录", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitCleanResponse,
                    Member(&T::cleaned_files, "cleaned_files", "", kOmitEmpty),
                    Member(&T::message, "message"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitRemoveRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::files, "files", "要移除的文件列表"));
VANTREL_TOOL_PARAMS(tools::git::GitRemoveResponse,
                    Member(&T::removed_files, "removed_files", "", kOmitEmpty),
                    Member(&T::message, "message"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

// The action words in this text are the interface a caller relies on, since action is a plain
// string with no enum behind it. They have to agree with what GitBranch compares against; the tag,
// config and remote mappings below depend on their text in the same way.
VANTREL_TOOL_PARAMS(
    tools::git::GitBranchRequest, Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
    Member(&T::name, "name", "分支名称(创建或删除分支时需要)", kOmitEmpty),
    Member(&T::action, "action", "操作类型: list(列出分支)/create(创建分支)/delete(删除分支)",
           kOmitEmpty),
    Member(&T::start_point, "start_point", "创建分支时的起始点(提交哈希或分支名)", kOmitEmpty));
// is_current is written for every branch, false included, so each entry can be read without
// looking at the others.
VANTREL_TOOL_PARAMS(tools::git::BranchInfo, Member(&T::name, "name"), Member(&T::hash, "hash"),
                    Member(&T::is_current, "is_current"));
VANTREL_TOOL_PARAMS(tools::git::GitBranchResponse, Member(&T::branches, "branches", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitCheckoutRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::branch, "branch", "要切换的分支名称", kOmitEmpty),
                    Member(&T::hash, "hash", "要切换的提交哈希", kOmitEmpty),
                    Member(&T::create, "create", "如果分支不存在是否创建", kOmitEmpty),
                    Member(&T::force, "force", "是否强制切换(丢弃本地修改)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitCheckoutResponse, Member(&T::message, "message"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(
    tools::git::GitResetRequest, Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
    Member(&T::commit, "commit", "要重置到的提交哈希(默认为HEAD)", kOmitEmpty),
    Member(&T::mode, "mode",
           "重置模式: soft(只移动HEAD)/mixed(重置暂存区)/hard(重置暂存区和工作区)", kOmitEmpty),
    Member(&T::files, "files", "要重置的文件列表(仅在重置特定文件时使用)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitResetResponse, Member(&T::message, "message"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitTagRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::action, "action",
                           "操作类型: list(列出标签)/create(创建标签)/delete(删除标签)",
                           kOmitEmpty),
                    Member(&T::name, "name", "标签名称(创建或删除时需要)", kOmitEmpty),
                    Member(&T::message, "message", "标签消息(创建附注标签时使用)", kOmitEmpty),
                    Member(&T::commit, "commit", "要打标签的提交(默认为HEAD)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::TagInfo, Member(&T::name, "name"), Member(&T::hash, "hash"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::tagger, "tagger", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::GitTagResponse, Member(&T::tags, "tags", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitConfigRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::action, "action",
                           "操作类型: get(获取配置)/set(设置配置)/list(列出所有配置)", kOmitEmpty),
                    Member(&T::key, "key", "配置键名(get/set时需要)", kOmitEmpty),
                    Member(&T::value, "value", "配置值(set时需要)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::git::ConfigItem, Member(&T::key, "key"), Member(&T::value, "value"));
VANTREL_TOOL_PARAMS(tools::git::GitConfigResponse, Member(&T::configs, "configs", "", kOmitEmpty),
                    Member(&T::value, "value", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::git::GitRemoteRequest,
                    Member(&T::path, "path", tools::git::kPathDesc, kOmitEmpty),
                    Member(&T::action, "action",
                           "操作类型: list(列出远程)/add(添加远程)/remove(移除远程)", kOmitEmpty),
                    Member(&T::name, "name", "远程仓库名称(add/remove时需要)", kOmitEmpty),
                    Member(&T::url, "url", "远程仓库URL(add时需要)", kOmitEmpty));
// urls has no kOmitEmpty, so a remote without any URL still shows the key with an empty list.
VANTREL_TOOL_PARAMS(tools::git::RemoteInfo, Member(&T::name, "name"), Member(&T::urls, "urls"));
VANTREL_TOOL_PARAMS(tools::git::GitRemoteResponse, Member(&T::remotes, "remotes", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

}  // namespace vantrel::platform::agentkit
