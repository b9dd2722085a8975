#include "skillmeta/skillmeta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vantrel::skillmeta {
namespace {

TEST(SkillMetaTest, Parse) {
  struct Case {
    std::string name, text;
    SkillMeta want;
  };
  const std::vector<Case> cases = {
      {"full", "\xEF\xBB\xBF---\r\nname:  pdf \r\ndescription: |\r\n  读 PDF\r\n  并总结\r\ncontext: fork\r\nagent: coder\r\nmodel: m\r\nmetadata:\r\n  version: 2\r\n---\r\n\r\n# PDF\r\nbody\r\n",
       {"pdf", "读 PDF 并总结", "fork", "coder", "m", "# PDF\nbody"}},
      {"closed by dots", "---\nname: x\n...\nrest", {"x", "rest", "", "", "", "rest"}},
      {"not YAML", "---\nname: a: b\ndescription: uses: colons\n---\nb",
       {"a: b", "uses: colons", "", "", "", "b"}},
      {"no front matter", "# Title\n\n  Does   things.\n", {"fallback", "Does things.", "", "", "", "# Title\n\n  Does   things."}},
      {"nothing", "", {"fallback", "技能：fallback", "", "", "", ""}},
      {"unclosed front matter", "---\nname: x\n", {"fallback", "name: x", "", "", "", "---\nname: x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkillMeta got = Parse(c.text, " fallback ");
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Description, c.want.Description);
    EXPECT_EQ(got.Context, c.want.Context);
    EXPECT_EQ(got.Agent, c.want.Agent);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.Body, c.want.Body);
  }
}

TEST(SkillMetaTest, ReadDir) {
  namespace stdfs = std::filesystem;
  std::string tmpl = (stdfs::temp_directory_path() / "vantrel-skillmeta-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  auto missing = ReadDir(dir, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  std::ofstream(dir + "/skill.md") << "---\nname: lower\n---\n";
  EXPECT_EQ(ReadDir(dir, "x")->Name, "lower");
  std::ofstream(dir + "/SKILL.md") << "---\nname: upper\n---\n";
  EXPECT_EQ(ReadDir(dir, "x")->Name, "upper");
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::skillmeta
