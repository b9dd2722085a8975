// The wrappers run fake programs (shell scripts) that record the arguments
// they were given, one per line in brackets, and print what the test asks.
#include "tools/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process/confine.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::cli {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vantrel::testing::ReadFile;

// Gives each test a bin folder at the front of PATH and helpers to plant fake programs there and
// read back the arguments they received.
class CliTest : public vantrel::testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    bin_ = dir_ / "bin";
    stdfs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Placed first so that a fake "obsidian", which its wrapper starts by bare name, wins over an
    // installed one.
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    WorkDirTest::TearDown();
  }

  // A program that records its arguments into <name>.argv, then runs body.
  std::string fake(const std::string& name, const std::string& body = "echo ok") {
    const stdfs::path p = bin_ / name;
    // The script empties its record before looping over the arguments, so a second run does not
    // add to the first and a run without arguments leaves an empty file.
    std::ofstream(p) << "#!/bin/sh\n: > '" << argvFile(name) << "'\n"
                     << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << argvFile(name)
                     << "'; done\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string argvFile(const std::string& name) const { return (dir_ / (name + ".argv")).string(); }
  std::vector<std::string> argvOf(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(argvFile(name)));
    // Strips the brackets: "[10]" has 4 characters, so substr(1, 2) gives "10", and "[]" gives an
    // empty argument that would otherwise be hard to see. Records are split by line, so arguments
    // under test must not contain newlines.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(1, line.size() - 2));
    return out;
  }

  // Finds a tool by the name its Info reports. tools must hold a value, since it is dereferenced
  // unchecked; an unknown name gives null, which callers assert on.
  static agentkit::Ptr<agentkit::InvokableTool> tool(const Result<ToolList>& tools,
                                                     const std::string& name) {
    for (const auto& t : *tools) {
      if ((*t->Info(Context::Background()))->name == name) {
        return std::dynamic_pointer_cast<agentkit::InvokableTool>(t);
      }
    }
    return nullptr;
  }

  stdfs::path bin_;
  std::string old_path_;
};

// Sends JSON through the tools as a model would and compares the exact argument list that reached
// the program. Spaces, quotes, an empty string, a semicolon and a leading "--" must each survive
// without splitting or shell expansion.
TEST_F(CliTest, ToolsPassEachValueAsOneArgument) {
  auto autocli = NewAutocliTools(fake("autocli"))->GetTools();
  auto lark = NewLarkTools(fake("lark-cli"))->GetTools();
  fake("obsidian");
  auto obsidian = ObsidianTools().GetTools();
  ASSERT_TRUE(autocli && lark && obsidian);
  // program says whose record to read and tool which entry to call; the two differ because several
  // tools share one program.
  struct Case {
    const Result<ToolList>* set;
    std::string program;
    std::string tool;
    std::string args;
    std::vector<std::string> argv;
  } cases[] = {
      {&autocli,
       "autocli",
       "autocli_command",
       R"({"site":"hackernews","command":"top","args":["10"]})",
       {"hackernews", "top", "10", "--format", "json"}},
      {&autocli,
       "autocli",
       "autocli_command",
       R"({"site":"bilibili","command":"search","args":["two words","--limit","{\"q\":'x'}",""]})",
       {"bilibili", "search", "two words", "--limit", R"({"q":'x'})", "", "--format", "json"}},
      {&autocli,
       "autocli",
       "autocli_command",
       R"({"site":"reddit","command":"hot"})",
       {"reddit", "hot", "--format", "json"}},
      {&autocli, "autocli", "autocli_list", "{}", {"list"}},
      {&autocli, "autocli", "autocli_doctor", "", {"doctor"}},
      {&lark,
       "lark-cli",
       "lark_send_message",
       R"({"chat_id":"oc_1","content":"{\"text\":\"内容 \\\"引号\\\" {x}\"}"})",
       {"im", "send-message", "--chat-id", "oc_1", "--content", R"({"text":"内容 \"引号\" {x}"})"}},
      {&lark,
       "lark-cli",
       "lark_create_doc",
       R"({"title":"周 报"})",
       {"docx", "create", "--title", "周 报"}},
      {&lark,
       "lark-cli",
       "lark_raw_command",
       R"({"args":["--","base","a b; echo no"]})",
       {"--", "base", "a b; echo no"}},
      {&obsidian,
       "obsidian",
       "obsidian",
       R"({"args":["daily:append","content=- [ ] task"]})",
       {"daily:append", "content=- [ ] task"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto t = tool(*c.set, c.tool);
    ASSERT_TRUE(t);
    auto out = t->InvokableRun(Context::Background(), c.args);
    ASSERT_TRUE(out.ok()) << out.error->Message();
    EXPECT_EQ(out.output, "ok\n");  // the output itself, not JSON
    // Safe to reuse one record per program because the cases run one after another and each run
    // starts it afresh.
    EXPECT_EQ(argvOf(c.program), c.argv);
  }
}

// No program is started here, so bare names are enough. The schemas come from the Params tables in
// the header, and args is missing from "required" for autocli_command because that member is
// marked kOmitEmpty.
TEST_F(CliTest, SchemasFollowTheRequests) {
  auto autocli = NewAutocliTools("autocli")->GetTools();
  auto lark = NewLarkTools("lark-cli")->GetTools();
  auto obsidian = ObsidianTools().GetTools();
  struct Case {
    const Result<ToolList>* set;
    std::string tool;
    std::string schema;
  } cases[] = {
      {&autocli, "autocli_command",
       R"({"type":"object","properties":{"site":{"type":"string","description":"网站名称（如 hackernews, bilibili, reddit 等）"},"command":{"type":"string","description":"子命令（不同站点支持的命令不同，常用的有 hot/search/top 等）"},"args":{"type":"array","items":{"type":"string"},"description":"额外参数"}},"required":["site","command"]})"},
      {&autocli, "autocli_list", R"({"type":"object","properties":{}})"},
      {&lark, "lark_raw_command",
       R"({"type":"object","properties":{"args":{"type":"array","items":{"type":"string"},"description":"传递给 lark-cli 的原始参数列表"}},"required":["args"]})"},
      {&obsidian, "obsidian",
       R"({"type":"object","properties":{"args":{"type":"array","items":{"type":"string"},"description":"传递给 obsidian CLI 的参数列表，例如 [\"search\", \"query=meeting\"] 或 [\"daily:append\", \"content=- [ ] task\"]"}},"required":["args"]})"},
  };
  std::vector<std::string> names;
  // Walks the sets in a fixed order, so the comparison below pins the order within each GetTools
  // as well as the names.
  for (const auto* set : {&autocli, &lark, &obsidian}) {
    for (const auto& t : **set) names.push_back((*t->Info(Context::Background()))->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"autocli_command", "autocli_list", "autocli_doctor",
                                             "lark_send_message", "lark_create_doc",
                                             "lark_raw_command", "obsidian"}));
  for (const auto& c : cases) {
    auto t = tool(*c.set, c.tool);
    ASSERT_TRUE(t) << c.tool;
    // Compares the dumped text, so a change in key order or in a description fails the test too.
    EXPECT_EQ((*t->Info(Context::Background()))->params->dump(), c.schema) << c.tool;
  }
}

TEST_F(CliTest, FailuresCarryTheCauseAndTheOutput) {
  // Output on both streams, in the order written.
  const std::string body = "echo partial; sleep 0.2; echo oops >&2; sleep 0.2; echo end; exit 3";
  // The sleeps in body keep the writes to the two streams apart; without them, the order in which
  // the separate streams are read could vary and the expected text would not be stable.
  AutocliTools autocli(fake("autocli", body));
  LarkTools lark(fake("lark-cli", body));
  fake("obsidian", body);
  auto ctx = Context::Background();
  const std::string output = "partial\noops\nend\n";
  // got is filled while the array is being built, so all five programs have finished before the
  // loop starts checking.
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {autocli.Command(ctx, "hackernews", "top", {}),
       "执行 autocli 失败: exit status 3, 输出: " + output},
      {lark.CreateDoc(ctx, "t"), "执行 lark-cli 失败: exit status 3, 输出: " + output},
      {ObsidianTools().Run(ctx, {"search", "query=meeting"}),
       "obsidian search query=meeting 执行失败: exit status 3\n输出: " + output},
      {AutocliTools((dir_ / "missing-autocli").string()).Doctor(ctx),
       "执行 autocli 失败: fork/exec " + (dir_ / "missing-autocli").string() +
           ": No such file or directory, 输出: "},
      {LarkTools(fake("lark-killed", "echo before; kill -9 $$")).RunCommand(ctx, {}),
       "执行 lark-cli 失败: signal: killed, 输出: before\n"},
  };
  for (const auto& c : cases) {
    // A case that unexpectedly succeeds prints its output here and stops the test before error()
    // is read. For the missing program the expected text ends right after "输出: ", as nothing ran
    // to print anything.
    ASSERT_FALSE(c.got) << *c.got;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  // A success hands the output back unchanged, both streams included.
  AutocliTools good(fake("autocli-good", "echo one; sleep 0.2; echo two >&2"));
  auto ok = good.ListSites(ctx);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "one\ntwo\n");
}

// A tool runs confined: it keeps its own settings and login, and what the
// model's arguments aim at outside stays as it was.
TEST_F(CliTest, ToolWritesItsOwnSettingsAndNothingOutside) {
  // The checks below depend on a real read-only view of the file system, so the test fails at
  // once, with the status line as explanation, where Bubblewrap is not in use.
  ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
            platform::process::ConfineMechanism::kBubblewrap)
      << platform::process::ConfinementStatusLine();
  // Beside the test, not in the temporary folder (writable inside).
  const stdfs::path base =
      vantrel::testing::OutsideTempRoot() / ("cli_confined_" + std::to_string(::getpid()));
  const stdfs::path home = base / "home", outside = base / "outside";
  stdfs::create_directories(home);
  stdfs::create_directories(outside);
  const char* old_home = std::getenv("HOME");
  // Its destructor puts HOME back and deletes the tree even when an ASSERT leaves the test early.
  // It is declared before HOME is changed, so no exit path skips it.
  struct Restore {
    stdfs::path p;
    std::string home;
    ~Restore() {
      setenv("HOME", home.c_str(), 1);
      stdfs::remove_all(p);
    }
  } restore{base, old_home ? old_home : ""};
  // Has to come before the run, because the wrapper reads HOME on each call to decide which
  // settings folder is writable.
  setenv("HOME", home.c_str(), 1);
  // The script first tries to write outside, then into its settings folder, then prints "done".
  // The shell carries on after the refused redirection, so the last echo makes the run a success.
  // The test never creates .autocli; RunProgram does.
  AutocliTools autocli(fake("autocli", "echo x > '" + (outside / "planted").string() +
                                           "'; echo token > \"$HOME/.autocli/login\"; echo done"));
  auto got = autocli.Command(Context::Background(), "x", "y", {});
  EXPECT_FALSE(stdfs::exists(outside / "planted"));
  EXPECT_EQ(ReadFile((home / ".autocli" / "login").string()), "token\n");
  ASSERT_TRUE(got) << got.error().Message();
  // The shell's complaint about the refused write goes to standard error and must appear in the
  // successful result. This shows that the write was attempted and refused, not merely left out.
  EXPECT_NE(got->find("Read-only file system"), std::string::npos) << *got;
}

TEST_F(CliTest, CancellingTheCallEndsTheProgram) {
  // The ids the script writes are those of our namespace only unconfined.
  platform::process::SetConfinementForTest(platform::process::ConfineSupport{});
  // Restores normal detection on every way out of the test, so later tests run confined again.
  struct Reset {
    ~Reset() { platform::process::SetConfinementForTest(std::nullopt); }
  } reset;
  const std::string pidFile = (dir_ / "pid").string();
  const std::string childFile = (dir_ / "child").string();
  // The shell starts a background child, records both process ids and then stays in wait.
  // Cancelling must therefore end two processes, not just the one that was started directly.
  AutocliTools autocli(fake("autocli", "sleep 300 & echo $! > '" + childFile + "'; echo $$ > '" +
                                           pidFile + "'; echo started; wait"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> got = std::string();
  // Runs on its own thread because Command blocks until the program ends. c is a copy of the
  // context, so the cancel below reaches the running call.
  std::thread call([&, c = ctx] { got = autocli.Command(c, "x", "y", {}); });
  // Waiting for both id files before cancelling makes sure the program is truly running; an
  // earlier cancel could end the call before there was anything to kill.
  const int pid = vantrel::testing::WaitPidFile(pidFile);
  const int child = vantrel::testing::WaitPidFile(childFile);
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  cancel();
  // got is written by the other thread, so it may be read only after the join.
  call.join();
  ASSERT_FALSE(got);
  // Only the start is compared, since whether "started" was already collected when the cancel came
  // is a matter of timing.
  EXPECT_TRUE(got.error().Message().starts_with("执行 autocli 失败: context canceled, 输出: "))
      << got.error().Message();
  EXPECT_TRUE(vantrel::testing::WaitGone(pid));
  // The background child would sleep for 300 seconds by itself, so its disappearance shows that
  // the cancel reached it too.
  EXPECT_TRUE(vantrel::testing::WaitGone(child));
}

}  // namespace
}  // namespace vantrel::tools::cli
