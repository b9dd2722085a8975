// The working-tree and history tools, checked against the git CLI both ways:
// repositories our tools write are read back by the CLI, and repositories
// the CLI writes are read by our tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "tools/git/git.h"
#include "tools/git/test_support.h"

namespace vantrel::tools::git {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Runs the git tools through tools() on throwaway repositories below base_ and compares their
// replies with git's own output or with literal text. The helpers split the work: cliRepo and
// cliCommit set up history, git and runGit question the CLI, and tools() gives the object under
// test. A tool call that fails still returns a result, so the tests read error_message to tell the
// outcomes apart. Within a test the steps build on one another: later expectations depend on the
// files, index and commits left by earlier steps, so moving a step changes what the following ones
// should see.
class GitWorktreeTest : public GitToolsTest {};

TEST_F(GitWorktreeTest, ToolsComeInOrderWithTheirSchemasAndJson) {
  // GetTools promises an order as well as a set: ElementsAre below fails if two tools swap places,
  // so a new tool needs its name added at the matching position.
  auto list = tools().GetTools();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  std::map<std::string, platform::agentkit::Ptr<platform::agentkit::Tool>> byName;
  for (const auto& t : *list) {
    auto info = t->Info(ctx_);
    ASSERT_TRUE(info.has_value());
    names.push_back((*info)->name);
    byName[(*info)->name] = t;
  }
  EXPECT_THAT(names, ElementsAre("git_init", "git_status", "git_add", "git_commit", "git_log",
                                 "git_branch", "git_checkout", "git_reset", "git_tag", "git_diff",
                                 "git_clean", "git_remove", "git_config", "git_remote"));
  // Required exactly where the parameter has no omit-when-empty mark.
  struct Case {
    // The name is the key into byName, so it has to match what Info reports, letter for letter.
    const char* tool;
    const char* required;  // JSON of the "required" list, or "" for none
  } cases[] = {{"git_add", R"(["files"])"},
               {"git_commit", R"(["message"])"},
               {"git_remove", R"(["files"])"},
               {"git_status", ""},
               {"git_branch", ""},
               {"git_reset", ""}};
  // The "path" property is checked for each listed tool but never appears in a "required" list
  // here: leaving it out is allowed, and an empty path means the base folder.
  for (const auto& c : cases) {
    auto info = *byName[c.tool]->Info(ctx_);
    const auto& params = *info->params;
    ASSERT_TRUE(params.contains("properties")) << c.tool;
    EXPECT_EQ(params["properties"]["path"]["description"], "仓库路径(相对于工作目录)") << c.tool;
    // Tests the first character: "" stands for a schema with no "required" key at all, which is
    // different from one holding an empty list.
    if (*c.required) {
      EXPECT_EQ(params["required"].dump(), c.required) << c.tool;
    } else {
      EXPECT_FALSE(params.contains("required")) << c.tool;
    }
  }
  // A failure is a normal result; git_status keeps is_clean.
  auto invokable =
      std::dynamic_pointer_cast<platform::agentkit::InvokableTool>(byName["git_status"]);
  // The cast gives null when the tool can't be invoked, and ASSERT stops the test before the
  // pointer is used.
  ASSERT_TRUE(invokable);
  // No folder "none" has been made, so opening it fails. The call itself still reports ok, with
  // the failure carried inside the JSON, and is_clean is written even though its value is false.
  auto out = invokable->InvokableRun(ctx_, R"({"path":"none"})");
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out.output, StartsWith(R"({"is_clean":false,"error_message":"无法打开仓库: )"));
  // The variable log holds git_init here. Its arguments leave out the bare flag, so the reply must
  // describe a standard repository, and the successful reply has no error_message key.
  auto log = std::dynamic_pointer_cast<platform::agentkit::InvokableTool>(byName["git_init"]);
  out = log->InvokableRun(ctx_, R"({"path":"r"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.output, R"({"message":"成功在 )" + (base_ / "r").string() +
                            R"( 初始化标准 Git仓库","path":")" + (base_ / "r").string() + R"("})");
}

TEST_F(GitWorktreeTest, PathsOutsideTheBaseFolderAreRefused) {
  // Both folders are siblings of base_ under dir_, real and writable, so a refusal can't be
  // mistaken for a missing folder. The link puts a way out inside base_ itself.
  const stdfs::path other = dir_ / "other";
  const stdfs::path sibling = dir_ / "work2";
  stdfs::create_directories(other);
  stdfs::create_directories(sibling);
  stdfs::create_symlink(other, base_ / "link");
  struct Case {
    std::string path;
    // The path the refusal must name. For "../other" that is the resolved folder, but for
    // "link/sub" it is the path as seen inside base_, not the link's target.
    stdfs::path shown;
  } cases[] = {
      {"../other", other},         {other.string(), other},  {"../work2", sibling},
      {sibling.string(), sibling}, {"link", base_ / "link"}, {"link/sub", base_ / "link/sub"},
  };
  for (const auto& c : cases) {
    const std::string want = deniedText(c.shown);
    // The same denial is expected from tools that create, read, stage, branch and delete, so the
    // path check has to run ahead of each tool's own work and argument checks.
    EXPECT_EQ(tools().GitInit(ctx_, {c.path, false})->error_message, want) << c.path;
    EXPECT_EQ(tools().GitStatus(ctx_, {c.path})->error_message, want) << c.path;
    // The path's error wins over the missing files.
    EXPECT_EQ(tools().GitAdd(ctx_, {c.path, {}})->error_message, want) << c.path;
    EXPECT_EQ(tools().GitBranch(ctx_, {c.path, "x", "create", ""})->error_message, want) << c.path;
    // Dry run is off and directories are on, the combination that would really delete things if
    // the path got through.
    EXPECT_EQ(tools().GitClean(ctx_, {c.path, false, true})->error_message, want) << c.path;
  }
  // Error text alone doesn't show that nothing happened. An init through "link/sub" would have
  // left a "sub" folder in other, and the other inits a ".git".
  EXPECT_FALSE(stdfs::exists(other / ".git"));
  EXPECT_FALSE(stdfs::exists(other / "sub"));
  EXPECT_FALSE(stdfs::exists(sibling / ".git"));

  // Inside: an empty path is the base folder, a detour through ".." is fine.
  EXPECT_EQ(*tools().validatePath(""), base_.string());
  EXPECT_EQ(*tools().validatePath("a/../b"), (base_ / "b").string());
  EXPECT_EQ(*tools().validatePath((base_ / "c").string()), (base_ / "c").string());
  // The base folder is accepted, so the next check speaks: the missing file list is reported
  // although this test has made no repository in base_.
  EXPECT_EQ(tools().GitAdd(ctx_, {"", {}})->error_message, "请指定要添加的文件");

  // A repository folder whose ".git" file points outside is refused too, and
  // the outside repository is left as it was.
  git(other, {"init", "-q"});
  // A ".git" that is a plain file with a "gitdir:" line sends git to another folder. The path
  // "sneaky" itself lies inside the base, so the refusal has to come from where the repository
  // data really is.
  writeFile(base_ / "sneaky" / ".git", "gitdir: " + (other / ".git").string() + "\n");
  writeFile(base_ / "sneaky" / "f.txt", "x");
  auto add = tools().GitAdd(ctx_, {"sneaky", {"f.txt"}});
  EXPECT_EQ(add->error_message, deniedText(other / ".git"));
  // Had the add gone through, f.txt would be in the index of other and show up here.
  EXPECT_EQ(git(other, {"status", "--porcelain"}), "");
  // So is one whose working tree is set outside.
  const stdfs::path moved = cliRepo("moved", {{"f.txt", "f\n"}});
  // core.worktree moves the working tree while ".git" stays inside the base, so checking the
  // repository folder alone would miss it. A clean would then treat stray.txt as untracked and
  // delete it.
  git(moved, {"config", "core.worktree", other.string()});
  writeFile(other / "stray.txt", "mine\n");
  EXPECT_EQ(tools().GitClean(ctx_, {"moved", false, true})->error_message, deniedText(other));
  EXPECT_EQ(readFile(other / "stray.txt"), "mine\n");
}

TEST_F(GitWorktreeTest, InitMakesRepositoriesTheCliReads) {
  struct Case {
    std::string path;
    bool bare;
    // The folder the repository must end up in, given on its own because an empty path maps to
    // base_ and "nested/plain" needs its parent folder made as well.
    stdfs::path dir;
    // The word for the kind of repository that goes into the success message: "标准" for standard,
    // "纯" for bare.
    const char* kind;
    const char* isBare;
  } cases[] = {
      {"", false, base_, "标准", "false"},
      {"nested/plain", false, base_ / "nested/plain", "标准", "false"},
      {"store.git", true, base_ / "store.git", "纯", "true"},
  };
  for (const auto& c : cases) {
    auto r = tools().GitInit(ctx_, {c.path, c.bare});
    ASSERT_EQ(r->error_message, "") << c.path;
    EXPECT_EQ(r->message, "成功在 " + c.dir.string() + " 初始化" + c.kind + " Git仓库");
    EXPECT_EQ(r->path, c.dir.string());
    EXPECT_EQ(trimmed(git(c.dir, {"rev-parse", "--is-bare-repository"})), c.isBare) << c.path;
    // The initial branch comes from the test's own configuration.
    EXPECT_EQ(trimmed(git(c.dir, {"symbolic-ref", "HEAD"})), "refs/heads/main") << c.path;
    expectFsckClean(c.dir);
  }
  // A bare repository has no working tree for the tools that need one.
  EXPECT_THAT(tools().GitStatus(ctx_, {"store.git"})->error_message,
              StartsWith("无法获取工作树: "));
}

TEST_F(GitWorktreeTest, AddAndCommitWriteWhatTheCliReads) {
  ASSERT_EQ(tools().GitInit(ctx_, {"repo", false})->error_message, "");
  const stdfs::path repo = base_ / "repo";
  writeFile(repo / "a.txt", "one\n");
  writeFile(repo / "sub/b.txt", "two\n");
  // One file and one folder. The reply echoes the entries as they were given, so "sub" comes back
  // as "sub" and not as "sub/b.txt"; ls-files further down shows that the file inside was staged.
  auto add = tools().GitAdd(ctx_, {"repo", {"a.txt", "sub"}});
  ASSERT_EQ(add->error_message, "");
  EXPECT_EQ(add->message, "成功添加 2 个文件到暂存区");
  EXPECT_THAT(add->added_files, ElementsAre("a.txt", "sub"));
  // An empty message is refused although files are staged, and the index is left ready for the
  // real commit that follows.
  EXPECT_EQ(tools().GitCommit(ctx_, {"repo", "", "", "", false})->error_message,
            "提交信息不能为空");

  // Empty name and email fall back to "vantrel" and kDefaultEmail, for author and committer alike,
  // as the log line below confirms.
  auto first = tools().GitCommit(ctx_, {"repo", "first", "", "", false});
  ASSERT_EQ(first->error_message, "");
  ASSERT_EQ(first->commit_hash.size(), 40u);
  EXPECT_EQ(first->commit_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The message shows the first 7 characters of the hash, while commit_hash carries all 40.
  EXPECT_EQ(first->message, "成功创建提交: " + first->commit_hash.substr(0, 7));
  EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), first->commit_hash);
  EXPECT_EQ(trimmed(git(repo, {"log", "--format=%an %ae|%cn %ce|%s"})),
            std::string("vantrel ") + kDefaultEmail + "|vantrel " + kDefaultEmail + "|first");
  EXPECT_EQ(git(repo, {"ls-files"}), "a.txt\nsub/b.txt\n");
  expectFsckClean(repo);

  // all: modified and deleted tracked files go in, untracked ones stay out.
  writeFile(repo / "a.txt", "one more\n");
  // With a.txt changed, sub/b.txt gone and new.txt untracked, the commit should record M for the
  // first, D for the second and nothing for the third.
  stdfs::remove(repo / "sub/b.txt");
  writeFile(repo / "new.txt", "n\n");
  auto second =
      tools().GitCommit(ctx_, {"repo", "second\n", "Ann Lee", "ann@example.invalid", true});
  ASSERT_EQ(second->error_message, "");
  // %P prints the parent hashes, so this also proves that the second commit sits on the first and
  // has no other parent.
  EXPECT_EQ(git(repo, {"show", "--format=%an <%ae> %P", "--name-status", "HEAD"}),
            "Ann Lee <ann@example.invalid> " + first->commit_hash + "\n\nM\ta.txt\nD\tsub/b.txt\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? new.txt\n");
  expectFsckClean(repo);

  // "." stages new and deleted files alike, as `git add .` does.
  stdfs::remove(repo / "a.txt");
  ASSERT_EQ(tools().GitAdd(ctx_, {"repo", {"."}})->error_message, "");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "D  a.txt\nA  new.txt\n");

  // The first failing entry ends the call; those before it stay added.
  writeFile(repo / "c.txt", "c\n");
  // c.txt is staged before missing.txt fails, so a failed call can still have changed the index.
  // The error must name missing.txt, not new2.txt, and message stays empty despite the partial
  // success.
  auto bad = tools().GitAdd(ctx_, {"repo", {"c.txt", "missing.txt", "new2.txt"}});
  EXPECT_THAT(bad->error_message, StartsWith("添加文件 missing.txt 失败: "));
  EXPECT_EQ(bad->message, "");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "D  a.txt\nA  c.txt\nA  new.txt\n");
  // Entries that leave the working tree are refused.
  writeFile(dir_ / "outside.txt", "secret\n");
  // The repository is base_/repo, so two steps up reach dir_, where outside.txt really exists. The
  // failure is therefore not just a missing file.
  EXPECT_THAT(tools().GitAdd(ctx_, {"repo", {"../../outside.txt"}})->error_message,
              StartsWith("添加文件 ../../outside.txt 失败: "));
  // "up/outside.txt" looks as if it stays in the working tree, and the link alone leads it out.
  // Checking the text for ".." would not catch this case.
  stdfs::create_symlink(dir_, repo / "up");
  EXPECT_THAT(tools().GitAdd(ctx_, {"repo", {"up/outside.txt"}})->error_message,
              StartsWith("添加文件 up/outside.txt 失败: "));
  // Same staged entries as before the two refusals. The link itself is listed as untracked, which
  // shows it was not staged along the way.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "D  a.txt\nA  c.txt\nA  new.txt\n?? up\n");
  expectFsckClean(repo);
}

// Our status codes as the porcelain's "XY path" lines.
std::vector<std::string> asPorcelain(const std::vector<FileStatusInfo>& files) {
  // Keys are the exact texts the tools report, so rewording a status there means changing it here
  // too.
  static const std::map<std::string, char> codes = {
      {"未修改", ' '}, {"未跟踪", '?'}, {"已添加", 'A'},   {"已复制", 'C'},
      {"已删除", 'D'}, {"已修改", 'M'}, {"已重命名", 'R'}, {"未合并", 'U'}};
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto code = [&](const std::string& text) {
      auto it = codes.find(text);
      // An unknown text is passed through unchanged, so the mismatch shows it in the failure
      // output instead of hiding it behind a placeholder.
      return it == codes.end() ? text : std::string(1, it->second);
    };
    // The staging column comes first, then the worktree column: "未修改" and "已修改" for a.txt become "
    // M a.txt", just as the porcelain writes it.
    out.push_back(code(f.staging) + code(f.worktree) + " " + f.path);
  }
  return out;
}

TEST_F(GitWorktreeTest, StatusAndDiffAgreeWithTheCli) {
  const stdfs::path repo =
      cliRepo("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}, {"d.txt", "d\n"}});
  auto clean = tools().GitStatus(ctx_, {"repo"});
  EXPECT_TRUE(clean->is_clean);
  EXPECT_EQ(clean->message, "工作区干净");
  EXPECT_TRUE(clean->files.empty());

  // One new file: untracked in both columns.
  writeFile(repo / "f.txt", "f\n");
  auto one = tools().GitStatus(ctx_, {"repo"});
  EXPECT_FALSE(one->is_clean);
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].path, "f.txt");
  EXPECT_EQ(one->files[0].staging, "未跟踪");
  EXPECT_EQ(one->files[0].worktree, "未跟踪");
  EXPECT_EQ(one->message, "有 1 个文件有变更");

  writeFile(repo / "e.txt", "e\n");
  git(repo, {"add", "e.txt"});               // staged new
  writeFile(repo / "a.txt", "a changed\n");  // modified, not staged
  stdfs::remove(repo / "b.txt");             // deleted, not staged
  writeFile(repo / "c.txt", "c changed\n");
  git(repo, {"add", "c.txt"});  // modified, staged
  writeFile(repo / "d.txt", "d changed\n");
  git(repo, {"add", "d.txt"});
  // Staged once and then changed again, d.txt must carry a code in both columns, "MM", and so
  // belongs to both change lists below.
  writeFile(repo / "d.txt", "d changed twice\n");  // staged and changed again
  writeFile(repo / "u/x.txt", "x\n");              // untracked folder
  auto st = tools().GitStatus(ctx_, {"repo"});
  ASSERT_EQ(st->error_message, "");
  EXPECT_FALSE(st->is_clean);
  // Entries are compared without regard to order, but paths must match exactly, so the untracked
  // folder has to appear as one entry "u/" and not as its file.
  EXPECT_THAT(asPorcelain(st->files),
              UnorderedElementsAreArray(lines(git(repo, {"status", "--porcelain"}))));
  // Seven entries: a, b, c, d, e and f.txt plus the folder u/. d.txt counts once although both its
  // columns are set.
  EXPECT_EQ(st->message, "有 7 个文件有变更");

  // The change lists name what `git diff --name-status` names, plus the
  // untracked entries, which show in both.
  struct DiffCase {
    bool cached;
    std::vector<std::string> cliArgs;
    const char* where;
  } diffs[] = {{true, {"diff", "--cached", "--name-status"}, "暂存区"},
               {false, {"diff", "--name-status"}, "工作区"}};
  for (const auto& c : diffs) {
    auto d = tools().GitDiff(ctx_, {"repo", c.cached});
    ASSERT_EQ(d->error_message, "");
    std::vector<std::string> got;
    for (const auto& f : d->diffs) {
      // Untracked entries are left out of the comparison because `git diff` doesn't list them.
      // Cached leaves c, d and e.txt; the working tree leaves a, b and d.txt.
      if (f.status != "未跟踪")
        got.push_back((f.status == "已修改"   ? "M"
                       : f.status == "已删除" ? "D"
                       : f.status == "已添加" ? "A"
                                              : f.status) +
                      "\t" + f.path);
    }
    EXPECT_THAT(got, UnorderedElementsAreArray(lines(git(repo, c.cliArgs)))) << c.where;
    // The count covers the whole list, untracked entries included, so it can be higher than the
    // number of lines the CLI prints.
    EXPECT_EQ(d->message, fmt::format("{}有 {} 个文件有变更", c.where, d->diffs.size()));
  }

  // Staged with no further change: nothing in the working tree's list.
  const stdfs::path two = cliRepo("two", {{"a.txt", "a\n"}});
  writeFile(two / "a.txt", "a2\n");
  git(two, {"add", "a.txt"});
  auto work = tools().GitDiff(ctx_, {"two", false});
  EXPECT_TRUE(work->diffs.empty());
  EXPECT_EQ(work->message, "工作区有 0 个文件有变更");
  auto cached = tools().GitDiff(ctx_, {"two", true});
  ASSERT_EQ(cached->diffs.size(), 1u);
  EXPECT_EQ(cached->diffs[0].path, "a.txt");
  EXPECT_EQ(cached->diffs[0].status, "已修改");
  EXPECT_EQ(cached->message, "暂存区有 1 个文件有变更");

  // A folder below the root is no repository of its own.
  auto sub = tools().GitStatus(ctx_, {"repo/u"});
  EXPECT_FALSE(sub->is_clean);
  EXPECT_THAT(sub->error_message, StartsWith("无法打开仓库: "));
  EXPECT_THAT(sub->error_message, HasSubstr("could not find repository"));
}

TEST_F(GitWorktreeTest, LogReadsCliHistory) {
  const stdfs::path repo = base_ / "repo";
  stdfs::create_directories(repo);
  git(repo, {"init", "-q"});
  // A repository without commits gives an error here, not an empty list.
  EXPECT_THAT(tools().GitLog(ctx_, {"repo", 0})->error_message, StartsWith("无法获取提交历史: "));
  // Commit i is dated start plus i hours, so no two share a time and newest-first order is
  // settled. Counting from a fixed number keeps the dates the same on each run.
  const long start = 1767000000;
  for (int i = 0; i < 25; ++i) {
    // Even numbers are Alice's and odd ones Bob's. The leading spaces and trailing newline are
    // there for the message check on the newest commit.
    cliCommit(repo, fmt::format("  commit {}\n\nbody {}\n", i, i), i % 2 ? "Bob" : "Alice",
              fmt::format("{} +0530", start + i * 3600));
  }
  // --date=format prints the author time in the commit's own zone, in the same layout as
  // commit_time, so whole lines can be compared as text.
  const auto cli =
      lines(git(repo, {"log", "--date=format:%Y-%m-%d %H:%M:%S", "--format=%H %an %ae %ad"}));
  // Must stop the test on failure: the slices below go up to cli.begin() + 25 and would run past
  // the end of a shorter list.
  ASSERT_EQ(cli.size(), 25u);
  auto asCli = [](const std::vector<CommitInfo>& commits) {
    std::vector<std::string> out;
    for (const auto& c : commits) {
      out.push_back(c.hash + " " + c.author + " " + c.email + " " + c.commit_time);
    }
    return out;
  };
  // Zero and negative limits mean the default of 10, and a limit above the history's length, 100
  // against 25, gives just what there is.
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 10}, {-3, 10}, {25, 25}, {100, 25}, {1, 1}};
  for (const auto& c : cases) {
    auto r = tools().GitLog(ctx_, {"repo", c.limit});
    ASSERT_EQ(r->error_message, "") << c.limit;
    EXPECT_EQ(asCli(r->commits), std::vector<std::string>(cli.begin(), cli.begin() + c.want))
        << c.limit;
    EXPECT_EQ(r->message, fmt::format("获取了 {} 条提交记录", c.want));
  }
  auto newest = tools().GitLog(ctx_, {"repo", 1})->commits.at(0);
  // Whitespace around the message is trimmed, while the blank line between subject and body is
  // kept.
  EXPECT_EQ(newest.message, "commit 24\n\nbody 24");
  EXPECT_EQ(newest.short_hash, newest.hash.substr(0, 7));
  // The author time in the zone the commit recorded (+05:30), not ours.
  EXPECT_EQ(newest.commit_time, "2025-12-30 14:50:00");

  // A merge: every commit once, in the CLI's order.
  git(repo, {"checkout", "-q", "-b", "side", "HEAD~3"});
  cliCommit(repo, "side work", "Carol", fmt::format("{} +0000", start + 30 * 3600));
  git(repo, {"checkout", "-q", "main"});
  // Both dates are fixed to hour 31, after the side commit at hour 30 and commit 24 at hour 24.
  // With the real clock the order would depend on when the test runs.
  git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"},
      {"GIT_COMMITTER_DATE=" + std::to_string(start + 31 * 3600) + " +0000",
       "GIT_AUTHOR_DATE=" + std::to_string(start + 31 * 3600) + " +0000"});
  auto merged = tools().GitLog(ctx_, {"repo", 100});
  ASSERT_EQ(merged->error_message, "");
  std::vector<std::string> hashes;
  for (const auto& c : merged->commits) hashes.push_back(c.hash);
  EXPECT_EQ(hashes, lines(git(repo, {"log", "--format=%H"})));
  // 25 commits on main, one on side and the merge itself make 27.
  EXPECT_EQ(hashes.size(), 27u);
  EXPECT_EQ(merged->commits.at(0).message, "merge side");
}

TEST_F(GitWorktreeTest, CleanRemovesWhatTheCliWouldRemove) {
  const stdfs::path outside = dir_ / "outside";
  writeFile(outside / "keep.txt", "keep\n");
  struct Case {
    bool directories;
    std::vector<std::string> cliArgs;
  } cases[] = {{false, {"clean", "-n"}}, {true, {"clean", "-nd"}}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh repository, repo0 and then repo1, because the real clean at the end
    // of a round deletes the files the next one needs.
    const std::string name = "repo" + std::to_string(n++);
    const stdfs::path repo = cliRepo(name, {{"tracked.txt", "t\n"}, {".gitignore", "*.log\n"}});
    writeFile(repo / "u1.txt", "u\n");
    writeFile(repo / "sub/u2.txt", "u\n");
    writeFile(repo / "app.log", "ignored\n");
    writeFile(repo / "newdir/x.txt", "x\n");
    writeFile(repo / "part/x.txt", "x\n");  // beside an ignored file: only the untracked parts
    writeFile(repo / "part/keep.log", "ignored\n");
    writeFile(repo / "part/deep/z.txt", "z\n");
    // One link to a folder and one to a file, both pointing out of the repository. Clean must
    // remove the links themselves and leave what they point to.
    stdfs::create_symlink(outside, repo / "outlink");
    stdfs::create_symlink(outside / "keep.txt", repo / "filelink");
    git(repo / "sub", {"init", "-q"});  // another repository: neither tool touches it
    std::vector<std::string> want;
    for (const auto& l : lines(git(repo, c.cliArgs))) {
      // "Would remove " is 13 characters long, so substr(13) leaves the path. Lines that start
      // differently are dropped.
      if (l.rfind("Would remove ", 0) == 0) want.push_back(l.substr(13));
    }
    // Checks the CLI's own list first, so that an empty or shortened list can't make the
    // comparisons below pass for nothing. The folder part/ can't go as a whole because it holds an
    // ignored file, so its untracked contents are named one by one.
    if (c.directories) {
      EXPECT_THAT(want, ::testing::IsSupersetOf({"newdir/", "part/x.txt", "part/deep/"}));
    } else {
      // outlink is listed even without directories: a link to a folder counts as a file here.
      EXPECT_THAT(want, UnorderedElementsAreArray({"u1.txt", "outlink", "filelink"}));
    }

    auto dry = tools().GitClean(ctx_, {name, true, c.directories});
    ASSERT_EQ(dry->error_message, "");
    EXPECT_THAT(dry->cleaned_files, UnorderedElementsAreArray(want)) << c.directories;
    EXPECT_EQ(dry->message, fmt::format("将要删除 {} 个未跟踪文件（干运行模式）", want.size()));
    // symlink_status looks at the link itself. A plain exists(path) would follow outlink and
    // filelink and answer for their targets.
    for (const auto& p : want) EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(repo / p))) << p;

    auto real = tools().GitClean(ctx_, {name, false, c.directories});
    ASSERT_EQ(real->error_message, "");
    EXPECT_THAT(real->cleaned_files, UnorderedElementsAreArray(want));
    EXPECT_EQ(real->message, fmt::format("成功清理 {} 个未跟踪文件", want.size()));
    for (const auto& p : want) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo / p))) << p;
    // Asking the CLI again shows that nothing it would remove is left over.
    EXPECT_EQ(git(repo, c.cliArgs).find("Would remove"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(repo / "app.log"));
    EXPECT_TRUE(stdfs::exists(repo / "part/keep.log"));
    EXPECT_TRUE(stdfs::exists(repo / "tracked.txt"));
    EXPECT_TRUE(stdfs::exists(repo / "sub/.git"));
    // The file both links lead to, one directly and one through its folder, must survive their
    // removal.
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep\n");
  }
}

TEST_F(GitWorktreeTest, RemoveTakesFilesOutOfIndexAndTree) {
  const stdfs::path repo =
      cliRepo("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"dir/c.txt", "c\n"}, {"d.txt", "d\n"}});
  EXPECT_EQ(tools().GitRemove(ctx_, {"repo", {}})->error_message, "请指定要移除的文件");
  // As with adding, entries are echoed and counted as given: "dir" is one entry, and the file
  // inside it leaves both the index and the disk.
  auto r = tools().GitRemove(ctx_, {"repo", {"a.txt", "dir"}});
  ASSERT_EQ(r->error_message, "");
  EXPECT_EQ(r->message, "成功从暂存区移除 2 个文件");
  EXPECT_THAT(r->removed_files, ElementsAre("a.txt", "dir"));
  EXPECT_EQ(git(repo, {"ls-files"}), "b.txt\nd.txt\n");
  EXPECT_FALSE(stdfs::exists(repo / "a.txt"));
  EXPECT_FALSE(stdfs::exists(repo / "dir/c.txt"));
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "D  a.txt\nD  dir/c.txt\n");

  // The first failing entry ends the call; those before it stay removed.
  auto bad = tools().GitRemove(ctx_, {"repo", {"b.txt", "nope.txt", "d.txt"}});
  EXPECT_THAT(bad->error_message, StartsWith("移除文件 nope.txt 失败: "));
  EXPECT_EQ(git(repo, {"ls-files"}), "d.txt\n");
  expectFsckClean(repo);
}

// Deletions staged by our tools or by the CLI, side by side: the same index,
// and our status shows what the porcelain shows.
TEST_F(GitWorktreeTest, DeletionsStageAndShowAsTheCliHasThem) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files files = {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {"sub/c.txt", "c\n"}};
  struct Case {
    const char* name;
    // Runs once on each of the two repositories, so it must depend on nothing but the folder it is
    // handed.
    std::function<void(const stdfs::path&)> change;
    std::vector<std::string> add;  // then staged by git_add / `git add`
  } cases[] = {
      {"rm_then_back",
       [](const stdfs::path& r) {
         git(r, {"rm", "-q", "a.txt"});
         writeFile(r / "a.txt", "back\n");
       },
       {}},
      {"add_deleted", [](const stdfs::path& r) { stdfs::remove(r / "a.txt"); }, {"a.txt"}},
      {"add_folder_with_deletion",
       [](const stdfs::path& r) { stdfs::remove(r / "sub/b.txt"); },
       {"sub"}},
      {"add_deleted_and_new",
       [](const stdfs::path& r) {
         // The listed path no longer exists on disk but is still tracked, so adding it stages the
         // deletion. That differs from a path that is neither on disk nor in the index, which is
         // an error.
         stdfs::remove(r / "sub/c.txt");
         writeFile(r / "n.txt", "n\n");
       },
       {"sub/c.txt", "n.txt"}},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // Two repositories with the same contents, so the only intended difference is who does the
    // staging.
    const stdfs::path ours = cliRepo(name + "_ours", files);
    const stdfs::path cli = cliRepo(name + "_cli", files);
    c.change(ours);
    c.change(cli);
    if (!c.add.empty()) {
      ASSERT_EQ(tools().GitAdd(ctx_, {name + "_ours", c.add})->error_message, "") << name;
      // "--" ends the options, so each entry after it is read as a path.
      std::vector<std::string> args = {"add", "--"};
      args.insert(args.end(), c.add.begin(), c.add.end());
      git(cli, args);
    }
    const auto want = lines(git(cli, {"status", "--porcelain"}));
    // The CLI reads both repositories here, which tests what git_add wrote to the index. The
    // asPorcelain check below then tests how git_status reads that index.
    EXPECT_EQ(lines(git(ours, {"status", "--porcelain"})), want) << name;
    auto st = tools().GitStatus(ctx_, {name + "_ours"});
    ASSERT_EQ(st->error_message, "") << name;
    EXPECT_THAT(asPorcelain(st->files), UnorderedElementsAreArray(want)) << name;
    // Counts status entries, not distinct paths: for rm_then_back it is 2.
    EXPECT_EQ(st->message, fmt::format("有 {} 个文件有变更", want.size())) << name;
  }
}

// A commit with nothing staged fails as `git commit` does, with its words,
// and makes no commit.
TEST_F(GitWorktreeTest, CommitWithNothingStagedFailsAsTheCliDoes) {
  struct Case {
    const char* name;
    bool committed;  // the repository has a first commit
    std::function<void(const stdfs::path&)> change;
    bool all;
  } cases[] = {
      {"clean", true, [](const stdfs::path&) {}, false},
      {"unstaged_change", true, [](const stdfs::path& r) { writeFile(r / "a.txt", "x\n"); }, false},
      {"untracked_only", true, [](const stdfs::path& r) { writeFile(r / "u.txt", "u\n"); }, false},
      {"all_with_untracked_only", true, [](const stdfs::path& r) { writeFile(r / "u.txt", "u\n"); },
       true},
      {"unborn_empty", false, [](const stdfs::path&) {}, false},
      {"unborn_untracked", false, [](const stdfs::path& r) { writeFile(r / "u.txt", "u\n"); },
       false},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    stdfs::path repo;
    if (c.committed) {
      repo = cliRepo(name, {{"a.txt", "a\n"}});
    } else {
      // Without a first commit, HEAD names a branch that doesn't exist yet, and git words its
      // refusal differently there.
      repo = base_ / name;
      stdfs::create_directories(repo);
      git(repo, {"init", "-q"});
    }
    c.change(repo);
    // On an unborn branch this prints nothing and returns an error code, so the comparison at the
    // end is between two empty outputs. runGit hands back the code and both streams for such
    // expected failures.
    const CliResult head = runGit(repo, {"rev-parse", "-q", "--verify", "HEAD"});
    // Ours runs first and the CLI then faces the same repository, which works because a refused
    // commit leaves nothing for the CLI to commit either.
    auto ours = tools().GitCommit(ctx_, {name, "msg", "", "", c.all});
    std::vector<std::string> args = {"commit", "-m", "msg"};
    if (c.all) args.push_back("-a");
    // The identity is set so that the CLI gets as far as finding nothing to commit, and doesn't
    // stop earlier over a missing name or email.
    const CliResult cli = runGit(repo, args,
                                 {"GIT_AUTHOR_NAME=x", "GIT_AUTHOR_EMAIL=x@example.invalid",
                                  "GIT_COMMITTER_NAME=x", "GIT_COMMITTER_EMAIL=x@example.invalid"});
    // Exit code 1 is git's answer for nothing to commit. Another code would mean that the CLI
    // failed for a different reason, and its text would be no model for ours.
    ASSERT_EQ(cli.code, 1) << name << ": " << cli.out << cli.err;
    const auto said = lines(cli.out);
    ASSERT_FALSE(said.empty()) << name;
    // `git commit` prints a status summary first and its verdict on the last line, such as
    // "nothing to commit, working tree clean". The tool has to pick the same wording for each
    // state, not one fixed sentence.
    EXPECT_EQ(ours->error_message, "提交失败: " + said.back()) << name;
    EXPECT_TRUE(ours->commit_hash.empty()) << name;
    // HEAD must resolve to the same output as before, so neither attempt has added a commit.
    EXPECT_EQ(runGit(repo, {"rev-parse", "-q", "--verify", "HEAD"}).out, head.out) << name;
  }
}

}  // namespace
}  // namespace vantrel::tools::git
