/*
 * Tests type detection, prompt building, reply parsing and schema analysis without a real model. A
 * ScriptedModel is given its replies or errors up front and sits behind the real adapter and
 * processor, so a test can check both the parsed result and the prompt that was sent. Prompts are
 * compared as exact substrings, newlines included, so a change to the wording or spacing in the
 * builders shows up here. One test shares a processor between two threads to check that their
 * scopes stay apart.
 */
#include "template/material.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/scripted_model.h"

namespace vantrel::tmpl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vantrel::testing::ErrorStep;
using vantrel::testing::ReplyStep;
using vantrel::testing::ScriptedModel;
using vantrel::testing::ScriptStep;

// The model is kept beside the processor so that a test can read the recorded inputs and call
// count afterwards.
struct Scripted {
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<MaterialProcessor> processor;
};

// Tests pass one step for each model call they expect.
Scripted scripted(std::vector<ScriptStep> steps) {
  auto model = std::make_shared<ScriptedModel>(std::move(steps));
  return {model, NewMaterialProcessor(NewLLMAdapter(model))};
}

// Returns an empty text when the call is missing or did not carry exactly one message, so the
// caller's substring check fails instead of indexing out of range. The role check also pins the
// adapter's rule of sending a user message.
std::string promptOf(const ScriptedModel& model, size_t call) {
  auto inputs = model.Inputs();
  if (call >= inputs.size() || inputs[call].size() != 1) return "";
  EXPECT_EQ(inputs[call][0].role, platform::agentkit::Role::User);
  return inputs[call][0].content;
}

TEST(DetectType, ByExtensionWhateverTheContent) {
  // No client is needed, because DetectType does not touch it.
  auto p = NewMaterialProcessor(nullptr);
  // An empty type marks an expected failure. In "data.d\\notes" the backslash is a separator, so
  // the name is "notes" and the message ends right after the colon and space; "dir.v2/README" does
  // the same with a slash.
  struct Case {
    Material m;
    std::string type;  // empty: the error below
    std::string error;
  } cases[] = {
      {{.Content = "hello"}, "text/plain", ""},
      {{.Content = "x", .FilePath = "notes.TXT"}, "text/plain", ""},
      {{.FilePath = "a/b/log.md"}, "text/plain", ""},
      {{.Content = "x", .FilePath = "photo.JPEG"}, "image/jpeg", ""},
      {{.FilePath = "a.jpg"}, "image/jpg", ""},
      {{.FilePath = "archive.tar.gz"}, "", "[unsupported_type] unknown file type: .gz"},
      {{.FilePath = "data.d\\notes"}, "", "[unsupported_type] unknown file type: "},
      {{.FilePath = "dir.v2/README"}, "", "[unsupported_type] unknown file type: "},
      {{}, "", "[unsupported_type] empty material"},
  };
  for (const auto& c : cases) {
    auto got = p->DetectType(c.m);
    if (c.type.empty()) {
      ASSERT_FALSE(got) << c.m.FilePath;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(got.error().Is(kUnsupportedType));
    } else {
      ASSERT_TRUE(got) << c.m.FilePath;
      EXPECT_EQ(*got, c.type) << c.m.FilePath;
    }
  }
}

TEST(ClassificationPrompt, FieldLinesRelationsAndPlatformHints) {
  FieldDef state{.Name = "状态", .Type = "select", .Required = true, .Description = "当前状态"};
  state.Options = {{"o1", "A"}, {"o2", "B"}};
  FieldDef tags{.Name = "标签", .Type = "multi_select", .Description = "tags"};
  // This option must not show up in the expected line for 标签: options are listed for select, not
  // for multi_select.
  tags.Options = {{"", "x"}};
  std::vector<FieldDef> fields = {state,
                                  tags,
                                  {.Name = "客户", .Type = "link", .Description = "c"},
                                  {.Name = "日期", .Type = "date", .Description = "d"},
                                  {.Name = "负责人", .Type = "person", .Description = "p"},
                                  {.Name = "金额", .Type = "number", .Description = "n"}};
  // An empty scope gives the 飞书 hints and no relation section. The three newlines before the hints
  // are two from the template around the empty section and one that the hints begin with.
  std::string prompt = BuildClassificationPrompt("正文", fields, {});
  EXPECT_THAT(prompt,
              HasSubstr("可用字段：\n- 状态 (select): 当前状态 [required] (可选项: [A, B])\n"
                        "- 标签 (multi_select): tags (多选字段，多个值用逗号分隔)\n"
                        "- 客户 (link): c (关联字段，填写目标记录的显示名称)\n"
                        "- 日期 (date): d (日期字段，填写 YYYY-MM-DD 格式)\n"
                        "- 负责人 (person): p (人员字段，填写人员姓名)\n"
                        "- 金额 (number): n (数字字段，仅填写数字)\n\n\n## 飞书字段提示"));
  EXPECT_THAT(prompt, HasSubstr("文本内容：\n正文\n\n重要规则："));
  // Single braces are expected, which shows that the doubled ones in the format text were
  // unescaped.
  EXPECT_THAT(
      prompt,
      HasSubstr("{\"fields\": {\"已有字段\": \"值\"}, \"types\": {\"新字段\": \"number\"}}"));
  EXPECT_THAT(prompt, Not(HasSubstr("## 表关系")));
  EXPECT_THAT(BuildClassificationPrompt("", {}, {{}, "notion"}),
              HasSubstr("\n## Notion 字段提示\n"));

  // Makes n relations numbered from T0, so the last one of 15 is T14 and the sixteenth is T15.
  auto relations = [](int n) {
    std::vector<TableRelation> out;
    for (int i = 0; i < n; ++i) out.push_back({"T" + std::to_string(i), "f", "U", "", "link"});
    return out;
  };
  // 15 and 16 sit on either side of the limit: the first lists everything without a note, the
  // second drops T15 and adds the note.
  std::string fifteen = BuildClassificationPrompt("", {}, {relations(15), "lark"});
  EXPECT_THAT(fifteen, HasSubstr("\n## 表关系\n- T0.f → U\n"));
  EXPECT_THAT(fifteen, HasSubstr("- T14.f → U\n重要：处理数据时注意表之间的依赖关系。"));
  EXPECT_THAT(fifteen, Not(HasSubstr("仅显示前 15 条关系")));
  std::string sixteen = BuildClassificationPrompt("", {}, {relations(16), "lark"});
  EXPECT_THAT(sixteen, Not(HasSubstr("T15.f")));
  EXPECT_THAT(sixteen, HasSubstr("（一的一方）。\n注意：仅显示前 15 条关系（共更多条）\n"));
}

TEST(ClassifyText, ReadsTheReplyForms) {
  // Covers the record form, the flat form and both kinds of fence. The fallback cases are a number
  // as value, a nested object, plain prose, and an unknown key holding an object, which fits
  // neither form. The mixed-case keys and the extra "x": 3 check that case and unknown keys do not
  // matter.
  struct Case {
    std::string reply;
    std::map<std::string, std::string> fields;
    std::optional<std::map<std::string, std::string>> types;
    bool fallback;
  } cases[] = {
      {R"({"fields": {"价格": "12"}})", {{"价格", "12"}}, std::nullopt, false},
      {R"({"Fields": {"a": "1"}, "TYPES": {"b": "number"}, "x": 3})",
       {{"a", "1"}},
       std::map<std::string, std::string>{{"b", "number"}},
       false},
      {R"({"价格": "12"})", {{"价格", "12"}}, std::nullopt, false},
      {"Here you go:\n```json\n{\"fields\": {\"价格\": \"12\"}}\n```\n",
       {{"价格", "12"}},
       std::nullopt,
       false},
      {"```\n{\"价格\": \"12\"}\n```", {{"价格", "12"}}, std::nullopt, false},
      {R"({"fields": {"价格": 12}})", {}, std::nullopt, true},
      {R"({"fields": {"a": {"b": "c"}}})", {}, std::nullopt, true},
      {"no JSON at all", {}, std::nullopt, true},
      {R"({"other": {"a": "b"}})", {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto s = scripted({ReplyStep(c.reply)});
    auto got = s.processor->ClassifyText(Context(), "text", {}, {});
    // Holds for the fallback cases too: an unreadable reply is reported in the result, not as an
    // error.
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(got->ClassifiedFields, c.fields) << c.reply;
    EXPECT_EQ(got->FieldTypes, c.types) << c.reply;
    EXPECT_EQ(got->UsedFallback, c.fallback) << c.reply;
    if (c.fallback) {
      // Both parse attempts fail in these cases, yet a single warning is expected, since one error
      // alone is kept.
      ASSERT_EQ(got->Warnings.size(), 1u) << c.reply;
      EXPECT_THAT(got->Warnings[0], StartsWith("failed to parse LLM response: "));
    } else {
      EXPECT_TRUE(got->Warnings.empty()) << c.reply;
    }
  }
}

TEST(ClassifyText, WithoutAModelOrWithAFailingOne) {
  auto none = NewMaterialProcessor(nullptr);
  EXPECT_EQ(none->GetLLM(), nullptr);
  // The ingest call needs some content, or DetectType would fail first with the other kind; the
  // check after the loop shows exactly that with empty material.
  for (auto got : {none->ClassifyText(Context(), "t", {}, {}),
                   none->IngestMaterial(Context(), {.Content = "t"}, {}, {}),
                   none->ProcessImage(Context(), "a.png", {})}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "[llm_unavailable] LLM client not configured");
    EXPECT_TRUE(got.error().Is(kLLMUnavailable));
  }
  // The type is decided before the model is missed.
  EXPECT_TRUE(none->IngestMaterial(Context(), {}, {}, {}).error().Is(kUnsupportedType));

  // The scripted error has no kind of its own here; ClassifyText must add both the kind and the
  // prefix.
  auto s = scripted({ErrorStep(Error("quota gone"))});
  auto failed = s.processor->ClassifyText(Context(), "t", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "[llm_unavailable] quota gone");

  // An image is not sent; a text file given by path is classified from its content only.
  auto img = scripted({ReplyStep(R"({"a": "b"})")});
  auto image = img.processor->IngestMaterial(Context(), {.FilePath = "x.png"}, {}, {});
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ClassifiedFields.empty());
  EXPECT_EQ(img.model->Calls(), 0);
  ASSERT_TRUE(img.processor->IngestMaterial(Context(), {.FilePath = "n.md"}, {}, {}));
  // The three newlines in a row show that the text between heading and rules is empty, although a
  // path was given.
  EXPECT_THAT(promptOf(*img.model, 0), HasSubstr("文本内容：\n\n\n重要规则"));
}

TEST(ClassifyText, ConcurrentClassificationsKeepTheirOwnScope) {
  std::vector<ScriptStep> steps;
  // Two threads of 20 calls each use up the 40 replies.
  for (int i = 0; i < 40; ++i) steps.push_back(ReplyStep(R"({"a": "b"})"));
  auto s = scripted(std::move(steps));
  ClassifyScope lark{{{"Orders", "customer", "Customers", "", "link"}}, "lark"};
  ClassifyScope notion{{{"Tasks", "project", "Projects", "", "link"}}, "notion"};
  // Uses EXPECT because a failed ASSERT would merely leave the lambda on that thread, not the
  // test.
  auto run = [&](const ClassifyScope& scope) {
    for (int i = 0; i < 20; ++i) {
      auto got = s.processor->ClassifyText(Context(), "t", {}, scope);
      EXPECT_TRUE(got);
    }
  };
  std::thread a(run, std::cref(lark));
  std::thread b(run, std::cref(notion));
  a.join();
  b.join();
  // Read after both joins, so the 40 prompts are complete.
  auto inputs = s.model->Inputs();
  ASSERT_EQ(inputs.size(), 40u);
  int lark_prompts = 0;
  for (const auto& in : inputs) {
    // The order of the prompts depends on how the threads interleave, so each is told apart by its
    // relation and not by its position. A prompt of one scope must hold nothing of the other.
    const std::string& p = in.at(0).content;
    bool is_lark = p.find("Orders.customer") != std::string::npos;
    if (is_lark) {
      ++lark_prompts;
      EXPECT_THAT(p, HasSubstr("## 飞书字段提示"));
      EXPECT_THAT(p, Not(HasSubstr("Tasks.project")));
      EXPECT_THAT(p, Not(HasSubstr("Notion")));
    } else {
      EXPECT_THAT(p, HasSubstr("- Tasks.project → Projects"));
      EXPECT_THAT(p, HasSubstr("## Notion 字段提示"));
      EXPECT_THAT(p, Not(HasSubstr("飞书")));
    }
  }
  // Together with the total of 40, this shows that 20 prompts belong to each scope.
  EXPECT_EQ(lark_prompts, 20);

  // The accessors still hold what was set.
  s.processor->SetPlatform("notion");
  s.processor->SetRelationships(notion.Relations);
  EXPECT_EQ(s.processor->Scope().Platform, "notion");
  EXPECT_EQ(s.processor->Scope().Relations, notion.Relations);
}

// The link stores "tblC", the second value of Customers and not its name. This lets the prompt
// test see the difference between the outline, which prints the stored value, and the summary,
// which prints names.
Schema suggestSchema() {
  Schema s;
  s.Name = "crm";
  FieldDef link{.Name = "客户", .Type = "link", .AutoCreated = true};
  link.LinkTable = "tblC";
  s.Tables = {{"Customers", "tblC", {{.Name = "名称", .Type = "text"}}},
              {"Orders", "tblO", {link}}};
  return s;
}

TEST(AnalyzeSchema, ReadsFencedAndBareArrays) {
  // "Table" checks that keys match without case, and "x": 1 that an unknown key is skipped before
  // its type is looked at. The missing field stays empty.
  const std::string array = R"([{"suggestion": "s", "reason": "r", "Table": "T", "x": 1}])";
  // The second reply has no fence and spaces around the array, so it takes the path that trims the
  // whole reply.
  for (const std::string& reply : {"```json\n" + array + "\n```", "  " + array + "\n"}) {
    auto s = scripted({ReplyStep(reply)});
    auto got = AnalyzeSchema(Context(), suggestSchema(), s.processor->GetLLM());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<SuggestResult>{{"s", "T", "", "r"}}));
  }
  // The empty table is left out, and the remaining keys keep the order suggestion, field, reason.
  EXPECT_EQ(ToJSON(SuggestResultToJSON({"s", "", "f", "r"})),
            R"({"suggestion":"s","field":"f","reason":"r"})");

  auto s = scripted({ReplyStep("null")});
  auto null = AnalyzeSchema(Context(), suggestSchema(), s.processor->GetLLM());
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_EQ(*null, std::nullopt);
  std::string prompt = promptOf(*s.model, 0);
  // One link gives one edge, seen from both ends: incoming for Customers and outgoing for Orders.
  EXPECT_THAT(prompt,
              HasSubstr("Schema:\nTable: Customers\n  - 名称 (text)\nTable: Orders\n"
                        "  - 客户 (link) [auto_created] → tblC\n\n\n关系：1 条边，2 个表\n"
                        "表连接摘要：\n- Table Customers: incoming=[Orders], outgoing=[]\n"
                        "- Table Orders: incoming=[], outgoing=[Customers]\n\n\n最多提供 3 条"));

  auto empty = scripted({ReplyStep("[]")});
  auto none = AnalyzeSchema(Context(), Schema{}, empty.processor->GetLLM());
  ASSERT_TRUE(none) << none.error().Message();
  // An empty list, unlike the nullopt for null above. The prompt is still sent for a schema
  // without tables, with both counts at 0.
  EXPECT_EQ(*none, std::vector<SuggestResult>{});
  EXPECT_THAT(promptOf(*empty.model, 0),
              HasSubstr("Schema:\n\n\n关系：0 条边，0 个表\n表连接摘要：\n\n\n最多"));
}

TEST(AnalyzeSchema, FailuresCarryTheReplyStart) {
  // 250 bytes are over the limit of 200, so 200 of them and the dots are expected.
  std::string prose(250, 'p');
  auto s = scripted({ReplyStep(prose)});
  auto got = AnalyzeSchema(Context(), suggestSchema(), s.processor->GetLLM());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("failed to parse LLM suggestions: "));
  EXPECT_THAT(got.error().Message(), HasSubstr("(response: " + std::string(200, 'p') + "...)"));

  // 199 ASCII bytes then a three-byte character: the cut keeps it whole or not at all.
  std::string wide = std::string(199, 'a') + "中" + std::string(60, 'b');
  auto w = scripted({ReplyStep(wide)});
  auto cut = AnalyzeSchema(Context(), suggestSchema(), w.processor->GetLLM());
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), HasSubstr("(response: " + std::string(199, 'a') + "...)"));

  auto none = AnalyzeSchema(Context(), suggestSchema(), nullptr);
  ASSERT_FALSE(none);
  // No "[llm_unavailable]" prefix here, unlike the processor's own errors.
  EXPECT_EQ(none.error().Message(), "LLM not available");

  // A failed call comes back with its message untouched: it gets neither the parse error's wording
  // nor a response excerpt.
  auto e = scripted({ErrorStep(Error("model down"))});
  EXPECT_EQ(AnalyzeSchema(Context(), suggestSchema(), e.processor->GetLLM()).error().Message(),
            "model down");
}

TEST(ExtractJSON, FirstFenceTrimmed) {
  // The second fence is ignored, and the spaces and line break around the object are trimmed.
  EXPECT_EQ(ExtractJSON("a ```json\n {\"x\":1} \n``` b ```[2]```"), "{\"x\":1}");
  // Without a json tag the body is still taken, and line breaks inside it stay.
  EXPECT_EQ(ExtractJSON("```\nline1\nline2\n```"), "line1\nline2");
  EXPECT_EQ(ExtractJSON("no fence"), "");
}

}  // namespace
}  // namespace vantrel::tmpl
