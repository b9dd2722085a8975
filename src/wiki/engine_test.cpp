/*
 * Runs the engine against real files in a temporary folder, with the workspace inside the
 * application folder. The InitWiki tests compare the layout with golden files and try allowed and
 * refused locations. The SyncWiki tests save a configuration, write pages, sync, and read the
 * recorded numbers back from the store's list. The last test compares TagScanner with a regular
 * expression on random texts cut at every position.
 */
#include "wiki/engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <random>

#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "testing/source_dir.h"
#include "testing/temp_dir.h"
#include "wiki/walk.h"

namespace vantrel::wiki {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

const Context kCtx;

// The look-ups capture this, so a Fixture must stay where it was built and not be copied. dir is
// declared before engine, so the folder exists first and is removed last.
struct Fixture {
  testing::TempDir dir{"wiki-engine"};
  std::shared_ptr<Engine> engine;
  Fixture() {
    EngineOptions o;
    o.workspace_dir = [this] { return (dir / "app/workspace").string(); };
    o.app_dir = [this] { return (dir / "app").string(); };
    engine = NewEngine(NewStore((dir / "app/wikis").string()), o);
  }
  std::string workspace() const { return (dir / "app/workspace").string(); }
};

// A missing golden file is reported by name and read as empty text, so the calling test carries on
// and its comparison fails as well.
std::string golden(const std::string& name) {
  auto text = fs::ReadFile(testing::SourceDir() / "testdata" / name);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

// Formats the local date the way the engine does, to fill the DATE mark in the golden log.
std::string today() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(InitWikiTest, LayoutAndStartingFiles) {
  Fixture f;
  auto got = f.engine->InitWiki(kCtx, "notes", "", "", {});
  ASSERT_TRUE(got) << got.error().Message();
  // An empty vault and sub folder come back filled in, as the pair a caller would store.
  EXPECT_EQ(got->first, f.workspace());
  EXPECT_EQ(got->second, "wikis/notes");
  stdfs::path root = f.workspace() + "/wikis/notes";
  EXPECT_TRUE(stdfs::is_directory(root / "sources"));
  EXPECT_TRUE(stdfs::is_directory(root / "pages"));
  EXPECT_EQ(*fs::ReadFile(root / "SCHEMA.md"), golden("SCHEMA.md"));
  EXPECT_EQ(*fs::ReadFile(root / "index.md"), golden("index.md"));
  EXPECT_EQ(*fs::ReadFile(root / "log.md"), text::ReplaceAll(golden("log.md"), "DATE", today()));

  // A second run overwrites nothing and makes what is missing.
  ASSERT_TRUE(fs::AtomicWriteFile(root / "SCHEMA.md", "mine\n"));
  stdfs::remove(root / "index.md");
  // The different tag would show in SCHEMA.md if the file were written again.
  ASSERT_TRUE(f.engine->InitWiki(kCtx, "notes", "", "", {"other"}));
  EXPECT_EQ(*fs::ReadFile(root / "SCHEMA.md"), "mine\n");
  EXPECT_EQ(*fs::ReadFile(root / "index.md"), golden("index.md"));
}

TEST(InitWikiTest, TagLinesAndLocations) {
  struct Case {
    std::vector<std::string> tags;
    std::string lines;
  };
  // The last row shows that a single "#" is taken off: "#" leaves an empty tag and "##x" keeps one
  // mark.
  const Case cases[] = {
      {{"#Ideas", "people"}, "- #Ideas\n- #people\n"},
      {{}, "- #concept\n- #entity\n- #research\n"},
      {{"#", "##x"}, "- #\n- ##x\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Fixture f;
    std::string name = "w" + std::to_string(n++);
    ASSERT_TRUE(f.engine->InitWiki(kCtx, name, "", "", c.tags));
    auto schema = fs::ReadFile(f.workspace() + "/wikis/" + name + "/SCHEMA.md");
    // The text on both sides is part of the match, so a surplus or missing tag line fails too.
    EXPECT_THAT(*schema, HasSubstr("are:\n" + c.lines + "\n*Note"));
  }

  // Where a wiki may live: the cleaned pair comes back, the rest is refused
  // before anything is made.
  Fixture f;
  std::string outside = (f.dir / "vault").string();
  struct Loc {
    std::string vault, sub;
    bool ok;
    std::string want_vault, want_sub;
  };
  // The first row cleans both parts: the trailing slashes go and "a/./b/../c/" becomes "a/c". The
  // application folder and its wikis folder are refused, while a folder in the workspace is
  // allowed.
  const Loc locs[] = {
      {outside + "//", "a/./b/../c/", true, outside, "a/c"},
      {f.workspace() + "/v", "", true, f.workspace() + "/v", "wikis/x"},
      {"relative/vault", "", false, "", ""},
      {(f.dir / "app").string(), "", false, "", ""},
      {(f.dir / "app/wikis").string(), "", false, "", ""},
      {outside, "../../x", false, "", ""},
      {outside, "/etc", false, "", ""},
      {outside, "a/../../x", false, "", ""},
  };
  for (const auto& l : locs) {
    SCOPED_TRACE(l.vault + " | " + l.sub);
    auto got = f.engine->InitWiki(kCtx, "x", l.vault, l.sub, {});
    ASSERT_EQ(bool(got), l.ok) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(got->first, l.want_vault);
      EXPECT_EQ(got->second, l.want_sub);
    }
  }
  // This is where "a/../../x" below the vault would have ended up.
  EXPECT_FALSE(stdfs::exists(f.dir / "x"));
  EXPECT_FALSE(stdfs::exists(f.dir / "app/sources"));
  // A name with a slash is refused, as it becomes part of the default folder.
  EXPECT_FALSE(f.engine->InitWiki(kCtx, "a/b", "", "", {}));
}

// Sets access and modification time alike, and for a link the link itself rather than its target.
void setMtime(const stdfs::path& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(SyncWikiTest, PagesAndTags) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // below the wiki folder
    int64_t pages, tags;
  };
  // With the blank that follows, the "#" and the "s" of "#split" are the last two bytes of the
  // first piece and "plit" opens the second. A tag cut there would add "s" as a second tag.
  const std::string big_gap(kReadPiece - 3, 'x');
  // Some counts worked out: in the first row the two spellings of plan merge, 2024 is dropped and
  // x-1 stays, giving 2. In "headings" only the "a" of "#a#b" counts. In "tag forms" 2024q1, a/b
  // and _ count, while 1-2 and - are numeric. In "white space" the "#" after the vertical tab and
  // the one after the bracket open nothing, which leaves t1 to t4.
  const Case cases[] = {
      {"case and numbers", {{"pages/A.MD", "#Plan and #plan, #2024 and #x-1"}}, 1, 2},
      {"not a page", {{"pages/notes.txt", "#a #b"}, {"pages/.md", "#c"}}, 1, 1},
      {"sub folder", {{"pages/x/y/deep.md", "#deep"}, {"pages/top.md", "#top #deep"}}, 2, 2},
      {"headings", {{"pages/h.md", "## Concepts\n# Title\n#\nx#b\n#a#b"}}, 1, 1},
      {"tag forms", {{"pages/t.md", "#2024q1 #a/b #_ #1-2 #-"}}, 1, 3},
      {"white space", {{"pages/w.md", "x\t#t1\r#t2\f#t3\v#no\n#t4 (#no)"}}, 1, 4},
      {"outside pages", {{"index.md", "#only"}, {"sources/s.md", "#src"}}, 0, 0},
      // The tag starts two bytes before the end of the first piece.
      {"tag across pieces", {{"pages/p.md", big_gap + " #split here #split"}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    ASSERT_TRUE(f.engine->InitWiki(kCtx, "w", "", "", {}));
    // InitWiki stores no configuration, so the test saves one that points at the folder just made.
    WikiConfig cfg;
    cfg.Name = "w";
    cfg.SubDir = "wikis/w";
    ASSERT_TRUE(f.engine->Configs->Save(kCtx, cfg));
    stdfs::path root = f.workspace() + "/wikis/w";
    for (const auto& [rel, content] : c.files) {
      stdfs::create_directories((root / rel).parent_path());
      ASSERT_TRUE(fs::AtomicWriteFile(root / rel, content));
      // A fixed time makes the expected LastActive predictable.
      setMtime(root / rel, 1700000000);
    }
    ASSERT_TRUE(f.engine->SyncWiki(kCtx, "w"));
    auto e = f.engine->Configs->List(kCtx)->at(0);
    EXPECT_EQ(e.FileCount, c.pages);
    EXPECT_EQ(e.TagCount, c.tags);
    // Without pages the time comes from the configuration instead; the next test covers that.
    if (c.pages > 0) {
      EXPECT_EQ(e.LastActive, Time::FromUnix(1700000000).Local().FormatRFC3339());
    }
  }
}

TEST(SyncWikiTest, MissingFoldersLinksAndUnknownWikis) {
  Fixture f;
  WikiConfig cfg;
  cfg.Name = "w";
  cfg.SubDir = "wikis/w";
  ASSERT_TRUE(f.engine->Configs->Save(kCtx, cfg));
  // No folder has been made yet: the failed walk counts as zero pages and the sync still succeeds.
  ASSERT_TRUE(f.engine->SyncWiki(kCtx, "w"));
  auto e = f.engine->Configs->List(kCtx)->at(0);
  EXPECT_EQ(e.FileCount, 0);
  EXPECT_EQ(e.TagCount, 0);
  EXPECT_EQ(e.LastActive, f.engine->Configs->Load(kCtx, "w")->Updated);

  // A page that links out of the wiki folder is no page of it; one linking
  // inside is.
  stdfs::path root = f.workspace() + "/wikis/w";
  stdfs::create_directories(root / "pages");
  f.dir.Write("secret.md", "#leaked");
  // Three links end in .md, but only in.md is to count: leak.md leads to a file outside the wiki
  // and dir.md to a folder outside it. A tag count of 1 shows that "#leaked" was not read.
  stdfs::create_symlink(f.dir / "secret.md", root / "pages/leak.md");
  f.dir.Write("app/workspace/wikis/w/sources/in.md", "#inside");
  stdfs::create_symlink(root / "sources/in.md", root / "pages/in.md");
  stdfs::create_directory_symlink(f.dir.Path(), root / "pages/dir.md");
  ASSERT_TRUE(f.engine->SyncWiki(kCtx, "w"));
  e = f.engine->Configs->List(kCtx)->at(0);
  EXPECT_EQ(e.FileCount, 1);
  EXPECT_EQ(e.TagCount, 1);

  auto unknown = f.engine->SyncWiki(kCtx, "ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "load config for sync: wiki \"ghost\" config not found");
  // A configuration without an index entry.
  ASSERT_TRUE(fs::AtomicWriteFile(f.dir / "app/wikis/configs/lone.yaml", "name: lone\n"));
  auto lone = f.engine->SyncWiki(kCtx, "lone");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().Message(), "wiki lone not found in index");
}

// The scanner over any cut of a text finds what the pattern finds in the
// whole text.
TEST(TagScannerTest, EqualsThePatternOverTheWholeText) {
  // RE2's \s covers blank, tab, line feed, form feed and carriage return but not vertical tab, the
  // same set the scanner uses.
  const RE2 pattern("(?:^|\\s)#([a-zA-Z0-9_\\-/]+)");
  ASSERT_TRUE(pattern.ok());
  auto byPattern = [&](const std::string& text) {
    std::unordered_set<std::string> out;
    // Matched over the whole text, so "^" stands only for its start.
    re2::StringPiece m[2];
    size_t pos = 0;
    while (pos <= text.size() && pattern.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
      std::string tag(m[1]);
      if (!isNumeric(tag)) out.insert(text::ToLower(tag));
      // Goes on right after the match. The white space behind a tag is not part of it, so it can
      // introduce the next tag, and a match is at least two bytes long, so the loop moves forward.
      pos = static_cast<size_t>(m[0].data() + m[0].size() - text.data());
    }
    return out;
  };
  // "#" and the blank appear twice to make tags more frequent; vertical tab, full stop and comma
  // are there as bytes that end a tag without allowing a new one.
  const std::string alphabet = "#  \t\n\r\f\vaZ9_-/.,#x";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    std::unordered_set<std::string> want = byPattern(text);
    // Cuts at 0 and at the full length are included, so an empty piece is fed before and after the
    // text.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      std::unordered_set<std::string> got;
      TagScanner scan(got);
      scan.Feed(std::string_view(text).substr(0, cut));
      scan.Feed(std::string_view(text).substr(cut));
      scan.Finish();
      ASSERT_EQ(got, want) << text::Quote(text) << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace vantrel::wiki
