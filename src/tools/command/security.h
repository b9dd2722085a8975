// Risk rating of shell commands: a fixed set of substring rules over the
// lower-cased text, applied to every command of a chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tools::command {

enum SecurityLevel : int {
  LevelSafe = 0,
  LevelMedium = 1,
  LevelDangerous = 2,
};

struct SecurityEvaluation {
  SecurityLevel Level = LevelSafe;
  std::string Description;
  std::vector<std::string> Risks;
};

// "安全", "中等", "危险"; "未知" for any other value.
std::string securityLevelName(int level);

// Rates a whole command line: the first command of the highest level wins,
// and the scan stops at the first dangerous one.
SecurityEvaluation evaluateSecurity(std::string_view command);
// Rates one command (no splitting).
SecurityEvaluation evaluateSingleCommand(std::string_view text);
// The commands of a chain: split at "&&", ";", "|" and line breaks outside
// quotes; each part trimmed.
std::vector<std::string> splitShellCommands(std::string_view command);

}  // namespace vantrel::tools::command
