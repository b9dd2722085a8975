// The Python tools over the fake uv (real venv and pip, no index) and the
// system's interpreter; every call returns a record, never a failed call.
#include "tools/uv/uv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/json.h"
#include "platform/process/confine.h"
#include "testing/fake_uv.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::uv {
namespace {

namespace stdfs = std::filesystem;
namespace agentkit = vantrel::platform::agentkit;

class UVToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links, so that paths built from root_ match as text what the tools return
    // and what os.getcwd() prints inside a script.
    root_ = stdfs::canonical(tmp_.Path());
    env_ = root_ / "runtime";
    work_ = root_ / "workspace";
    // The factory creates both folders, which is why tests can write into work_ without making it
    // first.
    auto t = NewUVToolsWith(env_.string(), work_.string(),
                            vantrel::testing::InstallFakeUV(root_ / "bin"));
    ASSERT_TRUE(t) << t.error().Message();
    // UVTools has no public constructor, so the member is an optional that is filled here.
    tools_.emplace(std::move(*t));
  }
  // The call as the model makes it; the call itself always succeeds.
  json call(const std::string& name, const json& args) {
    // The list needs a name: ranging over the dereferenced temporary could leave the loop with a
    // destroyed result.
    auto list = tools_->GetTools();
    for (const auto& t : *list) {
      if ((*t->Info(Context::Background()))->name == name) {
        auto out = std::dynamic_pointer_cast<agentkit::InvokableTool>(t)->InvokableRun(
            Context::Background(), args.dump());
        EXPECT_TRUE(out.ok()) << name << ": " << out.error->Message();
        // A failed call has no output to parse, so the failure is recorded and a null value
        // returned.
        return out.ok() ? json::parse(out.output) : json();
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return json();
  }
  // ASSERT_EQ leaves only this helper. The calling test goes on, with the failure already
  // recorded.
  void init() {
    json r = call("uv_init_env", json::object());
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  // A package pip can install from its folder without an index.
  std::string localPackage(const std::string& name) {
    // The name serves for both the distribution and the module: alpha_pkg gives
    // src/alpha_pkg/setup.py and src/alpha_pkg/alpha_pkg/__init__.py.
    auto dir = root_ / "src" / name;
    stdfs::create_directories(dir / name);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before pip reads it.
    std::ofstream(dir / "setup.py") << "from setuptools import setup\nsetup(name='" << name
                                    << "', version='1.2.3', packages=['" << name << "'])\n";
    std::ofstream(dir / name / "__init__.py") << "VALUE = 7\n";
    return dir.string();
  }

  // Declared first and so destroyed last, after the tools that work in its folders.
  vantrel::testing::TempDir tmp_{"uv-tools"};
  stdfs::path root_, env_, work_;
  std::optional<UVTools> tools_;
};

// Before the environment exists: each tool's first check, in order.
TEST_F(UVToolsTest, ChecksComeInTheirOrder) {
  const std::string noEnv = "虚拟环境不存在，请先调用 uv_init_env 初始化环境";
  // No environment exists while these rows run, so a row with an empty argument breaks two rules
  // at once. The error it expects shows that the argument check comes first; the row with a usable
  // argument then reaches the environment check.
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"uv_install_package", {{"packages", json::array()}}, "packages 不能为空"},
      {"uv_install_package", {{"packages", {"x"}}}, noEnv},
      {"uv_remove_package", {{"packages", json::array()}}, "packages 不能为空"},
      {"uv_remove_package", {{"packages", {"x"}}}, noEnv},
      {"uv_list_package", json::object(), noEnv},
      {"uv_run_script", {{"script_path", "missing.py"}}, noEnv},
      {"uv_run_code", {{"code", ""}}, "code 参数是必需的"},
      {"uv_run_code", {{"code", "pass"}}, noEnv},
      {"uv_check_syntax", json::object(), "code 和 filepath 必须提供其中一个"},
      {"uv_check_syntax", {{"code", "x"}}, noEnv},
      {"uv_format_code", {{"code", ""}}, "code 参数是必需的"},
      {"uv_format_code", {{"code", "x"}}, noEnv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    json r = call(c.tool, c.args);
    EXPECT_EQ(r.value("error_message", ""), c.error) << r.dump();
    // The syntax record has valid in place of success. The lookup falls back from one to the other
    // and then to true, so a record with neither key fails the test.
    EXPECT_FALSE(r.value("success", r.value("valid", true)));
  }
  // Cleaning what is not there counts as success.
  EXPECT_EQ(call("uv_clean_env", json::object()),
            (json{{"success", true}, {"message", "虚拟环境不存在，无需清理"}}));
  // Comparing the whole object also proves that python_path, the versions and the zero package
  // count are left out.
  EXPECT_EQ(call("uv_get_env_info", json::object()),
            (json{{"success", true},
                  {"exists", false},
                  {"venv_path", (env_ / ".venv").string()},
                  {"error_message", "虚拟环境不存在，请先调用 init_env 初始化环境"}}));
  // The environment before the script: after init the missing file shows.
  init();
  // The same call gave the environment error in the table above. Only now does the script path get
  // looked at.
  json r = call("uv_run_script", {{"script_path", "missing.py"}});
  EXPECT_EQ(r["error_message"], "脚本文件不存在: " + (work_ / "missing.py").string() +
                                    "，请检查文件路径或使用 file_list 查看可用文件");
  // This resolves to a path beside the workspace, directly under root_, and is refused for its
  // place, not for being missing.
  r = call("uv_run_script", {{"script_path", "../x.py"}});
  EXPECT_TRUE(r["error_message"].get<std::string>().starts_with("路径 ../x.py 不在工作目录"))
      << r.dump();
}

TEST_F(UVToolsTest, EnvironmentAndPackages) {
  init();
  // Without force the existing environment is kept, and the answer still carries the interpreter's
  // path.
  json again = call("uv_init_env", json::object());
  EXPECT_EQ(again["message"], "虚拟环境已存在，无需重新创建。如需重新创建，请设置 force=true");
  EXPECT_EQ(again["python_path"], (env_ / ".venv" / "bin" / "python").string());

  // An empty environment: nothing to remove with keep_venv.
  EXPECT_EQ(call("uv_clean_env", {{"keep_venv", true}}),
            (json{{"success", true}, {"message", "环境中没有已安装的包"}}));
  // With no packages the text format has an empty message, so both message and packages drop out
  // of the record.
  EXPECT_EQ(call("uv_list_package", {{"format", "text"}}), (json{{"success", true}}));

  // The mirror settings of the runtime folder reach our uv runs.
  std::ofstream(env_ / "uv.toml") << "[[index]]\nurl = \"https://mirror.example/simple/\"\n";
  json inst = call("uv_install_package",
                   {{"packages", {localPackage("alpha_pkg"), localPackage("beta_pkg")}}});
  ASSERT_EQ(inst["success"], true) << inst.dump();
  // The tool's message includes uv's own output, which names the configuration file it read.
  EXPECT_NE(inst["message"].get<std::string>().find("Using configuration file: " +
                                                    (env_ / "uv.toml").string()),
            std::string::npos)
      << inst.dump();
  // The installed alpha_pkg is listed as alpha-pkg, the normalised distribution name. An empty
  // format behaves like json.
  struct Case {
    const char* format;
    std::string message;
  } cases[] = {{"text", "alpha-pkg==1.2.3\nbeta-pkg==1.2.3"},
               {"json", "共有 2 个已安装的包"},
               {"", "共有 2 个已安装的包"}};
  for (const auto& c : cases) {
    json r = call("uv_list_package", {{"format", c.format}});
    EXPECT_EQ(r["message"], c.message) << r.dump();
    EXPECT_EQ(r["packages"].size(), 2u);
  }
  // The import works only if the code runs with the environment's interpreter, where the package
  // was installed.
  json code = call("uv_run_code", {{"code", "import alpha_pkg; print(alpha_pkg.VALUE)"}});
  EXPECT_EQ(code["output"], "7\n") << code.dump();

  json info = call("uv_get_env_info", json::object());
  EXPECT_EQ(info["exists"], true);
  // Counts just the two packages installed above, in line with the empty list seen right after
  // init.
  EXPECT_EQ(info["package_count"], 2);
  EXPECT_TRUE(info["python_version"].get<std::string>().starts_with("Python 3")) << info.dump();
  EXPECT_EQ(info["uv_version"], "uv 0.9.5 (test double)");

  // Only the start is compared, because uv's own output follows. The listing afterwards still
  // succeeds, which shows that .venv survived.
  json cleaned = call("uv_clean_env", {{"keep_venv", true}});
  EXPECT_TRUE(cleaned["message"].get<std::string>().starts_with(
      "环境清理成功，已移除 2 个包\n依赖移除成功\n"))
      << cleaned.dump();
  EXPECT_EQ(call("uv_list_package", json::object())["message"], "共有 0 个已安装的包");

  EXPECT_EQ(call("uv_clean_env", json::object()),
            (json{{"success", true}, {"message", "虚拟环境已完全删除"}}));
  EXPECT_FALSE(stdfs::exists(env_ / ".venv"));
}

TEST_F(UVToolsTest, CodeAndScriptRuns) {
  init();
  std::ofstream(work_ / "argv.py") << "import os, sys\nprint(sys.argv[1:], os.getcwd())\n";
  // exit_code is expected only on failure, as in SystemExit(3) giving 3. The row with both
  // script_path and script_content shows that the path wins: running "x" would raise a NameError.
  // Its output also shows that scripts start in the work folder.
  struct Case {
    const char* tool;
    json args;
    json want;  // without output and duration
    std::string output;
  } cases[] = {
      {"uv_run_code", {{"code", "print(1+1)"}}, {{"success", true}}, "2\n"},
      {"uv_run_code",
       {{"code", "import sys; print(sys.argv[1:])"}, {"args", {"a", "b"}}},
       {{"success", true}},
       "['a', 'b']\n"},
      {"uv_run_code",
       {{"code", "raise SystemExit(3)"}},
       {{"success", false}, {"exit_code", 3}, {"error_message", "代码执行失败，退出码: 3"}},
       ""},
      {"uv_run_script",
       {{"script_path", "argv.py"}, {"script_content", "x"}, {"args", {"z"}}},
       {{"success", true}},
       "['z'] " + work_.string() + "\n"},
      {"uv_run_script",
       {{"script_content", "print('t'); raise SystemExit(5)"}},
       {{"success", false}, {"exit_code", 5}, {"error_message", "脚本执行失败，退出码: 5"}},
       "t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json r = call(c.tool, c.args);
    // The duration differs from run to run, so its presence is checked here and the key removed
    // before the exact comparison.
    ASSERT_TRUE(r.contains("duration")) << r.dump();
    std::string output = r.value("output", "");
    r.erase("output");
    r.erase("duration");
    EXPECT_EQ(r, c.want);
    // An empty expected output means that it is not compared, as for the code that only raises
    // SystemExit(3).
    if (!c.output.empty()) {
      EXPECT_EQ(output, c.output);
    }
    // Inline code and script content must leave no script_ file in the runtime folder, after
    // failed runs as well as good ones.
    EXPECT_TRUE(vantrel::testing::FilesMatching(env_, "script_").empty());
  }
}

// Model code runs confined: it writes the workspace, and a folder outside
// (beside the test, not in the temporary folder, which is writable) stays.
TEST_F(UVToolsTest, CodeWritesTheWorkspaceAndNothingOutside) {
  // Has to be an ASSERT: without confinement the code below would really delete the outside
  // folder. The status line tells why bubblewrap is not in use.
  ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
            platform::process::ConfineMechanism::kBubblewrap)
      << platform::process::ConfinementStatusLine();
  init();
  // Not in the temporary folder (writable inside).
  const vantrel::testing::TempDir outside_dir("uv-outside", vantrel::testing::OutsideTempRoot());
  const stdfs::path& outside = outside_dir.Path();
  std::ofstream(outside / "keep.txt") << "keep\n";
  // The error of rmtree is caught and its number printed, so the script goes on to the write that
  // must succeed. One run thus shows both sides of the rule.
  const std::string code =
      "import shutil\n"
      "try:\n    shutil.rmtree('" +
      outside.string() +
      "')\n"
      "except OSError as e:\n    print(e.errno)\n"
      "open('" +
      (work_ / "made.txt").string() + "', 'w').write('ok')\n";
  json r = call("uv_run_code", {{"code", code}});
  EXPECT_EQ(r["success"], true) << r.dump();
  // On Linux errno 30 is EROFS: the outside folder is visible to the code but mounted read-only.
  EXPECT_EQ(r.value("output", ""), "30\n") << r.dump();
  // Both files are read from the test process, outside the confinement, so the result does not
  // rest on what the code reported.
  EXPECT_EQ(vantrel::testing::ReadFile(outside / "keep.txt"), "keep\n");
  EXPECT_EQ(vantrel::testing::ReadFile(work_ / "made.txt"), "ok");
}

TEST_F(UVToolsTest, TimeOutEndsTheCodeAndWhatItStarted) {
  // The id the code writes is one of our namespace only unconfined.
  platform::process::SetConfinementForTest(platform::process::ConfineSupport{});
  // The setting is global to the process. The destructor restores it even when an ASSERT returns
  // early; otherwise later tests would run unconfined.
  struct Reset {
    ~Reset() { platform::process::SetConfinementForTest(std::nullopt); }
  } reset;
  init();
  const auto sleeper = vantrel::testing::UniqueSleep(2);
  // Lies outside the workspace, which the code can write only because confinement is off here.
  const auto pidFile = root_ / "sleep.pid";
  // The parent sleeps for 30 seconds against a limit of 3, so the time limit is what ends it. The
  // child is never waited for, so it would live on if only the parent were killed.
  const std::string code =
      "import subprocess, time\n"
      "p = subprocess.Popen(['" +
      sleeper[0] + "', '" + sleeper[1] +
      "'])\n"
      "open('" +
      pidFile.string() +
      "', 'w').write('%d\\n' % p.pid)\n"
      "time.sleep(30)\n";
  // Room for uv and python to start and spawn the child on a loaded machine.
  json r = call("uv_run_code", {{"code", code}, {"timeout", 3}});
  // A run that timed out is reported as exit code 1 with the ordinary failure message; nothing in
  // it names the time limit.
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["error_message"], "代码执行失败，退出码: 1");
  int pid = vantrel::testing::WaitPidFile(pidFile);
  // Proves that the child did start. Without this, the check that it is gone would mean nothing.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vantrel::testing::WaitGone(pid));
}

TEST_F(UVToolsTest, SyntaxCheckAndFormat) {
  init();
  std::ofstream(work_ / "good.py") << "x = 1\n";
  EXPECT_EQ(call("uv_check_syntax", {{"code", "x = 1"}}), (json{{"valid", true}}));
  // The file wins over the code.
  EXPECT_EQ(call("uv_check_syntax", {{"code", "def f(:"}, {"filepath", "good.py"}}),
            (json{{"valid", true}}));
  json bad = call("uv_check_syntax", {{"code", "def f(:\n  pass"}});
  EXPECT_EQ(bad["valid"], false);
  ASSERT_EQ(bad["errors"].size(), 1u) << bad.dump();
  EXPECT_EQ(bad["errors"][0]["line"], 1);
  // Only a positive offset is asked for, since the exact column depends on the Python version.
  EXPECT_GT(bad["errors"][0]["offset"].get<int>(), 0);
  // Of the two lines of code, text holds just the faulty one, without its newline.
  EXPECT_EQ(bad["errors"][0]["text"], "def f(:");
  // A missing file inside the workspace passes the path check and fails in the checker, so it
  // appears in errors. The path outside, further down, is refused earlier and appears in
  // error_message.
  json missing = call("uv_check_syntax", {{"filepath", "nope.py"}});
  ASSERT_EQ(missing["errors"].size(), 1u) << missing.dump();
  EXPECT_TRUE(missing["errors"][0]["message"].get<std::string>().find("No such file") !=
              std::string::npos);
  EXPECT_FALSE(missing["errors"][0].contains("text"));
  json outside = call("uv_check_syntax", {{"filepath", "../x.py"}});
  EXPECT_EQ(outside["valid"], false);
  EXPECT_TRUE(outside["error_message"].get<std::string>().starts_with("路径 ../x.py 不在工作目录"))
      << outside.dump();

  // Debian's autopep8, seen through the environment's system packages.
  EXPECT_EQ(call("uv_format_code", {{"code", "x=1;y  =  2\n"}}),
            (json{{"success", true}, {"formatted_code", "x = 1\ny = 2\n"}}));
  // A workspace module by that name that will not import: as if absent.
  std::ofstream(work_ / "autopep8.py") << "raise ImportError('absent')\n";
  // Code runs with the work folder on its import path, so this module hides the system's autopep8.
  // The input comes back exactly, without even a newline added.
  EXPECT_EQ(call("uv_format_code", {{"code", "x=1"}}),
            (json{{"success", true}, {"formatted_code", "x=1"}}));
}

TEST(SyntaxOutputTest, Lines) {
  // Text takes all that follows the message, so "a = {:b}" keeps its colon. A bad number becomes
  // 0, a line without a message is dropped, "ERROR:" keeps its whole rest as the message, other
  // lines are skipped, and a trailing colon gives an empty text.
  struct Case {
    const char* output;
    std::vector<std::tuple<int, int, std::string, std::string>> want;
  } cases[] = {
      {"SYNTAX_ERROR:3:7:invalid syntax:a = {:b}", {{3, 7, "invalid syntax", "a = {:b}"}}},
      {"SYNTAX_ERROR:x:2:msg", {{0, 2, "msg", ""}}},
      {"SYNTAX_ERROR:1:2", {}},
      {"ERROR:boom: really\nnoise\nSYNTAX_ERROR:1:1:m:",
       {{0, 0, "boom: really", ""}, {1, 1, "m", ""}}},
  };
  for (const auto& c : cases) {
    auto got = ParseSyntaxOutput(c.output);
    // Must stop the test on a mismatch, because the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.output;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::tie(got[i].line, got[i].offset, got[i].message, got[i].text), c.want[i])
          << c.output;
    }
  }
}

TEST(UVConstructionTest, MissingProgram) {
  vantrel::testing::TempDir tmp("uv-new");
  // An empty path stands for a program that was not found, and is the case in which building the
  // set fails.
  auto none = NewUVToolsWith((tmp / "env").string(), (tmp / "work").string(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未找到 uv 命令，请先安装 uv: https://docs.astral.sh/uv/");
  // A program that always fails is accepted, since construction does not run it.
  auto set = NewUVToolsWith((tmp / "env").string(), (tmp / "work").string(), "/bin/false");
  ASSERT_TRUE(set);
  auto list = set->GetTools();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 10u);
  // args and timeout are marked kOmitEmpty, so code alone is required.
  EXPECT_EQ(agentkit::SchemaOf<RunCodeRequest>()["required"], json::array({"code"}));
}

}  // namespace
}  // namespace vantrel::tools::uv
