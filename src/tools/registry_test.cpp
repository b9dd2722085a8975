/*
 * Checks what each named tool group builds, how the name list and the availability rows line up,
 * and where a group's program is taken from. The tests point the application folder at a temporary
 * directory, change what the registry looks at (PATH, files in runtime/bin, saved configuration)
 * and ask again, since groups are built on each request. The binary also acts as an MCP server
 * when its environment asks for it, which lets the MCP test launch itself as the child process.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/appdir.h"
#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/fake_mcp_server.h"
#include "testing/fake_uv.h"
#include "testing/loopback_sshd.h"
#include "template/engine.h"
#include "tools/mcp/mcp.h"
#include "tools/ssh/ssh.h"
#include "testing/temp_dir.h"

namespace vantrel::tools {
namespace {

// The test binary doubles as a scripted MCP server.
const bool kServingMCP = vantrel::testing::RunFakeMCPServerIfAsked();

// Works through process-wide state: an environment variable, the application folder derived from
// it and the global template engine. TearDown has to undo all three, or the next test would
// inherit them.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // The variable has to be in place before the reset, so that the next lookup of the application
    // folder yields dir_. TearDown keeps the same order.
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    tmpl::SetGlobalEngine(tmpl::NewEngine((dir_ / "templates").string()));
  }
  void TearDown() override {
    tmpl::ResetGlobalsForTest();
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
  }
  vantrel::testing::TempDir tmp_{"registry"};
  std::filesystem::path dir_;
};

// Counts are compared exactly, so adding or dropping a tool in one of these groups means changing
// its row. The go row needs a go toolchain on PATH, because the temporary folder brings none.
TEST_F(RegistryTest, GroupsBuildTheirTools) {
  // A null err means the group must build with that many tools; otherwise err is the full message.
  // Names match by exact case, so Command is unknown, and an empty name leaves two spaces where it
  // would stand.
  struct Case {
    const char* group;
    size_t tools;
    const char* err;
  } cases[] = {
      {"file", 8, nullptr},
      {"git", 14, nullptr},
      {"excel", 41, nullptr},
      {"ask", 1, nullptr},
      {"go", 3, nullptr},
      {"gopls", 3, nullptr},
      {"doc", 4, nullptr},
      {"template", 11, nullptr},
      {"lark", 3, nullptr},
      {"autocli", 3, nullptr},
      {"obsidian", 1, nullptr},
      {"Command", 0, "tool Command not found"},
      {"", 0, "tool  not found"},
  };
  for (const auto& c : cases) {
    auto got = GetToolsByName(c.group);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.group;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.group << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.tools) << c.group;
  }
  // The file group works in the application's workspace.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "workspace"));
}

// Holds three views of the group table together: the name list, the status rows and what really
// builds. The fresh folder configures no MCP server, so the twenty fixed names are the whole list.
TEST_F(RegistryTest, NamesAndStatusFollowTheTable) {
  auto names = GetAllToolNames();
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "file");
  EXPECT_EQ(names.back(), "obsidian");
  // The document group sits between fetch and ask, and is always usable.
  auto fetch = std::find(names.begin(), names.end(), "fetch");
  ASSERT_LT(fetch + 2, names.end());
  EXPECT_EQ(*(fetch + 1), "doc");
  EXPECT_EQ(*(fetch + 2), "ask");
  auto status = ProbeToolStatus();
  ASSERT_EQ(status.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(status[i].name, names[i]);
    // A group that is not built yet says so; so does one that lacks its
    // configuration (ssh here); every other one builds.
    bool built = GetToolsByName(names[i]).has_value();
    // A group must fail to build exactly when its row carries one of these three reasons. The last
    // is matched by its ending because it begins with the group's name, as in the uv row. Another
    // reason may stand beside a group that still builds.
    EXPECT_EQ(built, status[i].reason != "尚未支持" && status[i].reason != "SSH 连接信息未配置" &&
                         !status[i].reason.ends_with(" 未安装或不在 PATH"))
        << names[i];
    // Checked one way round: a group that cannot be built must be shown as unavailable, but one
    // that builds is free to be unavailable as well.
    if (!built) {
      EXPECT_FALSE(status[i].available) << names[i];
    }
    if (names[i] == "doc") {
      EXPECT_TRUE(status[i].available);
    }
  }
  EXPECT_EQ(platform::agentkit::EncodeResult(ToolStatus{"go", false, "x"}),
            R"({"name":"go","available":false,"reason":"x"})");
  EXPECT_EQ(platform::agentkit::EncodeResult(ToolStatus{"file", true, ""}),
            R"({"name":"file","available":true})");
}

// Without a go on the search path or in the runtime folder the go group is
// reported unavailable with its reason, and cannot be built.
TEST_F(RegistryTest, GoGroupNeedsTheToolchain) {
  const char* path = std::getenv("PATH");
  const std::string old = path ? path : "";
  ::setenv("PATH", (dir_ / "nothing").c_str(), 1);
  // Both answers are taken while PATH names a folder that does not exist, and PATH is restored
  // before the first assertion, so a failing ASSERT cannot leave later tests without their
  // programs.
  auto status = ProbeToolStatus();
  auto got = GetToolsByName("go");
  ::setenv("PATH", old.c_str(), 1);
  auto it = std::find_if(status.begin(), status.end(), [](const ToolStatus& s) { return s.name == "go"; });
  ASSERT_NE(it, status.end());
  EXPECT_FALSE(it->available);
  EXPECT_EQ(it->reason, "运行时未安装（可通过 工具链初始化 或 命令行 vantrel init 安装）");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "初始化构建工具失败: 未找到 go 命令");
}

TEST_F(RegistryTest, Classification) {
  struct Case {
    const char* name;
    bool read_only, destructive;
  } sets[] = {{"file_read", true, false},  {"git_clean", true, false},
              {"bun", false, true},        {"execute", false, true},
              {"file_patch", false, true}, {"ask_questions", false, false},
              {"File_read", false, false}};
  for (const auto& c : sets) {
    EXPECT_EQ(IsReadOnlyTool(c.name), c.read_only) << c.name;
    EXPECT_EQ(IsDestructiveTool(c.name), c.destructive) << c.name;
  }
  auto tools = *GetToolsByName("file");
  auto ask = *GetToolsByName("ask");
  tools.insert(tools.end(), ask.begin(), ask.end());
  ClassifyTools(tools);
  for (const auto& t : tools) {
    auto info = *t->Info(Context::Background());
    // A mark is either true or absent; a false one would fail the comparison. For ask_questions,
    // which is in neither set, the expected record is an empty object.
    json want = json::object();
    if (IsReadOnlyTool(info->name)) want[kReadOnlyMark] = true;
    if (IsDestructiveTool(info->name)) want[kDestructiveMark] = true;
    EXPECT_EQ(info->extra, want) << info->name;
  }
}

// Every name of the two classifications is a tool some group builds, or one
// of the names below that no group makes: a tool renamed in its group, or a
// name misspelled in a set, would otherwise drop out of the destructive-call
// lock without a word.
TEST(RegistryClassificationTest, EveryClassifiedNameIsAToolOfAGroup) {
  if (auto why = testing::LoopbackSshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Two names no tool carries.
  const std::set<std::string> madeByNoGroup = {"bun", "uv"};
  testing::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.Start()) << sshd.Failure();
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("registry-classes"));
  // The environment groups build once their programs are there.
  const auto runtimeBin = std::filesystem::path(app.Path()) / "runtime" / "bin";
  testing::InstallFakeUV(runtimeBin);
  // Building the group takes an executable file of the right name, not a working bun, so a copy of
  // /bin/true will do.
  std::filesystem::copy_file("/bin/true", runtimeBin / "bun");
  auto cfg = config::Get();
  cfg.Agents.SSHVisitor.Host = sshd.Addr();
  cfg.Agents.SSHVisitor.Username = sshd.User();
  cfg.Agents.SSHVisitor.Password = sshd.Password();
  ASSERT_TRUE(config::Save(cfg));

  // The template group needs the engine that the backend's start-up sets.
  auto unset = GetToolsByName("template");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "template engine not initialized");
  tmpl::SetGlobalEngine(tmpl::NewEngine(app.Path() + "/templates"));
  std::set<std::string> built;
  // Walks the table's own rows, so a new group is taken in without touching this test. Each one
  // has to build, which includes go: its toolchain must come from PATH, as nothing here puts one
  // in the runtime folder.
  for (const auto& group : detail::toolGroups()) {
    auto tools = group.build();
    ASSERT_TRUE(tools) << group.name << ": " << tools.error().Message();
    for (const auto& t : *tools) built.insert((*t->Info(Context::Background()))->name);
  }
  ssh::ResetSharedForTest();
  tmpl::ResetGlobalsForTest();
  for (const auto* set : {&detail::readOnlyTools(), &detail::destructiveTools()}) {
    for (const auto& name : *set) {
      EXPECT_TRUE(built.count(name) || madeByNoGroup.count(name))
          << name << " is classified but no group makes it";
    }
  }
  // The exception list is checked the other way too: once a group makes bun or uv, the entry must
  // leave the list, or it would hide a later loss of that tool.
  for (const auto& name : madeByNoGroup) {
    EXPECT_FALSE(built.count(name)) << name << " is made by a group now";
  }
}

TEST_F(RegistryTest, BinaryOnPath) {
  EXPECT_TRUE(binaryOnPath("sh"));
  EXPECT_FALSE(binaryOnPath("no-such-program-here"));
  EXPECT_EQ(runtimeDir(), (dir_ / "runtime").string());
}

TEST(RegistrySSHTest, WithoutCredentialsTheGroupFailsAndIsReportedUnavailable) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("registry-ssh"));
  // Enabled makes no difference to the outcome: host and user name are filled in, and the empty
  // password makes the group fail whether it is switched on or off.
  for (bool enabled : {false, true}) {
    auto cfg = config::Get();
    cfg.Agents.SSHVisitor.Enabled = enabled;
    cfg.Agents.SSHVisitor.Host = "127.0.0.1:22";
    cfg.Agents.SSHVisitor.Username = "ops";
    cfg.Agents.SSHVisitor.Password = "";
    ASSERT_TRUE(config::Save(cfg));
    auto got = GetToolsByName("ssh");
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().Message(),
        "SSH 连接信息未配置，请在配置文件 [agents.ssh_visitor] 中设置 host, username, password");
    // Without this flag the loop would pass even if the ssh row were gone.
    bool seen = false;
    for (const auto& st : ProbeToolStatus()) {
      if (st.name != "ssh") continue;
      seen = true;
      EXPECT_FALSE(st.available);
      EXPECT_EQ(st.reason, "SSH 连接信息未配置");
    }
    EXPECT_TRUE(seen);
  }
}

// The environment groups need their program in runtime/bin or on PATH; the
// status row says which is missing.
TEST_F(RegistryTest, EnvironmentGroupsNeedTheirPrograms) {
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  const auto pathDir = dir_ / "on-path";
  // pathDir does not exist yet, so at first neither program can be found, provided the machine has
  // none in /usr/bin or /bin. The former PATH is left out so that a copy installed elsewhere does
  // not count.
  setenv("PATH", (pathDir.string() + ":/usr/bin:/bin").c_str(), 1);
  struct Case {
    std::string group, missing;
    size_t tools;
  } cases[] = {
      {"uv", "初始化 uv 工具失败: 未找到 uv 命令，请先安装 uv: https://docs.astral.sh/uv/", 10},
      {"bun", "初始化 bun 工具失败: 未找到 bun 命令，请先安装 bun: https://bun.sh", 7},
  };
  auto status = [](const std::string& group) {
    for (const auto& st : ProbeToolStatus()) {
      if (st.name == group) return st;
    }
    return ToolStatus{group, false, "no row"};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto none = GetToolsByName(c.group);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), c.missing);
    EXPECT_EQ(platform::agentkit::EncodeResult(status(c.group)),
              platform::agentkit::EncodeResult(
                  ToolStatus{c.group, false, c.group + " 未安装或不在 PATH"}));
    // Each folder holds the program by itself for one round. It is removed before the next, so the
    // PATH round cannot succeed on the runtime copy.
    for (const auto& dir : {dir_ / "runtime" / "bin", pathDir}) {
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file("/bin/true", dir / c.group);
      auto built = GetToolsByName(c.group);
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ(built->size(), c.tools);
      EXPECT_TRUE(status(c.group).available);
      std::filesystem::remove(dir / c.group);
    }
  }
  setenv("PATH", saved.c_str(), 1);
}

// The wrapper groups find their programs in runtime/bin first, then on PATH.
TEST_F(RegistryTest, WrapperProgramsComeFromTheRuntimeFolderThenPath) {
  // Outside the application folder, as PATH's folders are: a confined run
  // sees nothing of that folder but its runtime.
  vantrel::testing::TempDir onPath{"registry-path"};
  const auto pathDir = std::filesystem::path(onPath.Path()) / "on-path";
  const auto runtimeBin = dir_ / "runtime" / "bin";
  std::filesystem::create_directories(pathDir);
  std::filesystem::create_directories(runtimeBin);
  auto script = [](const std::filesystem::path& p, const std::string& says) {
    std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  };
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", (pathDir.string() + ":" + saved).c_str(), 1);
  // Builds the group again for each call, so the program is looked up among the files present at
  // that moment. An absent tool name comes back as a failed outcome.
  auto run = [](const std::string& group, const std::string& tool,
                const std::string& args) -> platform::agentkit::ToolOutcome<std::string> {
    auto tools = GetToolsByName(group);
    if (!tools) return {"", tools.error()};
    for (const auto& t : *tools) {
      if ((*t->Info(Context::Background()))->name == tool) {
        return std::dynamic_pointer_cast<platform::agentkit::InvokableTool>(t)->InvokableRun(
            Context::Background(), args);
      }
    }
    return {"", Error("no tool " + tool)};
  };
  struct Case {
    std::string program, group, tool, args;
  } cases[] = {{"lark-cli", "lark", "lark_raw_command", R"({"args":[]})"},
               {"autocli", "autocli", "autocli_list", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    script(runtimeBin / c.program, "runtime");
    script(pathDir / c.program, "path");
    // Three states follow on the same files: both copies, where the runtime one wins, then PATH's
    // copy alone, then neither. Each step depends on the removal before it.
    auto both = run(c.group, c.tool, c.args);
    ASSERT_TRUE(both.ok()) << both.error->Message();
    EXPECT_EQ(both.output, "runtime\n");
    std::filesystem::remove(runtimeBin / c.program);
    auto pathOnly = run(c.group, c.tool, c.args);
    ASSERT_TRUE(pathOnly.ok()) << pathOnly.error->Message();
    EXPECT_EQ(pathOnly.output, "path\n");
    std::filesystem::remove(pathDir / c.program);
    // Neither: the group still builds, and every call fails to start the
    // runtime copy.
    auto none = run(c.group, c.tool, c.args);
    ASSERT_FALSE(none.ok());
    // With no copy anywhere the path falls back to runtime/bin, which is why the message names
    // that folder and not PATH's.
    EXPECT_EQ(none.error->Message(), "执行 " + c.program + " 失败: fork/exec " +
                                         (runtimeBin / c.program).string() +
                                         ": No such file or directory, 输出: ");
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST(RegistryMCPTest, MCPGroupsFollowTheFixedOnes) {
  ASSERT_FALSE(kServingMCP);
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("registry-mcp"));
  // The cache is cleared after the save, so the next request loads the servers from the new
  // configuration. A failed save ends just the lambda, not the test around it.
  auto setServers = [](std::vector<config::MCPServer> servers) {
    auto cfg = config::Get();
    cfg.Custom.MCPServers = std::move(servers);
    ASSERT_TRUE(config::Save(cfg));
    mcp::ClearCache();
  };
  setServers({});
  // Without servers, exactly the fixed names.
  const std::vector<std::string> fixed = GetAllToolNames();
  EXPECT_EQ(fixed.size(), 20u);
  EXPECT_EQ(fixed.back(), "obsidian");
  // The prefix alone asks the MCP part for a server without a name.
  auto alone = GetToolsByName("mcp-");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "MCP tool  not found");

  config::MCPServer fake;
  fake.Name = "fake";
  fake.Enabled = true;
  // The server is this same binary: with the variable below set, the child serves MCP while its
  // namespace-scope constants are initialised, before it would get to running tests.
  fake.Command = testing::SelfExecutable();
  fake.EnvVars = {"VANTREL_FAKE_MCP=tools"};
  fake.TransportType = "stdio";
  setServers({fake});
  auto tools = GetToolsByName("mcp-fake");
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->size(), 5u);
  auto names = GetAllToolNames();
  auto want = fixed;
  want.push_back("mcp-fake");
  EXPECT_EQ(names, want);
  auto status = ProbeToolStatus();
  ASSERT_EQ(status.size(), want.size());
  EXPECT_EQ(status.back().name, "mcp-fake");
  EXPECT_TRUE(status.back().available);

  // A failing load leaves only the fixed names; the group gets the error.
  auto ws = fake;
  ws.TransportType = "websocket";
  setServers({ws});
  EXPECT_EQ(GetAllToolNames(), fixed);
  EXPECT_EQ(ProbeToolStatus().size(), fixed.size());
  // The two lists swallow the load error, whereas asking for the group hands it on with the
  // server's name and transport.
  auto failed = GetToolsByName("mcp-fake");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unsupported MCP transport type for fake: websocket");
  mcp::ClearCache();
}

}  // namespace
}  // namespace vantrel::tools
