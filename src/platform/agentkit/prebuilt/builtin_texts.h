// The one table of the prebuilt composites' own texts, in both languages.
// Texts with "{}" are fmt formats; their arguments are named beside each id.
#pragma once

#include <optional>
#include <string_view>

#include "platform/agentkit/prebuilt/language.h"

namespace vantrel::platform::agentkit {

enum class BuiltinText {
  kSummaryInstruction,
  kSummaryTranscriptIntro,
  kPatcherPlaceholder,  // {tool name}, {call id}
  kSkillsHeader,
  kSkillToolDescription,
  kSkillParamDescription,
  kSkillResult,             // {base directory}, {content}
  kSkillLoadFailed,         // {name}, {error}
  kLoopContributionHeader,  // {agent name}
  kDeepIntro,
  kDeepTodosSection,
  kDeepTaskSection,
  kWriteTodosDescription,
  kWriteTodosParamTodos,
  kWriteTodosParamContent,
  kWriteTodosParamStatus,
  kWriteTodosResult,  // {todo list as JSON}
  kTaskDescription,   // {"- name: description" lines}
  kTaskParamSubagentType,
  kTaskParamDescription,
  kTaskUnknownType,  // {requested type}, {available names}
  kGeneralPurposeDescription,
  kGeneralPurposeInstruction,
};

// The text in the given language, or in the current one (GetLanguage()).
std::string_view GetBuiltinText(BuiltinText id, std::optional<Language> language = std::nullopt);

}  // namespace vantrel::platform::agentkit
