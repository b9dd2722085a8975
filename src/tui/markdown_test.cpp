#include "tui/markdown.h"

#include <gtest/gtest.h>

namespace vantrel::tui {
namespace {

TEST(Smoke, Renders) {
  std::string out = RenderMarkdownWithWidth("# Hi\n\nSome *text* here.\n\n- a\n- b\n\n```python\nx = 1\n```\n", 60);
  EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace vantrel::tui
