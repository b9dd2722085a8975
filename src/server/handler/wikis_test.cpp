// The wiki routes on the real router and server, on a free loopback port with
// its own application folder, with curl as the client and the fake lark-cli.
#include "server/handler/wikis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/appdir.h"
#include "common/fs.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "server/engine/server.h"
#include "server/router.h"
#include "skillmeta/skillmeta.h"
#include "testing/app_dir.h"
#include "testing/fake_lark_cli.h"
#include "testing/free_port.h"
#include "testing/wait.h"
#include "wiki/engine.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Built on each call, since the tests open their application folder in SetUp or in the test body,
// after statics are set up.
std::string commands_skill_dir() { return AppDir() + "/skills"; }

// Status stays 0 when curl could not run, and is also 0 when curl got no HTTP answer and printed
// 000. The body is a discarded JSON value when the reply was not JSON.
struct HTTPReply {
  int status = 0;
  ojson body;
};

// The test body and curl are the client side, while the handlers run on the server's threads in
// the same process. So a test can look into engine_ and the config directly between requests, and
// can hold a running push through the replaced sleep.
class WikiRoutes : public ::testing::Test {
 protected:
  // The order matters: the application folder comes first because the fake client and the store
  // are placed inside it, and the wiki engine is installed before the server starts to take
  // requests. A failed ASSERT leaves early, with server_ possibly still null.
  void SetUp() override {
    engine::SetReleaseMode(true);
    ASSERT_TRUE(app_.Open("wikiroutes"));
    fake_.emplace(stdfs::path(app_.Path()) / "fakebin");
    wiki::EngineOptions o;
    o.find_lark = [this]() -> Result<std::string> { return fake_->Bin(); };
    // Stands in for the engine's pause. With hold_ false it returns at once, so tests lose no
    // time; with hold_ true it parks the calling thread until a test clears the flag. The wait
    // gives up mu_ meanwhile, which is what lets the test take the lock and clear it.
    o.sleep = [this](const Context&, std::chrono::milliseconds) {
      std::unique_lock l(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      return true;
    };
    engine_ = wiki::NewEngine(wiki::NewStore(AppDir() + "/wikis"), o);
    InitWikiEngine(engine_);
    port_ = testing::FreeLoopbackPort();
    api::AccessOptions access;
    access.port = port_;
    auto e = server::InitAPI(access, config::Get());
    ASSERT_TRUE(e) << e.error().Message();
    server_ = std::make_unique<engine::Server>(*e, engine::ServerOptions{});
    ASSERT_TRUE(server_->Listen("127.0.0.1", port_));
    server_->Serve();
  }
  // The server goes first, so that its handlers are not left running while the engine is taken
  // from the routes. The null check covers a SetUp that stopped before creating the server.
  void TearDown() override {
    if (server_)
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    server_.reset();
    // The routes hold the engine in process-wide state. Left there, it would leak into the next
    // test and keep callbacks that point at this destroyed fixture.
    InitWikiEngine(nullptr);
  }

  HTTPReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    stdfs::path out = stdfs::path(app_.Path()) / ("reply-" + std::to_string(n_++));
    // The body goes to a file and the -w text to stdout, so stdout holds nothing but the status
    // code. With -sS the progress meter is off but errors are still reported.
    std::vector<std::string> argv{"curl", "-sS",          "-o", out.string(),
                                  "-w",   "%{http_code}", "-X", method};
    // An empty body sends neither data nor a content type, as the sync rows need. The -X above
    // fixes the method, because data alone would make curl send a POST.
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    auto run = platform::process::Run(Context::Background(), {.argv = argv});
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The early return below then hands back status 0, which fails the caller's check too.
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    HTTPReply r;
    if (!run) return r;
    r.status = std::atoi(run->stdout_text.c_str());
    auto text = fs::ReadFile(out);
    // Exceptions are off in this parse: an unreadable file or a reply that isn't JSON gives a
    // discarded value instead of ending the test with a throw.
    r.body = ojson::parse(text ? *text : "", nullptr, false);
    return r;
  }

  // The result points into cfg, so it is valid only as long as that config is. A caller that keeps
  // the pointer must keep a named copy; passing config::Get() directly works within one
  // expression. No match gives nullptr.
  const config::CustomAgent* agent(const config::Config& cfg, const std::string& name) {
    for (const auto& a : cfg.Custom.Agents) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  }

  // Declared first and so destroyed last, after the members that work inside its folder.
  testing::TempAppDir app_;
  // Optional because its folder lies under app_'s path, which is there only once SetUp has opened
  // it.
  std::optional<testing::FakeLarkCli> fake_;
  std::shared_ptr<wiki::Engine> engine_;
  std::unique_ptr<engine::Server> server_;
  int port_ = 0;
  int n_ = 0;
  // Guards hold_ and waiting_, which the test thread and the thread inside the replaced sleep both
  // use.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false, waiting_ = false;
};

// The rows run in order against one server and build on each other: the first create of "notes"
// makes the second a duplicate, and the later "notes" rows need it to exist. No row creates
// "ghost". New rows that create a wiki would also change the list count checked at the end.
TEST_F(WikiRoutes, RowsOfTheRoutes) {
  // A vault inside the application's own wikis folder, which the create route has to refuse.
  const std::string inside_app = (stdfs::path(app_.Path()) / "wikis").string();
  struct Row {
    std::string method, path, body;
    int status;
    std::string message;  // the reply's message, when given
  };
  // Besides bad names and paths, the refused bodies cover a field of the wrong type ("version" as
  // text) and broken JSON ("[1"). In the name row the raw string keeps the backslash, so the
  // server decodes \n to a real line break. A sync of an unknown wiki answers 500, unlike the 404
  // of its neighbours.
  const Row rows[] = {
      {"GET", "/api/vantrel/wikis", "", 200, "success"},
      {"POST", "/api/vantrel/wikis", R"({"name":"notes","bound_agent":"other","tags":["#ai"]})",
       200, "success"},
      {"POST", "/api/vantrel/wikis", R"({"name":"notes"})", 400,
       "wiki with name \"notes\" already exists"},
      {"POST", "/api/vantrel/wikis", R"({"name":""})", 400, "wiki name is required"},
      {"POST", "/api/vantrel/wikis", R"({"name":"a\nb"})", 400, ""},
      {"POST", "/api/vantrel/wikis", R"({"name":"x","sub_dir":"../../x"})", 400, ""},
      {"POST", "/api/vantrel/wikis", R"({"name":"x","vault_path":")" + inside_app + R"("})", 400,
       ""},
      {"POST", "/api/vantrel/wikis", R"({"name":"x","version":"one"})", 400, ""},
      {"POST", "/api/vantrel/wikis", "[1", 400, ""},
      {"GET", "/api/vantrel/wikis/%2e%2e", "", 400, ""},
      {"GET", "/api/vantrel/wikis/ghost", "", 404, "wiki not found: ghost"},
      {"PUT", "/api/vantrel/wikis/ghost", "{}", 404, "wiki not found: ghost"},
      {"DELETE", "/api/vantrel/wikis/ghost", "", 404, "wiki not found: ghost"},
      {"GET", "/api/vantrel/wikis/ghost/lark-sync-status", "", 404, "wiki not found: ghost"},
      {"POST", "/api/vantrel/wikis/ghost/sync", "", 500, ""},
      {"POST", "/api/vantrel/wikis/notes/sync", "", 200, "success"},
      {"POST", "/api/vantrel/wikis/notes/agents", R"({"agent_name":"nobody"})", 404,
       "agent not found: nobody"},
      {"DELETE", "/api/vantrel/wikis/notes/agents/nobody", "", 404, "binding not found"},
      {"POST", "/api/vantrel/wikis/notes/sync-lark", "", 400,
       "lark space ID not configured for wiki \"notes\", please bind a feishu wiki space first"},
      {"GET", "/api/vantrel/wikis/ghost/skills", "", 200, "success"},
      {"GET", "/api/vantrel/wikis/ghost/agents", "", 200, "success"},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message. The checks in the loop are EXPECTs, so one bad row
    // doesn't hide the ones after it.
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    auto got = call(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << got.body.dump();
    if (!r.message.empty()) {
      EXPECT_EQ(got.body.value("message", ""), r.message);
    }
  }
  // For an unknown wiki the two lists differ on purpose here: agents is null, skills is an empty
  // array. A client sees the difference, so both forms are pinned.
  EXPECT_TRUE(call("GET", "/api/vantrel/wikis/ghost/agents").body["data"].is_null());
  EXPECT_EQ(call("GET", "/api/vantrel/wikis/ghost/skills").body["data"], ojson::array());

  // The created wiki, its skill and its agent.
  auto created = call("GET", "/api/vantrel/wikis/notes").body["data"];
  // Still 1 after the refused duplicate, the sync and the refused binding and push: none of them
  // counts as an update.
  EXPECT_EQ(created["version"], 1);
  // The create asked for "other", but the wiki gets its own agent, named "wiki-" plus the wiki's
  // name.
  EXPECT_EQ(created["bound_agent"], "wiki-notes");
  // The request named neither vault nor sub folder, so these are the defaults: the workspace, and
  // "wikis/" plus the name.
  EXPECT_EQ(created["vault_path"], WorkspaceDir());
  EXPECT_EQ(created["sub_dir"], "wikis/notes");
  auto skill = fs::ReadFile(commands_skill_dir() + "/wiki-notes/SKILL.md");
  ASSERT_TRUE(skill);
  // Getting "wiki-notes" and not the fallback shows that the name was read from the skill text
  // itself.
  auto meta = skillmeta::Parse(*skill, "fallback");
  EXPECT_EQ(meta.Name, "wiki-notes");
  EXPECT_THAT(*skill, HasSubstr("- #ai\n"));
  EXPECT_THAT(*skill, HasSubstr("`" + WorkspaceDir() + "/wikis/notes`"));
  EXPECT_THAT(*skill, ::testing::Not(HasSubstr("[BACKTICK]")));
  // Kept in a variable because the agent pointer below points into it.
  auto cfg = config::Get();
  const auto* a = agent(cfg, "wiki-notes");
  ASSERT_NE(a, nullptr);
  // ElementsAre checks the order of the tool groups as well as their names.
  EXPECT_THAT(std::vector<std::string>(a->Tools.begin(), a->Tools.end()),
              ElementsAre("obsidian", "file", "excel", "doc", "fetch", "lark"));
  EXPECT_EQ(a->Model, "default");
  EXPECT_EQ(a->Desc, "LLM Wiki 专属助手: notes");
  EXPECT_THAT(a->SystemPrompt, HasSubstr("\"notes\""));
  EXPECT_EQ(call("GET", "/api/vantrel/wikis/notes/skills").body["data"],
            ojson::array({"wiki-notes"}));
  auto agents = call("GET", "/api/vantrel/wikis/notes/agents").body["data"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["name"], "wiki-notes");
  // The registry built the agent with its tool groups.
  auto all = call("GET", "/api/vantrel/agents");
  ASSERT_EQ(all.status, 200);
  EXPECT_THAT(all.body.dump(), HasSubstr("\"wiki-notes\""));
  auto list = call("GET", "/api/vantrel/wikis").body["data"];
  // One entry shows that the refused creates left no record behind.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_count"], 0);
}

// One long story on wiki "w", whose steps lean on earlier ones: the first PUT stores the space the
// pushes use, the second empties the node map so that the pages are created anew, and "helper" is
// bound, unbound and then used in the delete check.
TEST_F(WikiRoutes, UpdatesBindingsPushesAndDelete) {
  ASSERT_EQ(call("POST", "/api/vantrel/wikis", R"({"name":"w"})").status, 200);
  // A stored sync state, then an update that leaves it out.
  ASSERT_TRUE(engine_->Configs->Modify({}, "w", [](wiki::WikiConfig& c) -> Status {
    // Written through the store, as no route call here would produce a sync state without a push.
    c.LarkNodeMap = {{"pages/a.md", "n1"}};
    c.LastSyncTime = "2024-05-01T09:30:00Z";
    return Ok();
  }));
  auto put = call("PUT", "/api/vantrel/wikis/w", R"({"description":"two","lark_space_id":"sp"})");
  ASSERT_EQ(put.status, 200) << put.body.dump();
  // The create gave 1 and this PUT gives 2; the direct change to the store in between didn't
  // count. The next PUT gives 3.
  EXPECT_EQ(put.body["data"]["version"], 2);
  // Reads the stored record, not the reply, to show that fields missing from the PUT kept their
  // values.
  auto stored = engine_->Configs->Load({}, "w");
  EXPECT_EQ(stored->VaultPath, WorkspaceDir());
  EXPECT_EQ(stored->SubDir, "wikis/w");
  EXPECT_EQ(stored->LarkNodeMap.size(), 1u);
  EXPECT_EQ(stored->LastSyncTime, "2024-05-01T09:30:00Z");
  EXPECT_EQ(stored->Description, "two");
  // {} clears the map; a sub folder leaving the vault is refused.
  ASSERT_EQ(
      call("PUT", "/api/vantrel/wikis/w", R"({"lark_space_id":"sp","lark_node_map":{}})").status,
      200);
  EXPECT_TRUE(engine_->Configs->Load({}, "w")->LarkNodeMap.empty());
  EXPECT_EQ(engine_->Configs->Load({}, "w")->Version, 3);
  EXPECT_EQ(call("PUT", "/api/vantrel/wikis/w", R"({"sub_dir":"../../etc"})").status, 400);

  // Bind and unbind a custom agent of the user's.
  ASSERT_TRUE(config::Update([](config::Config& c) -> Status {
    config::CustomAgent a;
    a.Name = "helper";
    // A prompt of its own, so that the binding visibly replaces it.
    a.SystemPrompt = "mine";
    c.Custom.Agents.push_back(a);
    return Ok();
  }));
  auto bound = call("POST", "/api/vantrel/wikis/w/agents", R"({"agent_name":"helper"})");
  ASSERT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body["data"], (ojson{{"agent", "helper"}, {"wiki", "w"}, {"bound", true}}));
  EXPECT_EQ(agent(config::Get(), "helper")->SystemPrompt,
            WikiPrompt("w", WorkspaceDir() + "/wikis/w"));
  auto unbound = call("DELETE", "/api/vantrel/wikis/w/agents/helper");
  ASSERT_EQ(unbound.status, 200);
  // Unbinding doesn't bring back "mine": binding overwrote that prompt, and a fixed text naming
  // the former wiki takes its place.
  EXPECT_EQ(agent(config::Get(), "helper")->SystemPrompt,
            "你是通用智能助手。你曾经绑定过 Wiki w，现已解绑。");

  // A push that meets an expired login: 503; one while another runs: 409
  // with the bare object.
  stdfs::path pages = stdfs::path(WorkspaceDir()) / "wikis/w/pages";
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(fs::AtomicWriteFile(pages / fmt::format("p{}.md", i), "x"));
  }
  json replies = json::array();
  // The login failure comes as JSON on stdout, for the first page's create call, so this push ends
  // before a page is made and the next one still has six to create.
  replies.push_back(testing::FakeLarkCli::Reply(
      {"wiki", "+node-create", "--space-id", "sp", "--title", "P1", "--as", "user"},
      {{"stdout", R"({"ok":false,"code":1,"msg":"not logged in"})"}}));
  fake_->SetScenario({{"replies", replies}});
  auto auth = call("POST", "/api/vantrel/wikis/w/sync-lark");
  EXPECT_EQ(auth.status, 503) << auth.body.dump();
  EXPECT_THAT(auth.body.value("message", ""), HasSubstr("请先登录飞书（lark-cli auth login）: "));

  replies = json::array();
  // Each page takes two calls, tied together by the token the first returns. For i = 3, creating
  // title "P3" answers with node n3 and document d3, and the update then appends "x", the file's
  // content, to d3.
  for (int i = 1; i <= 6; ++i) {
    std::string k = std::to_string(i);
    replies.push_back(testing::FakeLarkCli::Reply(
        {"wiki", "+node-create", "--space-id", "sp", "--title", "P" + k, "--as", "user"},
        {{"stdout", json{{"ok", true},
                         {"code", 0},
                         {"data", {{"node_token", "n" + k}, {"obj_token", "d" + k}}}}
                        .dump()}}));
    replies.push_back(
        testing::FakeLarkCli::Reply({"docs", "+update", "--api-version", "v2", "--doc", "d" + k,
                                     "--command", "append", "--content", "x", "--as", "user"},
                                    {{"stdout", R"({"ok":true,"code":0,"data":{}})"}}));
  }
  fake_->SetScenario({{"replies", replies}});
  {
    // Set before the push starts; otherwise the push could pass its pause and finish before the
    // second request arrives.
    std::lock_guard l(mu_);
    hold_ = true;
  }
  HTTPReply first;
  std::jthread push([&] { first = call("POST", "/api/vantrel/wikis/w/sync-lark"); });
  // Once waiting_ is set, the push is parked in the replaced sleep, so the requests below meet it
  // in the middle of its run.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard l(mu_);
    return waiting_;
  }));
  auto busy = call("POST", "/api/vantrel/wikis/w/sync-lark");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            (ojson{{"error", "sync already in progress for wiki \"w\""}, {"code", 409}}));
  // Answered while the push is still parked, so the status route doesn't wait for a push to end.
  EXPECT_EQ(call("GET", "/api/vantrel/wikis/w/lark-sync-status").body["data"]["sync_in_progress"],
            true);
  {
    // Changed under mu_, so the parked thread can't miss it between testing the flag and going to
    // sleep; the notify below then wakes it.
    std::lock_guard l(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  // The push thread writes first, so it must be joined before first is read.
  push.join();
  EXPECT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["data"]["completed"], 6);
  auto status = call("GET", "/api/vantrel/wikis/w/lark-sync-status").body["data"];
  EXPECT_EQ(status["synced_count"], 6);
  EXPECT_EQ(status["sync_in_progress"], false);

  // Delete takes the wiki's own agent and skill, not an agent the stored
  // record names.
  ASSERT_TRUE(engine_->Configs->Modify({}, "w", [](wiki::WikiConfig& c) -> Status {
    // Makes the stored name differ from the wiki's own agent. With both the same, the checks below
    // couldn't tell which one the delete goes by.
    c.BoundAgent = "helper";
    return Ok();
  }));
  auto del = call("DELETE", "/api/vantrel/wikis/w");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body["data"], (ojson{{"deleted", "w"}}));
  auto cfg = config::Get();
  EXPECT_EQ(agent(cfg, "wiki-w"), nullptr);
  EXPECT_NE(agent(cfg, "helper"), nullptr);
  EXPECT_FALSE(stdfs::exists(AppDir() + "/skills/wiki-w"));
  // The pages are the user's files in the workspace and outlive the wiki's record.
  EXPECT_TRUE(stdfs::exists(pages / "p1.md"));
}

TEST_F(WikiRoutes, ConcurrentCreatesOfOneName) {
  // Sized up front so that the vector doesn't move while the threads write, each to its own
  // element.
  std::vector<int> statuses(20);
  {
    // The inner scope ends the jthreads, which join on destruction, so the results are complete
    // before they are counted.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([&, i] {
        statuses[i] = call("POST", "/api/vantrel/wikis", R"({"name":"same"})").status;
      });
    }
  }
  // One create wins and the other nineteen get the same 400 as a later duplicate would. The agent
  // count below shows that the losers added no second entry to the config.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 19);
  auto cfg = config::Get();
  EXPECT_EQ(std::count_if(cfg.Custom.Agents.begin(), cfg.Custom.Agents.end(),
                          [](const config::CustomAgent& a) { return a.Name == "wiki-same"; }),
            1);
}

// Needs no fixture, port or curl: the requests go straight into an engine that has just the wiki
// routes.
TEST(WikiRoutesWithoutEngine, AnswerNotInitialized) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("wikinoengine"));
  // Set explicitly, since the pointer is process-wide and this test shouldn't depend on what ran
  // before it.
  InitWikiEngine(nullptr);
  engine::Engine e;
  RegisterWikiRoutes(e);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/vantrel/wikis"},
           {"GET", "/api/vantrel/wikis/x"},
           {"POST", "/api/vantrel/wikis/x/sync"},
           {"POST", "/api/vantrel/wikis/x/sync-lark"}}) {
    engine::Request r;
    r.method = method;
    r.target = target;
    // No server parses this request, so path and query have to be filled in from the target by
    // hand.
    engine::SplitTarget(target, r.path, r.raw_query);
    r.headers = {{"Host", "127.0.0.1:8215"}};
    auto reply = e.Do(std::move(r));
    // An unknown wiki "x" gives 500 here and not 404: the missing engine is noticed before a wiki
    // is looked up.
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_THAT(reply.body, HasSubstr("wiki engine not initialized"));
  }
}

}  // namespace
}  // namespace vantrel::server::handler
