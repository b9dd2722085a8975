#include "platform/htmlmd/htmlmd.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/fs.h"

namespace vantrel::platform::htmlmd {
namespace {

TEST(ExtractTextTest, Cases) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>a</p><p>b</p>", "ab"},
      {"<html><head><title>T</title></head><body>x</body></html>", "x"},
      {"<body><script>var a;</script>keep<style>p{}</style><svg><script>s</script></svg></body>", "keep"},
      {"<div>\n   one  \n\n\t two \r\n</div>\n<p>  three</p>", "one\ntwo\nthree"},
      {"&nbsp; padded&#160;\n\xE3\x80\x80 wide \xE3\x80\x80", "padded\nwide"},
      {"<p>a &amp; b &lt;c&gt;</p><!-- note -->", "a & b <c>"},
      {"", ""},
      {"<ul><li>x</li><li>y</li></ul>", "xy"},
      {"<p>x</p><template>t</template><noscript>n</noscript>", "xtn"},
  };
  for (auto c : cases) {
    auto got = ExtractText(c.html);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

TEST(RenderBodyTest, Cases) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<html><body></body></html>", ""},
      {"<p>a<br>b<img src=x alt='q\"&'></p>", "<p>a<br>b<img src=\"x\" alt=\"q&quot;&amp;\"></p>"},
      {"<p>1 < 2 &amp; 3 > 2&nbsp;</p>", "<p>1 &lt; 2 &amp; 3 &gt; 2&nbsp;</p>"},
      {"<p>p</p><script>if (a < b) {}</script><style>a>b{}</style>",
       "<p>p</p><script>if (a < b) {}</script><style>a>b{}</style>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<ul><li>one<li>two</ul>", "<ul><li>one</li><li>two</li></ul>"},
      {"<table><tr><td>c</td></tr></table>", "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"<custom-tag data-x=1>y</custom-tag><!--c-->", "<custom-tag data-x=\"1\">y</custom-tag><!--c-->"},
      {"<svg viewBox='0 0 1 1'><foreignObject></foreignObject></svg>",
       "<svg viewBox=\"0 0 1 1\"><foreignObject></foreignObject></svg>"},
  };
  for (auto c : cases) {
    auto got = RenderBody(c.html);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

TEST(ToMarkdownTest, Cases) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<h3> Title </h3><p>text</p>", "### Title\n\ntext"},
      {"<p>a <em> b </em>c<strong></strong></p>", "a *b* c"},
      {"<p><b>bold <i>both</i></b> <del>gone</del></p>", "**bold *both*** ~~gone~~"},
      {"<p>x<br>y<br></p>", "x\\\ny"},
      {"<ol><li>a</li><li></li></ol>", "1. a\n2."},
      {"<ul><li>a<ol start=5><li>b</li></ol></li></ul>", "- a\n\n  5. b"},
      {"<blockquote><blockquote>deep</blockquote></blockquote>", "> > deep"},
      {"<pre><code class='lang-sh x'>ls</code></pre>", "```sh\nls\n```"},
      {"<pre></pre>", "```\n```"},
      {"<p><code> a </code> <code>`</code> <code>x|y</code></p>", "`  a  ` `` ` `` `x|y`"},
      {"<a href=''>no href</a> <a href='u'></a>", "no href"},
      {"<img alt='x'><img src='s.png'>", "![](s.png)"},
      {"<div><span><p>inside span</p></span>tail</div>", "inside span\n\ntail"},
      {"<p>2.5 and 4) and #hash and -dash</p>", "2.5 and 4) and #hash and -dash"},
      {"<table></table><table><tr></tr></table>", ""},
      {"<table><tr><td>only</td><td>row</td></tr></table>", "| only | row |\n| --- | --- |"},
      {"<script>x</script><style>y</style>", ""},
  };
  for (auto c : cases) {
    auto got = ToMarkdown(c.html);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

// Markdown parsed by cmark-gfm (tables, strikethrough) and rendered back to HTML.
std::string cmarkHTML(const std::string& md) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

TEST(ToMarkdownTest, GoldensReadBackToTheSameStructure) {
  std::string dir = std::string(std::getenv("VANTREL_TEST_SOURCE_DIR")) + "/testdata/";
  struct Case {
    const char* name;
    std::vector<const char*> cmark_has;  // elements the parse must contain
  } cases[] = {
      {"nested_lists", {"<ol start=\"3\">", "<li>\n<p>Fruit</p>\n<ul>", "<li>four\n<ol>", "<li>\n<p>Loose item</p>\n<p>second paragraph</p>"}},
      {"tables", {"<th align=\"right\">Cost</th>", "<td align=\"center\">a | b</td>", "<td><code>x|y</code></td>"}},
      {"code", {"<pre><code class=\"language-go\">", "<blockquote>\n<p>Quoted", "line one<br />"}},
      {"links", {"<a href=\"https://example.com/a%20b?q=%281%29\" title=\"The &quot;title&quot;\">the <em>docs</em></a>",
                 "<a href=\"/home\"><img src=\"/h.png\" alt=\"home\" /></a>"}},
      {"entities", {"<h1>Fish &amp; Chips #1 #</h1>", "<p>1. not a list</p>", "&amp;copy; stays text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = fs::ReadFile(dir + c.name + ".html");
    auto golden = fs::ReadFile(dir + c.name + ".md");
    ASSERT_TRUE(html && golden);
    auto md = ToMarkdown(*html);
    ASSERT_TRUE(md);
    EXPECT_EQ(*md + "\n", *golden);
    // What cmark-gfm reads from the golden converts back to the golden itself.
    std::string parsed = cmarkHTML(*golden);
    for (const char* want : c.cmark_has) EXPECT_NE(parsed.find(want), std::string::npos) << want << "\n" << parsed;
    auto again = ToMarkdown(parsed);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again + "\n", *golden) << parsed;
  }
}

TEST(ToMarkdownTest, DeepNestingStaysOffTheStack) {
  std::string html;
  for (int i = 0; i < 500; ++i) html += "<div><span>";
  html += "bottom";
  auto md = ToMarkdown(html);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "bottom");
  auto text = ExtractText(html);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "bottom");
  auto body = RenderBody(html);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("<div><span><div>"));
}

}  // namespace
}  // namespace vantrel::platform::htmlmd
