/*
 * Splits a shell command line into the simple commands it would run, with quotes removed,
 * redirections set apart and substitutions kept as unparsed strings. One cursor, i_, moves over
 * the text: step() handles one construct at a time and gathers characters in word_, endWord()
 * files that as a word or as the target of pending_op_, and endCommand() moves the finished cur_
 * to out_. Here-documents are noted when their delimiter word ends and read after the line break,
 * once their command is in out_. Unterminated quotes and parentheses run to the end of the text
 * instead of failing.
 */
#include "tools/command/shell_parse.h"

namespace vantrel::tools::command::shell {
namespace {

// Newline is left out because it ends a command and starts the here-document bodies, while these
// only end a word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// "$" followed by one of these is a parameter expansion.
bool startsParameter(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-';
}

// Ends a reserved word "{" or "}" when it stands alone.
bool endsReservedWord(std::string_view t, size_t at) {
  if (at >= t.size()) return true;
  char c = t[at];
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' || c == '(';
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::vector<SimpleCommand> Run() {
    while (i_ < t_.size()) step();
    endCommand(false, false);
    return std::move(out_);
  }

 private:
  // Past the end this gives '\0', which matches none of the characters compared with it, so
  // callers need no bounds check.
  char peek(size_t ahead = 1) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }

  void endWord() {
    // Tests the flag and not word_.empty(), so that '' and "" still count as words.
    if (!in_word_) return;
    if (!pending_op_.empty()) {
      if (pending_op_ == "<<") {
        // cur_ is not in out_ yet, so these are the positions it and its redirect are about to
        // take. The redirect makes cur_ non-empty, so endCommand() is sure to push it.
        heredocs_.push_back({out_.size(), cur_.redirects.size(), word_, strip_tabs_, word_quoted_});
      }
      cur_.redirects.push_back({pending_op_, word_, word_dynamic_, ""});
      pending_op_.clear();
    } else {
      // Both vectors grow together, so dynamic[n] describes words[n].
      cur_.words.push_back(word_);
      cur_.dynamic.push_back(word_dynamic_);
    }
    word_.clear();
    in_word_ = false;
    word_dynamic_ = false;
    word_quoted_ = false;
  }

  // The bodies of the here-documents opened on the line just ended, from i_.
  void readHeredocs() {
    for (const auto& h : heredocs_) {
      std::string body;
      while (i_ < t_.size()) {
        size_t end = t_.find('\n', i_);
        if (end == std::string_view::npos) end = t_.size();
        std::string_view line = t_.substr(i_, end - i_);
        i_ = end + 1;
        // cmp serves only the delimiter test; the body keeps the line as written.
        std::string_view cmp = line;
        if (h.strip) {
          while (!cmp.empty() && cmp[0] == '\t') cmp.remove_prefix(1);
        }
        if (!cmp.empty() && cmp.back() == '\r') cmp.remove_suffix(1);
        if (cmp == h.delimiter) break;
        body.append(line);
        body.push_back('\n');
      }
      if (h.command >= out_.size() || h.redirect >= out_[h.command].redirects.size()) continue;
      SimpleCommand& cmd = out_[h.command];
      cmd.redirects[h.redirect].body = body;
      // An unquoted delimiter leaves the body open to expansions.
      if (!h.quoted) {
        // Quotes mean nothing in a here-document body, so a second parser looks only for
        // substitutions: a body of "$(date)" adds "date" to the command.
        for (auto& sub : Parser(body).substitutionsOnly()) cmd.substitutions.push_back(sub);
      }
    }
    heredocs_.clear();
  }

  // The texts of $( ) and backticks in t_, read as inside double quotes.
  std::vector<std::string> substitutionsOnly() {
    while (i_ < t_.size()) {
      if (t_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (!expansion()) ++i_;
    }
    return std::move(cur_.substitutions);
  }

  void endCommand(bool background, bool pipe) {
    endWord();
    if (!pending_op_.empty()) {
      // An operator with no target, as in "ls > ;", is kept with an empty one.
      cur_.redirects.push_back({pending_op_, ""});
      pending_op_.clear();
    }
    bool empty = cur_.words.empty() && cur_.redirects.empty() && cur_.substitutions.empty();
    if (!empty) {
      cur_.background = background;
      cur_.pipes_to_next = pipe;
      out_.push_back(std::move(cur_));
    } else if ((background || pipe) && !out_.empty()) {
      // "( a ) &" and "( a ) | b": the group's last command carries it.
      if (background) out_.back().background = true;
      if (pipe) out_.back().pipes_to_next = true;
    }
    cur_ = SimpleCommand{};
  }

  // The text up to the parenthesis that closes one already opened at i_ (on
  // the character after it); i_ ends past the closing one.
  std::string captureParens() {
    size_t start = i_;
    // Quoted text and escapes are skipped whole, so their parentheses do not count: in $(echo ")")
    // the inner text is echo ")".
    int depth = 1;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        size_t end = t_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? t_.size() : end + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        ++i_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        std::string inner(t_.substr(start, i_ - start));
        ++i_;
        return inner;
      }
      ++i_;
    }
    return std::string(t_.substr(start));
  }

  // A backquoted command from the character after the opening backquote.
  std::string captureBackquote() {
    std::string inner;
    while (i_ < t_.size() && t_[i_] != '`') {
      if (t_[i_] == '\\' && i_ + 1 < t_.size() &&
          (t_[i_ + 1] == '`' || t_[i_ + 1] == '\\' || t_[i_ + 1] == '$')) {
        // Removes one level of escaping, so a nested \`x\` becomes `x` and can be parsed again as
        // a substitution.
        inner.push_back(t_[i_ + 1]);
        i_ += 2;
        continue;
      }
      inner.push_back(t_[i_++]);
    }
    ++i_;
    return inner;
  }

  // "$(...)", "`...`" or "${...}" at i_; false when none starts here.
  bool expansion() {
    char c = t_[i_];
    // "$NAME" only sets the flag. The function goes on to return false, and the caller copies the
    // "$" and the name one character at a time.
    if (c == '$' && startsParameter(peek())) word_dynamic_ = true;
    if (c == '$' && peek() == '(') {
      size_t start = i_;
      i_ += 2;
      cur_.substitutions.push_back(captureParens());
      word_.append(t_.substr(start, i_ - start));
      in_word_ = true;
      word_dynamic_ = true;
      return true;
    }
    if (c == '`') {
      size_t start = i_;
      ++i_;
      cur_.substitutions.push_back(captureBackquote());
      word_.append(t_.substr(start, i_ - start));
      in_word_ = true;
      word_dynamic_ = true;
      return true;
    }
    if (c == '$' && peek() == '{') {
      size_t end = t_.find('}', i_);
      end = end == std::string_view::npos ? t_.size() : end + 1;
      word_.append(t_.substr(i_, end - i_));
      i_ = end;
      in_word_ = true;
      word_dynamic_ = true;
      return true;
    }
    return false;
  }

  void doubleQuoted() {
    ++i_;
    in_word_ = true;
    word_quoted_ = true;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_];
      if (c == '\\' && i_ + 1 < t_.size()) {
        char n = t_[i_ + 1];
        if (n == '\n') {
          i_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          word_.push_back(n);
          i_ += 2;
        } else {
          word_.push_back(c);
          ++i_;
        }
        continue;
      }
      if (expansion()) continue;
      word_.push_back(c);
      ++i_;
    }
    ++i_;
  }

  // $'...': backslash escapes; the escaped character stands for itself
  // except the usual letters.
  void ansiQuoted() {
    i_ += 2;
    in_word_ = true;
    word_quoted_ = true;
    while (i_ < t_.size() && t_[i_] != '\'') {
      if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
        char n = t_[i_ + 1];
        word_.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
        i_ += 2;
        continue;
      }
      word_.push_back(t_[i_++]);
    }
    ++i_;
  }

  void redirect() {
    // A descriptor number right before the operator belongs to it.
    if (in_word_ && pending_op_.empty() &&
        word_.find_first_not_of("0123456789") == std::string::npos) {
      // In "2>/dev/null" the gathered "2" is dropped here; endWord() would otherwise file it as an
      // argument.
      word_.clear();
      in_word_ = false;
    }
    endWord();
    // Longer operators come before their own prefixes, since the first match wins: with "<<" ahead
    // of "<<<", a here-string would be read as a here-document.
    static constexpr std::string_view kOps[] = {"<<<", "&>>", "<<-", ">>", ">|", ">&",
                                                "<&",  "<>",  "<<",  "&>", ">",  "<"};
    for (std::string_view op : kOps) {
      if (t_.substr(i_, op.size()) == op) {
        pending_op_ = std::string(op == "<<-" ? "<<" : op);
        strip_tabs_ = op == "<<-";
        i_ += op.size();
        return;
      }
    }
    ++i_;
  }

  void step() {
    char c = t_[i_];
    if (c == '\\') {
      if (peek() == '\n') {
        i_ += 2;
        return;
      }
      if (i_ + 1 < t_.size()) word_.push_back(t_[i_ + 1]);
      in_word_ = true;
      word_quoted_ = true;
      i_ += 2;
      return;
    }
    if (c == '\'') {
      size_t end = t_.find('\'', i_ + 1);
      if (end == std::string_view::npos) end = t_.size();
      // Copied without calling expansion(), so a "$" in single quotes never marks the word
      // dynamic.
      word_.append(t_.substr(i_ + 1, end - i_ - 1));
      in_word_ = true;
      word_quoted_ = true;
      i_ = end + 1;
      return;
    }
    if (c == '"') return doubleQuoted();
    if (c == '$' && peek() == '\'') return ansiQuoted();
    // Must come before the redirect test further down, which would take the "<" of "<(ls)" as an
    // operator.
    if ((c == '<' || c == '>') && peek() == '(' && !in_word_ && pending_op_.empty()) {
      size_t start = i_;
      i_ += 2;
      cur_.substitutions.push_back(captureParens());
      word_.append(t_.substr(start, i_ - start));
      in_word_ = true;
      return;
    }
    if (expansion()) return;
    // Only at the start of a word, so "a#b" stays whole. The newline is left for the next step(),
    // which needs it to end the command and read here-documents.
    if (c == '#' && !in_word_) {
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      return;
    }
    if (isBlank(c)) {
      endWord();
      ++i_;
      return;
    }
    if (c == '\n' || c == ';') {
      // The order matters: the command has to be in out_ and i_ past the newline before
      // readHeredocs() looks up its indices and reads the first body line.
      endCommand(false, false);
      ++i_;
      if (c == '\n') readHeredocs();
      return;
    }
    if (c == '&') {
      if (peek() == '&') {
        endCommand(false, false);
        i_ += 2;
      } else if (peek() == '>') {
        redirect();
      } else {
        endCommand(true, false);
        ++i_;
      }
      return;
    }
    if (c == '|') {
      if (peek() == '|') {
        endCommand(false, false);
        i_ += 2;
      } else {
        endCommand(false, true);
        i_ += peek() == '&' ? 2 : 1;
      }
      return;
    }
    if (c == '(' || c == ')') {
      endCommand(false, false);
      ++i_;
      return;
    }
    // "{}", as in "find -exec rm {} +", is not a reserved word because "}" follows the brace
    // directly, so it stays an argument.
    if ((c == '{' || c == '}') && !in_word_ && endsReservedWord(t_, i_ + 1)) {
      endCommand(false, false);
      ++i_;
      return;
    }
    if (c == '<' || c == '>') return redirect();
    word_.push_back(c);
    in_word_ = true;
    ++i_;
  }

  // A view, so the text must outlive the parser; the results hold their own strings.
  std::string_view t_;
  size_t i_ = 0;
  std::vector<SimpleCommand> out_;
  SimpleCommand cur_;
  std::string word_;
  bool in_word_ = false;
  std::string pending_op_;
  bool word_dynamic_ = false;
  bool word_quoted_ = false;
  bool strip_tabs_ = false;
  struct Heredoc {
    size_t command;   // index in out_ of the command it belongs to
    size_t redirect;  // index among its redirects
    std::string delimiter;
    bool strip;   // "<<-": leading tabs do not count
    bool quoted;  // no expansion in the body
  };
  std::vector<Heredoc> heredocs_;
};

}  // namespace

std::vector<SimpleCommand> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace vantrel::tools::command::shell
