#include "agenttool/display.h"

#include <gtest/gtest.h>

namespace vantrel::agenttool {
namespace {

TEST(ToolDisplayTest, RegisteredAndPlainTools) {
  RegisterAgentToolDisplay("agent_data_analyst", "");
  RegisterAgentToolDisplay("agent_helper", "小码");
  RegisterAgentToolDisplay("agent_CODE-review", "");
  RegisterAgentToolDisplay("", "nobody");

  struct Case {
    std::string tool, display, kind, target;
  };
  const Case cases[] = {
      {"file_read", "file_read", "tool", ""},
      {"agent_data_analyst", "指派给 Data Analyst", "agent", "Data Analyst"},
      {"agent_helper", "指派给 小码", "agent", "小码"},
      {"agent_CODE-review", "指派给 Code Review", "agent", "Code Review"},
      {"", "", "tool", ""},
  };
  for (const auto& c : cases) {
    ToolDisplay d = FormatToolDisplay(c.tool);
    EXPECT_EQ(d.Name, c.tool);
    EXPECT_EQ(d.DisplayName, c.display) << c.tool;
    EXPECT_EQ(d.Kind, c.kind) << c.tool;
    EXPECT_EQ(d.Target, c.target) << c.tool;
  }

  // A later registration replaces the earlier one.
  RegisterAgentToolDisplay("agent_helper", "小助");
  EXPECT_EQ(FormatToolDisplay("agent_helper").Target, "小助");
}

TEST(ToolDisplayTest, TitleIdentifierSplitsAtSeparators) {
  EXPECT_EQ(TitleIdentifier("__data--analyst_"), "Data Analyst");
  EXPECT_EQ(TitleIdentifier("HTML"), "Html");
  EXPECT_EQ(TitleIdentifier(""), "");
}

}  // namespace
}  // namespace vantrel::agenttool
