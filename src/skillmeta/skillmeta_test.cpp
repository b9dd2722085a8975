/*
 * Checks Parse on in-memory texts and ReadDir on a temporary folder. Most of it is one table that
 * pairs a text with the expected fields, covering YAML front matter, the line-by-line fallback and
 * descriptions derived from the body. The routing keys have their own test. The ReadDir test fills
 * its folder step by step, so its checks depend on their order.
 */
#include "skillmeta/skillmeta.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantrel::skillmeta {
namespace {

// Counts copies of s, not bytes: "长" takes three bytes in UTF-8, so 150 copies are 150 code points
// in 450 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SkillMetaTest, Parse) {
  struct Want {
    std::string name, description, version, metadata_version, body;
    bool front;
  };
  struct Case {
    std::string name, text;
    Want want;
    // Set when the body must equal the whole input, which saves writing a long text twice;
    // want.body is then ignored.
    bool body_is_text = false;
  };
  // 251 code points (150 + 1 + 100), past the 200 at which derived descriptions are cut, so the
  // case shows that a front-matter description is not.
  const std::string long_text = repeat("长", 150) + " " + repeat("x", 100);
  // In the case cut at 200 code points the text has 206: 199, a space, x and five y. The first 200
  // end in the space, which is dropped before the dots, hence 199 characters and "...".
  const std::vector<Case> cases = {
      {"byte-order mark, CR LF and blank lines before the opening line",
       "\xEF\xBB\xBF\r\n  \r\n---\r\nname:  pdf \r\ndescription: 读  PDF\r\nversion: 1.2\r\n"
       "metadata:\r\n  version: 9\r\n---\r\n\r\n# PDF\r\nbody\r",
       {"pdf", "读 PDF", "1.2", "9", "# PDF\nbody", true}},
      {"closed by dots", "---\nname: x\n...\nrest", {"x", "rest", "", "", "rest", true}},
      {"opened, never closed: no keys, described from the lines after the opening",
       "---\nname: x\nmore",
       {"fallback", "name: x more", "", "", "name: x\nmore", false}},
      {"invalid YAML: the line scanner keeps the whole rest of the line",
       "---\nname: a\ndescription: uses: colons, \"quoted\"\n---\nb",
       {"a", "uses: colons, \"quoted", "", "", "b", true}},
      {"line scanner takes version from the indented metadata line",
       "---\ndescription: a: b\nmetadata:\n  version: '3.1'\n---\n",
       {"fallback", "a: b", "3.1", "3.1", "", true}},
      {"line scanner folds block markers and reads quoted keys in any case",
       "---\nName: 'n'\ndescription: |\n  one\n\n  two: x\nVersion: >-\n   2\nbad: a: b\n---\n",
       {"n", "one two: x", "2", "", "", true}},
      {"a long front-matter description stays whole",
       "---\ndescription: " + long_text + "\n---\n",
       {"fallback", long_text, "", "", "", true}},
      {"a fence holding # lines, then the heading",
       "```\n# not this\n```\n## Title\ntext",
       {"fallback", "Title", "", "", "```\n# not this\n```\n## Title\ntext", false}},
      {"paragraph lines up to the empty line",
       "Alpha\nbeta\n\nGamma",
       {"fallback", "Alpha beta", "", "", "Alpha\nbeta\n\nGamma", false}},
      {"a heading after paragraph lines wins",
       "- Alpha\n# Head\n",
       {"fallback", "Head", "", "", "- Alpha\n# Head", false}},
      {"badges and empty headings skipped, markup cleaned, three lines at most",
       "[![ci](b.svg)](x)\n![logo](l.png)\n#\n> **Bold** [link](u) `code`\n* two\n+ three\nfour",
       {"fallback", "Bold link code two three", "", "", "", false},
       /*body_is_text=*/true},
      {"derived descriptions are cut at 200 code points",
       repeat("字", 199) + " x" + repeat("y", 5),
       {"fallback", repeat("字", 199) + "...", "", "", "", false},
       /*body_is_text=*/true},
      {"no keys and an empty body", "", {"fallback", "技能：fallback", "", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padded fallback also checks trimming: cases without a name key expect it with no spaces.
    SkillMeta got = Parse(c.text, " fallback ");
    EXPECT_EQ(got.Name, c.want.name);
    EXPECT_EQ(got.Description, c.want.description);
    EXPECT_EQ(got.Version, c.want.version);
    EXPECT_EQ(got.MetadataVersion, c.want.metadata_version);
    EXPECT_EQ(got.Body, c.body_is_text ? c.text : c.want.body);
    EXPECT_EQ(got.HasFrontMatter, c.want.front);
  }
}

TEST(SkillMetaTest, ParseKeepsTheRoutingKeys) {
  // The quotes keep the spaces in the YAML value, so expecting "fork" checks that the decoded
  // value is trimmed.
  SkillMeta got = Parse("---\ncontext: ' fork '\nagent: coder\nmodel: m\n---\n", "x");
  EXPECT_EQ(got.Context, "fork");
  EXPECT_EQ(got.Agent, "coder");
  EXPECT_EQ(got.Model, "m");
}

TEST(SkillMetaTest, ReadDir) {
  namespace stdfs = std::filesystem;
  testing::TempDir tmp("skillmeta");
  std::string dir = tmp.String();
  auto missing = ReadDir(dir, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ReadDir opens it.
  std::ofstream(dir + "/skill.md") << "---\nname: lower\n---\n";
  EXPECT_EQ(ReadDir(dir, "x")->Name, "lower");
  std::ofstream(dir + "/SKILL.md") << "---\nname: upper\n---\n";
  EXPECT_EQ(ReadDir(dir, "x")->Name, "upper");
}

}  // namespace
}  // namespace vantrel::skillmeta
