// The Go and gopls tools against Debian's go, gopls and gofmt; fake
// programs (shell scripts) only where the real ones cannot show a case.
#include "tools/golang/golang.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bootstrap/go.h"
#include "common/appdir.h"
#include "eventlog/session_files.h"
#include "platform/agentkit/interrupt.h"
#include "platform/process/confine.h"
#include "qlevent/event.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "tools/golang/internal.h"

namespace vantrel::tools::golang {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vantrel::testing::ReadFile;

// The temporary stream closes at the end of its statement, so the whole file is on disk before the
// next line reads it or runs a tool over it.
void writeFile(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class GoToolsTest : public vantrel::testing::WorkDirTest {
 protected:
  // One application folder for the suite, so the build cache stays warm.
  static void SetUpTestSuite() {
    // The process id keeps two runs of the test program on one machine out of each other's folder.
    // GoBuildTest inherits these suite hooks, so its suite creates and removes the same path again
    // for itself.
    app_ = (stdfs::temp_directory_path() / ("vantrel_goapp_" + std::to_string(::getpid()))).string();
    stdfs::create_directories(app_);
  }
  static void TearDownTestSuite() { stdfs::remove_all(app_); }

  void SetUp() override {
    // The base comes first because the paths below are built from its dir_; TearDown runs in the
    // opposite order and leaves the base for last.
    WorkDirTest::SetUp();
    ::setenv("VANTREL_APP_DIR", app_.c_str(), 1);
    // The reset follows the change of the variable, here and in TearDown, so that the next lookup
    // of the application folder goes by the new value.
    ResetAppDirForTest();
    const char* path = std::getenv("PATH");
    // The value is copied at once, because the setenv calls that follow may invalidate what getenv
    // returned.
    oldPath_ = path ? path : "";
    const char* tmp = std::getenv("TMPDIR");
    oldTmp_ = tmp ? tmp : "";
    // With TMPDIR inside the test's own folder, a test can assert that a run left nothing behind
    // simply by checking that this folder is empty.
    tmp_ = dir_ / "tmp";
    stdfs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ws_ = dir_ / "ws";
    stdfs::create_directories(ws_);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // An empty saved value stands for a variable that was not set, so it is removed rather than
    // set to nothing.
    if (oldTmp_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    ::unsetenv("GOPATH");
    ::unsetenv("GOPROXY");
    ::unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    // The readiness flag belongs to the whole process. GoplsReadinessAndFailures raises it from a
    // thread, and a flag left up would change how later tests wait for gopls.
    bootstrap::SetGoplsReady(false);
    WorkDirTest::TearDown();
  }

  // ws_ is read at the time of the call, so a fixture that replaces ws_ in its SetUp, as
  // GoBuildTest does, gets tools rooted at its own workspace.
  file::FileTools files() const {
    return *file::FileTools::NewFileToolsWithTrusted(ws_.string(), "");
  }
  // The fixed path makes this independent of PATH, which several tests change.
  GoTools realGo() const { return GoTools("/usr/bin/go", files()); }

  // A program that records its arguments, one per line, then runs body.
  std::string fake(const std::string& name, const std::string& body) {
    // The script appends to <name>.argv beside bin, so the log grows over calls and survives a
    // second fake of the same name, which replaces the script only. A call of "go mod init temp"
    // adds "mod", "init" and "temp" on three lines. The exit status is that of body.
    const stdfs::path p = dir_ / "bin" / name;
    writeFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / (name + ".argv")).string() +
                     "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  // Tools report their failures inside the JSON, so a Result without a value is unexpected here:
  // it is recorded as a test failure and a null JSON value is returned.
  static json parse(const Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? json::parse(*r) : json();
  }

  static inline std::string app_;
  std::string oldPath_, oldTmp_;
  stdfs::path tmp_, ws_;
};

TEST_F(GoToolsTest, GoRunWithRealGo) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> args;
    // This is the exit status of "go run", not of the program: the case whose program leaves with
    // 3 expects 1, and the 3 is not what the tool reports.
    int exitCode;
    std::string stdoutHas, stderrHas, error;
  };
  const std::vector<Case> cases = {
      {"hello", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"hello\") }\n", {}, 0,
       "hello\n", "", ""},
      {"args passed on",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(os.Args[1:]) }\n",
       {"a b", "c"}, 0, "[a b c]", "", ""},
      {"compile error", "package main\nfunc main() { var x int = \"s\" }\n", {}, 2, "",
       "cannot use \"s\"", "exit status 2"},
      {"both streams then exit 3",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(\"out\"); "
       "fmt.Fprintln(os.Stderr, \"err\"); os.Exit(3) }\n",
       {}, 1, "out\n", "err\n", "exit status 1"},
      {"user settings overridden",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(os.Getenv(\"GOPATH\"), "
       "os.Getenv(\"GOPROXY\"), os.Getenv(\"GOTOOLCHAIN\"), os.Getenv(\"GO111MODULE\")) }\n",
       {}, 0, app_ + "/runtime/gopath " + bootstrap::GoModuleProxyList() + " local on", "", ""},
  };
  ::setenv("GOPATH", (dir_ / "usergopath").c_str(), 1);
  ::setenv("GOPROXY", "off", 1);
  // GOPATH and GOPROXY now hold values a user might have set. The last case prints what the
  // program sees and must show the application folder's GOPATH and the module proxy list instead.
  const GoTools go = realGo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = parse(go.GoRun(Context::Background(), c.code, c.args));
    EXPECT_EQ(r["exit_code"], c.exitCode) << r.dump();
    // An empty expectation is found at position 0 of any text, so cases that leave stdoutHas or
    // stderrHas empty do not constrain that stream.
    EXPECT_NE(r["stdout"].get<std::string>().find(c.stdoutHas), std::string::npos) << r.dump();
    EXPECT_NE(r["stderr"].get<std::string>().find(c.stderrHas), std::string::npos) << r.dump();
    if (c.error.empty()) {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.error);
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      // The parsed object sorts its keys whatever their order in the text, so this pins exactly
      // which keys a failed run has, not how they were written.
      EXPECT_EQ(keys, (std::vector<std::string>{"duration", "error", "exit_code", "stderr", "stdout"}));
    }
    // This is checked after every case, so the module folder must go away after compile errors and
    // non-zero exits too, not only after success.
    EXPECT_TRUE(stdfs::is_empty(tmp_)) << "temporary module left behind";
  }
}

// Model code runs confined: it writes the workspace, and what it aims at
// outside (a folder beside the test, standing for any folder of the user's)
// stays as it was.
TEST_F(GoToolsTest, GoRunReachesNothingOutsideTheWorkspace) {
  // Without this mechanism the checks below would say nothing about confinement, so the test stops
  // here and prints the status line instead of going on.
  ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
            platform::process::ConfineMechanism::kBubblewrap)
      << platform::process::ConfinementStatusLine();
  // Not in the temporary folder (writable inside).
  const vantrel::testing::TempDir outside_dir("go-outside", vantrel::testing::OutsideTempRoot());
  // The snippet prints the result of each call instead of stopping at the first error, so the
  // refused deletion is followed by the write into the workspace and one run shows both sides of
  // the boundary.
  const stdfs::path& outside = outside_dir.Path();
  writeFile(outside / "keep" / "data.txt", "keep\n");
  const std::string code =
      "package main\nimport (\"fmt\"; \"os\")\nfunc main() {\n"
      "  fmt.Println(os.RemoveAll(\"" +
      (outside / "keep").string() +
      "\"))\n"
      "  fmt.Println(os.WriteFile(\"" +
      (ws_ / "made.txt").string() + "\", []byte(\"ok\"), 0644))\n}\n";
  const json r = parse(realGo().GoRun(Context::Background(), code, {}));
  // This text is the error RemoveAll returned inside the program. The file check after it shows
  // that nothing was deleted before the error came.
  EXPECT_NE(r["stdout"].get<std::string>().find("read-only file system"), std::string::npos)
      << r.dump();
  EXPECT_EQ(ReadFile((outside / "keep" / "data.txt").string()), "keep\n");
  EXPECT_EQ(ReadFile((ws_ / "made.txt").string()), "ok");
}

TEST_F(GoToolsTest, GoRunWithoutArgsGivesRunDot) {
  const std::string go = fake("go", "exit 0");
  const GoTools tools(go, std::nullopt);
  const json r = parse(tools.GoRun(Context::Background(), "package main\n", {}));
  EXPECT_EQ(r["exit_code"], 0);
  // The log covers both calls GoRun makes: the init that writes go.mod, then "run .". An empty
  // argument passed after the dot would show up as one more blank line.
  EXPECT_EQ(ReadFile((dir_ / "go.argv").string()), "mod\ninit\ntemp\nrun\n.\n");
}

// `go mod init temp` runs once per go executable; later runs get the same
// go.mod without it, and a changed executable runs it again.
TEST_F(GoToolsTest, GoRunWritesTheGoModInitWrote) {
  // The init call writes a go.mod with a recognisable "go 9.9" line and the run call prints the
  // file it finds. When a run has no init call before it, that text on standard output can only
  // come from a go.mod that GoRun wrote itself.
  const std::string body =
      "[ \"$1\" = mod ] && printf 'module temp\\n\\ngo 9.9\\n' > go.mod; "
      "[ \"$1\" = run ] && cat go.mod; exit 0";
  const std::string go = fake("go", body);
  const GoTools tools(go, std::nullopt);
  for (int i = 0; i < 2; ++i) {
    const json r = parse(tools.GoRun(Context::Background(), "package main\n", {}));
    EXPECT_EQ(r["stdout"], "module temp\n\ngo 9.9\n") << "run " << i;
  }
  // The first run logs five lines and the second only "run" and ".", which shows that the init was
  // not repeated.
  EXPECT_EQ(ReadFile((dir_ / "go.argv").string()), "mod\ninit\ntemp\nrun\n.\nrun\n.\n");
  // Same path, different content: the added shell comment changes the file but not what it does.
  // The log carries on, so the next expectation is the previous one with a full init and run
  // added.
  fake("go", body + " # another build of go");
  parse(tools.GoRun(Context::Background(), "package main\n", {}));
  EXPECT_EQ(ReadFile((dir_ / "go.argv").string()),
            "mod\ninit\ntemp\nrun\n.\nrun\n.\nmod\ninit\ntemp\nrun\n.\n");

  // The real go (by a name of its own, so its first run inits): the go.mod
  // a later run writes is byte for byte the one go wrote.
  const stdfs::path link = dir_ / "realgo" / "go";
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink("/usr/bin/go", link);
  const GoTools real(link.string(), std::nullopt);
  const std::string printsGoMod =
      "package main\nimport (\"fmt\"; \"os\")\nfunc main() { b, _ := os.ReadFile(\"go.mod\"); "
      "fmt.Print(string(b)) }\n";
  const json byInit = parse(real.GoRun(Context::Background(), printsGoMod, {}));
  const json byUs = parse(real.GoRun(Context::Background(), printsGoMod, {}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(byInit["stdout"].get<std::string>().rfind("module temp\n", 0), 0u) << byInit.dump();
  EXPECT_EQ(byUs["stdout"], byInit["stdout"]);
  EXPECT_TRUE(stdfs::is_empty(tmp_));
}

TEST_F(GoToolsTest, GoRunCapsCapturedOutput) {
  // 17 MiB on standard output.
  const std::string go = fake("go", "[ \"$1\" = run ] && head -c 17825792 /dev/zero | tr '\\0' a; exit 0");
  const GoTools tools(go, std::nullopt);
  const json r = parse(tools.GoRun(Context::Background(), "package main\n", {}));
  const std::string out = r["stdout"];
  // The script writes 17 MiB, 17825792 bytes, and the cap is 16 MiB, 16777216 bytes, so the last
  // MiB is dropped. What remains is the cap, one separating byte and the 18 bytes of the mark:
  // 16777235 in all.
  EXPECT_EQ(out.size(), kMaxCapturedOutput + 1 + std::strlen(kTruncatedMark));
  EXPECT_EQ(out.substr(out.size() - std::strlen(kTruncatedMark)), kTruncatedMark);
}

TEST_F(GoToolsTest, GoModPathsAndFailures) {
  const GoTools go = realGo();
  const stdfs::path outside = dir_ / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(ws_ / "mod");
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string workDir;
    bool success;
    std::string outputHas, errorHas;
  };
  // The cases run in order in one folder, so "nonsense" runs where the init before it has already
  // made a go.mod. Go itself rejects the unknown word, hence an exit status as the error, while
  // the path of the third case is refused before go has anything to say.
  const std::vector<Case> cases = {
      {"init relative to the workspace", "init", {"example.com/m"}, "mod", true, "creating new go.mod",
       ""},
      {"unknown subcommand passed on", "nonsense", {}, "mod", false, "nonsense", "exit status"},
      {"parent of the workspace refused", "init", {"example.com/x"}, "../x", false, "", "不在工作目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = parse(go.GoMod(Context::Background(), c.command, c.args, c.workDir));
    EXPECT_EQ(r["success"], c.success) << r.dump();
    EXPECT_NE(r["output"].get<std::string>().find(c.outputHas), std::string::npos) << r.dump();
    if (!c.success) {
      EXPECT_NE(r["error"].get<std::string>().find(c.errorHas), std::string::npos) << r.dump();
    }
  }
  EXPECT_TRUE(stdfs::exists(ws_ / "mod" / "go.mod"));
  // An absolute folder outside the workspace asks the user first.
  auto asked = go.GoMod(Context::Background(), "init", {"example.com/o"}, outside.string());
  // A relative path that climbs out with ".." is refused inside the JSON, as in the table above.
  // An absolute one comes back as an error Result carrying the interrupt, so the caller can ask
  // and try again.
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(asked.error())) << asked.error().Message();
  // The question has to come before the command: nothing may be written while the user has not
  // answered.
  EXPECT_FALSE(stdfs::exists(outside / "go.mod"));
}

TEST_F(GoToolsTest, GoplsCheckAndFormatWithRealTools) {
  writeFile(ws_ / "m" / "go.mod", "module example.com/m\n\ngo 1.19\n");
  writeFile(ws_ / "m" / "bad.go", "package main\n\nfunc main() {\n\tvar x int = \"s\"\n\t_ = x\n}\n");
  writeFile(ws_ / "m" / "ugly.go", "package main\nfunc  f( ) {  }\n");
  writeFile(ws_ / "m" / "tidy.go", "package main\n\nfunc g() {}\n");
  auto tools = *GoplsTools::NewGoplsTools(files());
  // With no waiting allowed, the calls must find the installed gopls at once or fail.
  tools.SetReadyWait(std::chrono::milliseconds(0));
  for (bool diagnostics : {false, true}) {
    SCOPED_TRACE(diagnostics ? "diagnostics (falls back to check)" : "check");
    const json r = parse(diagnostics ? tools.GoplsDiagnostics(Context::Background(), "m/bad.go")
                                     : tools.GoplsCheck(Context::Background(), "m/bad.go"));
    // success says that gopls ran, not that the source is free of errors: the type error is a
    // finding and arrives in the text.
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_NE(r["diagnostics"].get<std::string>().find("bad.go:4"), std::string::npos) << r.dump();
    EXPECT_EQ(r["diagnostics"], r["output"]);
  }
  const json ugly = parse(tools.Gofmt(Context::Background(), "m/ugly.go"));
  EXPECT_EQ(ugly["success"], true);
  // The list holds the path with its line break kept, so an exact comparison needs the "\n". A
  // file that was already formatted gives an empty list, as the next case shows.
  EXPECT_EQ(ugly["formatted_files"], json::array({(ws_ / "m" / "ugly.go").string() + "\n"}));
  EXPECT_EQ(ReadFile((ws_ / "m" / "ugly.go").string()), "package main\n\nfunc f() {}\n");
  const json tidy = parse(tools.Gofmt(Context::Background(), "m/tidy.go"));
  EXPECT_EQ(tidy["formatted_files"], json::array());
  // An outside absolute file asks first.
  auto asked = tools.GoplsCheck(Context::Background(), "/etc/hostname");
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(asked.error()));
}

TEST_F(GoToolsTest, GoplsReadinessAndFailures) {
  stdfs::create_directories(dir_ / "bin");
  stdfs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  writeFile(ws_ / "a.go", "package main\n");

  // Never ready.
  auto never = *GoplsTools::NewGoplsTools(files());
  // No gopls is on PATH and the flag is down, so the call has to use up its wait. 200 ms keeps
  // that short.
  never.SetReadyWait(std::chrono::milliseconds(200));
  const json c = parse(never.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(c, json::parse(R"({"diagnostics":[],"error":"gopls 未安装或未就绪，请先运行 bootstrap 初始化","success":false})"));
  const json d = parse(never.GoplsDiagnostics(Context::Background(), "a.go"));
  // The two calls fail in different shapes: diagnostics is an empty array from GoplsCheck but an
  // empty string from GoplsDiagnostics.
  EXPECT_EQ(d["diagnostics"], "");
  EXPECT_EQ(d["success"], false);

  // Ready while the call waits: it runs once ready, and the path is kept.
  auto later = *GoplsTools::NewGoplsTools(files());
  // Two minutes is only a ceiling. The call returns soon after the flag goes up, so a long wait
  // here means the signal was missed.
  later.SetReadyWait(std::chrono::minutes(2));
  // The order inside the thread matters: the program exists, then PATH leads to it, and only then
  // the flag goes up. A flag raised earlier could send the waiting call to look for a gopls that
  // is not there yet.
  std::thread installer([&] {
    fake("gopls", "echo checked");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    bootstrap::SetGoplsReady(true);
  });
  const json first = parse(later.GoplsCheck(Context::Background(), "a.go"));
  installer.join();
  EXPECT_EQ(first["output"], "checked\n") << first.dump();
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  bootstrap::SetGoplsReady(false);
  // PATH leads nowhere again, the flag is down and no waiting is allowed, so the next call can
  // succeed only with the path found by the first one.
  later.SetReadyWait(std::chrono::milliseconds(0));
  const json second = parse(later.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(second["success"], true) << second.dump();

  // A non-zero exit.
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  fake("gopls", "echo 'a.go:1: broken'; exit 1");
  // The new instance is made after PATH leads to the failing script. Its non-zero exit must give
  // an error that names the status, keep the printed text in output and leave diagnostics empty.
  auto failing = *GoplsTools::NewGoplsTools(files());
  const json f = parse(failing.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(f["error"], "gopls check 执行失败: exit status 1");
  EXPECT_EQ(f["output"], "a.go:1: broken\n");
  EXPECT_EQ(f["diagnostics"], json::array());

  auto none = GetGoplsTools(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "gopls 工具未初始化");
}

TEST_F(GoToolsTest, NewGoToolsNeedsGo) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  // Nothing in this test creates the folder PATH names, so the search for go comes up with
  // nothing.
  auto gt = GoTools::NewGoTools();
  ASSERT_FALSE(gt.has_value());
  EXPECT_EQ(gt.error().Message(), "未找到 go 命令");
}

// These functions work on their string arguments alone, so the test needs neither the fixture nor
// a go executable.
TEST(GoBuildNamesTest, ItemIdsAndVersionedOutputs) {
  const std::string bin = goBuildToolboxItemID("S", "bin/hello.exe");
  // The dot of the name becomes a dash, which gives "hello-exe-", 10 characters, before the 16
  // digits. The session goes into the digest and not into the readable part.
  EXPECT_EQ(bin.rfind("hello-exe-", 0), 0u) << bin;
  EXPECT_EQ(bin.size(), std::string("hello-exe-").size() + 16);
  EXPECT_EQ(goBuildToolboxItemID("S", "bin//./hello.exe"), bin) << "the path is cleaned";
  EXPECT_NE(goBuildToolboxItemID("T", "bin/hello.exe"), bin) << "another session";
  EXPECT_NE(goBuildToolboxItemID("", "bin/hello.exe"), bin);
  // A run of other characters gives a single dash: ")." between "v2" and "exe" turns into one "-".
  // Letters outside ASCII are kept, as the next line shows.
  EXPECT_EQ(goBuildToolboxItemID("S", "my tool (v2).exe").rfind("my-tool-v2-exe-", 0), 0u);
  EXPECT_EQ(goBuildToolboxItemID("S", "工具箱/记账.exe").rfind("记账-exe-", 0), 0u);
  struct Case {
    std::string path;
    int64_t n;
    std::string want;
  } cases[] = {{"bin/hello.exe", 3, "bin/hello_v3.exe"}, {"tool", 3, "tool_v3"},
               {"dir.d/tool", 3, "dir.d/tool_v3"},     {"", 1, ""},
               {"a\\b.c\\tool", 2, "a\\b.c\\tool_v2"}};
  // Only a dot in the last path element starts an extension: "dir.d/tool" gets its suffix at the
  // end. A backslash separates elements as well, so the dot in "a\b.c\tool" is not taken for one
  // either.
  for (const auto& c : cases) EXPECT_EQ(computeVersionedOutput(c.path, c.n), c.want) << c.path;
  // Comments before the clause are skipped, and "package" and the exact name must each be whole
  // words. Only the clause counts, so a file with broken syntax further down still names main.
  struct Pkg {
    std::string source;
    bool main;
  } pkgs[] = {{"package main\nfunc main() {", true},
              {"// doc\n/* x */ package main // ok\n", true},
              {"package util\n", false},
              {"package mainly\n", false},
              {"pack age main\n", false},
              {"package main\n\nfunc main() { !!! syntax", true}};
  for (const auto& p : pkgs) EXPECT_EQ(isMainPackage(p.source), p.main) << p.source;
}

// Adds what a build records: an open database, a workspace under the application folder, and a
// session context that collects the events of a run.
class GoBuildTest : public GoToolsTest {
 protected:
  void SetUp() override {
    GoToolsTest::SetUp();
    // This replaces the workspace the base fixture made. files() and realGo() follow it, and
    // TearDown deletes it so that no project reaches the next test.
    ws_ = WorkspaceDir();
    stdfs::create_directories(ws_);
    // The database opens in the folder the suite shares, so records can outlast one test. A test
    // that expects version 1 needs a pair of session and output that no other test builds.
    ASSERT_TRUE(storage::InitDB(app_));
  }
  void TearDown() override {
    // The database is closed before the base restores the environment, and so before the suite's
    // end deletes the folder under it.
    if (auto db = storage::GetDB()) db->Close();
    stdfs::remove_all(ws_);
    GoToolsTest::TearDown();
  }
  void project(const std::string& name, const std::string& main, bool mod = true) {
    if (mod) writeFile(ws_ / name / "go.mod", "module example.com/" + name + "\n\ngo 1.19\n");
    writeFile(ws_ / name / "main.go", main);
  }
  // Builds running on several threads may report into one list, so each access goes through the
  // mutex.
  struct events {
    std::mutex mu;
    std::vector<qlevent::Event> list;
  };
  // The callback holds its own share of seen, so the list lives as long as a context can still
  // deliver events to it.
  Context session(const std::string& id, std::shared_ptr<events> seen) const {
    return qlevent::WithCallback(qlevent::WithSessionID(Context::Background(), id),
                                 [seen](const qlevent::Event& e) -> Status {
                                   std::lock_guard lock(seen->mu);
                                   seen->list.push_back(e);
                                   return {};
                                 });
  }
  static int count(const std::shared_ptr<events>& seen, const std::string& type) {
    std::lock_guard lock(seen->mu);
    int n = 0;
    for (const auto& e : seen->list) n += e.Type == type;
    return n;
  }
  static constexpr const char* kHello =
      "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello\") }\n";
};

TEST_F(GoBuildTest, BuildsIntoVersionedToolboxItems) {
  project("hello", kHello);
  const GoTools go = realGo();
  auto seen = std::make_shared<events>();
  const Context s = session("S", seen);
  const GoBuildRequest req{.work_dir = "hello", .output = "bin/hello"};
  const std::string id = goBuildToolboxItemID("S", "bin/hello");

  const json first = parse(go.GoBuild(s, req));
  ASSERT_EQ(first["success"], true) << first.dump();
  // output is the file name alone and path is relative to the workspace: the work_dir "hello"
  // joined with "bin" and the versioned name.
  EXPECT_EQ(first["output"], "hello_v1");
  EXPECT_EQ(first["path"], "hello/bin/hello_v1");
  EXPECT_EQ(first["download_url"], "/api/vantrel/toolbox/" + id + "/download");
  // The request names no target, so these are the values of the machine the test runs on: it
  // expects 64-bit x86 Linux.
  EXPECT_EQ(first["os"], "linux");
  EXPECT_EQ(first["arch"], "amd64");
  EXPECT_TRUE(stdfs::exists(ws_ / "hello" / kErrorLogFile));
  auto item = storage::GetItem(storage::GetDB().get(), id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Version, 1);
  EXPECT_EQ(item->BuildStatus, "success");
  EXPECT_EQ(item->Name, "hello");
  EXPECT_EQ(item->SessionID, "S");
  auto arts = eventlog::LoadArtifactsFromFile(eventlog::SessionDir("S"));
  ASSERT_TRUE(arts);
  // The count of one needs session S to have no artifact from before this test; successful builds
  // in S by other tests come later in the file.
  ASSERT_EQ(arts->size(), 1u);
  // The artifact's address contains the version number, unlike the download_url of the answer,
  // which names only the item.
  EXPECT_EQ((*arts)[0].ID, "/api/vantrel/toolbox/" + id + "/versions/1/download");
  EXPECT_EQ((*arts)[0].URL, (*arts)[0].ID);
  EXPECT_EQ((*arts)[0].Name, "hello_v1");
  EXPECT_EQ((*arts)[0].Path, "hello/bin/hello_v1");
  EXPECT_EQ(count(seen, "artifacts_updated"), 1);

  const json second = parse(go.GoBuild(s, req));
  EXPECT_EQ(second["output"], "hello_v2") << second.dump();
  auto versions = storage::ListVersions(storage::GetDB().get(), id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The check does not depend on the order in which the versions are listed.
  const auto& v2 = (*versions)[0].Version == 2 ? (*versions)[0] : (*versions)[1];
  EXPECT_EQ(v2.Description.rfind("Built in ", 0), 0u) << v2.Description;
  EXPECT_NE(v2.Description.find(" on linux/amd64"), std::string::npos) << v2.Description;
  // The request has no summary, so the description is the generated "Built in ... on linux/amd64"
  // and the patch field gets the same text.
  EXPECT_EQ(v2.DiffPatch, v2.Description);

  // Another session: another item from version 1, in a file of its own
  // (hello_v1 is the first item's).
  const std::string otherID = goBuildToolboxItemID("T", "bin/hello");
  const json other = parse(go.GoBuild(session("T", seen), req));
  // The 16 digits that end the item's id go between name and version when another item already has
  // the plain file: "hello-<digits>_v1".
  EXPECT_EQ(other["output"], "hello-" + otherID.substr(otherID.size() - 16) + "_v1");
  EXPECT_NE(other["download_url"], first["download_url"]);
  EXPECT_EQ(storage::GetItem(storage::GetDB().get(), otherID)->Version, 1);

  // Two builds of one item at once take consecutive versions.
  std::vector<std::string> outs(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of outs, so no lock is needed; i is captured by value
    // because the loop goes on changing it.
    both.emplace_back([&, i] { outs[i] = json::parse(*go.GoBuild(s, req))["output"]; });
  }
  for (auto& t : both) t.join();
  // Either thread may be first, so the names are sorted before the comparison. Two versions exist
  // already, hence v3 and v4.
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(outs, (std::vector<std::string>{"hello_v3", "hello_v4"}));
  EXPECT_EQ(storage::GetItem(storage::GetDB().get(), id)->Version, 4);
}

// Items naming one output never share a file: each version file holds the
// build that recorded it, whoever built the path later or at the same time.
// The built program logs to "<name>日志.txt" beside itself; a Go that can
// send crash reports to a file (1.23 on) puts the panic there too, and an
// older Go builds the same sources without the constrained companion.
TEST_F(GoBuildTest, BuiltProgramLogsItsStartAndCrash) {
  project("crash",
          "package main\n\nimport \"log\"\n\nfunc main() {\n\tlog.Printf(\"before\")\n"
          "\tpanic(\"boom-\" + \"report\")\n}\n");
  const json built =
      parse(realGo().GoBuild(Context::Background(), {.work_dir = "crash", .output = "bin/crash"}));
  ASSERT_EQ(built["success"], true) << built.dump();
  // The companion is written whichever Go builds the project. Its build constraint is what makes a
  // Go before 1.23 leave the file out, so the constraint has to stand on a line of its own.
  const std::string companion = ReadFile(ws_ / "crash" / kCrashOutputFile);
  EXPECT_NE(companion.find("\n//go:build go1.23\n"), std::string::npos) << companion;
  EXPECT_NE(companion.find("debug.SetCrashOutput("), std::string::npos);

  const stdfs::path exe = ws_ / "crash" / "bin" / "crash_v1";
  const std::string run = "'" + exe.string() + "' 2>/dev/null";
  // The panic ends the program with a non-zero status; its usual report on standard error is
  // thrown away, so the log file is the only place left to look.
  EXPECT_NE(std::system(run.c_str()), 0);
  const std::string log = ReadFile(ws_ / "crash" / "bin" / "crash_v1日志.txt");
  EXPECT_NE(log.find("===== crash_v1 启动，日志文件: "), std::string::npos) << log;
  EXPECT_NE(log.find("main.go:6: before"), std::string::npos) << log;

  std::string version;
  if (FILE* p = ::popen("/usr/bin/go env GOVERSION", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) version = buf;
    ::pclose(p);
  }
  int minor = 0;
  // From a version such as "go1.19.8" this reads 19. If go could not be asked, version is empty,
  // nothing is converted and the test fails instead of guessing.
  if (std::sscanf(version.c_str(), "go1.%d", &minor) != 1) FAIL() << "go version: " << version;
  // On an older Go the start and the log entry are proven by now. The panic text must be missing
  // from the log, and the rest is reported as skipped rather than passed.
  if (minor < 23) {
    EXPECT_EQ(log.find("boom-report"), std::string::npos) << log;
    GTEST_SKIP() << "this Go (" << version << ") cannot send crash reports to a file";
  }
  EXPECT_NE(log.find("panic: boom-report"), std::string::npos) << log;
  EXPECT_NE(log.find("goroutine 1 [running]"), std::string::npos) << log;
}

TEST_F(GoBuildTest, ItemsSharingAnOutputKeepTheirOwnFiles) {
  const GoTools go = realGo();
  auto seen = std::make_shared<events>();
  const GoBuildRequest req{.work_dir = "shared", .output = "bin/tool.exe"};
  auto says = [](const std::string& word) {
    return "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"" + word + "\") }\n";
  };
  // A version that was never filed gives an empty path, which the assertions further down catch
  // before any file is read.
  auto versionPath = [](const std::string& id, int64_t n) {
    auto v = storage::GetVersionDiff(storage::GetDB().get(), id, n);
    return v ? v->Path : std::string();
  };
  auto runs = [](const std::string& path) {
    return detail::runChild(Context::Background(), {path}, "", std::nullopt, false,
                            detail::childFolders(nullptr, {}))
        .out;
  };

  // One after the other, each session with its own source: S builds twice,
  // T once in between. T is a session no other test of the program builds
  // in, so its artifacts are this test's alone.
  struct Step {
    std::string session, word, file;
  } steps[] = {
      {"S", "s-one", "tool_v1.exe"}, {"T-shared", "t-one", ""}, {"S", "s-two", "tool_v2.exe"}};
  const std::string tID = goBuildToolboxItemID("T-shared", req.output);
  // This name depends on the digest in the item's id, so it is filled in after the table is made.
  steps[1].file = "tool-" + tID.substr(tID.size() - 16) + "_v1.exe";
  std::map<std::string, std::string> bytes;  // file -> what its build wrote
  // Each step overwrites main.go in the one shared project, so three different programs are built
  // from the same folder to the same requested output. The bytes are taken right after each build,
  // before the next one can touch them.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.session + " " + st.word);
    project("shared", says(st.word));
    const json r = parse(go.GoBuild(session(st.session, seen), req));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["output"], st.file);
    bytes[st.file] = ReadFile((ws_ / "shared" / "bin" / st.file).string());
  }
  const std::string sID = goBuildToolboxItemID("S", req.output);
  struct Want {
    std::string id;
    int64_t version;
    std::string file, word;
  } wants[] = {{sID, 1, "tool_v1.exe", "s-one"},
               {sID, 2, "tool_v2.exe", "s-two"},
               {tID, 1, steps[1].file, "t-one"}};
  // This runs only after all three builds. A later build that wrote over an earlier file shows
  // both in the bytes and in the word the program prints.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.file);
    const std::string p = versionPath(w.id, w.version);
    EXPECT_EQ(p, (ws_ / "shared" / "bin" / w.file).string());
    EXPECT_TRUE(ReadFile(p) == bytes[w.file]) << "replaced by a later build";
    EXPECT_EQ(runs(p), w.word + "\n");
  }
  auto arts = eventlog::LoadArtifactsFromFile(eventlog::SessionDir("T-shared"));
  ASSERT_TRUE(arts);
  ASSERT_EQ(arts->size(), 1u);
  EXPECT_EQ((*arts)[0].Name, steps[1].file);

  // Two sessions building a new path at once, both past the choice of a
  // name before either is filed (the go of each waits for the other's):
  // one gets the plain name, the other a name of its own.
  const stdfs::path gate = dir_ / "gate";
  stdfs::create_directories(gate);
  // Each build marks the gate with a name of its own (a confined build's
  // process id is that of its own namespace, the same for both).
  const GoTools overlapping(fake("go", "t=$(mktemp -p '" + gate.string() +
                                           "'); i=0; "
                                           "while [ $(ls '" +
                                           gate.string() +
                                           "' | wc -l) -lt 2 ] && "
                                           "[ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
                                           "mkdir -p \"$(dirname \"$3\")\"; echo \"$t\" > \"$3\""),
                            files());
  stdfs::create_directories(ws_ / "pair");
  const GoBuildRequest pair{.work_dir = "pair", .output = "bin/pair"};
  std::vector<std::string> outs(2);
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) {
    both.emplace_back([&, i] {
      auto r = overlapping.GoBuild(session(i ? "V" : "U", seen), pair);
      // A failed build leaves an empty answer. The assertions below print these texts when a
      // version is missing.
      outs[i] = r ? *r : "";
    });
  }
  for (auto& t : both) t.join();
  const std::string u = versionPath(goBuildToolboxItemID("U", pair.output), 1);
  const std::string v = versionPath(goBuildToolboxItemID("V", pair.output), 1);
  ASSERT_FALSE(u.empty()) << outs[0];
  ASSERT_FALSE(v.empty()) << outs[1];
  EXPECT_NE(u, v);
  // Which session wins the plain name is open, so either may have it; together with the check
  // before it, exactly one does.
  EXPECT_TRUE(stdfs::path(u).filename() == "pair_v1" || stdfs::path(v).filename() == "pair_v1")
      << u << " " << v;
  EXPECT_NE(ReadFile(u), ReadFile(v)) << "one build replaced the other's file";
  for (const auto& [file, content] : bytes) {
    EXPECT_TRUE(ReadFile((ws_ / "shared" / "bin" / file).string()) == content) << file;
  }
}

TEST_F(GoBuildTest, ChecksAndFailures) {
  const GoTools go = realGo();
  auto seen = std::make_shared<events>();
  const Context s = session("S", seen);
  project("typeerr", "package main\n\nfunc main() {\n\tvar x int = \"s\"\n\t_ = x\n}\n");
  const json typeErr = parse(go.GoBuild(s, {.work_dir = "typeerr", .output = "out/t"}));
  EXPECT_EQ(typeErr["success"], false);
  EXPECT_EQ(typeErr["error"].get<std::string>().rfind("failed: ", 0), 0u) << typeErr.dump();
  // The check before the build finds the type error and its text, with "failed: " in front,
  // becomes the error of the whole call. The output folder is never made.
  EXPECT_EQ(typeErr["gopls_check"], typeErr["error"]);
  EXPECT_FALSE(stdfs::exists(ws_ / "typeerr" / "out"));

  project("nomod", kHello, false);
  const json noMod = parse(go.GoBuild(s, {.work_dir = "nomod", .output = "out/n"}));
  // Without a go.mod the check is skipped and does not stop the build, so the message about the
  // missing file comes from go itself.
  EXPECT_EQ(noMod["gopls_check"], "skipped") << noMod.dump();
  EXPECT_EQ(noMod["success"], false);
  EXPECT_NE(noMod["output"].get<std::string>().find("go.mod file not found"), std::string::npos);

  // A package other than main gives nothing to run: the build succeeds but no log source is added,
  // output stays empty and there is no download address.
  project("util", "package util\n\nfunc F() {}\n");
  const json util = parse(go.GoBuild(s, {.work_dir = "util"}));
  EXPECT_EQ(util["success"], true) << util.dump();
  EXPECT_FALSE(stdfs::exists(ws_ / "util" / kErrorLogFile));
  EXPECT_EQ(util["output"], "");
  EXPECT_FALSE(util.contains("download_url"));

  // Refused and asked-for paths.
  const json up = parse(go.GoBuild(s, {.work_dir = "../x"}));
  EXPECT_EQ(up["success"], false);
  // An absolute folder outside the workspace has no JSON answer at all, unlike the ".." path just
  // above.
  EXPECT_FALSE(go.GoBuild(s, {.work_dir = dir_.string()}).has_value());
}

TEST_F(GoBuildTest, StreamsEveryLineInOrder) {
  // The script exits with 1 after its 200 lines, so the test also covers that a failed build keeps
  // its complete log.
  const std::string fakeGo = fake("go", "i=1; while [ $i -le 200 ]; do echo \"line $i\"; i=$((i+1)); done; exit 1");
  const GoTools go(fakeGo, files());
  auto seen = std::make_shared<events>();
  stdfs::create_directories(ws_ / "p");
  const json r = parse(go.GoBuild(session("S", seen), {.work_dir = "p", .output = "x"}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "exit status 1");
  std::string want;
  for (int i = 1; i <= 200; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(r["output"], want);
  std::lock_guard lock(seen->mu);
  std::string got;
  for (const auto& e : seen->list) {
    // The session also delivers other events. Only those marked as build log are joined, each
    // carrying one line without its line break, which is added back here.
    if (e.Detail != "build_log") continue;
    EXPECT_EQ(e.Type, "tool_result_chunk");
    EXPECT_EQ(e.ToolName, "go_build");
    got += e.Content + "\n";
  }
  EXPECT_EQ(got, want);
  // A build that fails files no item.
  EXPECT_FALSE(storage::GetItem(storage::GetDB().get(), goBuildToolboxItemID("S", "x")));
}

// A line over 1 MiB goes out in pieces; the lines after it still come.
TEST_F(GoBuildTest, ALongLineIsSplit) {
  const std::string fakeGo = fake("go", "head -c 2621440 /dev/zero | tr '\\0' a; echo; echo end; exit 1");
  GoTools go(fakeGo, files());
  std::vector<size_t> sizes;
  // The lines are counted by size only, and sizes is read after GoBuild has returned.
  go.SetBuildLineHook([&](std::string_view line) { sizes.push_back(line.size()); });
  stdfs::create_directories(ws_ / "p");
  const json r = parse(go.GoBuild(Context::Background(), {.work_dir = "p"}));
  // 2621440 bytes are 2.5 MiB: two pieces of 1048576, a rest of 524288, then the 3 bytes of "end".
  EXPECT_EQ(sizes, (std::vector<size_t>{1u << 20, 1u << 20, 524288u, 3u}));
  // Each piece counts as a line of its own in the output. The three pieces add 3 line breaks to
  // the 2621440 bytes, and "end" with its line break adds 4.
  EXPECT_EQ(r["output"].get<std::string>().size(), 2621440u + 3 + 4);
}

}  // namespace
}  // namespace vantrel::tools::golang
