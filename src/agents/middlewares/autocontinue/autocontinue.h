// Continues replies that stopped early: one cut at the output limit, or a
// short lead-in ending in a colon with no tool call after it. The hook
// appends a call of the internal tool "continue_output" whose result is a
// continuation prompt, so the model is called again and carries on.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/message.h"

namespace vantrel::agents::middlewares::autocontinue {

namespace ak = platform::agentkit;

inline constexpr const char* kContinueToolName = "continue_output";

// Continues in a row: cut replies are continued while fewer than this many
// came before, lead-ins while fewer than kMaxDanglingContinues.
inline constexpr int kMaxContinues = 3;
inline constexpr int kMaxDanglingContinues = 2;

extern const char* const kTextTruncatedPrompt;
extern const char* const kToolCallsTruncatedPrompt;  // fmt: the tool names
extern const char* const kToolCallsRepairedPrompt;   // fmt: the tool names
extern const char* const kToolCallsResendPrompt;     // fmt: the dropped calls' names
extern const char* const kDanglingLeadInPrompt;

struct continueToolInput {
  std::string Prompt;
};

// Fails when the tool cannot be made.
Result<ak::Ptr<ak::AgentHooks>> NewHandler();

// The examination of the reply (the last message); changes it in place.
void afterChatModel(ak::AgentState& state);

bool isTruncated(const ak::ChatMessage& msg);
bool isDanglingLeadIn(const ak::ChatMessage& msg);
// Continue results and continue calls in a row at the end of the list.
int countRecentContinues(const std::vector<ak::ChatMessage>& messages);
// Whether a cut call of the tool may run on repaired arguments: only tools
// that change nothing, since a closed-off path or command can name something
// else than was meant.
bool mayRunRepaired(const std::string& tool_name);
// Closes the strings, arrays and objects a cut JSON text left open.
std::string repairJSON(std::string_view text);
// Drops what cannot end a closed structure: trailing separators and a cut
// key or first element.
std::string trimTrailingJSONGarbage(std::string text);

}  // namespace vantrel::agents::middlewares::autocontinue

namespace vantrel::platform::agentkit {
template <>
struct Params<agents::middlewares::autocontinue::continueToolInput> {
  static constexpr auto fields =
      std::tuple{Member(&agents::middlewares::autocontinue::continueToolInput::Prompt, "prompt",
                        "The continuation prompt to return")};
};
}  // namespace vantrel::platform::agentkit
