/*
 * Checks that a schema survives the trip to YAML or JSON and back, and that both forms use the
 * same keys in the same order. A hand-typed YAML text and a record built in code describe the same
 * schema, so the reader is compared with something it did not produce itself. The JSON test starts
 * from that same record, so a change to the typed text has to be matched in the builder and may
 * shift the JSON expectations too. Other cases feed in missing, null, wrongly typed and awkward
 * values to fix what reads as empty and what fails.
 */
#include "template/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"

namespace vantrel::tmpl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Written the way a person types a template: unquoted dates, flow lists, a
// comment, an unknown key and a nested property.
constexpr const char* kHandTyped = R"(# sales pipeline
name: crm
version: 3
description: Leads and deals
created: 2024-01-15
updated: 2024-02-01T10:30:00+08:00
owner: someone   # not a key of the schema
target:
  platform: lark
  app_token: bascnXYZ
tables:
  - name: Customers
    table_id: tblC
    fields:
      - name: 名称
        type: text
        required: true
        description: customer name
      - {name: Stage, type: select, required: false, description: "", options: [{id: o1, name: Lead}, {name: Won}]}
      - name: Since
        type: date
        description: first contact
        property:
          formatter: yyyy-MM-dd
          limits: {min: 1, max: 2.5, tags: [a, b]}
          since: 2020-05-01
          enabled: true
          none: null
          quoted: "42"
  - name: Deals
    table_id: tblD
    fields:
      - name: Customer
        type: link
        description: who
        link_table: tblC
        auto_created: true
        option_source: {table_id: tblC, field_id: fld1}
auto_extend: {enabled: true, max_auto_fields: 20}
material_rules:
  - match: "*.md"
    actions: [{type: classify}]
    fallback_field: Notes
governance:
  lint_interval: 24h
  max_instances: 1000
sync:
  strategy: pull
  rules: {Stage: keep}
)";

// Holds what reading kHandTyped must give. The owner key has no counterpart because unknown keys
// are dropped, and settings the text leaves out, such as the archive_after of governance, stand
// here as empty strings or false.
Schema handTypedExpected() {
  Schema s;
  s.Name = "crm";
  s.Version = 3;
  s.Description = "Leads and deals";
  // Unquoted dates are expected exactly as typed, with no conversion to another date form.
  s.Created = "2024-01-15";
  s.Updated = "2024-02-01T10:30:00+08:00";
  s.Target = {"lark", "bascnXYZ"};
  FieldDef name{.Name = "名称", .Type = "text", .Required = true, .Description = "customer name"};
  FieldDef stage{.Name = "Stage", .Type = "select"};
  // Won is typed without an id, so its ID is empty rather than made up.
  stage.Options = {{"o1", "Lead"}, {"", "Won"}};
  FieldDef since{.Name = "Since", .Type = "date", .Description = "first contact"};
  // The date under since is text because its dashes fit neither the integer nor the float form,
  // while 42 is text because it was typed in quotes.
  since.Property = ojson::parse(R"({"formatter":"yyyy-MM-dd",
      "limits":{"min":1,"max":2.5,"tags":["a","b"]},"since":"2020-05-01","enabled":true,
      "none":null,"quoted":"42"})");
  FieldDef customer{.Name = "Customer", .Type = "link", .Description = "who"};
  customer.LinkTable = "tblC";
  customer.AutoCreated = true;
  customer.OptionSource = OptionSourceDef{"tblC", "fld1", "", ""};
  // The field records are copied here, so each has to be complete before this line.
  s.Tables = {{"Customers", "tblC", {name, stage, since}}, {"Deals", "tblD", {customer}}};
  s.AutoExtend = {true, 20, false};
  s.MaterialRules = {{"*.md", {{"classify"}}, "Notes"}};
  s.Governance = {"24h", 1000, "", false};
  s.Sync.Strategy = "pull";
  s.Sync.Rules = {{"Stage", "keep"}};
  return s;
}

TEST(SchemaYAML, HandTypedFileReadsSavesAndReadsBackEqual) {
  auto parsed = SchemaUnmarshal(kHandTyped);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, handTypedExpected());
  // Numbers in property keep their kinds; a quoted number stays text.
  const ojson& prop = parsed->Tables[0].Fields[2].Property;
  // The comparison above cannot tell 1 from 1.0, as the JSON library compares numbers of different
  // kinds by value; the kind needs its own check.
  EXPECT_TRUE(prop["limits"]["min"].is_number_integer());
  EXPECT_TRUE(prop["quoted"].is_string());

  auto yaml = Marshal(*parsed);
  ASSERT_TRUE(yaml);
  // Saving writes from the record, so a key that reading dropped cannot come back.
  EXPECT_THAT(*yaml, Not(HasSubstr("owner")));
  EXPECT_THAT(*yaml, Not(HasSubstr("relationships")));
  auto again = SchemaUnmarshal(*yaml);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << *yaml;
  EXPECT_EQ(*again, *parsed);
}

TEST(SchemaYAML, KeysInRecordOrderAndOmitEmptyRules) {
  Schema s;
  s.Name = "empty";
  s.Tables = {{"T", "t1", {{.Name = "f", .Type = "text"}}}};
  auto yaml = Marshal(s);
  ASSERT_TRUE(yaml);
  std::vector<std::string> keys;
  // Top-level keys are found by layout: nested lines start with a blank and list items may start
  // with a dash, so what is left in column zero is a key. The line "name: empty" is cut at the
  // colon and gives name.
  for (const auto& line : text::Split(*yaml, "\n")) {
    if (!line.empty() && line[0] != ' ' && line[0] != '-')
      keys.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "created", "updated",
                                            "target", "tables", "auto_extend", "material_rules",
                                            "governance", "sync"}))
      << *yaml;
  EXPECT_THAT(*yaml, Not(HasSubstr("relationships")));
  // A plain field writes name, type, required and description only.
  for (const char* omitted : {"platform_field_id", "auto_created", "options", "option_source",
                              "link_table", "property", "app_token"}) {
    // This searches the whole text, so the names used in the record above must not contain any of
    // these words; a table called options would fail the test.
    EXPECT_THAT(*yaml, Not(HasSubstr(omitted))) << omitted;
  }
  // Unlike auto_created, the required flag is written even when false.
  EXPECT_THAT(*yaml, HasSubstr("required: false"));

  // One relation is enough to bring the key back, even with its own ToField empty.
  s.Relationships = {{"A", "a", "B", "", "link"}};
  EXPECT_THAT(*Marshal(s), HasSubstr("relationships:"));
}

TEST(SchemaYAML, MissingSettingsReadAsEmpty) {
  // A key with nothing after it holds null, which counts as an empty list and not as a wrong kind.
  auto s = SchemaUnmarshal("name: bare\ntables:\n");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->AutoExtend.Enabled);
  EXPECT_EQ(s->AutoExtend.MaxAutoFields, 0);
  EXPECT_TRUE(s->Tables.empty());
  EXPECT_TRUE(SchemaUnmarshal("")->Name.empty());
}

// In order: a word for a number, a map for a list, a list for text, a word that is neither true
// nor false, an unclosed flow list, a list at the top level, and a list where property needs a
// map.
TEST(SchemaYAML, WrongKindsAndBrokenYAMLFail) {
  for (const char* text :
       {"version: three\n", "tables: {a: 1}\n", "name: [a]\n", "auto_extend: {enabled: maybe}\n",
        "tables: [\n", "- a\n- b\n", "tables:\n  - fields:\n      - property: [1, 2]\n"}) {
    EXPECT_FALSE(SchemaUnmarshal(text)) << text;
  }
}

// Texts a YAML reader could take for something else survive a round trip,
// in typed fields and inside property alike.
TEST(SchemaYAML, AwkwardTextsRoundTrip) {
  // The first rows are words that a plain scalar could turn into null, a bool, a number or a date;
  // the rest hold YAML syntax characters, outer blanks, line breaks, control characters and other
  // scripts.
  const std::vector<std::string> texts = {
      "",       "true",  "False", "null",     "~",          "123",         "-7",      "1.5",
      "1e3",    ".5",    "0x1F",  "yes",      "2024-01-15", " lead",       "trail ",  "a: b",
      "- item", "#hash", "x #y",  "'single'", "\"double\"", "line\nbreak", "tab\tin", "中文名称",
      "@at",    "`tick", "%pct",  "{a}",      "[b]",        "&anchor",     "*alias",  "!tag",
      "|pipe",  ">fold", "a\\b",  "\x01ctl",  "trailing\n",
  };
  for (const auto& t : texts) {
    Schema s;
    s.Name = t;
    s.Description = t;
    s.Sync.Rules[t] = t;
    FieldDef f{.Name = t, .Type = "text"};
    // The text is tried as a value, as a key and as a list item, since each is written in a
    // different position. The empty text is given the key k instead.
    f.Property = ojson{{"v", t}, {t.empty() ? "k" : t, ojson::array({t})}};
    s.Tables = {{t, t, {f}}};
    auto yaml = Marshal(s);
    ASSERT_TRUE(yaml) << t;
    auto back = SchemaUnmarshal(*yaml);
    ASSERT_TRUE(back) << "text " << t << ": " << back.error().Message() << "\n" << *yaml;
    // Comparing whole records also catches a change of kind, such as the text 123 coming back from
    // property as a number.
    EXPECT_EQ(*back, s) << "text " << t << "\n" << *yaml;
  }
}

TEST(SchemaJSON, SameKeysBothWaysAndUnknownKeysDropped) {
  Schema s = handTypedExpected();
  s.Relationships = {{"Deals", "Customer", "Customers", "", "link"}};
  ojson j = SchemaToJSON(s);
  std::vector<std::string> keys;
  // The ordered JSON form iterates in insertion order, so this list shows the order in which the
  // keys were written.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "description", "created", "updated",
                                            "target", "tables", "relationships", "auto_extend",
                                            "material_rules", "governance", "sync"}));
  // The exact text fixes both order and omission: the empty table and field of option_source are
  // left out, as is the empty property, while required stays although it is false.
  EXPECT_EQ(j["tables"][1]["fields"][0].dump(),
            R"({"name":"Customer","type":"link","required":false,"description":"who",)"
            R"("auto_created":true,"option_source":{"table_id":"tblC","field_id":"fld1"},)"
            R"("link_table":"tblC"})");
  j["extra"] = "dropped";
  auto back = SchemaFromJSONText(ToJSON(j));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  // The JSON of the read-back record carries no unknown key.
  EXPECT_FALSE(SchemaToJSON(*back).contains("extra"));

  Schema bare;
  ojson empty = SchemaToJSON(bare);
  // An empty table list is still written as [], whereas empty relationships vanish; readers of the
  // JSON can count on tables being there.
  EXPECT_EQ(empty["tables"], ojson::array());
  EXPECT_FALSE(empty.contains("relationships"));
  // The platform is written even when empty, the app token is not.
  EXPECT_EQ(empty["target"].dump(), R"({"platform":""})");
}

TEST(SchemaJSON, PropertyHoldsAnyValueAndNullsReadAsEmpty) {
  auto s = SchemaFromJSONText(R"({"name":"p","tables":[{"name":"T","fields":[{"name":"f",
      "property":{"n":1.25,"list":[1,"two",null,{"deep":true}]}}]}],"relationships":null,
      "sync":{"rules":null}})");
  ASSERT_TRUE(s) << s.error().Message();
  // Index 3 is the object after the null, so this also shows that a null inside a list keeps its
  // place.
  EXPECT_EQ(s->Tables[0].Fields[0].Property["list"][3]["deep"], true);
  auto yaml = Marshal(*s);
  ASSERT_TRUE(yaml);
  auto back = SchemaUnmarshal(*yaml);
  ASSERT_TRUE(back);
  // The value has now gone from JSON to a record, to YAML and back, so the fraction, the nested
  // null and the bool must all have kept their kinds.
  EXPECT_EQ(back->Tables[0].Fields[0].Property, s->Tables[0].Fields[0].Property);

  for (const char* bad :
       {R"({"version":"1"})", R"({"tables":{}})", R"([1])", R"({"sync":{"rules":{"a":1}}})",
        R"({"tables":[{"fields":[{"property":[]}]}]})"}) {
    // Here a number given as text, a map for a list, a list at the top level, a number as a rule's
    // text and a list as property each have to fail.
    EXPECT_FALSE(SchemaFromJSONText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::tmpl
