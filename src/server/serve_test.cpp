#include "server/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "common/cleaner.h"
#include "common/fs.h"
#include "config/config.h"
#include "storage/config_rows.h"
#include "storage/db.h"
#include "template/engine.h"
#include "testing/app_dir.h"
#include "testing/fake_lark_cli.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"
#include "testing/processes.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"
#include "tools/scheduler/scheduler.h"
#include "wiki/store.h"

namespace vantrel::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

// One request over loopback; status 0 when nothing answered.
std::pair<int, std::string> call(int port, http::verb method, const std::string& target) {
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// Standard output captured while a backend runs (it prints its start-up and
// exit lines there). gtest prints its failures to standard output too: a
// failure inside the window, or an ASSERT that leaves it, is echoed to
// standard error so the log shows it.
class CapturedStdout {
 public:
  CapturedStdout() { ::testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) std::cerr << Take();
  }
  std::string Take() {
    taken_ = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::cerr << out;
    return out;
  }

 private:
  bool taken_ = false;
};

bool healthAnswers(int port) {
  return vantrel::testing::WaitFor(
      [&] { return call(port, http::verb::get, "/health").first == 200; }, std::chrono::minutes(1),
      std::chrono::milliseconds(20));
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("serve", {.log_to_file = true}));
    lifecycle::ResetForTest();
  }
  void TearDown() override {
    lifecycle::ResetForTest();
    app_.Close();
  }
  void setServer(std::string host, int port, bool login = false) {
    auto cfg = config::Get();
    cfg.Server.Host = std::move(host);
    cfg.Server.Port = port;
    cfg.Server.Auth = {login, login ? "u" : "", login ? "p" : "", "k"};
    ASSERT_TRUE(config::Save(cfg));
  }
  testing::TempAppDir app_;
};

TEST_F(ServeTest, ListenAddressComesFromConfigurationAndOverride) {
  struct {
    std::string host;
    int port;
    std::optional<AddrOverride> override;
    std::string want_host;
    int want_port;
  } cases[] = {
      {"", 9100, std::nullopt, "127.0.0.1", 9100},  // loopback when unset
      {"0.0.0.0", 9100, std::nullopt, "0.0.0.0", 9100},
      {"0.0.0.0", 9100, AddrOverride{"127.0.0.1", 8215}, "127.0.0.1", 8215},
      {"10.0.0.2", 9100, AddrOverride{"", 0}, "10.0.0.2", 9100},
      {"10.0.0.2", 9100, AddrOverride{"", 9200}, "10.0.0.2", 9200},
  };
  for (const auto& tc : cases) {
    setServer(tc.host, tc.port);
    auto s = NewHTTPService(kAPIServiceMode, tc.override);
    EXPECT_EQ(s->Host(), tc.want_host) << tc.host;
    EXPECT_EQ(s->Port(), tc.want_port) << tc.host;
  }
}

TEST_F(ServeTest, ListingsFromAProviderThatNeverAnswersDoNotHoldUpHealth) {
  // A host that takes connections and never says a word.
  net::io_context silent_ioc;
  tcp::acceptor silent(silent_ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string base = fmt::format("http://127.0.0.1:{}/v1", silent.local_endpoint().port());
  int port = vantrel::testing::FreeLoopbackPort();
  HTTPService service("127.0.0.1", port, "info", kAPIServiceMode);
  ASSERT_TRUE(service.Start(Context::Background()));

  // More listings than there are request workers.
  constexpr int kCalls = 40;
  std::atomic<int> finished{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&] {
      try {
        net::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
        http::request<http::string_body> req(http::verb::post, "/api/vantrel/providers/models", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::content_type, "application/json");
        req.body() = json{{"provider", "openai"}, {"base_url", base}, {"api_key", "k"}}.dump();
        req.prepare_payload();
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        boost::beast::error_code ec;
        http::read(s, buf, res, ec);
      } catch (const std::exception&) {
      }
      finished++;
    });
  }
  // Every listing has reached the silent host (its backlog holds them).
  auto connected = [&] {
    std::ifstream in("/proc/net/tcp");
    const std::string want = fmt::format("0100007F:{:04X}", silent.local_endpoint().port());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // "sl local remote state ...": established, towards the silent port.
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (remote == want && state == "01") n++;
    }
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return connected() >= 32; }, std::chrono::seconds(20)))
      << connected();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call(port, http::verb::get, "/health").first, 200);
  }
  // Answered while every listing still waits.
  EXPECT_EQ(finished.load(), 0);
  // The listings still wait: the stop gives up on them after its deadline.
  (void)service.Stop(Context::Background());
  for (auto& t : calls) t.join();
}

TEST_F(ServeTest, StartBindsAndRefusesUnsafeOrTakenAddresses) {
  int port = vantrel::testing::FreeLoopbackPort();
  HTTPService first("127.0.0.1", port, "info", kAPIServiceMode);
  ASSERT_TRUE(first.Start(Context::Background()));
  EXPECT_EQ(first.Addr(), "127.0.0.1:" + std::to_string(port));
  auto [status, body] = call(port, http::verb::get, "/health");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"code":0,"message":"success","data":{"status":"ok"}})");

  HTTPService second("127.0.0.1", port, "info", kAPIServiceMode);
  auto st = second.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("bind: Address already in use"));
  EXPECT_TRUE(second.Stop(Context::Background()));  // never started: nothing to do
  EXPECT_TRUE(first.Stop(Context::Background()));
  EXPECT_EQ(call(port, http::verb::get, "/health").first, 0);

  // Every interface without login is refused; with login it is allowed.
  HTTPService open("0.0.0.0", vantrel::testing::FreeLoopbackPort(), "info", 2);
  st = open.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("while login is disabled"));
  setServer("0.0.0.0", 0, /*login=*/true);
  HTTPService guarded("0.0.0.0", vantrel::testing::FreeLoopbackPort(), "info", 2);
  ASSERT_TRUE(guarded.Start(Context::Background()));
  EXPECT_TRUE(guarded.Stop(Context::Background()));

  // Login on without a secret: the engine is not built.
  auto cfg = config::Get();
  cfg.Server.Auth = {true, "u", "p", ""};
  ASSERT_TRUE(config::Save(cfg));
  HTTPService broken("127.0.0.1", vantrel::testing::FreeLoopbackPort(), "info", kAPIServiceMode);
  st = broken.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "init router: check auth config: 启用登录认证时 [server.auth] secret 不能为空");
}

TEST_F(ServeTest, AnUnreadServerSectionRefusesServerModeAndTheNetwork) {
  // Login on in the stored record, then the row breaks: its login settings
  // are unknown from now on.
  setServer("0.0.0.0", 0, /*login=*/true);
  ASSERT_TRUE(storage::SaveConfigSection(storage::GetDB().get(), "server",
                                         R"({"host": "0.0.0.0", broken)"));
  ASSERT_TRUE(config::Get().IsUnread("server"));
  struct {
    std::string host;
    int mode;
    bool starts;
  } cases[] = {
      {"127.0.0.1", 2, false},               // server mode: never without its login
      {"0.0.0.0", kAPIServiceMode, false},   // beyond loopback: never without login
      {"127.0.0.1", kAPIServiceMode, true},  // the desktop's loopback API
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + " mode " + std::to_string(tc.mode));
    int port = vantrel::testing::FreeLoopbackPort();
    HTTPService s(tc.host, port, "info", tc.mode);
    auto st = s.Start(Context::Background());
    EXPECT_EQ(static_cast<bool>(st), tc.starts);
    if (!tc.starts) {
      EXPECT_THAT(st.error().Message(),
                  HasSubstr("the server section of the configuration could not be read"));
    } else {
      EXPECT_EQ(call(port, http::verb::get, "/health").first, 200);
    }
    EXPECT_TRUE(s.Stop(Context::Background()));
    EXPECT_EQ(call(port, http::verb::get, "/health").first, 0);
  }
}

TEST_F(ServeTest, ListenBindsBeforeStartAndABoundServiceStopsCleanly) {
  int port = vantrel::testing::FreeLoopbackPort();
  HTTPService s("127.0.0.1", port, "info", kAPIServiceMode);
  ASSERT_TRUE(s.Listen());
  // Bound: a second listener is refused, but nothing is served yet.
  HTTPService other("127.0.0.1", port, "info", kAPIServiceMode);
  EXPECT_THAT(other.Listen().error().Message(), HasSubstr("bind: Address already in use"));
  ASSERT_TRUE(s.Start(Context::Background()));
  EXPECT_EQ(call(port, http::verb::get, "/health").first, 200);
  EXPECT_TRUE(s.Stop(Context::Background()));

  // Bound and stopped without ever serving: the port is free again.
  HTTPService unserved("127.0.0.1", port, "info", kAPIServiceMode);
  ASSERT_TRUE(unserved.Listen());
  EXPECT_TRUE(unserved.Stop(Context::Background()));
  HTTPService again("127.0.0.1", port, "info", kAPIServiceMode);
  EXPECT_TRUE(again.Listen());
}

TEST_F(ServeTest, RunServesUntilShutdownRequestThenCleansUp) {
  int port = vantrel::testing::FreeLoopbackPort();
  CapturedStdout captured;
  auto run = std::async(std::launch::async, [port] {
    return RunServe(AddrOverride{"127.0.0.1", port});
  });
  ASSERT_TRUE(healthAnswers(port));
  // This mode serves no pages; its start-up lines say where the UI is.
  EXPECT_EQ(call(port, http::verb::get, "/").first, 404);
  auto [code, body] = call(port, http::verb::post, "/api/vantrel/shutdown");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"code":0,"message":"success","data":{"message":"server is shutting down"}})");
  ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  std::string out = captured.Take();
  EXPECT_THAT(out, HasSubstr("欢迎来到Molvane - API 服务模式: "));
  EXPECT_THAT(out, HasSubstr("当前服务运行在 [127.0.0.1:" + std::to_string(port) + "]"));
  EXPECT_THAT(out, HasSubstr("界面: 运行桌面程序 vantrel-desktop，或以 --server 启动"));
  EXPECT_THAT(out, HasSubstr("服务安全退出\n"));

  std::string log = fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or("");
  EXPECT_LT(log.find("stopping service: http"), log.find("stopping service: database"));
  EXPECT_NE(log.find("stopping service: http"), std::string::npos);
}

TEST_F(ServeTest, StartUpCountsEveryWikiAndHandsTheEngineToTheRoutes) {
  // Two wikis whose counts were never taken.
  auto store = wiki::NewStore(AppDir() + "/wikis");
  for (const char* name : {"a", "b"}) {
    wiki::WikiConfig c;
    c.Name = name;
    c.SubDir = std::string("wikis/") + name;
    ASSERT_TRUE(store->Save({}, c));
    std::string pages = WorkspaceDir() + "/wikis/" + name + "/pages";
    ASSERT_TRUE(fs::MkdirAll(pages));
    ASSERT_TRUE(fs::AtomicWriteFile(pages + "/p.md", "#one #two"));
  }
  int port = vantrel::testing::FreeLoopbackPort();
  CapturedStdout captured;
  auto run = std::async(std::launch::async, [port] {
    return RunServe(AddrOverride{"127.0.0.1", port});
  });
  EXPECT_TRUE(vantrel::testing::WaitFor([&] {
    auto list = store->List({});
    return list && list->size() == 2 && (*list)[0].TagCount == 2 && (*list)[1].FileCount == 1;
  }));
  ASSERT_TRUE(healthAnswers(port));
  auto [status, body] = call(port, http::verb::get, "/api/vantrel/wikis");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr(R"("file_count":1)"));
  EXPECT_EQ(call(port, http::verb::post, "/api/vantrel/shutdown").first, 200);
  ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  captured.Take();
  std::string log = fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or("");
  EXPECT_THAT(log, HasSubstr("[wiki] auto-syncing stats for 'a'..."));
  EXPECT_THAT(log, HasSubstr("[wiki] auto-syncing stats for 'b'..."));
}

TEST_F(ServeTest, RunFailsWhenThePortIsTaken) {
  net::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  int port = holder.local_endpoint().port();
  CapturedStdout captured;
  int bound = 0;
  auto st = RunServe(AddrOverride{"127.0.0.1", port}, {.on_bound = [&bound] { bound++; }});
  std::string out = captured.Take();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kAddressInUse));
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(st.error().Message(),
            fmt::format("application error: start failed: service http start failed: listen tcp "
                        "127.0.0.1:{}: bind: Address already in use",
                        port));
  EXPECT_THAT(out, Not(HasSubstr("服务安全退出")));
}

// The engine's classifier talks to the configured default model; without
// one every classification reports the missing model.
TEST_F(ServeTest, TemplateEngineGetsTheDefaultModelWhenOneCanBeBuilt) {
  testing::FakeOpenAIServer model_server;
  model_server.Enqueue(testing::FakeOpenAIServer::JSONReply(
      testing::fake_openai::Completion(R"({"fields": {"价格": "12"}})")));
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model_server.BaseURL())};
  ASSERT_TRUE(config::Save(cfg));

  InstallTemplateEngine();
  auto engine = tmpl::GlobalEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Schemas->GetSchemasDir(), app_.Path() + "/templates/schemas");
  auto processor = std::dynamic_pointer_cast<tmpl::MaterialProcessor>(engine->Material);
  ASSERT_NE(processor, nullptr);
  ASSERT_NE(processor->GetLLM(), nullptr);
  auto got = engine->Material->ClassifyText(Context(), "价格 12 元", {}, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ClassifiedFields.at("价格"), "12");
  ASSERT_EQ(model_server.RequestCount(), 1u);
  json sent = model_server.Requests()[0].JSON();
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  EXPECT_THAT(sent["messages"][0]["content"].get<std::string>(), HasSubstr("价格 12 元"));

  cfg.Models = {};
  ASSERT_TRUE(config::Save(cfg));
  InstallTemplateEngine();
  auto without = tmpl::GlobalEngine()->Material->ClassifyText(Context(), "t", {}, {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "[llm_unavailable] LLM client not configured");
  tmpl::ResetGlobalsForTest();
}

}  // namespace
}  // namespace vantrel::server

namespace vantrel::server {
namespace {

// A restart in place: two lives of the backend in one process. Each serves
// /health and ends on TriggerShutdown; the second runs a scheduler of its own
// (the first one's was stopped) and its cleaner registrations run again.
TEST_F(ServeTest, TwoLivesInOneProcessEachServeAndCleanUp) {
  namespace sched = tools::scheduler;
  std::atomic<int> cleaned{0};
  std::set<sched::Scheduler*> schedulers;
  // The scheduled turns talk to a model of their own, never the network.
  testing::FakeOpenAIServer model_server;
  model_server.SetHandler([](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
    return testing::fake_openai::StreamedReply("done");
  });
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model_server.BaseURL())};
  ASSERT_TRUE(config::Save(cfg));
  for (int life = 1; life <= 2; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    int port = vantrel::testing::FreeLoopbackPort();
    std::atomic<int> bound{0};
    ServeOptions opts;
    opts.on_bound = [&bound] { bound++; };
    opts.restart_in_place = true;
    CapturedStdout captured;
    auto run = std::async(std::launch::async, [port, opts] {
      return RunServe(AddrOverride{"127.0.0.1", port}, opts);
    });
    EXPECT_TRUE(healthAnswers(port));
    EXPECT_EQ(bound, 1);
    // Registered once per life under the same key: both lives clean up.
    ProcessCleaner().AddOnce("two-lives", [&cleaned]() -> Status {
      cleaned++;
      return Ok();
    });
    ProcessCleaner().AddOnce("two-lives", [&cleaned]() -> Status {
      cleaned += 100;  // a second registration in one life is dropped
      return Ok();
    });

    sched::Scheduler* s = sched::Global();
    ASSERT_NE(s, nullptr);
    schedulers.insert(s);
    // A task due now runs to its end, so this life's scheduler is running.
    ojson r =
        s->ScheduleAdd({}, {"t", "", Time::Now().Add(std::chrono::seconds(1)).FormatRFC3339Nano()});
    ASSERT_EQ(r["success"], true) << r.dump();
    std::string id = r["task"]["id"];
    // A finished one-time task leaves the list.
    std::string task_status;
    EXPECT_TRUE(vantrel::testing::WaitFor(
        [&] {
          auto tasks = s->GetTasks("");
          if (!tasks) return false;
          auto it = std::find_if(tasks->begin(), tasks->end(),
                                 [&](const sched::ScheduledTask& t) { return t.ID == id; });
          task_status = it == tasks->end() ? "gone" : it->Status;
          return task_status == "gone" || task_status == sched::kStatusFailed;
        },
        std::chrono::minutes(1), std::chrono::milliseconds(20)));
    EXPECT_EQ(task_status, "gone");

    lifecycle::TriggerRestart();
    // The limit a loaded machine never reaches (as testing::WaitFor's).
    ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    std::string out = captured.Take();
    EXPECT_THAT(out, HasSubstr("服务安全退出\n"));
    EXPECT_TRUE(lifecycle::RestartPending());
    EXPECT_EQ(cleaned, life);
    EXPECT_EQ(call(port, http::verb::get, "/health").first, 0);
    s->WaitExecutions();
  }
  EXPECT_EQ(schedulers.size(), 2u);
  // The second life read the stored configuration, not defaults for a
  // database the first one had closed.
  std::string log = fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or("");
  EXPECT_THAT(log, Not(HasSubstr("could not be read")));
}

// The start-up pull of a bound template runs on a task that the end of a
// life cancels: a lark-cli that never answers (and what it started) is
// ended with the life, and each life of a restart in place pulls once.
TEST_F(ServeTest, StartUpPullEndsWithItsLife) {
  auto engine = tmpl::NewEngine(app_.Path() + "/templates");
  const std::string token = "bt-serve-secret-7";
  tmpl::Schema s;
  s.Name = "crm";
  s.Version = 2;
  s.Target = {"lark", token};
  ASSERT_TRUE(engine->Schemas->Save({}, s));
  ASSERT_TRUE(engine->Index->UpdateTemplate({}, {.Name = "crm"}));
  vantrel::testing::FakeLarkCli fake(app_.Path() + "/runtime/bin");
  fake.SetScenario({{"replies", json::array({vantrel::testing::FakeCli::Reply(
                                    {"base", "+table-list", "--base-token", token},
                                    {{"grandchild", true}, {"sleep", 120}})})}});
  for (size_t life = 1; life <= 2; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    int port = vantrel::testing::FreeLoopbackPort();
    ServeOptions opts;
    opts.restart_in_place = true;
    CapturedStdout captured;
    auto run = std::async(std::launch::async, [port, opts] {
      return RunServe(AddrOverride{"127.0.0.1", port}, opts);
    });
    ASSERT_TRUE(vantrel::testing::WaitFor(
        [&] { return fake.Calls().size() == life && fake.GrandchildPid() > 0; }));
    int grandchild = fake.GrandchildPid();
    std::filesystem::remove(app_.Path() + "/runtime/bin/lark-cli.grandchild.pid");
    lifecycle::TriggerRestart();
    ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(run.get());
    captured.Take();
    EXPECT_TRUE(vantrel::testing::ProcessGone(fake.Calls().back()["pid"].get<int>()));
    EXPECT_TRUE(
        vantrel::testing::WaitFor([&] { return vantrel::testing::ProcessGone(grandchild); }));
    EXPECT_EQ(fake.Calls().size(), life);
  }
  std::string log = fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or("");
  EXPECT_THAT(log, HasSubstr("[template] auto-pull 'crm' failed: pull schema: list tables: "));
  EXPECT_THAT(log, Not(HasSubstr(token)));
  tmpl::ResetGlobalsForTest();
}

}  // namespace
}  // namespace vantrel::server
