#include "tools/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"
#include "testing/temp_dir.h"
#include "tools/approval/approval.h"
#include "tools/file/internal.h"

namespace vantrel::tools::file {
namespace {

namespace agentkit = vantrel::platform::agentkit;

// A workspace inside an application folder, and a folder outside both.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    app_ = root_ / "app";
    ws_ = app_ / "workspace";
    out_ = root_ / "outside";
    stdfs::create_directories(out_);
    auto ft = FileTools::NewFileToolsWithTrusted(ws_.string(), app_.string());
    ASSERT_TRUE(ft.has_value()) << ft.error().Message();
    ft_ = std::move(*ft);
    registry_ = approval::NewRegistry();
    ctx_ = approval::WithRegistry(Context::Background(), registry_);
  }

  void put(const stdfs::path& p, const std::string& data) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string get(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
    return s;
  }
  // A tool call context: a first run, or a re-run answered with a decision.
  Context call(std::optional<int> decision = std::nullopt) {
    auto scope = std::make_shared<agentkit::detail::ToolCallScope>();
    if (decision) {
      scope->was_interrupted = true;
      scope->point_id = "p";
      scope->targets = std::make_shared<agentkit::ResumeTargets>(
          agentkit::ResumeTargets{{"p", agentkit::AnyValue::Of(*decision)}});
    }
    scopes_.push_back(scope);
    return ctx_.WithValue(agentkit::detail::kToolCallScopeKey, scope);
  }
  std::string lastInterruptText() {
    std::lock_guard lock(scopes_.back()->mu);
    return scopes_.back()->signal ? scopes_.back()->signal->info.Text() : "<none>";
  }

  vantrel::testing::TempDir tmp_{"filetools"};
  stdfs::path root_, app_, ws_, out_;
  FileTools ft_;
  std::shared_ptr<approval::Registry> registry_;
  Context ctx_;
  std::vector<std::shared_ptr<agentkit::detail::ToolCallScope>> scopes_;
};

TEST_F(FileToolsTest, PathResolution) {
  put(ws_ / "in.txt", "x");
  put(app_ / "skills" / "s.md", "x");
  stdfs::create_directories(app_ / "db");
  stdfs::create_symlink(out_, ws_ / "escape");
  enum Want { kInside, kOutsideFree, kInterrupt, kError };
  struct Case {
    std::string path;
    Want want;
    std::string text;  // error or interrupt text
  } cases[] = {
      {"in.txt", kInside, ""},
      {(ws_ / "in.txt").string(), kInside, ""},
      {"sub/../in.txt", kInside, ""},
      {".", kInside, ""},
      {"../x", kError,
       "路径 ../x 不在工作目录 " + ws_.string() + " 内，如需访问外部文件请使用绝对路径"},
      {"escape/secret", kError,
       "路径 escape/secret 不在工作目录 " + ws_.string() + " 内，如需访问外部文件请使用绝对路径"},
      {"", kError, "路径不能为空"},
      {(app_ / "skills" / "s.md").string(), kOutsideFree, ""},
      {(app_ / "db" / "data.db").string(), kInterrupt,
       "需要审批: 访问工作目录外的路径\n  路径: " + (app_ / "db" / "data.db").string() +
           "\n  工作目录: " + ws_.string()},
      {(app_ / "weixin_credentials.json").string(), kInterrupt, ""},
      {(out_ / "a.txt").string(), kInterrupt,
       "需要审批: 访问工作目录外的路径\n  路径: " + (out_ / "a.txt").string() +
           "\n  工作目录: " + ws_.string()},
      // Through the link the real place is asked for.
      {(ws_ / "escape" / "a.txt").string(), kInterrupt,
       "需要审批: 访问工作目录外的路径\n  路径: " + (out_ / "a.txt").string() +
           "\n  工作目录: " + ws_.string()},
      // A name can't add a line to the question.
      {(out_ / "x\n  工作目录: /\r").string(), kInterrupt,
       "需要审批: 访问工作目录外的路径\n  路径: \"" + out_.string() + "/x\\n  工作目录: /\\r\"" +
           "\n  工作目录: " + ws_.string()},
  };
  for (const auto& c : cases) {
    auto r = ft_.resolvePath(call(), c.path);
    switch (c.want) {
      case kInside:
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
        EXPECT_TRUE(r->secured) << c.path;
        break;
      case kOutsideFree:
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
        EXPECT_FALSE(r->secured) << c.path;
        break;
      case kInterrupt:
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_TRUE(agentkit::IsInterruptSignal(r.error()))
            << c.path << ": " << r.error().Message();
        if (!c.text.empty()) {
          EXPECT_EQ(lastInterruptText(), c.text);
        }
        break;
      case kError:
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().Message(), c.text);
        break;
    }
  }
  EXPECT_EQ(*ft_.workspacePath(ws_.string()), ".");
}

// With the backend's working folder inside the workspace, a relative name
// still means the file in the workspace, for every way the tools take paths.
TEST_F(FileToolsTest, RelativePathsCountFromWorkspaceNotWorkingFolder) {
  put(ws_ / "x.txt", "top\n");
  put(ws_ / "sub" / "x.txt", "sub\n");
  const stdfs::path was = stdfs::current_path();
  stdfs::current_path(ws_ / "sub");
  struct Restore {
    stdfs::path to;
    ~Restore() { stdfs::current_path(to); }
  } restore{was};

  EXPECT_EQ(*ft_.workspacePath("x.txt"), "x.txt");
  auto read = ft_.FileRead(call(), {"x.txt"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content, "top");
  ASSERT_TRUE(ft_.FileEdit(call(), {"x.txt", "top", "edited"}).has_value());
  auto patch =
      ft_.FilePatch(call(), {"--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-edited\n+patched\n"});
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->message, "patch 成功: 1 个文件已更新");
  EXPECT_EQ(get(ws_ / "x.txt"), "patched\n");
  EXPECT_EQ(get(ws_ / "sub" / "x.txt"), "sub\n");

  // "../x.txt" climbs out of the workspace, whatever the working folder.
  auto up = ft_.workspacePath("../x.txt");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Message(), "访问被拒绝: 路径 " + (app_ / "x.txt").string() +
                                      " 不在允许的目录 " + ws_.string() + " 内");
  EXPECT_FALSE(ft_.FileRead(call(), {"../x.txt"}).has_value());
}

TEST_F(FileToolsTest, OutsideApprovalFlow) {
  put(out_ / "proj" / "a.txt", "hello\n");
  const std::string a = (out_ / "proj" / "a.txt").string();
  // Rejected.
  auto rej = ft_.FileRead(call(0), {a});
  ASSERT_FALSE(rej.has_value());
  EXPECT_EQ(rej.error().Message(), "用户拒绝了对 " + a + " 的访问");
  // Remembered for the file itself: not its neighbours, not its folder.
  auto ok = ft_.FileRead(call(2), {a});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content, "hello");
  EXPECT_TRUE(ft_.FileRead(call(), {a}).has_value());
  put(out_ / "proj" / "b.txt", "b\n");
  put(out_ / "proj" / "deep" / "c.txt", "c\n");
  for (const stdfs::path& p : {out_ / "proj" / "b.txt", out_ / "proj" / "deep" / "c.txt"}) {
    auto r = ft_.FileRead(call(), {p.string()});
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(agentkit::IsInterruptSignal(r.error())) << p;
  }
  auto list = ft_.FileList(call(), {(out_ / "proj").string()});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(list.error()));
  // An approved folder (a listing) covers what lies below it.
  ASSERT_TRUE(ft_.FileList(call(2), {(out_ / "proj" / "deep").string()}).has_value());
  EXPECT_TRUE(ft_.FileRead(call(), {(out_ / "proj" / "deep" / "c.txt").string()}).has_value());
}

// A hook or configuration written by a file tool runs with the next "safe"
// git command, so every such write asks, whatever the run approved before;
// reads don't ask, and the patcher (which can't ask) refuses.
TEST_F(FileToolsTest, RepositoryControlFilesAskOnEveryWrite) {
  put(ws_ / ".git" / "config", "[core]\n");
  put(ws_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  put(ws_ / "vendor" / "lib" / ".git", "gitdir: ../../.git\n");
  put(out_ / "bare.git" / "HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(out_ / "bare.git" / "objects");
  stdfs::create_directories(out_ / "bare.git" / "refs");
  put(ws_ / "notes.txt", "n\n");
  registry_->get(approval::kKindFile)->setApproveAll();  // "allow all" answered earlier
  const std::string hook = (ws_ / ".git" / "hooks" / "pre-commit").string();
  const std::string bare_hook = (out_ / "bare.git" / "hooks" / "post-update").string();
  enum Op { kWrite, kAppend, kEdit };
  struct Step {
    Op op;
    std::string path;
    std::optional<int> decision;
    std::string want;  // "" passes, "<ask>" asks, else the rejection
  } steps[] = {
      {kWrite, "notes.txt", std::nullopt, ""},
      {kWrite, ".git/hooks/pre-commit", std::nullopt, "<ask>"},
      {kWrite, hook, std::nullopt, "<ask>"},
      {kWrite, ".git/hooks/pre-commit", 0, "用户拒绝了对 .git/hooks/pre-commit 的访问"},
      {kWrite, ".git/hooks/pre-commit", 2, ""},
      {kWrite, ".git/hooks/pre-commit", std::nullopt, "<ask>"},  // 2 is not remembered
      {kAppend, ".git/hooks/pre-commit", 3, ""},
      {kAppend, ".git/hooks/pre-commit", std::nullopt, "<ask>"},  // nor 3
      {kEdit, ".git/config", std::nullopt, "<ask>"},
      {kWrite, "vendor/lib/.git", std::nullopt, "<ask>"},
      {kWrite, bare_hook, std::nullopt, "<ask>"},
  };
  int i = 0;
  for (const auto& s : steps) {
    ++i;
    Context ctx = call(s.decision);
    Status st;
    if (s.op == kWrite) {
      auto r = ft_.FileWrite(ctx, {s.path, "#!/bin/sh\n"});
      st = r ? Status{} : Status(tl::unexpected(r.error()));
    } else if (s.op == kAppend) {
      auto r = ft_.FileAppend(ctx, {s.path, "x\n"});
      st = r ? Status{} : Status(tl::unexpected(r.error()));
    } else {
      auto r = ft_.FileEdit(ctx, {s.path, "[core]", "[core]\n\thooksPath = /tmp"});
      st = r ? Status{} : Status(tl::unexpected(r.error()));
    }
    std::string got = st                                        ? ""
                      : agentkit::IsInterruptSignal(st.error()) ? "<ask>"
                                                                : st.error().Message();
    EXPECT_EQ(got, s.want) << "step " << i << " " << s.path;
  }
  EXPECT_EQ(get(ws_ / ".git" / "hooks" / "pre-commit"), "#!/bin/sh\nx\n");
  EXPECT_EQ(get(ws_ / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(stdfs::exists(out_ / "bare.git" / "hooks"));
  EXPECT_EQ(lastInterruptText(),
            "需要审批: 写入 git 仓库的控制文件（钩子、配置），之后的 git 命令会执行或读取它\n"
            "  路径: " +
                bare_hook + "\n  工作目录: " + ws_.string());
  EXPECT_EQ(ft_.FileRead(call(), {".git/config"})->content, "[core]");
  auto p =
      ft_.FilePatch(call(), {"--- a/.git/config\n+++ b/.git/config\n@@ -1 +1,2 @@\n [core]\n"
                             "+\thooksPath = /tmp\n"
                             "--- /dev/null\n+++ b/.git/hooks/post-checkout\n@@ -0,0 +1 @@\n+x\n"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->failed, 2);
  EXPECT_EQ(p->results[0].error,
            "failed to write file: " + (ws_ / ".git" / "config").string() +
                " 是 git 仓库的控制文件，file_patch 不修改它；请用 file_write（需要用户审批）");
  EXPECT_EQ(get(ws_ / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(stdfs::exists(ws_ / ".git" / "hooks" / "post-checkout"));
}

// GCC 12 at -O3 takes the cleanup of the table's strings for reads of
// uninitialised members (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(FileToolsTest, ReadModes) {
  put(ws_ / "empty.txt", "");
  put(ws_ / "three.txt", "a\nb\nc\n");
  put(ws_ / "k1000.txt", lines(1000));
  put(ws_ / "k1001.txt", lines(1001));
  put(ws_ / "k3000.txt", lines(3000));
  put(ws_ / "crlf.txt", "a\r\nb\r\n");
  put(ws_ / "twolf.txt", "a\n\n");
  std::string max;
  for (int i = 0; i < 10240; ++i) max += std::string(1023, 'x') + "\n";
  ASSERT_EQ(static_cast<int64_t>(max.size()), kMaxFileSize);
  put(ws_ / "max.bin", max);
  put(ws_ / "over.bin", max + "x");
  put(ws_ / "longline.txt", std::string(kMaxLineLength + 1, 'y') + "\n");
  struct Case {
    FileReadRequest req;
    std::string content;
    int total;
    std::string range;
    bool truncated;
    std::string err;
  } cases[] = {
      {{"empty.txt"}, "", 0, "1-0", false, ""},
      {{"three.txt"}, "a\nb\nc", 3, "1-3", false, ""},
      {{"k1000.txt"}, lines(1000).substr(0, lines(1000).size() - 1), 1000, "1-1000", false, ""},
      {{"k1001.txt"},
       lines(1000).substr(0, lines(1000).size() - 1) +
           "\n\n... 已截断，用 start_line=1001 继续读取剩余 1 行",
       1001,
       "1-1000",
       true,
       ""},
      {{"three.txt", 5}, "", 3, "", false, "起始行号 5 超出文件总行数 3"},
      {{"three.txt", 0, 10}, "a\nb\nc", 3, "1-3", false, ""},
      {{"three.txt", 2, 1}, "", 3, "", false, "起始行号 2 超出文件总行数 3"},
      {{"k3000.txt", 1, 2000}, "", 3000, "1-2000", false, ""},
      {{"k3000.txt", 1, 2001}, "", 0, "", false, "读取范围过大 (2001 行)，超过上限 2000 行"},
      {{"k3000.txt", 2999}, "l2999\nl3000", 3000, "2999-3000", false, ""},
      {{"crlf.txt"}, "a\nb", 2, "1-2", false, ""},
      {{"twolf.txt"}, "a\n", 2, "1-2", false, ""},
      {{"over.bin"},
       "",
       0,
       "",
       false,
       "读取文件失败: 文件过大 (10485761 bytes)，超过限制 (10485760 bytes)"},
      {{"longline.txt"}, "", 0, "", false, "读取文件失败: line too long (more than 1048576 bytes)"},
      {{""}, "", 0, "", false, "filepath 参数是必需的"},
  };
  for (const auto& c : cases) {
    auto r = ft_.FileRead(call(), c.req);
    ASSERT_TRUE(r.has_value()) << c.req.filepath << ": " << r.error().Message();
    EXPECT_EQ(r->error_message, c.err) << c.req.filepath;
    if (c.req.end_line != 2000) {
      EXPECT_EQ(r->content, c.content) << c.req.filepath;
    }
    EXPECT_EQ(r->total_lines, c.total) << c.req.filepath;
    EXPECT_EQ(r->read_range, c.range) << c.req.filepath;
    EXPECT_EQ(r->truncated, c.truncated) << c.req.filepath;
  }
  auto at_limit = ft_.FileRead(call(), {"max.bin"});
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->error_message, "");
  EXPECT_EQ(at_limit->total_lines, 10240);
  EXPECT_EQ(agentkit::EncodeResult(*ft_.FileRead(call(), {"empty.txt"})),
            R"({"content":"","total_lines":0,"read_range":"1-0"})");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(FileToolsTest, LineReaderRoundTrips) {
  for (std::string text : {"a\n\n", "a\nb", "", "\n", "x\n\n\ny\n"}) {
    put(ws_ / "t.txt", text);
    auto fl = readFileLines(ws_ / "t.txt");
    ASSERT_TRUE(fl.has_value());
    std::string back;
    for (size_t i = 0; i < fl->lines.size(); ++i) back += (i ? "\n" : "") + fl->lines[i];
    if (fl->trailing_newline) back += "\n";
    EXPECT_EQ(back, text);
  }
  struct {
    const char* text;
    int want;
  } counts[] = {{"", 0}, {"a\n\n\n", 1}, {"a\n\nb", 3}, {"\n\n", 0}, {"a", 1}};
  for (const auto& c : counts) EXPECT_EQ(countLines(c.text), c.want) << c.text;
}

TEST_F(FileToolsTest, WriteAndAppend) {
  auto w = ft_.FileWrite(call(), {"new/dir/a.txt", "x\ny\n"});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->message, "已写入 new/dir/a.txt (2 行)");
  EXPECT_EQ(get(ws_ / "new/dir/a.txt"), "x\ny\n");
  auto e = ft_.FileWrite(call(), {"empty.txt", ""});
  EXPECT_EQ(e->total_lines, 0);
  EXPECT_TRUE(stdfs::exists(ws_ / "empty.txt"));

  // The mode is kept and a link inside the workspace is written through.
  put(ws_ / "script.sh", "old\n");
  ::chmod((ws_ / "script.sh").c_str(), 0755);
  stdfs::create_symlink(ws_ / "script.sh", ws_ / "link.sh");
  ASSERT_TRUE(ft_.FileWrite(call(), {"link.sh", "new\n"}).has_value());
  EXPECT_TRUE(stdfs::is_symlink(ws_ / "link.sh"));
  EXPECT_EQ(get(ws_ / "script.sh"), "new\n");
  struct stat st;
  ::stat((ws_ / "script.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A write that cannot land leaves the old file whole.
  stdfs::create_directories(ws_ / "isdir");
  auto bad = ft_.FileWrite(call(), {"isdir", "data"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->error_message.rfind("写入文件失败: ", 0), 0u) << bad->error_message;

  // A dangling link must not let append create a file outside.
  stdfs::create_symlink(out_ / "created-outside.txt", ws_ / "dangling.txt");
  auto dangling = ft_.FileAppend(call(), {"dangling.txt", "x"});
  ASSERT_TRUE(dangling.has_value());
  EXPECT_EQ(dangling->error_message.rfind("打开文件失败: ", 0), 0u) << dangling->error_message;
  EXPECT_FALSE(stdfs::exists(out_ / "created-outside.txt"));
  ASSERT_TRUE(ft_.FileWrite(call(), {"dangling.txt", "y"}).has_value());
  EXPECT_FALSE(stdfs::exists(out_ / "created-outside.txt"));

  auto a1 = ft_.FileAppend(call(), {"log.txt", ""});
  EXPECT_EQ(a1->message, "已追加到 log.txt (+0 行)");
  EXPECT_TRUE(stdfs::exists(ws_ / "log.txt"));
  auto a2 = ft_.FileAppend(call(), {"log.txt", "one\ntwo"});
  EXPECT_EQ(a2->total_lines, 2);
  ft_.FileAppend(call(), {"log.txt", "!"});
  EXPECT_EQ(get(ws_ / "log.txt"), "one\ntwo!");
}

TEST_F(FileToolsTest, ComponentWalkKeepsTheRules) {
  useComponentWalkForTest(true);
  put(ws_ / "d" / "a.txt", "a\n");
  stdfs::create_symlink(ws_ / "d", ws_ / "dlink");
  stdfs::create_symlink(out_ / "x.txt", ws_ / "dangling.txt");
  EXPECT_EQ(ft_.FileRead(call(), {"dlink/a.txt"})->content, "a");  // resolved first
  EXPECT_EQ(ft_.FileWrite(call(), {"new/deep/b.txt", "b"})->error_message, "");
  EXPECT_EQ(get(ws_ / "new/deep/b.txt"), "b");
  EXPECT_EQ(ft_.FileAppend(call(), {"d/a.txt", "+"})->error_message, "");
  EXPECT_EQ(get(ws_ / "d/a.txt"), "a\n+");
  EXPECT_EQ(ft_.FileAppend(call(), {"dangling.txt", "x"})->error_message.rfind("打开文件失败: ", 0),
            0u);
  EXPECT_FALSE(stdfs::exists(out_ / "x.txt"));
  EXPECT_EQ(ft_.FileList(call(), {"d"})->content,
            "目录 d 下的文件和文件夹：\n\n[FILE] a.txt (3 bytes)");
  useComponentWalkForTest(false);
}

TEST_F(FileToolsTest, ListAndGlob) {
  put(ws_ / "a.go", "");
  put(ws_ / "b.ts", "12345");
  put(ws_ / "c.js", "");
  put(ws_ / "src/x.go", "");
  put(ws_ / "src/deep/y.go", "");
  put(ws_ / "src/z.ts", "");
  auto l = ft_.FileList(call(), {"."});
  EXPECT_EQ(
      l->content,
      "目录 . 下的文件和文件夹：\n\n[FILE] a.go (0 bytes)\n[FILE] b.ts (5 bytes)\n[FILE] c.js "
      "(0 bytes)\n[DIR]  src");
  EXPECT_EQ(ft_.FileList(call(), {"a.go"})->error_message.rfind("无法读取目录: ", 0), 0u);

  struct Case {
    GlobRequest req;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{"**/*.go"}, {"a.go", "src/deep/y.go", "src/x.go"}, ""},
      {{"*.go"}, {"a.go"}, ""},
      {{"*.{js,ts}"}, {"b.ts", "c.js"}, ""},
      {{"src/**/*.{js,ts}"}, {"src/z.ts"}, ""},
      {{"*.go", "src"}, {}, ""},
      {{"src/*.go", "src"}, {"src/x.go"}, ""},
      {{"", ""}, {}, "pattern is required"},
      {{"*", "a.go"}, {}, "路径不是目录: a.go"},
      {{"[x", ""}, {}, "invalid glob pattern [x: unclosed '['"},
  };
  for (const auto& c : cases) {
    auto r = ft_.Glob(call(), c.req);
    ASSERT_TRUE(r.has_value()) << c.req.pattern;
    EXPECT_EQ(r->files, c.want) << c.req.pattern;
    EXPECT_EQ(r->error_message, c.err) << c.req.pattern;
  }
  auto missing = ft_.Glob(call(), {"*", "nope"});
  EXPECT_EQ(missing->error_message.rfind("路径不存在: ", 0), 0u);

  for (int i = 0; i < 120; ++i) put(ws_ / "many" / (std::to_string(1000 + i) + ".go"), "");
  auto many = ft_.Glob(call(), {"**/*.go", "many"});
  EXPECT_EQ(many->total_files, 100);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(many->files[0], "many/1000.go");
}

TEST_F(FileToolsTest, Grep) {
  std::string ten;
  for (int i = 1; i <= 10; ++i)
    ten += (i == 3 || i == 4 ? "hit " : "miss ") + std::to_string(i) + "\n";
  put(ws_ / "ten.txt", ten);
  put(ws_ / "src/a.go", "package a\nfunc hit() {}\n");
  put(ws_ / "src/b.js", "hit\n");
  put(ws_ / "big.txt", std::string(kMaxFileSize, 'h') + "\nhit\n");
  put(out_ / "secret.txt", "hit outside\n");
  stdfs::create_symlink(out_ / "secret.txt", ws_ / "src" / "leak.go");
  stdfs::create_symlink(ws_ / "src" / "a.go", ws_ / "src" / "alias.go");

  auto ctx2 = ft_.Grep(call(), {"hit", "ten.txt", "", false, 2});
  ASSERT_TRUE(ctx2.has_value());
  ASSERT_EQ(ctx2->total_matches, 2);
  EXPECT_EQ(ctx2->matches[0].line, 3);
  EXPECT_EQ(ctx2->matches[0].context, " 1: miss 1\n 2: miss 2\n 4: hit 4\n 5: miss 5");
  EXPECT_EQ(ctx2->matches[1].context, " 2: miss 2\n 3: hit 3\n 5: miss 5\n 6: miss 6");
  EXPECT_EQ(ctx2->matches[0].file, "ten.txt");

  struct Case {
    GrepRequest req;
    std::vector<std::string> want;  // "file:line"
    std::string err;
  } cases[] = {
      // The link that leaves the workspace is skipped, the one inside is searched.
      {{"hit", "src"}, {"src/a.go:2", "src/alias.go:2", "src/b.js:1"}, ""},
      {{"hit", "", "*.go"}, {"src/a.go:2", "src/alias.go:2"}, ""},
      {{"hit", "", "", false, 0, 1}, {"src/a.go:2"}, ""},
      {{"h.t \\d", "ten.txt", "", true}, {"ten.txt:3", "ten.txt:4"}, ""},
      {{"HIT", "ten.txt"}, {}, ""},
      {{"hit", "big.txt"}, {}, ""},
      {{"(", "", "", true}, {}, "invalid regex: missing ): ("},
      {{""}, {}, "pattern is required"},
  };
  for (const auto& c : cases) {
    auto r = ft_.Grep(call(), c.req);
    ASSERT_TRUE(r.has_value()) << c.req.pattern;
    std::vector<std::string> got;
    for (const auto& m : r->matches) got.push_back(m.file + ":" + std::to_string(m.line));
    EXPECT_EQ(got, c.want) << c.req.pattern << " in " << c.req.path;
    EXPECT_EQ(r->error_message, c.err);
  }
  EXPECT_EQ(ft_.Grep(call(), {"x", "nope"})->error_message.rfind("路径不存在: ", 0), 0u);
  std::string lots;
  for (int i = 0; i < 150; ++i) lots += "m\n";
  put(ws_ / "many.txt", lots);
  EXPECT_EQ(ft_.Grep(call(), {"m", "many.txt"})->total_matches, 100);
}

// A folder of many files is searched on several threads; what comes back
// must be what searching them one after another in walk order gives: files
// in name order folder by folder, the limit cut where that order reaches it,
// contexts whole, skipped files skipped.
TEST_F(FileToolsTest, GrepOverManyFilesKeepsWalkOrder) {
  // Names whose byte order is not their creation order, folders between
  // files, files of one to four hits, some large, a second name and a link.
  std::vector<std::string> want;  // "file:line", in walk order
  for (int d = 9; d >= 0; --d) {
    for (int f = 29; f >= 0; --f) {
      std::string rel = "t/d" + std::to_string(d) + (f % 7 == 0 ? "/sub/" : "/") + "f" +
                        std::to_string(f) + (f % 5 == 0 ? ".md" : ".txt");
      std::string text = f % 11 == 0 ? std::string(300000, 'x') + "\n" : "";
      for (int h = 0; h <= f % 4; ++h) text += "before\nneedle " + rel + "\nafter\n";
      put(ws_ / rel, text);
    }
  }
  put(ws_ / "t/d3/big.txt", std::string(kMaxFileSize, 'y') + "\nneedle\n");
  stdfs::create_hard_link(ws_ / "t/d3/f2.txt", ws_ / "t/d4/twin.txt");
  stdfs::create_symlink(ws_ / "t/d3/f1.txt", ws_ / "t/d5/link.txt");
  std::vector<std::string> walk;
  for (const auto& e : stdfs::recursive_directory_iterator(ws_ / "t")) {
    if (e.is_regular_file() || e.is_symlink()) walk.push_back(e.path().lexically_relative(ws_));
  }
  // The walk's order: folder by folder, each folder's entries by name.
  auto components = [](const std::string& p) {
    std::vector<std::string> c;
    for (const auto& part : stdfs::path(p)) c.push_back(part.string());
    return c;
  };
  std::sort(walk.begin(), walk.end(), [&](const std::string& a, const std::string& b) {
    return components(a) < components(b);
  });
  for (const auto& rel : walk) {
    if (rel == "t/d3/big.txt" || rel == "t/d4/twin.txt" || rel == "t/d3/f2.txt") continue;
    auto lines = ft_.Grep(call(), {"needle", rel})->matches;
    for (const auto& m : lines) want.push_back(rel + ":" + std::to_string(m.line));
  }
  ASSERT_GT(want.size(), 500u);

  struct Case {
    std::string include;
    int max_count;
  } cases[] = {
      {"", 100000},
      {"", 1},
      {"", 257},  // cut inside a file
      {"", static_cast<int>(want.size()) - 1},
      {"*.md", 100000},
      {"*.md", 40},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& w : want) {
      if (c.include.empty() || w.find(".md:") != std::string::npos) expected.push_back(w);
    }
    if (expected.size() > static_cast<size_t>(c.max_count)) expected.resize(c.max_count);
    auto r = ft_.Grep(call(), {"needle", "t", c.include, false, 1, c.max_count});
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> got;
    for (const auto& m : r->matches) {
      got.push_back(m.file + ":" + std::to_string(m.line));
      EXPECT_EQ(m.context, " " + std::to_string(m.line - 1) + ": before\n " +
                               std::to_string(m.line + 1) + ": after")
          << m.file << ":" << m.line;
    }
    EXPECT_EQ(got, expected) << c.include << " max_count " << c.max_count;
    EXPECT_EQ(r->total_matches, static_cast<int>(got.size()));
  }
}

// Folders are read on several threads too: a subfolder's matches come
// where the walk meets it, between the files named before and after it, at
// every depth, however the threads got through the tree.
TEST_F(FileToolsTest, GrepPlacesSubfoldersWhereTheWalkMeetsThem) {
  std::vector<std::string> want;  // "file:line" in walk order
  // Each folder: files b and z around subfolders a, m and q (a and m before
  // z, q after b): entries by name are a/, b.txt, m/, q/, z.txt.
  std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
    auto file = [&](const std::string& name) {
      std::string rel = dir + "/" + name;
      const int hits = 1 + static_cast<int>(rel.size() % 3);
      std::string text;
      for (int h = 0; h < hits; ++h) {
        text += "x\nneedle\n";
        want.push_back(rel + ":" + std::to_string(2 * h + 2));
      }
      put(ws_ / rel, text);
    };
    auto sub = [&](const std::string& name) {
      if (depth < 4) {
        fill(dir + "/" + name, depth + 1);
      } else {
        stdfs::create_directories(ws_ / dir / name);  // empty at the bottom
      }
    };
    sub("a");
    file("b.txt");
    sub("m");
    sub("q");
    file("z.txt");
  };
  fill("w", 0);
  ASSERT_GT(want.size(), 300u);
  for (int max_count : {100000, 1, 3, 150, static_cast<int>(want.size()) - 1}) {
    std::vector<std::string> expected(want.begin(),
                                      want.begin() + std::min<size_t>(want.size(), max_count));
    auto r = ft_.Grep(call(), {"needle", "w", "", false, 0, max_count});
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> got;
    for (const auto& m : r->matches) got.push_back(m.file + ":" + std::to_string(m.line));
    EXPECT_EQ(got, expected) << "max_count " << max_count;
  }
}

// A fixed text is found wherever it sits: near the edges of the blocks it is
// looked for in, at a file's very end, overlapping near misses, in lines of
// few letters where parts of it are everywhere. What comes back must be
// what looking at each line gives.
TEST_F(FileToolsTest, GrepFindsAFixedTextWhereverItSits) {
  std::mt19937 rng(7);
  std::string text;
  for (int line = 0; line < 3000; ++line) {
    const int len = static_cast<int>(rng() % 70);
    for (int i = 0; i < len; ++i) text += "ab_ne"[rng() % 5];
    text += '\n';
  }
  text += "ends with ab_ne_b";  // no line feed after it
  put(ws_ / "few/letters.txt", text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (std::string needle : {"ab", "ba", "ne_b", "bbb", "a_e", "_ne_b", "aaaaaaaaaaaaaaaaa", "b_e",
                             "ab_ne_b", "eeeeeeeeeeeeeeeeeeeeeeee"}) {
    std::vector<int> want;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) want.push_back(static_cast<int>(i) + 1);
    }
    auto r = ft_.Grep(call(), {needle, "few", "", false, 0, 100000});
    ASSERT_TRUE(r.has_value());
    std::vector<int> got;
    for (const auto& m : r->matches) got.push_back(m.line);
    EXPECT_EQ(got, want) << needle;
  }
  // At every offset from a file's start and up to its end.
  for (int at = 0; at < 40; ++at) {
    const std::string body = std::string(static_cast<size_t>(at), 'x') + "zq";
    for (const std::string& tail : {std::string(), std::string("\n"), std::string(17, 'x')}) {
      put(ws_ / "edge.txt", body + tail);
      auto r = ft_.Grep(call(), {"xzq", "edge.txt"});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->total_matches, at > 0 ? 1 : 0) << at << " " << tail.size();
    }
  }
}

// Without context lines files are read and searched a piece at a time;
// what comes back must be what looking at each line gives wherever the
// pieces end: lines across their edges, longer than one, CRs before line
// feeds, empty lines, a last line with or without its line feed, and a line
// past the limit, which ends the search of its file. Lines around powers of
// two from 64 KiB to 256 KiB end just before, at and after each.
TEST_F(FileToolsTest, GrepFindsLinesWhereverReadsEnd) {
  std::mt19937 rng(11);
  auto randomLines = [&](size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      const int kind = static_cast<int>(rng() % 40);
      if (kind == 0) {
        text += "\n";
        continue;
      }
      const size_t len = kind == 1 ? 150000 + rng() % 100000 : rng() % 300;
      for (size_t i = 0; i < len; ++i) text += "abxel 0123"[rng() % 10];
      if (rng() % 7 == 0) text.insert(text.size() - len / 2, "needle");
      text += rng() % 5 == 0 ? "\r\n" : "\n";
    }
    return text;
  };
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  files.push_back({"mixed.txt", randomLines(3 << 20) + "needle at the end, no line feed"});
  files.push_back({"crlf.txt", randomLines(1 << 20) + "needle\r\n"});
  files.push_back({"limit.txt", "needle 1\n" + std::string(kMaxLineLength - 6, 'y') +
                                    "needle\nneedle 3\n" + randomLines(200000)});
  files.push_back({"past.txt", "needle 1\r\n" + randomLines(500000) + "needle" +
                                   std::string(kMaxLineLength - 5, 'y') + "\nneedle after\n"});
  files.push_back({"unended.txt", std::string(kMaxLineLength + 1, 'y') + "needle"});
  for (size_t size = 1 << 16; size <= 1 << 18; size *= 2) {
    for (size_t at : {size - 1, size, size + 1}) {
      std::string text(at - 7, 'a');  // the first line feed after it ends byte `at`
      text[at - 20] = '\n';
      text += "needle\n" + std::string(300, 'b') + "\nneedle\n";
      files.push_back({"edge" + std::to_string(at) + ".txt", text});
    }
  }
  for (const auto& [name, text] : files) put(ws_ / "pieces" / name, text);

  struct Case {
    std::string pattern;
    bool regex;
  } cases[] = {
      {"needle", false},   {"a needle", false},
      {"ne+dle$", true},    // a literal start and the line's end
      {"[0-3]{3}$", true},  // no literal: the regex alone, lines one by one where CRs are
      {"^$", true},        {"^needle", true},
      {"l 0", false},
  };
  for (const auto& c : cases) {
    re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    for (const auto& [name, text] : files) {
      std::vector<int> want;
      int n = 0;
      for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        const size_t len = (nl == std::string::npos ? text.size() : nl) - pos;
        if (len > kMaxLineLength) break;
        std::string_view line(text.data() + pos, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++n;
        if (c.regex ? re2::RE2::PartialMatch(line, re) : line.find(c.pattern) != line.npos) {
          want.push_back(n);
        }
        pos += len + 1;
      }
      // With a context line the same lines, found by the other way of reading.
      for (int context : {0, 1}) {
        auto r = ft_.Grep(call(), {c.pattern, "pieces/" + name, "", c.regex, context, 1000000});
        ASSERT_TRUE(r.has_value());
        std::vector<int> got;
        for (const auto& m : r->matches) got.push_back(m.line);
        EXPECT_EQ(got, want) << c.pattern << " in " << name << " with context " << context;
      }
    }
  }
  // The files of a folder share a buffer: each gives what it gives alone.
  auto all = ft_.Grep(call(), {"needle", "pieces", "", false, 0, 1000000});
  ASSERT_TRUE(all.has_value());
  size_t in_files = 0;
  for (const auto& [name, text] : files) {
    in_files +=
        ft_.Grep(call(), {"needle", "pieces/" + name, "", false, 0, 1000000})->matches.size();
  }
  EXPECT_EQ(all->matches.size(), in_files);
}

// Regex search runs over whole files and skips lines without the regex's
// required text; what it finds must be what line-by-line matching finds.
TEST_F(FileToolsTest, RegexSearchMatchesLineByLine) {
  put(ws_ / "r.txt",
      "alpha beta\nfoo_alloc_bar(1)\n  indented end\nx\r\nlast x$ \ny_alloc_z(\nAbcd 12x [:]\n"
      "no newline end");
  struct Case {
    std::string pattern;
    std::vector<int> lines;
  } cases[] = {
      {"^alpha", {1}},
      {"^beta", {}},
      {"end$", {3, 8}},
      {"^x$", {4}},  // the CR is not part of the line
      {"[a-z]+_alloc_[a-z]+\\(", {2, 6}},
      {"_alloc_[a-z]+\\(1\\)", {2}},
      {"\\Aindented", {}},
      {"\\A  indented", {3}},  // \A and \z mean each line's ends
      {"end\\z", {3, 8}},
      {"beta\\s*$", {1}},
      {"x\\$", {5}},
      {"alpha|indented", {1, 3}},
      {"(?i)ALPHA", {1}},
      {"a.*b", {1, 2}},
      {"a\\nb", {}},
      {"[^a-z]x$", {}},
      // Escapes and classes that take more than a byte, and bytes a match needs.
      {"\\x41bcd", {7}},
      {"\\101bcd", {7}},
      {"[[:upper:]]bcd", {7}},
      {"[0-9]+x", {7}},
      {"\\d{2}x \\[", {7}},
      {"(ab)?[[:digit:]]+x", {7}},
      {"q{0}bcd", {7}},
      {"7?x", {4, 5, 7}},
      {"[0-9]{0}x\\$", {5}},
  };
  for (const auto& c : cases) {
    auto r = ft_.Grep(call(), {c.pattern, "r.txt", "", true, 0, 0});
    ASSERT_TRUE(r.has_value()) << c.pattern;
    EXPECT_EQ(r->error_message, "") << c.pattern;
    std::vector<int> got;
    for (const auto& m : r->matches) got.push_back(m.line);
    EXPECT_EQ(got, c.lines) << c.pattern;
  }
  struct Lit {
    const char* pattern;
    const char* literal;
  } lits[] = {
      {"[a-z_]+_alloc_[a-z]+\\(", "_alloc_"},
      {"struct [a-z]+_ops \\{", "_ops {"},  // the rarer run, not the longer
      {"[a-z]+ longer[0-9]+_ab", "_ab"},
      {"[0-9]+\\.[a-z]+word", "word"},  // a run too short to filter is a last resort
      {"abc?d", "ab"},
      {"abcd*e", "abc"},
      {"ab+cd", "ab"},
      {"x{2}yyyy", "yyyy"},
      {"(abc)?de", "de"},
      {"a|bcd", ""},
      {"(?i)abcd", ""},
      {"\\d+\\.\\d+", "."},
      {"caf\xC3\xA9?x", "caf"},
      {"[abc]+", ""},
      {"\\x41bcd", "bcd"},
      {"\\x{263a}bcd", "bcd"},
      {"\\pLbcd", "bcd"},
      {"[[:alpha:]]xyz", "xyz"},
      {"\\Qabc\\E", ""},
  };
  for (const auto& l : lits) EXPECT_EQ(requiredLiteral(l.pattern), l.literal) << l.pattern;
  // Each set as its bytes in order, the rarest set first.
  struct Sets {
    const char* pattern;
    std::vector<std::string> sets;
  } sets[] = {
      {"[0-9]+x", {"x", "0123456789"}},
      {"a\\d*b", {"b", "a"}},
      {"x+?y", {"x", "y"}},
      {"x{0,2}y", {"y"}},
      {"(xy)+z{1}", {"z"}},
      {"(a){3}b", {"b"}},
      {"[^0-9]q", {"q"}},
      {"[a-c\\]]", {"]abc"}},
      {"[]a-][[:digit:]]", {"0123456789", "-]a"}},
      {"\\x41b\\.{2}", {".", "b"}},
      {"[[:alpha:]]\\pL\\w\\s.b", {"b"}},
      {"\xC3\xA9+a", {"a"}},
      {"a|b", {}},
      {"(?i)a", {}},
  };
  for (const auto& c : sets) {
    std::vector<std::string> got;
    for (const auto& set : requiredByteSets(c.pattern)) {
      std::string bytes;
      for (int b = 0; b < 256; ++b) {
        if (set[b]) bytes += static_cast<char>(b);
      }
      got.push_back(bytes);
    }
    EXPECT_EQ(got, c.sets) << c.pattern;
  }
}

TEST_F(FileToolsTest, Edit) {
  put(ws_ / "e.txt", "one\ntwo\ntwo\nthree\n");
  struct Case {
    FileEditRequest req;
    std::string err;
    int total;
    std::string after;
  } cases[] = {
      {{"e.txt", "four", "x"},
       "未找到匹配文本。请先用 file_read 确认文件内容，确保 old_string 的缩进和空白完全一致 "
       "(文件共 4 行)",
       4,
       "one\ntwo\ntwo\nthree\n"},
      {{"e.txt", "two", "x"},
       "找到 2 处匹配，old_string 不唯一。请包含更多上下文行使其唯一 (文件共 4 行)",
       4,
       "one\ntwo\ntwo\nthree\n"},
      {{"e.txt", "one\n", ""}, "", 3, "two\ntwo\nthree\n"},
      {{"e.txt", "", "x"}, "old_string is required", 0, "two\ntwo\nthree\n"},
  };
  for (const auto& c : cases) {
    auto r = ft_.FileEdit(call(), c.req);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error_message, c.err);
    EXPECT_EQ(r->total_lines, c.total) << c.req.old_string;
    EXPECT_EQ(get(ws_ / "e.txt"), c.after);
  }
  put(ws_ / "win.txt", "a\r\nb\r\nc\r\n");
  auto r = ft_.FileEdit(call(), {"win.txt", "b\nc", "B\nC\nD"});
  EXPECT_EQ(r->message, "已编辑 win.txt (4 行)");
  EXPECT_EQ(get(ws_ / "win.txt"), "a\r\nB\r\nC\r\nD\r\n");
  put(ws_ / "mixed.txt", "a\r\nb\n");
  ft_.FileEdit(call(), {"mixed.txt", "b", "c"});
  EXPECT_EQ(get(ws_ / "mixed.txt"), "a\r\nc\n");
}

// Every line the edit does not replace keeps its own ending in a file of
// mixed endings; replaced breaks keep theirs in order, added ones take the
// ending of the line the edit ends in.
TEST_F(FileToolsTest, EditKeepsEachLineEnding) {
  struct Case {
    std::string before, old_string, new_string, after;
  } cases[] = {
      {"a\r\nb\nc\r\n", "a\nb", "A\nB", "A\r\nB\nc\r\n"},
      {"a\nb\r\nc\n", "b", "b1\nb2", "a\nb1\r\nb2\r\nc\n"},
      {"a\r\nb\nc\r\n", "a\nb\n", "", "c\r\n"},
      {"a\nb\r\nc", "c", "c\nd", "a\nb\r\nc\r\nd"},
      {"x\r\ny\r", "y", "z", "x\r\nz\r"},
      {"one line", "line", "l1\nl2", "one l1\nl2"},
  };
  for (const auto& c : cases) {
    put(ws_ / "m.txt", c.before);
    auto r = ft_.FileEdit(call(), {"m.txt", c.old_string, c.new_string});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error_message, "") << c.before;
    EXPECT_EQ(get(ws_ / "m.txt"), c.after) << c.before;
  }
}

TEST_F(FileToolsTest, Patch) {
  put(ws_ / "a.txt", "1\n2\n3\n");
  put(ws_ / "b.txt", "x\ny\nz\n");
  put(ws_ / "win.txt", "p\r\nq\r\n");
  put(ws_ / "gone.txt", "bye\n");
  put(ws_ / "empty.txt", "");
  stdfs::create_symlink(ws_ / "empty.txt", ws_ / "alink.txt");
  auto r = ft_.FilePatch(call(),
                         {"--- a/a.txt\n+++ b/a.txt\n@@ -2 +2 @@\n-2\n+two\n"
                          "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-x\n+X\n@@ -3 +3 @@\n-nope\n+N\n"
                          "--- a/win.txt\n+++ b/win.txt\n@@ -1,2 +1,2 @@\n p\n-q\n+Q\n"
                          "--- /dev/null\n+++ b/new/c.txt\n@@ -0,0 +1,2 @@\n+c1\n+c2\n"
                          "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "patch 完成: 5 个文件已更新(部分 hunk 应用失败，请检查 warning)");
  EXPECT_EQ(get(ws_ / "a.txt"), "1\ntwo\n3\n");
  EXPECT_EQ(get(ws_ / "b.txt"), "X\ny\nz\n");
  EXPECT_EQ(r->results[1].warning, "partially applied: 1/2 hunks succeeded, failed: hunk #2");
  EXPECT_EQ(get(ws_ / "win.txt"), "p\r\nQ\r\n");
  EXPECT_EQ(get(ws_ / "new/c.txt"), "c1\nc2\n");
  EXPECT_FALSE(stdfs::exists(ws_ / "gone.txt"));

  // Deleting a link removes the link, not its target.
  auto del = ft_.FilePatch(call(), {"--- alink.txt\n+++ /dev/null\n"});
  EXPECT_EQ(del->message, "patch 成功: 1 个文件已更新");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ws_ / "alink.txt")));
  EXPECT_TRUE(stdfs::exists(ws_ / "empty.txt"));

  put(out_ / "o.txt", "o\n");
  auto outside = ft_.FilePatch(call(), {"--- " + (out_ / "o.txt").string() + "\n+++ " +
                                        (out_ / "o.txt").string() + "\n@@ -1 +1 @@\n-o\n+O\n"});
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->message, "patch 完成: 0/1 文件成功, 1 文件失败");
  EXPECT_EQ(outside->results[0].error, "failed to read file: 访问被拒绝: 路径 " +
                                           (out_ / "o.txt").string() + " 不在允许的目录 " +
                                           ws_.string() + " 内");
  EXPECT_EQ(get(out_ / "o.txt"), "o\n");

  struct Case {
    std::string patch;
    std::string err;
  } errors[] = {
      {"", "patch is required"},
      {"just words\n", "no file changes found in patch"},
      {"--- a\n+++ a\n@@ bad @@\n",
       "failed to parse patch: parse error at line 1: invalid hunk header at line 3: invalid hunk "
       "header format: \"bad\""},
  };
  for (const auto& c : errors) EXPECT_EQ(ft_.FilePatch(call(), {c.patch})->error_message, c.err);
}

// Another thread keeps exchanging a workspace folder with a link to an
// outside folder. Whatever the timing, no call reads or writes outside.
TEST_F(FileToolsTest, FolderSwappedForALinkNeverLeadsOutside) {
  put(ws_ / "sub" / "f.txt", "inside");
  put(out_ / "f.txt", "OUTSIDE");
  stdfs::create_symlink(out_, ws_ / "lnk");
  // Both ways of opening: openat2, and the walk by components of kernels
  // without it; each with half the calls.
  for (bool walk : {false, true}) {
    useComponentWalkForTest(walk);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, (ws_ / "sub").c_str(), AT_FDCWD, (ws_ / "lnk").c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
        // Every lookup in the folder waits on a rename in flight: leave room.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    constexpr int kRounds = 10000;  // reads, then as many writes and appends
    int outside = 0, inside = 0, written = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto r = ft_.FileRead(call(), {"sub/f.txt"});
      if (r && r->content == "OUTSIDE") ++outside;
      if (r && r->content == "inside") ++inside;
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2) {
        auto w = ft_.FileWrite(call(), {"sub/w.txt", "x"});
        if (w && w->error_message.empty()) ++written;
      } else {
        auto a = ft_.FileAppend(call(), {"sub/a.txt", "x"});
        if (a && a->error_message.empty()) ++written;
      }
      if (stdfs::exists(out_ / "w.txt") || stdfs::exists(out_ / "a.txt")) ++outside;
    }
    stop = true;
    swapper.join();
    useComponentWalkForTest(false);
    auto t2 = std::chrono::steady_clock::now();
    std::printf(
        "swap race (%s): %d reads (%.1f s), %d writes (%.1f s); %d inside reads, %d "
        "writes done, %ld swaps, %d outside\n",
        walk ? "component walk" : "openat2", kRounds,
        std::chrono::duration<double>(t1 - t0).count(), kRounds,
        std::chrono::duration<double>(t2 - t1).count(), inside, written, swaps.load(), outside);
    EXPECT_EQ(outside, 0) << walk;
    EXPECT_EQ(get(out_ / "f.txt"), "OUTSIDE");
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside, 0) << walk;  // the race did not just refuse everything
  }
}

TEST_F(FileToolsTest, NonRegularFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::optional<int> decision;  // outside paths are approved once
  } cases[] = {{"pipe", std::nullopt}, {"/dev/null", 1}, {"/dev/zero", 1}};
  for (const auto& c : cases) {
    auto r = ft_.FileRead(call(c.decision), {c.path});
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
    EXPECT_NE(r->error_message.find("only regular files are read or written"), std::string::npos)
        << c.path << ": " << r->error_message;
    auto ranged = ft_.FileRead(call(c.decision), {c.path, 1, 5});
    EXPECT_FALSE(ranged->error_message.empty()) << c.path;
    auto e = ft_.FileEdit(call(c.decision), {c.path, "a", "b"});
    EXPECT_EQ(e->error_message.rfind("读取文件失败: ", 0), 0u) << c.path;
    auto g = ft_.Grep(call(c.decision), {"x", c.path});
    EXPECT_EQ(g->total_matches, 0) << c.path;
    auto w = ft_.FileWrite(call(c.decision), {c.path, "data"});
    EXPECT_EQ(w->error_message.rfind("写入文件失败: ", 0), 0u)
        << c.path << ": " << w->error_message;
  }
  // Appending: a pipe without a reader fails to open, a device is refused.
  auto ap = ft_.FileAppend(call(), {"pipe", "x"});
  EXPECT_EQ(ap->error_message.rfind("打开文件失败: ", 0), 0u) << ap->error_message;
  auto ad = ft_.FileAppend(call(1), {"/dev/null", "x"});
  EXPECT_NE(ad->error_message.find("a character device"), std::string::npos) << ad->error_message;
  EXPECT_TRUE(stdfs::is_fifo(ws_ / "pipe"));
  // A tree search passes them by.
  put(ws_ / "t.txt", "x\n");
  EXPECT_EQ(ft_.Grep(call(), {"x", "."})->total_matches, 1);
}

// Hard links and decision 2 on protected application files, one run's
// approvals in order.
TEST_F(FileToolsTest, SecondNamesAndProtectedFilesAsk) {
  put(out_ / "secret.txt", "s\n");
  ASSERT_EQ(::link((out_ / "secret.txt").c_str(), (ws_ / "hl.txt").c_str()), 0);
  put(ws_ / "single.txt", "s\n");
  put(app_ / "weixin_credentials.json", "c\n");
  put(app_ / "db" / "data.db", "d\n");
  put(app_ / "db" / "other.db", "o\n");
  put(app_ / "known_hosts", "k\n");
  const std::string creds = (app_ / "weixin_credentials.json").string();
  const std::string data = (app_ / "db" / "data.db").string();
  const std::string other = (app_ / "db" / "other.db").string();
  const std::string hosts = (app_ / "known_hosts").string();
  enum Want { kPass, kAsk, kReject };
  enum Op { kRead, kAppend };
  struct Step {
    Op op;
    std::string path;
    std::optional<int> decision;
    Want want;
  } steps[] = {
      {kRead, "single.txt", std::nullopt, kPass},
      {kRead, "hl.txt", std::nullopt, kAsk},
      {kAppend, "hl.txt", std::nullopt, kAsk},
      {kRead, "hl.txt", 0, kReject},
      {kAppend, "hl.txt", 0, kReject},
      {kRead, "hl.txt", 1, kPass},
      {kRead, "hl.txt", std::nullopt, kAsk},  // once is not remembered
      {kAppend, "hl.txt", 2, kPass},
      {kRead, "hl.txt", std::nullopt, kPass},  // the file is remembered
      {kRead, creds, std::nullopt, kAsk},
      {kRead, creds, 2, kPass},
      {kRead, creds, std::nullopt, kPass},
      {kRead, data, std::nullopt, kAsk},  // the folder was not remembered
      {kRead, hosts, std::nullopt, kAsk},
      {kRead, data, 2, kPass},
      {kRead, other, std::nullopt, kAsk},  // nor db/ for data.db
  };
  int i = 0;
  for (const auto& s : steps) {
    ++i;
    Context ctx = call(s.decision);
    std::string err, text;
    if (s.op == kRead) {
      auto r = ft_.FileRead(ctx, {s.path});
      if (r) text = r->error_message.empty() ? r->content : r->error_message;
      if (!r) err = r.error().Message();
      if (!r && agentkit::IsInterruptSignal(r.error())) err = "<ask>";
    } else {
      auto r = ft_.FileAppend(ctx, {s.path, "+"});
      if (r) text = r->error_message;
      if (!r) err = agentkit::IsInterruptSignal(r.error()) ? "<ask>" : r.error().Message();
    }
    switch (s.want) {
      case kPass:
        EXPECT_EQ(err, "") << "step " << i << " " << s.path;
        break;
      case kAsk:
        EXPECT_EQ(err, "<ask>") << "step " << i << " " << s.path << ": " << text;
        break;
      case kReject:
        EXPECT_EQ(err, "用户拒绝了对 " + s.path + " 的访问") << "step " << i;
        break;
    }
  }
  // The question names the file and why (asked again in a new run).
  auto fresh = FileTools::NewFileToolsWithTrusted(ws_.string(), app_.string());
  registry_ = approval::NewRegistry();
  ctx_ = approval::WithRegistry(Context::Background(), registry_);
  ASSERT_FALSE(fresh->FileRead(call(), {"hl.txt"}).has_value());
  EXPECT_EQ(lastInterruptText(),
            "需要审批: 访问有多个硬链接的文件，其他链接可能在工作目录外\n  路径: " +
                (ws_ / "hl.txt").string() + "\n  硬链接数: 2\n  工作目录: " + ws_.string());
  // The outside name saw only the approved append; a tree search and the
  // patcher (which never ask) leave the file alone; a write replaces the
  // workspace name only.
  EXPECT_EQ(get(out_ / "secret.txt"), "s\n+");
  std::vector<std::string> found;
  auto grep = ft_.Grep(call(), {"s", "."});
  for (const auto& m : grep->matches) found.push_back(m.file);
  EXPECT_EQ(found, std::vector<std::string>{"single.txt"});
  auto p = ft_.FilePatch(call(), {"--- a/hl.txt\n+++ b/hl.txt\n@@ -1 +1 @@\n-s+\n+t\n"});
  EXPECT_EQ(p->failed, 1);
  EXPECT_NE(p->results[0].error.find("has 2 hard links"), std::string::npos) << p->results[0].error;
  ASSERT_EQ(ft_.FileWrite(call(), {"hl.txt", "new\n"})->error_message, "");
  EXPECT_EQ(get(out_ / "secret.txt"), "s\n+");
  EXPECT_EQ(get(ws_ / "hl.txt"), "new\n");
}

TEST_F(FileToolsTest, ToolList) {
  auto tools = ft_.GetTools();
  ASSERT_TRUE(tools.has_value());
  std::vector<std::string> names;
  for (auto& t : *tools) names.push_back((*t->Info(Context::Background()))->name);
  EXPECT_EQ(names, (std::vector<std::string>{"file_read", "file_write", "file_append", "file_edit",
                                             "grep", "file_list", "glob", "file_patch"}));
  auto grep = *(*tools)[4]->Info(Context::Background());
  EXPECT_EQ(ToJSON(grep->params->at("required")), R"(["pattern"])");
  EXPECT_EQ(grep->params->at("properties").at("context").at("type"), "integer");
  EXPECT_EQ(grep->desc.rfind("搜索文件或目录中的文本内容。", 0), 0u);
  auto edit = *(*tools)[3]->Info(Context::Background());
  EXPECT_EQ(ToJSON(edit->params->at("required")), R"(["filepath","old_string","new_string"])");

  // A call through the tool interface gives the JSON result.
  put(ws_ / "t.txt", "hi\n");
  auto* inv = dynamic_cast<agentkit::InvokableTool*>((*tools)[0].get());
  auto out = inv->InvokableRun(call(), R"({"filepath":"t.txt"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.output, R"({"content":"hi","total_lines":1,"read_range":"1-1"})");
  EXPECT_FALSE(FileTools().GetTools().has_value());
}

}  // namespace
}  // namespace vantrel::tools::file
