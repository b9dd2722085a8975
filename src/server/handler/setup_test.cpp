// The set-up job, runtime status and log download routes, over the route table.
#include "server/handler/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootstrap/bootstrap.h"
#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/go.h"
#include "bootstrap/runtime.h"
#include "commands/skill/skill.h"
#include "config/config.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"
#include "server/api/auth.h"
#include "server/handler/route_call.h"
#include "server/handler/skills_api.h"
#include "testing/app_dir.h"
#include "testing/fake_skill_market.h"
#include "testing/loopback_http_server.h"
#include "testing/zip_maker.h"
#include "turn/chat.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Lets a fake installer go on one step at a time, so every state between
// two steps can be seen by polling.
class StepGate {
 public:
  // Takes one permit, or waits for one. Permits are counted, so a Release that comes before its
  // Pass isn't lost.
  void Pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
  void Release() {
    std::lock_guard l(mu_);
    ++permits_;
    cv_.notify_all();
  }
  // Stays open for good and uses up no permits, which lets a job run to its end however many steps
  // are left.
  void OpenAll() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  bool open_ = false;
};

// Records which installers started, in order. The job's thread adds while the test's thread may
// read, hence the lock and the copy that Get returns.
struct Runs {
  std::mutex mu;
  std::vector<std::string> names;
  void Add(const std::string& n) {
    std::lock_guard g(mu);
    names.push_back(n);
  }
  std::vector<std::string> Get() {
    std::lock_guard g(mu);
    return names;
  }
};

// Stands in for a real installer: reports the given points, then throws, fails or succeeds. With a
// gate it waits once on entry and once after each point, so n points need n + 1 releases.
class FakeInstaller : public bootstrap::Initializer {
 public:
  struct Options {
    std::vector<std::pair<int, std::string>> points;
    StepGate* gate = nullptr;
    std::string error;
    bool throws = false;
  };
  FakeInstaller(std::string name, Runs* runs, Options opts)
      : name_(std::move(name)), runs_(runs), opts_(std::move(opts)) {}
  std::string Name() const override { return name_; }
  Status Run() override {
    runs_->Add(name_);
    // Holds the step before its first report, so the stage and percent the job itself set can be
    // polled.
    if (opts_.gate) opts_.gate->Pass();
    for (const auto& [percent, message] : opts_.points) {
      bootstrap::ReportProgress(percent, message);
      // Waits after the report, not before it, so the reported point stays visible until the test
      // releases it.
      if (opts_.gate) opts_.gate->Pass();
    }
    // Checked before error, so an installer with both set throws.
    if (opts_.throws) throw std::runtime_error("boom");
    if (!opts_.error.empty()) return Fail(opts_.error);
    return {};
  }

 private:
  std::string name_;
  Runs* runs_;
  Options opts_;
};

// Reads in binary to keep archive bytes as they are. A file that can't be opened gives an empty
// string.
std::string setupReadAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own app folder and route table, but the job, the initializers and the runner
// cache belong to the process, so TearDown has to put them back.
class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::console::SetQuiet(true);
    ASSERT_TRUE(app_.Open("setup"));
    ::setenv("VANTREL_SKILL_MARKET_URL", market_.SkillsURL().c_str(), 1);
    RegisterSetupRoutes(e_);
    RegisterSkillRoutes(e_);
  }
  void TearDown() override {
    // The gate opens first: a test that stopped early may leave the job waiting at it, and the
    // join in the next line would then hang. The initializers are reset once no job is running
    // them.
    gate_.OpenAll();
    ResetSetupJobForTest();
    bootstrap::ResetInitializersForTest();
    bootstrap::SetProbeTimeout(10s);
    turn::ProcessRunnerCache().Clear();
    ::unsetenv("VANTREL_SKILL_MARKET_URL");
    // Empty means the test didn't call putPath, so there is nothing to restore.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    app_.Close();
  }
  json call(std::string method, std::string target, std::string body = "") {
    return RouteCall(e_, std::move(method), std::move(target), std::move(body));
  }
  // Polls the job's status until it shows progress and stage (and status).
  ::testing::AssertionResult waitState(int progress, const std::string& stage,
                                       const std::string& status = "running") {
    // Looks for one exact point, so the state must hold still while it polls: at a gate or at the
    // job's end. A point passed without a gate can fall between two polls 5 ms apart. The last
    // state seen goes into the failure text.
    json last;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      last = call("GET", "/api/vantrel/setup/init/status")["data"];
      if (last["progress"] == progress && last["stage"] == stage && last["status"] == status) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "last state " << last.dump();
  }
  ::testing::AssertionResult waitEnded() {
    // Any status but "running" ends the wait, "idle" included, so call it after the POST has
    // answered; by then the handler has set "running".
    json last;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      last = call("GET", "/api/vantrel/setup/init/status")["data"];
      if (last["status"] != "running") return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "still running: " << last.dump();
  }
  // Without skills, the real installer that RegisterSetupRoutes put in place stays and the job
  // runs that one.
  void registerFakes(FakeInstaller::Options go, FakeInstaller::Options gopls,
                     std::optional<FakeInstaller::Options> skills = std::nullopt) {
    bootstrap::Register(std::make_shared<FakeInstaller>("go", &runs_, std::move(go)));
    bootstrap::Register(std::make_shared<FakeInstaller>("gopls", &runs_, std::move(gopls)));
    if (skills) bootstrap::Register(std::make_shared<FakeInstaller>("skills", &runs_, *skills));
  }
  // Replaces PATH instead of extending it, so tools installed on the machine aren't found. Call it
  // once in a test: a second call would save the first one's folder as the PATH to restore.
  void putPath(const stdfs::path& dir) {
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", dir.c_str(), 1);
  }
  // Writes an executable shell script. With PATH cut down to this folder, a body has to use shell
  // builtins or absolute paths.
  void tool(const stdfs::path& dir, const std::string& name, const std::string& body) {
    stdfs::create_directories(dir);
    std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(dir / name, stdfs::perms::owner_all);
  }

  testing::TempAppDir app_;
  testing::FakeSkillMarket market_;
  engine::Engine e_;
  // The fakes keep plain pointers to gate_ and runs_, so the job must have ended before the
  // fixture is destroyed; the reset in TearDown sees to that.
  StepGate gate_;
  Runs runs_;
  std::string old_path_;
};

TEST_F(SetupRoutes, AFreshProcessIsIdle) {
  auto got = call("GET", "/api/vantrel/setup/init/status");
  EXPECT_EQ(got["data"], (json{{"status", "idle"}, {"progress", 0}, {"stage", ""}, {"error", ""}}));
}

// Steps one job through each state it shows, using the gate to hold every point until it has been
// polled, then starts a second job.
TEST_F(SetupRoutes, JobReportsEveryStageAndProgressPoint) {
  registerFakes({.points = {{20, "正在下载应用基础组件..."},
                            {50, "正在安装应用基础组件..."},
                            {65, "应用基础组件安装完成，正在完成配置..."}},
                 .gate = &gate_},
                {.points = {{75, "正在安装代码检查组件..."}, {90, "正在安装代码整理组件..."}},
                 .gate = &gate_},
                FakeInstaller::Options{.gate = &gate_});
  // Counts how often the cache had to build a runner. The call below makes it 1, and it becomes 2
  // after the job because the job emptied the cache.
  int built = 0;
  auto create = [&]() -> Result<turn::RunnerPtr> {
    ++built;
    return turn::RunnerPtr{};
  };
  ASSERT_TRUE(turn::ProcessRunnerCache().GetOrCreate("coder", create));

  // Two starts at once, through both routes: one job, one refusal.
  json first, second;
  std::thread a([&] { first = call("POST", "/api/vantrel/setup/init"); });
  std::thread b([&] { second = call("POST", "/api/vantrel/runtime/reinit"); });
  a.join();
  b.join();
  // Either thread may win, so the statuses are sorted before comparing and the replies are told
  // apart by status.
  std::vector<int> statuses = {first["_status"], second["_status"]};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  json ok = first["_status"] == 200 ? first : second;
  json refused = first["_status"] == 200 ? second : first;
  EXPECT_EQ(ok["data"]["message"], "初始化已启动");
  EXPECT_EQ(refused["message"], "初始化正在进行中");

  // 10, 40 and 70 come from the job's step table, the others from the fakes' reports. The percent
  // is set as given, so it goes from 65 back to 40 when the skills step begins.
  const std::pair<int, std::string> points[] = {
      {10, "准备应用基础组件"},
      {20, "正在下载应用基础组件..."},
      {50, "正在安装应用基础组件..."},
      {65, "应用基础组件安装完成，正在完成配置..."},
      {40, "准备预置技能"},
      {70, "准备代码辅助组件"},
      {75, "正在安装代码检查组件..."},
      {90, "正在安装代码整理组件..."},
  };
  for (const auto& [percent, stage] : points) {
    ASSERT_TRUE(waitState(percent, stage)) << percent;
    EXPECT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 409);
    // One release to a point makes eight: four for go with its three reports, one for skills
    // without any, three for gopls with two.
    gate_.Release();
  }
  ASSERT_TRUE(waitState(100, "初始化完成", "done"));
  EXPECT_EQ(call("GET", "/api/vantrel/setup/init/status")["data"]["error"], "");
  // The job removes its callback before it shows "done", so this can be checked at once without a
  // race.
  EXPECT_FALSE(bootstrap::HasProgressFunc());
  EXPECT_EQ(runs_.Get(), (std::vector<std::string>{"go", "skills", "gopls"}));
  ASSERT_TRUE(turn::ProcessRunnerCache().GetOrCreate("coder", create));
  EXPECT_EQ(built, 2);  // the runner cached before the job was built anew

  // A finished job may be started again.
  EXPECT_EQ(call("POST", "/api/vantrel/runtime/reinit")["_status"], 200);
  // The permits are used up, so without this the second job would wait at go. The "done" found
  // next is the new job's, since the POST has replaced the old state.
  gate_.OpenAll();
  EXPECT_TRUE(waitState(100, "初始化完成", "done"));
}

// Runs the job once for each way a step can go wrong and checks the final state and which
// installers ran. A required step that fails ends the job, the skills step doesn't, and a thrown
// exception shows the fixed text and not "boom".
TEST_F(SetupRoutes, HowFailuresEndTheJob) {
  struct Case {
    std::string name;
    FakeInstaller::Options go, skills;
    std::string status, error;
    std::vector<std::string> ran;
  } cases[] = {
      {"go fails",
       {.points = {{20, "正在下载应用基础组件..."}}, .error = "no network"},
       {},
       "error",
       "准备应用基础组件失败: no network",
       {"go"}},
      {"skills fail", {}, {.error = "market down"}, "done", "", {"go", "skills", "gopls"}},
      {"an installer throws", {.throws = true}, {}, "error", "内部错误", {"go"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared without the lock, which is fine because the previous round's job was joined at the
    // end of the loop.
    runs_.names.clear();
    // Registering under the same names takes the place of the previous round's fakes.
    registerFakes(c.go, {}, c.skills);
    ASSERT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 200);
    ASSERT_TRUE(waitEnded());
    auto got = call("GET", "/api/vantrel/setup/init/status")["data"];
    EXPECT_EQ(got["status"], c.status);
    EXPECT_EQ(got["error"], c.error);
    if (c.status == "done") {
      EXPECT_EQ(got["progress"], 100);
    }
    if (c.name == "go fails") {
      // The failed step's last report stays shown.
      EXPECT_EQ(got["progress"], 20);
      EXPECT_EQ(got["stage"], "正在下载应用基础组件...");
    }
    // After go fails neither of the later steps starts, while gopls still runs after skills has
    // failed.
    EXPECT_EQ(runs_.Get(), c.ran);
    EXPECT_FALSE(bootstrap::HasProgressFunc());
    ResetSetupJobForTest();
  }
}

TEST_F(SetupRoutes, JobInstallsMissingPresetSkillsFromTheMarket) {
  // go and gopls are faked to succeed at once; skills is left out, so the real installer runs
  // against the fake market.
  registerFakes({}, {});
  std::vector<std::pair<stdfs::path, testing::ZipPlan>> jobs;
  for (const auto& slug : commands::skill::PresetSkills()) {
    // One archive for each preset, with a SKILL.md whose name is the preset's slug.
    jobs.push_back({stdfs::path(app_.Path()) / (slug + ".zip"),
                    {.entries = {{"SKILL.md", "---\nname: " + slug + "\nversion: 1\n---\n"}}}});
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  for (size_t i = 0; i < jobs.size(); ++i) {
    // jobs was filled in the order of PresetSkills(), so the same index pairs an archive with its
    // slug.
    market_.SetArchive(commands::skill::PresetSkills()[i], setupReadAll(jobs[i].first));
  }
  ASSERT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 200);
  ASSERT_TRUE(waitState(100, "初始化完成", "done"));
  auto listed = call("GET", "/api/vantrel/skills")["data"];
  EXPECT_EQ(listed["total"], 3);
  // Counts the requests the market got: one for each of the three presets. The second job must
  // leave this number as it is.
  size_t downloads = market_.Targets().size();
  EXPECT_EQ(downloads, 3u);

  ResetSetupJobForTest();
  ASSERT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 200);
  ASSERT_TRUE(waitState(100, "初始化完成", "done"));
  EXPECT_EQ(market_.Targets().size(), downloads);  // all present: skipped
}

// Builds a separate engine with the login check ahead of the routes. Both POST routes need a
// login, while the status pages stay readable without one.
TEST_F(SetupRoutes, LoginGuardsStartingTheJobOnly) {
  engine::Engine guarded;
  guarded.UseHead(api::Auth());
  RegisterSetupRoutes(guarded);
  EXPECT_EQ(RouteCallRaw(guarded, "POST", "/api/vantrel/setup/init").status, 401);
  EXPECT_EQ(RouteCallRaw(guarded, "POST", "/api/vantrel/runtime/reinit").status, 401);
  EXPECT_EQ(RouteCallRaw(guarded, "GET", "/api/vantrel/setup/status").status, 200);
  EXPECT_EQ(RouteCallRaw(guarded, "GET", "/api/vantrel/setup/init/status").status, 200);
  // Asked through the unguarded engine, which works because the job's state is shared by the
  // process. "idle" shows that the refused POSTs didn't reach the handler.
  EXPECT_EQ(call("GET", "/api/vantrel/setup/init/status")["data"]["status"], "idle");
}

TEST_F(SetupRoutes, SetupStatusCountsModelsWithUsableKeys) {
  app_.Close();
  ASSERT_TRUE(app_.Open("setup", {.log_to_file = true}));
  auto cfg = config::Get();
  cfg.Models.clear();
  config::ModelConfig m;
  m.Name = "a";
  // m is copied in and then reused: "a" has no key and "b" has the sample key. Neither counts as
  // usable, so two models still mean that set-up is required.
  cfg.Models.push_back(m);
  m.Name = "b";
  m.APIKey = api::kSampleAPIKey;
  cfg.Models.push_back(m);
  cfg.Server.Auth = {true, "admin", "pw", "secret"};
  ASSERT_TRUE(config::Save(cfg));
  EXPECT_EQ(call("GET", "/api/vantrel/setup/status")["data"], (json{{"setup_required", true},
                                                                    {"has_models", false},
                                                                    {"has_auth", true},
                                                                    {"model_count", 2}}));
  // One usable key is enough to end setup_required. Emptying the password turns has_auth off
  // although login is still enabled.
  cfg.Models[0].APIKey = "sk-real-key";
  cfg.Server.Auth.Password = "";
  ASSERT_TRUE(config::Save(cfg));
  EXPECT_EQ(call("GET", "/api/vantrel/setup/status")["data"], (json{{"setup_required", false},
                                                                    {"has_models", true},
                                                                    {"has_auth", false},
                                                                    {"model_count", 2}}));
}

TEST_F(SetupRoutes, RuntimeStatus) {
  stdfs::path bin = stdfs::path(app_.Path()) / "fakebin";
  tool(bin, "go", "echo 'go version go1.24.6 linux/amd64'");
  // Prints a version but exits with 1. The item still counts as ready, and its detail says that
  // the exit code can be ignored.
  tool(bin, "gopls", "echo 'gopls version v0.20.0'; exit 1");
  tool(bin, "gofmt", "exit 0");
  putPath(bin);
  auto got = call("GET", "/api/vantrel/runtime/status")["data"];
  ASSERT_EQ(got["items"].size(), 3u);
  // The version is what follows "go version go" in the tool's output.
  EXPECT_EQ(got["items"][0]["version"], "1.24.6 linux/amd64");
  EXPECT_EQ(got["items"][1],
            (json{{"name", "gopls"},
                  {"ready", true},
                  {"path", (bin / "gopls").string()},
                  {"version", "v0.20.0"},
                  {"detail", "代码分析器已存在，version 命令返回非 0（可忽略）"}}));
  EXPECT_EQ(got["all_ready"], true);
  EXPECT_EQ(got["runtime_dir"], app_.Path() + "/runtime");
  EXPECT_EQ(got["init_status"], "idle");
  EXPECT_EQ(got["init_stage"], "");
  EXPECT_EQ(got["init_progress"], 0);
  EXPECT_EQ(got["init_error"], "");
  // Where nothing can confine commands the page says so, with the reason.
  platform::process::SetConfinementForTest(
      platform::process::ConfineSupport{.reason = "未安装 bubblewrap，且内核不支持 Landlock"});
  EXPECT_EQ(call("GET", "/api/vantrel/runtime/status")["data"]["confinement"],
            "命令未隔离：未安装 bubblewrap，且内核不支持 Landlock");
  platform::process::SetConfinementForTest(std::nullopt);

  // A go that never answers is not ready once the probe's limit passed.
  bootstrap::SetProbeTimeout(1s);
  // exec makes the sleep the probed process itself and not a child of the shell. The path is
  // absolute because PATH holds just the fake tools.
  tool(bin, "go", "exec /bin/sleep 600");
  got = call("GET", "/api/vantrel/runtime/status")["data"];
  EXPECT_EQ(got["items"][0]["ready"], false);
  EXPECT_EQ(got["items"][0]["detail"], "应用基础组件检查失败: context deadline exceeded");
  // One item that isn't ready is enough to turn all_ready off.
  EXPECT_EQ(got["all_ready"], false);
}

TEST_F(SetupRoutes, LogDownload) {
  stdfs::path logdir = stdfs::path(app_.Path()) / "log";
  // Removed so that the first request meets a missing folder, which answers 404 and not an empty
  // archive.
  stdfs::remove_all(logdir);
  auto missing = call("GET", "/api/vantrel/system/logs");
  EXPECT_EQ(missing["_status"], 404);
  EXPECT_EQ(missing["message"], "日志目录不存在");

  // inner.log lies one folder down. The three entries expected below show that subfolders aren't
  // included.
  stdfs::create_directories(logdir / "old");
  std::ofstream(logdir / "vantrel.log") << "line one\n";
  std::ofstream(logdir / "vantrel-2026-10-01.log.gz") << std::string(100000, 'z');
  std::ofstream(logdir / "vantrel-2026-10-02.log.gz") << "two";
  std::ofstream(logdir / "old" / "inner.log") << "not this";
  // A fixed modification time, so the time stored in the archive can be compared with a known
  // number.
  struct utimbuf times {
    1700000000, 1700000000
  };
  ::utime((logdir / "vantrel.log").c_str(), &times);

  auto reply = RouteCallRaw(e_, "GET", "/api/vantrel/system/logs");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
  std::string disposition = reply.Header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"vantrel_logs_")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".zip\"")) << disposition;
  // The name carries the time of the request, so its start, end and length are compared and not
  // the whole text; the sample time here only supplies the length.
  EXPECT_EQ(disposition.size(),
            std::string("attachment; filename=\"vantrel_logs_20261027_113319.zip\"").size());

  stdfs::path zip = stdfs::path(app_.Path()) / "logs.zip";
  std::ofstream(zip, std::ios::binary) << reply.body;
  // Python's zipfile is the independent reader: z.read unpacks each entry and checks its CRC. Each
  // entry is printed as name, unpacked length, compression type and time, where the -1 leaves
  // daylight saving to the system's time zone rules.
  platform::process::Options opts;
  opts.argv = {"python3", "-c",
               "import json,sys,zipfile,time\n"
               "z=zipfile.ZipFile(sys.argv[1])\n"
               "print(json.dumps([[i.filename,len(z.read(i)),i.compress_type,"
               "int(time.mktime(i.date_time+(0,0,-1)))] for i in z.infolist()]))\n",
               zip.string()};
  auto out = platform::process::Run(Context::Background(), opts);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.Success()) << out->stderr_text;
  auto entries = ParseJSON(out->stdout_text);
  ASSERT_TRUE(entries) << out->stdout_text;
  ASSERT_EQ(entries->size(), 3u) << out->stdout_text;
  // Entries come in name order: "-" sorts before ".", so the dated files precede vantrel.log.
  EXPECT_EQ((*entries)[0][0], "vantrel-2026-10-01.log.gz");
  EXPECT_EQ((*entries)[0][1], 100000);
  EXPECT_EQ((*entries)[1][0], "vantrel-2026-10-02.log.gz");
  EXPECT_EQ((*entries)[2][0], "vantrel.log");
  // "line one" and its newline make nine bytes.
  EXPECT_EQ((*entries)[2][1], 9);
  for (const auto& e : *entries) EXPECT_EQ(e[2], 8);  // Deflate
  // ZIP times have two-second steps, in local time.
  EXPECT_NEAR((*entries)[2][3].get<double>(), 1700000000.0, 2.0);
}

}  // namespace
}  // namespace vantrel::server::handler

namespace vantrel::server::handler {
namespace {

// The job with the real installers: an SDK archive from a download host on
// loopback, gopls built by its go.
TEST_F(SetupRoutes, TheJobInstallsTheToolchainFromADownloadHost) {
  const std::string go_script =
      "#!/bin/sh\nPATH=/usr/bin:/bin\ncase \"$1\" in\n"
      "version) echo 'go version go1.24.6 linux/amd64';;\n"
      "install) n=${2%@*}; n=${n##*/}; printf '#!/bin/sh\\necho \"%s version v0.1.0\"\\n' \"$n\" "
      "> \"$GOBIN/$n\"; chmod 755 \"$GOBIN/$n\";;\nesac\n";
  auto work = stdfs::path(app_.Path()) / "work";
  stdfs::create_directories(work);
  auto archive = work / "sdk.tar.gz";
  ASSERT_TRUE(
      testing::MakeZip(archive, {.entries = {{"go/bin/go", go_script, 0755},
                                             {"go/bin/gofmt", "#!/bin/sh\nexit 0\n", 0755}}}));
  // Runs before putPath empties PATH, since sha256sum must still be found.
  auto sum =
      platform::process::Run(Context::Background(), {.argv = {"sha256sum", archive.string()}});
  ASSERT_TRUE(sum && sum->status.Success());
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the sum.
  // It is registered under the archive name the installer will ask for.
  bootstrap::SetGoArchiveChecksumsForTest(std::map<std::string, std::string>{
      {bootstrap::GoArchiveName(), sum->stdout_text.substr(0, 64)}});
  // Makes the waits between download attempts take no time.
  bootstrap::SetDownloadSleeperForTest([](std::chrono::milliseconds) {});
  const std::string body = setupReadAll(archive);
  const std::string target = "/golang/" + bootstrap::GoArchiveName();
  // The handler refers to body and target, which are declared before the server and so outlive it.
  // Any other path gets a 404.
  testing::LoopbackHTTPServer host([&](const testing::RawRequest& req, testing::RawConn& conn) {
    return conn.Write(req.target == target ? testing::LoopbackHTTPServer::Reply(200, body)
                                           : testing::LoopbackHTTPServer::Reply(404, ""));
  });
  // With an empty folder as PATH, no go from the machine can stand in for the one to be
  // downloaded.
  stdfs::create_directories(work / "empty");
  putPath(work / "empty");

  // No download host: the download's own error.
  ::setenv("VANTREL_GO_MIRROR_HOST", "http://127.0.0.1:1", 1);
  ASSERT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 200);
  ASSERT_TRUE(waitEnded());
  auto failed = call("GET", "/api/vantrel/setup/init/status")["data"];
  EXPECT_EQ(failed["status"], "error");
  std::string error = failed["error"];
  // The job puts its stage text before the installer's error. Just the start is compared, as the
  // rest depends on how the connection failed.
  EXPECT_TRUE(
      error.starts_with("准备应用基础组件失败: 下载失败: download failed after 3 attempts: "))
      << error;

  ::setenv("VANTREL_GO_MIRROR_HOST", host.URL().c_str(), 1);
  // Started again without a reset: a job that ended in "error" doesn't block the next one.
  ASSERT_EQ(call("POST", "/api/vantrel/setup/init")["_status"], 200);
  ASSERT_TRUE(waitEnded());
  auto done = call("GET", "/api/vantrel/setup/init/status")["data"];
  // Compares all four fields, so an error text left over from the failed job would show here.
  EXPECT_EQ(done,
            (json{{"status", "done"}, {"progress", 100}, {"stage", "初始化完成"}, {"error", ""}}));
  auto runtime = call("GET", "/api/vantrel/runtime/status")["data"];
  EXPECT_EQ(runtime["all_ready"], true) << runtime.dump();
  EXPECT_TRUE(bootstrap::IsGoplsReady());
  ::unsetenv("VANTREL_GO_MIRROR_HOST");
  // TearDown doesn't undo these settings, so the test does it itself before the next one runs.
  bootstrap::SetGoArchiveChecksumsForTest(std::nullopt);
  bootstrap::SetDownloadSleeperForTest(nullptr);
  bootstrap::SetGoplsReady(false);
}

}  // namespace
}  // namespace vantrel::server::handler
