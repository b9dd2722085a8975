/*
 * Runs the template tools the way an agent does, by tool name with JSON arguments, against a
 * scripted lark command line and a temporary application directory. Each test starts from a
 * freshly stored schema "shop" with two tables whose ids match the scripted platform replies.
 * Answers are compared as text, with errors turned into text as well, while the fake's record of
 * calls shows which platform operations really ran. The case tables run in order on one stored
 * schema, so a case can depend on what an earlier one left behind.
 */
#include "tools/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/appdir.h"
#include "common/mask.h"
#include "platform/agentkit/interrupt.h"
#include "template/connector.h"
#include "template/material.h"
#include "testing/fake_lark_cli.h"
#include "testing/scripted_model.h"
#include "tools/approval/approval.h"

namespace vantrel::tools::tmpltools {
namespace {

namespace ak = platform::agentkit;
namespace stdfs = std::filesystem;
using testing::FakeCli;
using testing::FakeLarkCli;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same token goes into the stored schema and into the scripted commands, so a command built
// from the masked form would differ from every scripted one. The tests also search answers for it
// to prove that it does not leak.
const std::string kToken = "bt-secret-token-9";

// The payload is dumped to a string because stdout carries text: the tools have to parse it, just
// as they would real command output.
json ok(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"data", std::move(data)}}.dump()}};
}
// Puts the token between the operation and its flags: {"+field-list", "--table-id", "tO"} becomes
// base +field-list --base-token, the token, --table-id tO. The list must hold at least the
// operation; at(0) throws on an empty one before begin() + 1 is formed.
std::vector<std::string> base(std::vector<std::string> rest) {
  std::vector<std::string> argv = {"base", rest.at(0), "--base-token", kToken};
  argv.insert(argv.end(), rest.begin() + 1, rest.end());
  return argv;
}

class TemplateToolsTest : public ::testing::Test {
 protected:
  // The order matters: the directory comes first, then the fake command inside it, then the engine
  // with its stored schema, and last the tools built on that engine.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantrel-ttools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The variable is set before the reset so that whatever is looked up afterwards sees this
    // test's directory. TearDown undoes both in the same order.
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    lark_.emplace(stdfs::path(dir_) / "runtime" / "bin");
    // The list replies are fixed: a pull after a create or a delete still reports Orders with f1
    // and Customers with f2. That lets several changes follow each other in one test without a new
    // scenario.
    lark_->SetScenario(
        {{"replies",
          {FakeCli::Reply(base({"+table-list"}),
                          ok({{"tables", {{{"id", "tO"}, {"name", "Orders"}},
                                          {{"id", "tC"}, {"name", "Customers"}}}}})),
           FakeCli::Reply(base({"+field-list", "--table-id", "tO"}),
                          ok({{"fields", {{{"id", "f1"}, {"name", "价格"}, {"type", 2}}}}})),
           FakeCli::Reply(base({"+field-list", "--table-id", "tC"}),
                          ok({{"fields", {{{"id", "f2"}, {"name", "Name"}, {"type", 1}}}}})),
           FakeCli::Reply(base({"+field-create", "--table-id", "tO", "--body",
                                R"({"name":"Buyer","type":"link"})"}),
                          ok({})),
           FakeCli::Reply(base({"+field-create", "--table-id", "tC", "--body",
                                R"({"name":"Tel","type":"text"})"}),
                          ok({})),
           FakeCli::Reply(base({"+field-delete", "--table-id", "tO", "--field-id", "f1"}), ok({})),
           FakeCli::Reply(base({"+table-delete", "--table-id", "tC"}), ok({}))}}});
    engine_ = tmpl::NewEngine(dir_ + "/templates");
    tmpl::Schema s;
    s.Name = "shop";
    s.Version = 3;
    s.Target = {"lark", kToken};
    // Table and field ids equal those in the scenario. A removal of 价格 from Orders must therefore
    // reach the platform as --table-id tO --field-id f1.
    s.Tables = {{"Orders", "tO", {{.Name = "价格", .Type = "number", .PlatformFieldID = "f1"}}},
                {"Customers", "tC", {{.Name = "Name", .Type = "text", .PlatformFieldID = "f2"}}}};
    ASSERT_TRUE(engine_->Schemas->Save(ctx_, s));
    // The TemplateTools object is a temporary that is gone after this statement, so the tools must
    // own what they need and not point back into it.
    auto tools = NewTemplateTools(engine_).GetTools();
    ASSERT_TRUE(tools);
    for (auto& t : *tools) {
      auto info = t->Info(ctx_);
      names_.push_back((*info)->name);
      // The cast gives null for a tool that cannot be invoked directly, which would only show when
      // a test calls it.
      tools_[(*info)->name] = std::dynamic_pointer_cast<ak::InvokableTool>(t);
    }
  }
  void TearDown() override {
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    stdfs::remove_all(dir_);
  }

  ak::ToolOutcome<std::string> call(const std::string& tool, const json& args,
                                    const Context& ctx = Context()) {
    // An unknown tool name makes at() throw, which fails the test. The arguments travel as JSON
    // text, so parsing and key handling are tested too.
    return tools_.at(tool)->InvokableRun(ctx, args.dump(), {});
  }
  // The output, or the error's text.
  std::string answer(const std::string& tool, const json& args, const Context& ctx = Context()) {
    // A pending approval also arrives as an error and would read as "error: ..." here. Tests that
    // must tell the two apart use call() and look at the error itself.
    auto got = call(tool, args, ctx);
    return got.ok() ? got.output : "error: " + got.error->Message();
  }
  size_t calls(const std::string& op) const {
    size_t n = 0;
    // argv[0] is "base", so the operation sits at index 1; each match adds one. The count covers
    // the whole test so far, not just the last call.
    for (const auto& c : lark_->Calls()) n += c["argv"][1] == op;
    return n;
  }

  std::string dir_;
  std::optional<FakeLarkCli> lark_;
  // Shared with the tools, so a test can swap a part of it, such as Material, after the tools were
  // built.
  std::shared_ptr<tmpl::Engine> engine_;
  // Kept beside the map because the map sorts by name and would lose the order in which GetTools
  // returns the tools.
  std::vector<std::string> names_;
  std::map<std::string, std::shared_ptr<ak::InvokableTool>> tools_;
  // Carries no approval registry, so a confirmed removal under it stops and waits.
  Context ctx_;
};

// The model's list comes back as a list, an empty one included; only its
// JSON null stays null.
TEST_F(TemplateToolsTest, SuggestKeepsTheModelsList) {
  using vantrel::testing::ReplyStep;
  // One reply is used up per template_suggest call, in this order: a bare empty list, the same
  // list inside a code fence, null, and a list with one entry.
  auto model =
      std::make_shared<vantrel::testing::ScriptedModel>(std::vector<vantrel::testing::ScriptStep>{
          ReplyStep("[]"), ReplyStep("```json\n[]\n```"), ReplyStep("null"),
          ReplyStep(R"([{"suggestion":"s","table":"Orders","reason":"r"}])")});
  // The tools already exist at this point; the new processor takes effect because they reach it
  // through the shared engine at call time.
  engine_->Material = tmpl::NewMaterialProcessor(tmpl::NewLLMAdapter(model));
  const json args = {{"template", "shop"}};
  EXPECT_EQ(answer("template_suggest", args), "[]");
  EXPECT_EQ(answer("template_suggest", args), "[]");
  EXPECT_EQ(answer("template_suggest", args), "null");
  EXPECT_EQ(answer("template_suggest", args),
            R"([{"suggestion":"s","table":"Orders","reason":"r"}])");
}

TEST_F(TemplateToolsTest, ElevenToolsInOrder) {
  // ElementsAre checks the count as well as the order, so adding a tool means extending this list.
  EXPECT_THAT(names_, ::testing::ElementsAre("template_ingest", "template_schema", "template_lint",
                                             "template_list", "template_create", "template_import",
                                             "template_rollback", "template_user_mapping",
                                             "template_graph", "template_find_path",
                                             "template_suggest"));
}

TEST_F(TemplateToolsTest, SchemaActions) {
  // A null field or an empty table is left out of the arguments altogether, so "no field" tests a
  // missing key and not a null one.
  auto schema = [](std::string action, json field = nullptr, std::string table = "") {
    json args = {{"template", "shop"}, {"action", action}};
    if (!field.is_null()) args["field"] = field;
    if (!table.empty()) args["table"] = table;
    return args;
  };
  // The cases pin down how a table is chosen: adding a field to a schema with two tables needs a
  // name, either in "table" or inside the field, while removing 价格 finds Orders without one.
  // Existing names answer "exists" and unknown ones "not_found", both as normal answers, not
  // errors. Successful changes report version 1 although the schema was stored as 3, since the
  // answer carries the pulled schema's version.
  struct Case {
    const char* name;
    json args;
    std::string want;  // a prefix of the answer
  } cases[] = {
      {"two tables, no table", schema("add_field", {{"name", "X"}}),
       "error: multiple tables found, please specify target table name"},
      {"unknown table", schema("add_field", {{"name", "X"}}, "Nope"),
       R"(error: table "Nope" not found in template "shop")"},
      {"exists", schema("add_field", {{"Name", "价格"}, {"TYPE", "number"}}, "Orders"),
       R"({"status":"exists","field":"价格","table":"Orders"})"},
      {"string field", schema("add_field", R"({"name":"X"})"), "error: invalid field JSON: "},
      {"no field", schema("add_field"), "error: field is required"},
      {"table inside field", schema("add_field", {{"name", "Tel"}, {"type", "text"}, {"table", "Customers"}}),
       R"({"status":"created","field":"Tel","table":"Customers","version":1})"},
      {"link by table name",
       schema("add_field", {{"name", "Buyer"}, {"type", "link"}, {"link_table", "Customers"}},
              "Orders"),
       R"({"status":"created","field":"Buyer","table":"Orders","version":1})"},
      {"add_table ignores table", schema("add_table", nullptr, "Orders"),
       R"(error: table name is required, pass {"name":"表名"} in field)"},
      {"add_table exists", schema("add_table", {{"name", "Orders"}}),
       R"({"status":"exists","table":"Orders"})"},
      {"remove_field unconfirmed", schema("remove_field", {{"name", "价格"}}),
       "请确认：是否确认删除表\"Orders\"的字段\"价格\"？如需确认，请设置 confirmed=true"},
      {"remove_field missing", schema("remove_field", {{"name", "无"}}),
       R"({"status":"not_found","field":"无"})"},
      {"remove_table unconfirmed", schema("remove_table", {{"name", "Customers"}}),
       "请确认：是否确认删除表\"Customers\"？如需确认，请设置 confirmed=true"},
      {"remove_table quoted", schema("remove_table", {{"name", "a\"b"}}),
       R"({"status":"not_found","table":"a\"b"})"},
      {"upper case", schema("VIEW"), R"({"error":"unsupported action: VIEW"})"},
      {"auto extend bad", schema("set_auto_extend"), "error: invalid auto_extend JSON: "},
      {"sync", schema("sync"), R"({"status":"synced","tables":2,"version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(answer("template_schema", c.args), StartsWith(c.want));
  }
  // Only Tel and Buyer get as far as the platform. The cases with an existing field, an unknown
  // table or a bad definition must stop earlier, or the count would exceed 2.
  EXPECT_EQ(calls("+field-create"), 2u);
  // Unconfirmed removals and the add of an existing table must leave the platform untouched.
  EXPECT_EQ(calls("+field-delete") + calls("+table-delete") + calls("+table-create"), 0u);
  // A link names its table by id.
  auto stored = engine_->Schemas->Load(ctx_, "shop");
  ASSERT_TRUE(stored);
  // Only a link field whose target is a known table name is rewritten, Customers to tC. An unknown
  // name stays as written, and so does the same name on a text field.
  struct Link {
    std::string type, link_table, want;
  } links[] = {{"link", "Customers", "tC"}, {"link", "Elsewhere", "Elsewhere"},
               {"text", "Customers", "Customers"}};
  for (const auto& l : links) {
    tmpl::FieldDef f{.Name = "L", .Type = l.type, .LinkTable = l.link_table};
    linkByTableID(*stored, f);
    EXPECT_EQ(f.LinkTable, l.want);
  }

  // A quote in an inserted name leaves the answer valid JSON.
  for (const auto& text : {answer("template_schema", schema("remove_table", {{"name", "a\"b"}})),
                           answer("template_schema", schema("add_field", {{"name", "价格"}}, "Orders"))}) {
    // The first text is the not_found answer with a quote in the name, the second an "exists"
    // answer; both have to parse.
    EXPECT_TRUE(ParseJSON(text)) << text;
  }

  // Auto-extension: missing keys are false or 0, the version goes up by one.
  auto before = engine_->Schemas->Load(ctx_, "shop");
  // The key is written "Enabled" on purpose: upper case in keys is accepted. The version is taken
  // from the store because the cases above changed it; with 1 stored, the answer must say 2.
  EXPECT_EQ(answer("template_schema", schema("set_auto_extend", {{"Enabled", true}})),
            fmt::format(R"({{"auto_extend":{{"enabled":true,"max_auto_fields":0,"version":{}}}}})",
                        before->Version + 1));
  EXPECT_EQ(engine_->Schemas->Load(ctx_, "shop")->AutoExtend, (tmpl::AutoExtendConfig{true, 0, false}));

  // view shows the schema with the token masked; the file keeps it whole.
  const std::string view = answer("template_schema", schema("view"));
  EXPECT_THAT(view, Not(HasSubstr(kToken)));
  // The expected form comes from the mask function itself, so the test does not fix how much of a
  // token stays visible.
  EXPECT_THAT(view, HasSubstr(mask::APIKey(kToken)));
  EXPECT_EQ(engine_->Schemas->Load(ctx_, "shop")->Target.AppToken, kToken);

  // Both the template and the action are unknown, and the error names the template: the schema is
  // loaded before the action is judged.
  EXPECT_THAT(answer("template_schema", {{"template", "nope"}, {"action", "whatever"}}),
              HasSubstr("nope"));
  // A name with path parts is refused as a name, before it can be used to find a file.
  EXPECT_THAT(answer("template_schema", {{"template", "../x"}, {"action", "view"}}),
              StartsWith("error: invalid template name: "));
}

TEST_F(TemplateToolsTest, ConfirmedRemovalsWaitForTheUser) {
  // Always passes confirmed=true. The flag comes from the model, so it only gets past the first
  // question; the approval is still needed.
  auto args = [](std::string action, json field) {
    return json{{"template", "shop"}, {"action", action}, {"field", field}, {"confirmed", true}};
  };
  // Asked: the run stops at an approval and nothing is deleted.
  auto asked = call("template_schema", args("remove_field", {{"name", "价格"}}));
  ASSERT_FALSE(asked.ok());
  EXPECT_TRUE(ak::IsInterruptSignal(*asked.error)) << asked.error->Message();
  EXPECT_EQ(calls("+field-delete"), 0u);

  // Approved: deleted on the platform, then pulled.
  Context approved = approval::WithRegistry(Context(), approval::NewAutoApproveRegistry());
  EXPECT_EQ(answer("template_schema", args("remove_field", {{"name", "价格"}}), approved),
            R"({"status":"removed","field":"价格","table":"Orders","version":1})");
  // This works after the pull above because the scripted table list still contains Customers.
  EXPECT_EQ(answer("template_schema", args("remove_table", {{"name", "Customers"}}), approved),
            R"({"status":"removed","table":"Customers","version":1})");
  // The first, unapproved call is in the same record, so a count of 1 also proves that it deleted
  // nothing.
  EXPECT_EQ(calls("+field-delete"), 1u);
  EXPECT_EQ(calls("+table-delete"), 1u);
}

TEST_F(TemplateToolsTest, OtherTools) {
  // A history to roll back in: version 3 kept when 4 is saved.
  auto shop = engine_->Schemas->Load(ctx_, "shop");
  ASSERT_TRUE(shop);
  // Saving 4 over 3 is what puts 3 into the history; without it the rollback case would have
  // nothing to return to.
  shop->Version = 4;
  ASSERT_TRUE(engine_->Schemas->Save(ctx_, *shop));
  // Order counts here: the mapping is empty for the first get, then set, then read back by name
  // and as a whole. A quote in a person's name must come back escaped. Without a model, ingest
  // still answers with a warning, whereas suggest fails.
  struct Case {
    const char* name;
    const char* tool;
    json args;
    std::string want;  // a prefix of the answer
  } cases[] = {
      {"list without index", "template_list", json::object(), "null"},
      {"create", "template_create", {{"name", "blank"}, {"config", "{}"}}, R"({"created":"blank"})"},
      {"create bad", "template_create", {{"name", "bad"}, {"config", "{"}}, "error: invalid config JSON: "},
      {"create bad name", "template_create", {{"name", "a\nb"}, {"config", "{}"}},
       "error: invalid template name: "},
      {"still no index", "template_list", json::object(), "null"},
      {"rollback -1", "template_rollback", {{"template", "shop"}, {"version", -1}},
       R"(error: version -1 not found in history for schema "shop")"},
      {"rollback", "template_rollback", {{"template", "shop"}, {"version", 3}},
       R"({"template":"shop","rolled_back_to":3})"},
      {"get unknown", "template_user_mapping", {{"action", "get"}, {"name", "张三"}}, "{}"},
      {"set without id", "template_user_mapping", {{"action", "set"}, {"name", "张三"}},
       "error: name and open_id are required for set action"},
      {"set", "template_user_mapping", {{"action", "set"}, {"name", "张\"三"}, {"open_id", "ou_1"}},
       R"({"status":"success", "mapped": {"张\"三": "ou_1"}})"},
      {"get", "template_user_mapping", {{"action", "get"}, {"name", "张\"三"}},
       R"({"张\"三": "ou_1"})"},
      {"get all", "template_user_mapping", {{"action", "get"}}, R"({"张\"三":"ou_1"})"},
      {"upper case", "template_user_mapping", {{"action", "GET"}},
       R"({"error":"unsupported action: GET"})"},
      {"no action", "template_user_mapping", {{"action", ""}}, "error: action is required"},
      {"unconnected", "template_find_path",
       {{"template", "shop"}, {"from_table", "Orders"}, {"to_table", "Customers"}}, "null"},
      {"lint", "template_lint", {{"template", "shop"}}, R"({"Template":"shop","Issues":null,)"},
      {"no model", "template_ingest", {{"template", "shop"}, {"table_name", "Orders"}, {"content", "x"}},
       R"({"SchemaUpdated":false,"NewFields":null,"NewTables":null,"FieldsCreated":null,"SchemaVersion":0,"Warnings":["llm_unavailable"]})"},
      {"suggest without model", "template_suggest", {{"template", "shop"}},
       "error: schema analysis failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(answer(c.tool, c.args), StartsWith(c.want));
  }
  auto blank = engine_->Schemas->Load(ctx_, "blank");
  ASSERT_TRUE(blank);
  // An empty config keeps version 0 but gets auto-extension switched on with a limit of 20, unlike
  // set_auto_extend, where missing keys mean false or 0.
  EXPECT_EQ(blank->Version, 0);
  EXPECT_EQ(blank->AutoExtend, (tmpl::AutoExtendConfig{true, 20, false}));

  // An import without a name lands as imported_template, with every table,
  // and answers the schema with the token masked.
  const std::string imported = answer(
      "template_import", {{"platform", "lark"}, {"app_token", kToken}, {"table_id", "tO"}});
  EXPECT_THAT(imported, HasSubstr(R"("name":"imported_template")"));
  EXPECT_THAT(imported, Not(HasSubstr(kToken)));
  auto stored = engine_->Schemas->Load(ctx_, "imported_template");
  ASSERT_TRUE(stored);
  // The request named only tO, yet both tables of the base are imported.
  EXPECT_EQ(stored->Tables.size(), 2u);
  EXPECT_EQ(stored->Target.AppToken, kToken);
  EXPECT_TRUE(stdfs::exists(stdfs::path(dir_) / "templates/schemas/imported_template.mermaid.md"));
  // The list was null even after template_create; the import is what makes an entry appear.
  EXPECT_THAT(answer("template_list", json::object()), HasSubstr(R"("name":"imported_template")"));

  // A failing pull names no token.
  const std::string failed = answer(
      "template_import", {{"platform", "lark"}, {"app_token", "bt-other-secret"}, {"table_id", "x"}});
  // No scripted reply carries this other token, so the pull fails and its error text can be
  // checked for leaks.
  EXPECT_THAT(failed, StartsWith("error: pull schema: "));
  EXPECT_THAT(failed, Not(HasSubstr("bt-other-secret")));
}

}  // namespace
}  // namespace vantrel::tools::tmpltools
