// Procedure and archive files: the golden procedure text, the reader's step
// and front-matter rules, unsafe titles, and the archive folder.
#include "memory/procedures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "memory/entry.h"
#include "testing/temp_dir.h"

namespace vantrel::memory {
namespace {

namespace stdfs = std::filesystem;
const Context kBg = Context::Background();

// Google Test builds a fresh fixture for each test, so tmp_ is made anew every time.
class ProcFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.String(); }
  std::string path(const std::string& name) const { return (stdfs::path(dir_) / name).string(); }
  void write(const std::string& name, const std::string& text) {
    // Parent folders come first, so "hand/sub.md/inner.md" also makes a folder whose name ends in
    // ".md". A failed assertion here leaves only this helper, not the test.
    ASSERT_TRUE(fs::MkdirAll(stdfs::path(path(name)).parent_path()));
    ASSERT_TRUE(fs::AtomicWriteFile(path(name), text));
  }
  testing::TempDir tmp_{"memproc"};
  std::string dir_;
};

TEST_F(ProcFolder, ProcedureFileIsWrittenAsGoldenTextAndReadBack) {
  L3SOP sop{"sop_1", "Release build", {"build", "test"}, {{"build", "ok"}}, {"clean tree"}, {}};
  // The empty pitfalls list must leave no heading behind, and each section ends with a blank line,
  // the last one too.
  const std::string golden =
      "---\nid: sop_1\ntitle: Release build\ntrigger_keywords: [\"build\", \"test\"]\n---\n"
      "\n# Release build\n\n## Steps\n\n1. **build** — *ok*\n\n## Prerequisites\n\n- clean "
      "tree\n\n";
  EXPECT_EQ(RenderSOP(sop), golden);
  auto back = ParseSOP(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "sop_1");
  EXPECT_EQ(back->Title, "Release build");
  EXPECT_EQ(back->TriggerKeywords, sop.TriggerKeywords);
  EXPECT_EQ(back->Steps, sop.Steps);
  EXPECT_EQ(back->Prerequisites, sop.Prerequisites);
  EXPECT_TRUE(back->Pitfalls.empty());

  // The text before ". " is free, but the separator and the opening "**" are required. The cases
  // also cover an unclosed action, a star inside the expected text and a missing closing star.
  struct {
    std::string line;
    std::optional<SOPStep> want;
  } steps[] = {
      {"2. **run**", SOPStep{"run", ""}},     {"1. **run** — *done*", SOPStep{"run", "done"}},
      {"1. **run", SOPStep{"**run", ""}},     {"1. run", std::nullopt},
      {"no dot **run**", std::nullopt},       {"1. **a** — *x*y*", SOPStep{"a", "x*y"}},
      {"1. **a** — *open", SOPStep{"a", ""}}, {"1. **a** plain", SOPStep{"a", ""}},
  };
  for (const auto& s : steps) {
    auto got = ParseStepLine(s.line);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << s.line;
    if (got) {
      EXPECT_EQ(*got, *s.want) << s.line;
    }
  }

  // Each text gets past the checks before the one it fails: the second has an opening "---" but no
  // other, the third lacks nothing but the id.
  struct {
    std::string name, text, error;
  } bad[] = {
      {"no header", "id: x\n", "missing frontmatter header"},
      {"unclosed", "---\nid: x\n", "invalid frontmatter format"},
      {"no id", "---\ntitle: t\n---\n", "sop has no ID"},
  };
  for (const auto& b : bad) {
    auto got = ParseSOP(b.text);
    ASSERT_FALSE(got) << b.name;
    EXPECT_EQ(got.error().Message(), b.error) << b.name;
  }
  // The comment line and the line without a colon are skipped. Each trigger_keywords line replaces
  // the list before it, so the middle one empties it and the last one supplies the expected
  // keywords.
  auto quoted = ParseSOP(
      "---\n# comment\nid: \"q\"\ntitle: \"Quoted\"\nnocolon\ntrigger_keywords: [\"a,b\", "
      "\"c\\\"d\"]\n"
      "trigger_keywords: not a list\ntrigger_keywords: [\"a,b\", \"c\\\"d\"]\n---\n"
      "# Body title ignored\n## Pitfalls\n- p1\nnot an item\n## Other\n- ignored\n");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->ID, "q");
  EXPECT_EQ(quoted->Title, "Quoted");
  // A comma inside a keyword splits it; escapes are not undone.
  EXPECT_EQ(quoted->TriggerKeywords, (std::vector<std::string>{"a", "b", "c\\\"d"}));
  // "not an item" lacks the "- " and "## Other" ends the pitfalls section, so one item is left.
  EXPECT_EQ(quoted->Pitfalls, std::vector<std::string>{"p1"});
}

TEST_F(ProcFolder, UnsafeTitlesAndTextsStayWhole) {
  L3SOP sop;
  sop.ID = "sop_2";
  // The line break becomes a space, the three hyphens an em dash, and the straight quotes at the
  // two ends turn curly. The quote after "now" stands inside the text, where the reader strips
  // nothing, so it stays straight.
  sop.Title = "\"deploy---now\"\nplease\"";
  sop.TriggerKeywords = {"a---b"};
  // A line break kept in a step or list item would start a new line, which the reader would take
  // on its own.
  sop.Steps = {{"run\nit", "line\none"}};
  sop.Prerequisites = {"p\nq"};
  sop.Pitfalls = {"x"};
  std::string text = RenderSOP(sop);
  auto back = ParseSOP(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(back->Title, "“deploy—now\" please”");
  EXPECT_EQ(back->TriggerKeywords, std::vector<std::string>{"a—b"});
  ASSERT_EQ(back->Steps.size(), 1u);
  EXPECT_EQ(back->Steps[0], (SOPStep{"run it", "line one"}));
  EXPECT_EQ(back->Prerequisites, std::vector<std::string>{"p q"});
  EXPECT_EQ(back->Pitfalls, std::vector<std::string>{"x"});
  // Written again, the same text.
  EXPECT_EQ(RenderSOP(*back), text);
}

TEST_F(ProcFolder, StoreRegistersLoadsAndFindsProcedures) {
  L3Store s(path("sop"));
  ASSERT_TRUE(s.Load(kBg));  // creates the folder
  EXPECT_TRUE(stdfs::is_directory(path("sop")));
  auto reg = s.Register(L3SOP{"", "T", {"run_build"}, {{"a", ""}}, {}, {}});
  ASSERT_TRUE(reg);
  EXPECT_TRUE((*reg)->ID.starts_with("sop_"));
  EXPECT_TRUE(stdfs::exists(path("sop/" + (*reg)->ID + ".md")));
  // Both separators are refused before anything is stored, so these two do not count towards the
  // total below.
  EXPECT_FALSE(s.Register(L3SOP{"a/b", "T", {}, {}, {}, {}}));
  EXPECT_FALSE(s.Register(L3SOP{"a\\b", "T", {}, {}, {}, {}}));
  EXPECT_FALSE(stdfs::exists(path("sop/a")));
  ASSERT_TRUE(s.Register(L3SOP{"k", "K", {"bui", "other"}, {}, {}, {}}));
  ASSERT_TRUE(s.Register(L3SOP{"n", "N", {"deploy"}, {}, {}, {}}));
  // In lower case the word is "build": "run_build" contains it, and it contains "bui", so both
  // directions of the match are used. "deploy" fits neither way.
  auto found = s.FindByTrigger({"Build"});
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(s.Get("missing").error().Message(), "sop \"missing\" not found");

  // Ids made at once by several threads never collide.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) ASSERT_TRUE(s.Register(L3SOP{"", "c", {"x"}, {}, {}, {}}));
    });
  }
  for (auto& t : threads) t.join();
  // T, k and n from above, plus 8 threads with 20 procedures each.
  EXPECT_EQ(s.Count(), 3u + 160u);

  // Loading: name order decides between two files with one id; a file's
  // id, not its name, is the key; other files and folders are skipped.
  L3Store l(path("hand"));
  write("hand/a.md", "---\nid: same\ntitle: first\n---\n");
  write("hand/b.md", "---\nid: same\ntitle: second\n---\n");
  write("hand/x.md", "---\nid: y\ntitle: renamed\n---\n");
  write("hand/plain.md", "no front matter\n");
  write("hand/notes.txt", "---\nid: txt\n---\n");
  // The folder "sub.md" has the right suffix but is skipped as a folder, and the file inside is
  // not reached.
  write("hand/sub.md/inner.md", "---\nid: inner\n---\n");
  write("hand/slash.md", "---\nid: a/b\n---\n");
  ASSERT_TRUE(l.Load(kBg));
  // Left are "same" and "y": plain.md has no front matter, notes.txt the wrong suffix, and
  // slash.md an id with a separator.
  EXPECT_EQ(l.Count(), 2u);
  EXPECT_EQ((*l.Get("same"))->Title, "second");
  ASSERT_TRUE(l.Get("y"));
  // Saving names files by id, so y.md appears while x.md, which it was loaded from, stays.
  ASSERT_TRUE(l.Save(kBg));
  EXPECT_TRUE(stdfs::exists(path("hand/y.md")));
  EXPECT_TRUE(stdfs::exists(path("hand/x.md")));
}

TEST_F(ProcFolder, ArchivesAreCompactPlainJSONWhateverTheirName) {
  L4Store missing(path("none"), 0);
  ASSERT_TRUE(missing.Load(kBg));
  EXPECT_EQ(missing.Count(), 0u);

  L4Store s(path("archive"), 0);
  s.Put({"s1", "one <&>", {"d"}, Time::FromUnix(100)});
  s.Put({"s3", "three", {}, Time::FromUnix(300)});
  s.Put({"s2", "two", {}, Time::FromUnix(200)});
  ASSERT_TRUE(s.Save(kBg));
  // 100 seconds after the epoch is 00:01:40. The angle brackets and the ampersand are written as
  // escapes.
  EXPECT_EQ(
      fs::ReadFile(path("archive/s1.json.gz")).value(),
      R"({"session_id":"s1","compressed_summary":"one \u003c\u0026\u003e","key_decisions":["d"],"created_at":"1970-01-01T00:01:40Z"})");
  // A real gzip file and a folder are skipped.
  {
    // The text inside would be a valid archive, so the count of three below shows that Load does
    // not unpack files.
    gzFile g = gzopen(path("archive/gz.json.gz").c_str(), "wb");
    ASSERT_NE(g, nullptr);
    gzputs(g, R"({"session_id":"gz","created_at":"1970-01-01T00:00:01Z"})");
    gzclose(g);
  }
  ASSERT_TRUE(fs::MkdirAll(path("archive/dir.json.gz")));
  // The name fits, so this file reaches the JSON parser and is dropped there.
  write("archive/bad.json.gz", "{not json");
  L4Store back(path("archive"), 0);
  ASSERT_TRUE(back.Load(kBg));
  ASSERT_EQ(back.Count(), 3u);
  auto two = back.ListRecent(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].SessionID, "s3");
  EXPECT_EQ(two[1].SessionID, "s2");
  auto all = back.ListRecent(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].SessionID, "s1");
  EXPECT_EQ(all[2].KeyDecisions, std::vector<std::string>{"d"});

  L4Store slash(path("archive"), 0);
  // Put takes the id as it is; the separator is refused only when the file is about to be written.
  slash.Put({"a/b", "x", {}, Time::FromUnix(1)});
  EXPECT_FALSE(slash.Save(kBg));
  EXPECT_FALSE(stdfs::exists(path("archive/a")));
}

}  // namespace
}  // namespace vantrel::memory
