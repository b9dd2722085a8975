// Word and PowerPoint readers over archives the test writes and over files
// made by pandoc and LibreOffice.
#include <gtest/gtest.h>

#include <algorithm>

#include "pagesift/docx_scan.h"
#include "pagesift/pagesift.h"
#include "pagesift/test_support.h"
#include "platform/ooxml/test_support.h"

namespace vantrel::pagesift {
namespace {

using testsupport::TempDir;
using testsupport::WriteZip;
namespace stdfs = std::filesystem;

// Just the namespace attribute, to be pasted into a start tag that is still open.
constexpr const char* kW =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The literal ends with a blank after w:document because kW follows as an attribute. body goes in
// as markup, so it must hold complete elements.
std::string wordXml(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )") +
         kW + "><w:body>" + body + "</w:body></w:document>";
}

// Declares the cp, dc and dcterms prefixes, so inner can use elements of all three. An empty inner
// still gives a valid part with the right root, which is not the same as having no core part.
std::string coreXml(const std::string& inner) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">)" +
         inner + "</cp:coreProperties>";
}

// t is pasted as markup, so the caller escapes it: "tail &amp; &lt;end&gt;" is read back as "tail
// & <end>". The space attribute marks leading and trailing blanks as significant, which " para"
// and "   " rely on.
std::string run(const std::string& t) {
  return "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>";
}
// Takes whole paragraphs, not bare text, so that a cell can hold none, one or several of them.
std::string cell(const std::string& paragraphs) { return "<w:tc>" + paragraphs + "</w:tc>"; }

// One body covers the block kinds in a row: split runs, a table with an empty row, an empty
// paragraph, a link, a paragraph of blanks, a run with two texts, a content control and escaped
// characters. The plain and the paged reading are then compared over the same file.
TEST(DocxReaderTest, ParagraphsAndTablesInDocumentOrder) {
  TempDir dir;
  std::string body =
      "<w:p>" + run("First") + run(" para") + "</w:p>" + "<w:tbl><w:tr>" +
      cell("<w:p>" + run("A") + "</w:p>") + cell("<w:p>" + run("B") + "</w:p>") + "</w:tr><w:tr>" +
      cell("<w:p/>") + cell("<w:p/>") + "</w:tr><w:tr>" +
      cell("<w:p>" + run("x") + run("y") + "</w:p><w:p>" + run("z") + "</w:p>") +
      "</w:tr></w:tbl>" + "<w:p/>" + "<w:p><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink>" +
      run("after") + "</w:p>" + "<w:p>" + run("   ") + "</w:p>" +
      "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t></w:r></w:p>" + "<w:sdt><w:sdtContent><w:p>" +
      run("in a control") + "</w:p></w:sdtContent></w:sdt>" + "<w:p>" +
      run("tail &amp; &lt;end&gt;") + "</w:p>";
  std::string path = WriteZip(
      dir.path() / "d.docx",
      {{"[Content_Types].xml", "<Types/>"},
       {"word/document.xml", wordXml(body)},
       {"docProps/core.xml", coreXml("<dc:title>Plan</dc:title><dc:creator>Ann</dc:creator>"
                                     "<dcterms:created>2024-01-02T03:04:05Z</dcterms:created>")}});
  auto doc = ReadDocument(path);
  ASSERT_TRUE(doc) << doc.error().Message();
  // In a row each run is followed by a blank and each cell by a tab, so x, y and z in one cell
  // give "x y z " and a tab, and an empty cell gives the tab alone. Runs of a plain paragraph are
  // joined with nothing between, hence "linkafter". Of the run with two text elements only the
  // last, "two", is expected.
  EXPECT_EQ(doc->Content,
            "First para\nA \tB \t\n\t\t\nx y z \t\n"
            "\nlinkafter\n   \ntwo\nin a control\ntail & <end>\n");
  // The part has only a title, a creator and a creation date; the other keys are expected with
  // empty values. Keywords are not among the keys of a Word document.
  EXPECT_EQ(doc->Metadata, (Metadata{{"title", "Plan"},
                                     {"subject", ""},
                                     {"creator", "Ann"},
                                     {"description", ""},
                                     {"created", "2024-01-02T03:04:05Z"},
                                     {"modified", ""}}));
  auto r = ReadDocumentWithConfig(path, nullptr);
  ASSERT_TRUE(r);
  // The paged reading leaves out the empty paragraph and the row of empty cells, and drops the
  // blank and tab at the end of a row. The paragraph of three blanks stays as it is, so blank is
  // not the same as empty here.
  EXPECT_EQ(r->Pages.at(0).Lines,
            (std::vector<std::string>{"First para", "A \tB", "x y z", "linkafter", "   ", "two",
                                      "in a control", "tail & <end>"}));
  EXPECT_EQ(r->TotalPages, 1);
}

// Separates three faults: a file that is no archive fails to open, an archive without the exact
// part name word/document.xml has an invalid format, and a body that is broken or has the wrong
// root fails to parse.
TEST(DocxReaderTest, BrokenPackagesNameTheirFault) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: a file that is no archive
    std::string want;
  } cases[] = {
      {"no body part", {{"word/other.xml", wordXml("")}}, "invalid file format"},
      {"body is no XML", {{"word/document.xml", "<w:document><w:body>"}}, "failed to parse file"},
      {"wrong root", {{"word/document.xml", "<body/>"}}, "failed to parse file"},
      {"case-sensitive part name", {{"Word/Document.xml", wordXml("")}}, "invalid file format"},
      {"no archive", {}, "failed to open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir.path() / (std::string(c.name) + ".docx")).string();
    // WriteZip would make a valid archive even of no entries, so this case writes plain text under
    // the same name instead.
    if (c.entries.empty()) {
      dir.Write(std::string(c.name) + ".docx", "plain text");
    } else {
      WriteZip(path, c.entries);
    }
    auto text = DocxReader().ReadText(path);
    ASSERT_FALSE(text);
    // The message is operation, path and kind. Both entry points must report the same kind for the
    // same file and differ only in the operation.
    EXPECT_EQ(text.error().Message(), "DocxReader.ReadText: " + path + ": " + c.want);
    auto r = DocxReader().ReadWithConfig(path, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "DocxReader.ReadWithConfig: " + path + ": " + c.want);
  }
  // Without core properties the map is empty, and a part without a title
  // still gives the key.
  std::string bare = WriteZip(dir.path() / "bare.docx", {{"word/document.xml", wordXml("")}});
  // With no core part readCoreProps gives nothing, and coreMetadata returns the empty map as a
  // success.
  auto m = DocxReader().GetMetadata(bare);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  // Here the core part exists but has no children, so each field of CoreProps stays empty and each
  // requested key is still set.
  std::string untitled =
      WriteZip(dir.path() / "untitled.docx",
               {{"word/document.xml", wordXml("")}, {"docProps/core.xml", coreXml("")}});
  m = DocxReader().GetMetadata(untitled);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("title"), "");
}

// The document type declares an external entity that points at a file the test has just written
// and an internal one with the text "boom"; the body refers to both. Neither text may turn up in
// the result.
TEST(DocxReaderTest, NoEntityOrDtdIsEverResolved) {
  TempDir dir;
  std::string secret = dir.Write("secret.txt", "TOPSECRET");
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file://" +
                    secret + "\"><!ENTITY big \"boom\">]><w:document " + kW +
                    "><w:body><w:p><w:r><w:t>a&xxe;&big;b</w:t>"
                    "</w:r></w:p></w:body></w:document>";
  std::string path = WriteZip(dir.path() / "x.docx", {{"word/document.xml", xml}});
  auto text = DocxReader().ReadText(path);
  // Refusing the file is as good an outcome as reading it without the entities, so a failure is
  // accepted and only a returned text is searched.
  if (text) {
    EXPECT_EQ(text->find("TOPSECRET"), std::string::npos) << *text;
    EXPECT_EQ(text->find("boom"), std::string::npos) << *text;
  }
}

// The scan's blocks, a row written as [cell|cell].
std::vector<std::string> blockTexts(const detail::WordText& body) {
  std::vector<std::string> out;
  for (const auto& b : body.blocks) {
    // A plain block carries its text directly, while a row carries only its cells.
    if (!b.row) {
      out.push_back(b.text);
      continue;
    }
    std::string row = "[";
    // The bar goes before each cell but the first. Blanks that the scan puts after runs stay
    // visible, so a cell with the run c prints as [c ].
    for (size_t i = 0; i < b.cells.size(); ++i) row += (i ? "|" : "") + b.cells[i];
    out.push_back(row + "]");
  }
  return out;
}

// Feeds XML straight to the scan, with no archive around it, so that markup errors and single
// rules can be checked without the package layer.
TEST(DocxReaderTest, TheBodyScanChecksMarkupAndResolvesReferences) {
  const std::string open = std::string("<w:document ") + kW + "><w:body>";
  const std::string close = "</w:body></w:document>";
  // Three cases fix what counts as text. In fields only the shown results 7 and 9 count, not the
  // instructions, and deleted text is left out, which gives "link79ctlnew". A text box's blocks
  // come after the whole host paragraph, so " tail" still joins "host", and only one of its two
  // forms is read. A nested table adds its runs to the outer cell, so the row is [a |b c d ].
  struct Case {
    const char* name;
    // In the references case, decimal 65 and hexadecimal 42 become A and B, while an unknown
    // entity and a malformed number stay as written. In the line end case both CR LF and a lone CR
    // become one line feed, as XML asks.
    std::string xml;
    // A root that is not named document gives nothing too, though such a text is well-formed.
    std::optional<std::vector<std::string>> paragraphs;  // nothing: not well-formed
  } cases[] = {
      {"references",
       open + "<w:p><w:r><w:t>&#65;&#x42;&amp;&unknown;&#xZZ;</w:t></w:r></w:p>" + close,
       std::vector<std::string>{"AB&&unknown;&#xZZ;"}},
      {"CDATA and line ends",
       open + "<w:p><w:r><w:t><![CDATA[<x>]]>a\r\nb\rc</w:t></w:r></w:p>" + close,
       std::vector<std::string>{"<x>a\nb\nc"}},
      {"comments, PIs, attributes with '>'",
       "<?xml version='1.0'?><!-- c --><w:document " + std::string(kW) +
           " a='x>y'><w:body><!-- <w:p> --><w:p "
           "w:rsid=\"1\"><w:r><w:t>ok</w:t></w:r></w:p></w:body></w:document>",
       std::vector<std::string>{"ok"}},
      {"nested t text is not the run's",
       open + "<w:p><w:r><w:t>a<w:x>b</w:x>c</w:t></w:r></w:p>" + close,
       std::vector<std::string>{"ac"}},
      {"runs in links, fields and controls; no instruction, no deleted text",
       open + "<w:p><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink>" +
           "<w:fldSimple w:instr=\" PAGE \"><w:r><w:t>7</w:t></w:r></w:fldSimple>" +
           "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> NUMPAGES " +
           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
           "<w:r><w:t>9</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>" +
           "<w:sdt><w:sdtContent><w:r><w:t>ctl</w:t></w:r></w:sdtContent></w:sdt>" +
           "<w:ins><w:r><w:t>new</w:t></w:r></w:ins>" +
           "<w:del><w:r><w:delText>old</w:delText></w:r></w:del></w:p>" +
           "<w:sdt><w:sdtContent><w:p><w:r><w:t>block</w:t></w:r></w:p><w:tbl><w:tr><w:tc>" +
           "<w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:sdtContent></w:sdt>" +
           close,
       std::vector<std::string>{"link79ctlnew", "block", "[c ]"}},
      {"a text box follows its paragraph, read once of its two forms",
       open + "<w:p><w:r><w:t>host</w:t></w:r><w:r><mc:AlternateContent><mc:Choice>" +
           "<w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p>" +
           "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>bt</w:t></w:r></w:p></w:tc></w:tr></w:tbl>" +
           "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>" +
           "<v:textbox><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent>" +
           "</v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>" +
           "<w:r><w:t> tail</w:t></w:r></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p>" + close,
       std::vector<std::string>{"host tail", "box", "[bt ]", "next"}},
      {"a nested table's runs join the cell that holds it",
       open + "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:tbl>" +
           "<w:tr><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>c</w:t>" +
           "</w:r></w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:t>d</w:t></w:r></w:p></w:tc></w:tr>" +
           "</w:tbl><w:p><w:r><w:t>after</w:t></w:r></w:p>" + close,
       std::vector<std::string>{"[a |b c d ]", "after"}},
      {"mismatched end tag", open + "<w:p></w:r>" + close, std::nullopt},
      {"unclosed element", open + "<w:p>", std::nullopt},
      {"second root", open + close + "<w:document/>", std::nullopt},
      {"text after the root", open + close + "x", std::nullopt},
      {"unquoted attribute", open + "<w:p a=1/>" + close, std::nullopt},
      {"unclosed comment", open + "<!-- x" + close, std::nullopt},
      {"other root", "<document2/>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::scanWordBody(c.xml);
    // Must be an assertion: the comparison below dereferences both sides, which is valid only once
    // they are known to agree on having a value.
    ASSERT_EQ(got.has_value(), c.paragraphs.has_value());
    if (got) {
      EXPECT_EQ(blockTexts(*got), *c.paragraphs);
    }
  }
}

// Shows that the compression ratio decides and not the size alone: two parts of about 17 MiB, of
// which only the one that inflates too far is refused.
TEST(DocxReaderTest, PartsPastTheBoundsFailToRead) {
  TempDir dir;
  // Spaces inflate far more than 100:1; past 16 MiB that is refused.
  std::string bomb = wordXml("<w:p>" + run(std::string((int64_t{17} << 20), ' ')) + "</w:p>");
  std::string path = WriteZip(dir.path() / "bomb.docx", {{"word/document.xml", bomb}});
  auto text = ReadDocument(path);
  ASSERT_FALSE(text);
  // The kind is a failed read and not a failed open, in line with openFailure, which keeps the two
  // apart for a package past the bounds.
  EXPECT_EQ(text.error().Message(), "DocxReader.ReadText: " + path + ": failed to read file");
  // The same size of text that does not compress that well is read.
  std::string mixed;
  // The product is unsigned and wraps at 2^32, so i = 1 gives 2654435761 and i = 2 gives
  // 1013904226. Such digits repeat little and keep the ratio low, where a plain counter would
  // compress better.
  for (int i = 0; mixed.size() < (size_t{17} << 20); ++i)
    mixed += std::to_string(i * 2654435761u) + " ";
  std::string ok = WriteZip(dir.path() / "big.docx",
                            {{"word/document.xml", wordXml("<w:p>" + run(mixed) + "</w:p>")}});
  auto read = DocxReader().ReadText(ok);
  ASSERT_TRUE(read) << read.error().Message();
  // The one byte more is the line feed that ends the single paragraph; the blank at the end of
  // mixed is kept.
  EXPECT_EQ(read->size(), mixed.size() + 1);
}

// Puts all paragraphs into one shape; extra follows as a sibling of that shape, which is where a
// group belongs. Like run, it takes text that is already escaped.
std::string slideXml(const std::vector<std::string>& paragraphs, const std::string& extra = "") {
  std::string ps;
  for (const auto& p : paragraphs) {
    // An empty string makes a paragraph without a run, the case in which the plain and the paged
    // reading differ.
    ps += p.empty() ? "<a:p/>" : "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  }
  return R"(<?xml version="1.0"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)"
         "<p:sp><p:txBody>" +
         ps + "</p:txBody></p:sp>" + extra + "</p:spTree></p:cSld></p:sld>";
}

// Slide 10 is expected between slides 1 and 2, so the number in a part's name does not set the
// order. The relationships entry under the slides directory must not be counted as a slide.
TEST(PptxReaderTest, SlidesInDirectoryOrderWithBothNumberings) {
  TempDir dir;
  const std::string grouped =
      "<p:grpSp><p:sp><p:txBody><a:p><a:r><a:t>grouped</a:t></a:r></a:p></p:txBody></p:sp></"
      "p:grpSp>";
  std::string path = WriteZip(
      dir.path() / "deck.pptx",
      {{"ppt/slides/slide1.xml", slideXml({"one", ""}, grouped)},
       {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
       {"ppt/slides/slide10.xml", slideXml({"ten"})},
       {"ppt/slides/slide2.xml", slideXml({"two", "more"})},
       {"docProps/core.xml", coreXml("<dc:title>Deck</dc:title><cp:keywords>k</cp:keywords>")}});
  auto text = ReadDocument(path);
  ASSERT_TRUE(text) << text.error().Message();
  // The plain reading numbers its markers from 1 and keeps the empty paragraph of the first slide
  // as a blank line.
  EXPECT_EQ(text->Content,
            "\n=== 幻灯片 1 ===\n\none\n\ngrouped\n"
            "\n=== 幻灯片 2 ===\n\nten\n"
            "\n=== 幻灯片 3 ===\n\ntwo\nmore\n");
  // slide_count comes on top of the core properties, and unlike for Word there are keywords but no
  // description.
  EXPECT_EQ(text->Metadata, (Metadata{{"title", "Deck"},
                                      {"subject", ""},
                                      {"creator", ""},
                                      {"keywords", "k"},
                                      {"created", ""},
                                      {"modified", ""},
                                      {"slide_count", "3"}}));
  auto r = ReadDocumentWithConfig(path, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalPages, 3);
  // The paged reading numbers its markers from 0, like PageNumber, and drops the empty paragraph.
  EXPECT_EQ(r->Content,
            "\n=== 幻灯片 0 ===\n\none\ngrouped\n"
            "\n=== 幻灯片 1 ===\n\nten\n"
            "\n=== 幻灯片 2 ===\n\ntwo\nmore\n");
  // Pages and lines both count from 0, so this asks for the second line of the third slide.
  ReadConfig last = NewReadConfig().WithPages({2}).WithLines({1});
  r = ReadDocumentWithConfig(path, &last);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Pages.size(), 1u);
  // PageNumber is the place in the deck, not in the result: the only page returned still says 2.
  EXPECT_EQ(r->Pages[0].PageNumber, 2);
  EXPECT_EQ(r->Pages[0].Lines, std::vector<std::string>{"more"});
  auto slides = PptxReader().GetSlides(path);
  ASSERT_TRUE(slides);
  // Slides come without markers, but with the blank line that the paged reading drops.
  EXPECT_EQ(*slides, (std::vector<std::string>{"one\n\ngrouped\n", "ten\n", "two\nmore\n"}));
}

// A slide that doesn't parse is passed over without an error, and a deck without slides is an
// error only for ReadText.
TEST(PptxReaderTest, BrokenAndMissingSlides) {
  TempDir dir;
  std::string broken =
      WriteZip(dir.path() / "broken.pptx", {{"ppt/slides/slide1.xml", slideXml({"a"})},
                                            {"ppt/slides/slide2.xml", "<p:sld><unclosed>"},
                                            {"ppt/slides/slide3.xml", slideXml({"c"})}});
  auto text = PptxReader().ReadText(broken);
  ASSERT_TRUE(text);
  // Markers count the slides that were read, so the third part appears as slide 2 and leaves no
  // gap.
  EXPECT_EQ(*text, "\n=== 幻灯片 1 ===\n\na\n\n=== 幻灯片 2 ===\n\nc\n");
  auto m = PptxReader().GetMetadata(broken);
  ASSERT_TRUE(m);
  // The count covers slide parts whether they parse or not, so it is 3 here while the paged
  // reading below has 2 pages. With no core part it is also the only key.
  EXPECT_EQ(*m, (Metadata{{"slide_count", "3"}}));
  auto r = PptxReader().ReadWithConfig(broken, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalPages, 2);

  std::string empty =
      WriteZip(dir.path() / "empty.pptx", {{"ppt/presentation.xml", "<p:presentation/>"}});
  auto none = PptxReader().ReadText(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "PptxReader.ReadText: " + empty + ": file is empty");
  r = PptxReader().ReadWithConfig(empty, nullptr);
  // For an empty deck the paged reading, the metadata and GetSlides succeed with empty results or
  // a count of "0".
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TotalPages, 0);
  EXPECT_TRUE(r->Pages.empty());
  EXPECT_EQ(r->Content, "");
  EXPECT_EQ(PptxReader().GetMetadata(empty)->at("slide_count"), "0");
  auto slides = PptxReader().GetSlides(empty);
  ASSERT_TRUE(slides);
  EXPECT_TRUE(slides->empty());
}

// Everything of a page's text, line by line, for looking up pieces.
std::string joined(const DocumentResult& r) {
  std::string out;
  for (const auto& p : r.Pages) {
    for (const auto& l : p.Lines) out += l + "\n";
  }
  return out;
}

// Needs pandoc and soffice on the machine; without them the assertions on the runs fail and the
// test is not skipped. Both sources hold the same heading, paragraphs, link and table, so one set
// of expectations serves both products.
TEST(RealProducersTest, WordDocumentsFromPandocAndLibreOffice) {
  TempDir dir;
  std::string md =
      dir.Write("report.md",
                "---\ntitle: Field report\n---\n\n# Harvest summary\n\n"
                "The first paragraph talks about apples.\n\n"
                "Read the [linked notes](https://example.com/) later.\n\n"
                "| Crop | Tons |\n|------|------|\n| Apples | 12 |\n\nClosing words.\n");
  std::string html = dir.Write(
      "report.html",
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Field report</title></head><body>"
      "<h1>Harvest summary</h1><p>The first paragraph talks about apples.</p>"
      "<p>Read the <a href=\"https://example.com/\">linked notes</a> later.</p>"
      "<table "
      "border=\"1\"><tr><td>Crop</td><td>Tons</td></tr><tr><td>Apples</td><td>12</td></tr></table>"
      "<p>Closing words.</p></body></html>");
  std::string pandoc = (dir.path() / "pandoc.docx").string();
  auto ran = testsupport::Run({"pandoc", md, "-o", pandoc});
  ASSERT_TRUE(ran.ok) << ran.err;
  // The profile lies in the temporary directory, so the run neither waits for nor changes the
  // profile of another LibreOffice. The filter is named because HTML could otherwise be opened as
  // a web document and not as a text document.
  auto lo =
      testsupport::Run({"soffice", "--headless", "--norestore",
                        "-env:UserInstallation=file://" + (dir.path() / "lo-profile").string(),
                        "--infilter=HTML (StarWriter)", "--convert-to", "docx:MS Word 2007 XML",
                        "--outdir", (dir.path() / "lo").string(), html});
  ASSERT_TRUE(lo.ok) << lo.err;
  // LibreOffice names its output after the input, so report.html becomes report.docx in the output
  // directory.
  for (const std::string& path : {pandoc, (dir.path() / "lo" / "report.docx").string()}) {
    SCOPED_TRACE(path);
    auto r = ReadDocumentWithConfig(path, nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    const auto& lines = r->Pages.at(0).Lines;
    // Gives the position of a line, or the number of lines when it is absent. An absent line
    // therefore fails the comparison in which it stands on the left, and the chain below puts each
    // line there but the last, which is checked by its exact position.
    auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // Heading, paragraphs with the link's text, and the table's rows where
    // the table stands.
    EXPECT_LT(at("Harvest summary"), at("The first paragraph talks about apples."));
    EXPECT_LT(at("The first paragraph talks about apples."), at("Read the linked notes later."));
    EXPECT_LT(at("Read the linked notes later."), at("Crop \tTons"));
    EXPECT_LT(at("Crop \tTons"), at("Apples \t12"));
    EXPECT_LT(at("Apples \t12"), at("Closing words."));
    // Being last also proves that nothing, such as an empty line or a repeated table, follows the
    // closing paragraph.
    EXPECT_EQ(at("Closing words."), static_cast<long>(lines.size()) - 1) << joined(*r);
    ASSERT_TRUE(r->Metadata);
    // pandoc takes the title from the block at the top of the Markdown, LibreOffice from the title
    // element of the HTML.
    EXPECT_EQ(r->Metadata->at("title"), "Field report");
  }
}

// The words of a text, without table rules and the byte-order mark a
// LibreOffice text export starts with.
std::vector<std::string> wordsOf(std::string text) {
  // The mark is three bytes in UTF-8 and no white space; left in, it would stick to the first word
  // and spoil the comparison.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    // Drops a word made up only of rule characters, such as "|" or "-----", but keeps one that
    // merely contains them, such as "a-b". The same filter runs over both sides, so they stay
    // comparable.
    if (!w.empty() && w.find_first_not_of("-+|=:") != std::string::npos) out.push_back(w);
    w.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      w += c;
    }
  }
  // A text that doesn't end in white space still has its last word pending here.
  flush();
  return out;
}

// A Word package as a word processor needs it, the hyperlink rId9 included.
std::string wordPackage(const stdfs::path& file, const std::string& body) {
  // Declares each prefix the bodies use. wps must be among them because mc:Ignorable names it, and
  // a consumer has to be able to resolve that name.
  const std::string ns =
      R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
      R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" )"
      R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
      R"(xmlns:v="urn:schemas-microsoft-com:vml" mc:Ignorable="wps")";
  // The common start of the relationship types. The literals below break off inside the Type
  // attribute, and this plus the last word completes it.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Beyond what wordXml needs, this writes the content types and both relationship parts, by which
  // a word processor finds the main document and the target of a link. The path is returned for
  // use on a command line.
  return WriteZip(
      file,
      {{"[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
       {"_rels/.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")" +
            rel + R"(officeDocument" Target="word/document.xml"/></Relationships>)"},
       {"word/_rels/document.xml.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId9" Type=")" +
            rel +
            R"(hyperlink" Target="https://example.com/" TargetMode="External"/></Relationships>)"},
       {"word/document.xml",
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document )" + ns +
            "><w:body>" + body + "<w:sectPr/></w:body></w:document>"}});
}

// inner is markup, usually one or more results of run, so fields, links and text boxes can stand
// among them.
std::string para(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
// Each cell string must hold whole paragraphs and end with one, as the format asks; this is why
// the nested case puts a paragraph after the inner table.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The grid has two columns whatever the rows hold, so rows are expected to have two cells.
  std::string out =
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol "
      "w:w=\"2000\"/><w:gridCol w:w=\"2000\"/></w:tblGrid>";
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const auto& c : row)
      out += "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" + c + "</w:tc>";
    out += "</w:tr>";
  }
  return out + "</w:tbl>";
}
// A complex field is spread over sibling runs: begin, instruction, separator, result and end. Only
// shown is text a reader prints; instr must not appear in the output.
std::string complexField(const std::string& instr, const std::string& shown) {
  return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText "
         "xml:space=\"preserve\">" +
         instr + "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
         run(shown) + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
}
// A text box anchored in a run, in both forms Word writes: the drawing and
// its VML fallback.
std::string textBox(const std::string& text) {
  // Built once and pasted into both branches, so a reader that took both would show the words
  // twice, which the search after the removal in the comparison test would catch.
  const std::string inner = "<w:txbxContent>" + para(run(text)) + "</w:txbxContent>";
  return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor "
         "distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\" simplePos=\"0\" relativeHeight=\"1\" "
         "behindDoc=\"0\" locked=\"0\" layoutInCell=\"1\" allowOverlap=\"1\"><wp:simplePos "
         "x=\"0\" y=\"0\"/><wp:positionH "
         "relativeFrom=\"column\"><wp:posOffset>0</wp:posOffset></wp:positionH><wp:positionV "
         "relativeFrom=\"paragraph\"><wp:posOffset>0</wp:posOffset></wp:positionV><wp:extent "
         "cx=\"1828800\" cy=\"457200\"/><wp:wrapSquare wrapText=\"bothSides\"/><wp:docPr "
         "id=\"1\" name=\"Text Box 1\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp>"
         "<wps:cNvSpPr txBox=\"1\"/><wps:spPr><a:prstGeom prst=\"rect\"/></wps:spPr><wps:txbx>" +
         inner +
         "</wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>"
         "</mc:Choice><mc:Fallback><w:pict><v:shape style=\"width:144pt;height:36pt\"><v:textbox>" +
         inner + "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

// Uses other programs' plain text as the reference. Words are compared and not characters, because
// the products differ in line breaks, table rules and spacing but should agree on which words
// appear and in what order.
TEST(RealProducersTest, WordTextMatchesPandocAndLibreOffice) {
  TempDir dir;
  // The values are bits, so kBoth is 1 | 2 = 3 and each peer is tested with a mask.
  enum Peers { kPandoc = 1, kLibreOffice = 2, kBoth = 3 };
  struct Case {
    const char* name;
    std::string body;
    // Which peers are expected to show the same words; a peer that is known to print less is left
    // out of the case.
    int peers;
    // Words only we show: neither peer's plain text prints a text frame.
    std::string onlyOurs;
  } cases[] = {
      {"links",
       para(run("See ") + "<w:hyperlink r:id=\"rId9\">" + run("the manual") + "</w:hyperlink>" +
            run(" for details.")) +
           para(run("Go ") + complexField(" HYPERLINK \"https://example.com/\" ", "click here") +
                run(" now.")),
       kBoth},
      {"table_between_paragraphs",
       para(run("Opening line.")) +
           table({{para(run("Crop")), para(run("Tons"))}, {para(run("Apples")), para(run("12"))}}) +
           para(run("Closing line.")),
       kBoth},
      {"text_box", para(run("Anchor paragraph.") + textBox("boxed words here")) + para(run("End.")),
       kBoth, "boxed words here"},
      {"nested_table",
       table({{para(run("Outer")), table({{para(run("inner one")), para(run("inner two"))}}) +
                                       para(run("after inner"))}}) +
           para(run("Closing line.")),
       kBoth},
      {"content_controls",
       "<w:sdt><w:sdtPr><w:alias w:val=\"Client\"/></w:sdtPr><w:sdtContent>" +
           para(run("Controlled block text.")) + "</w:sdtContent></w:sdt>" +
           para(run("Inline ") + "<w:sdt><w:sdtPr/><w:sdtContent>" + run("control value") +
                "</w:sdtContent></w:sdt>" + run(" ends.")),
       kBoth},
      // pandoc leaves a simple field's result out; LibreOffice shows it.
      {"fields",
       para(run("Cx ") + complexField(" MERGEFIELD Client ", "merged name") + run(" end.")) +
           para(run("Simple ") +
                "<w:fldSimple w:instr=\" MERGEFIELD Client \"><w:r><w:t>shown result</w:t></w:r>"
                "</w:fldSimple>" +
                run(" done.")),
       kLibreOffice},
  };
  // The options come first and the input files are added behind them, so a single start of
  // LibreOffice converts all cases.
  std::vector<std::string> argv = {
      "soffice",      "--headless",
      "--norestore",  "-env:UserInstallation=file://" + (dir.path() / "lo-profile").string(),
      "--convert-to", "txt:Text (encoded):UTF8",
      "--outdir",     (dir.path() / "lo").string()};
  for (const auto& c : cases) {
    // The package is written in the same step as its path is added, so the files exist before the
    // conversion runs.
    argv.push_back(wordPackage(dir.path() / (std::string(c.name) + ".docx"), c.body));
  }
  auto lo = testsupport::Run(argv);
  ASSERT_TRUE(lo.ok) << lo.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = dir.path() / (std::string(c.name) + ".docx");
    auto text = ReadDocument(file.string());
    ASSERT_TRUE(text) << text.error().Message();
    auto paged = ReadDocumentWithConfig(file.string(), nullptr);
    ASSERT_TRUE(paged) << paged.error().Message();
    // Both readings go through the same checks. The paged one is joined from its lines first, and
    // since only words count, the line structure makes no difference.
    for (const auto& ours : {wordsOf(text->Content), wordsOf(joined(*paged))}) {
      std::vector<std::string> shown = ours;
      if (!c.onlyOurs.empty()) {
        // Once, right after its anchor's paragraph, though Word writes it twice.
        auto extra = wordsOf(c.onlyOurs);
        // Looks for the whole word sequence, so "boxed words here" must appear unbroken and in
        // order.
        auto at = std::search(shown.begin(), shown.end(), extra.begin(), extra.end());
        ASSERT_NE(at, shown.end()) << ::testing::PrintToString(ours);
        // The word before it must be the last of "Anchor paragraph.", which places the box right
        // behind the paragraph it hangs on.
        EXPECT_EQ(*(at - 1), "paragraph.");
        // Takes the words out of the copy, so the rest can be compared with peers that don't print
        // them; a second search must then find nothing.
        shown.erase(at, at + static_cast<long>(extra.size()));
        EXPECT_EQ(std::search(shown.begin(), shown.end(), extra.begin(), extra.end()), shown.end());
      }
      // A case may have one peer or both, so each is checked on its own and a mismatch names the
      // product.
      if (c.peers & kPandoc) {
        auto pandoc = testsupport::Run({"pandoc", "-t", "plain", file.string()});
        ASSERT_TRUE(pandoc.ok) << pandoc.err;
        EXPECT_EQ(shown, wordsOf(pandoc.out)) << "pandoc:\n" << pandoc.out;
      }
      if (c.peers & kLibreOffice) {
        // The conversion above wrote one text file for each case, named after its package.
        std::string peer = platform::ooxml::testsupport::ReadAll(dir.path() / "lo" /
                                                                 (std::string(c.name) + ".txt"));
        EXPECT_EQ(shown, wordsOf(peer)) << "LibreOffice:\n" << peer;
      }
    }
  }
}

// Covers what a walk over plain text shapes would not reach: a table in a graphic frame and shapes
// within a group. Speaker notes must stay out.
TEST(RealProducersTest, SlideTablesAndGroupsMatchLibreOffice) {
  TempDir dir;
  // LibreOffice writes the deck (a table in a graphic frame, a group, speaker
  // notes), then reads it back; its reading of each slide is the reference.
  const std::string frame =
      "<draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"8cm\" svg:height=\"2cm\">"
      "<draw:text-box><text:p>";
  const std::string endFrame = "</text:p></draw:text-box></draw:frame>";
  // A flat OpenDocument file is one XML text with no archive, so the deck can be written here by
  // hand. Its frames stand in the order in which the words are expected.
  std::string fodp = dir.Write(
      "deck.fodp",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
      "office:version=\"1.3\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body>"
      "<office:presentation><draw:page>" +
          frame + "Quarter results" + endFrame +
          "<draw:frame svg:x=\"1cm\" svg:y=\"4cm\" svg:width=\"20cm\" svg:height=\"4cm\">"
          "<table:table><table:table-column/><table:table-column/><table:table-row>"
          "<table:table-cell><text:p>Region</text:p></table:table-cell><table:table-cell>"
          "<text:p>Sales</text:p></table:table-cell></table:table-row><table:table-row>"
          "<table:table-cell><text:p>North</text:p></table:table-cell><table:table-cell>"
          "<text:p>40</text:p></table:table-cell></table:table-row></table:table></draw:frame>"
          "<draw:g>" +
          frame + "grouped first" + endFrame + frame + "grouped second" + endFrame + "</draw:g>" +
          frame + "closing note" + endFrame + "<presentation:notes>" + frame + "speaker only" +
          endFrame + "</presentation:notes></draw:page><draw:page>" + frame + "Second slide" +
          endFrame + "</draw:page></office:presentation></office:body></office:document>");
  // This conversion makes the file under test, and the next one turns that file back. The
  // reference is thus what LibreOffice finds in the PowerPoint file and not what the source said,
  // so a loss on export doesn't count against the reader.
  std::string pptx = testsupport::Soffice(dir.path(), "pptx", fodp, dir.path() / "out");
  std::string back = testsupport::Soffice(dir.path(), "fodp", pptx, dir.path() / "back");
  // Each page's paragraphs in document order, notes left out, a page a line.
  std::string peer = platform::ooxml::testsupport::Python(
      "import xml.etree.ElementTree as ET\n"
      "D='urn:oasis:names:tc:opendocument:xmlns:drawing:1.0'\n"
      "T='urn:oasis:names:tc:opendocument:xmlns:text:1.0'\n"
      "P='urn:oasis:names:tc:opendocument:xmlns:presentation:1.0'\n"
      "def walk(e, out):\n"
      "  if e.tag == '{%s}notes' % P: return\n"
      "  if e.tag == '{%s}p' % T:\n"
      "    out.append(''.join(e.itertext())); return\n"
      "  for c in e: walk(c, out)\n"
      "for page in ET.parse(sys.argv[1]).getroot().iter('{%s}page' % D):\n"
      "  out = []; walk(page, out); print(' '.join(out))\n",
      {back});
  // One word list for each slide, in the order of the pages the script printed.
  std::vector<std::vector<std::string>> want;
  // Takes only lines that end in a line feed, which print writes after each page. A page without
  // text gives an empty line and so an empty list, which keeps the indexes in step with the
  // slides.
  for (size_t at = 0, nl; (nl = peer.find('\n', at)) != std::string::npos; at = nl + 1) {
    want.push_back(wordsOf(peer.substr(at, nl - at)));
  }
  auto slides = PptxReader().GetSlides(pptx);
  ASSERT_TRUE(slides) << slides.error().Message();
  // An assertion, because the loop below indexes both lists with the same i.
  ASSERT_EQ(slides->size(), want.size()) << peer;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(wordsOf((*slides)[i]), want[i]) << i;
  auto r = ReadDocumentWithConfig(pptx, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Cells of a slide's table row are joined by a single tab, without the blank that runs in a Word
  // row carry. Group members appear as lines of their own, in place.
  EXPECT_EQ(r->Pages.at(0).Lines,
            (std::vector<std::string>{"Quarter results", "Region\tSales", "North\t40",
                                      "grouped first", "grouped second", "closing note"}));
  // The notes hold "speaker only", so finding no "speaker" shows that the notes were not read as
  // slide text.
  EXPECT_EQ(r->Content.find("speaker"), std::string::npos);
}

// Checks the count, the order and both numberings on decks from two producers whose slide markup
// is not written by the test.
TEST(RealProducersTest, PresentationsFromPandocAndLibreOffice) {
  TempDir dir;
  // pandoc starts a new slide at each of these headings, which gives the three slides expected
  // below.
  std::string md =
      dir.Write("deck.md", "# Alpha\n\nfirst\n\n# Beta\n\nsecond\n\n# Gamma\n\nthird\n");
  std::string pandoc = (dir.path() / "pandoc.pptx").string();
  auto ran = testsupport::Run({"pandoc", md, "-o", pandoc});
  ASSERT_TRUE(ran.ok) << ran.err;
  std::string frame;
  // Makes one page for each word, so this deck shares its slide count and key words with the one
  // from pandoc.
  for (const char* t : {"Alpha", "Beta", "Gamma"}) {
    frame += std::string(
                 "<draw:page><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
                 "svg:height=\"3cm\">"
                 "<draw:text-box><text:p>") +
             t + " slide</text:p></draw:text-box></draw:frame></draw:page>";
  }
  std::string fodp =
      dir.Write("deck.fodp",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
                "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
                "office:version=\"1.3\" "
                "office:mimetype=\"application/"
                "vnd.oasis.opendocument.presentation\"><office:body><office:presentation>" +
                    frame + "</office:presentation></office:body></office:document>");
  std::string lo = testsupport::Soffice(dir.path(), "pptx", fodp, dir.path() / "lo");
  // The expectations use only what both decks have in common; layout and remaining text may
  // differ.
  for (const std::string& path : {pandoc, lo}) {
    SCOPED_TRACE(path);
    auto text = ReadDocument(path);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(text->Metadata.at("slide_count"), "3");
    // Only the third marker needs its own check against npos. npos is the largest value, so if the
    // first or the second were absent, the comparisons below would fail.
    size_t a = text->Content.find("=== 幻灯片 1 ===");
    size_t b = text->Content.find("=== 幻灯片 2 ===");
    size_t c = text->Content.find("=== 幻灯片 3 ===");
    ASSERT_NE(c, std::string::npos) << text->Content;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // Together with the marker for slide 3 this proves that there are exactly three.
    EXPECT_EQ(text->Content.find("=== 幻灯片 4 ==="), std::string::npos);
    EXPECT_NE(text->Content.find("Alpha", a), std::string::npos);
    // The first slide's word has to stand before the second marker and the last slide's word
    // behind the third, so the text lies under its own marker.
    EXPECT_LT(text->Content.find("Alpha"), b);
    EXPECT_GT(text->Content.find("Gamma"), c);
    auto r = ReadDocumentWithConfig(path, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TotalPages, 3);
    ASSERT_EQ(r->Pages.size(), 3u);
    // The third slide has number 2 here, while its marker in the plain reading says 3.
    EXPECT_EQ(r->Pages[2].PageNumber, 2);
  }
}

}  // namespace
}  // namespace vantrel::pagesift
