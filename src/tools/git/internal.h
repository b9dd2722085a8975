// libgit2 handles and the steps every git tool shares. Only the tools' own
// sources include this (it pulls in libgit2).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/dl/libgit2.h"
#include "tools/git/git.h"

namespace vantrel::tools::git::detail {

// Free is the library's function object (platform/dl/libgit2.h).
template <class T, const auto& Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, const auto& Free>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Object = Handle<git_object, git_object_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using Tag = Handle<git_tag, git_tag_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Config = Handle<git_config, git_config_free>;
using ConfigIterator = Handle<git_config_iterator, git_config_iterator_free>;
using Signature = Handle<git_signature, git_signature_free>;
using Remote = Handle<git_remote, git_remote_free>;
using BranchIterator = Handle<git_branch_iterator, git_branch_iterator_free>;
using ReferenceIterator = Handle<git_reference_iterator, git_reference_iterator_free>;

struct StrArray {
  git_strarray a{nullptr, 0};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&a); }
};

// Pathspecs handed to libgit2; the strings must outlive the array.
struct PathList {
  std::vector<std::string> paths;
  std::vector<char*> ptrs;
  explicit PathList(std::vector<std::string> p) : paths(std::move(p)) {
    for (auto& s : paths) ptrs.push_back(s.data());
  }
  git_strarray array() { return git_strarray{ptrs.data(), ptrs.size()}; }
};

// libgit2 keeps a process-wide state; started once, kept to the end.
Status ensureLibgit2();

// The text libgit2 left for the last failure on this thread.
std::string lastError(int rc);

// The first 7 hex digits, and all 40, of an id.
std::string shortId(const git_oid* id);
std::string fullId(const git_oid* id);

// Text with leading and trailing white space removed.
std::string trimSpace(std::string_view text);

// A commit or annotated tag signature: the given name and e-mail, or ours,
// with the current time.
Result<Signature> signatureOrDefault(const std::string& name, const std::string& email);

// The commit a revision names (id, branch, tag or expression).
Result<Commit> resolveCommit(git_repository* repo, const std::string& revision);
// The commit HEAD names.
Result<Commit> headCommit(git_repository* repo);

// The full name of the reference HEAD finally resolves to ("" when HEAD does
// not resolve, for example in an empty repository).
std::string headBranchRef(git_repository* repo);

// Opens the repository held by exactly this folder (no search upwards) and
// refuses one whose git folder or working tree lies outside the base folder
// (a ".git" file or core.worktree may point anywhere).
Result<Repo> openRepository(const GitTools& tools, const std::string& dir);
// "无法获取工作树" for a repository without a working tree.
Status requireWorkdir(git_repository* repo);
// openRepository, then requireWorkdir: the repository of a tool that changes
// or reads the working tree.
Result<Repo> openWorktree(const GitTools& tools, const std::string& dir);
// The status of the working tree: untracked folders as one "dir/" entry,
// ignored files left out.
Result<StatusList> readStatus(git_repository* repo);
// The staging and working-tree codes of one status entry, as git's short
// status shows them: one pair, or two for a staged deletion whose path is
// back as an untracked file ("D " and "??", two lines in the porcelain).
std::vector<std::pair<char, char>> statusCodes(unsigned int flags);
// The path of one status entry.
std::string statusPath(const git_status_entry* e);

}  // namespace vantrel::tools::git::detail
