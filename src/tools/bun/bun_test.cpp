// The JavaScript tools against the real bun of the npm test peers, its
// registry pointed at a refused loopback port so nothing leaves the machine.
#include "tools/bun/bun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "platform/process/process.h"
#include "testing/fake_uv.h"
#include "testing/free_port.h"
#include "testing/loopback_http_server.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::bun {
namespace {

namespace stdfs = std::filesystem;
namespace agentkit = vantrel::platform::agentkit;
using vantrel::testing::ReadFile;

// Gives each test a fresh BunTools over two empty folders below one temporary folder. There is no
// package.json at the start: a test either runs InitEnv or writes the file itself, which avoids
// the type package that bun init adds.
class BunToolsTest : public ::testing::Test {
 protected:
  // As the backend does at its start: what a script leaves behind, even in
  // a session of its own, stays ours to end.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::process::BecomeChildSubreaper()); }
  void SetUp() override {
    bun_ = vantrel::testing::NpmBun();
    // Skipping in SetUp keeps the test body from running; TearDown still runs, and unsetting
    // variables that were never set does no harm.
    if (bun_.empty()) GTEST_SKIP() << "npm ci --prefix src/testing/npm has not run";
    // Resolved to its real path because tests compare against paths reported back by the tools and
    // by process.cwd(), which would differ if the temporary folder lay behind a link.
    root_ = stdfs::canonical(tmp_.Path());
    env_ = root_ / "runtime";
    work_ = root_ / "workspace";
    // bun's global folder and cache stay in this test's folder; its registry
    // refuses every connection.
    setenv("BUN_INSTALL", (root_ / "bun-home").c_str(), 1);
    setenv("BUN_INSTALL_CACHE_DIR", (root_ / "bun-cache").c_str(), 1);
    setenv(
        "BUN_CONFIG_REGISTRY",
        ("http://127.0.0.1:" + std::to_string(vantrel::testing::FreeLoopbackPort()) + "/").c_str(),
        1);
    // This also creates env_ and work_, which the tests write into directly.
    auto t = NewBunToolsWith(env_.string(), work_.string(), bun_);
    ASSERT_TRUE(t) << t.error().Message();
    tools_.emplace(std::move(*t));
  }
  // The environment belongs to the whole test process, so leftover values would reach later tests.
  void TearDown() override {
    unsetenv("BUN_INSTALL");
    unsetenv("BUN_INSTALL_CACHE_DIR");
    unsetenv("BUN_CONFIG_REGISTRY");
  }

  // A package folder bun can add without a registry.
  stdfs::path localPackage(const std::string& name) {
    auto dir = root_ / "lib" / name;
    stdfs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before bun
    // reads it.
    std::ofstream(dir / "package.json")
        << R"({"name":")" << name << R"(","version":"0.1.0","main":"index.js"})";
    std::ofstream(dir / "index.js") << "module.exports = 42;\n";
    return dir;
  }
  // Lists leftover temporary scripts by the "script_" prefix that TempScript uses. Empty after a
  // run means the file was removed.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(env_)) {
      auto n = e.path().filename().string();
      if (n.starts_with("script_")) out.push_back(n);
    }
    return out;
  }
  // A tool of the set by name, run with JSON arguments as the model sends.
  agentkit::ToolOutcome<std::string> call(const std::string& name, const std::string& args) {
    auto list = tools_->GetTools();
    for (const auto& t : *list) {
      if ((*t->Info(Context::Background()))->name == name) {
        return std::dynamic_pointer_cast<agentkit::InvokableTool>(t)->InvokableRun(
            Context::Background(), args);
      }
    }
    // An unknown name becomes a failed outcome that names the tool, so a typing error in a test
    // shows up in its message.
    return {"", Error("no tool " + name)};
  }

  // Declared first, hence destroyed last, after the tools that use its folders.
  vantrel::testing::TempDir tmp_{"bun-tools"};
  std::string bun_;
  stdfs::path root_, env_, work_;
  // Optional because BunTools has no default constructor and can be built no earlier than SetUp.
  std::optional<BunTools> tools_;
};

TEST_F(BunToolsTest, InitTwiceThenListAndInfo) {
  auto ctx = Context::Background();
  auto first = tools_->InitEnv(ctx, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->message.starts_with("项目初始化成功\n")) << first->message;
  EXPECT_EQ(first->package_json, (env_ / "package.json").string());

  // The second run does not start bun: a changed package.json stays.
  std::ofstream(env_ / "package.json", std::ios::app) << "\n";
  const std::string before = ReadFile(env_ / "package.json");
  auto second = tools_->InitEnv(ctx, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message,
            "项目已初始化，package.json 已存在。如需重新初始化，请设置 force=true");
  EXPECT_EQ(ReadFile(env_ / "package.json"), before);

  // bun init records its type package as a development dependency.
  for (bool global : {false, true}) {
    auto list = tools_->ListPackage(ctx, {global});
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->packages.size(), 1u);
    EXPECT_EQ(list->packages[0].name, "@types/bun");
    EXPECT_TRUE(list->packages[0].version.ends_with(" (dev)")) << list->packages[0].version;
    EXPECT_EQ(list->message, "共有 1 个已安装的包");
  }

  auto info = tools_->GetEnvInfo(ctx, {});
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->initialized);
  // Tied to the bun installed for the npm tests, so it must change along with that one. Exact
  // equality also shows that the line end of bun's output was trimmed.
  EXPECT_EQ(info->bun_version, "1.4.4");
  EXPECT_EQ(info->package_count, 1);
  EXPECT_EQ(info->work_dir, env_.string());

  // Adding needs the registry for the type package: a failed call with
  // bun's own words.
  auto add = call("bun_install_package", json{{"packages", {localPackage("lp").string()}}}.dump());
  ASSERT_FALSE(add.ok());
  EXPECT_TRUE(add.error->Message().starts_with("命令执行失败: exit status 1, 输出: "))
      << add.error->Message();
}

TEST_F(BunToolsTest, AddRemoveAndGlobalInstall) {
  auto ctx = Context::Background();
  // Written by hand instead of by InitEnv, so no dependency needs the registry and adding local
  // folders can succeed.
  std::ofstream(env_ / "package.json") << R"({"name":"proj"})";
  // The request fields are, in order, packages, dev and global.
  auto dep = tools_->InstallPackage(ctx, {{localPackage("dep").string()}, false, false});
  ASSERT_TRUE(dep) << dep.error().Message();
  const auto pkg = localPackage("localpkg");
  auto add = tools_->InstallPackage(ctx, {{pkg.string()}, true, false});
  ASSERT_TRUE(add) << add.error().Message();
  EXPECT_TRUE(add->message.starts_with("依赖安装成功\n"));
  json doc = json::parse(ReadFile(env_ / "package.json"));
  EXPECT_TRUE(doc["devDependencies"].contains("localpkg")) << doc.dump();
  EXPECT_TRUE(stdfs::exists(env_ / "node_modules" / "localpkg" / "index.js"));

  auto list = tools_->ListPackage(ctx, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->message, "共有 2 个已安装的包");
  ASSERT_EQ(list->packages.size(), 2u);
  // "dep" comes first because the ordinary group is read before the development group, whatever
  // the order of installation.
  EXPECT_EQ(list->packages[0].name, "dep");
  EXPECT_FALSE(list->packages[0].version.ends_with(" (dev)"));
  EXPECT_EQ(list->packages[1].name, "localpkg");
  EXPECT_TRUE(list->packages[1].version.ends_with(" (dev)"));

  auto removed = tools_->RemovePackage(ctx, {{"localpkg"}, false});
  ASSERT_TRUE(removed) << removed.error().Message();
  // bun drops the whole group once its last entry is gone, so the key itself must be absent.
  EXPECT_FALSE(json::parse(ReadFile(env_ / "package.json")).contains("devDependencies"));

  // Global: no package.json needed, "install -g", dev ignored.
  stdfs::remove(env_ / "package.json");
  // Both dev and global are set: the call must take the global form and must not create a
  // package.json in the runtime folder.
  auto global = tools_->InstallPackage(ctx, {{pkg.string()}, true, true});
  ASSERT_TRUE(global) << global.error().Message();
  // This path follows from BUN_INSTALL set in SetUp, which keeps the global install inside the
  // test's folder.
  EXPECT_TRUE(
      stdfs::exists(root_ / "bun-home" / "install" / "global" / "node_modules" / "localpkg"));
  EXPECT_FALSE(stdfs::exists(env_ / "package.json"));
  auto globalList = tools_->ListPackage(ctx, {true});
  ASSERT_FALSE(globalList);
  EXPECT_TRUE(globalList.error().Message().starts_with("open ")) << globalList.error().Message();
}

// The runtime folder's bunfig.toml points our package commands at its
// registry.
TEST_F(BunToolsTest, PackageCommandsUseTheRuntimeSettings) {
  // Guards asked, which the server's handler fills and the test reads at the end.
  std::mutex mu;
  std::vector<std::string> asked;
  vantrel::testing::LoopbackHTTPServer registry(
      [&](const vantrel::testing::RawRequest& req, vantrel::testing::RawConn& conn) {
        {
          std::lock_guard g(mu);
          asked.push_back(req.target);
        }
        // Answering 404 makes the install fail for certain; the test is about which server was
        // asked, not about a package arriving.
        return conn.Write(vantrel::testing::LoopbackHTTPServer::Reply(404, ""));
      });
  unsetenv("BUN_CONFIG_REGISTRY");  // it would win over the file
  std::ofstream(env_ / "bunfig.toml") << "[install]\nregistry = \"" << registry.URL() << "/\"\n";
  std::ofstream(env_ / "package.json") << R"({"name":"proj"})";
  auto add = tools_->InstallPackage(Context::Background(), {{"left-pad"}, false, false});
  ASSERT_FALSE(add);
  std::lock_guard g(mu);
  // The registry address ends with "/", so the request for left-pad arrives with the target
  // "/left-pad".
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/left-pad"), asked.end());
}

TEST_F(BunToolsTest, RefusalsAreFailedCalls) {
  // An empty error marks the case whose message contains the test's own folder and so cannot be
  // written in the table; it is compared in full below. The other entries are prefixes.
  struct Case {
    const char* tool;
    std::string args;
    const char* error;
  } cases[] = {
      {"bun_install_package", R"({"packages":[]})", "packages 不能为空"},
      {"bun_install_package", R"({"packages":["x"]})", "项目未初始化"},
      {"bun_remove_package", R"({"packages":[]})", "packages 不能为空"},
      {"bun_remove_package", R"({"packages":["x"]})", "项目未初始化"},
      {"bun_list_package", "{}", "项目未初始化"},
      {"bun_run_script", "{}", "script_path 和 script_content 必须提供其中一个"},
      {"bun_run_script", R"({"script_path":"missing.js"})", ""},
      {"bun_run_script", R"({"script_path":"../x.js"})", "路径 ../x.js 不在工作目录"},
  };
  // The file outside really exists, so "../x.js" has to be refused for leaving the workspace and
  // not for being missing.
  std::ofstream(root_ / "x.js") << "console.log('outside')\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = call(c.tool, c.args);
    ASSERT_FALSE(out.ok()) << out.output;
    if (std::string(c.error).empty()) {
      EXPECT_EQ(out.error->Message(), "脚本文件不存在: " + (work_ / "missing.js").string());
    } else {
      EXPECT_TRUE(out.error->Message().starts_with(c.error)) << out.error->Message();
    }
  }
  // Without package.json the information is still a result.
  auto info = call("bun_get_env_info", "{}");
  ASSERT_TRUE(info.ok());
  // The whole object is compared, which also shows that empty fields are left out: no
  // package_json, bun_version, package_count or has_node_modules appears.
  EXPECT_EQ(json::parse(info.output),
            (json{{"success", true},
                  {"initialized", false},
                  {"work_dir", env_.string()},
                  {"error_message", "项目未初始化，请先调用 init_env 初始化环境"}}));
}

TEST_F(BunToolsTest, ScriptRuns) {
  // Prints the arguments joined by commas, then the working directory. "a,b c" from ["a","b c"]
  // shows that the argument with a space stayed whole.
  std::ofstream(work_ / "args.js")
      << "console.log(process.argv.slice(2).join(','), process.cwd())\n";
  // The first case gives both a path and a content that would exit with 9; success shows that the
  // path wins. Its expected object has no exit_code because a zero is omitted from the JSON.
  struct Case {
    std::string args;
    json want;  // success, exit_code, error_message; output checked below
    std::string output;
  } cases[] = {
      {R"j({"script_path":"args.js","script_content":"process.exit(9)","args":["a","b c"]})j",
       {{"success", true}},
       "a,b c " + work_.string() + "\n"},
      {R"j({"script_content":"console.log('hi'); process.exit(3)"})j",
       {{"success", false}, {"exit_code", 3}, {"error_message", "脚本执行失败，退出码: 3"}},
       "hi\n"},
      {R"j({"script_content":"throw new Error('boom')"})j",
       {{"success", false}, {"exit_code", 1}, {"error_message", "脚本执行失败，退出码: 1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = call("bun_run_script", c.args);
    // A script that fails is still a successful tool call; the failure is inside the result.
    ASSERT_TRUE(out.ok()) << out.error->Message();
    json got = json::parse(out.output);
    ASSERT_TRUE(got.contains("duration"));
    // An empty output is omitted from the JSON, hence the default.
    std::string output = got.value("output", "");
    // The duration varies between runs and the output is checked separately. With both erased, the
    // rest can be compared exactly, so an unexpected extra field fails the test.
    got.erase("duration");
    got.erase("output");
    EXPECT_EQ(got, c.want);
    // The case that throws leaves its output unchecked, since the wording of the error report is
    // bun's own.
    if (!c.output.empty()) {
      EXPECT_EQ(output, c.output);
    }
    EXPECT_TRUE(scripts().empty());  // the text's file is gone, also on failure
  }
}

// For tests that follow the process ids a script writes, which inside the
// confinement are those of the script's own namespace: unconfined while it
// lives (confined runs are tested on their own).
struct Unconfined {
  // Done in constructor and destructor so that the override also ends when a failed ASSERT leaves
  // the test early.
  Unconfined() { platform::process::SetConfinementForTest(platform::process::ConfineSupport{}); }
  ~Unconfined() { platform::process::SetConfinementForTest(std::nullopt); }
};

TEST_F(BunToolsTest, ScriptsWriteTheWorkspaceAndNothingOutside) {
  // A precondition: without the bubblewrap confinement the test fails here, with the status line
  // as the explanation, before the script tries its deletion.
  ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
            platform::process::ConfineMechanism::kBubblewrap)
      << platform::process::ConfinementStatusLine();
  // Not in the temporary folder (writable inside).
  const vantrel::testing::TempDir outside_dir("bun-outside", vantrel::testing::OutsideTempRoot());
  const stdfs::path& outside = outside_dir.Path();
  std::ofstream(outside / "keep.txt") << "keep\n";
  RunScriptRequest req;
  // Doubled braces are fmt's escape for single ones; the two '{}' are filled with the outside
  // folder and the file to be made in the workspace.
  req.script_content = fmt::format(
      "const fs = require('fs');\n"
      "try {{ fs.rmSync('{}', {{recursive: true, force: true}}); }} catch (e) {{ "
      "console.log(e.code); }}\n"
      "fs.writeFileSync('{}', 'ok');\n",
      outside.string(), (work_ / "made.txt").string());
  auto out = tools_->RunScript(Context::Background(), req);
  ASSERT_TRUE(out) << out.error().Message();
  // The script catches the error of the deletion, so an exit code of 0 depends on the write to the
  // workspace having worked.
  EXPECT_TRUE(out->success) << out->output;
  // EROFS is the error for a read-only file system. Together with the unchanged keep.txt it shows
  // that the deletion was refused and did not merely find nothing.
  EXPECT_NE(out->output.find("EROFS"), std::string::npos) << out->output;
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep\n");
  EXPECT_EQ(ReadFile(work_ / "made.txt"), "ok");
}

TEST_F(BunToolsTest, TimeOutEndsTheWholeGroup) {
  Unconfined unconfined;
  const auto sleeper = vantrel::testing::UniqueSleep(1);
  const auto pidFile = root_ / "sleep.pid";
  // The script starts a child, records its pid and then stays alive through the interval, so the
  // run can end by the time-out alone. With its stdio ignored, the child does not hold the output
  // open.
  const std::string script = fmt::format(
      "const c = require('child_process').spawn('{}', ['{}'], {{stdio: 'ignore'}});\n"
      "require('fs').writeFileSync('{}', c.pid + '\\n');\n"
      "setInterval(() => {{}}, 1000);\n",
      sleeper[0], sleeper[1], pidFile.string());
  RunScriptRequest req;
  req.script_content = script;
  // Room for bun to start and spawn its child on a loaded machine first.
  req.timeout = 3;
  auto out = tools_->RunScript(Context::Background(), req);
  // A time-out is a result with exit code 1, not a failed call.
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->error_message, "脚本执行失败，退出码: 1");
  int pid = vantrel::testing::WaitPidFile(pidFile);
  ASSERT_GT(pid, 0);
  // The child outlives a kill of bun alone, so its disappearance shows that the rest of the
  // process group was ended too.
  EXPECT_TRUE(vantrel::testing::WaitGone(pid));
  EXPECT_TRUE(scripts().empty());
}

// What a hostile script may try: many children outliving it, endless
// output.
TEST_F(BunToolsTest, ManyChildrenEndAndFloodsAreCut) {
  Unconfined unconfined;
  const auto pids = root_ / "pids";
  // Starts 50 children. Those with an even i, 25 of them, are detached into sessions of their own,
  // where a signal to the script's process group does not reach them; the subreaper set up for the
  // suite is there for these. The "done" line follows the last pid.
  const std::string spawner = fmt::format(
      "const cp = require('child_process'), fs = require('fs');\n"
      "for (let i = 0; i < 50; i++) {{\n"
      "  const c = cp.spawn('sleep', ['300'], {{stdio: 'ignore', detached: i % 2 == 0}});\n"
      "  fs.appendFileSync('{}', c.pid + '\\n');\n"
      "}}\n"
      "fs.appendFileSync('{}', 'done\\n');\n"
      "setInterval(() => {{}}, 1000);\n",
      pids.string(), pids.string());
  RunScriptRequest req;
  req.script_content = spawner;
  // Room for all fifty children to be spawned on a loaded machine first.
  req.timeout = 6;
  auto out = tools_->RunScript(Context::Background(), req);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 1);
  const std::string listed = ReadFile(pids);
  // Without "done" the time-out came before all children were started, and the count below would
  // say nothing.
  ASSERT_NE(listed.find("done\n"), std::string::npos) << listed;
  int count = 0;
  for (const auto& line : text::Split(listed, "\n")) {
    // Splitting after the final newline leaves an empty last piece, skipped here along with the
    // marker.
    if (line.empty() || line == "done") continue;
    ++count;
    EXPECT_TRUE(vantrel::testing::WaitGone(std::stoi(line))) << line;
  }
  EXPECT_EQ(count, 50);

  // Writes 100 blocks of 1 << 20 bytes, 104857600 in total, against a limit of 16777216.
  RunScriptRequest flood;
  flood.script_content =
      "const b = 'x'.repeat(1 << 20); for (let i = 0; i < 100; i++) process.stdout.write(b);";
  auto big = tools_->RunScript(Context::Background(), flood);
  ASSERT_TRUE(big) << big.error().Message();
  // Output over the limit is dropped while the script runs on to its normal end, so the run still
  // counts as a success.
  EXPECT_TRUE(big->success);
  // The mark comes on top of the limit: 16777216 bytes plus the 19 of the mark, 16777235 in all.
  EXPECT_EQ(big->output.size(), kMaxOutput + std::string(kTruncatedMark).size());
  EXPECT_TRUE(big->output.ends_with("x\n[output truncated]"));
}

TEST(CommandRunnerTest, OutputIsCappedWithAMark) {
  // Produces 20000000 bytes, more than the 16777216 that are kept. The exit code 4 must survive
  // the cut.
  auto run = RunProgram(Context::Background(), "",
                        {"/bin/sh", "-c", "head -c 20000000 /dev/zero | tr '\\0' x; exit 4"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->output.size(), kMaxOutput + std::string(kTruncatedMark).size());
  EXPECT_TRUE(run->output.ends_with("x[output truncated]") ||
              run->output.ends_with(kTruncatedMark));

  auto exact = ExecuteCommand(Context::Background(), "", {"/bin/sh", "-c", "printf ab"});
  ASSERT_TRUE(exact);
  // The output comes back as written, with no line end added.
  EXPECT_EQ(*exact, "ab");
  auto failed = ExecuteCommand(Context::Background(), "", {"/bin/sh", "-c", "echo no; exit 2"});
  ASSERT_FALSE(failed);
  // The message carries the cause and then the program's output unchanged, its newline included.
  EXPECT_EQ(failed.error().Message(), "命令执行失败: exit status 2, 输出: no\n");
}

TEST(CommandRunnerTest, TimeoutRule) {
  struct Case {
    long long given, fallback, limit, want;
  } cases[] = {{0, 300, 600, 300}, {-5, 300, 600, 300}, {1000, 300, 600, 600},
               {42, 300, 600, 42}, {0, 60, 300, 60},    {500, 60, 300, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptTimeout(c.given, c.fallback, c.limit).count(), c.want) << c.given;
  }
}

TEST(BunConstructionTest, MissingProgramAndSchema) {
  vantrel::testing::TempDir tmp("bun-new");
  auto none = NewBunToolsWith((tmp.Path() / "env").string(), (tmp.Path() / "work").string(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未找到 bun 命令，请先安装 bun: https://bun.sh");
  // The folders are prepared before the program is checked, so they exist although construction
  // failed.
  EXPECT_TRUE(stdfs::is_directory(tmp.Path() / "env"));
  // Construction does not start the program, so any non-empty path will do here.
  auto set = NewBunToolsWith("rel-env", (tmp.Path() / "work").string(), "/bin/false");
  ASSERT_TRUE(set);
  EXPECT_TRUE(stdfs::path(set->envDir()).is_absolute());
  // The relative folder was created below the test's working directory, outside tmp, and has to be
  // removed by hand.
  stdfs::remove_all("rel-env");
  auto list = set->GetTools();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back((*t->Info(Context::Background()))->name);
  // Order counts as well: it is the order in which GetTools adds the tools.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "bun_init_env", "bun_install_package", "bun_remove_package",
                       "bun_list_package", "bun_clean_env", "bun_run_script", "bun_get_env_info"}));
  // Only the package lists are required.
  json schema = agentkit::SchemaOf<InstallPackageRequest>();
  // Fields registered with kOmitEmpty are optional in the schema. RunScriptRequest marks all of
  // its fields so, which is why it has no "required" key.
  EXPECT_EQ(schema["required"], json::array({"packages"}));
  EXPECT_FALSE(agentkit::SchemaOf<RunScriptRequest>().contains("required"));
}

TEST_F(BunToolsTest, CleanKeepsOrDropsThePackageFile) {
  struct Case {
    bool keep, withPackage;
    const char* message;
  } cases[] = {
      {true, true, "已清理 node_modules 和 bun.lockb，保留了 package.json"},
      {false, true, "已清理 node_modules 和 bun.lockb，已删除 package.json"},
      {false, false, "已清理 node_modules 和 bun.lockb"},
  };
  for (const auto& c : cases) {
    // Set up anew in each round, because the CleanEnv of the round before has deleted these.
    stdfs::create_directories(env_ / "node_modules" / "a");
    std::ofstream(env_ / "bun.lock") << "{}";
    std::ofstream(env_ / "bun.lockb") << "x";
    if (c.withPackage) std::ofstream(env_ / "package.json") << "{}";
    auto out = tools_->CleanEnv(Context::Background(), {c.keep});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->message, c.message);
    EXPECT_FALSE(stdfs::exists(env_ / "node_modules"));
    EXPECT_FALSE(stdfs::exists(env_ / "bun.lock"));
    EXPECT_FALSE(stdfs::exists(env_ / "bun.lockb"));
    // The file survives only if it was there and was to be kept: true in the first case, false in
    // the other two.
    EXPECT_EQ(stdfs::exists(env_ / "package.json"), c.keep && c.withPackage);
    // The first case leaves package.json behind; removing it here keeps the rounds independent,
    // and the last one needs a folder without it.
    stdfs::remove(env_ / "package.json");
  }
}

}  // namespace
}  // namespace vantrel::tools::bun
