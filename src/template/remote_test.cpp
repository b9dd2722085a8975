/*
 * Runs the engine's remote operations, which create and delete fields and tables and pull a
 * schema, against fake lark-cli and ntn programs, so that both the arguments sent out and the
 * error texts that come back are pinned down. A fixture builds a throwaway app directory, puts the
 * fakes in its runtime/bin and stores three small schemas that differ in platform. The first test
 * runs a table of operations in order and then compares the calls the fakes recorded with that
 * order, so the cases cannot be shuffled freely. The second test takes lark-cli away and checks
 * the message each operation gives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "common/appdir.h"
#include "template/connector.h"
#include "template/engine.h"
#include "testing/fake_lark_cli.h"

namespace vantrel::tmpl {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCli;
using testing::FakeLarkCli;
using testing::FakeNtn;
using ::testing::StartsWith;

// The envelope of ok, code and data is dumped to text because it stands for what the program
// prints on stdout, not for a JSON value handed over directly.
json larkOk(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"data", std::move(data)}}.dump()}};
}

// The platform is stored exactly as given, with no change of case; the schema named "odd" depends
// on that.
Schema storedSchema(const std::string& name, const std::string& platform, const std::string& token,
                    std::vector<TableDef> tables) {
  Schema s;
  s.Name = name;
  s.Version = 2;
  s.Target = {platform, token};
  s.Tables = std::move(tables);
  return s;
}

class RemoteTest : public ::testing::Test {
 protected:
  // The variable is set and the app directory reset before the fakes and the engine are built, so
  // that all of them start from the temporary directory.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vantrel-remote-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    // Copied into a string at once, since a later setenv may invalidate the pointer that getenv
    // returned.
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    lark_.emplace(binDir());
    ntn_.emplace(binDir());
    engine_ = NewEngine(dir_ + "/templates");
    const Context ctx;
    // F carries a platform field id and E has none, which lets a test delete a field whose id is
    // empty.
    ASSERT_TRUE(engine_->Schemas->Save(
        ctx, storedSchema("lk", "lark", "bt-1",
                          {{"A",
                            "tA",
                            {{.Name = "F", .Type = "text", .PlatformFieldID = "fF"},
                             {.Name = "E", .Type = "text"}}}})));
    // P has no platform field id either; the Notion calls address a property by its name.
    ASSERT_TRUE(engine_->Schemas->Save(
        ctx,
        storedSchema("nt", "notion", "nt-1", {{"N", "dbN", {{.Name = "P", .Type = "text"}}}})));
    // "Lark" with a capital is not the known platform "lark". Its table X lets an operation pass
    // the lookup and then stop at the platform check.
    ASSERT_TRUE(engine_->Schemas->Save(
        ctx, storedSchema("odd", "Lark", "bt-2", {{"X", "tX", {{.Name = "Y", .Type = "text"}}}})));
  }
  // PATH is put back because a test may have pointed it elsewhere, and the app directory is reset
  // again after the variable is gone so that the next test does not inherit the removed directory.
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    ResetGlobalsForTest();
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    stdfs::remove_all(dir_);
  }
  stdfs::path binDir() const { return stdfs::path(dir_) / "runtime" / "bin"; }

  // dir_ is the root of everything a test writes; path_ is the PATH to restore.
  std::string dir_, path_;
  // Optional because the fakes need binDir(), which is known only once SetUp has made the
  // directory.
  std::optional<FakeLarkCli> lark_;
  std::optional<FakeNtn> ntn_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RemoteTest, OperationsAndTheirFailures) {
  const std::string lark_args = "[base +field-create --base-token bt-1 --table-id tA --body ";
  // Each reply is tied to a full argument list, so the bodies here also fix the JSON text that is
  // sent. Creating field H has no reply listed, and its case expects a failure.
  lark_->SetScenario(
      {{"replies",
        json::array(
            {FakeCli::Reply({"base", "+field-create", "--base-token", "bt-1", "--table-id", "tA",
                             "--body", R"({"name":"G","type":"number"})"},
                            larkOk({})),
             FakeCli::Reply(
                 {"base", "+table-create", "--base-token", "bt-1", "--body", R"({"name":"T"})"},
                 larkOk({{"table_id", "tT"}})),
             FakeCli::Reply(
                 {"base", "+table-create", "--base-token", "bt-1", "--body", R"({"name":"Blank"})"},
                 larkOk({{"table_id", ""}})),
             FakeCli::Reply({"base", "+field-delete", "--base-token", "bt-1", "--table-id", "tA",
                             "--field-id", ""},
                            larkOk({})),
             FakeCli::Reply({"base", "+table-delete", "--base-token", "bt-1", "--table-id", "tA"},
                            {{"exit", 1}, {"stderr", "locked"}})})}});
  // Notion deletes a property by setting it to null and a table by archiving it, both as a PATCH
  // of the database. Adding Q is left without a reply, so that case fails.
  ntn_->SetScenario(
      {{"replies", json::array({FakeCli::Reply({"api", "v1/databases/dbN", "-X", "PATCH", "--body",
                                                R"({"properties":{"P":null}})"},
                                               {{"stdout", "{}"}}),
                                FakeCli::Reply({"api", "v1/databases/dbN", "-X", "PATCH", "--body",
                                                R"({"archived":true})"},
                                               {{"stdout", "{}"}})})}});
  Engine& e = *engine_;
  const Context ctx;
  using Op = std::function<Status()>;
  // These helpers only build the operation; it runs later, in the loop. The strings are captured
  // by value because the helper's parameters are gone by then.
  auto field = [&](std::string tmpl, std::string table, std::string name, std::string type) -> Op {
    return [&e, ctx, tmpl, table, name, type] {
      return e.CreateFieldRemote(ctx, tmpl, table, {.Name = name, .Type = type});
    };
  };
  auto table = [&](std::string tmpl, std::string name) -> Op {
    return [&e, ctx, tmpl, name] { return e.CreateTableRemote(ctx, tmpl, name); };
  };
  auto drop_field = [&](std::string tmpl, std::string table, std::string name) -> Op {
    return [&e, ctx, tmpl, table, name] { return e.DeleteFieldRemote(ctx, tmpl, table, name); };
  };
  auto drop_table = [&](std::string tmpl, std::string name) -> Op {
    return [&e, ctx, tmpl, name] { return e.DeleteTableRemote(ctx, tmpl, name); };
  };
  // A pull yields a schema, so its error is carried over into a plain Status to fit the same table
  // as the others.
  auto pull = [&](std::string tmpl) -> Op {
    return [&e, ctx, tmpl]() -> Status {
      auto got = e.PullSchemaRemote(ctx, tmpl);
      if (!got) return Fail(got.error());
      return Ok();
    };
  };
  struct Case {
    const char* name;
    Op op;
    std::string error;  // the start of the message; empty: success
  };
  // The cases pin the order of the checks as well as the texts. With "odd", table Z reports a
  // missing table while table X gets as far as the unsupported platform, so the lookup comes
  // first. A new case that reaches a platform also changes the call lists checked below.
  const Case cases[] = {
      {"create field, no schema", field("none", "A", "G", "text"),
       "create field remote: load schema: "},
      {"create field, no table", field("lk", "Z", "G", "text"),
       "create field remote: table \"Z\" not found in template \"lk\""},
      {"create field, lookup first", field("odd", "Z", "G", "text"),
       "create field remote: table \"Z\" not found in template \"odd\""},
      {"create field, other platform", field("odd", "X", "G", "text"),
       "create field remote: unsupported platform: Lark"},
      {"create field, Lark", field("lk", "A", "G", "number"), ""},
      {"create field, Lark fails", field("lk", "A", "H", "text"),
       "create field remote \"H\": lark-cli (args=" + lark_args},
      {"create field, Notion fails", field("nt", "N", "Q", "text"),
       "create field remote \"Q\": ntn (args=[api v1/databases/dbN -X PATCH --body "},
      {"create table, no schema", table("none", "T"), "create table remote: load schema: "},
      {"create table, Lark", table("lk", "T"), ""},
      {"create table, empty id", table("lk", "Blank"),
       "create table remote \"Blank\": larkCreateTable: response has empty table_id"},
      {"create table, Notion", table("nt", "T"),
       "create table remote: Notion create table requires a parent page ID (not yet supported)"},
      {"create table, other platform", table("odd", "T"),
       "create table remote: unsupported platform: Lark"},
      {"delete field, no schema", drop_field("none", "A", "F"),
       "delete field remote: load schema: "},
      {"delete field, no table", drop_field("lk", "Z", "F"),
       "delete field remote: table \"Z\" not found"},
      {"delete field, no field", drop_field("odd", "X", "Q"),
       "delete field remote: field \"Q\" not found in table \"X\""},
      {"delete field, other platform", drop_field("odd", "X", "Y"),
       "delete field remote: unsupported platform: Lark"},
      {"delete field, empty field id", drop_field("lk", "A", "E"), ""},
      {"delete field, Notion by name", drop_field("nt", "N", "P"), ""},
      {"delete table, no schema", drop_table("none", "A"), "delete table remote: load schema: "},
      {"delete table, no table", drop_table("odd", "Z"),
       "delete table remote: table \"Z\" not found"},
      {"delete table, other platform", drop_table("odd", "X"),
       "delete table remote: unsupported platform: Lark"},
      {"delete table, Lark fails", drop_table("lk", "A"),
       "delete table remote \"A\": lark-cli (args=[base +table-delete --base-token bt-1 "
       "--table-id tA]): exit status 1\nstderr: locked"},
      {"delete table, Notion archives", drop_table("nt", "N"), ""},
      {"pull, no schema", pull("none"), "pull schema remote: load schema: "},
      {"pull, fails", pull("lk"), "pull schema remote: pull schema: list tables: lark-cli (args="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = c.op();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // ASSERT ends the test here, because reading error() on the next line only makes sense for a
      // failure.
      ASSERT_FALSE(got);
      // Only the start is compared, so a case can leave out the tail of a message that comes from
      // the program's own failure.
      EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    }
  }
  // What went out: the Lark calls of the cases that reached the platform,
  // the empty field id as an argument of its own; no Notion call for the
  // table that Notion cannot create.
  std::vector<std::string> lark_ops, ntn_bodies;
  // argv[0] is "base", so argv[1] names the operation.
  for (const auto& call : lark_->Calls()) lark_ops.push_back(call["argv"][1]);
  EXPECT_THAT(lark_ops, ::testing::ElementsAre("+field-create", "+field-create", "+table-create",
                                               "+table-create", "+field-delete", "+table-delete",
                                               "+table-list"));
  // Index 4 is the field delete: G and H take 0 and 1, tables T and Blank take 2 and 3.
  EXPECT_EQ(lark_->Calls()[4]["argv"].back(), "");
  // The body is the last argument of each ntn call, so back() is enough to tell them apart.
  for (const auto& call : ntn_->Calls()) ntn_bodies.push_back(call["argv"].back());
  EXPECT_THAT(ntn_bodies,
              ::testing::ElementsAre(R"({"properties":{"Q":{"rich_text":{}}}})",
                                     R"({"properties":{"P":null}})", R"({"archived":true})"));
  // The stored schema is left as it was.
  EXPECT_EQ(engine_->Schemas->Load(ctx, "lk")->Tables.size(), 1u);
}

// Both places of the lookup are emptied: the fake is removed from the runtime directory, and PATH
// names a directory that does not exist.
TEST_F(RemoteTest, WithoutTheLarkTool) {
  stdfs::remove(binDir() / "lark-cli");
  setenv("PATH", (stdfs::path(dir_) / "nowhere").c_str(), 1);
  const Context ctx;
  const std::string missing = "lark-cli not found in " + RuntimeBinPath("lark-cli") + " or PATH";
  auto field = engine_->CreateFieldRemote(ctx, "lk", "A", {.Name = "G", .Type = "text"});
  auto table = engine_->CreateTableRemote(ctx, "lk", "T");
  auto drop_field = engine_->DeleteFieldRemote(ctx, "lk", "A", "F");
  auto drop_table = engine_->DeleteTableRemote(ctx, "lk", "A");
  auto pull = engine_->PullSchemaRemote(ctx, "lk");
  // The prefix has no quoted item name here, unlike "create field remote \"H\": " when the tool
  // was found but its call failed.
  EXPECT_EQ(field.error().Message(), "create field remote: " + missing);
  EXPECT_EQ(table.error().Message(), "create table remote: " + missing);
  EXPECT_EQ(drop_field.error().Message(), "delete field remote: " + missing);
  EXPECT_EQ(drop_table.error().Message(), "delete table remote: " + missing);
  // The pull adds its inner "pull schema: " step but not "list tables: ", as it stops before the
  // first call.
  EXPECT_EQ(pull.error().Message(), "pull schema remote: pull schema: " + missing);
}

}  // namespace
}  // namespace vantrel::tmpl
