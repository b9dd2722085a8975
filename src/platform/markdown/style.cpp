/*
 * Fills a style as plain data, which RendererOptions takes as its default. Optional fields not
 * assigned here stay unset, so those elements inherit.
 */
#include "platform/markdown/style.h"

namespace vantrel::platform::markdown {

StyleConfig StandardDarkStyle() {
  StyleConfig s;
  s.document.block_prefix = "\n";
  s.document.block_suffix = "\n";
  s.document.color = "252";
  // Two spaces go before every line and two columns come off the right, so a width of 80 leaves 76
  // before any other indent.
  s.document.margin = 2;
  s.block_quote.indent = 1;
  s.block_quote.indent_token = "│ ";
  s.list.level_indent = 2;
  s.heading.block_suffix = "\n";
  s.heading.color = "39";
  s.heading.bold = true;
  s.h1.prefix = " ";
  s.h1.suffix = " ";
  s.h1.color = "228";
  s.h1.background_color = "63";
  s.h1.bold = true;
  s.h2.prefix = "## ";
  s.h3.prefix = "### ";
  s.h4.prefix = "#### ";
  s.h5.prefix = "##### ";
  s.h6.prefix = "###### ";
  s.h6.color = "35";
  // An explicit false is not the same as unset: it turns bold off where an unset field would
  // inherit it.
  s.h6.bold = false;
  s.strikethrough.crossed_out = true;
  s.emph.italic = true;
  s.strong.bold = true;
  s.horizontal_rule.color = "240";
  s.horizontal_rule.format = "\n--------\n";
  s.item.block_prefix = "• ";
  s.enumeration.block_prefix = ". ";
  s.task.ticked = "[✓] ";
  s.task.unticked = "[ ] ";
  s.link.color = "30";
  s.link.underline = true;
  s.link_text.color = "35";
  s.link_text.bold = true;
  s.image.color = "212";
  s.image.underline = true;
  s.image_text.color = "243";
  s.image_text.format = "Image: {{.text}} →";
  s.code.prefix = " ";
  s.code.suffix = " ";
  s.code.color = "203";
  s.code.background_color = "236";
  s.code_block.color = "244";
  s.code_block.margin = 2;
  // A named theme takes the place of the token styles, so tokens stays as it is.
  s.code_block.theme = "monokai";
  s.table.center_separator = "┼";
  s.table.column_separator = "│";
  s.table.row_separator = "─";
  s.definition_description.block_prefix = "\n> ";
  return s;
}

}  // namespace vantrel::platform::markdown
