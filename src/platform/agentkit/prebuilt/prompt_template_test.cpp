/*
 * Checks the brace formatter with a table of texts and exact error messages, then the message
 * template built on it, and last the language switch of the built-in texts. The error cases
 * compare whole strings, so byte offsets and the quoted placeholder are part of what is tested.
 */
#include "platform/agentkit/prebuilt/prompt_template.h"

#include <gtest/gtest.h>

#include "platform/agentkit/prebuilt/builtin_texts.h"
#include "platform/agentkit/prebuilt/language.h"

namespace vantrel::platform::agentkit {
namespace {

TEST(PromptTemplate, FormatsPlaceholdersAndReportsEachError) {
  const std::map<std::string, std::string> vars = {
      {"os_type", "windows"}, {"os_arch", "amd64"}, {"workspace_dir", "C:\\w {x}"}};
  struct Case {
    std::string text;
    std::string want;  // formatted text when err is empty
    std::string err;
  };
  // Offsets count bytes from zero. In "{os_type}}" the placeholder takes bytes 0 to 8, which
  // leaves the stray brace at 9. In "{{{os_type}}}" the outer pairs become single braces around
  // the value.
  const Case cases[] = {
      {"系统：{os_type} ({os_arch})", "系统：windows (amd64)", ""},
      // A value is inserted as is, braces in it included.
      {"dir={workspace_dir}", "dir=C:\\w {x}", ""},
      {"{{x}} and {{{os_type}}}", "{x} and {windows}", ""},
      {"no placeholders", "no placeholders", ""},
      {"", "", ""},
      {"ab {os_type", "", "unclosed '{' at byte 3"},
      {"ab } cd", "", "unexpected '}' at byte 3"},
      {"{os_type}}", "", "unexpected '}' at byte 9"},
      {"{unknown}", "", "missing value for {unknown}"},
      {"example: {\"a\":1}", "", "invalid placeholder {\"a\":1}"},
      {"{}", "", "invalid placeholder {}"},
      {"{9lives}", "", "invalid placeholder {9lives}"},
      {"{os type}", "", "invalid placeholder {os type}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = FormatBraces(c.text, vars);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // On an unexpected success the formatted text is printed to show what was accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(PromptTemplate, FormatsEveryMessageAndKeepsTheOtherFields) {
  ChatMessage system;
  system.role = Role::System;
  system.content = "os={os_type}";
  system.name = "persona";
  ChatMessage user;
  user.role = Role::User;
  user.content = "{{literal}}";
  PromptTemplate tmpl({system, user});

  auto got = tmpl.Format(Context::Background(), {{"os_type", "linux"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].content, "os=linux");
  EXPECT_EQ((*got)[0].role, Role::System);
  EXPECT_EQ((*got)[0].name, "persona");
  EXPECT_EQ((*got)[1].content, "{literal}");
  // The template itself is untouched and can be formatted again.
  EXPECT_EQ(tmpl.Messages()[0].content, "os={os_type}");

  // With no values the first message already fails. The second needs none, but no partial list is
  // returned.
  auto bad = tmpl.Format(Context::Background(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "missing value for {os_type}");
}

TEST(Language, SwitchesTheBuiltinTexts) {
  // The language outlives this test, so it is saved here and put back at the end; otherwise later
  // tests in the same process would see Chinese texts.
  const Language saved = GetLanguage();
  SetLanguage(Language::English);
  // The texts come back as raw format strings; the speaker's name is filled in by the loop agent.
  EXPECT_EQ(GetBuiltinText(BuiltinText::kLoopContributionHeader), "[{} says]");
  SetLanguage(Language::Chinese);
  EXPECT_EQ(GetLanguage(), Language::Chinese);
  EXPECT_EQ(GetBuiltinText(BuiltinText::kLoopContributionHeader), "【{} 发言】");
  // An explicit language wins over the current one.
  EXPECT_EQ(GetBuiltinText(BuiltinText::kSkillParamDescription, Language::English),
            "The name of the skill to load.");
  SetLanguage(saved);
}

}  // namespace
}  // namespace vantrel::platform::agentkit
