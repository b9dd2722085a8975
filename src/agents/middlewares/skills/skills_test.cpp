/*
 * Runs the skill store and its hook against real folders in a temporary directory. The tests write
 * skill files, links and misplaced files, then check what List and Get return, including changes
 * made on disk between two calls. They also separate the cases that skip one skill from those that
 * fail the whole call.
 */
#include "agents/middlewares/skills/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/middlewares/skills/backend.h"
#include "testing/temp_dir.h"

namespace vantrel::agents::middlewares::skills {
namespace {

namespace stdfs = std::filesystem;

// SetUp only works out the paths; dir_ itself comes into being through skill() or the code under
// test, so the tests can also start from a missing folder.
class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.String();
    dir_ = root_ + "/skills";
  }
  void skill(const std::string& folder, const std::string& file, const std::string& text) {
    stdfs::create_directories(dir_ + "/" + folder);
    std::ofstream(dir_ + "/" + folder + "/" + file) << text;
  }
  testing::TempDir tmp_{"skills"};
  std::string root_, dir_;
};

TEST_F(SkillsTest, ListsFolderSkills) {
  // This name and the next differ only in case. The folder a-report sorts first, so this skill is
  // dropped.
  skill("b-report", "SKILL.md", "---\nname: Report\ndescription: 写  周报\n---\n# 周报\n正文");
  skill("a-report", "SKILL.md", "---\nname: report\ndescription: first wins\n---\nbody");
  // With no name given, the folder name is used. The blank line and the final line break around
  // the body are not part of the content.
  skill("zeta", "skill.md", "---\ndescription: no name here\nagent: coder\n---\n\n步骤一\n");
  // Left out because of the dot in the folder name; the name inside plays no part.
  skill(".hidden", "SKILL.md", "---\nname: hidden\n---\n");
  skill("evolved", "procedure.json", "{}");
  std::ofstream(dir_ + "/loose.md") << "not a folder";
  stdfs::create_directories(root_ + "/elsewhere/linked");
  std::ofstream(root_ + "/elsewhere/linked/SKILL.md") << "---\nname: Linked\n---\nvia link";
  // The target lies outside the store, so this skill is found only if links are followed.
  stdfs::create_directory_symlink(root_ + "/elsewhere/linked", dir_ + "/linked");

  auto backend = newLocalBackend(dir_);
  ASSERT_TRUE(backend);
  auto list = (*backend)->List(Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& fm : *list) names.push_back(fm.name);
  // Five of the eight entries drop out: the duplicate, the hidden folder, the one without a skill
  // file, the loose file and none other than these.
  EXPECT_EQ(names, (std::vector<std::string>{"Linked", "report", "zeta"}));
  EXPECT_EQ((*list)[1].description, "first wins");
  EXPECT_EQ((*list)[2].description, "no name here");
  EXPECT_EQ((*list)[2].agent, "coder");

  struct Case {
    std::string ask;
    std::string want_name;  // "" : error
    std::string want_content;
  };
  const std::vector<Case> cases = {
      {"report", "report", "body"},      {"REPORT", "report", "body"},
      {"  zeta ", "zeta", "步骤一"},     {"ZETA", "zeta", "步骤一"},
      {"a-report", "report", "body"},  // by folder name
      {"linked", "Linked", "via link"},  {"hidden", "", "skill not found: hidden"},
      {"  ", "", "skill name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    auto got = (*backend)->Get(Context::Background(), c.ask);
    // For a failing case want_content holds the expected error message.
    if (c.want_name.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_content);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The skill's own name comes back, not the spelling that was asked for.
    EXPECT_EQ(got->front_matter.name, c.want_name);
    EXPECT_EQ(got->content, c.want_content);
    EXPECT_TRUE(stdfs::path(got->base_directory).is_absolute());
  }

  // Read afresh: a removed skill is gone at the next call.
  stdfs::remove_all(dir_ + "/zeta");
  EXPECT_EQ((*backend)->List(Context::Background())->size(), 2u);
}

TEST_F(SkillsTest, NewCreatesTheFolderAndFailsOnAFile) {
  // Two missing levels, so parent folders must be created too.
  auto hook = NewWithDir(Context::Background(), dir_ + "/deep/er");
  ASSERT_TRUE(hook) << hook.error().Message();
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/deep/er"));

  std::ofstream(root_ + "/file") << "x";
  // The parent is a plain file, so the check of the path fails before anything is created.
  auto bad = NewWithDir(Context::Background(), root_ + "/file/sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("无法创建或访问目录 " + root_ + "/file/sub: "))
      << bad.error().Message();

  // Making the backend creates the folder, so it has to be removed afterwards to get the missing
  // case.
  auto none = (*newLocalBackend(root_ + "/gone"));
  stdfs::remove_all(root_ + "/gone");
  EXPECT_TRUE(none->List(Context::Background())->empty());  // no folder, no skills

  // A folder that is there and cannot be listed fails: a turn must not run
  // as if it had no skills. One unreadable skill is still only skipped.
  skill("ok", "SKILL.md", "---\nname: ok\n---\nbody");
  stdfs::create_directories(dir_ + "/broken/SKILL.md");  // a folder where the file goes
  auto listed = (*newLocalBackend(dir_))->List(Context::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  // Of the folders deep, broken and ok, only the last holds a readable skill file.
  EXPECT_EQ(listed->size(), 1u);
  auto blocked = (*newLocalBackend(root_ + "/blocked"));
  stdfs::remove_all(root_ + "/blocked");
  // Listing a plain file gives an error other than "no such file", so it is not taken for an empty
  // store.
  std::ofstream(root_ + "/blocked") << "a file in place of the folder";
  auto failed = blocked->List(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("list skills dir " + root_ + "/blocked: "))
      << failed.error().Message();
  // Get loads the same way, so it fails as well.
  EXPECT_FALSE(blocked->Get(Context::Background(), "ok"));
}

TEST(EqualFoldTest, Unicode) {
  // Letters are mapped one to one, so ß matches itself here but would not match "ss".
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  EXPECT_TRUE(equalFold("ÄBC", "äbc"));
  EXPECT_FALSE(equalFold("abc", "abd"));
}

}  // namespace
}  // namespace vantrel::agents::middlewares::skills
