// A shell-aware reading of a command line, enough to rate what it runs:
// quotes, backslash escapes, comments, the separators ; && || | & and line
// breaks, redirections, and the texts of $( ), backticks and <( ) >( ) that
// the shell runs as commands of their own, and here-documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tools::command::shell {

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", "<", "<<", "<<<", ">&", "<&"
  std::string target;
  bool dynamic = false;  // the target holds an expansion
  std::string body;      // "<<": the here-document's lines
};

struct SimpleCommand {
  std::vector<std::string> words;  // quotes and escapes removed
  // Per word: it holds an expansion ($NAME, ${...}, $(...), `...`) that the
  // shell fills in at run time; a "$" from single quotes is no expansion.
  std::vector<bool> dynamic;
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
