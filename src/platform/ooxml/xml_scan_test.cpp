/*
 * Checks the XML scanner's event stream by feeding it the same text in chunks of various sizes.
 * The helpers do the shared work: one cuts a string into small reads, the other turns the events
 * into a compact string, so most expectations are a single comparison. The remaining cases call
 * the scanner directly, to look at raw bytes and tokens or at a token size limit. Results must not
 * depend on where a chunk ends.
 */
#include "platform/ooxml/xml_scan.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantrel::platform::ooxml {
namespace {

// The text fed a few bytes at a time, so every token crosses a chunk edge.
ChunkSource trickle(std::string text, size_t step) {
  // The position is held through a shared pointer, so copies of the returned function go on from
  // one place instead of starting over.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, step](char* buf, size_t cap) -> Result<size_t> {
    // Once the text is used up this gives 0, which is how the source reports its end.
    size_t n = std::min({cap, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Text goes in brackets, and of the attributes only r is printed. An error replaces everything
// gathered so far, so a failing input yields just its message.
std::string walk(const std::string& xml, size_t step, const XmlScanOptions& opts = {}) {
  XmlScanner sc(trickle(xml, step), opts);
  std::string out;
  for (;;) {
    auto ev = sc.Next();
    if (!ev) return "error: " + ev.error().Message();
    switch (*ev) {
      case XmlScanner::Event::Eof:
        return out;
      case XmlScanner::Event::Start:
        out += "<" + std::string(sc.Name());
        if (sc.HasAttr("r")) out += " r=" + std::string(sc.Attr("r"));
        out += ">";
        break;
      case XmlScanner::Event::End:
        out += "</" + std::string(sc.Name()) + ">";
        break;
      case XmlScanner::Event::Text:
        out += "[" + sc.Text() + "]";
        break;
    }
  }
}

TEST(XmlScanner, EventsAcrossChunkEdges) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY e \"boom\">]><!-- note -->"
      "<x:row r='1 &amp; 2'><c r=\"A1\"/><t>a &lt;b&gt; &#x4E2D;&#25991; &quot;</t>"
      "<t><![CDATA[<raw>&amp;]]></t></x:row>";
  // The declaration, DTD and comment give no events, but the newline between them is text.
  // Prefixes are dropped (x:row reads row), an empty element gives a start and an end, and &amp;
  // inside CDATA stays as written.
  const std::string want =
      "[\n]<row r=1 & 2><c r=A1></c><t>[a <b> 中文 \"]</t><t>[<raw>&amp;]</t></row>";
  // The last step is longer than the input, so the source itself never splits it there.
  for (size_t step : {1, 3, 7, 64, 100000}) EXPECT_EQ(walk(xml, step), want) << step;
}

// Every event's raw bytes in order give the input back, and its token is
// the event's own markup or text, whatever the chunk edges.
TEST(XmlScanner, RawGivesTheInputBack) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY e \"<boom>\">]><!-- <c> -->"
      "<row r='1'><c r=\"A1\"/><?pi x?><t>a &lt;b</t><t><![CDATA[<raw>]]></t></row>\n";
  // The empty token between the two bars is the end event of the self-closing c, which has no
  // markup of its own. Skipped markup such as the comment appears in no token, and text keeps its
  // escapes.
  const std::string tokens =
      "|\n|<row r='1'>|<c r=\"A1\"/>||<t>|a &lt;b|</t>|<t>|<![CDATA[<raw>]]>|</t>|</row>|\n";
  for (size_t step : {1, 2, 5, 64, 100000}) {
    XmlScanner sc(trickle(xml, step));
    std::string raw, tok;
    for (;;) {
      auto ev = sc.Next();
      ASSERT_TRUE(ev) << ev.error().Message();
      // Nothing is added for Eof, so the input ends in text that has an event of its own.
      if (*ev == XmlScanner::Event::Eof) break;
      raw += sc.Raw();
      tok += "|" + std::string(sc.Token());
    }
    EXPECT_EQ(raw, xml) << step;
    EXPECT_EQ(tok, tokens) << step;
  }
}

TEST(XmlScanner, MalformedInputFails) {
  struct Case {
    const char* xml;
    const char* err;
  } cases[] = {
      {"<a", "error: malformed XML: unterminated tag"},
      {"<a b=c/>", "error: malformed XML: unquoted attribute"},
      {"<a>&bogus;</a>", "error: malformed XML: bad entity in text"},
      {"<!-- open", "error: malformed XML: unterminated comment"},
  };
  // Only the beginning is compared, so a message may go on after the expected part.
  for (const auto& c : cases) EXPECT_EQ(walk(c.xml, 2).substr(0, std::strlen(c.err)), c.err);
  // No token may grow past the bound.
  XmlScanner sc(trickle("<a>" + std::string(5000, 'x') + "</a>", 1024), 1000);
  // The short start tag fits the limit of 1000; the 5000 characters of text after it do not.
  ASSERT_TRUE(sc.Next());
  auto ev = sc.Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "XML token too large");
}

TEST(XmlScanner, DocumentReadingChecksStructureAndKeepsUnknownReferences) {
  XmlScanOptions doc;
  doc.wellFormed = true;
  doc.lenientText = true;
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"references", "<a>&#65;&unknown;&#xZZ;&amp &lt;</a>", "<a>[A&unknown;&#xZZ;&amp <]</a>"},
      {"line ends, CDATA too", "<a x='1\r\n2'>a\r\nb\rc<![CDATA[d\re]]></a>",
       "<a>[a\nb\nc][d\ne]</a>"},
      {"blanks, comments and a DTD around the root",
       "<!DOCTYPE a [<!ENTITY e ']>'>]> <a/> <!-- c -->", "[ ]<a></a>[ ]"},
      {"mismatched end tag", "<x:a></y:a>", "error: malformed XML: end tag y:a does not match"},
      {"unclosed element", "<a><b></b>", "error: malformed XML: unclosed element"},
      {"no root", "  ", "error: malformed XML: no root element"},
      {"second root", "<a/><b/>", "error: malformed XML: content after the root element"},
      {"text after the root", "<a/>x", "error: malformed XML: text outside the root element"},
      {"CDATA outside the root", "<![CDATA[ ]]><a/>",
       "error: malformed XML: character data outside the root element"},
      {"DTD inside", "<a><!DOCTYPE a></a>",
       "error: malformed XML: document type inside the document"},
      {"attribute without value", "<a b c='1'/>", "error: malformed XML: attribute without value"},
  };
  for (const auto& c : cases) {
    for (size_t step : {1, 4, 100000}) {
      std::string got = walk(c.xml, step, doc);
      // The names of the mismatched tags differ only in prefix, so this check needs the full names
      // although events report local ones.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << " " << step;
    }
  }
  // Without the options the same input passes as it always did.
  EXPECT_EQ(walk("<x:a></y:a><b/>", 3), "<a></a><b></b>");
  EXPECT_EQ(walk("<a>&unknown;</a>", 3), "error: malformed XML: bad entity in text");
}

}  // namespace
}  // namespace vantrel::platform::ooxml
