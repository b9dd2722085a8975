// A small syntax highlighter: table-driven lexers for a handful of
// languages, and a writer of 24-bit colour escape sequences.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::markdown {

enum class TokenKind {
  Text,
  Error,
  Comment,
  CommentPreproc,
  Keyword,
  KeywordReserved,
  KeywordNamespace,
  KeywordType,
  KeywordConstant,
  Operator,
  Punctuation,
  Name,
  NameBuiltin,
  NameTag,
  NameAttribute,
  NameClass,
  NameConstant,
  NameDecorator,
  NameException,
  NameFunction,
  NameOther,
  NameVariable,
  Literal,
  LiteralDate,
  Number,
  String,
  StringEscape,
  GenericDeleted,
  GenericEmph,
  GenericHeading,
  GenericInserted,
  GenericStrong,
  GenericSubheading,
  Background,
  Count_,
};

struct Token {
  TokenKind kind;
  std::string text;
};

struct TokenStyle {
  std::string color;       // "#rrggbb", or empty
  std::string background;  // "#rrggbb", or empty
  bool bold = false, italic = false, underline = false;
};

// Styles by token kind; a kind without one takes its parent's (a type
// keyword a keyword's, a keyword the text's).
using TokenTheme = std::array<std::optional<TokenStyle>, static_cast<size_t>(TokenKind::Count_)>;

// The theme of a name ("monokai"); none for an unknown name.
std::optional<TokenTheme> ThemeByName(std::string_view name);
// Whether a language name (or alias) has a lexer.
bool KnownLanguage(std::string_view language);
// The tokens of the code; an unknown language gives one text token.
std::vector<Token> Tokenize(std::string_view code, std::string_view language);
// SGR sequences for each styled token, each ended by "\33[0m" before every
// line break, so a line never carries styles into the next.
std::string FormatTerminal16m(const std::vector<Token>& tokens, const TokenTheme& theme);
// Tokenize and format; fails for an unknown formatter or theme.
Result<std::string> Highlight(std::string_view code, std::string_view language,
                              std::string_view formatter, std::string_view theme);

// Helpers shared with the renderer: "#rrggbb" to r, g, b.
bool ParseHexColor(std::string_view s, int& r, int& g, int& b);

}  // namespace vantrel::platform::markdown
