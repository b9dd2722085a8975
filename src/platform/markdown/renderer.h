// Markdown to styled terminal text, over cmark-gfm with its table,
// task-list and strikethrough extensions: word wrap, lists, quotes, tables,
// code blocks highlighted, emoji short codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/markdown/style.h"

namespace vantrel::platform::markdown {

struct RendererOptions {
  StyleConfig style = StandardDarkStyle();
  int word_wrap = 80;  // columns; lines never grow wider than this
  bool emoji = false;  // ":name:" becomes the emoji of that name
  std::string code_formatter = "terminal16m";
};

class Renderer {
 public:
  // Fails for a style it cannot draw (a colour it cannot read, an unknown
  // theme or formatter).
  static Result<std::shared_ptr<const Renderer>> Create(RendererOptions options);
  // Safe to call from several threads at once.
  Result<std::string> Render(std::string_view markdown) const;

  struct impl;
  explicit Renderer(std::unique_ptr<impl> p);
  ~Renderer();

 private:
  std::unique_ptr<impl> impl_;
};

// The emoji of a short-code name ("smile"), or empty.
std::string_view EmojiFor(std::string_view name);

}  // namespace vantrel::platform::markdown
