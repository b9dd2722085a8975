// How tool calls are shown to the user and named in the history: ordinary
// tools by their own name, member agents as an assignment to that member.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::agenttool {

struct ToolDisplay {
  std::string Name;
  std::string DisplayName;
  std::string Kind;  // "agent" for member-agent tools, "tool" otherwise
  std::string Target;
};

// Registers a member-agent tool; an empty display name falls back to the tool
// name without "agent_", in title case. An empty tool name does nothing.
void RegisterAgentToolDisplay(const std::string& tool_name, const std::string& display_name);

// The registered form, or (name, name, "tool", "") for any other tool.
ToolDisplay FormatToolDisplay(const std::string& tool_name);

// "data_analyst" -> "Data Analyst": words split at "_" and "-".
std::string TitleIdentifier(std::string_view text);

}  // namespace vantrel::agenttool
