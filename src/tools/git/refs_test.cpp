// Branches, checkout, reset, tags, configuration and remotes, checked
// against the git CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/agentkit/tool.h"
#include "tools/git/git.h"
#include "tools/git/test_support.h"

namespace vantrel::tools::git {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path "repo" in a request resolves below the base folder that GitToolsTest sets up for each
// test. Expected ids and states come from the git CLI, so the tools are not checked against their
// own answers.
class GitRefsTest : public GitToolsTest {
 protected:
  // main with two commits, dev at the first one, HEAD on dev.
  stdfs::path twoBranches() {
    const stdfs::path repo = cliRepo("repo", {{"a.txt", "a\n"}});
    writeFile(repo / "a.txt", "a2\n");
    git(repo, {"commit", "-q", "-am", "second"});
    // Made after the second commit, since HEAD~1 has to exist; dev then names the initial commit,
    // where a.txt is "a\n".
    git(repo, {"branch", "dev", "HEAD~1"});
    // Leaving main matters to the callers: git refuses to delete or force-move the branch HEAD is
    // on.
    git(repo, {"checkout", "-q", "dev"});
    return repo;
  }
  // Gives the full id without the newline rev-parse prints. A revision that does not resolve fails
  // the test inside git(), which still returns, so the caller goes on.
  std::string rev(const stdfs::path& repo, const std::string& revision) {
    return trimmed(git(repo, {"rev-parse", revision}));
  }
};

TEST_F(GitRefsTest, BranchesListCreateAndDelete) {
  const stdfs::path repo = twoBranches();
  auto list = tools().GitBranch(ctx_, {"repo", "", "", ""});
  ASSERT_EQ(list->error_message, "");
  ASSERT_EQ(list->branches.size(), 2u);
  EXPECT_EQ(list->message, "共 2 个分支");
  for (const auto& b : list->branches) {
    EXPECT_EQ(b.hash, rev(repo, b.name).substr(0, 7)) << b.name;
    EXPECT_EQ(b.is_current, b.name == "dev") << b.name;
  }
  EXPECT_EQ(
      platform::agentkit::EncodeResult(list->branches[0]).find("is_current") != std::string::npos,
      true);

  // Create over an existing branch moves it to the start point.
  const std::string first = rev(repo, "main~1");
  // main can be moved because HEAD is on dev. The target id had to be read beforehand: once main
  // sits on the initial commit, main~1 no longer resolves.
  auto moved = tools().GitBranch(ctx_, {"repo", "main", "create", "main~1"});
  ASSERT_EQ(moved->error_message, "");
  EXPECT_EQ(moved->message, "成功创建分支 main");
  EXPECT_EQ(rev(repo, "main"), first);
  auto fresh = tools().GitBranch(ctx_, {"repo", "topic", "create", ""});
  EXPECT_EQ(fresh->message, "成功创建分支 topic");
  EXPECT_EQ(rev(repo, "topic"), rev(repo, "HEAD"));

  // Texts ending in ": " are followed by a detail that is left open by matching the prefix alone.
  // "LIST" shows that actions are matched by exact case.
  struct Case {
    GitBranchRequest req;
    std::string want;  // error_message prefix
  } failures[] = {
      {{"repo", "dev", "delete", ""}, "不能删除当前分支"},
      {{"repo", "", "delete", ""}, "分支名称不能为空"},
      {{"repo", "", "create", ""}, "分支名称不能为空"},
      {{"repo", "x", "LIST", ""}, "未知的操作类型: LIST"},
      {{"repo", "x", "create", "nope"}, "无法解析起始点 nope: "},
      {{"repo", "gone", "delete", ""}, "删除分支失败: "},
      {{"repo", "bad..name", "create", ""}, "创建分支失败: "},
      {{"missing", "", "", ""}, "无法打开仓库: "},
  };
  for (const auto& c : failures) {
    auto r = tools().GitBranch(ctx_, c.req);
    EXPECT_THAT(r->error_message, StartsWith(c.want)) << c.req.action << " " << c.req.name;
    EXPECT_TRUE(r->branches.empty());
  }

  auto del = tools().GitBranch(ctx_, {"repo", "main", "delete", ""});
  ASSERT_EQ(del->error_message, "");
  EXPECT_EQ(del->message, "成功删除分支 main");
  // Also shows that the failed rows left nothing behind: neither x nor bad..name exists, and dev
  // survived its refused deletion.
  EXPECT_EQ(git(repo, {"branch", "--format=%(refname:short)"}), "dev\ntopic\n");

  // A detached HEAD makes no branch current.
  git(repo, {"checkout", "-q", "--detach", "HEAD"});
  // dev and topic both point at the commit HEAD is detached on, so is_current has to come from the
  // name HEAD holds and not from comparing ids.
  auto detached = tools().GitBranch(ctx_, {"repo", "", "list", ""});
  ASSERT_EQ(detached->branches.size(), 2u);
  for (const auto& b : detached->branches) {
    EXPECT_FALSE(b.is_current) << b.name;
  }
  expectFsckClean(repo);
}

TEST_F(GitRefsTest, CheckoutByBranchOrFullId) {
  const stdfs::path repo = twoBranches();
  const std::string mainId = rev(repo, "main");
  // A seven-digit prefix of main's id is refused, and the refusal leaves HEAD on dev.
  auto shortHash = tools().GitCheckout(ctx_, {"repo", "", mainId.substr(0, 7), false, false});
  EXPECT_THAT(shortHash->error_message, StartsWith("切换失败: "));
  EXPECT_EQ(trimmed(git(repo, {"branch", "--show-current"})), "dev");

  auto full = tools().GitCheckout(ctx_, {"repo", "", mainId, false, false});
  ASSERT_EQ(full->error_message, "");
  EXPECT_EQ(full->message, "成功切换到提交 " + mainId.substr(0, 7));
  EXPECT_EQ(rev(repo, "HEAD"), mainId);
  // symbolic-ref exits non-zero when HEAD holds an id instead of a branch name. runGit is used
  // because git() would turn that expected exit code into a test failure.
  EXPECT_NE(runGit(repo, {"symbolic-ref", "-q", "HEAD"}).code, 0);  // detached
  EXPECT_EQ(readFile(repo / "a.txt"), "a2\n");

  auto toDev = tools().GitCheckout(ctx_, {"repo", "dev", "", false, false});
  ASSERT_EQ(toDev->error_message, "");
  EXPECT_EQ(toDev->message, "成功切换到分支 dev");
  EXPECT_EQ(trimmed(git(repo, {"branch", "--show-current"})), "dev");
  EXPECT_EQ(readFile(repo / "a.txt"), "a\n");

  // With create set, the new branch starts at the current HEAD. The step before left HEAD on dev,
  // hence the equal ids below.
  auto created = tools().GitCheckout(ctx_, {"repo", "feat", "", true, false});
  ASSERT_EQ(created->error_message, "");
  EXPECT_EQ(created->message, "成功创建并切换到分支 feat");
  EXPECT_EQ(trimmed(git(repo, {"branch", "--show-current"})), "feat");
  EXPECT_EQ(rev(repo, "feat"), rev(repo, "dev"));
  // Creating an existing branch is an error here, whereas GitBranch's "create" moves it.
  EXPECT_THAT(tools().GitCheckout(ctx_, {"repo", "feat", "", true, false})->error_message,
              StartsWith("切换失败: "));
  EXPECT_THAT(tools().GitCheckout(ctx_, {"repo", "nope", "", false, false})->error_message,
              StartsWith("切换失败: "));

  // A local change in the way: refused, then discarded with force.
  writeFile(repo / "a.txt", "local\n");
  // HEAD is on feat, where a.txt is "a\n", while main has "a2\n". The local text matches neither,
  // so switching would lose it.
  EXPECT_THAT(tools().GitCheckout(ctx_, {"repo", "main", "", false, false})->error_message,
              StartsWith("切换失败: "));
  EXPECT_EQ(readFile(repo / "a.txt"), "local\n");
  auto forced = tools().GitCheckout(ctx_, {"repo", "main", "", false, true});
  ASSERT_EQ(forced->error_message, "");
  EXPECT_EQ(readFile(repo / "a.txt"), "a2\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // Neither branch nor hash: the tree stays at HEAD and the message is empty.
  auto none = tools().GitCheckout(ctx_, {"repo", "", "", false, false});
  EXPECT_EQ(none->error_message, "");
  EXPECT_EQ(none->message, "");
  // The empty message is encoded all the same, while the empty error_message is left out.
  EXPECT_EQ(platform::agentkit::EncodeResult(*none), R"({"message":""})");
  expectFsckClean(repo);
}

// The blocks depend on their order: each starts from the index and files the one before left.
TEST_F(GitRefsTest, ResetModes) {
  const stdfs::path repo = cliRepo("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  writeFile(repo / "a.txt", "a2\n");
  git(repo, {"commit", "-q", "-am", "second"});
  const std::string head = rev(repo, "HEAD");
  const std::string first = rev(repo, "HEAD~1");

  // Checked before anything changes: the commit first, then the mode.
  writeFile(repo / "b.txt", "b local\n");
  git(repo, {"add", "b.txt"});
  writeFile(repo / "staged.txt", "new\n");
  git(repo, {"add", "staged.txt"});
  const std::string before = git(repo, {"status", "--porcelain"});
  // Both the commit and the mode are bad here, and the commit is the one reported.
  EXPECT_THAT(tools().GitReset(ctx_, {"repo", "nope", "keep", {}})->error_message,
              StartsWith("无法解析提交 nope: "));
  // An empty commit stands for HEAD, so this request gets as far as the mode.
  EXPECT_EQ(tools().GitReset(ctx_, {"repo", "", "keep", {}})->error_message,
            "未知的重置模式: keep");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), before);

  // Paths only: a.txt back in the index, b.txt still staged.
  writeFile(repo / "a.txt", "a3\n");
  git(repo, {"add", "a.txt"});
  // An empty mode means mixed. With paths HEAD stays put, so the message names the commit it was
  // already on.
  auto paths = tools().GitReset(ctx_, {"repo", "", "", {"a.txt"}});
  ASSERT_EQ(paths->error_message, "");
  EXPECT_EQ(paths->message, "成功重置到 " + head.substr(0, 7) + " (mixed模式)");
  // The first column is the index and the second the working tree. " M" therefore says that a3 is
  // still in the file but no longer staged.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M a.txt\nM  b.txt\nA  staged.txt\n");

  EXPECT_EQ(tools().GitReset(ctx_, {"repo", "", "soft", {"b.txt"}})->error_message,
            "重置失败: cannot do soft reset with paths");
  // Hard with paths: those paths' index and working-tree copies only.
  auto hardPath = tools().GitReset(ctx_, {"repo", "", "hard", {"a.txt"}});
  ASSERT_EQ(hardPath->error_message, "");
  EXPECT_EQ(readFile(repo / "a.txt"), "a2\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "M  b.txt\nA  staged.txt\n");

  // Modes are matched without regard to case, unlike branch and tag actions, and the reply shows
  // the lower-case name.
  auto hard = tools().GitReset(ctx_, {"repo", "", "HARD", {}});
  ASSERT_EQ(hard->error_message, "");
  EXPECT_EQ(hard->message, "成功重置到 " + head.substr(0, 7) + " (hard模式)");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(readFile(repo / "b.txt"), "b\n");

  auto soft = tools().GitReset(ctx_, {"repo", "HEAD~1", "soft", {}});
  ASSERT_EQ(soft->error_message, "");
  EXPECT_EQ(soft->message, "成功重置到 " + first.substr(0, 7) + " (soft模式)");
  EXPECT_EQ(rev(repo, "HEAD"), first);
  // The soft reset moved HEAD back but left a2 in the index, so it reads as staged against the
  // first commit.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "M  a.txt\n");

  // HEAD is already at this commit, so just the index changes: the edit moves from the first
  // status column to the second.
  auto mixed = tools().GitReset(ctx_, {"repo", first, "", {}});
  ASSERT_EQ(mixed->error_message, "");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M a.txt\n");
  EXPECT_EQ(readFile(repo / "a.txt"), "a2\n");
  expectFsckClean(repo);
}

TEST_F(GitRefsTest, TagsAnnotatedAndLightweight) {
  const stdfs::path repo = cliRepo("repo", {{"a.txt", "a\n"}});
  // The padded message is there for the list below, which has to return it without the outer
  // spaces.
  git(repo, {"tag", "-a", "v0", "-m", "  from the cli  "});
  auto annotated = tools().GitTag(ctx_, {"repo", "create", "v1", "release one\n", ""});
  ASSERT_EQ(annotated->error_message, "");
  EXPECT_EQ(annotated->message, "成功创建附注标签 v1");
  const std::string object = git(repo, {"cat-file", "-p", "v1"});
  // The tagger is the tools' default identity and not the user of the test HOME, whom the CLI took
  // for v0.
  EXPECT_THAT(object, HasSubstr(std::string("\ntagger vantrel <") + kDefaultEmail + "> "));
  EXPECT_THAT(object, HasSubstr("object " + trimmed(git(repo, {"rev-parse", "HEAD"}))));
  auto light = tools().GitTag(ctx_, {"repo", "create", "v2", "", "HEAD"});
  EXPECT_EQ(light->message, "成功创建轻量标签 v2");
  EXPECT_EQ(trimmed(git(repo, {"cat-file", "-t", "v2"})), "commit");

  auto list = tools().GitTag(ctx_, {"repo", "", "", "", ""});
  ASSERT_EQ(list->error_message, "");
  EXPECT_EQ(list->message, "共 3 个标签");
  ASSERT_EQ(list->tags.size(), 3u);
  // Keyed by name, so the order of the reply is left open. A missing name yields an empty TagInfo
  // and fails the comparisons below.
  std::map<std::string, TagInfo> byName;
  for (const auto& t : list->tags) byName[t.name] = t;
  EXPECT_EQ(byName["v0"].message, "from the cli");
  EXPECT_EQ(byName["v0"].tagger, "Home User");
  EXPECT_EQ(byName["v1"].message, "release one");
  EXPECT_EQ(byName["v1"].tagger, "vantrel");
  for (const char* name : {"v0", "v1", "v2"}) {
    // The id the reference holds: the tag object, or the commit.
    EXPECT_EQ(byName[name].hash,
              trimmed(git(repo, {"rev-parse", std::string("refs/tags/") + name})).substr(0, 7));
  }
  // A lightweight tag has no message or tagger, and the empty fields are left out of the encoding.
  EXPECT_EQ(platform::agentkit::EncodeResult(byName["v2"]),
            R"({"name":"v2","hash":")" + byName["v2"].hash + R"("})");

  // An existing tag is not replaced, and "Create" shows that the action is matched by exact case.
  struct Case {
    GitTagRequest req;
    std::string want;
  } failures[] = {
      {{"repo", "create", "v1", "again", ""}, "创建标签失败: "},
      {{"repo", "create", "", "", ""}, "标签名称不能为空"},
      {{"repo", "create", "v9", "", "nope"}, "无法解析提交 nope: "},
      {{"repo", "delete", "", "", ""}, "标签名称不能为空"},
      {{"repo", "delete", "v9", "", ""}, "删除标签失败: "},
      {{"repo", "Create", "v9", "", ""}, "未知的操作类型: Create"},
  };
  for (const auto& c : failures) {
    EXPECT_THAT(tools().GitTag(ctx_, c.req)->error_message, StartsWith(c.want)) << c.req.action;
  }
  auto del = tools().GitTag(ctx_, {"repo", "delete", "v0", "", ""});
  EXPECT_EQ(del->message, "成功删除标签 v0");
  EXPECT_EQ(git(repo, {"tag", "-l"}), "v1\nv2\n");
  expectFsckClean(repo);
}

TEST_F(GitRefsTest, ConfigStaysInTheRepository) {
  const stdfs::path repo = cliRepo("repo", {{"a.txt", "a\n"}});
  const std::string home = readFile(testHome() / ".gitconfig");
  // The test HOME sets a user; the repository's own file does not.
  auto unset = tools().GitConfig(ctx_, {"repo", "get", "user.name", ""});
  // A supported key that is not set is a success with an empty value, which the encoding drops.
  EXPECT_EQ(unset->error_message, "");
  EXPECT_EQ(unset->message, "获取成功");
  EXPECT_EQ(platform::agentkit::EncodeResult(*unset), R"({"message":"获取成功"})");

  auto set = tools().GitConfig(ctx_, {"repo", "set", "user.name", "Carol Chen"});
  ASSERT_EQ(set->error_message, "");
  EXPECT_EQ(set->message, "成功设置 user.name = Carol Chen");
  // --local reads the repository's own file alone, so the name from HOME cannot stand in for a
  // missing one.
  EXPECT_EQ(trimmed(git(repo, {"config", "--local", "user.name"})), "Carol Chen");
  EXPECT_EQ(readFile(testHome() / ".gitconfig"), home);
  EXPECT_EQ(tools().GitConfig(ctx_, {"repo", "get", "user.name", ""})->value, "Carol Chen");

  // An empty value is refused on set. The last row has an empty key as well, yet reports the
  // repository, which shows that opening comes before the key check.
  struct Case {
    GitConfigRequest req;
    std::string want;
  } failures[] = {
      {{"repo", "get", "core.editor", ""}, "不支持获取配置项: core.editor"},
      {{"repo", "set", "core.editor", "vi"}, "不支持设置配置项: core.editor"},
      {{"repo", "get", "", ""}, "请指定配置键名"},
      {{"repo", "set", "user.email", ""}, "请指定配置键名和值"},
      {{"repo", "dump", "", ""}, "未知的操作类型: dump"},
      {{"missing", "get", "", ""}, "无法打开仓库: "},
  };
  for (const auto& c : failures) {
    EXPECT_THAT(tools().GitConfig(ctx_, c.req)->error_message, StartsWith(c.want)) << c.req.key;
  }

  git(repo, {"remote", "add", "origin", "https://example.invalid/a.git"});
  // Gives origin a second URL so that the list below shows which one is reported.
  git(repo, {"remote", "set-url", "--add", "origin", "https://example.invalid/b.git"});
  git(repo, {"config", "branch.main.remote", "origin"});
  git(repo, {"config", "branch.main.merge", "refs/heads/main"});
  auto list = tools().GitConfig(ctx_, {"repo", "list", "", ""});
  ASSERT_EQ(list->error_message, "");
  std::vector<std::string> got;
  for (const auto& c : list->configs) got.push_back(c.key + "=" + c.value);
  // ElementsAre fixes the order: user, then remotes, then branches. user.email is absent because
  // this repository does not set it, and origin counts once, with its first URL.
  EXPECT_THAT(got,
              ElementsAre("user.name=Carol Chen", "remote.origin.url=https://example.invalid/a.git",
                          "branch.main.remote=origin", "branch.main.merge=refs/heads/main"));
  EXPECT_EQ(list->message, "共 4 项配置");
}

TEST_F(GitRefsTest, RemotesAddListRemove) {
  const stdfs::path repo = cliRepo("repo", {{"a.txt", "a\n"}});
  auto empty = tools().GitRemote(ctx_, {"repo", "", "", ""});
  EXPECT_EQ(empty->message, "共 0 个远程仓库");
  EXPECT_TRUE(empty->remotes.empty());

  auto add = tools().GitRemote(ctx_, {"repo", "add", "origin", "https://example.invalid/r.git"});
  ASSERT_EQ(add->error_message, "");
  EXPECT_EQ(add->message, "成功添加远程仓库 origin -> https://example.invalid/r.git");
  EXPECT_EQ(git(repo, {"remote", "-v"}),
            "origin\thttps://example.invalid/r.git (fetch)\n"
            "origin\thttps://example.invalid/r.git (push)\n");
  // Unlike the configuration list, the remote list has to return both URLs, in order.
  git(repo, {"remote", "set-url", "--add", "origin", "https://example.invalid/mirror.git"});
  git(repo, {"remote", "add", "up", "/srv/up.git"});

  auto list = tools().GitRemote(ctx_, {"repo", "list", "", ""});
  ASSERT_EQ(list->error_message, "");
  EXPECT_EQ(list->message, "共 2 个远程仓库");
  std::map<std::string, std::vector<std::string>> urls;
  for (const auto& r : list->remotes) urls[r.name] = r.urls;
  EXPECT_THAT(urls["origin"],
              ElementsAre("https://example.invalid/r.git", "https://example.invalid/mirror.git"));
  EXPECT_THAT(urls["up"], ElementsAre("/srv/up.git"));

  // Adding needs both a name and a URL, and a name already in use is refused.
  struct Case {
    GitRemoteRequest req;
    std::string want;
  } failures[] = {
      {{"repo", "add", "x", ""}, "请指定远程仓库名称和URL"},
      {{"repo", "add", "", "u"}, "请指定远程仓库名称和URL"},
      {{"repo", "add", "origin", "https://example.invalid/other.git"}, "添加远程仓库失败: "},
      {{"repo", "remove", "", ""}, "请指定远程仓库名称"},
      {{"repo", "remove", "nope", ""}, "移除远程仓库失败: "},
      {{"repo", "fetch", "origin", ""}, "未知的操作类型: fetch"},
  };
  for (const auto& c : failures) {
    EXPECT_THAT(tools().GitRemote(ctx_, c.req)->error_message, StartsWith(c.want)) << c.req.action;
  }
  auto removed = tools().GitRemote(ctx_, {"repo", "remove", "origin", ""});
  EXPECT_EQ(removed->error_message, "");
  EXPECT_EQ(removed->message, "成功移除远程仓库 origin");
  // up is untouched, and x from the refused rows was not added.
  EXPECT_EQ(git(repo, {"remote", "-v"}), "up\t/srv/up.git (fetch)\nup\t/srv/up.git (push)\n");
}

}  // namespace
}  // namespace vantrel::tools::git
