/*
 * Splits source text into coloured tokens and prints them with 24-bit terminal colour codes. A
 * language name picks one of three lexers: a table-driven one for programming languages, and
 * line-based ones for YAML and diffs; an unknown name gives one plain token. The lexers only cut
 * and label, so the token texts joined together give the input back byte for byte. A theme is then
 * flattened into one escape sequence per token kind, with kinds it doesn't style borrowing from
 * their parent, and the formatter wraps each line of each token in that sequence.
 */
#include "platform/markdown/highlight.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace vantrel::platform::markdown {

namespace {

using K = TokenKind;

// One step up the tree of kinds, used when a theme has no style for a kind. Each chain ends at
// Text: StringEscape goes to String, then Literal, then Text. Text is its own parent, so a caller
// that loops must stop there itself. A new kind not listed here falls straight to Text.
K parentOf(K k) {
  switch (k) {
    case K::CommentPreproc:
      return K::Comment;
    case K::KeywordReserved:
    case K::KeywordNamespace:
    case K::KeywordType:
    case K::KeywordConstant:
      return K::Keyword;
    case K::NameBuiltin:
    case K::NameTag:
    case K::NameAttribute:
    case K::NameClass:
    case K::NameConstant:
    case K::NameDecorator:
    case K::NameException:
    case K::NameFunction:
    case K::NameOther:
    case K::NameVariable:
      return K::Name;
    case K::LiteralDate:
    case K::Number:
    case K::String:
      return K::Literal;
    case K::StringEscape:
      return K::String;
    default:
      return K::Text;
  }
}

// With escapes, a backslash and the character after it form a separate token and can't close the
// string. Without multiline, an unclosed string stops before the newline, so a stray quote colours
// at most the rest of its line.
struct stringRule {
  std::string open, close;
  bool escapes = true;
  bool multiline = false;
};

// Everything lexGeneric needs to know about one language. Built once by the functions below and
// only read afterwards.
struct language {
  std::vector<std::string> line_comments;
  std::vector<std::pair<std::string, std::string>> block_comments;
  // Tried in order, and the first rule whose opening matches wins, so a longer opening must stand
  // before a shorter one that it begins with.
  std::vector<stringRule> strings;
  std::unordered_map<std::string, K> words;  // keywords, constants, types, builtins
  // Words are lowered before the lookup, so with this set the entries of words, class_after and
  // func_after must be in lower case.
  bool ignore_case = false;
  bool preproc_hash = false;                    // a line starting with # is a preprocessor line
  bool decorators = false;                      // @name
  bool variables = false;                       // $name, ${name}
  bool keys = false;                            // a string or word followed by ':' is a key
  // "-" alone is special: it may continue a word but not start one, so a shell option's dash stays
  // an operator.
  std::string ident_extra;                      // characters besides letters, digits, '_'
  // Looked up only for words that are also in the words table; an entry missing there has no
  // effect. The same holds for func_after.
  std::unordered_set<std::string> class_after;  // the word after these names a type
  std::unordered_set<std::string> func_after;   // the word after these names a function
  bool calls = true;                            // a word before '(' is a function
};

// A word added twice keeps the kind of the later call.
void addWords(language& l, K kind, std::initializer_list<const char*> ws) {
  for (const char* w : ws) l.words[w] = kind;
}

language pythonLang() {
  language l;
  l.line_comments = {"#"};
  // The triple quotes come first. Were the single ones ahead, the opening of a triple-quoted
  // string would be read as an empty string followed by the start of another.
  l.strings = {{"\"\"\"", "\"\"\"", true, true},
               {"'''", "'''", true, true},
               {"\"", "\"", true, false},
               {"'", "'", true, false}};
  addWords(l, K::Keyword,
           {"and",   "as",     "assert", "async",  "await",    "break",   "class", "continue",
            "def",   "del",    "elif",   "else",   "except",   "finally", "for",   "global",
            "if",    "in",     "is",     "lambda", "nonlocal", "not",     "or",    "pass",
            "raise", "return", "try",    "while",  "with",     "yield",   "match", "case"});
  addWords(l, K::KeywordNamespace, {"import", "from"});
  addWords(l, K::KeywordConstant, {"True", "False", "None"});
  addWords(l, K::NameBuiltin,
           {"print",  "len",   "range", "int",        "str",       "float", "list", "dict",
            "set",    "tuple", "open",  "isinstance", "enumerate", "zip",   "map",  "filter",
            "sorted", "sum",   "min",   "max",        "abs",       "any",   "all",  "super",
            "self",   "bool",  "bytes", "type",       "object"});
  l.decorators = true;
  l.class_after = {"class"};
  l.func_after = {"def"};
  return l;
}

// Serves both C and C++, whose names are aliases of the same entry, so C code also gets the C++
// keywords coloured.
language cLang() {
  language l;
  l.line_comments = {"//"};
  l.block_comments = {{"/*", "*/"}};
  l.strings = {{"\"", "\"", true, false}, {"'", "'", true, false}};
  addWords(l, K::Keyword,
           {"break",
            "case",
            "continue",
            "default",
            "do",
            "else",
            "for",
            "goto",
            "if",
            "return",
            "switch",
            "while",
            "sizeof",
            "typedef",
            "static",
            "extern",
            "const",
            "volatile",
            "inline",
            "register",
            "restrict",
            "struct",
            "union",
            "enum",
            "class",
            "public",
            "private",
            "protected",
            "virtual",
            "override",
            "final",
            "template",
            "typename",
            "new",
            "delete",
            "try",
            "catch",
            "throw",
            "operator",
            "friend",
            "explicit",
            "constexpr",
            "consteval",
            "noexcept",
            "static_cast",
            "dynamic_cast",
            "reinterpret_cast",
            "const_cast",
            "co_await",
            "co_return",
            "co_yield",
            "mutable",
            "concept",
            "requires",
            "decltype",
            "alignas",
            "alignof",
            "this"});
  addWords(l, K::KeywordNamespace, {"namespace", "using", "import", "module"});
  addWords(l, K::KeywordType,
           {"int",      "char",     "void",    "float",   "double",   "long",
            "short",    "unsigned", "signed",  "bool",    "auto",     "size_t",
            "int8_t",   "int16_t",  "int32_t", "int64_t", "uint8_t",  "uint16_t",
            "uint32_t", "uint64_t", "wchar_t", "char8_t", "char16_t", "char32_t"});
  addWords(l, K::KeywordConstant, {"true", "false", "nullptr", "NULL"});
  l.preproc_hash = true;
  l.class_after = {"class", "struct", "union", "enum"};
  return l;
}

language goLang() {
  language l;
  l.line_comments = {"//"};
  l.block_comments = {{"/*", "*/"}};
  // The backquoted string is raw: backslashes are ordinary characters and it may span lines.
  l.strings = {{"\"", "\"", true, false}, {"`", "`", false, true}, {"'", "'", true, false}};
  addWords(l, K::Keyword,
           {"break",       "case",   "chan",   "const",  "continue", "default", "defer",     "else",
            "fallthrough", "for",    "func",   "go",     "goto",     "if",      "interface", "map",
            "range",       "return", "select", "struct", "switch",   "type",    "var"});
  addWords(l, K::KeywordNamespace, {"package", "import"});
  addWords(l, K::KeywordType,
           {"bool", "byte",  "complex64", "complex128", "error",  "float32", "float64",
            "int",  "int8",  "int16",     "int32",      "int64",  "rune",    "string",
            "uint", "uint8", "uint16",    "uint32",     "uint64", "uintptr", "any"});
  addWords(l, K::KeywordConstant, {"true", "false", "nil", "iota"});
  addWords(l, K::NameBuiltin,
           {"append", "cap", "close", "copy", "delete", "len", "make", "new", "panic", "print",
            "println", "recover", "min", "max", "clear"});
  l.class_after = {"type"};
  // For a method such as func (s *S) Run(), the "(" cancels the pending function name, and Run is
  // coloured by the rule for a word before "(" instead.
  l.func_after = {"func"};
  return l;
}

language jsLang() {
  language l;
  l.line_comments = {"//"};
  l.block_comments = {{"/*", "*/"}};
  // A template literal is one string across lines; a ${...} part inside it is not lexed
  // separately.
  l.strings = {{"\"", "\"", true, false}, {"'", "'", true, false}, {"`", "`", true, true}};
  addWords(l, K::Keyword,
           {"async",    "await",      "break",     "case",   "catch",     "class",      "const",
            "continue", "debugger",   "default",   "delete", "do",        "else",       "extends",
            "finally",  "for",        "function",  "if",     "in",        "instanceof", "let",
            "new",      "of",         "return",    "static", "super",     "switch",     "this",
            "throw",    "try",        "typeof",    "var",    "void",      "while",      "with",
            "yield",    "implements", "interface", "enum",   "abstract",  "declare",    "readonly",
            "private",  "public",     "protected", "as",     "satisfies", "keyof",      "type"});
  addWords(l, K::KeywordNamespace, {"import", "export", "from", "namespace", "module", "require"});
  addWords(
      l, K::KeywordType,
      {"string", "number", "boolean", "any", "unknown", "never", "object", "bigint", "symbol"});
  addWords(l, K::KeywordConstant, {"true", "false", "null", "undefined", "NaN", "Infinity"});
  addWords(l, K::NameBuiltin,
           {"console", "window", "document", "Math", "JSON", "Promise", "Array", "Object", "String",
            "Number", "Boolean", "Map", "Set", "Error", "Date", "RegExp"});
  // Lets "$" start a word as well as continue it, so $el is a single name.
  l.ident_extra = "$";
  l.decorators = true;
  l.class_after = {"class", "interface", "type", "enum"};
  l.func_after = {"function"};
  return l;
}

language jsonLang() {
  language l;
  // Comments are recognised because jsonc and json5 share this entry.
  l.line_comments = {"//"};
  l.block_comments = {{"/*", "*/"}};
  l.strings = {{"\"", "\"", true, false}};
  addWords(l, K::KeywordConstant, {"true", "false", "null"});
  l.keys = true;
  l.calls = false;
  return l;
}

language shellLang() {
  language l;
  l.line_comments = {"#"};
  // Single quotes take backslashes literally, double quotes don't; both may run over several
  // lines.
  l.strings = {{"\"", "\"", true, true}, {"'", "'", false, true}};
  addWords(l, K::Keyword,
           {"if",    "then",     "else",  "elif",   "fi",       "for",      "while",  "until",
            "do",    "done",     "case",  "esac",   "in",       "function", "select", "return",
            "break", "continue", "local", "export", "readonly", "declare",  "time"});
  addWords(l, K::NameBuiltin,
           {"echo", "cd",   "printf", "read", "set",  "unset", "shift", "source", "exit",  "test",
            "eval", "exec", "trap",   "wait", "kill", "pwd",   "alias", "true",   "false", "type"});
  l.variables = true;
  // Keeps a command name such as apt-get together as one word.
  l.ident_extra = "-";
  l.calls = false;
  return l;
}

language sqlLang() {
  language l;
  l.line_comments = {"--"};
  l.block_comments = {{"/*", "*/"}};
  // A doubled quote needs no rule of its own: 'it''s' is read as two strings side by side, which
  // the token sink joins into one.
  l.strings = {{"'", "'", false, true}, {"\"", "\"", false, false}};
  addWords(l, K::Keyword,
           {"select",     "from",    "where",   "and",    "or",         "not",      "insert",
            "into",       "values",  "update",  "set",    "delete",     "create",   "table",
            "drop",       "alter",   "add",     "index",  "on",         "join",     "left",
            "right",      "inner",   "outer",   "full",   "cross",      "group",    "by",
            "order",      "having",  "limit",   "offset", "as",         "distinct", "union",
            "all",        "case",    "when",    "then",   "else",       "end",      "in",
            "is",         "like",    "between", "exists", "primary",    "key",      "foreign",
            "references", "default", "unique",  "check",  "constraint", "view",     "with",
            "returning",  "asc",     "desc",    "begin",  "commit",     "rollback", "transaction",
            "if"});
  addWords(l, K::KeywordType,
           {"int", "integer", "bigint", "smallint", "text", "varchar", "char", "boolean", "real",
            "float", "double", "decimal", "numeric", "date", "timestamp", "blob", "serial"});
  addWords(l, K::KeywordConstant, {"null", "true", "false"});
  addWords(l, K::NameBuiltin,
           {"count", "sum", "avg", "min", "max", "coalesce", "now", "lower", "upper", "length",
            "substr", "cast", "round"});
  l.ignore_case = true;
  l.calls = false;
  return l;
}

// Finds the table for a language name or alias in either case, or returns null for an unknown one,
// which includes the YAML and diff names. The tables are built on the first call and never
// changed, so the returned pointer stays valid for the life of the program.
const language* languageFor(std::string_view name) {
  static const std::unordered_map<std::string, language> langs = [] {
    std::unordered_map<std::string, language> m;
    m["python"] = pythonLang();
    m["c"] = cLang();
    m["go"] = goLang();
    m["javascript"] = jsLang();
    m["json"] = jsonLang();
    m["shell"] = shellLang();
    m["sql"] = sqlLang();
    return m;
  }();
  static const std::unordered_map<std::string, std::string> aliases = {
      {"python", "python"},
      {"py", "python"},
      {"python3", "python"},
      {"py3", "python"},
      {"c", "c"},
      {"h", "c"},
      {"cpp", "c"},
      {"c++", "c"},
      {"cc", "c"},
      {"cxx", "c"},
      {"hpp", "c"},
      {"go", "go"},
      {"golang", "go"},
      {"javascript", "javascript"},
      {"js", "javascript"},
      {"jsx", "javascript"},
      {"mjs", "javascript"},
      {"cjs", "javascript"},
      {"typescript", "javascript"},
      {"ts", "javascript"},
      {"tsx", "javascript"},
      {"json", "json"},
      {"jsonc", "json"},
      {"json5", "json"},
      {"sh", "shell"},
      {"bash", "shell"},
      {"shell", "shell"},
      {"zsh", "shell"},
      {"console", "shell"},
      {"shellscript", "shell"},
      {"sql", "sql"},
      {"sqlite", "sql"},
      {"postgresql", "sql"},
      {"mysql", "sql"},
  };
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = aliases.find(lower);
  if (a == aliases.end()) return nullptr;
  // Each alias target must be a key of langs, or at() throws.
  return &langs.at(a->second);
}

// Both name checks compare exactly, so callers lower the name first.
bool isYaml(std::string_view n) { return n == "yaml" || n == "yml"; }
bool isDiff(std::string_view n) { return n == "diff" || n == "patch" || n == "udiff"; }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
  // UTF-8 text have where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Collects the lexer's output and joins neighbours of the same kind. The lexers rely on this: they
// may add text in small pieces, such as "=" twice for "==", and still yield one token. Empty text
// is dropped, so callers needn't check for it.
class tokenSink {
 public:
  // Room for a token every few bytes of the code, so the list seldom grows.
  explicit tokenSink(size_t code_size) { out_.reserve(code_size / 4 + 4); }
  void add(K kind, std::string_view text) {
    if (text.empty()) return;
    if (!out_.empty() && out_.back().kind == kind) {
      out_.back().text.append(text);
      return;
    }
    out_.push_back({kind, std::string(text)});
  }
  // Moves the list out, so it must be the last call on the sink.
  std::vector<Token> take() { return std::move(out_); }
  // The last token that is not white space.
  const Token* lastSolid() const {
    for (auto it = out_.rbegin(); it != out_.rend(); ++it) {
      if (it->text.find_first_not_of(" \t\n") != std::string::npos) return &*it;
    }
    return nullptr;
  }

 private:
  std::vector<Token> out_;
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c, const std::string& extra) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         extra.find(c) != std::string::npos;
}

// Returns the end of the number starting at i. It is deliberately loose: letters, digits, "_" and
// "." all belong to it, which takes in hex digits and suffixes such as 10u. A sign continues it
// only after an exponent letter: 1e-5 is one number, while 0x1e-5 ends after 0x1e because there
// the e is a digit.
size_t scanNumber(std::string_view s, size_t i) {
  size_t j = i;
  bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  while (j < s.size()) {
    char c = s[j];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
      ++j;
      continue;
    }
    if ((c == '+' || c == '-') && !hex && j > i && (s[j - 1] == 'e' || s[j - 1] == 'E')) {
      ++j;
      continue;
    }
    break;
  }
  return j;
}

// i must not exceed s.size(), or the unsigned subtraction wraps around and the length check passes
// wrongly.
bool startsWith(std::string_view s, size_t i, std::string_view p) {
  return s.size() - i >= p.size() && s.compare(i, p.size(), p) == 0;
}

constexpr std::string_view kOperators = "+-*/%=<>!&|^~?:";
constexpr std::string_view kPunctuation = "()[]{},;.";

// Goes through the text once, trying the token forms in a fixed order at each position: blanks,
// preprocessor lines, comments, strings, numbers, decorators, variables, words, then single
// characters. The order decides ties, such as "//" being a comment rather than two operators. Each
// branch must add exactly the text it skips and move i forward, or text is lost or the loop hangs.
std::vector<Token> lexGeneric(std::string_view s, const language& l) {
  tokenSink out(s.size());
  size_t i = 0;
  bool line_start = true;
  // next_word only counts while pending_word is set. The pair carries "a name is expected" from a
  // word such as class over the blanks to the word that follows.
  K next_word = K::Name;  // what a word after "class"/"def" becomes
  bool pending_word = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      out.add(K::Text, "\n");
      ++i;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      out.add(K::Text, s.substr(i, j - i));
      i = j;
      continue;
    }
    // Blanks don't clear line_start, as their branch has already continued, so an indented "#"
    // still opens a preprocessor line.
    bool at_line_start = line_start;
    line_start = false;
    if (l.preproc_hash && at_line_start && c == '#') {
      size_t j = s.find('\n', i);
      if (j == std::string_view::npos) j = s.size();
      out.add(K::CommentPreproc, s.substr(i, j - i));
      // Stops on the newline rather than after it, so the main loop sees it and sets line_start
      // again.
      i = j;
      continue;
    }
    bool matched = false;
    for (const auto& lc : l.line_comments) {
      if (startsWith(s, i, lc)) {
        size_t j = s.find('\n', i);
        if (j == std::string_view::npos) j = s.size();
        out.add(K::Comment, s.substr(i, j - i));
        i = j;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const auto& [open, close] : l.block_comments) {
      if (startsWith(s, i, open)) {
        size_t j = s.find(close, i + open.size());
        j = j == std::string_view::npos ? s.size() : j + close.size();
        out.add(K::Comment, s.substr(i, j - i));
        i = j;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const auto& r : l.strings) {
      if (!startsWith(s, i, r.open)) continue;
      size_t j = i + r.open.size();
      // run is the start of the string text not yet stored, the opening quote included. "a\tb" is
      // thus stored in three parts: the quote with a, the escape \t, and b with the closing quote.
      size_t run = i;
      std::vector<Token> parts;
      // Stores nothing when two escapes touch or an escape ends the string.
      auto flushString = [&](size_t end) {
        if (end > run) parts.push_back({K::String, std::string(s.substr(run, end - run))});
      };
      while (j < s.size()) {
        // Checked before the closing quote, so an escaped quote doesn't end the string. A
        // backslash that is the last byte of the text has nothing to escape and counts as plain
        // string text.
        if (r.escapes && s[j] == '\\' && j + 1 < s.size()) {
          flushString(j);
          // The escaped character whole, never half of a UTF-8 sequence.
          size_t n = 2;
          while (j + n < s.size() && (static_cast<unsigned char>(s[j + n]) & 0xC0) == 0x80) ++n;
          parts.push_back({K::StringEscape, std::string(s.substr(j, n))});
          j += n;
          run = j;
          continue;
        }
        // Compared as a whole, so one or two quotes inside a triple-quoted string don't end it.
        if (startsWith(s, j, r.close)) {
          j += r.close.size();
          break;
        }
        // The newline itself is left to the main loop, which has to see it to mark a new line.
        if (s[j] == '\n' && !r.multiline) break;
        ++j;
      }
      flushString(j);
      // A string followed by ':' is a key where keys exist.
      size_t k = j;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      bool key = l.keys && k < s.size() && s[k] == ':';
      // The parts were held back until here because only the character after the string tells a
      // key from a value. Escapes inside a key keep their own kind.
      for (auto& p : parts) out.add(key && p.kind == K::String ? K::NameTag : p.kind, p.text);
      i = j;
      matched = true;
      break;
    }
    if (matched) continue;
    // Must come before the word branch's characters are considered alone: a "." is a number only
    // with a digit right after it, so .5 is one and the dot in a.b is punctuation.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = scanNumber(s, i);
      out.add(K::Number, s.substr(i, j - i));
      i = j;
      continue;
    }
    // Dots are included, so @app.route is one token. An "@" without a name after it falls through
    // to plain text.
    if (l.decorators && c == '@' && i + 1 < s.size() && isIdentStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && (isIdentChar(s[j], l.ident_extra) || s[j] == '.')) ++j;
      out.add(K::NameDecorator, s.substr(i, j - i));
      i = j;
      continue;
    }
    if (l.variables && c == '$') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '{') {
        size_t e = s.find('}', j);
        // Ends at the first "}"; without one, the variable takes the rest of the text.
        j = e == std::string_view::npos ? s.size() : e + 1;
      } else {
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        // Only when no name followed the "$": one special character is taken, as in $? or $#.
        // Otherwise the "$" stands alone, as in $(cmd), where the bracket is lexed next.
        if (j == i + 1 && j < s.size() &&
            std::string_view("?@#*$!0-").find(s[j]) != std::string_view::npos)
          ++j;
      }
      out.add(K::NameVariable, s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isIdentStart(c) || (!l.ident_extra.empty() && l.ident_extra.find(c) != std::string::npos &&
                            l.ident_extra != "-")) {
      size_t j = i;
      while (j < s.size() && isIdentChar(s[j], l.ident_extra)) ++j;
      std::string_view word = s.substr(i, j - i);
      // Used for lookups only; the token keeps the spelling of the source.
      std::string key = l.ignore_case ? lowerCase(word) : std::string(word);
      K kind = K::Name;
      auto w = l.words.find(key);
      // The expected name wins over the word table, so in def print(x) the word print is a
      // function name and not a builtin.
      if (pending_word) {
        kind = next_word;
        pending_word = false;
      } else if (w != l.words.end()) {
        kind = w->second;
        if (l.class_after.count(key)) {
          pending_word = true;
          next_word = K::NameClass;
        } else if (l.func_after.count(key)) {
          pending_word = true;
          next_word = K::NameFunction;
        }
      } else {
        // Looks ahead over blanks but not over a newline. Words found in the table never get here,
        // so "if (" stays a keyword and len( a builtin.
        size_t k = j;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        if (l.keys && k < s.size() && s[k] == ':') {
          kind = K::NameTag;
        } else if (l.calls && k < s.size() && s[k] == '(') {
          kind = K::NameFunction;
        }
      }
      out.add(kind, word);
      i = j;
      continue;
    }
    if (c != '*')
      pending_word = false;  // "class Name", not "class (": a pointer star may sit between
    if (kOperators.find(c) != std::string_view::npos) {
      // One character at a time; the sink joins runs such as "<<=" into a single token.
      out.add(K::Operator, s.substr(i, 1));
      ++i;
      continue;
    }
    if (kPunctuation.find(c) != std::string_view::npos) {
      out.add(K::Punctuation, s.substr(i, 1));
      ++i;
      continue;
    }
    // Anything else, a whole UTF-8 character at a time.
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.add(K::Text, s.substr(i, n));
    i += n;
  }
  return out.take();
}

// A rough test that picks a colour and doesn't parse. After an optional sign the first character
// must be a digit; later ones may be hex digits or one of ". _ x o". So -1.5 and 0x1F pass, while
// abc, .5 and 2024-01-01 don't and are coloured as strings.
bool isYamlNumber(std::string_view v) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (i >= v.size()) return false;
  bool digit = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c != '.' && c != '_' && c != 'e' && c != 'E' && c != 'x' && c != 'o' &&
               !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return digit && std::isdigit(static_cast<unsigned char>(v[v[0] == '-' || v[0] == '+' ? 1 : 0]));
}

// One YAML scalar value (the rest of a line after a key or a dash).
void yamlValue(tokenSink& out, std::string_view v) {
  // Loops because a line may hold several pieces: a flow list such as [a, 1] yields brackets,
  // commas and scalars in turn. v must not contain a newline, since quoted text and comments run
  // to its end when nothing closes them.
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
      out.add(K::Text, v.substr(i, j - i));
      i = j;
      continue;
    }
    // A "#" starts a comment only at the beginning or after a blank, so a#b remains one scalar.
    if (c == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
      out.add(K::Comment, v.substr(i));
      return;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < v.size() && v[j] != c) {
        // Only double quotes have backslash escapes in YAML. The two steps can carry j past the
        // end when the backslash is the last character, which the min below clamps.
        if (c == '"' && v[j] == '\\') ++j;
        ++j;
      }
      j = std::min(v.size(), j + 1);
      out.add(K::String, v.substr(i, j - i));
      i = j;
      continue;
    }
    if (std::string_view("[]{},").find(c) != std::string_view::npos) {
      out.add(K::Punctuation, v.substr(i, 1));
      ++i;
      continue;
    }
    if (c == '|' || c == '>' || c == '&' || c == '*' || c == '!') {
      size_t j = i + 1;
      while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
      // "&" and "*" mark anchors and aliases, shown as variables; block markers such as "|-" and
      // tags such as "!!str" are shown as operators.
      out.add(c == '&' || c == '*' ? K::NameVariable : K::Operator, v.substr(i, j - i));
      i = j;
      continue;
    }
    // A plain scalar up to a comment or a flow character.
    size_t j = i;
    // The character at i is always taken, since flow characters were handled above and "#" needs j
    // > i, so the outer loop moves on.
    while (j < v.size() && std::string_view(",[]{}").find(v[j]) == std::string_view::npos &&
           !(v[j] == '#' && j > i && (v[j - 1] == ' ' || v[j - 1] == '\t')))
      ++j;
    std::string_view word = v.substr(i, j - i);
    // Trailing blanks are split off before the value is judged: in "yes  # why" the scalar read is
    // "yes" with two spaces, yet it must match as the constant yes.
    size_t end = word.find_last_not_of(" \t");
    std::string_view core = end == std::string_view::npos ? word : word.substr(0, end + 1);
    std::string lower = lowerCase(core);
    K kind = K::Text;
    if (lower == "true" || lower == "false" || lower == "null" || lower == "yes" || lower == "no" ||
        lower == "on" || lower == "off" || lower == "~")
      kind = K::KeywordConstant;
    else if (isYamlNumber(core))
      kind = K::Number;
    else
      kind = K::String;
    out.add(kind, core);
    out.add(K::Text, word.substr(core.size()));
    i = j;
  }
}

// Works line by line and carries nothing from one line to the next, so a line is coloured by its
// own content alone. Within a line it takes the indent, then a document marker or comment, or else
// list dashes, a key and the value.
std::vector<Token> lexYaml(std::string_view s) {
  tokenSink out(s.size());
  size_t start = 0;
  // The "<=" lets a text ending in a newline have one last empty line, which adds no token. The
  // exit is the break on last, which also keeps nl + 1 from being computed without a newline.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view line = s.substr(start, last ? std::string_view::npos : nl - start);
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    out.add(K::Text, line.substr(0, i));
    std::string_view rest = line.substr(i);
    if (rest.rfind("---", 0) == 0 || rest.rfind("...", 0) == 0) {
      out.add(K::Punctuation, rest.substr(0, 3));
      yamlValue(out, rest.substr(3));
    } else if (!rest.empty() && rest[0] == '#') {
      out.add(K::Comment, rest);
    } else {
      // Repeats for nested lists on one line: "- - a" gives two dashes and then the value a.
      while (rest.size() >= 2 && rest[0] == '-' && (rest[1] == ' ' || rest[1] == '\t')) {
        out.add(K::Punctuation, "-");
        size_t k = 1;
        while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
        out.add(K::Text, rest.substr(1, k - 1));
        rest = rest.substr(k);
      }
      // A dash ending the line has no blank after it, so the loop above leaves it here.
      if (rest == "-") {
        out.add(K::Punctuation, "-");
        rest = {};
      }
      // key: value
      size_t colon = std::string_view::npos;
      if (!rest.empty() && rest[0] != '"' && rest[0] != '\'' && rest[0] != '#') {
        for (size_t k = 0; k < rest.size(); ++k) {
          if (rest[k] == '#' && k > 0 && rest[k - 1] == ' ') break;
          // The colon counts only before a blank or at the end of the line, so 12:30 is a value
          // and not the key 12.
          if (rest[k] == ':' &&
              (k + 1 == rest.size() || rest[k + 1] == ' ' || rest[k + 1] == '\t')) {
            colon = k;
            break;
          }
        }
      }
      if (colon != std::string_view::npos) {
        out.add(K::NameTag, rest.substr(0, colon));
        out.add(K::Punctuation, ":");
        yamlValue(out, rest.substr(colon + 1));
      } else {
        yamlValue(out, rest);
      }
    }
    if (last) break;
    out.add(K::Text, "\n");
    start = nl + 1;
  }
  return out.take();
}

// Colours whole lines by how they start. The loop has the same shape as in lexYaml, so a missing
// final newline is not added.
std::vector<Token> lexDiff(std::string_view s) {
  tokenSink out(s.size());
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view line = s.substr(start, last ? std::string_view::npos : nl - start);
    K kind = K::Text;
    // The three-character file headers must be tested before the single "+" and "-" below, which
    // would match them too.
    if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 || line.rfind("diff ", 0) == 0 ||
        line.rfind("index ", 0) == 0)
      kind = K::GenericStrong;
    else if (line.rfind("@@", 0) == 0)
      kind = K::GenericSubheading;
    else if (!line.empty() && line[0] == '+')
      kind = K::GenericInserted;
    else if (!line.empty() && line[0] == '-')
      kind = K::GenericDeleted;
    out.add(kind, line);
    if (last) break;
    out.add(K::Text, "\n");
    start = nl + 1;
  }
  return out.take();
}

// Lists only the kinds whose style differs from what they would inherit or that start a branch.
// NameBuiltin, for one, has no entry and takes the style of Name.
TokenTheme monokai() {
  TokenTheme t;
  auto set = [&](K k, TokenStyle s) { t[static_cast<size_t>(k)] = s; };
  set(K::Text, {"#f8f8f2", "", false, false, false});
  set(K::Error, {"#960050", "#1e0010", false, false, false});
  set(K::Comment, {"#75715e", "", false, false, false});
  set(K::Keyword, {"#66d9ef", "", false, false, false});
  set(K::KeywordNamespace, {"#f92672", "", false, false, false});
  set(K::Operator, {"#f92672", "", false, false, false});
  set(K::Punctuation, {"#f8f8f2", "", false, false, false});
  set(K::Name, {"#f8f8f2", "", false, false, false});
  set(K::NameAttribute, {"#a6e22e", "", false, false, false});
  set(K::NameClass, {"#a6e22e", "", false, false, false});
  set(K::NameConstant, {"#66d9ef", "", false, false, false});
  set(K::NameDecorator, {"#a6e22e", "", false, false, false});
  set(K::NameException, {"#a6e22e", "", false, false, false});
  set(K::NameFunction, {"#a6e22e", "", false, false, false});
  set(K::NameOther, {"#a6e22e", "", false, false, false});
  set(K::NameTag, {"#f92672", "", false, false, false});
  set(K::NameVariable, {"#f8f8f2", "", false, false, false});
  set(K::Literal, {"#ae81ff", "", false, false, false});
  set(K::LiteralDate, {"#e6db74", "", false, false, false});
  set(K::String, {"#e6db74", "", false, false, false});
  set(K::StringEscape, {"#ae81ff", "", false, false, false});
  set(K::Number, {"#ae81ff", "", false, false, false});
  set(K::GenericDeleted, {"#f92672", "", false, false, false});
  set(K::GenericEmph, {"", "", false, true, false});
  set(K::GenericInserted, {"#a6e22e", "", false, false, false});
  set(K::GenericStrong, {"", "", true, false, false});
  set(K::GenericSubheading, {"#75715e", "", false, false, false});
  return t;
}

// Walks from the kind towards Text and returns the first style found, or null when not even Text
// has one. The pointer refers into theme, so it is valid only as long as the theme is.
const TokenStyle* styleFor(const TokenTheme& theme, K kind) {
  for (K k = kind;; k = parentOf(k)) {
    const auto& s = theme[static_cast<size_t>(k)];
    if (s) return &*s;
    if (k == K::Text) return nullptr;
  }
}

// Builds one escape sequence from the attributes and colours. The colour #f92672 alone becomes the
// parameters 38;2;249;38;114, and bold would put "1;" in front. A colour that doesn't parse is
// left out; with nothing to set, the result is empty rather than a bare "\x1b[m", which would be a
// reset.
std::string sgrOf(const TokenStyle& s) {
  std::string p;
  auto add = [&](const std::string& v) {
    if (!p.empty()) p += ';';
    p += v;
  };
  if (s.bold) add("1");
  if (s.italic) add("3");
  if (s.underline) add("4");
  int r, g, b;
  if (ParseHexColor(s.color, r, g, b))
    add("38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b));
  if (ParseHexColor(s.background, r, g, b))
    add("48;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b));
  return p.empty() ? p : "\x1b[" + p + "m";
}

}  // namespace

// Accepts exactly "#" and six hex digits in either case; the short three-digit form is refused.
// For #f92672 it gives 249, 38 and 114. On failure r, g and b are left untouched, so callers must
// check the result before using them.
bool ParseHexColor(std::string_view s, int& r, int& g, int& b) {
  if (s.size() != 7 || s[0] != '#') return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1 + i])));
    if (c >= '0' && c <= '9')
      v[i] = c - '0';
    else if (c >= 'a' && c <= 'f')
      v[i] = c - 'a' + 10;
    else
      return false;
  }
  r = v[0] * 16 + v[1];
  g = v[2] * 16 + v[3];
  b = v[4] * 16 + v[5];
  return true;
}

// The name must match exactly, case included.
std::optional<TokenTheme> ThemeByName(std::string_view name) {
  if (name == "monokai") return monokai();
  return std::nullopt;
}

// Makes the same three checks as Tokenize, so it is false exactly for names whose code would stay
// one plain token. A lexer added to one must be added to the other.
bool KnownLanguage(std::string_view language) {
  std::string l = lowerCase(language);
  return languageFor(l) || isYaml(l) || isDiff(l);
}

std::vector<Token> Tokenize(std::string_view code, std::string_view language) {
  std::string l = lowerCase(language);
  if (isYaml(l)) return lexYaml(code);
  if (isDiff(l)) return lexDiff(code);
  if (const auto* lang = languageFor(l)) return lexGeneric(code, *lang);
  // Returns no tokens for empty code, as the lexers do, instead of one empty token.
  if (code.empty()) return {};
  return {{K::Text, std::string(code)}};
}

namespace {

using sgrTable = std::array<std::string, static_cast<size_t>(K::Count_)>;

// Resolves the parent lookups once per kind, so that formatting needs just one array access per
// token. An empty entry means the kind is printed without codes.
sgrTable sgrTableOf(const TokenTheme& theme) {
  sgrTable sgrs;
  for (size_t k = 0; k < sgrs.size(); ++k) {
    const TokenStyle* st = styleFor(theme, static_cast<K>(k));
    if (st) sgrs[k] = sgrOf(*st);
  }
  return sgrs;
}

std::string formatWith(const std::vector<Token>& tokens, const sgrTable& sgrs) {
  std::string out;
  size_t total = 0;
  // A foreground colour takes at most 19 bytes and the reset 4, so 24 covers a token on one line.
  // Tokens over several lines repeat the codes, and the string may then still grow.
  for (const auto& t : tokens) total += t.text.size() + 24;
  out.reserve(total);
  for (const auto& t : tokens) {
    const std::string& sgr = sgrs[static_cast<size_t>(t.kind)];
    std::string_view text = t.text;
    // Colours each line of a token separately and resets before the newline, so each output line
    // can be cut out or shown alone without colour running on. A comment "a\n\nb" becomes coloured
    // a, two bare newlines and coloured b.
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view piece = text.substr(0, nl);
      if (!piece.empty()) {
        if (sgr.empty()) {
          out.append(piece);
        } else {
          out += sgr;
          out.append(piece);
          out += "\x1b[0m";
        }
      }
      if (nl == std::string_view::npos) break;
      out += '\n';
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace

// Resolves the theme again on each call; Highlight avoids that for its built-in theme.
std::string FormatTerminal16m(const std::vector<Token>& tokens, const TokenTheme& theme) {
  return formatWith(tokens, sgrTableOf(theme));
}

// Fails only for an unknown formatter or theme, checked in that order. An unknown language is no
// error: the code comes back in the theme's plain text style.
Result<std::string> Highlight(std::string_view code, std::string_view language,
                              std::string_view formatter, std::string_view theme) {
  if (formatter != "terminal16m")
    return tl::unexpected(Error(fmt::format("highlight: unknown formatter {}", formatter)));
  if (theme == "monokai") {
    // Built on the first call and then shared by later ones; initialisation of a local static is
    // thread-safe and the table is const.
    static const sgrTable table = sgrTableOf(monokai());
    return formatWith(Tokenize(code, language), table);
  }
  // A theme added to ThemeByName works through here without further changes, at the cost of
  // building its table on each call.
  auto t = ThemeByName(theme);
  if (!t) return tl::unexpected(Error(fmt::format("highlight: unknown theme {}", theme)));
  return FormatTerminal16m(Tokenize(code, language), *t);
}

}  // namespace vantrel::platform::markdown
