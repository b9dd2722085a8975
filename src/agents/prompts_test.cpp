/*
 * Checks the prompts of all personas in one table against the placeholders, heading and message
 * form each should have. A small scanner collects the names in braces, so a stray brace or an
 * unlisted variable fails the test. Further tests fill the templates with one set of values and
 * compare the fixed ending that three prompts share. A new persona needs a row in cases() to be
 * covered.
 */
#include <gtest/gtest.h>

#include <set>

#include "agents/analyst/prompt.h"
#include "agents/coder/prompt.h"
#include "agents/coordinator/prompt.h"
#include "agents/discussant/prompt.h"
#include "agents/generalist/prompt.h"
#include "agents/go_builder/prompt.h"
#include "agents/moderator/prompt.h"
#include "agents/researcher/prompt.h"
#include "agents/tasker/prompt.h"
#include "agents/visitor/prompt.h"

namespace vantrel::agents {
namespace {

namespace ak = platform::agentkit;

// Holds plain function pointers, so making the table builds no template; that happens when a test
// calls them.
struct PromptCase {
  std::string name;
  const ak::PromptTemplate& (*prompt)();
  std::string_view (*text)();
  std::string heading;                  // the first line
  std::set<std::string> placeholders;  // exactly these, no other brace
};

// The names in braces; false when a brace is not part of a "{name}".
bool placeholders(std::string_view text, std::set<std::string>& names) {
  // Letters and underscore may stand anywhere in a name, digits only after the first character.
  auto nameChar = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Matched closing braces are jumped over below, so one met here has no opener.
    if (text[i] == '}') return false;
    if (text[i] != '{') continue;
    size_t end = text.find('}', i);
    // Refuses an opener that is never closed, and the empty pair "{}".
    if (end == std::string_view::npos || end == i + 1) return false;
    // An inner "{" is no name character, so nested braces fail here too.
    for (size_t k = i + 1; k < end; ++k) {
      if (!nameChar(text[k], k == i + 1)) return false;
    }
    names.insert(std::string(text.substr(i + 1, end - i - 1)));
    // Moves to the closing brace, and the loop's ++i steps past it. In "x{os}" i is 1 and end is
    // 4, so "os" is stored and the scan is over.
    i = end;
  }
  return true;
}

// An empty heading, as for generalist, switches the first-line check off.
const std::vector<PromptCase>& cases() {
  static const std::vector<PromptCase> c = {
      {"coder", coder::Prompt, coder::PromptText, "# Role: 小码 - Molvane资深软件工程师",
       {"os_type", "os_arch", "workspace_dir"}},
      {"go_builder", go_builder::Prompt, go_builder::PromptText,
       "# Role: Tolbi - Molvane Go 脚本/独立工具构建专家", {}},
      {"researcher", researcher::Prompt, researcher::PromptText,
       "# Role: Researcher - Molvane情报搜索专家", {}},
      {"analyst", analyst::Prompt, analyst::PromptText,
       "# Role: 小析 (Xiao Xi) - Molvane数据分析专家", {"workspace_dir"}},
      {"generalist", generalist::Prompt, generalist::PromptText, "", {"os_type", "os_arch", "workspace_dir"}},
      {"coordinator", coordinator::Prompt, coordinator::PromptText, "# Coordinator — Molvane核心智能体",
       {"os_type", "os_arch", "workspace_dir"}},
      {"discussant", discussant::Prompt, discussant::PromptText,
       "# Role: 圆桌讨论者 (Roundtable Discussant)", {}},
      {"moderator", moderator::Prompt, moderator::PromptText,
       "# 角色：小议（Xiao Yi）— Molvane会议主持人", {}},
      {"tasker", tasker::Prompt, tasker::PromptText, "# 角色：Tasker — 自主后台任务执行器", {"workspace_dir"}},
      {"visitor", visitor::Prompt, visitor::PromptText, "## 角色设定", {"ssh_host", "ssh_username"}},
  };
  return c;
}

TEST(PersonaPromptTest, PlaceholdersAreExactlyTheGivenOnes) {
  for (const auto& c : cases()) {
    std::string text(c.text());
    std::set<std::string> found;
    EXPECT_TRUE(placeholders(text, found)) << c.name << ": a brace outside a placeholder";
    EXPECT_EQ(found, c.placeholders) << c.name;
    // Stops the test here, because the next lines read element 0.
    ASSERT_EQ(c.prompt().Messages().size(), 1u) << c.name;
    EXPECT_EQ(c.prompt().Messages()[0].role, ak::Role::System) << c.name;
    EXPECT_EQ(c.prompt().Messages()[0].content, text) << c.name;
    if (!c.heading.empty()) {
      // Without a line feed find gives npos, and substr then takes the whole text.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.heading) << c.name;
    }
  }
}

TEST(PersonaPromptTest, FormatWithTheStandardVariables) {
  // All personas get the same five values, so formatting has to accept variables that a prompt
  // does not use.
  const std::map<std::string, std::string> vars = {
      {"os_type", "linux"}, {"os_arch", "amd64"}, {"workspace_dir", "/ws"},
      {"ssh_host", "h.example"}, {"ssh_username", "ops"}};
  // These have no placeholders, so formatting must give back their text unchanged.
  const std::set<std::string> unchanged = {"go_builder", "researcher", "discussant", "moderator"};
  for (const auto& c : cases()) {
    auto out = c.prompt().Format(Context::Background(), vars);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    const std::string& got = (*out)[0].content;
    if (unchanged.count(c.name)) {
      EXPECT_EQ(got, c.text()) << c.name;
    }
    for (const auto& p : c.placeholders) {
      EXPECT_EQ(got.find("{" + p + "}"), std::string::npos) << c.name;
      // A vanished placeholder alone would also fit a dropped value, so the value itself must be
      // found. vars.at throws if a row lists a name that the map lacks.
      EXPECT_NE(got.find(vars.at(p)), std::string::npos) << c.name;
    }
  }
}

TEST(PersonaPromptTest, BackgroundSectionEndsThreePrompts) {
  const std::string line1 = "- 操作系统：{os_type} ({os_arch})\n- 工作目录：{workspace_dir}\n";
  const std::string note =
      "重要提示：此背景信息可能与你的任务相关，也可能不相关。除非与任务高度相关，否则你不应针对此背景信息进行回应。";
  const std::string head = "## 背景信息\n在回答用户问题时，你可以参考以下背景信息：\n";
  EXPECT_TRUE(std::string(coder::PromptText()).ends_with(head + line1 + note));
  EXPECT_TRUE(std::string(generalist::PromptText()).ends_with(head + line1 + note));
  // The coordinator has an empty line before the note, which the other two lack.
  EXPECT_TRUE(std::string(coordinator::PromptText()).ends_with(head + line1 + "\n" + note));
  // Stands in for the heading check that the table leaves out for this prompt.
  EXPECT_TRUE(std::string(generalist::PromptText()).starts_with("你是「Generalist」，一个通用执行助手"));
}

}  // namespace
}  // namespace vantrel::agents
