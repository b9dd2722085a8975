// A shell-aware reading of a command line, enough to rate what it runs:
// quotes, backslash escapes, comments, the separators ; && || | & and line
// breaks, redirections, and the texts of $( ), backticks and <( ) >( ) that
// the shell runs as commands of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tools::command::shell {

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", "<", "<<", "<<<", ">&", "<&"
  std::string target;
};

struct SimpleCommand {
  std::vector<std::string> words;  // quotes and escapes removed
  std::vector<Redirect> redirects;
  // Texts the shell runs while it builds this command's words.
  std::vector<std::string> substitutions;
  bool background = false;     // ended by "&"
  bool pipes_to_next = false;  // ended by "|" or "|&"
};

// The simple commands of text in order; a parenthesised group or a brace
// block is read as the commands inside it.
std::vector<SimpleCommand> Parse(std::string_view text);

}  // namespace vantrel::tools::command::shell
