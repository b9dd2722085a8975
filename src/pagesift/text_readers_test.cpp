// Plain text, Markdown, RTF and CSV readers over files the test writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "pagesift/internal.h"
#include "pagesift/pagesift.h"
#include "pagesift/test_support.h"

namespace vantrel::pagesift {
namespace {

using testsupport::TempDir;

// Each file is read through both entry points, whose content comes about differently: ReadDocument
// returns the raw text, ReadDocumentWithConfig the lines joined again. A final line feed opens one
// more, empty line, so "one\ntwo\n" has three lines, and an empty file still has one. Carriage
// returns and a byte order mark stay in the lines.
TEST(TextReadersTest, TextAndMarkdownAreTheirBytesSplitAtLineFeeds) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"a.txt", "one\ntwo\n", {"one", "two", ""}},
      {"b.md", "# T\r\nbody\r\n", {"# T\r", "body\r", ""}},
      {"c.markdown", "x", {"x"}},
      {"empty.txt", "", {""}},
      {"bom.txt", "\xEF\xBB\xBFhi", {"\xEF\xBB\xBFhi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(c.name, c.data);
    auto doc = ReadDocument(path);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->Content, c.data);
    EXPECT_EQ(doc->Metadata.at("size"), std::to_string(c.data.size()));
    auto r = ReadDocumentWithConfig(path, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Pages.at(0).Lines, c.lines);
    EXPECT_EQ(r->TotalLines, static_cast<int>(c.lines.size()));
    std::string joined;
    // The separator goes before each line but the first. That turns {"one", "two", ""} back into
    // "one\ntwo\n", so the joined text equals the file's bytes.
    for (size_t i = 0; i < c.lines.size(); ++i) joined += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(r->Content, joined);
    ASSERT_TRUE(r->Metadata);
    // The time depends on when the test wrote the file, so the key's presence is checked and not
    // its value.
    EXPECT_EQ(r->Metadata->count("modified"), 1u);
  }
}

// One fixed instant is stamped on the file and then read back under three zones, so that the
// expected strings don't depend on the machine running the test.
TEST(TextReadersTest, ModifiedIsLocalTimeWithZone) {
  TempDir dir;
  std::string path = dir.Write("t.txt", "x");
  // utimensat takes the access time first and the modification time second. The 120000000
  // nanoseconds come out as ".12", with trailing zeros dropped.
  struct timespec times[2] = {{1700000000, 120000000}, {1700000000, 120000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Zones with and without an offset; the test's own process, so TZ is ours.
  const char* saved = std::getenv("TZ");
  // A copy is needed because the later setenv calls may invalidate the pointer that getenv
  // returned.
  std::string keep = saved ? saved : "";
  // The sign in a POSIX TZ string counts westward, so "CST-8" lies eight hours ahead of UTC and
  // prints +0800. The name in angle brackets is itself "-0330", which is why that text ends with
  // the offset twice.
  for (auto [tz, want] : {std::pair{"UTC0", "2023-11-14 22:13:20.12 +0000 UTC"},
                          {"CST-8", "2023-11-15 06:13:20.12 +0800 CST"},
                          {"<-0330>3:30", "2023-11-14 18:43:20.12 -0330 -0330"}}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto m = TxtReader().GetMetadata(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("modified"), want) << tz;
  }
  // These two calls still run under the last zone of the loop, so they must come before TZ is put
  // back. Zero nanoseconds leave out the fraction altogether, while 5 needs all nine digits.
  EXPECT_EQ(detail::formatModified(1700000000, 0), "2023-11-14 18:43:20 -0330 -0330");
  EXPECT_EQ(detail::formatModified(1700000000, 5), "2023-11-14 18:43:20.000000005 -0330 -0330");
  // An unset TZ and an empty one are different settings, so a variable that wasn't there is
  // removed again and not set to "".
  if (saved) {
    ::setenv("TZ", keep.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // A failed metadata lookup reports kFileNotFound, whereas a failed read of the contents, as with
  // the folder below, says "failed to read file".
  auto gone = MdReader().GetMetadata((dir.path() / "gone.md").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kFileNotFound));
  auto unreadable = TxtReader().ReadText(dir.path().string());  // a folder
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "TxtReader.ReadText: " + dir.path().string() + ": failed to read file");
}

TEST(TextReadersTest, RtfIsStrippedToOneLine) {
  // In the first case "\f0 " and "\pard " each take their blank with them, while "Arial;" is plain
  // text within its group and so joins up with "Hello".
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({\rtf1\ansi{\fonttbl\f0 Arial;}\f0\pard Hello\par})", "Arial;Hello"},
      {R"({\rtf1 \'e4\'f6 end})", R"(\'e4\'f6 end)"},  // hex escapes stay
      {"{\\rtf1\\li-720 x\\par\ny}",
       "-720 xy"},  // the minus is no parameter; \\par eats the line end
      {R"({\rtf1 a\{b\}c \\par d})", R"(a\b\c \d)"},  // control symbols keep '\'
      {"{\\rtf1\\u20320?\\u22909?}", "??"},           // Unicode escapes keep the fallback
      {"  {\\rtf12 \t\r\n spaced \f\f out }  ", "spaced out"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeRtfControls(c.in), c.want) << c.in;

  TempDir dir;
  std::string path =
      dir.Write("doc.rtf", "{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\\f0\\pard Hello\\par\n}\n");
  // The file ends in "\par", a line feed, "}" and another line feed. The first line feed goes with
  // the control word, the brace is dropped, and the last one becomes a blank that trimming
  // removes.
  auto doc = ReadDocument(path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Content, "Arial;Hello");
  ReadConfig line1 = NewReadConfig().WithLines({1});
  auto r = ReadDocumentWithConfig(path, &line1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Pages.at(0).Lines.empty());
  auto all = ReadDocumentWithConfig(path, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Pages.at(0).Lines, std::vector<std::string>{"Arial;Hello"});
}

// Numbers count records, not physical lines: empty lines between records take no number, and a
// quoted line break stays within its record. A CRLF inside quotes comes out as a plain line feed.
TEST(CsvReaderTest, RecordsBecomeNumberedRows) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    std::string text;  // ReadText
    std::vector<std::string> lines;
    std::string columns;  // "" when absent
  } cases[] = {
      {"header",
       "name,age\nann,3\r\nbob,4\n",
       "Row 1: name | age\nRow 2: ann | 3\nRow 3: bob | 4\n",
       {"Row 1: name | age", "Row 2: ann | 3", "Row 3: bob | 4"},
       "2"},
      {"quotes",
       "\"a,b\",\"say \"\"hi\"\"\"\n\"two\nlines\",x",
       "Row 1: a,b | say \"hi\"\nRow 2: two\nlines | x\n",
       {"Row 1: a,b | say \"hi\"", "Row 2: two\nlines | x"},
       "2"},
      {"empty lines and blanks",
       "\n a ,b\n\n\nc,\n",
       "Row 1:  a  | b\nRow 2: c | \n",
       {"Row 1:  a  | b", "Row 2: c | "},
       "2"},
      {"quoted CRLF inside", "\"x\r\ny\",z\r\n", "Row 1: x\ny | z\n", {"Row 1: x\ny | z"}, "2"},
      {"empty", "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(std::string(c.name) + ".csv", c.data);
    auto doc = ReadDocument(path);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->Content, c.text);
    EXPECT_EQ(doc->Metadata.at("rows"), std::to_string(c.lines.size()));
    // A missing "columns" key is read as "", so one comparison covers both the files with records
    // and the empty file, which has rows "0" and no column count.
    EXPECT_EQ(doc->Metadata.count("columns") ? doc->Metadata.at("columns") : "", c.columns);
    EXPECT_EQ(doc->Metadata.at("size"), std::to_string(c.data.size()));
    auto r = ReadDocumentWithConfig(path, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Pages.size(), 1u);
    EXPECT_EQ(r->Pages[0].Lines, c.lines);
  }
}

// One bad record fails the whole read: in the ragged file the first line is sound, with two
// fields, yet no rows come back once the second has three.
TEST(CsvReaderTest, MalformedFilesFailWhole) {
  TempDir dir;
  const char* bad[] = {
      "a,b\nc,d,e\nf,g\n",  // ragged
      "a,b\"c\n",           // a bare quote
      "\"a\"b,c\n",         // text after the closing quote
      "\"never closed\n",
  };
  int i = 0;
  for (const char* data : bad) {
    std::string path = dir.Write("bad" + std::to_string(i++) + ".csv", data);
    // The three calls return results of different types. Mapping the value away leaves a Status
    // for each, so they fit in one list beside the name that must open the error message.
    for (auto [op, st] :
         {std::pair{"CsvReader.ReadText", Status(CsvReader().ReadText(path).map([](auto&&) {}))},
          {"CsvReader.GetRecords", Status(CsvReader().GetRecords(path).map([](auto&&) {}))},
          {"CsvReader.ReadWithConfig",
           Status(CsvReader().ReadWithConfig(path, nullptr).map([](auto&&) {}))}}) {
      ASSERT_FALSE(st) << data;
      EXPECT_EQ(st.error().Message(), std::string(op) + ": " + path + ": failed to read file");
    }
  }
  std::string gone = (dir.path() / "gone.csv").string();
  // A missing file gives "failed to open file" here, unlike the text readers' metadata, which
  // reports the file as not found.
  auto r = CsvReader().GetMetadata(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CsvReader.GetMetadata: " + gone + ": failed to open file");
  // GetRecords hands back the bare fields, without the "Row 1: " labels that the text form
  // carries.
  auto records = CsvReader().GetRecords(dir.Write("ok.csv", "1,2\n3,4\n"));
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3", "4"}}));
}

}  // namespace
}  // namespace vantrel::pagesift
