// The template routes on the backend's real router on a loopback port, with
// curl as the client and the fake platform programs in the runtime folder.
#include "server/handler/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/skill/skill.h"
#include "common/appdir.h"
#include "common/mask.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "server/engine/server.h"
#include "server/router.h"
#include "skillmeta/skillmeta.h"
#include "testing/app_dir.h"
#include "testing/fake_lark_cli.h"
#include "testing/free_port.h"

namespace vantrel::server::handler {
namespace templates_test {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vantrel::testing::FakeCli;

// The create test looks for this whole value in the schema file and for its masked form in
// replies, so it must be a value that mask::APIKey changes, or the two checks could not be told
// apart.
const std::string kNotionToken = "secret_notion_token_123456";
// The scripted lark replies name this token in their arguments, so a schema that is to sync
// against the fake has to carry this same value.
const std::string kLarkToken = "bt-lark-token-7";

// The status stays 0 when curl could not be run, and the body is a JSON null when the output does
// not parse, so a failed call shows up in the caller's status check.
struct Reply {
  int status = 0;
  json body;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a missing file fails the caller's match and throws nothing.
std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake prints text, so the envelope is dumped to a string under stdout: data {"tables": [...]}
// goes out as a JSON text with ok true, code 0 and that object under data.
json larkOk(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"data", std::move(data)}}.dump()}};
}

// Gives each test an app folder, a fake lark program, a template engine and a listening server of
// its own. Requests go in through curl, and results are checked in the replies, on disk, in the
// config and directly in the engine.
class TemplateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::SetReleaseMode(true);
    ASSERT_TRUE(app_.Open("tmplroutes"));
    // The fake is placed below the app folder, whose path is known only once Open has succeeded;
    // that is why the member is an optional filled here.
    lark_.emplace(stdfs::path(app_.Path()) / "runtime" / "bin");
    // Replies are tied to full argument lists: the table list for the token answers with t1, and
    // the field list for t1 answers with f1. A sync with that token therefore finds one table.
    lark_->SetScenario(
        {{"replies",
          {FakeCli::Reply({"base", "+table-list", "--base-token", kLarkToken},
                          larkOk({{"tables", {{{"id", "t1"}, {"name", "订单"}}}}})),
           FakeCli::Reply({"base", "+field-list", "--base-token", kLarkToken, "--table-id", "t1"},
                          larkOk({{"fields", {{{"id", "f1"}, {"name", "金额"}, {"type", 2}}}}}))}}});
    // One engine is given both to the global slot and to the route handlers, so what a test reads
    // through engine_ is what the routes have stored.
    engine_ = tmpl::NewEngine(app_.Path() + "/templates");
    tmpl::SetGlobalEngine(engine_);
    InitTemplateEngine(engine_);
    // The port is chosen before the access options are filled, because the options, the listener
    // and curl's address must agree on it.
    port_ = vantrel::testing::FreeLoopbackPort();
    api::AccessOptions access;
    access.port = port_;
    access.server_mode = true;
    auto e = server::Init(access, config::Get());
    ASSERT_TRUE(e) << e.error().Message();
    server_ = std::make_unique<engine::Server>(*e, engine::ServerOptions{});
    ASSERT_TRUE(server_->Listen("127.0.0.1", port_));
    server_->Serve();
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion ended SetUp early, and then there may be no
    // server to shut down.
    if (server_) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    // The server goes before the globals are reset, so no route can still be using the template
    // engine when it is taken away.
    server_.reset();
    ResetTemplateEngineForTest();
    tmpl::ResetGlobalsForTest();
  }

  // curl; the body is sent from a file so that any size and any byte fits.
  Reply curl(const std::string& method, const std::string& path, const std::string& body = "",
             bool with_body = false) {
    const stdfs::path dir = stdfs::path(app_.Path()) / "client";
    stdfs::create_directories(dir);
    // The concurrent test calls this from 20 threads, so the counter is atomic and gives every
    // call its own pair of files, such as out3 and in3; a shared name would mix up replies.
    static std::atomic<int> seq{0};
    const int n = seq++;
    const stdfs::path out = dir / ("out" + std::to_string(n));
    const stdfs::path in = dir / ("in" + std::to_string(n));
    std::vector<std::string> argv = {"curl", "-sS", "-X", method, "-o", out.string(), "-w",
                                     "%{http_code}"};
    // A body that is not empty is sent without the flag too; the flag is there to send an empty
    // one.
    if (with_body || !body.empty()) {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before curl opens it.
      std::ofstream(in, std::ios::binary) << body;
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + in.string()});
    }
    // The path goes in unescaped, so callers write percent escapes such as %2F themselves and the
    // server receives them in that form.
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    auto run = platform::process::Run(Context::Background(), {.argv = argv});
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    Reply r;
    if (!run) return r;
    // The reply body goes to the out file, which leaves nothing but the status code from -w on
    // standard output, for example "404".
    r.status = std::atoi(run->stdout_text.c_str());
    auto parsed = ParseJSON(readFile(out));
    r.body = parsed ? *parsed : json();
    return r;
  }
  Reply send(const std::string& method, const std::string& path, const json& body) {
    return curl(method, path, body.dump(), true);
  }
  // The description is made from the name, so schema("nt", ...) carries "d-nt"; the version is
  // fixed at 2, which the read case below expects back.
  json schema(const std::string& name, const std::string& platform, const std::string& token,
              json tables = json::array()) {
    return {{"name", name},
            {"version", 2},
            {"description", "d-" + name},
            {"target", {{"platform", platform}, {"app_token", token}}},
            {"tables", tables}};
  }
  // Returns copies of all matches and not just the first, so a size check of 1 also catches an
  // agent that was added twice.
  std::vector<config::CustomAgent> agentsNamed(const std::string& name) {
    std::vector<config::CustomAgent> out;
    for (const auto& a : config::Get().Custom.Agents) {
      if (a.Name == name) out.push_back(a);
    }
    return out;
  }
  stdfs::path skillFolder(const std::string& name) {
    return stdfs::path(commands::skill::SkillsDir()) / ("template-" + name);
  }

  // Declared first and so destroyed last: the members after it use paths inside this folder.
  vantrel::testing::TempAppDir app_;
  std::optional<vantrel::testing::FakeLarkCli> lark_;
  std::shared_ptr<tmpl::Engine> engine_;
  int port_ = 0;
  std::unique_ptr<engine::Server> server_;
};

// Takes the template nt through its whole life on one server: create, read, bind, update, unbind
// and delete, with its skill folder, agent and index row checked on the way. The steps build on
// one another, so their order matters.
TEST_F(TemplateRoutes, CreateReadUpdateAndTheirCompanions) {
  // The outer braces make an array of one object; with one pair fewer the list would itself become
  // an object. One table with one field is what the skill text is later expected to count.
  const json tables = {{{"name", "客户"}, {"table_id", "db1"}, {"fields", {{{"name", "名字"}}}}}};
  // An agent of the template's agent name stays as it is.
  ASSERT_TRUE(config::Update([](config::Config& cfg) -> Status {
    cfg.Custom.Agents.push_back({.Name = "template-kept", .Desc = "mine", .Model = "m"});
    // The bind case needs an agent that exists and belongs to no template yet; ghost, by contrast,
    // is in no config.
    cfg.Custom.Agents.push_back({.Name = "helper", .Model = "default"});
    return Ok();
  }));
  // The cases run from top to bottom against one state: the empty index has to come before the
  // creates, and the read and bind cases need nt to exist.
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    int status;
    json data_has;  // keys the reply's data has with these values
  } cases[] = {
      {"empty index", "GET", "/api/vantrel/templates", nullptr, 200, json::array()},
      {"notion", "POST", "/api/vantrel/templates", schema("nt", "notion", kNotionToken, tables), 200,
       {{"name", "nt"}}},
      {"kept", "POST", "/api/vantrel/templates", schema("kept", "lark", ""), 200,
       {{"name", "kept"}}},
      {"read", "GET", "/api/vantrel/templates/nt", nullptr, 200, {{"version", 2}}},
      {"no history", "GET", "/api/vantrel/templates/nt/history", nullptr, 200,
       {{"name", "nt"}, {"versions", nullptr}}},
      {"no agents bound", "GET", "/api/vantrel/templates/none/agents", nullptr, 200, nullptr},
      {"missing", "GET", "/api/vantrel/templates/none", nullptr, 404, nullptr},
      {"bind", "POST", "/api/vantrel/templates/nt/agents", {{"agent_name", "helper"}}, 200,
       {{"agent", "helper"}, {"template", "nt"}, {"bound", true}}},
      {"bind unknown", "POST", "/api/vantrel/templates/nt/agents", {{"agent_name", "ghost"}}, 404,
       nullptr},
      {"unbind elsewhere", "DELETE", "/api/vantrel/templates/kept/agents/helper", nullptr, 404,
       nullptr},
      // An encoded slash stays inside the name, which is refused; it never
      // turns the path into another route's.
      {"slash", "GET", "/api/vantrel/templates/a%2Fb", nullptr, 400, nullptr},
      {"slash before a route's word", "GET", "/api/vantrel/templates/nt%2Fhistory", nullptr, 400,
       nullptr},
      {"slash in a sync", "POST", "/api/vantrel/templates/nt%2fx/sync", json::object(), 400,
       nullptr},
      {"slash in body", "POST", "/api/vantrel/templates", schema("a/b", "lark", ""), 400, nullptr},
      {"backslash", "GET", "/api/vantrel/templates/a%5Cb", nullptr, 400, nullptr},
      {"dots", "GET", "/api/vantrel/templates/%2E%2E/history", nullptr, 400, nullptr},
      {"line break", "POST", "/api/vantrel/templates", schema("a\nb", "lark", ""), 400, nullptr},
      {"NUL", "POST", "/api/vantrel/templates", schema(std::string("a\0b", 3), "lark", ""), 400,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null body sends none at all, while json::object() in the sync case sends the two
    // characters {}.
    Reply r = c.body.is_null() ? curl(c.method, c.path) : send(c.method, c.path, c.body);
    // A wrong status ends the test here, since later cases and checks rely on what this one should
    // have left behind.
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 400) {
      EXPECT_EQ(r.body["code"], 1);
    }
    if (c.status != 200) continue;
    if (c.data_has.is_object()) {
      // Indexing a non-const JSON object by a missing key yields null, so the expected null for
      // versions matches a null value and an absent key alike.
      for (const auto& [k, v] : c.data_has.items()) EXPECT_EQ(r.body["data"][k], v) << k;
    } else {
      // Anything but an object is compared with the whole of data: an empty array for the empty
      // index, null for a template with no agents.
      EXPECT_EQ(r.body["data"], c.data_has);
    }
  }
  EXPECT_EQ(curl("GET", "/api/vantrel/templates/a%5Cb")
                .body["message"]
                .get<std::string>()
                .rfind("invalid template name: ", 0),
            0u);
  // The literal is converted to a JSON string, so the body sent is a brace in quotes: it parses,
  // yet it is not an object.
  EXPECT_THAT(send("POST", "/api/vantrel/templates", "{").body["message"].get<std::string>(),
              ::testing::StartsWith("invalid request: "));

  // The token is masked in every reply and kept whole in the file.
  Reply read = curl("GET", "/api/vantrel/templates/nt");
  // Compared with the mask function's own result, so the test does not depend on how much of the
  // token the mask shows.
  EXPECT_EQ(read.body["data"]["target"]["app_token"], mask::APIKey(kNotionToken));
  EXPECT_THAT(readFile(stdfs::path(app_.Path()) / "templates/schemas/nt.yaml"),
              HasSubstr(kNotionToken));
  // An update that sends the mask back keeps the stored token.
  json edited = read.body["data"];
  // The copy still holds the masked token, as it was taken from a reply; just the description is
  // altered.
  edited["description"] = "changed";
  Reply put = send("PUT", "/api/vantrel/templates/nt", edited);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["data"]["target"]["app_token"], mask::APIKey(kNotionToken));
  // Read through the engine because the replies carry the mask and could not show which token was
  // stored.
  EXPECT_EQ(engine_->Schemas->Load(Context(), "nt")->Target.AppToken, kNotionToken);
  EXPECT_THAT(curl("GET", "/api/vantrel/templates/nt/history").body["data"]["versions"],
              ::testing::IsEmpty());

  // Index row, skill and agent of the Notion template.
  Reply list = curl("GET", "/api/vantrel/templates");
  // The rows are nt and kept; the names refused with 400 have left none behind.
  ASSERT_EQ(list.body["data"].size(), 2u);
  EXPECT_EQ(list.body["data"][0]["target_type"], "base");
  EXPECT_EQ(list.body["data"][0]["status"], "active");
  auto meta = skillmeta::Parse(readFile(skillFolder("nt") / "SKILL.md"), "x");
  EXPECT_EQ(meta.Name, "template-nt");
  EXPECT_THAT(meta.Body, HasSubstr("1 个表，共 1 个字段"));
  auto agent = agentsNamed("template-nt");
  // Creating and then updating nt must leave one agent, not one for each write.
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_THAT(std::vector<std::string>(agent[0].Tools.begin(), agent[0].Tools.end()),
              ElementsAre("template", "file", "excel", "doc", "ntn"));
  EXPECT_EQ(agent[0].Template, "nt");
  EXPECT_EQ(agentsNamed("template-kept").at(0).Desc, "mine");
  Reply all_agents = curl("GET", "/api/vantrel/agents");
  EXPECT_THAT(all_agents.body.dump(), HasSubstr("template-nt"));
  // Its own agent and the one bound above.
  EXPECT_EQ(curl("GET", "/api/vantrel/templates/nt/agents").body["data"].size(), 2u);

  // Skills: one entry per Markdown file, folders ending in .md not counted.
  std::ofstream(skillFolder("nt") / "notes.md") << "n";
  stdfs::create_directories(skillFolder("nt") / "sub.md");
  // SKILL.md and notes.md each yield the folder's name, so the same entry comes twice, and the
  // folder sub.md adds none.
  EXPECT_EQ(curl("GET", "/api/vantrel/templates/nt/skills").body["data"],
            json({"template-nt", "template-nt"}));

  // Unbind, then delete: skill and agent stay.
  EXPECT_EQ(curl("DELETE", "/api/vantrel/templates/nt/agents/helper").status, 200);
  // Unbinding clears the agent's template name and leaves the agent itself in the config.
  EXPECT_TRUE(agentsNamed("helper").at(0).Template.empty());
  Reply del = curl("DELETE", "/api/vantrel/templates/nt");
  ASSERT_EQ(del.status, 200) << del.body.dump();
  EXPECT_EQ(del.body["data"], json({{"deleted", "nt"}}));
  EXPECT_FALSE(stdfs::exists(stdfs::path(app_.Path()) / "templates/schemas/nt.yaml"));
  EXPECT_EQ(curl("GET", "/api/vantrel/templates").body["data"].size(), 1u);
  EXPECT_EQ(curl("GET", "/api/vantrel/templates/nt/skills").body["data"].size(), 2u);
  EXPECT_EQ(agentsNamed("template-nt").size(), 1u);
  // A second delete is expected to answer 500, unlike reading a missing template, which answers
  // 404.
  EXPECT_EQ(curl("DELETE", "/api/vantrel/templates/nt").status, 500);
}

// The page's mappings and the template tool's are one file: what the page
// saved the tool reads, and a mapping left in the older file beside the
// schemas is taken in at start.
TEST_F(TemplateRoutes, UserMappingsAreOneFileForThePageAndTheTool) {
  const stdfs::path older = stdfs::path(app_.Path()) / "templates/schemas/user_mappings.json";
  stdfs::create_directories(older.parent_path());
  std::ofstream(older) << R"({"老用户":"ou_old"})";
  // SetUp has already run this once without the older file; the second call plays a start that
  // finds it.
  InitTemplateEngine(engine_);
  EXPECT_FALSE(stdfs::exists(older));

  auto saved =
      send("POST", "/api/vantrel/lark/user-mapping", {{"name", "张三"}, {"open_id", "ou_1"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  auto got = engine_->Users->Get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"张三", "ou_1"}, {"老用户", "ou_old"}}));
  // Saved through the engine this time, not the route, so both ways of writing end up in the file
  // compared next.
  ASSERT_TRUE(engine_->Users->Set("李四", "ou_2"));
  // The exact bytes are pinned: two spaces of indent, no final line break, and keys in byte order,
  // where the names begin with E5, E6 and E8 in UTF-8.
  EXPECT_EQ(readFile(stdfs::path(app_.Path()) / "templates/user_mappings.json"),
            "{\n  \"张三\": \"ou_1\",\n  \"李四\": \"ou_2\",\n  \"老用户\": \"ou_old\"\n}");
  EXPECT_FALSE(stdfs::exists(older));
  // The template's skill lists them all, whoever saved them.
  ASSERT_EQ(send("POST", "/api/vantrel/templates", schema("um", "lark", "")).status, 200);
  // The template is created after the three mappings were saved, since the skill text is expected
  // to list them from the start.
  const std::string skill = readFile(skillFolder("um") / "SKILL.md");
  for (const char* line : {"- **张三**: `ou_1`", "- **李四**: `ou_2`", "- **老用户**: `ou_old`"}) {
    EXPECT_THAT(skill, HasSubstr(line));
  }
}

// Covers the sources a sync can draw on: tables already in the schema, none at all, and tables
// fetched with a token, plus a name that does not exist.
TEST_F(TemplateRoutes, Sync) {
  const json tables = {{{"name", "A"}, {"table_id", "tA"}, {"fields", json::array()}}};
  ASSERT_EQ(send("POST", "/api/vantrel/templates", schema("local", "lark", "", tables)).status, 200);
  ASSERT_EQ(send("POST", "/api/vantrel/templates", schema("bare", "lark", "")).status, 200);
  // No tables are sent for bound, so the one table expected after its sync has to come from the
  // scripted lark reply.
  ASSERT_EQ(send("POST", "/api/vantrel/templates", schema("bound", "lark", kLarkToken)).status, 200);
  const stdfs::path schemas = stdfs::path(app_.Path()) / "templates/schemas";
  struct Case {
    std::string name;
    int status;
    int tables;
    bool mermaid;
  } cases[] = {{"local", 200, 1, true}, {"bare", 200, 0, false}, {"bound", 200, 1, true},
               {"none", 404, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl("POST", "/api/vantrel/templates/" + c.name + "/sync");
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) continue;
    EXPECT_EQ(r.body["data"], json({{"synced", c.name}, {"tables", c.tables}, {"status", "active"}}));
    // The diagram file is expected exactly where the table count is above 0: local and bound have
    // one, bare has none.
    EXPECT_EQ(stdfs::exists(schemas / (c.name + ".mermaid.md")), c.mermaid);
  }
  const Reply rows = curl("GET", "/api/vantrel/templates");
  for (const auto& row : rows.body["data"]) {
    // The schemas were created with descriptions such as "d-local", yet after a sync the index
    // rows are expected to hold an empty one.
    EXPECT_EQ(row["description"], "") << row.dump();
  }
  EXPECT_EQ(engine_->Schemas->Load(Context(), "bound")->Tables.at(0).Name, "订单");
  // The agent exists since the create; the sync must not add a second one.
  EXPECT_EQ(agentsNamed("template-bound").size(), 1u);
}

TEST_F(TemplateRoutes, ConcurrentCreatesMakeEveryAgentAndLargeBodiesAreRefused) {
  std::vector<std::thread> runs;
  // Sized beforehand so that every thread writes an element of its own and the vector never moves;
  // the values are read only after the joins.
  std::vector<int> status(20);
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest may be
    // captured by reference since the threads are joined before it goes out of scope.
    runs.emplace_back([&, i] {
      status[i] = send("POST", "/api/vantrel/templates", schema("c" + std::to_string(i), "lark", ""))
                      .status;
    });
  }
  for (auto& t : runs) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  int made = 0;
  // Each comparison adds 0 or 1, so template-c0 to template-c19 give 20; creates that overwrote
  // one another's config change would give fewer.
  for (const auto& a : config::Get().Custom.Agents) made += a.Name.rfind("template-c", 0) == 0;
  EXPECT_EQ(made, 20);

  std::string big = schema("big", "lark", "").dump();
  // Inserted just before the closing brace, so the body stays valid JSON and is refused for its
  // size alone: 9 << 20 is 9437184 bytes of padding.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(9 << 20, 'x') + "\"");
  EXPECT_EQ(curl("POST", "/api/vantrel/templates", big).status, 413);
  EXPECT_EQ(curl("PUT", "/api/vantrel/templates/big", big).status, 413);
  // Neither refused request may have stored anything under this name.
  EXPECT_FALSE(engine_->Schemas->Load(Context(), "big"));
}

}  // namespace
}  // namespace templates_test
}  // namespace vantrel::server::handler
