// Layered search over real stores, and the crystallisation thresholds.
#include "memory/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "memory/crystallize.h"
#include "testing/temp_dir.h"

namespace vantrel::memory {
namespace {

namespace stdfs = std::filesystem;

// The stores sit on a fresh temporary folder for each test. Members are destroyed in reverse
// order, so `tmp_` outlives the stores opened inside it.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.String();
    l1_ = std::make_unique<L1Store>(dir_, 0);
    l2_ = std::make_unique<L2Store>(dir_ + "/l2_facts.md", 0);
    l3_ = std::make_shared<L3Store>(dir_ + "/sop");
  }
  // The summary doubles as the ID, so tests can recognise a hit by its summary. A failed ASSERT
  // here leaves only this helper; the test itself runs on.
  void fact(const std::string& section, const std::string& s, const std::string& d) {
    MemoryEntry e;
    e.ID = s;
    e.Summary = s;
    e.Detail = d;
    ASSERT_TRUE(l2_->Upsert(section, e));
  }
  std::vector<SearchResult> search(std::string_view q, int limit = 0) {
    return LayeredSearch(q, *l1_, *l2_, *l3_, limit);
  }
  testing::TempDir tmp_{"memsearch"};
  std::string dir_;
  std::unique_ptr<L1Store> l1_;
  std::unique_ptr<L2Store> l2_;
  std::shared_ptr<L3Store> l3_;
};

TEST_F(Stores, IndexLinesLeadToSectionsAndProcedures) {
  for (int i = 0; i < 4; ++i) fact("preferences", "p" + std::to_string(i), "x");
  ASSERT_TRUE(l1_->Add("editor prefs", {"preferences"}));
  ASSERT_TRUE(l1_->Add("editor colors", {"preferences"}));
  // A limit of 3 is used up within the first index line, whose section yields p0, p1 and p2.
  auto hits = search("editor", 3);
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].entry->Summary, "p" + std::to_string(i));
    EXPECT_EQ(hits[i].Score, 1.0);
    EXPECT_EQ(hits[i].SourcePointer, "preferences");
  }
  // Two matching lines times four entries make 8, as nothing merges an entry reached twice.
  EXPECT_EQ(search("editor", 0).size(), 8u);  // once per matched line
  EXPECT_EQ(search("editor", -1).size(), 8u);
  EXPECT_TRUE(search(" \t ").empty());

  // A procedure by id and by its file name.
  auto sop = l3_->Register(L3SOP{"sop_17", "Build", {"make"}, {}, {}, {}});
  // The query "release" is no trigger of this procedure, so both hits below come through the index
  // lines.
  ASSERT_TRUE(sop);
  ASSERT_TRUE(l1_->Add("release flow", {"sop_17.md"}));
  ASSERT_TRUE(l1_->Add("release by id", {"sop_17"}));
  hits = search("release");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].sop->ID, "sop_17");
  EXPECT_EQ(hits[0].layer, kL3);
  EXPECT_EQ(hits[1].SourcePointer, "sop_17");
}

TEST_F(Stores, UnresolvedIndexLinesFallBackToScoredFactsAndTriggers) {
  fact("facts", "deploy with make", "the whole query deploy");
  ASSERT_TRUE(l3_->Register(L3SOP{"s", "T", {"deploy", "a", "b", "c"}, {}, {}, {}}));
  // The index line's section has no entries any more.
  ASSERT_TRUE(l1_->Add("deploy notes", {"lessons"}));
  auto hits = search("deploy");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].layer, kL2);
  // The one query word is found, for 0.7 + 0.2 * 1/1; the two scores below fit the same rule, with
  // 1 of 2 words giving 0.8 and none giving 0.7.
  EXPECT_DOUBLE_EQ(hits[0].Score, 0.9);
  EXPECT_EQ(hits[0].SourcePointer, "");
  EXPECT_EQ(hits[1].layer, kL3);
  // One of the four triggers matches, so the share is 0.25 and the score 0.575, which ranks the
  // procedure after the fact.
  EXPECT_DOUBLE_EQ(hits[1].Score, 0.5 + 0.3 * 0.25);

  MemoryEntry e;
  e.Summary = "alpha";
  e.Detail = "beta";
  EXPECT_DOUBLE_EQ(L2KeywordScore(e, {"alpha", "gamma"}), 0.8);
  EXPECT_DOUBLE_EQ(L2KeywordScore(e, {"zzz"}), 0.7);
  // Both "bu" and "build" hit the single trigger, yet it earns the full 0.3 just once.
  L3SOP twice{"x", "t", {"build"}, {}, {}, {}};
  EXPECT_DOUBLE_EQ(L3TriggerScore(twice, {"bu", "build", "zz"}), 0.8);
  EXPECT_DOUBLE_EQ(L3TriggerScore(twice, {"zz"}), 0.5);
  EXPECT_EQ(search("deploy", 1).size(), 1u);
}

std::vector<CrystalMsg> calls(std::vector<std::vector<std::string>> per_message) {
  std::vector<CrystalMsg> out;
  for (auto& names : per_message) out.push_back({"assistant", "", std::move(names), {}});
  return out;
}

TEST_F(Stores, CrystallisationNeedsFiveCallsOfThreeTools) {
  CrystallizationEngine engine(l3_);
  int indexed = 0;
  auto add = [&](const L3SOP& s) {
    ++indexed;
    ASSERT_TRUE(l1_->Add(s.Title, {s.ID + ".md"}));
  };
  // Both thresholds must hold at once. The third case has seven entries but only four named calls
  // (a, b, c, a), so it fails on calls although it has three tools.
  struct {
    std::string name;
    std::vector<std::vector<std::string>> calls;
    bool made;
  } cases[] = {
      {"four tools", {{"a", "b", "c", "d"}}, false},
      {"two tools five calls", {{"a", "b", "a"}, {"b", "a"}}, false},
      {"empty names do not count", {{"a", "", "b", ""}, {"c", "", "a"}}, false},
      {"five of three", {{"a", "b"}, {"c", "a", "b"}}, true},
  };
  for (const auto& c : cases) {
    // Too few calls is no error: the result succeeds and holds a null pointer.
    auto got = engine.Crystallize("fallback", calls(c.calls), add);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got != nullptr, c.made) << c.name;
  }
  EXPECT_EQ(indexed, 1);
  EXPECT_EQ(l3_->Count(), 1u);

  // Five calls of four tools. Results pair with calls by position within a message, so "orphan", a
  // third result beside two calls, makes no step.
  std::vector<CrystalMsg> conv = {
      {"user", "please fix the failing build now", {}, {}},
      {"assistant", "", {"file_read", "grep"}, {std::string(150, 'r'), "ok", "orphan"}},
      {"assistant", "", {"file_read", "file_write", " execute "}, {}},
  };
  auto sop = engine.Crystallize("fallback", conv, add);
  ASSERT_TRUE(sop && *sop);
  // The title is the first three words of the user's message.
  EXPECT_EQ((*sop)->Title, "please fix the");
  // Keywords are trimmed and listed once, in order of first use, whereas the steps keep repeated
  // calls and the name as it was given.
  EXPECT_EQ((*sop)->TriggerKeywords,
            (std::vector<std::string>{"file_read", "grep", "file_write", "execute"}));
  ASSERT_EQ((*sop)->Steps.size(), 5u);
  EXPECT_EQ((*sop)->Steps[0].Expected, std::string(100, 'r') + "...");
  EXPECT_EQ((*sop)->Steps[1], (SOPStep{"grep", "ok"}));
  EXPECT_EQ((*sop)->Steps[4].Action, " execute ");
  // The index line reads the title, the arrow and the file name.
  EXPECT_EQ(RenderL1Line(l1_->Entries().back()), "## please fix the → " + (*sop)->ID + ".md");
  // "please" is in the title but in no trigger, so this hit depends on the line that `add` put in
  // the index.
  EXPECT_EQ(search("please")[0].sop->ID, (*sop)->ID);

  // Text without blanks counts as one word and stays whole; a blank user message gives the
  // fallback even when the assistant has text; fewer than three words come back untrimmed.
  EXPECT_EQ(GenerateTitle({{"user", "修复构建失败的问题", {}, {}}}, "f"), "修复构建失败的问题");
  EXPECT_EQ(GenerateTitle({{"user", "  ", {}, {}}, {"assistant", "a b c", {}, {}}}, "f"), "f");
  EXPECT_EQ(GenerateTitle({{"user", " two words ", {}, {}}}, "f"), " two words ");
  EXPECT_EQ(ExtractKeywords({}), std::vector<std::string>{"general"});
}

}  // namespace
}  // namespace vantrel::memory
