/*
 * Runs the Lark and Notion connectors against fake lark-cli and ntn programs and checks what comes
 * back, what is stored and what is logged. The fixture puts both fakes in a temporary application
 * folder. A test first scripts replies, each tied to an exact argument list, then calls the
 * connector and compares the returned schema with the engine's stored copy, the index entry, the
 * hook's record and the calls the fake noted. A call that no reply matches ends with exit status
 * 3, which some tests use on purpose. The environment, the log target, the child deadline and the
 * pull hook are process-wide, so what a test changes there has to be put back.
 */
#include "template/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/appdir.h"
#include "log/log.h"
#include "testing/fake_lark_cli.h"
#include "testing/processes.h"
#include "testing/wait.h"

namespace vantrel::tmpl {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCli;
using testing::FakeLarkCli;
using testing::FakeNtn;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed as the Base token, and distinctive enough that a search of the log for it proves the
// masking.
const std::string kBase = "bt-secret-base-1";

// The success shape the Lark connector unwraps: a reply with "ok" false becomes an error carrying
// its "msg", as the envelope failure case shows.
json envelope(json data) { return {{"ok", true}, {"code", 0}, {"msg", ""}, {"data", data}}; }
// The envelope is dumped to text because the fake prints it as standard output; the connector has
// to parse it again.
json ok(json data) { return {{"stdout", envelope(std::move(data)).dump()}}; }
// Has to equal the connector's arguments in content and order, or the fake finds no reply for the
// call.
std::vector<std::string> tableList() { return {"base", "+table-list", "--base-token", kBase}; }
// One listing per table, so a pull of two tables needs this reply twice, once for each table id.
std::vector<std::string> fieldList(const std::string& table) {
  return {"base", "+field-list", "--base-token", kBase, "--table-id", table};
}

// An application folder of the test's, with both fakes in its runtime/bin and
// an engine over its templates folder.
class ConnectorTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the fakes are written into it, and the
  // variable must be set before the reset for the test's folder to be the one found.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/vantrel-conn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    lark_.emplace(binDir());
    // findNotionBin prefers this folder to PATH, so a real ntn installed on the machine is not run
    // in place of the fake.
    ntn_.emplace(binDir());
    engine_ = NewEngine(dir_ + "/templates");
    // The callback holds this, so it must not be called once the fixture is gone.
    SetOnSchemaPulled([this](const std::string& name, const Schema& s) {
      pulled_.push_back({name, s});
    });
  }
  // Undoes the process-wide settings before the folder goes. NOTION_API_TOKEN is removed here
  // because the Notion pull test sets it and a later test in the same process would inherit it.
  void TearDown() override {
    ResetGlobalsForTest();
    unsetenv("VANTREL_APP_DIR");
    unsetenv("NOTION_API_TOKEN");
    ResetAppDirForTest();
    stdfs::remove_all(dir_);
  }
  stdfs::path binDir() const { return stdfs::path(dir_) / "runtime" / "bin"; }

  std::string dir_;
  // Optional because the fakes need the folder, whose name is known only once SetUp has run.
  std::optional<FakeLarkCli> lark_;
  std::optional<FakeNtn> ntn_;
  std::shared_ptr<Engine> engine_;
  // One entry per hook call, in call order, with the schema copied as it was then; an empty vector
  // proves the hook did not run.
  std::vector<std::pair<std::string, Schema>> pulled_;
  Context ctx_;
};

// The input is raw JSON text, so a type name carries its quotes: 3 is a code, "\"percent\"" a
// name. Absent, null, fractional, malformed and unknown types all end as text instead of failing
// the pull. Code 1001 maps to date here, yet the pull test below drops such a field, so what is
// read-only cannot be told from the mapped type alone.
TEST(LarkTypesTest, RawTypeToSchemaType) {
  const std::pair<const char*, const char*> cases[] = {
      {"3", "select"},
      {"\"multiSelect\"", "multi_select"},
      {"\"percent\"", "number"},
      {"21", "text"},
      {"23", "text"},
      {"19", "lookup"},
      {"", "text"},
      {"\"Text\"", "text"},
      {"18", "link"},
      {"\"url\"", "link"},
      {"1001", "date"},
      {"1004", "person"},
      {"\"group_chat\"", "person"},
      {"99", "text"},
      {"2.5", "text"},
      {"null", "text"},
      {"\"bad", "text"},
      {"25", "auto_number"},
  };
  for (const auto& [raw, type] : cases) EXPECT_EQ(parseFieldType(raw), type) << raw;
}

// Covers a first pull, with nothing stored before, from the two listings to the saved files.
TEST_F(ConnectorTest, LarkPullStoresTheBase) {
  // Nine fields, of which seven survive: f5 (a lookup) and f6 (code 1001) are computed by the
  // platform and dropped. f7 has no type at all, and the second option of f1 has no id.
  json orders = {{"fields",
                  {{{"id", "f1"},
                    {"name", "Status"},
                    {"type", 3},
                    {"options", {{{"id", "o1"}, {"name", "Open"}}, {{"name", "Done"}}}}},
                   {{"id", "f2"}, {"name", "Tags"}, {"type", "multiSelect"}},
                   {{"id", "f3"}, {"name", "Rate"}, {"type", "percent"}},
                   {{"id", "f4"}, {"name", "Both"}, {"type", 21}},
                   {{"id", "f5"}, {"name", "Looked"}, {"type", 19}},
                   {{"id", "f6"}, {"name", "Made"}, {"type", 1001}},
                   {{"id", "f7"}, {"name", "Plain"}},
                   {{"id", "f8"}, {"name", "Odd"}, {"type", "Text"}},
                   {{"id", "f9"}, {"name", "Buyer"}, {"type", 18}, {"link_table", "t2"}}}},
                 {"total", 9}};
  lark_->SetScenario(
      {{"replies",
        {FakeCli::Reply(tableList(), ok({{"tables",
                                          {{{"id", "t1"}, {"name", "Orders"}},
                                           {{"id", "t2"}, {"name", "Customers"}}}}})),
         FakeCli::Reply(fieldList("t1"), ok(orders)),
         FakeCli::Reply(fieldList("t2"), ok({{"fields", json::array()}}))}}});

  ::testing::internal::CaptureStderr();
  auto got = PullSchema(ctx_, engine_.get(), kBase, "crm", "lark");
  // Ended before the first assertion that can leave the test, as a capture left open would break
  // the next one.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message();

  auto stored = engine_->Schemas->Load(ctx_, "crm");
  ASSERT_TRUE(stored) << stored.error().Message();
  // The caller gets the same schema that was saved and need not load it again.
  EXPECT_EQ(*stored, *got);
  EXPECT_EQ(stored->Version, 1);
  EXPECT_EQ(stored->Target, (TargetConfig{"lark", kBase}));
  // The values a pulled schema gets when no stored one supplies its own; compare the test over a
  // stored schema.
  EXPECT_EQ(stored->AutoExtend, (AutoExtendConfig{true, 20, false}));
  ASSERT_EQ(stored->Tables.size(), 2u);
  const TableDef& t = stored->Tables[0];
  EXPECT_EQ(t.TableID, "t1");
  // Reduced to name and type so that one comparison checks the mapping, the order of the reply and
  // the absence of "Looked" and "Made".
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : t.Fields) fields.push_back({f.Name, f.Type});
  EXPECT_THAT(fields, ElementsAre(std::pair<std::string, std::string>{"Status", "select"},
                                  std::pair<std::string, std::string>{"Tags", "multi_select"},
                                  std::pair<std::string, std::string>{"Rate", "number"},
                                  std::pair<std::string, std::string>{"Both", "text"},
                                  std::pair<std::string, std::string>{"Plain", "text"},
                                  std::pair<std::string, std::string>{"Odd", "text"},
                                  std::pair<std::string, std::string>{"Buyer", "link"}));
  // An option without an id is kept with an empty one, not discarded.
  EXPECT_THAT(t.Fields[0].Options, ElementsAre(FieldOption{"o1", "Open"}, FieldOption{"", "Done"}));
  EXPECT_TRUE(t.Fields[1].Options.empty());
  EXPECT_EQ(t.Fields[0].PlatformFieldID, "f1");
  EXPECT_EQ(t.Fields.back().LinkTable, "t2");
  EXPECT_TRUE(stored->Tables[1].Fields.empty());
  ASSERT_EQ(stored->Relationships.size(), 1u);
  // Derived from the Buyer field: its link_table "t2" is looked up among the pulled tables and
  // entered by name, "Customers".
  EXPECT_EQ(stored->Relationships[0], (TableRelation{"Orders", "Buyer", "Customers", "", "link"}));

  EXPECT_TRUE(stdfs::exists(dir_ + "/templates/schemas/crm.mermaid.md"));
  auto entry = engine_->Index->GetTemplate(ctx_, "crm");
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->Platform, "lark");
  EXPECT_EQ(entry->TargetType, "base");
  EXPECT_EQ(entry->Status, "active");
  EXPECT_EQ(entry->Version, 1);
  ASSERT_EQ(pulled_.size(), 1u);
  EXPECT_EQ(pulled_[0].first, "crm");

  EXPECT_THAT(log,
              HasSubstr("[lark-cli] +table-list returned 2 tables for base " + maskedToken(kBase)));
  // The log counts what the platform returned, nine, not the seven fields that were kept.
  EXPECT_THAT(log, HasSubstr("[lark-cli] +field-list returned 9 fields for table \"Orders\" (t1)"));
  EXPECT_THAT(log, Not(HasSubstr(kBase)));
}

// A Lark pull is all or nothing: whichever step fails, no schema, index entry or hook call may
// result.
TEST_F(ConnectorTest, LarkPullFailuresStoreNothing) {
  // The second name contains quotes to show that the error text escapes them.
  const json tables3 = ok({{"tables",
                            {{{"id", "t1"}, {"name", "A"}},
                             {{"id", "t2"}, {"name", "B \"2\""}},
                             {{"id", "t3"}, {"name", "C"}}}}});
  // How an error prints the child's arguments: in brackets, separated by single spaces.
  const std::string args2 = "[base +field-list --base-token " + kBase + " --table-id t2]";
  struct Case {
    const char* name;
    json replies;
    std::string platform;
    std::string error;
  };
  // The first case also has a good reply for t3, so the failure can only come from t2. The
  // platform values "" and "Notion" both have to reach Lark, since only the exact "notion" selects
  // the other connector.
  const Case cases[] = {
      {"second field listing fails",
       json::array({FakeCli::Reply(tableList(), tables3), FakeCli::Reply(fieldList("t1"), ok({})),
                    FakeCli::Reply(fieldList("t2"), {{"exit", 1}, {"stderr", "boom"}}),
                    FakeCli::Reply(fieldList("t3"), ok({}))}),
       "lark",
       "pull schema: list fields for table \"B \\\"2\\\"\" (t2): lark-cli (args=" + args2 +
           "): exit status 1\nstderr: boom"},
      {"empty Base", json::array({FakeCli::Reply(tableList(), ok({{"tables", json::array()}}))}),
       "", "pull schema: no tables found in Base " + kBase},
      {"capital Notion is Lark",
       json::array({FakeCli::Reply(tableList(), {{"stdout", "not json"}})}), "Notion",
       "pull schema: list tables: parse lark-cli response: "},
      {"envelope failure",
       json::array(
           {FakeCli::Reply(tableList(), {{"stdout", R"({"ok":false,"msg":"no access"})"}})}),
       "lark", "pull schema: list tables: lark-cli error: no access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lark_->SetScenario({{"replies", c.replies}});
    auto got = PullSchema(ctx_, engine_.get(), kBase, "crm", c.platform);
    ASSERT_FALSE(got);
    // Only the start is compared, because the JSON parser's own wording follows in the third case.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    // The cases share one engine and one schema name, so anything a failed pull left behind would
    // also show up in the cases after it.
    EXPECT_FALSE(engine_->Schemas->Load(ctx_, "crm"));
    EXPECT_FALSE(engine_->Index->GetTemplate(ctx_, "crm"));
    EXPECT_TRUE(pulled_.empty());
  }
  // Shows that the capitalised "Notion" did not start ntn.
  EXPECT_TRUE(ntn_->Calls().empty());
}

TEST_F(ConnectorTest, LarkPullWithoutEngineOnlyCallsTheHook) {
  lark_->SetScenario(
      {{"replies",
        {FakeCli::Reply(tableList(), ok({{"tables", {{{"id", "t1"}, {"name", "A"}}}}})),
         FakeCli::Reply(fieldList("t1"), ok({{"fields", json::array()}}))}}});
  auto got = PullSchema(ctx_, nullptr, kBase, "crm", "lark");
  ASSERT_TRUE(got) << got.error().Message();
  // Holds although SetUp made an engine over this path: creating an engine writes nothing, and
  // neither does a pull without one.
  EXPECT_FALSE(stdfs::exists(dir_ + "/templates"));
  ASSERT_EQ(pulled_.size(), 1u);
  EXPECT_EQ(pulled_[0].second, *got);
}

// The stored schema differs from the platform in each way that matters: a renamed and retyped
// field, a field that is gone, and settings the platform cannot know.
TEST_F(ConnectorTest, LarkPullOverAStoredSchemaKeepsTheLocalSettings) {
  Schema old;
  old.Name = "crm";
  old.Version = 3;
  old.Description = "customers and orders";
  old.Created = "2026-01-02";
  old.Target = {"lark", kBase};
  old.AutoExtend = {false, 5, true};
  old.Governance.MaxInstances = 9;
  // Shares only the platform id f1 with the reply, not the name or type, so its flags can be
  // carried over only by matching on that id.
  FieldDef status{.Name = "Old name",
                  .Type = "text",
                  .Required = true,
                  .Description = "where the order stands",
                  .PlatformFieldID = "f1"};
  // f9 is missing from the reply, so the field goes, and its description with it.
  FieldDef gone{.Name = "Gone", .Type = "text", .Description = "dropped", .PlatformFieldID = "f9"};
  old.Tables = {{"Orders", "t1", {status, gone}}};
  ASSERT_TRUE(engine_->Schemas->Save(ctx_, old));

  lark_->SetScenario(
      {{"replies",
        {FakeCli::Reply(tableList(), ok({{"tables", {{{"id", "t1"}, {"name", "Orders"}}}}})),
         FakeCli::Reply(fieldList("t1"),
                        ok({{"fields",
                             {{{"id", "f1"}, {"name", "Status"}, {"type", 3}},
                              {{"id", "f2"}, {"name", "New"}, {"type", 1}}}}}))}}});
  auto got = PullSchema(ctx_, engine_.get(), kBase, "crm", "lark");
  ASSERT_TRUE(got) << got.error().Message();
  auto stored = engine_->Schemas->Load(ctx_, "crm");
  ASSERT_TRUE(stored);
  // The version is not carried over: the pulled schema starts at 1 again, and the replaced version
  // 3 moves to the history.
  EXPECT_EQ(stored->Version, 1);
  EXPECT_THAT(*engine_->Schemas->GetHistory(ctx_, "crm"), ElementsAre(3));
  EXPECT_EQ(stored->Description, "customers and orders");
  EXPECT_EQ(stored->Created, "2026-01-02");
  EXPECT_EQ(stored->AutoExtend, (AutoExtendConfig{false, 5, true}));
  EXPECT_EQ(stored->Governance.MaxInstances, 9);
  ASSERT_EQ(stored->Tables[0].Fields.size(), 2u);
  const FieldDef& f1 = stored->Tables[0].Fields[0];
  EXPECT_EQ(f1.Name, "Status");  // the platform's name and type win
  EXPECT_EQ(f1.Type, "select");
  EXPECT_EQ(f1.Description, "where the order stands");
  EXPECT_TRUE(f1.Required);
  EXPECT_EQ(stored->Tables[0].Fields[1].Description, "");
  // The index shows the carried description, so the local settings have to be merged in before the
  // entry is written.
  EXPECT_EQ(engine_->Index->GetTemplate(ctx_, "crm")->Description, "customers and orders");
}

// Two calls below, the deletion of t9 and the creation of "Other", have no reply on purpose and so
// fail in the fake.
TEST_F(ConnectorTest, LarkFieldAndTableOperationsSendTheirArguments) {
  const std::string bin = lark_->Bin();
  const std::vector<std::string> create_field = {
      "base",         "+field-create",
      "--base-token", kBase,
      "--table-id",   "t1",
      "--body",       R"({"name":"Ref \u003cx\u003e","type":"link"})"};
  const std::vector<std::string> create_table = {"base", "+table-create", "--base-token",
                                                 kBase,  "--body",        R"({"name":"New"})"};
  const std::vector<std::string> create_empty = {"base", "+table-create", "--base-token",
                                                 kBase,  "--body",        R"({"name":"Empty"})"};
  lark_->SetScenario({{"replies",
                       {FakeCli::Reply(create_field, ok({})),
                        FakeCli::Reply(create_table, ok({{"table_id", "tNew"}})),
                        FakeCli::Reply(create_empty, ok({{"table_id", ""}}))}}});
  // Options, link table and description are filled in to prove they are left out; the expected
  // body holds only name and type.
  FieldDef f{.Name = "Ref <x>",
             .Type = "link",
             .Description = "not sent",
             .Options = {{"o", "x"}},
             .LinkTable = "t2"};
  EXPECT_TRUE(larkCreateField(ctx_, bin, kBase, "t1", f));
  EXPECT_EQ(larkCreateTable(ctx_, bin, kBase, "New").value_or(""), "tNew");
  // The envelope reports success, but without an id the caller could not address the new table, so
  // an empty one counts as an error.
  auto empty = larkCreateTable(ctx_, bin, kBase, "Empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "larkCreateTable: response has empty table_id");
  auto failed = larkDeleteTable(ctx_, bin, kBase, "t9");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("exit status 3"));
  auto failed_table = larkCreateTable(ctx_, bin, kBase, "Other");
  ASSERT_FALSE(failed_table);
  EXPECT_THAT(failed_table.error().Message(), ::testing::StartsWith("larkCreateTable: lark-cli ("));
  // Guards the index below, which would otherwise read past an empty list.
  ASSERT_GE(lark_->Calls().size(), 1u);
  EXPECT_EQ(lark_->Calls()[0]["argv"], json(create_field));
}

TEST_F(ConnectorTest, StartUpPassPullsTheBoundTemplates) {
  const std::string log_file = dir_ + "/pass.log";
  // Sends the log to a file, because the lines of the whole pass are examined together afterwards.
  log::ResetForTest(log_file);
  // Stores a schema bound to the given token. The assertion inside leaves only this lambda, so the
  // test goes on after a failed save.
  auto save = [&](const std::string& name, const std::string& token, int64_t version,
                  size_t tables) {
    Schema s;
    s.Name = name;
    s.Version = version;
    s.Target = {"lark", token};
    for (size_t i = 0; i < tables; ++i) s.Tables.push_back({"T" + std::to_string(i), "t1", {}});
    ASSERT_TRUE(engine_->Schemas->Save(ctx_, s));
  };
  // "moved" and "same" share a Base and differ only in their stored version, 3 against 1.
  // "unbound" has no token and is expected to be passed over.
  save("moved", kBase, 3, 1);
  save("same", kBase, 1, 1);
  save("unbound", "", 2, 1);
  save("failing", "bt-failing-secret", 1, 1);
  // "missing" is entered in the index without a stored schema. "same" comes last, which shows that
  // the failures before it do not stop the pass.
  for (const char* name : {"moved", "missing", "unbound", "failing", "same"}) {
    ASSERT_TRUE(engine_->Index->UpdateTemplate(ctx_, {.Name = name}));
  }
  // One pair of listing replies serves both templates bound to kBase. The failing one writes over
  // 9000 bytes to standard error to test the cut.
  lark_->SetScenario(
      {{"replies",
        json::array(
            {FakeCli::Reply(tableList(), ok({{"tables", {{{"id", "t1"}, {"name", "T0"}}}}})),
             FakeCli::Reply(fieldList("t1"), ok({{"fields", json::array()}})),
             FakeCli::Reply({"base", "+table-list", "--base-token", "bt-failing-secret"},
                            {{"exit", 1}, {"stderr", "expired" + std::string(9000, '.')}})})}});

  // A cancelled pass starts nothing.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  PullBoundTemplates(cancelled, *engine_);
  EXPECT_TRUE(lark_->Calls().empty());

  // The pass returns nothing, so its outcome is read from the log, the fake's calls and the stored
  // schemas.
  PullBoundTemplates(ctx_, *engine_);
  // Takes the log off the file before it is read.
  log::ResetForTest();
  std::ifstream in(log_file);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(log, HasSubstr("[template] auto-pulling schema for 'moved' (platform=lark)..."));
  // A pull yields version 1, so a stored 3 gives "v3 → v1", while "same" goes from 1 to 1 and must
  // not produce this line.
  EXPECT_THAT(log, HasSubstr("[template] auto-pull 'moved': schema updated (v3 → v1)"));
  EXPECT_THAT(log, HasSubstr("[template] skip pull missing: load schema failed: "));
  EXPECT_THAT(log, Not(HasSubstr("'unbound'")));
  EXPECT_THAT(log, HasSubstr("[template] auto-pull 'failing' failed: pull schema: list tables: "
                             "lark-cli (args=[base +table-list --base-token " +
                             maskedToken("bt-failing-secret") + "]): exit status 1"));
  // The child's 9 KB of standard error are cut in the line.
  EXPECT_THAT(log, HasSubstr("stderr: expired....."));
  EXPECT_THAT(log, HasSubstr(".....…"));
  // With the text cut at 4 KiB, 4096 bytes, a run of 4500 dots cannot fit; uncut, there would be
  // 9000.
  EXPECT_THAT(log, Not(HasSubstr(std::string(4500, '.'))));
  EXPECT_THAT(log, HasSubstr("auto-pulling schema for 'same'"));
  EXPECT_THAT(log, Not(HasSubstr("'same': schema updated")));
  EXPECT_THAT(log, Not(HasSubstr("bt-failing-secret")));
  EXPECT_EQ(lark_->Calls().size(), 5u);  // moved 2, failing 1, same 2
  EXPECT_EQ(engine_->Schemas->Load(ctx_, "moved")->Version, 1);
  // Only "moved" and "same" were pulled; neither the failed template nor the cancelled pass
  // reached the hook.
  EXPECT_EQ(pulled_.size(), 2u);
}

// Notion.

std::vector<std::string> search(const std::string& cursor = {}) {
  // The body is matched as text, so keys and spacing must be what the connector writes. An empty
  // cursor leaves start_cursor out, as on the first page.
  ojson body = {{"filter", {{"property", "object"}, {"value", "database"}}}};
  if (!cursor.empty()) body["start_cursor"] = cursor;
  return {"api", "v1/search", "--method=POST", "--data=" + body.dump()};
}
std::vector<std::string> readDB(const std::string& id) { return {"api", "v1/databases/" + id}; }
// Changes pass their JSON as a separate argument after --body, whereas a search joins it to
// --data=.
std::vector<std::string> patchDB(const std::string& id, const std::string& body) {
  return {"api", "v1/databases/" + id, "-X", "PATCH", "--body", body};
}
// An empty title gives an empty title array, the form for which the pull falls back to "Untitled".
json db(const std::string& id, const std::string& title) {
  json t = json::array();
  if (!title.empty()) t.push_back({{"text", {{"content", title}}}});
  return {{"object", "database"}, {"id", id}, {"title", t}};
}
// An empty cursor is sent as "" and not left out, so the connector has to treat that as no cursor.
json page(json results, bool more, const std::string& cursor) {
  return {
      {"stdout", json{{"results", results}, {"has_more", more}, {"next_cursor", cursor}}.dump()}};
}

// Unlike a Lark pull, one unreadable database is logged and skipped, and the rest is still stored.
TEST_F(ConnectorTest, NotionPullReadsEveryReachableDatabase) {
  // Planted so that the children would see the wrong token if the connector did not replace it.
  setenv("NOTION_API_TOKEN", "inherited-token", 1);
  const std::string token = "ntn-secret-token";
  // Ten databases over three pages; the cursor holds a quote; the last page
  // says there is more without a cursor. db3 cannot be read.
  json replies = {
      FakeCli::Reply(search(),
                     page({db("db0", ""), db("db1", "Tasks"), db("db2", "A")}, true, "c\"1")),
      FakeCli::Reply(search("c\"1"),
                     page({db("db3", "Broken"), db("db4", "B"), db("db5", "C")}, true, "c2")),
      FakeCli::Reply(
          search("c2"),
          page({db("db6", "D"), db("db7", "E"), db("db8", "F"), db("db9", "G")}, true, "")),
      FakeCli::Reply(readDB("db3"), {{"exit", 1}, {"stderr", "object_not_found"}}),
  };
  // Seven properties, three of them computed: a rollup, a formula and a creation time. The other
  // four become fields.
  json tasks = {
      {"object", "database"},
      {"properties",
       {{"Name", {{"id", "title"}, {"name", "Name"}, {"type", "title"}}},
        {"State",
         {{"id", "s1"},
          {"name", "State"},
          {"type", "status"},
          {"status",
           {{"options", {{{"id", "a"}, {"name", "Todo"}}, {{"id", "b"}, {"name", "Done"}}}}}}}},
        {"Who", {{"id", "p1"}, {"name", "Who"}, {"type", "people"}, {"people", json::object()}}},
        {"Parent",
         {{"id", "r1"},
          {"name", "Parent"},
          {"type", "relation"},
          {"relation", {{"database_id", "db2"}}}}},
        {"Sum", {{"id", "x1"}, {"name", "Sum"}, {"type", "rollup"}}},
        {"Calc", {{"id", "x2"}, {"name", "Calc"}, {"type", "formula"}}},
        {"When", {{"id", "x3"}, {"name", "When"}, {"type", "created_time"}}}}}};
  // A database with nothing but computed properties still counts as readable and becomes a table
  // without fields.
  json only_computed = {{"properties", {{"F", {{"id", "f"}, {"name", "F"}, {"type", "formula"}}}}}};
  replies.push_back(FakeCli::Reply(readDB("db0"), {{"stdout", only_computed.dump()}}));
  replies.push_back(FakeCli::Reply(readDB("db1"), {{"stdout", tasks.dump()}}));
  for (int i = 2; i <= 9; ++i) {
    // db3 already has its failing reply above.
    if (i == 3) continue;
    replies.push_back(
        FakeCli::Reply(readDB("db" + std::to_string(i)), {{"stdout", R"({"properties":{}})"}}));
  }
  ntn_->SetScenario({{"replies", replies}});

  ::testing::internal::CaptureStderr();
  auto got = PullSchema(ctx_, engine_.get(), token, "proj", "notion");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().Message();

  // Ten databases less the unreadable db3. Order follows the search, so db0 to db2 keep their
  // positions.
  ASSERT_EQ(got->Tables.size(), 9u);
  EXPECT_EQ(got->Tables[0].Name, "Untitled");
  EXPECT_TRUE(got->Tables[0].Fields.empty());
  const TableDef& t = got->Tables[1];
  EXPECT_EQ(t.TableID, "db1");
  // The reply's keys sort as Calc, Name, Parent, State, Sum, When, Who; without the computed ones,
  // Name is 0, Parent 1, State 2 and Who 3.
  ASSERT_EQ(t.Fields.size(), 4u);
  EXPECT_EQ(t.Fields[0], (FieldDef{.Name = "Name", .Type = "text", .PlatformFieldID = "title"}));
  // The reply's order (its keys happen to be sorted).
  EXPECT_EQ(t.Fields[1].Type, "link");
  EXPECT_EQ(t.Fields[1].LinkTable, "db2");
  EXPECT_EQ(t.Fields[2].Type, "select");
  EXPECT_THAT(t.Fields[2].Options, ElementsAre(FieldOption{"a", "Todo"}, FieldOption{"b", "Done"}));
  EXPECT_EQ(t.Fields[3].Type, "person");
  ASSERT_EQ(got->Relationships.size(), 1u);
  // Parent points at db2, whose title is "A"; the relation names the table where the field itself
  // holds the id.
  EXPECT_EQ(got->Relationships[0].ToTable, "A");
  EXPECT_EQ(got->Target, (TargetConfig{"notion", token}));
  auto entry = engine_->Index->GetTemplate(ctx_, "proj");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Platform, "notion");
  EXPECT_EQ(entry->TargetType, "database");
  EXPECT_EQ(pulled_.size(), 1u);
  EXPECT_THAT(log, HasSubstr("[template] pull schema notion: skip DB \"Broken\" (db3): ntn get "
                             "database db3: exit status 1: object_not_found"));

  auto calls = ntn_->Calls();
  // Thirteen also proves that the search ended: following "has_more" without a cursor would have
  // made further calls.
  ASSERT_EQ(calls.size(), 13u);  // three pages, ten reads
  // The token must appear exactly once in what the child receives, which rules out adding it
  // beside the inherited entry, and never in the arguments.
  for (const auto& call : calls) {
    EXPECT_EQ(call["token"], token);
    EXPECT_EQ(call["token_entries"], json::array({token}));
    EXPECT_THAT(call["argv"].dump(), Not(HasSubstr(token)));
  }
  // The cursor with the quote went out as JSON.
  std::string data = calls[1]["argv"][3];
  auto body = json::parse(data.substr(std::string("--data=").size()));
  EXPECT_EQ(body["start_cursor"], "c\"1");
  EXPECT_THAT(log, Not(HasSubstr(token)));
}

// Skipping has a limit: when no database could be read, the pull fails instead of saving an empty
// schema.
TEST_F(ConnectorTest, NotionPullFailures) {
  struct Case {
    const char* name;
    json replies;
    std::string error;
  };
  // In the failed search the error joins both outputs without a separator, "half" and
  // "unauthorized". The case past the cap prints 20 MiB against a limit of 16 and must fail, not
  // be parsed in part.
  const Case cases[] = {
      {"nothing reachable", json::array({FakeCli::Reply(search(), page(json::array(), false, ""))}),
       "pull schema notion: no databases accessible with this token"},
      {"none readable",
       json::array({FakeCli::Reply(search(), page(json::array({db("d1", "A")}), false, "")),
                    FakeCli::Reply(readDB("d1"), {{"stdout", "not json"}})}),
       "pull schema notion: no databases with readable fields"},
      {"search fails",
       json::array({FakeCli::Reply(search(),
                                   {{"exit", 4}, {"stdout", "half"}, {"stderr", "unauthorized"}})}),
       "pull schema notion: list databases: ntn search databases: exit status 4: halfunauthorized"},
      {"search past the cap", json::array({FakeCli::Reply(search(), {{"stdout_mib", 20}})}),
       "pull schema notion: list databases: ntn search databases: ntn output exceeds 16 MiB"},
      {"search not JSON", json::array({FakeCli::Reply(search(), {{"stdout", "<html>"}})}),
       "pull schema notion: list databases: parse databases: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ntn_->SetScenario({{"replies", c.replies}});
    auto got = PullSchema(ctx_, engine_.get(), "tok", "proj", "notion");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(engine_->Schemas->Load(ctx_, "proj"));
  }
  EXPECT_TRUE(pulled_.empty());
  EXPECT_TRUE(lark_->Calls().empty());
}

// Both ways of running ntn are covered, the search of a pull and the change made by a deletion,
// each with its own error wording.
TEST_F(ConnectorTest, NotionChildrenEndAtTheDeadline) {
  // The 120 s sleep is far longer than any deadline tried, so the child cannot end by itself
  // first. The grandchild checks that more than the direct child is ended.
  ntn_->SetScenario(
      {{"replies", json::array({FakeCli::Reply(search(), {{"grandchild", true}, {"sleep", 120}}),
                                FakeCli::Reply(patchDB("d1", R"({"archived":true})"),
                                               {{"grandchild", true}, {"sleep", 120}})})}});
  // A loaded machine may not have started the script within the deadline; a
  // longer one then, until the grandchild was seen.
  for (auto timeout : {std::chrono::milliseconds(200), std::chrono::milliseconds(2000),
                       std::chrono::milliseconds(20000)}) {
    setCLITimeoutForTest(timeout);
    auto pulled = PullSchema(ctx_, engine_.get(), "tok", "proj", "notion");
    ASSERT_FALSE(pulled);
    EXPECT_THAT(pulled.error().Message(),
                ::testing::StartsWith("pull schema notion: list databases: ntn search databases: "
                                      "context deadline exceeded: "));
    // A pid shows that the script got far enough to start the grandchild, so the longer deadlines
    // are not needed.
    if (ntn_->GrandchildPid() > 0) break;
  }
  // Runs under whichever deadline the loop ended with.
  auto archived = notionDeleteTable(ctx_, "tok", "d1");
  // Zero restores the 30 s. Done ahead of the assertions, so a failure cannot leave the short
  // deadline to later tests.
  setCLITimeoutForTest({});
  ASSERT_FALSE(archived);
  EXPECT_THAT(archived.error().Message(), HasSubstr("): context deadline exceeded\nstderr: "));
  ASSERT_GT(ntn_->GrandchildPid(), 0);
  // Polls because a process may take a moment to disappear after it was told to end.
  for (const auto& call : ntn_->Calls()) {
    int pid = call["pid"];
    EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(pid); })) << pid;
  }
  const int grandchild = ntn_->GrandchildPid();
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(grandchild); }));
}

TEST_F(ConnectorTest, NotionChangesSendTheirBodies) {
  const std::string token = "ntn-secret-token";
  // A link is created as plain rich_text, and the options given below are not sent.
  const auto add = patchDB("d1", R"({"properties":{"Ref":{"rich_text":{}}}})");
  const auto add_people = patchDB("d1", R"({"properties":{"Who":{"people":{}}}})");
  // Setting a property to null is how Notion removes it. The quotes in the name check that the
  // body is built as JSON, not pasted together.
  const auto remove = patchDB("d1", R"({"properties":{"Old \"one\"":null}})");
  // Deleting a table only archives the database.
  const auto archive = patchDB("d1", R"({"archived":true})");
  ntn_->SetScenario(
      {{"replies",
        {FakeCli::Reply(add, {{"stdout", "{}"}}), FakeCli::Reply(add_people, {{"stdout", "{}"}}),
         FakeCli::Reply(remove, {{"stdout", "{}"}}),
         FakeCli::Reply(archive, {{"stderr", "only a warning"}})}}});
  EXPECT_TRUE(notionCreateField(ctx_, token, "d1",
                                {.Name = "Ref", .Type = "link", .Options = {{"o", "x"}}}));
  EXPECT_TRUE(notionCreateField(ctx_, token, "d1", {.Name = "Who", .Type = "person"}));
  EXPECT_TRUE(notionDeleteField(ctx_, token, "d1", "Old \"one\""));
  // The child exits with 0 but prints only to standard error; a change is taken as done only when
  // standard output holds something.
  auto archived = notionDeleteTable(ctx_, token, "d1");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().Message(), "ntn returned empty output");
  auto unknown = notionDeleteTable(ctx_, token, "d2");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(),
              ::testing::StartsWith("ntn (args=[api v1/databases/d2 -X PATCH --body "
                                    "{\"archived\":true}]): exit status 3\nstderr: no reply"));
  // Failed calls are recorded too: four scripted ones and the one for d2.
  auto calls = ntn_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["argv"], json(add));
  EXPECT_EQ(calls[2]["argv"], json(remove));
  EXPECT_EQ(calls[3]["argv"], json(archive));
  for (const auto& call : calls) EXPECT_EQ(call["token"], token);
}

// The two maps are not inverses: a relation is read as link, but a link is written as rich_text. A
// Notion url becomes text, while Lark's becomes link.
TEST_F(ConnectorTest, NotionTypeMaps) {
  const std::pair<const char*, const char*> to_schema[] = {
      {"date", "date"},      {"files", "attachment"},
      {"number", "number"},  {"people", "person"},
      {"status", "select"},  {"checkbox", "checkbox"},
      {"relation", "link"},  {"multi_select", "multi_select"},
      {"url", "text"},       {"title", "text"},
      {"unique_id", "text"},
  };
  for (const auto& [from, to] : to_schema) EXPECT_EQ(notionTypeToFieldType(from), to) << from;
  const std::pair<const char*, const char*> to_notion[] = {
      {"text", "rich_text"}, {"person", "people"},    {"attachment", "files"},
      {"link", "rich_text"}, {"lookup", "rich_text"}, {"select", "select"},
  };
  for (const auto& [from, to] : to_notion) EXPECT_EQ(fieldTypeToNotion(from), to) << from;
  for (const char* t :
       {"rollup", "formula", "created_by", "created_time", "last_edited_by", "last_edited_time"}) {
    EXPECT_TRUE(isNotionReadOnly(t)) << t;
  }
  EXPECT_FALSE(isNotionReadOnly("relation"));
}

TEST_F(ConnectorTest, FindNotionBinTakesOnlyAnExecutableFile) {
  // The fake gives way to a folder of the same name, which a check for mere existence or for the
  // execute permission could take for the program.
  stdfs::remove(binDir() / "ntn");
  stdfs::create_directories(binDir() / "ntn");
  const char* path = std::getenv("PATH");
  // Copied, since the pointer from getenv may no longer be valid after setenv.
  std::string saved = path ? path : "";
  // A path that does not exist, so an ntn installed on the machine cannot be found either.
  setenv("PATH", (stdfs::path(dir_) / "nowhere").c_str(), 1);
  auto none = findNotionBin();
  // Put back before the assertions, so a failure does not leave later tests without their PATH.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ntn not found, run: vantrel init");
}

}  // namespace
}  // namespace vantrel::tmpl
