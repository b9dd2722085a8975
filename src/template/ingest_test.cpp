/*
 * Drives template ingestion from a model's reply down to the lark-cli calls, and checks schema
 * growth and linting on the way. The fixture sets up an app folder, a scripted lark-cli and an
 * engine; save then stores a schema, useModel decides what the classification answers, and Ingest
 * runs on top of both. The tests read the result, the recorded command lines, the schema file and
 * log.md. An empty base token leaves a template unbound, which separates schema decisions from
 * platform calls. EvolveSchema, generateDedupName and Governance::Lint are also called directly,
 * without the fixture.
 */
#include "template/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/appdir.h"
#include "template/connector.h"
#include "template/engine.h"
#include "testing/fake_lark_cli.h"
#include "testing/scripted_model.h"

namespace vantrel::tmpl {
namespace ingest_test {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCli;
using testing::FakeLarkCli;
using testing::ReplyStep;
using testing::ScriptedModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kBase = "bt-ingest-1";

json ok(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"data", std::move(data)}}.dump()}};
}
std::vector<std::string> tableList() { return {"base", "+table-list", "--base-token", kBase}; }
std::vector<std::string> fieldList() {
  return {"base", "+field-list", "--base-token", kBase, "--table-id", "tP"};
}
// The body has to match byte for byte what larkCreateField serialises: an ordered object with name
// first, then type. Swapping the two members there would leave this reply unmatched.
std::vector<std::string> createPrice() {
  return {"base",     "+field-create", "--base-token", kBase, "--table-id", "tP",
          "--body", R"({"name":"价格","type":"number"})"};
}

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reply of a classification that fills 名称 and proposes the given names.
std::string classified(const std::vector<std::string>& names) {
  json fields = {{"名称", "茶"}}, types = json::object();
  for (const auto& n : names) {
    fields[n] = "1";
    types[n] = "number";
  }
  return json{{"fields", fields}, {"types", types}}.dump();
}

class IngestTest : public ::testing::Test {
 protected:
  // The environment variable is set before the app folder is reset. The fake lark-cli goes under
  // runtime/bin, the first location findLarkBin looks in, so a lark-cli on PATH is not picked up.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-ingest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    lark_.emplace(stdfs::path(dir_) / "runtime" / "bin");
    json before = ok({{"fields", {{{"id", "f1"}, {"name", "名称"}, {"type", 1}}}}});
    json after = ok({{"fields",
                      {{{"id", "f1"}, {"name", "名称"}, {"type", 1}},
                       {{"id", "f2"}, {"name", "价格"}, {"type", 2}}}}});
    // Ties the two-field listing to the create command. It also stands ahead of the one-field
    // listing in the scenario, so both can answer the same arguments, one before 价格 exists and one
    // after.
    after["after"] = createPrice();
    lark_->SetScenario(
        {{"replies",
          {FakeCli::Reply(tableList(), ok({{"tables", {{{"id", "tP"}, {"name", "商品"}}}}})),
           FakeCli::Reply(fieldList(), after), FakeCli::Reply(fieldList(), before),
           FakeCli::Reply(createPrice(), ok({}))}}});
    engine_ = NewEngine(dir_ + "/templates");
  }
  void TearDown() override {
    ResetGlobalsForTest();
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    stdfs::remove_all(dir_);
  }

  std::shared_ptr<ScriptedModel> useModel(std::vector<testing::ScriptStep> steps) {
    auto model = std::make_shared<ScriptedModel>(std::move(steps));
    engine_->Material = NewMaterialProcessor(NewLLMAdapter(model));
    return model;
  }
  // Stores one table with the id tP, which the scripted listings use. The version is 4 so that
  // results can be told apart: 4 means the stored schema was left as it was, 1 means it was pulled
  // anew. An empty token leaves the template without a base.
  void save(const std::string& name, const std::string& token, std::vector<FieldDef> fields,
            AutoExtendConfig auto_extend = {true, 20, false}) {
    Schema s;
    s.Name = name;
    s.Version = 4;
    s.Target = {"lark", token};
    s.AutoExtend = auto_extend;
    s.Tables = {{"商品", "tP", std::move(fields)}};
    ASSERT_TRUE(engine_->Schemas->Save(ctx_, s));
  }
  int creates() const {
    int n = 0;
    for (const auto& c : lark_->Calls()) n += c["argv"][1] == "+field-create";
    return n;
  }
  std::string logText() const { return readFile(stdfs::path(dir_) / "templates" / "log.md"); }

  std::string dir_;
  std::optional<FakeLarkCli> lark_;
  std::shared_ptr<Engine> engine_;
  Context ctx_;
};

TEST_F(IngestTest, BoundTemplateCreatesProposedFieldOnceAndPullsAgain) {
  save("shop", kBase, {{.Name = "名称", .Type = "text", .PlatformFieldID = "f1"}});
  ASSERT_TRUE(engine_->Index->UpdateTemplate(ctx_, {.Name = "shop"}));
  useModel({ReplyStep(classified({"价格"})), ReplyStep(classified({"价格"}))});

  auto got = engine_->Ingest(ctx_, "shop", "商品", {.Type = "text", .Content = "茶 12 元"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->SchemaUpdated);
  EXPECT_THAT(got->NewFields, ElementsAre("价格"));
  EXPECT_THAT(got->FieldsCreated, ElementsAre("价格"));
  // Saved as version 4 but reported as 1: the stored schema is replaced by the pulled one, not
  // counted up to 5.
  EXPECT_EQ(got->SchemaVersion, 1);
  EXPECT_EQ(creates(), 1);
  auto stored = engine_->Schemas->Load(ctx_, "shop");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Tables.at(0).Fields.size(), 2u);
  EXPECT_EQ(stored->Tables[0].Fields[1].Name, "价格");
  EXPECT_FALSE(engine_->Index->GetTemplate(ctx_, "shop")->LastUsed.empty());
  EXPECT_THAT(logText(), HasSubstr("table=商品 fields_classified=2 new_fields=1 schema_updated=true"));

  // The same material again: the field is there now and is filled.
  auto again = engine_->Ingest(ctx_, "shop", "商品", {.Type = "text", .Content = "茶 12 元"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->SchemaUpdated);
  EXPECT_TRUE(again->NewFields.empty());
  EXPECT_EQ(creates(), 1);
  EXPECT_EQ(ToJSON(IngestResultToJSON(*again)),
            R"({"SchemaUpdated":false,"NewFields":null,"NewTables":null,"FieldsCreated":null,)"
            R"("SchemaVersion":1,"Warnings":null})");
}

// Both runs get the same model reply, so it doesn't matter which thread takes which step.
// Whichever comes second has to find the field made by the first, or creates() would be 2.
TEST_F(IngestTest, ConcurrentIngestionsProposingOneNameCreateItOnce) {
  save("shop", kBase, {{.Name = "名称", .Type = "text", .PlatformFieldID = "f1"}});
  useModel({ReplyStep(classified({"价格"})), ReplyStep(classified({"价格"}))});
  // Starts as failures, so a run that stores nothing can't pass. The vector has its full size
  // before the threads start, and each thread writes its own element.
  std::vector<Result<IngestResult>> results(2, Fail("not run"));
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      results[i] = engine_->Ingest(ctx_, "shop", "商品", {.Type = "text", .Content = "茶"});
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(creates(), 1);
  EXPECT_NE(results[0]->SchemaUpdated, results[1]->SchemaUpdated);
}

TEST_F(IngestTest, OutcomesWithoutCreating) {
  // Twenty fields in the end, of which 19 are auto-created; 名称 doesn't count towards the limit.
  // With a limit of 20 one slot is left, so from a, b and c the first is accepted and b and c
  // become warnings.
  std::vector<FieldDef> nineteen = {{.Name = "名称", .Type = "text"}};
  for (int i = 0; i < 19; ++i) {
    nineteen.push_back({.Name = "auto" + std::to_string(i), .Type = "text", .AutoCreated = true});
  }
  struct Case {
    std::string name;
    std::vector<FieldDef> fields;
    AutoExtendConfig auto_extend;
    std::vector<std::string> proposed;
    std::vector<std::string> accepted, warnings;
  } cases[] = {
      {"open", {{.Name = "名称", .Type = "text"}}, {true, 20, false}, {"价格", "产地"},
       {"产地", "价格"}, {}},
      {"nearfull", nineteen, {true, 20, false}, {"a", "b", "c"}, {"a"}, {"b", "c"}},
      {"closed", {{.Name = "名称", .Type = "text"}}, {false, 20, false}, {"价格"}, {}, {"价格"}},
      // A name that is an auto-created field already fills it.
      {"again",
       {{.Name = "名称", .Type = "text"}, {.Name = "价格", .Type = "text", .AutoCreated = true}},
       {true, 20, false},
       {"价格"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.name, "", c.fields, c.auto_extend);
    const auto file = stdfs::path(dir_) / "templates" / "schemas" / (c.name + ".yaml");
    const std::string before = readFile(file);
    useModel({ReplyStep(classified(c.proposed))});
    auto got = engine_->Ingest(ctx_, c.name, "商品", {.Type = "text", .Content = "茶"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->SchemaUpdated);
    // Accepted names come out in key order, not in the order proposed: 产地 precedes 价格 because its
    // UTF-8 bytes sort lower. The expected lists are written that way.
    EXPECT_EQ(got->NewFields, c.accepted);
    EXPECT_EQ(got->FieldsCreated, c.accepted);
    EXPECT_EQ(got->Warnings, c.warnings);
    EXPECT_EQ(got->SchemaVersion, 4);
    EXPECT_EQ(readFile(file), before);
  }
  EXPECT_EQ(lark_->Calls().size(), 0u);
  EXPECT_FALSE(engine_->Index->GetTemplate(ctx_, "open"));
}

TEST_F(IngestTest, FailuresAndNoModel) {
  save("shop", "", {{.Name = "名称", .Type = "text"}});
  // The script is empty because the unknown table has to be refused before the model is asked;
  // Calls() then stays at 0.
  auto model = useModel({});
  auto unknown = engine_->Ingest(ctx_, "shop", "无此表", {.Type = "text", .Content = "茶"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(ingest: table "无此表" not found in schema shop)");
  EXPECT_EQ(model->Calls(), 0);

  auto missing = engine_->Ingest(ctx_, "nope", "商品", {.Type = "text", .Content = "茶"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("ingest: load schema nope: "));

  // Having no adapter is not an error: the call succeeds with the warning llm_unavailable, and the
  // version is 0, not the stored 4.
  engine_->Material = NewMaterialProcessor(nullptr);
  auto none = engine_->Ingest(ctx_, "shop", "商品", {.Type = "text", .Content = "茶"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(ToJSON(IngestResultToJSON(*none)),
            R"({"SchemaUpdated":false,"NewFields":null,"NewTables":null,"FieldsCreated":null,)"
            R"("SchemaVersion":0,"Warnings":["llm_unavailable"]})");
  // The earlier failures name another table or another template, so this line comes from the run
  // without a model: it is logged as failed although the caller gets a result.
  EXPECT_THAT(logText(), HasSubstr("ingest_failed | shop | table=商品 error="));

  // A failing create ends the ingestion with the retry hint.
  save("bound", kBase, {{.Name = "名称", .Type = "text", .PlatformFieldID = "f1"}});
  // 重量 has no scripted create reply, so the fake refuses the command and the create fails.
  useModel({ReplyStep(classified({"重量"}))});
  auto failed = engine_->Ingest(ctx_, "bound", "商品", {.Type = "text", .Content = "茶"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith(R"(schema evolution: create field "重量" in table "商品": )"));
  EXPECT_THAT(failed.error().Message(), ::testing::EndsWith("\n请重试"));
}

// EvolveSchema looks at the names in values that fields doesn't have. With x as the one
// auto-created field, a limit of 3 takes n; a limit of 2 leaves one slot, so m is taken and n
// skipped; a limit of 0 counts as disabled. The last case has auto-extend off but no unknown name,
// so there is no error.
TEST(EvolveSchemaTest, Rules) {
  std::vector<FieldDef> fields = {{.Name = "a", .Type = "text"},
                                  {.Name = "x", .Type = "text", .AutoCreated = true}};
  struct Case {
    AutoExtendConfig config;
    std::map<std::string, std::string> values;
    std::vector<std::string> accepted, skipped;
    std::string error;
  } cases[] = {
      {{true, 3, false}, {{"a", "1"}, {"x", "2"}, {"n", "3"}}, {"n"}, {}, ""},
      {{true, 2, false}, {{"m", "1"}, {"n", "2"}}, {"m"}, {"n"},
       "max auto-fields limit reached, skipped: [n]"},
      {{true, 0, false}, {{"a", "1"}, {"m", "1"}, {"n", "2"}}, {}, {"m", "n"},
       "auto-extend disabled: cannot create fields: [m n]"},
      {{false, 9, false}, {{"a", "1"}}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    Status st;
    // The status comes back beside the result, not instead of it: in the second case m is accepted
    // while st carries the limit error.
    auto got = EvolveSchema(fields, c.config, c.values, &st);
    EXPECT_EQ(got.NewFields, c.accepted);
    EXPECT_EQ(got.SkippedFields, c.skipped);
    EXPECT_EQ(got.VersionChanged, !c.accepted.empty());
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  EXPECT_EQ(fields.size(), 2u);
  std::vector<FieldDef> taken = {{.Name = "x"}, {.Name = "x_2"}};
  // Counting starts at _2 and goes up past the taken names. The bare name isn't tried, so y yields
  // y_2 although y itself is free.
  EXPECT_EQ(generateDedupName(taken, "x"), "x_3");
  EXPECT_EQ(generateDedupName(taken, "y"), "y_2");
}

// Without records an auto-created field counts as unused, while a missing required value can't be
// reported because there is no record to miss it in.
TEST(LintTest, Reports) {
  Schema none;
  none.Name = "plain";
  none.Tables = {{"T", "t1", {{.Name = "a", .Required = true}}}};
  auto empty = Governance{}.Lint(none, {});
  EXPECT_EQ(ToJSON(LintReportToJSON(empty)).find(R"("Issues":null)") != std::string::npos, true);
  EXPECT_THAT(empty.CheckedAt,
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2}))"));

  Schema two;
  two.Name = "two";
  two.Tables = {{"T1", "t1", {{.Name = "a"}, {.Name = "o1", .AutoCreated = true}}},
                {"T2", "t2", {{.Name = "o2", .AutoCreated = true}, {.Name = "r", .Required = true}}}};
  auto report = Governance{}.Lint(two, {});
  ASSERT_EQ(report.Issues.size(), 2u);
  EXPECT_EQ(report.Template, "two");
  EXPECT_EQ(report.Issues[0].Table + "." + report.Issues[0].Field, "T1.o1");
  EXPECT_EQ(report.Issues[1].Table + "." + report.Issues[1].Field, "T2.o2");
  EXPECT_EQ(report.Issues[0].Severity, "warning");
  EXPECT_EQ(report.Issues[0].Message, "auto-created field has no records using it");

  // Records: a used field is no orphan; a record without a required value is an error.
  auto with = Governance{}.Lint(two, {{"rec-1", {{"o2", "v"}}}});
  std::vector<std::string> got;
  // Flattened to severity, field and message, so the order is checked as well: the warning for o1
  // comes ahead of the error for r.
  for (const auto& i : with.Issues) got.push_back(i.Severity + " " + i.Field + " " + i.Message);
  EXPECT_THAT(got, ElementsAre("warning o1 auto-created field has no records using it",
                               "error r required field missing in instance rec-1"));
}

TEST_F(IngestTest, LintOfTheStoredTemplate) {
  save("shop", "", {{.Name = "名称"}, {.Name = "o", .AutoCreated = true}});
  auto got = engine_->Lint(ctx_, "shop");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Issues.size(), 1u);
  EXPECT_EQ(got->Template, "shop");
  auto missing = engine_->Lint(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("lint: load schema: "));
}

}  // namespace
}  // namespace ingest_test
}  // namespace vantrel::tmpl
