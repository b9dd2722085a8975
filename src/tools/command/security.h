// Risk rating of shell commands: a fixed set of substring rules over the
// lower-cased text, applied to every command of a chain, and rules over the
// commands as the shell reads them (quotes, escapes, nesting and wrappers
// undone), so that no spelling rates lower than the command it runs.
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

// Where a command runs: the folder it starts in, and the folders it may change
// without asking (the workspace and the temporary folder). A change to any
// other path is dangerous.
struct ShellContext {
  std::string work_dir;               // "": not known
  std::vector<std::string> writable;  // absolute folders
  bool local = true;                  // paths name this machine's files (symlinks are resolved)

  // Commands that start in the workspace and may change it and the temporary folder.
  static ShellContext Workspace(std::string workspace);
  // Another machine's shell, started in the remote user's home folder:
  // nothing else is known of its folders, so every removal or move counts as
  // outside, other changes only of the system's and the user's start-up,
  // history, git and SSH files (relative paths being under home).
  static ShellContext Remote();
};

// Rates a whole command line by its worst reading: the highest level found by
// the substring rules or by the parsed form wins; on a tie the substring
// rules' wording stays.
SecurityEvaluation evaluateSecurity(std::string_view command, const ShellContext& where);
// The same with the process's current folder as the workspace.
SecurityEvaluation evaluateSecurity(std::string_view command);
// Rates one command (no splitting).
SecurityEvaluation evaluateSingleCommand(std::string_view text);
// The commands of a chain: split at "&&", ";", "|" and line breaks outside
// quotes; each part trimmed.
std::vector<std::string> splitShellCommands(std::string_view command);

}  // namespace vantrel::tools::command
