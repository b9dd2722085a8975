#include "tools/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"
#include "tools/approval/approval.h"

namespace vantrel::tools::file {
namespace {

namespace agentkit = vantrel::platform::agentkit;

// A workspace inside an application folder, and a folder outside both.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = stdfs::temp_directory_path() / ("filetools_" + std::to_string(rd()));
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
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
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
        EXPECT_TRUE(agentkit::IsInterruptSignal(r.error())) << c.path << ": " << r.error().Message();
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

TEST_F(FileToolsTest, OutsideApprovalFlow) {
  put(out_ / "proj" / "a.txt", "hello\n");
  const std::string a = (out_ / "proj" / "a.txt").string();
  // Rejected.
  auto rej = ft_.FileRead(call(0), {a});
  ASSERT_FALSE(rej.has_value());
  EXPECT_EQ(rej.error().Message(), "用户拒绝了对 " + a + " 的访问");
  // Remembered for the folder and below, not for the parent.
  auto ok = ft_.FileRead(call(2), {a});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content, "hello");
  put(out_ / "proj" / "deep" / "b.txt", "b\n");
  EXPECT_TRUE(ft_.FileRead(call(), {(out_ / "proj" / "deep" / "b.txt").string()}).has_value());
  EXPECT_FALSE(ft_.FileRead(call(), {(out_ / "c.txt").string()}).has_value());
  // Listing a folder asks for its parent.
  auto list = ft_.FileList(call(), {(out_ / "proj").string()});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(list.error()));
}

// GCC 12 at -O3 takes the cleanup of the table's strings for reads of
// uninitialised members (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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
       1001, "1-1000", true, ""},
      {{"three.txt", 5}, "", 3, "", false, "起始行号 5 超出文件总行数 3"},
      {{"three.txt", 0, 10}, "a\nb\nc", 3, "1-3", false, ""},
      {{"three.txt", 2, 1}, "", 3, "", false, "起始行号 2 超出文件总行数 3"},
      {{"k3000.txt", 1, 2000}, "", 3000, "1-2000", false, ""},
      {{"k3000.txt", 1, 2001}, "", 0, "", false, "读取范围过大 (2001 行)，超过上限 2000 行"},
      {{"k3000.txt", 2999}, "l2999\nl3000", 3000, "2999-3000", false, ""},
      {{"crlf.txt"}, "a\nb", 2, "1-2", false, ""},
      {{"twolf.txt"}, "a\n", 2, "1-2", false, ""},
      {{"over.bin"}, "", 0, "", false,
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
#pragma GCC diagnostic pop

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

TEST_F(FileToolsTest, ListAndGlob) {
  put(ws_ / "a.go", "");
  put(ws_ / "b.ts", "12345");
  put(ws_ / "c.js", "");
  put(ws_ / "src/x.go", "");
  put(ws_ / "src/deep/y.go", "");
  put(ws_ / "src/z.ts", "");
  auto l = ft_.FileList(call(), {"."});
  EXPECT_EQ(l->content,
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
  for (int i = 1; i <= 10; ++i) ten += (i == 3 || i == 4 ? "hit " : "miss ") + std::to_string(i) + "\n";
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

TEST_F(FileToolsTest, Edit) {
  put(ws_ / "e.txt", "one\ntwo\ntwo\nthree\n");
  struct Case {
    FileEditRequest req;
    std::string err;
    int total;
    std::string after;
  } cases[] = {
      {{"e.txt", "four", "x"}, "未找到匹配文本。请先用 file_read 确认文件内容，确保 old_string 的缩进和空白完全一致 (文件共 4 行)", 4, "one\ntwo\ntwo\nthree\n"},
      {{"e.txt", "two", "x"}, "找到 2 处匹配，old_string 不唯一。请包含更多上下文行使其唯一 (文件共 4 行)", 4, "one\ntwo\ntwo\nthree\n"},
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
  EXPECT_EQ(get(ws_ / "mixed.txt"), "a\nc\n");
}

TEST_F(FileToolsTest, Patch) {
  put(ws_ / "a.txt", "1\n2\n3\n");
  put(ws_ / "b.txt", "x\ny\nz\n");
  put(ws_ / "win.txt", "p\r\nq\r\n");
  put(ws_ / "gone.txt", "bye\n");
  stdfs::create_symlink(ws_ / "a.txt", ws_ / "alink.txt");
  auto r = ft_.FilePatch(call(), {"--- a/a.txt\n+++ b/a.txt\n@@ -2 +2 @@\n-2\n+two\n"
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
  EXPECT_TRUE(stdfs::exists(ws_ / "a.txt"));

  put(out_ / "o.txt", "o\n");
  auto outside = ft_.FilePatch(call(), {"--- " + (out_ / "o.txt").string() + "\n+++ " +
                                        (out_ / "o.txt").string() + "\n@@ -1 +1 @@\n-o\n+O\n"});
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->message, "patch 完成: 0/1 文件成功, 1 文件失败");
  EXPECT_EQ(outside->results[0].error,
            "failed to read file: 访问被拒绝: 路径 " + (out_ / "o.txt").string() +
                " 不在允许的目录 " + ws_.string() + " 内");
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
