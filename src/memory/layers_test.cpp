// The rule, index and fact files: golden texts written and read back, the
// reader's edge cases, and texts that would break a line format.
#include "memory/layers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "testing/temp_dir.h"

namespace vantrel::memory {
namespace {

namespace stdfs = std::filesystem;

// A fresh folder with the readers and writers these tests use.
class TempFolder {
 public:
  std::string File(const std::string& name) const { return (stdfs::path(path_) / name).string(); }
  const std::string& Path() const { return path_; }
  // A failed ASSERT leaves this helper but not the test that called it; the test is still marked
  // as failed.
  void Write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(fs::MkdirAll(stdfs::path(File(name)).parent_path()));
    ASSERT_TRUE(fs::AtomicWriteFile(File(name), text));
  }
  std::string Read(const std::string& name) const {
    return fs::ReadFile(File(name)).value_or("<none>");
  }

 private:
  // Must stay above path_: members are initialised in order of declaration, and path_ asks dir_
  // for its name.
  testing::TempDir dir_{"memory"};
  std::string path_ = dir_.String();
};

const Context bg = Context::Background();

TEST(MemoryTypes, RoutingSectionsLayersAndTheAtomicWrite) {
  // The last two rows show the fallback: a type in the wrong case or an empty one goes to
  // "general" in layer 2 and has no heading.
  struct {
    std::string type, section;
    Layer layer;
    std::string heading;
  } rows[] = {
      {"preference", "preferences", 2, "用户偏好"},
      {"fact", "facts", 2, "个人信息"},
      {"feedback", "feedback", 0, "行为反馈"},
      {"lesson", "lessons", 3, "避坑记录"},
      {"decision", "decisions", 4, "已确定方案"},
      {"insight", "insights", 3, "认知洞察"},
      {"experience", "experiences", 4, "操作经验"},
      {"Preference", "general", 2, ""},
      {"", "general", 2, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SectionName(r.type), r.section) << r.type;
    EXPECT_EQ(RouteToLayer(r.type), r.layer) << r.type;
    EXPECT_EQ(TypeHeading(r.type), r.heading) << r.type;
    // Read back, a section gives its type again (general: none).
    if (IsValidType(r.type)) {
      EXPECT_EQ(TypeOfSection(r.section), r.type);
    }
  }
  EXPECT_EQ(TypeOfSection("general"), "");
  EXPECT_EQ(AllSectionNames().front(), "preferences");
  EXPECT_EQ(AllSectionNames().back(), "general");
  EXPECT_EQ(LayerString(3), "L3");
  EXPECT_EQ(LayerString(7), "Layer(7)");

  TempFolder t;
  // Neither a nor b exists yet, so the write has to create both folders, and it must leave no
  // temporary file behind.
  ASSERT_TRUE(AtomicWrite(t.File("a/b/c.md"), "x"));
  EXPECT_EQ(t.Read("a/b/c.md"), "x");
  EXPECT_FALSE(stdfs::exists(t.File("a/b/c.md.tmp")));
  // A plain file now stands where the next write needs a folder, which makes the creation of the
  // directory fail.
  t.Write("file", "");
  auto st = AtomicWrite(t.File("file/inner.md"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create directory " + t.File("file")))
      << st.error().Message();
  // A target that is a folder cannot be replaced; the temporary file goes.
  ASSERT_TRUE(fs::MkdirAll(t.File("dir.md")));
  st = AtomicWrite(t.File("dir.md"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to rename temp file: "))
      << st.error().Message();
  EXPECT_FALSE(stdfs::exists(t.File("dir.md.tmp")));

  EXPECT_EQ(OneLine("a\nb\r\nc\rd"), "a b c d");
  // Asking for 3 reserves a, a + 1 and a + 2, so the next number handed out is at least a + 3.
  int64_t a = UniqueNanos(3), b = UniqueNanos();
  EXPECT_GE(b, a + 3);
}

// The hook is a plain function that cannot capture anything, so the paths it sees go into a
// global, cleared before use.
std::vector<std::string> g_synced;
// Returns 0, the success value of a sync call, so the write carries on.
int recordSync(int, const char* path) {
  g_synced.push_back(path);
  return 0;
}

TEST(MemoryTypes, TheAtomicWriteSyncsTheDataThenItsFolder) {
  TempFolder t;
  g_synced.clear();
  fs::SetSyncForTesting(recordSync);
  auto st = AtomicWrite(t.File("facts.md"), "x");
  // The hook is taken out before the first assertion, because a failed ASSERT would leave the test
  // and keep it active for later ones.
  fs::SetSyncForTesting(nullptr);
  ASSERT_TRUE(st);
  ASSERT_EQ(g_synced.size(), 2u);
  // The first sync is on the temporary name, so the data is flushed before the rename. The folder
  // follows, which makes the new name itself durable.
  EXPECT_EQ(g_synced[0], t.File("facts.md.tmp"));
  EXPECT_EQ(stdfs::path(g_synced[1]), stdfs::path(t.File("facts.md")).parent_path());
}

TEST(RuleFile, MissingOrUnusableFilesGiveTheBuiltInAxioms) {
  // In "forms", the extra "# " before Second is removed. Third ends up "hard" because
  // "Enforcement:soft" has no space after the colon, and it takes its description from below the
  // later heading, which does not end the section.
  struct {
    std::string name;
    std::optional<std::string> file;
    std::vector<Axiom> want;  // empty: the built-in four
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"no section", "# Rules\n### A\nDescription: d\n", {}},
      {"no axiom line", "## Axioms\nnothing here\n", {}},
      {"empty name", "## Axioms\n### \nDescription: d\n", {}},
      {"forms",
       "intro\n## Axioms\n\n### First\n**Description**: one\n**Enforcement**: soft\n"
       "### # Second\nDescription: two\nEnforcement: soft\n### Third\nEnforcement:soft\n"
       "## Later heading\nDescription: still third\n",
       {{"First", "one", "soft"}, {"Second", "two", "soft"}, {"Third", "still third", "hard"}}},
  };
  for (const auto& c : cases) {
    TempFolder t;
    // Without a text no file is written, which is the "missing" case.
    if (c.file) t.Write("l0_rules.md", *c.file);
    L0Store s(t.File("l0_rules.md"));
    ASSERT_TRUE(s.Load(bg)) << c.name;
    const auto& want = c.want.empty() ? BuiltinAxioms() : c.want;
    ASSERT_EQ(s.GetAxioms().size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(s.GetAxioms()[i].Name, want[i].Name) << c.name;
      EXPECT_EQ(s.GetAxioms()[i].Description, want[i].Description) << c.name;
      EXPECT_EQ(s.GetAxioms()[i].Enforcement, want[i].Enforcement) << c.name;
    }
  }
  EXPECT_EQ(BuiltinAxioms().size(), 4u);
  EXPECT_EQ(BuiltinAxioms()[0].Name, "No Execution No Memory");

  // Unreadable for another reason: the axioms stay.
  TempFolder t;
  // A folder of that name exists but cannot be read as a file, so Load reports an error and does
  // not fall back to the built-in axioms.
  ASSERT_TRUE(fs::MkdirAll(t.File("l0_rules.md")));
  L0Store s(t.File("l0_rules.md"));
  auto st = s.Load(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("l0: failed to read " + t.File("l0_rules.md") + ": "));
  // Nothing had been loaded before, so axioms that stay as they were are an empty list here.
  EXPECT_TRUE(s.GetAxioms().empty());
}

TEST(IndexFile, LinesReadAndWrittenBack) {
  // The third line shows the tolerant side of the reader: outer spaces, a missing space after the
  // arrow and an empty pointer are accepted and written back tidied. The last three lack the "##
  // ", the arrow and the second "#" in turn.
  struct {
    std::string line;
    std::optional<L1Entry> want;
    std::string written;  // "" = the line itself
  } cases[] = {
      {"## Deploy notes → facts, lessons [RULES: r1, r2]",
       L1Entry{"Deploy notes", {"facts", "lessons"}, {"r1", "r2"}}, ""},
      {"## scene → ", L1Entry{"scene", {}, {}}, "## scene → "},
      {"  ## a →b,, c  ", L1Entry{"a", {"b", "c"}, {}}, "## a → b, c"},
      {"## 部署 → sop_17.md", L1Entry{"部署", {"sop_17.md"}, {}}, ""},
      {"scene → facts", std::nullopt, ""},
      {"## scene facts", std::nullopt, ""},
      {"# scene → facts", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseL1Line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Scene, c.want->Scene) << c.line;
    EXPECT_EQ(got->Pointers, c.want->Pointers) << c.line;
    EXPECT_EQ(got->Rules, c.want->Rules) << c.line;
    EXPECT_EQ(RenderL1Line(*got), c.written.empty() ? c.line : c.written) << c.line;
  }

  TempFolder t;
  // The carriage return, the empty line and the noise are gone after one load and save, while the
  // two index lines stay.
  t.Write("l1_index.md", "## A → facts\r\n\nnoise\n## B → lessons [RULES: r]\n");
  L1Store s(t.Path(), 0);
  EXPECT_EQ(s.Capacity(), 30);
  ASSERT_TRUE(s.Load(bg));
  ASSERT_EQ(s.Count(), 2u);
  ASSERT_TRUE(s.Save(bg));
  EXPECT_EQ(t.Read("l1_index.md"), "## A → facts\n## B → lessons [RULES: r]\n");

  // A line over 64 KiB stops the reading; the entries stay.
  t.Write("l1_index.md", "## X → facts\n## " + std::string(70000, 'x') + " → facts\n");
  auto st = s.Load(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to scan L1 index: "));
  // The count is still that of A and B. The line for X was valid, but it was read in a load that
  // failed, so it is not taken over.
  EXPECT_EQ(s.Count(), 2u);

  // A cancelled save writes nothing.
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_FALSE(s.Save(ctx));
  EXPECT_FALSE(s.Load(ctx));
  // The store still holds A and B, so a save that went through would have made the file begin with
  // "## A".
  EXPECT_TRUE(t.Read("l1_index.md").starts_with("## X"));

  // Missing file: empty; an empty index is an empty file.
  L1Store empty(t.File("none"), 5);
  ASSERT_TRUE(empty.Load(bg));
  EXPECT_EQ(empty.Count(), 0u);
  // The folder "none" does not exist before this save, so the write creates it.
  ASSERT_TRUE(empty.Save(bg));
  EXPECT_EQ(fs::ReadFile(t.File("none/l1_index.md")).value_or("?"), "");
}

TEST(IndexFile, CapacitySearchAndUnsafeScenes) {
  TempFolder t;
  L1Store s(t.Path(), 0);
  // A capacity of 0 means 30, so these entries fill the index exactly and the next Add is the
  // first to fail.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.Add("scene " + std::to_string(i), {"facts"}));
  auto st = s.Add("one more", {"facts"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "L1 index full: 30 entries (max 30)");
  // More lines than the capacity still load, and then every Add fails.
  ASSERT_TRUE(s.Save(bg));
  L1Store small(t.Path(), 3);
  ASSERT_TRUE(small.Load(bg));
  EXPECT_EQ(small.Count(), 30u);
  EXPECT_FALSE(small.Add("x", {"facts"}));

  L1Store q(t.File("q"), 0);
  ASSERT_TRUE(q.Add("API design", {"facts"}));
  ASSERT_TRUE(q.Add("Deploy the API", {"lessons"}));
  // "Deploy the API" was added second but contains both words, so it comes before "API design",
  // which contains one. The case of the letters does not matter.
  auto hits = q.Search({"api", "deploy"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Scene, "Deploy the API");
  EXPECT_EQ(hits[1].Scene, "API design");
  EXPECT_TRUE(q.Search({"nothing"}).empty());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Add("api " + std::to_string(i), {"facts"}));
  // Six scenes contain "api" by now, two from above and four from the loop, and the result stops
  // at five.
  EXPECT_EQ(q.Search({"api"}).size(), 5u);

  // Line breaks and the arrow inside a scene: one whole scene read back,
  // and the file written again the same.
  L1Store u(t.File("u"), 0);
  // Tries each change at once: a line feed and a CR LF pair become one space each, and the arrow
  // becomes "->".
  ASSERT_TRUE(u.Add("build\nthen → test\r\nagain", {"facts"}));
  ASSERT_TRUE(u.Save(bg));
  std::string first = fs::ReadFile(t.File("u/l1_index.md")).value();
  EXPECT_EQ(first, "## build then -> test again → facts\n");
  L1Store back(t.File("u"), 0);
  ASSERT_TRUE(back.Load(bg));
  ASSERT_EQ(back.Count(), 1u);
  EXPECT_EQ(back.Entries()[0].Scene, "build then -> test again");
  EXPECT_EQ(back.Entries()[0].Pointers, std::vector<std::string>{"facts"});
  // The raw scene still finds the stored one, because Has normalises what it is given before it
  // compares.
  EXPECT_TRUE(back.Has("build\nthen → test\r\nagain", {"facts"}));
  ASSERT_TRUE(back.Save(bg));
  EXPECT_EQ(fs::ReadFile(t.File("u/l1_index.md")).value(), first);
  EXPECT_EQ(back.RemoveSingle("build then -> test again", "facts"), 1u);
  EXPECT_EQ(back.Count(), 0u);
}

// Sets layer 4 so that a test can see Upsert change it to 2. The ID and the time are left at their
// defaults.
MemoryEntry fact(std::string summary, std::string detail, std::string type = "fact") {
  MemoryEntry e;
  e.Type = std::move(type);
  e.Summary = std::move(summary);
  e.Detail = std::move(detail);
  e.layer = 4;
  return e;
}

TEST(FactFile, WrittenSortedAndReadBackWithTypes) {
  TempFolder t;
  // Three kinds of line are passed over: those before the first heading, "- **a**:b" without a
  // space after the colon, and plain text. "### x" opens no section, so the entry under it still
  // belongs to lessons.
  t.Write("l2_facts.md",
          "stray line\n- **before**: any heading\n"
          "## lessons\n\n- **a**: b: c\n- **a**:b\nplain\n### x\n- **under x**: still lessons\n\n"
          "## facts\n- **f0**: d0\n- **f1**: d1\n## general\n- **g**: h\n");
  L2Store s(t.File("l2_facts.md"), 0);
  ASSERT_TRUE(s.Load(bg));
  auto lessons = s.Query("lessons");
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(lessons[0]->Summary, "a");
  EXPECT_EQ(lessons[0]->Detail, "b: c");
  EXPECT_EQ(lessons[0]->Type, "lesson");
  EXPECT_EQ(lessons[0]->layer, 2);
  EXPECT_EQ(lessons[1]->Summary, "under x");
  auto facts = s.Query("facts");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]->ID, "l2_facts_0");
  EXPECT_EQ(facts[1]->ID, "l2_facts_1");
  EXPECT_EQ(facts[1]->Type, "fact");
  EXPECT_EQ(s.Query("general")[0]->Type, "");
  EXPECT_TRUE(s.Query("nope").empty());
  ASSERT_TRUE(s.Save(bg));
  // The sections come out in name order, although lessons stood first in the file that was read.
  EXPECT_EQ(t.Read("l2_facts.md"),
            "## facts\n\n- **f0**: d0\n- **f1**: d1\n\n## general\n\n- **g**: h\n\n"
            "## lessons\n\n- **a**: b: c\n- **under x**: still lessons\n\n");

  // Removing the last entry of a section removes its heading.
  ASSERT_TRUE(s.Remove("general", s.Query("general")[0]->ID));
  EXPECT_FALSE(s.HasSection("general"));
  auto st = s.Remove("general", "x");
  EXPECT_EQ(st.error().Message(), "section \"general\" not found");
  st = s.Remove("facts", "x");
  EXPECT_EQ(st.error().Message(), "entry with ID \"x\" not found in section \"facts\"");
  ASSERT_TRUE(s.Save(bg));
  EXPECT_EQ(t.Read("l2_facts.md").find("general"), std::string::npos);

  // An empty store is an empty file, not a missing one.
  L2Store e(t.File("empty.md"), 0);
  // The file does not exist yet; loading it succeeds with no entries.
  ASSERT_TRUE(e.Load(bg));
  ASSERT_TRUE(e.Save(bg));
  EXPECT_EQ(t.Read("empty.md"), "");

  // A line over 64 KiB: the entries read before it stay.
  t.Write("long.md", "## facts\n- **kept**: x\n- **" + std::string(70000, 'y') + "**: z\n");
  L2Store l(t.File("long.md"), 0);
  st = l.Load(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to read " + t.File("long.md") + ": "));
  // The one entry is "kept", read before the over-long line. The index behaves differently and
  // returns to its former entries.
  EXPECT_EQ(l.Total(), 1u);
}

TEST(FactFile, UpsertCapacitySearchAndUnsafeTexts) {
  TempFolder t;
  // The capacity of 2 counts the whole store, so the third new summary is refused.
  L2Store s(t.File("l2_facts.md"), 2);
  ASSERT_TRUE(s.Upsert("facts", fact("one", "first")));
  ASSERT_TRUE(s.Upsert("facts", fact("two", "second")));
  EXPECT_EQ(s.Query("facts")[0]->layer, 2);
  auto st = s.Upsert("facts", fact("three", "x"));
  EXPECT_EQ(st.error().Message(), "max entries (2) reached");
  // The same summary replaces in place, also at capacity.
  ASSERT_TRUE(s.Upsert("facts", fact("one", "again")));
  ASSERT_EQ(s.Query("facts").size(), 2u);
  EXPECT_EQ(s.Query("facts")[0]->Detail, "again");
  // Finds the new detail by its lower-cased copy, so the replacement must have refreshed that copy
  // along with the entry.
  EXPECT_EQ(s.Search("AGAIN").size(), 1u);
  // An empty query is contained in any text and returns both entries.
  EXPECT_EQ(s.Search("").size(), 2u);
  EXPECT_TRUE(s.Search("zzz").empty());

  // Texts with line breaks, the separator and an empty detail all come back
  // whole, and the second write is the first.
  struct {
    // The read_ fields hold what must come back. A detail keeps its separator and its leading
    // spaces but loses the final line break. In "ends**" and "star*" the asterisks run into the
    // closing marker; the reader still finds the right end, since a separator needs its two
    // asterisks directly before the colon.
    std::string summary, detail, read_summary, read_detail;
  } texts[] = {
      {"multi\nline", "a\r\nb\n", "multi line", "a b"},
      {"a**: b", "c**: d", "a** : b", "c**: d"},
      {"ends**", "x", "ends**", "x"},
      {"star*", "y", "star*", "y"},
      {"no detail", "", "no detail", ""},
      {"", "empty summary", "", "empty summary"},
      {"→ arrow", "  spaced", "→ arrow", "  spaced"},
  };
  L2Store u(t.File("u.md"), 0);
  // The summaries all differ, also after normalising, so no text replaces another and the order in
  // the section is that of the table.
  for (const auto& x : texts)
    ASSERT_TRUE(u.Upsert("preferences", fact(x.summary, x.detail, "preference")));
  ASSERT_TRUE(u.Save(bg));
  std::string first = t.Read("u.md");
  L2Store back(t.File("u.md"), 0);
  ASSERT_TRUE(back.Load(bg));
  auto got = back.Query("preferences");
  // Equal counts show that no text was lost and none was split into two lines. The file's text is
  // printed on failure.
  ASSERT_EQ(got.size(), std::size(texts)) << first;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->Summary, texts[i].read_summary) << i;
    EXPECT_EQ(got[i]->Detail, texts[i].read_detail) << i;
    // The store that was written from holds the normalised summary as well, so memory and file
    // agree without a reload.
    EXPECT_EQ(u.Query("preferences")[i]->Summary, texts[i].read_summary) << i;
  }
  ASSERT_TRUE(back.Save(bg));
  // Normalising a text a second time changes nothing, so repeated loads and saves leave the file
  // the same.
  EXPECT_EQ(t.Read("u.md"), first);
}

}  // namespace
}  // namespace vantrel::memory
