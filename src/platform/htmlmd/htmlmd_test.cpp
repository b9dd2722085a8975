#include "platform/htmlmd/htmlmd.h"

#include <gtest/gtest.h>

namespace vantrel::platform::htmlmd {
namespace {

TEST(HtmlmdSmoke, Basic) {
  auto md = ToMarkdown("<h1>T</h1><p>a <b>b</b></p><ul><li>x<ul><li>y</li></ul></li></ul>");
  ASSERT_TRUE(md);
  std::cout << *md << "\n";
}

}  // namespace
}  // namespace vantrel::platform::htmlmd
