/*
 * Checks that highlighting and markdown rendering keep the text they are given while adding
 * colour. The highlighter tests tokenize short samples, look tokens up by their exact text through
 * kindOf, and compare escape sequences for the monokai theme. The renderer tests build options,
 * pass them to Renderer::Create and look at what Render returns, mostly after term::StripEscapes
 * has taken the colour out. Messages streamed into the table-driven checks name the case that
 * failed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/markdown/highlight.h"
#include "platform/markdown/renderer.h"
#include "platform/term/term.h"

namespace vantrel::platform::markdown {
namespace {

using K = TokenKind;

// The kind the text was given, or Count_ when no token has exactly that text.
K kindOf(const std::vector<Token>& tokens, const std::string& text) {
  // The first match wins, so when a sample holds the same text twice, its first token alone is
  // judged.
  for (const auto& t : tokens)
    if (t.text == text) return t.kind;
  return K::Count_;
}

bool isKeyword(K k) {
  // A case such as JSON's true passes whether its lexer calls it a plain keyword or a constant.
  return k == K::Keyword || k == K::KeywordConstant || k == K::KeywordNamespace ||
         k == K::KeywordType || k == K::KeywordReserved;
}

TEST(Highlight, EachLanguageColoursKeywordsStringsCommentsAndNumbers) {
  struct tc {
    std::vector<const char*> names;
    const char* code;
    const char *keyword, *string, *comment, *number;
  };
  // Each expected text must be one whole token. JSON's number is 2.5 for the input -2.5, so the
  // minus sign has to stay outside the number token.
  const tc cases[] = {
      {{"python", "py"},
       "def f(x):\n    return \"hi\" + 42  # done",
       "def",
       "\"hi\"",
       "# done",
       "42"},
      {{"c", "cpp", "c++"},
       "int main() { return 0x1F; } // end\nconst char* s = \"str\";",
       "return",
       "\"str\"",
       "// end",
       "0x1F"},
      {{"go", "golang"},
       "func main() {\n\tx := 3.5 /* note */\n\tfmt.Println(`raw`)\n}",
       "func",
       "`raw`",
       "/* note */",
       "3.5"},
      {{"javascript", "js", "typescript", "ts"},
       "const a = 'q'; // c\nlet n = 1e3;",
       "const",
       "'q'",
       "// c",
       "1e3"},
      {{"json"},
       "{\"k\": true, \"v\": \"text\", \"n\": -2.5} // jsonc comment",
       "true",
       "\"text\"",
       "// jsonc comment",
       "2.5"},
      {{"yaml", "yml"},
       "name: \"app\"  # the name\nreplicas: 3\nenabled: true",
       "true",
       "\"app\"",
       "# the name",
       "3"},
      {{"bash", "sh", "shell"},
       "if [ -n \"$x\" ]; then echo 'ok'; fi # check\nexit 1",
       "if",
       "'ok'",
       "# check",
       "1"},
      {{"sql"}, "SELECT name FROM t WHERE id = 7 AND s = 'a'; -- q", "SELECT", "'a'", "-- q", "7"},
  };
  for (const auto& c : cases) {
    for (const char* name : c.names) {
      // A name without a lexer ends the whole test here, so the languages after it are not tried.
      ASSERT_TRUE(KnownLanguage(name)) << name;
      auto tokens = Tokenize(c.code, name);
      EXPECT_TRUE(isKeyword(kindOf(tokens, c.keyword))) << name << " " << c.keyword;
      EXPECT_EQ(kindOf(tokens, c.string), K::String) << name << " " << c.string;
      EXPECT_EQ(kindOf(tokens, c.comment), K::Comment) << name << " " << c.comment;
      EXPECT_EQ(kindOf(tokens, c.number), K::Number) << name << " " << c.number;
      // Every token together is the code, unchanged.
      std::string joined;
      for (const auto& t : tokens) joined += t.text;
      EXPECT_EQ(joined, c.code) << name;
    }
  }
  // An escape takes its whole character, so no sequence lands inside one.
  auto escaped = Tokenize("s = \"a\\中b\"", "python");
  // The character takes three bytes in UTF-8, so the token is four bytes long with its backslash;
  // a lexer that took one byte would split it.
  EXPECT_EQ(kindOf(escaped, "\\中"), K::StringEscape);
  // A diff colours its lines by what they do.
  auto diff = Tokenize("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n same", "diff");
  EXPECT_EQ(kindOf(diff, "-old"), K::GenericDeleted);
  EXPECT_EQ(kindOf(diff, "+new"), K::GenericInserted);
  EXPECT_EQ(kindOf(diff, "@@ -1 +1 @@"), K::GenericSubheading);
  // This line starts with a minus as a deleted line does, so the longer mark has to win over the
  // single one.
  EXPECT_EQ(kindOf(diff, "--- a/x"), K::GenericStrong);
  // An unknown name is one text token.
  EXPECT_FALSE(KnownLanguage("brainfog"));
  auto plain = Tokenize("a = 1", "brainfog");
  // The size is asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].kind, K::Text);
}

TEST(Highlight, WritesTwentyFourBitColoursAndResetsBeforeEveryLineBreak) {
  auto out = Highlight("x = 1  # a\n\"s\"", "python", "terminal16m", "monokai");
  ASSERT_TRUE(out);
  // The three numbers are #ae81ff in decimal: 0xae is 174, 0x81 is 129 and 0xff is 255.
  EXPECT_NE(out->find("\x1b[38;2;174;129;255m1\x1b[0m"), std::string::npos) << *out;      // number
  // The line feed is part of the expected text, which pins the reset to the place right before it.
  EXPECT_NE(out->find("\x1b[38;2;117;113;94m# a\x1b[0m\n"), std::string::npos) << *out;   // comment
  EXPECT_NE(out->find("\x1b[38;2;230;219;116m\"s\"\x1b[0m"), std::string::npos) << *out;  // string
  EXPECT_EQ(term::StripEscapes(*out), "x = 1  # a\n\"s\"");
  // A string running over two lines is closed and reopened at the break.
  auto multi = Highlight("'''a\nb'''", "python", "terminal16m", "monokai");
  ASSERT_TRUE(multi);
  EXPECT_EQ(*multi, "\x1b[38;2;230;219;116m'''a\x1b[0m\n\x1b[38;2;230;219;116mb'''\x1b[0m");
  EXPECT_FALSE(Highlight("x", "python", "html", "monokai"));
  EXPECT_FALSE(Highlight("x", "python", "terminal16m", "nosuchtheme"));
}

TEST(Renderer, RefusesStylesItCannotDraw) {
  struct tc {
    const char* what;
    std::function<void(RendererOptions&)> change;
    bool ok;
  };
  const tc cases[] = {
      {"standard", [](RendererOptions&) {}, true},
      {"palette number", [](RendererOptions& o) { o.style.strong.color = "201"; }, true},
      {"bad colour", [](RendererOptions& o) { o.style.emph.color = "#12345"; }, false},
      {"bad token colour",
       [](RendererOptions& o) {
         // Token colours must have the form #rrggbb, so a colour name is refused. The style fields
         // are wider: the palette number 201 above passes there.
         o.style.code_block.tokens[static_cast<size_t>(K::Keyword)] =
             TokenStyle{"blue", "", false, false, false};
       },
       false},
      {"unknown theme", [](RendererOptions& o) { o.style.code_block.theme = "nosuch"; }, false},
      {"unknown formatter", [](RendererOptions& o) { o.code_formatter = "html"; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh defaults, so its one change alone decides the result.
    RendererOptions o;
    c.change(o);
    EXPECT_EQ(Renderer::Create(o).has_value(), c.ok) << c.what;
  }
}

TEST(Renderer, WrapsWithinTheWidthAndReplacesEmojiCodes) {
  // The long word with its comma takes 34 columns and the sixteen Chinese characters take 32, so
  // at width 20 both must be cut, and at 33 the long word still does not fit.
  const std::string text =
      "Words of a paragraph, a verylongwordthatcannotfitanywhere, "
      "中文的句子也要能够在任意位置换行, "
      "**bold text** and `code spans` and a [link](https://example.com/a/long/path).\n\n"
      "> quoted text that wraps as well\n\n- an item with text long enough to wrap too\n  - nested";
  for (int width : {20, 33, 60}) {
    RendererOptions o;
    o.word_wrap = width;
    auto r = Renderer::Create(o);
    ASSERT_TRUE(r);
    auto out = (*r)->Render(text);
    ASSERT_TRUE(out);
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line))
      EXPECT_LE(term::StringWidth(line), width) << width << ": " << line;
    // Wrapping loses nothing but spaces.
    std::string squeezed;
    // With spaces and line feeds gone, a word that was cut over several lines is in one piece
    // again and can be found.
    for (char ch : term::StripEscapes(*out))
      if (ch != ' ' && ch != '\n') squeezed += ch;
    EXPECT_NE(squeezed.find("verylongwordthatcannotfitanywhere"), std::string::npos) << width;
    EXPECT_NE(squeezed.find("中文的句子也要能够在任意位置换行"), std::string::npos) << width;
  }
  for (bool emoji : {true, false}) {
    RendererOptions o;
    o.emoji = emoji;
    // The temporary renderer lives until the end of this statement, which is long enough because
    // the result owns its string.
    auto out = (*Renderer::Create(o))->Render("ship it :rocket: :nosuchname: `:rocket:`");
    ASSERT_TRUE(out);
    std::string shown = term::StripEscapes(*out);
    EXPECT_EQ(shown.find("🚀") != std::string::npos, emoji) << shown;
    EXPECT_NE(shown.find(":nosuchname:"), std::string::npos) << shown;
    // Code keeps its text.
    size_t codes = 0;
    for (size_t at = shown.find(":rocket:"); at != std::string::npos;
         at = shown.find(":rocket:", at + 1))
      ++codes;
    // The code span keeps its :rocket: in both runs; the one in plain text stays only when
    // replacement is off, which makes two.
    EXPECT_EQ(codes, emoji ? 1u : 2u) << shown;
  }
}

}  // namespace
}  // namespace vantrel::platform::markdown
