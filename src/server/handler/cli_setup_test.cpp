// The outside tools' set-up routes over the route table, with stand-ins for
// the tools in the runtime bin folder and a release host on loopback.
#include "server/handler/cli_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bootstrap/cli_tools.h"
#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "common/appdir.h"
#include "platform/process/process.h"
#include "server/handler/route_call.h"
#include "testing/app_dir.h"
#include "testing/fake_lark_cli.h"
#include "testing/loopback_http_server.h"
#include "testing/wait.h"
#include "testing/zip_maker.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeLarkCli;

// A file that cannot be opened reads as an empty string, so a test that cares whether the file
// exists has to check that separately.
std::string contentOf(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliSetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::console::SetQuiet(true);
    ASSERT_TRUE(app_.Open("clisetup"));
    RegisterCliSetupRoutes(e_);
    bin_ = stdfs::path(app_.Path()) / "runtime" / "bin";
    const char* path = ::getenv("PATH");
    // The fallback gives TearDown something to restore when the variable was not set at all.
    old_path_ = path ? path : "/usr/bin:/bin";
    // The search path: a folder of the test's, and the interpreter the
    // stand-in lark-cli runs on.
    path_dir_ = stdfs::path(app_.Path()) / "path";
    stdfs::create_directories(path_dir_);
    stdfs::create_directories(stdfs::path(app_.Path()) / "sys");
    // Only the interpreter is linked in, not its folder, so nothing else from /usr/bin comes onto
    // the search path.
    stdfs::create_symlink("/usr/bin/python3", stdfs::path(app_.Path()) / "sys" / "python3");
    search_path_ = path_dir_.string() + ":" + (stdfs::path(app_.Path()) / "sys").string();
    ::setenv("PATH", search_path_.c_str(), 1);
  }
  void TearDown() override {
    // The Lark command goes first, while the folder it was started from still exists. The limits,
    // hooks and variables reset after it are process-wide and would otherwise carry over into the
    // next test.
    StopLarkAuthForTest();
    SetLarkURLWaitForTest(30s);
    // A negative value brings back the environment setting; there is no fixed default to restore
    // here.
    SetLarkAuthLifetimeForTest(-1ms);
    SetCliProbeTimeoutForTest(10s);
    bootstrap::SetToolChecksumsForTest(std::nullopt);
    bootstrap::SetDownloadSleeperForTest(nullptr);
    for (const char* k : {"VANTREL_DOWNLOAD_PROXY", "VANTREL_CODE_HOST", "VANTREL_AUTOCLI_OWNER"}) {
      ::unsetenv(k);
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    app_.Close();
  }
  // The reply comes back as one JSON value with the HTTP status added under "_status", so a single
  // comparison covers both body and status.
  json call(std::string method, std::string target, std::string body = "") {
    return RouteCall(e_, std::move(method), std::move(target), std::move(body));
  }
  // A shell stand-in: body runs with the arguments in $*.
  void script(const stdfs::path& dir, const std::string& name, const std::string& body) {
    stdfs::create_directories(dir);
    std::ofstream(dir / name) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    stdfs::permissions(dir / name, stdfs::perms::owner_all);
  }

  testing::TempAppDir app_;
  engine::Engine e_;
  stdfs::path bin_, path_dir_;
  std::string old_path_, search_path_;
};

// Goes through the three places the tool can be: nowhere, on the search path only, and in the
// runtime folder. The cases then cover how the printed state maps to the reply.
TEST_F(CliSetupRoutes, LarkStatusReadsAuthStatus) {
  auto missing = call("GET", "/api/vantrel/lark/status");
  EXPECT_EQ(missing, (json{{"installed", false},
                           {"configured", false},
                           {"logged_in", false},
                           {"user", ""},
                           {"message", "未检测到 lark-cli 二进制文件，请先进行初始化安装。"},
                           {"bin_path", RuntimeBinPath("lark-cli")},
                           {"_status", 200}}));

  // On the search path only.
  FakeLarkCli on_path(path_dir_);
  on_path.SetScenario({{"replies", {FakeLarkCli::Reply({"auth", "status"}, {{"stdout", "{}"}})}}});
  EXPECT_EQ(call("GET", "/api/vantrel/lark/status")["bin_path"], on_path.Bin());

  FakeLarkCli lark(bin_);
  // A message ending in '*' is compared by its beginning only, because the text of the JSON parse
  // error follows it.
  struct Case {
    std::string name;
    json reply;
    bool configured, logged_in;
    std::string user, open_id, message;
  } cases[] = {
      {"not JSON",
       {{"stdout", "not json"}, {"exit", 1}},
       false,
       false,
       "",
       "",
       "状态解析失败，请刷新重试 (err=*"},
      {"a bot with an app",
       {{"stdout", R"({"appId":"cli_1","identity":"bot"})"}},
       true,
       false,
       "",
       "",
       "已初始化，但尚未登录授权。"},
      {"nothing set up",
       {{"stdout", R"({"appId":"","identity":""})"}},
       false,
       false,
       "",
       "",
       "工具尚未初始化配置，请先执行第 2 步。"},
      {"a user, the JSON on standard error",
       {{"stderr", R"({"appId":"cli_1","identity":"user","userName":"Li","userOpenId":"ou_1"})"}},
       true,
       true,
       "Li",
       "ou_1",
       "已成功登录授权。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lark.SetScenario({{"replies", {FakeLarkCli::Reply({"auth", "status"}, c.reply)}}});
    auto raw = RouteCallRaw(e_, "GET", "/api/vantrel/lark/status");
    EXPECT_EQ(raw.status, 200);
    // The raw body is parsed with its order kept, since a plain json object sorts its keys and
    // would hide a change in their order. user_open_id is expected only for a logged-in user,
    // between user and message.
    auto got = ParseOrderedJSON(raw.body);
    ASSERT_TRUE(got);
    std::vector<std::string> keys;
    for (const auto& [k, v] : got->items()) keys.push_back(k);
    std::vector<std::string> want_keys = {"installed", "configured", "logged_in", "user"};
    if (!c.open_id.empty()) want_keys.push_back("user_open_id");
    want_keys.insert(want_keys.end(), {"message", "bin_path"});
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ((*got)["installed"], true);
    EXPECT_EQ((*got)["bin_path"], lark.Bin());
    EXPECT_EQ((*got)["configured"], c.configured);
    EXPECT_EQ((*got)["logged_in"], c.logged_in);
    EXPECT_EQ((*got)["user"], c.user);
    std::string message = (*got)["message"];
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
      EXPECT_TRUE(message.ends_with(", cmd_err=exit status 1)")) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// Covers the links taken from each kind of line, the reply to a silent command, the replacement of
// one command by the next, and the end of a command by its lifetime.
TEST_F(CliSetupRoutes, LarkInitAndLoginHandOutTheLinkAndKeepOneCommand) {
  EXPECT_EQ(call("POST", "/api/vantrel/lark/init"),
            (json{{"error", "lark-cli not found"}, {"_status", 400}}));
  FakeLarkCli lark(bin_);
  const std::vector<std::string> init = {"config", "init", "--new", "--brand", "feishu"};
  const std::vector<std::string> login = {"auth", "login", "--recommend"};
  // In the marked case the blanks around the link must be trimmed. In the other, example.com is
  // passed over, the larksuite.com link is the first that fits, and the link on the later line
  // comes too late to replace it.
  struct Case {
    std::string name;
    std::string route;
    std::vector<std::string> argv;
    std::string stdout_text;
    json want;
  } cases[] = {
      {"init: a marked link",
       "init",
       init,
       "Starting\nVerification URL:  https://open.feishu.cn/page/cli?code=1  \n",
       {{"message", "已生成初始化验证链接，请在下方点击完成设置。"},
        {"url", "https://open.feishu.cn/page/cli?code=1"}}},
      {"login: the first link of its domains",
       "login",
       login,
       "see https://example.com/x then https://accounts.larksuite.com/a and "
       "https://open.feishu.cn/b\nhttps://open.feishu.cn/later\n",
       {{"message", "已成功获取登录验证链接，请在页面下方点击授权。"},
        {"url", "https://accounts.larksuite.com/a"}}},
      {"login: silent", "login", login, "", {{"message", "登录请求已发送，请检查服务器终端。"}}},
      {"init: silent", "init", init, "", {{"message", "初始化请求已发送，请检查服务器终端。"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link comes long before this; silence reaches it.
    SetLarkURLWaitForTest(c.stdout_text.empty() ? 300ms : 60s);
    lark.SetScenario(
        {{"replies", {FakeLarkCli::Reply(c.argv, {{"stdout", c.stdout_text}, {"linger", 300}})}}});
    // The loop variable is const, so the status is added to a copy of the expected reply.
    json want = c.want;
    want["_status"] = 200;
    EXPECT_EQ(call("POST", "/api/vantrel/lark/" + c.route), want);
  }

  // Twenty requests, one command left: each new one ends the one before.
  SetLarkURLWaitForTest(60s);
  lark.SetScenario(
      {{"replies",
        {FakeLarkCli::Reply(login, {{"stdout", "Verification URL: https://open.feishu.cn/x\n"},
                                    {"linger", 300}})}}});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call("POST", "/api/vantrel/lark/login")["_status"], 200);
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
  // waited for still exists, so reaching a count of one shows that the 19 earlier commands were
  // reaped as well as killed.
  std::set<int> alive;
  ASSERT_TRUE(testing::WaitFor([&] {
    alive.clear();
    for (const auto& call : lark.Calls()) {
      int pid = call["pid"];
      if (::kill(pid, 0) == 0) alive.insert(pid);
    }
    return alive.size() == 1;
  })) << alive.size();
  // The survivor must be the command held in the slot, not merely any one of the twenty.
  EXPECT_EQ(*alive.begin(), LarkAuthPidForTest());

  // Its lifetime ends it too.
  SetLarkAuthLifetimeForTest(200ms);
  // The lifetime is read when a command starts, so the shorter value applies to this new command
  // and not to the one it replaces.
  ASSERT_EQ(call("POST", "/api/vantrel/lark/login")["_status"], 200);
  int pid = LarkAuthPidForTest();
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(CliSetupRoutes, UserMappingsKeepEveryPairAndABrokenFile) {
  // The template engine's own file, which its tool reads too.
  const stdfs::path file = stdfs::path(app_.Path()) / "templates/user_mappings.json";
  // Covers a body that does not parse, a name of the wrong type, a missing and an empty field, and
  // an array instead of an object. All of them get the same reply.
  struct Case {
    std::string body;
    int status;
  } bad[] = {{"not json", 400},
             {R"({"name":5,"open_id":"ou"})", 400},
             {R"({"name":"a"})", 400},
             {R"({"name":"","open_id":"ou"})", 400},
             {"[1]", 400}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call("POST", "/api/vantrel/lark/user-mapping", c.body),
              (json{{"error", "name and open_id are required"}, {"_status", c.status}}));
  }
  // Rejected bodies must not even create the file.
  EXPECT_FALSE(stdfs::exists(file));

  // Many at once: every pair kept, the file sorted by name.
  std::vector<std::thread> threads;
  std::atomic<int> saved{0};
  // Thread t takes every tenth number, so thread 3 saves 3, 13, up to 493. The ten threads write
  // 50 names each with no overlap, and a lost update would show up as a missing pair.
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 500; i += 10) {
        // Three digits make the order of the names match the order of the numbers: without the
        // padding, "u10" would sort before "u2".
        auto r = call(
            "POST", "/api/vantrel/lark/user-mapping",
            json{{"name", fmt::format("u{:03}", i)}, {"open_id", fmt::format("ou_{}", i)}}.dump());
        if (r == json{{"status", "saved"}, {"_status", 200}}) ++saved;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved, 500);
  // An existing name is overwritten, not added, so the size checked below stays at 500.
  EXPECT_EQ(call("POST", "/api/vantrel/lark/user-mapping", R"({"name":"u007","open_id":"ou_new"})"),
            (json{{"status", "saved"}, {"_status", 200}}));
  auto stored = ParseOrderedJSON(contentOf(file));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 500u);
  // The parse keeps the order of the file, so comparing neighbours tests how the file itself is
  // sorted. The strict comparison also rules out equal neighbours.
  std::string last;
  for (const auto& [k, v] : stored->items()) {
    EXPECT_LT(last, k);
    last = k;
  }
  EXPECT_EQ((*stored)["u007"], "ou_new");
  EXPECT_TRUE(contentOf(file).starts_with("{\n  \"u000\": \"ou_0\",\n"));

  // A file that does not read answers 500 and stays as it was.
  std::ofstream(file) << "{broken";
  // With "{broken" in the file, the store has to refuse the new pair instead of starting over with
  // an empty list.
  auto r = call("POST", "/api/vantrel/lark/user-mapping", R"({"name":"x","open_id":"ou_x"})");
  EXPECT_EQ(r["_status"], 500);
  EXPECT_EQ(contentOf(file), "{broken");
}

TEST_F(CliSetupRoutes, NotionStatusAndLogin) {
  auto missing = call("GET", "/api/vantrel/notion/status");
  // The Notion routes wrap their result, so the fields sit under "data" and failures put their
  // text in "message".
  EXPECT_EQ(missing["data"], (json{{"installed", false},
                                   {"logged_in", false},
                                   {"user", ""},
                                   {"version", ""},
                                   {"bin_path", ""},
                                   {"message", "ntn 未安装，请运行 vantrel init 初始化环境"}}));
  auto no_login = call("POST", "/api/vantrel/notion/login");
  EXPECT_EQ(no_login["_status"], 500);
  EXPECT_EQ(no_login["message"], "ntn 未安装");

  // The middle state exits with 0 but prints "error", which must count as logged out just like a
  // failing exit.
  struct Case {
    std::string name;
    std::string me;  // the body answering "api v1/users/me"
    bool logged_in;
  } states[] = {
      {"logged in", "echo '{\"object\":\"user\"}'", true},
      {"an error in a success", "echo '{\"status\":\"error\"}'", false},
      {"a failure", "echo unauthorized; exit 1", false},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.name);
    // The script picks its answer by the full argument list. The version is printed with blanks
    // around it to show that the handler trims it.
    script(bin_, "ntn",
           "case \"$*\" in\n--version) echo '  ntn 0.4.1  ';;\n\"api v1/users/me\") " + c.me +
               ";;\nesac");
    auto got = call("GET", "/api/vantrel/notion/status")["data"];
    EXPECT_EQ(got, (json{{"installed", true},
                         {"logged_in", c.logged_in},
                         {"user", c.logged_in ? "已登录" : ""},
                         {"version", "ntn 0.4.1"},
                         {"bin_path", (bin_ / "ntn").string()},
                         {"message", c.logged_in ? "Notion 已连接" : "未登录，请点击登录按钮"}}));
  }

  // The same failing exit gives 200 when a link was printed and 500 when none was. The error keeps
  // the tool's output untrimmed, hence the newline at the end of the expected text.
  struct Login {
    std::string name, body;
    int status;
    json data;
    std::string message;
  } logins[] = {
      {"a link on failure",
       "echo 'Open this:'; echo '   https://www.notion.so/auth?x=1  '; exit 1",
       200,
       {{"url", "https://www.notion.so/auth?x=1"}, {"message", "请在浏览器中打开链接完成授权"}},
       "success"},
      {"no link on failure", "echo 'no network'; exit 1", 500, nullptr, "登录失败: no network\n"},
      {"success",
       "echo '  logged in as Li  '",
       200,
       {{"message", "登录成功: logged in as Li"}},
       "success"},
  };
  for (const auto& c : logins) {
    SCOPED_TRACE(c.name);
    // Any other argument list exits with 9 before the body runs, so a wrong command line fails
    // every case.
    script(bin_, "ntn", "[ \"$*\" = \"login --no-browser\" ] || exit 9\n" + c.body);
    auto got = call("POST", "/api/vantrel/notion/login");
    EXPECT_EQ(got["_status"], c.status);
    EXPECT_EQ(got["data"], c.data);
    EXPECT_EQ(got["message"], c.message);
  }
}

TEST_F(CliSetupRoutes, AutocliStatusCountsSites) {
  EXPECT_EQ(call("GET", "/api/vantrel/autocli/status"),
            (json{{"installed", false},
                  {"version", ""},
                  {"sites_count", 0},
                  {"message", "未检测到 autocli 二进制文件，请先进行初始化安装。"},
                  {"bin_path", ""},
                  {"_status", 200}}));
  // The list in the first case has three names among empty and blank lines and must count 3. In
  // the last case every call fails, yet the tool is still reported as installed, with no version
  // and no sites.
  struct Case {
    std::string name, body, version;
    int sites;
  } cases[] = {
      {"version and a list with blank lines",
       "case \"$1\" in\n--version) echo ' autocli 0.3.8 ';;\nlist) printf '\\n  site-a\\n\\n   \\n"
       "site-b\\nsite-c\\n\\n';;\nesac",
       "autocli 0.3.8", 3},
      {"doctor when --version fails",
       "case \"$1\" in\n--version) exit 1;;\ndoctor) echo 'autocli 0.3.8 (doctor)';;\n"
       "list) exit 1;;\nesac",
       "autocli 0.3.8 (doctor)", 0},
      {"neither", "exit 1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(bin_, "autocli", c.body);
    EXPECT_EQ(call("GET", "/api/vantrel/autocli/status"),
              (json{{"installed", true},
                    {"version", c.version},
                    {"sites_count", c.sites},
                    {"message", "autocli 已安装就绪。"},
                    {"bin_path", (bin_ / "autocli").string()},
                    {"_status", 200}}));
  }
}

TEST_F(CliSetupRoutes, AutocliInstallOnlyWhatVerifies) {
  const std::string asset = bootstrap::AutocliAssetName();
  auto work = stdfs::path(app_.Path()) / "work";
  stdfs::create_directories(work);
  // The good archive holds the executable inside a subfolder; the other holds only a README, so it
  // can pass the digest check and still has nothing to install.
  std::vector<std::pair<stdfs::path, testing::ZipPlan>> jobs = {
      {work / "good.tar.gz",
       {.entries = {{"autocli-x/autocli", "#!/bin/sh\necho 'autocli 0.3.8'\n", 0755}}}},
      {work / "empty.tar.gz", {.entries = {{"README", "nothing"}}}},
  };
  ::setenv("PATH", old_path_.c_str(), 1);
  // The archives are made with the host's own search path, and the narrowed one is put back before
  // any route is called.
  ASSERT_TRUE(testing::MakeZips(jobs));
  ::setenv("PATH", search_path_.c_str(), 1);
  // sha256sum prints 64 hex digits before the file name, and the first 64 characters keep just
  // those. The absolute path is needed because PATH is narrowed here.
  auto digest = [](const stdfs::path& p) {
    auto out =
        platform::process::Run(Context::Background(), {.argv = {"/usr/bin/sha256sum", p.string()}});
    return out ? out->stdout_text.substr(0, 64) : std::string();
  };
  // Guards served, which this thread replaces between cases while the host's handler reads it.
  std::mutex mu;
  std::string served;
  // Only the archive exists on this host. Any other request gets 404, including the one for
  // checksums.txt that the first case expects to fail.
  testing::LoopbackHTTPServer host([&](const testing::RawRequest& req, testing::RawConn& conn) {
    std::lock_guard g(mu);
    if (req.target.ends_with("/" + asset)) {
      return conn.Write(testing::LoopbackHTTPServer::Reply(200, served, "application/gzip"));
    }
    return conn.Write(testing::LoopbackHTTPServer::Reply(404, ""));
  });
  ::setenv("VANTREL_DOWNLOAD_PROXY", host.URL().c_str(), 1);
  ::setenv("VANTREL_CODE_HOST", host.URL().c_str(), 1);
  // Replaces the download code's pauses with nothing, so the failing case does not have to sit
  // through them.
  bootstrap::SetDownloadSleeperForTest([](std::chrono::milliseconds) {});

  // The two failing cases come before the one that succeeds, because each failure must leave the
  // bin folder empty and a successful install puts a file there.
  struct Case {
    std::string name, archive;
    bool listed;
    int status;
    std::string message;
  } cases[] = {
      {"no digest", "good", false, 500,
       "下载 autocli 失败: download checksum verification failed: fetch checksums.txt: HTTP 404"},
      {"no executable inside", "empty", true, 500,
       "解压 autocli 失败: 在 tar.gz 中未找到 autocli 二进制文件"},
      {"verified", "good", true, 200, "autocli 安装成功。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      served = contentOf(work / (c.archive + ".tar.gz"));
    }
    bootstrap::SetToolChecksumsForTest(
        c.listed
            ? std::map<std::string, std::string>{{asset, digest(work / (c.archive + ".tar.gz"))}}
            : std::map<std::string, std::string>{});
    EXPECT_EQ(call("POST", "/api/vantrel/autocli/install"),
              (json{{"message", c.message}, {"_status", c.status}}));
    // Compares the whole folder, not just the target, so a leftover temporary file fails the case
    // too. The handler creates the folder before it downloads, so it can be listed even after a
    // failure.
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(bin_)) names.push_back(e.path().filename());
    EXPECT_EQ(names,
              c.status == 200 ? std::vector<std::string>{"autocli"} : std::vector<std::string>{});
  }

  // Twenty at once: all answered, one good executable, nothing else.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The archive and digest of the last case still apply, so every request can succeed. They
  // install over the same target in turn, and a request that disturbed another would lower the
  // count.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (call("POST", "/api/vantrel/autocli/install")["_status"] == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(bin_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"autocli"});
  // Running the installed file shows that it is complete and executable, which its name alone
  // would not.
  auto ran = platform::process::Run(Context::Background(), {.argv = {(bin_ / "autocli").string()}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "autocli 0.3.8\n");
}

}  // namespace
}  // namespace vantrel::server::handler
