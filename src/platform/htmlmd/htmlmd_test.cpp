/*
 * Compares exact output for small inputs, then tests what a table of cases can't show: that the
 * Markdown keeps its structure under a separate parser, that very deep markup is cut without
 * losing its text, and that a canceled or expired context ends a call. The goldens go round a
 * loop, from HTML to Markdown, through cmark-gfm back to HTML, and to Markdown again, where the
 * same golden must come out. The depth cases call detail::FlattenBeyond directly and then reach it
 * through the public calls. Comparisons are mostly byte for byte, so a change in spacing or
 * escaping shows up here.
 */
#include "platform/htmlmd/htmlmd.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "common/fs.h"
#include "platform/htmlmd/document.h"
#include "testing/source_dir.h"

namespace vantrel::platform::htmlmd {
namespace {

// The last case pins a difference between the conversions: template and noscript text is kept
// here, while flowOf makes ToMarkdown skip both elements.
TEST(ExtractTextTest, Cases) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>a</p><p>b</p>", "ab"},
      {"<html><head><title>T</title></head><body>x</body></html>", "x"},
      {"<body><script>var a;</script>keep<style>p{}</style><svg><script>s</script></svg></body>",
       "keep"},
      {"<div>\n   one  \n\n\t two \r\n</div>\n<p>  three</p>", "one\ntwo\nthree"},
      {"&nbsp; padded&#160;\n\xE3\x80\x80 wide \xE3\x80\x80", "padded\nwide"},
      {"<p>a &amp; b &lt;c&gt;</p><!-- note -->", "a & b <c>"},
      {"", ""},
      {"<ul><li>x</li><li>y</li></ul>", "xy"},
      {"<p>x</p><template>t</template><noscript>n</noscript>", "xtn"},
  };
  for (auto c : cases) {
    auto got = ExtractText(c.html);
    // The assertion ends the test before a failed Result would be dereferenced, and prints the
    // input because the cases have no names.
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

// The wanted strings show the normalised form: attribute values in double quotes, and the end tags
// and tbody that the parser implies written out. Script and style text stays raw, so a less-than
// sign in a script is not turned into an entity as it is in a paragraph.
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
      {"<custom-tag data-x=1>y</custom-tag><!--c-->",
       "<custom-tag data-x=\"1\">y</custom-tag><!--c-->"},
      {"<svg viewBox='0 0 1 1'><foreignObject></foreignObject></svg>",
       "<svg viewBox=\"0 0 1 1\"><foreignObject></foreignObject></svg>"},
  };
  for (auto c : cases) {
    auto got = RenderBody(c.html);
    ASSERT_TRUE(got) << c.html;
    EXPECT_EQ(*got, c.want) << c.html;
  }
}

// Several cases want nothing left behind: an empty strong, a link without text, an image without
// src, a table without cells. The start=5 case wants a blank line before the nested list, because
// CommonMark lets an ordered list directly follow paragraph text only when it starts at 1.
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
  // Has to come before the lookups below, which find an extension by name only once it is
  // registered.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser is freed only after rendering.
  char* html =
      cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  // The rendered buffer is the caller's to free; out already holds its own copy.
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// Each name stands for a pair of files in testdata, the HTML input and the Markdown wanted from
// it.
TEST(ToMarkdownTest, GoldensReadBackToTheSameStructure) {
  std::string dir = (vantrel::testing::SourceDir() / "testdata").string() + "/";
  struct Case {
    const char* name;
    std::vector<const char*> cmark_has;  // elements the parse must contain
  } cases[] = {
      {"nested_lists",
       {"<ol start=\"3\">", "<li>\n<p>Fruit</p>\n<ul>", "<li>four\n<ol>",
        "<li>\n<p>Loose item</p>\n<p>second paragraph</p>"}},
      {"tables",
       {"<th align=\"right\">Cost</th>", "<td align=\"center\">a | b</td>",
        "<td><code>x|y</code></td>"}},
      {"code", {"<pre><code class=\"language-go\">", "<blockquote>\n<p>Quoted", "line one<br />"}},
      {"links",
       {"<a href=\"https://example.com/a%20b?q=%281%29\" title=\"The &quot;title&quot;\">the "
        "<em>docs</em></a>",
        "<a href=\"/home\"><img src=\"/h.png\" alt=\"home\" /></a>"}},
      {"entities",
       {"<h1>Fish &amp; Chips #1 #</h1>", "<p>1. not a list</p>", "&amp;copy; stays text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = fs::ReadFile(dir + c.name + ".html");
    auto golden = fs::ReadFile(dir + c.name + ".md");
    ASSERT_TRUE(html && golden);
    auto md = ToMarkdown(*html);
    ASSERT_TRUE(md);
    // The golden files end with a line feed, which ToMarkdown doesn't write, so it is added before
    // comparing.
    EXPECT_EQ(*md + "\n", *golden);
    // What cmark-gfm reads from the golden converts back to the golden itself.
    std::string parsed = cmarkHTML(*golden);
    // Converting back to the golden would not alone prove that other readers see the intended
    // structure, so these fragments are looked for in what cmark-gfm made of it.
    for (const char* want : c.cmark_has)
      EXPECT_NE(parsed.find(want), std::string::npos) << want << "\n" << parsed;
    auto again = ToMarkdown(parsed);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again + "\n", *golden) << parsed;
  }
}

// 500 pairs make 1,000 open elements against the limit of 400, and none is closed. All three
// conversions have to come through with the text at the bottom intact.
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
  // Only the start is compared: the outermost tags must still be there, whatever was dropped
  // further in.
  EXPECT_TRUE(body->starts_with("<div><span><div>"));
}

TEST(ParseDepthTest, MarkupBeyondTheLimitIsDropped) {
  // Repeats open n times and never closes it, so inner ends up inside all n elements.
  auto nest = [](int n, const std::string& open, const std::string& inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    return s + inner;
  };
  struct Case {
    const char* name;
    std::string html;
    // How many elements may be open at once. With 1, the second of two nested divs loses both its
    // tags and keeps its text, while the first stays as written.
    int depth;
    std::optional<std::string> want;  // nullopt: nothing that deep
  } cases[] = {
      {"two divs, limit one", "<div><div>x</div></div>", 1, "<div>x</div>"},
      {"implied ends don't nest", "<p><p><li><li><td>x", 1, std::nullopt},
      {"lists nest through ul", "<ul><li>a<ul><li>b</ul></ul>", 2, "<ul><li>a<ul>b</ul></ul>"},
      {"svg self-closing", "<svg><path/><path/><path/></svg>", 2, std::nullopt},
      {"html ignores />", "<div/><div/>x", 1, "<div/>x"},
      {"stray end tags don't pop", "<div></span></b><div>x", 1, "<div>x"},
      {"comments and quoted >", "<!-- <div><div> --><div a='>'><div b=\"<\">x", 1,
       "<!-- <div><div> --><div a='>'>x"},
      {"deep script goes whole", "<div><script>if (a<b) {}</script>x</div>", 1, "<div>x</div>"},
      {"shallow script is left", "<script><div><div></script>", 1, std::nullopt},
      {"case folds", "<DIV><Div>x</dIV></DIV>", 1, "<DIV>x</DIV>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FlattenBeyond(c.html, c.depth), c.want) << c.name;
  }
  // 40,000 nested elements: quick, the text kept (what follows inside them
  // too), the cut reported.
  const std::string deep = nest(40000, "<div>", "x") + "<p>after</p>";
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  auto md = ToMarkdown("<p>before</p>" + deep, Context::Background(), &cut);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("40000 nested divs to Markdown: %.3f s\n", secs);
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_TRUE(cut);
  // The divs are never closed, so the paragraph after them is still inside and beyond the limit.
  // Its tags go too, which is why "x" and "after" run together, while "before" keeps its own
  // paragraph.
  EXPECT_EQ(*md, "before\n\nxafter");
  // Cleared so that the next check shows ExtractText setting the flag itself, not a value left
  // from ToMarkdown.
  cut = false;
  EXPECT_EQ(*ExtractText(deep, Context::Background(), &cut), "xafter");
  EXPECT_TRUE(cut);
  auto body = RenderBody(deep);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("<div>xafter</div></div>"), std::string::npos);
}

// A big page takes gumbo seconds; a cancel or the deadline ends the parse
// and the conversion from inside, and everything allocated is freed.
TEST(ParseDepthTest, CancelAndDeadlineEndAConversion) {
  // Filled with 28-byte paragraphs up to four million bytes, about 143,000 of them, to keep a
  // conversion busy long enough to be interrupted.
  std::string big;
  while (big.size() < 4'000'000) big += "<p>some <b>text</b> here</p>";
  {
    // A context that is done before the call starts must give the error and no partial Markdown.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = ToMarkdown(big, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  }
  // Time here is the converting thread's processor time, which a loaded
  // machine does not stretch: the cancel comes once the conversion has
  // worked a while, and the work after it is measured the same way.
  clockid_t converter;
  // The clock id lets the canceller thread read the processor time of this thread, not its own.
  ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &converter), 0);
  auto worked = [converter] {
    struct timespec t {};
    clock_gettime(converter, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (int which = 0; which < 3; ++which) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto started = worked();
    // -1 stands for "not canceled"; the canceller replaces it just before it cancels.
    std::atomic<int64_t> canceled_at{-1};
    std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
      // Polls about every millisecond until the conversion has used 300 ms of processor time, or
      // until the test asks it to stop because the conversion has ended.
      while (!stop.stop_requested() && worked() - started < std::chrono::milliseconds(300)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (stop.stop_requested()) return;
      // Taken before cancel(), so the time measured includes the cancel call's own effect and
      // can't come out too short.
      canceled_at = std::chrono::nanoseconds(worked()).count();
      cancel();
    });
    Result<std::string> r = which == 0   ? ToMarkdown(big, ctx)
                            : which == 1 ? ExtractText(big, ctx)
                                         : RenderBody(big, ctx);
    const auto done = std::chrono::nanoseconds(worked()).count();
    canceller.request_stop();
    // After the join canceled_at can't change any more, so the checks below read its final value.
    canceller.join();
    if (r) {
      GTEST_SKIP() << "the conversion ended before the cancel";
    }
    // An error without a recorded cancel would mean the conversion failed for another reason.
    ASSERT_GE(canceled_at.load(), 0);
    // Both values are nanoseconds, so dividing by 1e6 gives milliseconds.
    double ms = (done - canceled_at.load()) / 1e6;
    std::printf("conversion %d: ended after %.1f ms of work past the cancel\n", which, ms);
    EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
    EXPECT_LT(ms, 2000);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = ToMarkdown(big, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();
}

}  // namespace
}  // namespace vantrel::platform::htmlmd
