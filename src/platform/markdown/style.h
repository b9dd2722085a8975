// The style of every Markdown element the renderer draws. Unset fields
// inherit: text takes the colours and modifiers of the blocks around it.
#pragma once

#include <optional>
#include <string>

#include "platform/markdown/highlight.h"

namespace vantrel::platform::markdown {

struct StylePrimitive {
  std::optional<std::string> block_prefix, block_suffix;  // around a block, outside its indent
  std::optional<std::string> prefix, suffix;              // around the element's text, styled
  std::optional<std::string> color, background_color;     // "#rrggbb" or a palette number
  std::optional<bool> bold, italic, underline, crossed_out, faint;
  std::optional<std::string> format;  // the element's text; "{{.text}}" stands for its own
};

struct StyleBlock : StylePrimitive {
  std::optional<int> indent;  // indent tokens before every line
  std::optional<std::string> indent_token;
  std::optional<int> margin;  // spaces before every line, and as many columns off the right
};

struct StyleList : StyleBlock {
  int level_indent = 0;  // columns between the markers of a list and those of a list inside it
};

struct StyleTask : StylePrimitive {
  std::string ticked, unticked;
};

struct StyleCodeBlock : StyleBlock {
  std::optional<std::string> theme;  // a named theme; else the token styles below
  TokenTheme tokens;
};

struct StyleTable : StyleBlock {
  std::optional<std::string> center_separator, column_separator, row_separator;
};

struct StyleConfig {
  StyleBlock document, block_quote, paragraph;
  StyleList list;
  StyleBlock heading, h1, h2, h3, h4, h5, h6;
  StylePrimitive text, strikethrough, emph, strong, horizontal_rule;
  StylePrimitive item, enumeration;
  StyleTask task;
  StylePrimitive link, link_text, image, image_text, code;
  StyleCodeBlock code_block;
  StyleTable table;
  StyleBlock definition_list;
  StylePrimitive definition_term, definition_description;
  StyleBlock html_block, html_span;
};

// The renderer's standard style for a dark terminal background.
StyleConfig StandardDarkStyle();

}  // namespace vantrel::platform::markdown
