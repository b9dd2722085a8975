// git_branch, git_checkout, git_reset, git_tag, git_config, git_remote.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "tools/git/git.h"
#include "tools/git/internal.h"

namespace vantrel::tools::git {

using namespace detail;
using platform::agentkit::OrDefault;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

namespace {

// Runs the branch, checkout, reset, tag, config and remote operations on one repository by way of
// libgit2. Each entry point opens the repository afresh through openFor and closes it on return,
// so no handle is carried from one call to the next. Except for checkout and reset, the request's
// action picks the work and an empty action means "list". A negative libgit2 code becomes a Fail
// holding lastError, which has to be read before another libgit2 call replaces the text; where a
// miss is expected, git_error_clear drops it. Raw pointers that must outlast a step go straight
// into the owning handles of internal.h.
constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kTagsPrefix = "refs/tags/";

std::string unknownAction(const std::string& action) {
  return fmt::format("未知的操作类型: {}", action);
}

// Resolves the tool path and opens its repository; the failure text is in
// the error.
template <class Req>
Result<Repo> openFor(const GitTools& tools, const Req& req) {
  // The path is validated before libgit2 sees it, and a failure here returns its error without
  // opening anything.
  ASSIGN_OR_RETURN(const std::string dir, tools.validatePath(req.path));
  return openRepository(tools, dir);
}

// The id of a `hash` parameter: whole pairs of hex digits up to the first
// pair that is not, at most 20 bytes, the rest zero; so only a full id
// names a commit, as the tool has always done.
git_oid decodeHashParam(const std::string& hex) {
  git_oid id{};
  // Returns 0 to 15, or -1 for a character that is not a hex digit. The cast to unsigned char
  // matters because std::tolower is undefined for negative values.
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // The bound i + 1 < size drops an odd last digit, and i / 2 stops at the size of an id. "1a2"
  // gives the byte 0x1a followed by 19 zero bytes, which the commit lookup then treats as a full
  // id, not as a prefix.
  for (size_t i = 0; i + 1 < hex.size() && i / 2 < GIT_OID_RAWSZ; i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    id.id[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return id;
}

// Writes the commit's files to the index and working tree but leaves HEAD alone; doCheckout moves
// HEAD afterwards. Safe mode fails when local changes conflict with the target, while force
// overwrites them.
Status checkoutCommit(git_repository* repo, git_commit* commit, bool force) {
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = force ? GIT_CHECKOUT_FORCE : GIT_CHECKOUT_SAFE;
  int rc = git_checkout_tree(repo, reinterpret_cast<git_object*>(commit), &opts);
  if (rc < 0) return Fail(lastError(rc));
  return Ok();
}

// What the options name: the branch (created first when asked) or a commit
// by its full id; with neither, the working tree is brought back to HEAD.
Status doCheckout(git_repository* repo, const GitCheckoutRequest& req) {
  int rc = 0;
  if (!req.branch.empty()) {
    const std::string refName = std::string(kHeadsPrefix) + req.branch;
    // Both together are accepted only with create, where the hash is the new branch's starting
    // commit.
    if (!req.create && !req.hash.empty()) {
      return Fail("branch and hash are mutually exclusive");
    }
    if (req.create) {
      // Starts as an error only because a Result needs some value; both branches below replace it
      // or return.
      Result<Commit> start = tl::unexpected(Error());
      if (!req.hash.empty()) {
        git_oid id = decodeHashParam(req.hash);
        git_commit* raw = nullptr;
        rc = git_commit_lookup(&raw, repo, &id);
        if (rc < 0) return Fail(lastError(rc));
        start = Commit(raw);
      } else {
        start = headCommit(repo);
        if (!start) return tl::unexpected(start.error());
      }
      git_reference* created = nullptr;
      // The final 0 means no force, so an existing branch of that name is an error here, whereas
      // the create action of GitBranch moves it. The branch stays in place if the checkout below
      // then fails.
      rc = git_branch_create(&created, repo, req.branch.c_str(), start->get(), 0);
      if (rc < 0) return Fail(lastError(rc));
      git_reference_free(created);
    }
    // Resolving the full "refs/heads/" name keeps a tag or other reference with the same short
    // name from being picked instead.
    auto target = resolveCommit(repo, refName);
    if (!target) return tl::unexpected(target.error());
    TRY(checkoutCommit(repo, target->get(), req.force));
    // HEAD moves only after the files are in place. A safe checkout compares the working tree with
    // the current HEAD, so moving it first would spoil that comparison, and a refused checkout
    // would leave HEAD on a branch whose files were never written.
    rc = git_repository_set_head(repo, refName.c_str());
    if (rc < 0) return Fail(lastError(rc));
    return Ok();
  }
  if (!req.hash.empty()) {
    git_oid id = decodeHashParam(req.hash);
    git_commit* raw = nullptr;
    rc = git_commit_lookup(&raw, repo, &id);
    if (rc < 0) return Fail(lastError(rc));
    // Takes ownership of raw, which stays usable below for as long as target lives.
    Commit target(raw);
    TRY(checkoutCommit(repo, raw, req.force));
    // No branch is involved, so HEAD points at the commit itself and later commits belong to no
    // branch.
    rc = git_repository_set_head_detached(repo, &id);
    if (rc < 0) return Fail(lastError(rc));
    return Ok();
  }
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  opts.checkout_strategy = req.force ? GIT_CHECKOUT_FORCE : GIT_CHECKOUT_SAFE;
  // HEAD does not move. Without force, files with local changes are kept; with force they are
  // overwritten from HEAD.
  rc = git_checkout_head(repo, &opts);
  if (rc < 0) return Fail(lastError(rc));
  return Ok();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Entries of one configuration level by a pattern, in file order.
template <class F>
Status eachConfigEntry(git_config* cfg, const char* regexp, F&& fn) {
  // The pattern is a regular expression, despite "glob" in the libgit2 name. An error from opening
  // the iterator or from stepping through it ends up in the returned Status.
  git_config_iterator* raw = nullptr;
  int rc = git_config_iterator_glob_new(&raw, cfg, regexp);
  if (rc < 0) return Fail(lastError(rc));
  ConfigIterator it(raw);
  git_config_entry* entry = nullptr;
  // The entry belongs to the iterator and is valid only until the next step, so fn must copy what
  // it keeps. A key written without a value has a null value and is passed as "".
  while ((rc = git_config_next(&entry, raw)) == 0)
    fn(entry->name, entry->value ? entry->value : "");
  // GIT_ITEROVER is the normal end of the loop; any other code means the walk broke off early.
  if (rc != GIT_ITEROVER) return Fail(lastError(rc));
  return Ok();
}

// "remote.<name>.url" → "<name>" (the name may hold dots).
std::string subsection(std::string_view key) {
  // The outermost dots delimit the name: in "remote.my.fork.url" they are at 6 and 14, so 7
  // characters from position 7 give "my.fork". A key with fewer than two dots, such as
  // "user.name", gives "".
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos || last <= first) return "";
  return std::string(key.substr(first + 1, last - first - 1));
}

// libgit2 cannot look up, so cannot delete, a remote with several URLs
// (`git remote set-url --add`): the extra ones are set aside for the
// delete and put back if it fails.
Status deleteRemote(git_repository* repo, const std::string& name) {
  git_config* all = nullptr;
  int rc = git_repository_config(&all, repo);
  if (rc < 0) return Fail(lastError(rc));
  Config allHolder(all);
  git_config* rawLocal = nullptr;
  // Restricts the edits to the repository's own file, so values from the user's global settings
  // are neither read nor rewritten.
  rc = git_config_open_level(&rawLocal, all, GIT_CONFIG_LEVEL_LOCAL);
  if (rc < 0) return Fail(lastError(rc));
  Config local(rawLocal);
  // Holds each shortened key with its full list of values, in file order, for the restore below.
  std::vector<std::pair<std::string, std::vector<std::string>>> setAside;
  for (const char* what : {"url", "pushurl"}) {
    const std::string key = fmt::format("remote.{}.{}", name, what);
    std::vector<std::string> values;
    // The return code is ignored because a missing key is normal: values stays empty, the key is
    // skipped, and the error text is cleared. The callback has no captures, as a C function
    // pointer requires, so the vector travels through payload.
    git_config_get_multivar_foreach(
        rawLocal, key.c_str(), nullptr,
        [](const git_config_entry* e, void* payload) {
          static_cast<std::vector<std::string>*>(payload)->push_back(e->value ? e->value : "");
          return 0;
        },
        &values);
    git_error_clear();
    if (values.size() < 2) continue;
    // Deletes every value of the key, then writes the first one back. With URLs a and b, the file
    // is left with a, and setAside keeps both.
    rc = git_config_delete_multivar(rawLocal, key.c_str(), ".*");
    if (rc >= 0) rc = git_config_set_string(rawLocal, key.c_str(), values[0].c_str());
    if (rc < 0) return Fail(lastError(rc));
    setAside.emplace_back(key, std::move(values));
  }
  rc = git_remote_delete(repo, name.c_str());
  if (rc < 0) {
    // Saved before the restore, whose own libgit2 calls could replace the message.
    std::string why = lastError(rc);
    for (const auto& [key, values] : setAside) {
      // Starts at 1 because values[0] is still in the file.
      for (size_t i = 1; i < values.size(); ++i) {
        // The pattern picks which existing value to replace. "^$" matches only an empty one, so
        // the URLs already present stay and this one is added beside them.
        git_config_set_multivar(rawLocal, key.c_str(), "^$", values[i].c_str());
      }
    }
    return Fail(why);
  }
  return Ok();
}

// The commit a revision parameter names, HEAD when it is left out; what
// names the parameter in the failure ("无法解析起始点 main~1: …").
Result<Commit> commitParam(git_repository* repo, const std::string& revision,
                           std::string_view what) {
  if (revision.empty()) return headCommit(repo).map_error(WrapError("无法获取 HEAD"));
  return resolveCommit(repo, revision)
      .map_error(WrapError(fmt::format("无法解析{} {}", what, revision)));
}

// The gate for both get and set in GitConfig. The comparison is exact, so "User.Name" is refused.
bool supportedConfigKey(const std::string& key) {
  return key == "user.name" || key == "user.email";
}

}  // namespace

Reply<GitBranchResponse> GitTools::GitBranch(const Context&, const GitBranchRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  git_repository* r = repo.get();
  const std::string action = OrDefault(req.action, "list");
  GitBranchResponse resp;
  if (action == "list") {
    std::string current;
    std::string head = headBranchRef(r);
    // Tests for the prefix at position 0: "refs/heads/feature/x" gives "feature/x". If HEAD does
    // not resolve to a local branch, current stays empty and no branch is marked.
    if (head.rfind(kHeadsPrefix, 0) == 0) current = head.substr(kHeadsPrefix.size());
    git_branch_iterator* rawIt = nullptr;
    int rc = git_branch_iterator_new(&rawIt, r, GIT_BRANCH_LOCAL);
    if (rc < 0) return Fail(fmt::format("无法获取分支列表: {}", lastError(rc)));
    BranchIterator it(rawIt);
    git_reference* ref = nullptr;
    git_branch_t type;
    while ((rc = git_branch_next(&ref, &type, rawIt)) == 0) {
      // Frees this reference at the end of each pass, before git_branch_next overwrites ref.
      Reference holder(ref);
      const char* shortName = git_reference_shorthand(ref);
      // Null for a symbolic reference, which names another reference and not an id; the branch is
      // then listed with an empty hash.
      const git_oid* target = git_reference_target(ref);
      std::string name = shortName ? shortName : "";
      resp.branches.push_back({name, target ? shortId(target) : "", name == current});
    }
    if (rc != GIT_ITEROVER) return Fail(fmt::format("遍历分支失败: {}", lastError(rc)));
    resp.message = fmt::format("共 {} 个分支", resp.branches.size());
    return resp;
  }
  if (action == "create") {
    TRY(Require(!req.name.empty(), "分支名称不能为空"));
    ASSIGN_OR_RETURN(Commit start, commitParam(r, req.start_point, "起始点"));
    // An existing branch of that name is moved, whatever it was.
    git_reference* ref = nullptr;
    const std::string refName = std::string(kHeadsPrefix) + req.name;
    // The 1 is the force flag that allows the move. Only the reference is written, so the index
    // and working tree keep their contents.
    int rc = git_reference_create(&ref, r, refName.c_str(), git_commit_id(start.get()), 1,
                                  "branch: created by git_branch");
    if (rc < 0) return Fail(fmt::format("创建分支失败: {}", lastError(rc)));
    git_reference_free(ref);
    resp.message = fmt::format("成功创建分支 {}", req.name);
    return resp;
  }
  if (action == "delete") {
    TRY(Require(!req.name.empty(), "分支名称不能为空"));
    std::string head = headBranchRef(r);
    // An empty name means HEAD does not resolve, so there is no current branch to protect.
    if (!head.empty()) {
      git_reference* h = nullptr;
      // Falls back to the full name if the lookup fails; otherwise the shorthand, "main" for
      // "refs/heads/main", is what can equal req.name.
      std::string headShort = head;
      if (git_reference_lookup(&h, r, head.c_str()) == 0) {
        headShort = git_reference_shorthand(h);
        git_reference_free(h);
      }
      TRY(Require(headShort != req.name, "不能删除当前分支"));
    }
    git_reference* ref = nullptr;
    const std::string refName = std::string(kHeadsPrefix) + req.name;
    // The prefix limits deletion to local branches. rc carries a failure of either the lookup or
    // the delete to the one check below.
    int rc = git_reference_lookup(&ref, r, refName.c_str());
    if (rc >= 0) {
      rc = git_branch_delete(ref);
      // git_branch_delete removes the stored branch but not the handle in memory, so it is freed
      // whether or not the delete worked.
      git_reference_free(ref);
    }
    if (rc < 0) return Fail(fmt::format("删除分支失败: {}", lastError(rc)));
    resp.message = fmt::format("成功删除分支 {}", req.name);
    return resp;
  }
  return Fail(unknownAction(req.action));
}

Reply<GitCheckoutResponse> GitTools::GitCheckout(const Context&,
                                                 const GitCheckoutRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  TRY(requireWorkdir(repo.get()));
  TRY(doCheckout(repo.get(), req).map_error(WrapError("切换失败")));
  GitCheckoutResponse resp;
  // Follows the same precedence as doCheckout: a branch created from a hash is reported as a
  // branch. With neither given, the message stays empty.
  if (!req.branch.empty()) {
    resp.message = req.create ? fmt::format("成功创建并切换到分支 {}", req.branch)
                              : fmt::format("成功切换到分支 {}", req.branch);
  } else if (!req.hash.empty()) {
    resp.message = fmt::format("成功切换到提交 {}", req.hash.substr(0, 7));
  }
  return resp;
}

Reply<GitResetResponse> GitTools::GitReset(const Context&, const GitResetRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  git_repository* r = repo.get();
  TRY(requireWorkdir(r));
  ASSIGN_OR_RETURN(Commit target, commitParam(r, req.commit, "提交"));
  // Lowercased so that "HARD" works too; the failure text below quotes the mode as the caller
  // wrote it.
  const std::string mode = lower(OrDefault(req.mode, "mixed"));
  git_reset_t kind;
  if (mode == "mixed") {
    kind = GIT_RESET_MIXED;
  } else if (mode == "soft") {
    kind = GIT_RESET_SOFT;
  } else if (mode == "hard") {
    kind = GIT_RESET_HARD;
  } else {
    return Fail(fmt::format("未知的重置模式: {}", req.mode));
  }
  // A commit is a libgit2 object, so the cast only changes the view; target still owns it.
  git_object* obj = reinterpret_cast<git_object*>(target.get());
  int rc = 0;
  // Collects the reason from every path below, and a non-empty text is what marks failure. The
  // soft-with-paths case makes no libgit2 call, so rc stays 0 there.
  std::string why;
  if (req.files.empty()) {
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE;
    // Moves HEAD, or the branch it names, to the target. Mixed also resets the index, and hard
    // resets the working tree as well, the one mode that uses opts.
    rc = git_reset(r, obj, kind, &opts);
  } else if (kind == GIT_RESET_SOFT) {
    why = "cannot do soft reset with paths";
  } else {
    // arr points into the strings held by ps, so ps must live until the checkout below has
    // finished.
    PathList ps(req.files);
    git_strarray arr = ps.array();
    // Sets only the index entries of these paths to the target's version; HEAD stays where it is.
    rc = git_reset_default(r, obj, &arr);
    if (rc >= 0 && kind == GIT_RESET_HARD) {
      // The working-tree copies of those paths follow the index.
      git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
      opts.checkout_strategy = GIT_CHECKOUT_FORCE;
      opts.paths = arr;
      // Must follow the index reset, since the files are copied from the index; a null index means
      // the repository's own.
      rc = git_checkout_index(r, nullptr, &opts);
    }
  }
  if (rc < 0) why = lastError(rc);
  if (!why.empty()) return Fail(fmt::format("重置失败: {}", why));
  GitResetResponse resp;
  resp.message = fmt::format("成功重置到 {} ({}模式)", shortId(git_commit_id(target.get())), mode);
  return resp;
}

Reply<GitTagResponse> GitTools::GitTag(const Context&, const GitTagRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  git_repository* r = repo.get();
  const std::string action = OrDefault(req.action, "list");
  GitTagResponse resp;
  if (action == "list") {
    git_reference_iterator* rawIt = nullptr;
    int rc = git_reference_iterator_glob_new(&rawIt, r, "refs/tags/*");
    if (rc < 0) return Fail(fmt::format("无法获取标签列表: {}", lastError(rc)));
    ReferenceIterator it(rawIt);
    git_reference* ref = nullptr;
    while ((rc = git_reference_next(&ref, rawIt)) == 0) {
      Reference holder(ref);
      std::string name = git_reference_name(ref);
      TagInfo info;
      info.name = name.substr(kTagsPrefix.size());
      const git_oid* id = git_reference_target(ref);
      if (!id) continue;  // a symbolic reference below refs/tags names no object
      // For an annotated tag this is the id of the tag object, not of the commit it points to.
      info.hash = shortId(id);
      git_tag* tag = nullptr;
      // Succeeds only for annotated tags. A lightweight tag points straight at its object, so
      // message and tagger stay empty and the failed lookup is cleared below.
      if (git_tag_lookup(&tag, r, id) == 0) {
        Tag t(tag);
        const char* msg = git_tag_message(tag);
        info.message = trimSpace(msg ? msg : "");
        // Owned by the tag, so the name is copied before t frees it.
        const git_signature* tagger = git_tag_tagger(tag);
        if (tagger && tagger->name) info.tagger = tagger->name;
      }
      git_error_clear();
      resp.tags.push_back(std::move(info));
    }
    if (rc != GIT_ITEROVER) return Fail(fmt::format("遍历标签失败: {}", lastError(rc)));
    resp.message = fmt::format("共 {} 个标签", resp.tags.size());
    return resp;
  }
  if (action == "create") {
    TRY(Require(!req.name.empty(), "标签名称不能为空"));
    ASSIGN_OR_RETURN(Commit target, commitParam(r, req.commit, "提交"));
    git_object* obj = reinterpret_cast<git_object*>(target.get());
    git_oid id;
    int rc = 0;
    // The message alone decides the kind: with one, a tag object with a signature is written;
    // without one, just a reference.
    const bool annotated = !req.message.empty();
    if (annotated) {
      ASSIGN_OR_RETURN(Signature sig,
                       signatureOrDefault("", "").map_error(WrapError("创建标签失败")));
      // The final 0, here and in the lightweight call, means no force: an existing tag of that
      // name is an error and is not moved.
      rc = git_tag_create(&id, r, req.name.c_str(), obj, sig.get(), req.message.c_str(), 0);
    } else {
      rc = git_tag_create_lightweight(&id, r, req.name.c_str(), obj, 0);
    }
    if (rc < 0) return Fail(fmt::format("创建标签失败: {}", lastError(rc)));
    resp.message = fmt::format("成功创建{}标签 {}", annotated ? "附注" : "轻量", req.name);
    return resp;
  }
  if (action == "delete") {
    TRY(Require(!req.name.empty(), "标签名称不能为空"));
    int rc = git_tag_delete(r, req.name.c_str());
    if (rc < 0) return Fail(fmt::format("删除标签失败: {}", lastError(rc)));
    resp.message = fmt::format("成功删除标签 {}", req.name);
    return resp;
  }
  return Fail(unknownAction(req.action));
}

Reply<GitConfigResponse> GitTools::GitConfig(const Context&, const GitConfigRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  // The repository's own file only: the user's global settings are neither
  // shown nor changed.
  git_config* all = nullptr;
  int rc = git_repository_config(&all, repo.get());
  // Held even when the call failed, since a null handle frees nothing. The level is opened only
  // after success, and one check then covers both steps.
  Config allHolder(all);
  git_config* rawLocal = nullptr;
  if (rc >= 0) rc = git_config_open_level(&rawLocal, all, GIT_CONFIG_LEVEL_LOCAL);
  if (rc < 0) return Fail(fmt::format("无法获取配置: {}", lastError(rc)));
  Config local(rawLocal);
  // Returns "" for a key that is not set and clears the error, so get on an unset key succeeds
  // with an empty value. The text is copied out before the buffer is released.
  auto getString = [&](const char* key) -> std::string {
    git_buf buf = GIT_BUF_INIT;
    std::string out;
    if (git_config_get_string_buf(&buf, rawLocal, key) == 0) out.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    git_error_clear();
    return out;
  };
  const std::string action = OrDefault(req.action, "list");
  GitConfigResponse resp;
  if (action == "get") {
    TRY(Require(!req.key.empty(), "请指定配置键名"));
    TRY(Require(supportedConfigKey(req.key), fmt::format("不支持获取配置项: {}", req.key)));
    resp.value = getString(req.key.c_str());
    resp.message = "获取成功";
    return resp;
  }
  if (action == "set") {
    // An empty value is refused, so set cannot be used to blank a setting.
    TRY(Require(!req.key.empty() && !req.value.empty(), "请指定配置键名和值"));
    TRY(Require(supportedConfigKey(req.key), fmt::format("不支持设置配置项: {}", req.key)));
    rc = git_config_set_string(rawLocal, req.key.c_str(), req.value.c_str());
    if (rc < 0) return Fail(fmt::format("设置配置失败: {}", lastError(rc)));
    resp.message = fmt::format("成功设置 {} = {}", req.key, req.value);
    return resp;
  }
  if (action == "list") {
    for (const char* key : {"user.name", "user.email"}) {
      std::string v = getString(key);
      if (!v.empty()) resp.configs.push_back({key, v});
    }
    // First URL of each remote, then each branch's remote and merge, in the
    // order the file names them.
    std::vector<std::string> remoteOrder;
    std::map<std::string, std::string> remoteUrl;
    std::vector<std::string> branchOrder;
    std::map<std::string, std::pair<std::string, std::string>> branchSettings;
    // The dot before "url" keeps "pushurl" keys out, and ".*" lets the remote's name contain dots.
    Status st = eachConfigEntry(rawLocal, "^remote\\..*\\.url$",
                                [&](std::string_view k, std::string_view v) {
                                  std::string name = subsection(k);
                                  if (remoteUrl.count(name)) return;
                                  remoteOrder.push_back(name);
                                  remoteUrl[name] = std::string(v);
                                });
    if (st) {
      st = eachConfigEntry(rawLocal, "^branch\\..*\\.(remote|merge)$",
                           [&](std::string_view k, std::string_view v) {
                             std::string name = subsection(k);
                             // The count has to come before the lookup below, because operator[]
                             // inserts the name and would make it look already seen.
                             if (!branchSettings.count(name)) branchOrder.push_back(name);
                             auto& s = branchSettings[name];
                             // ".remote" is 7 characters long. "branch.main.remote" ends with it,
                             // while the last 7 of "branch.main.merge" are "n.merge", so that
                             // value goes to merge. If a key repeats, the last value wins.
                             bool isRemote = k.size() >= 7 && k.substr(k.size() - 7) == ".remote";
                             (isRemote ? s.first : s.second) = std::string(v);
                           });
    }
    TRY(st.map_error(WrapError("无法获取配置")));
    for (const auto& name : remoteOrder) {
      resp.configs.push_back({fmt::format("remote.{}.url", name), remoteUrl[name]});
    }
    for (const auto& name : branchOrder) {
      const auto& [remote, merge] = branchSettings[name];
      if (!remote.empty()) resp.configs.push_back({fmt::format("branch.{}.remote", name), remote});
      if (!merge.empty()) resp.configs.push_back({fmt::format("branch.{}.merge", name), merge});
    }
    resp.message = fmt::format("共 {} 项配置", resp.configs.size());
    return resp;
  }
  return Fail(unknownAction(req.action));
}

Reply<GitRemoteResponse> GitTools::GitRemote(const Context&, const GitRemoteRequest& req) const {
  ASSIGN_OR_RETURN(Repo repo, openFor(*this, req));
  git_repository* r = repo.get();
  const std::string action = OrDefault(req.action, "list");
  GitRemoteResponse resp;
  if (action == "list") {
    StrArray names;
    int rc = git_remote_list(&names.a, r);
    git_config* cfg = nullptr;
    // One snapshot serves all the reads below, so a change to the configuration during the loop
    // cannot mix old and new URLs.
    if (rc >= 0) rc = git_repository_config_snapshot(&cfg, r);
    Config cfgHolder(cfg);
    if (rc < 0) return Fail(fmt::format("无法获取远程仓库列表: {}", lastError(rc)));
    for (size_t i = 0; i < names.a.count; ++i) {
      RemoteInfo info;
      info.name = names.a.strings[i];
      const std::string key = fmt::format("remote.{}.url", info.name);
      // Reads the URLs from the configuration because libgit2 cannot look up a remote that has
      // several. A remote without a URL is still listed, with an empty urls. The callback casts
      // payload back to a vector of strings, so info.urls must keep exactly that type.
      git_config_get_multivar_foreach(
          cfg, key.c_str(), nullptr,
          [](const git_config_entry* e, void* payload) {
            static_cast<std::vector<std::string>*>(payload)->push_back(e->value ? e->value : "");
            return 0;
          },
          &info.urls);
      git_error_clear();
      resp.remotes.push_back(std::move(info));
    }
    resp.message = fmt::format("共 {} 个远程仓库", resp.remotes.size());
    return resp;
  }
  if (action == "add") {
    TRY(Require(!req.name.empty() && !req.url.empty(), "请指定远程仓库名称和URL"));
    git_remote* remote = nullptr;
    // Fails if the name is already taken. It only writes the configuration, so the URL is not
    // contacted.
    int rc = git_remote_create(&remote, r, req.name.c_str(), req.url.c_str());
    if (rc < 0) return Fail(fmt::format("添加远程仓库失败: {}", lastError(rc)));
    // Releases just the handle; the stored remote remains.
    git_remote_free(remote);
    resp.message = fmt::format("成功添加远程仓库 {} -> {}", req.name, req.url);
    return resp;
  }
  if (action == "remove") {
    TRY(Require(!req.name.empty(), "请指定远程仓库名称"));
    // Goes through deleteRemote, not git_remote_delete directly, so that a remote with several
    // URLs can be removed as well.
    TRY(deleteRemote(r, req.name).map_error(WrapError("移除远程仓库失败")));
    resp.message = fmt::format("成功移除远程仓库 {}", req.name);
    return resp;
  }
  return Fail(unknownAction(req.action));
}

}  // namespace vantrel::tools::git
