/*
 * Checks the page formatting on its own and then whole sync runs against a fake lark-cli. The
 * fixture builds an engine over a temporary folder; a test writes pages, queues the replies it
 * expects to need, calls arm() and then starts SyncToLark. Results are judged by the returned
 * counts, the stored configuration and the calls the fake recorded. The pause between pages goes
 * through a replaceable function, which lets tests count pauses, hold a run still or cancel it at
 * a known page.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "common/time.h"
#include "template/lark.h"
#include "testing/fake_lark_cli.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "wiki/engine.h"

namespace vantrel::wiki {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeLarkCli;
using ::testing::HasSubstr;

const Context kLarkCtx;
const std::string kSpace = "sp1";

// A successful reply as lark-cli prints it; data is the part in which createWikiNode looks for the
// tokens.
std::string okEnvelope(const json& data) {
  return json{{"ok", true}, {"code", 0}, {"msg", ""}, {"data", data}}.dump();
}

// The argument list createWikiNode builds, in the same order, with the parent flag last and only
// when there is a parent. A change to the arguments there has to be made here as well.
std::vector<std::string> nodeArgv(const std::string& title, const std::string& parent) {
  std::vector<std::string> a{"wiki",    "+node-create", "--space-id", kSpace,
                             "--title", title,          "--as",       "user"};
  if (!parent.empty()) {
    a.push_back("--parent-node-token");
    a.push_back(parent);
  }
  return a;
}

// The counterpart for updateLarkDoc; doc is the document token, not the node token.
std::vector<std::string> docArgv(const std::string& doc, const std::string& content) {
  return {"docs",      "+update", "--api-version", "v2",    "--doc", doc,
          "--command", "append",  "--content",     content, "--as",  "user"};
}

// A wiki "w" in its own folder, its pages, and the fake's replies.
struct LarkFixture {
  // Declared before fake, which is built in a folder below it, and therefore destroyed after it.
  testing::TempDir dir{"wiki-lark"};
  FakeLarkCli fake{dir / "bin"};
  std::shared_ptr<Engine> engine;
  // Stands in for the pause and returns at once. The engine's sleep option looks this member up at
  // each call, so a test may replace it after the engine is built.
  std::function<bool(const Context&, std::chrono::milliseconds)> sleeper =
      [](const Context&, std::chrono::milliseconds) { return true; };
  // Only collected here; the fake sees nothing until arm().
  json replies = json::array();

  // The options capture this, so a fixture must stay where it was built.
  LarkFixture() {
    EngineOptions o;
    o.workspace_dir = [this] { return (dir / "app/workspace").string(); };
    o.app_dir = [this] { return (dir / "app").string(); };
    o.find_lark = [this]() -> Result<std::string> { return fake.Bin(); };
    o.sleep = [this](const Context& c, std::chrono::milliseconds d) { return sleeper(c, d); };
    engine = NewEngine(NewStore((dir / "app/wikis").string()), o);
    addWiki("w");
  }
  // All wikis share one vault and differ by subfolder. This is a void function because ASSERT_TRUE
  // returns from its caller and cannot be used directly in the constructor.
  void addWiki(const std::string& name, const std::string& space = kSpace) {
    WikiConfig c;
    c.Name = name;
    c.VaultPath = (dir / "vault").string();
    c.SubDir = name;
    c.LarkSpaceID = space;
    ASSERT_TRUE(engine->Configs->Save(kLarkCtx, c));
  }
  stdfs::path page(const std::string& rel, const std::string& content,
                   const std::string& wiki = "w") {
    auto p = dir / "vault" / wiki / "pages" / rel;
    stdfs::create_directories(p.parent_path());
    EXPECT_TRUE(fs::AtomicWriteFile(p, content));
    return p;
  }
  // A node titled title under parent, named n-<key> with document d-<key>.
  void node(const std::string& title, const std::string& parent, const std::string& key) {
    replies.push_back(FakeLarkCli::Reply(
        nodeArgv(title, parent),
        {{"stdout", okEnvelope({{"node_token", "n-" + key}, {"obj_token", "d-" + key}})}}));
  }
  // content is the text after formatting. It equals the page itself only for pages without front
  // matter, like those in the sync tests.
  void doc(const std::string& key, const std::string& content) {
    replies.push_back(
        FakeLarkCli::Reply(docArgv("d-" + key, content), {{"stdout", okEnvelope(json::object())}}));
  }
  // A page at the top of the space with its content as the upload.
  void topPage(const std::string& title, const std::string& content) {
    node(title, "", title);
    doc(title, content);
  }
  // Hands over the whole list, so it must come after the last reply is queued.
  void arm() { fake.SetScenario({{"replies", replies}}); }
  WikiConfig stored(const std::string& name = "w") {
    return *engine->Configs->Load(kLarkCtx, name);
  }
  // Titles of the created nodes in call order, folders included. The title sits at index 5, after
  // "wiki", "+node-create", the space flag, its value and "--title".
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& c : fake.Calls()) {
      if (c["argv"][1] == "+node-create") out.push_back(c["argv"][5]);
    }
    return out;
  }
};

// Sets the file time to a whole second, which puts a page before or after the last sync without
// waiting.
void setPageMtime(const stdfs::path& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(FormatDocContentTest, TitlesAndMetaLines) {
  struct Case {
    std::string path, content, title, upload;
  };
  // Besides plain cases these cover front matter that is not recognised (CRLF, no closing line),
  // that is cut off but gives nothing (bad YAML, a list), and values of the wrong type. In the
  // last group the title falls back to the file name.
  const Case cases[] = {
      {"pages/agents.md", "---\ntitle: Agents\ntags: [ai, llm]\n---\nHello", "Agents",
       "📝 Agents | 🏷️ 标签: #ai, #llm\n\nHello"},
      {"pages/only.md", "---\ntags: [x]\n---\n", "Only", "📝 Only | 🏷️ 标签: #x\n\n"},
      {"pages/crlf.md", "---\r\ntitle: T\r\n---\r\nbody", "Crlf", "---\r\ntitle: T\r\n---\r\nbody"},
      {"pages/open.md", "---\ntitle: T\nno end", "Open", "---\ntitle: T\nno end"},
      {"pages/x/note.MD", "text", "Note.MD", "text"},
      {"pages/my-first-note.md", "plain body", "My first note", "plain body"},
      {"pages/all.md",
       "---\ntitle: All\ntags: solo\ncreated: 2024-01-02\nsources: [a.pdf, 3]\n---\nB", "All",
       "📝 All | 🏷️ 标签: #solo | 📅 创建: 2024-01-02 | 🔗 来源: a.pdf, 3\n\nB"},
      {"pages/empty-tag.md", "---\ntags: ''\nsources: ''\n---\nB", "Empty tag",
       "📝 Empty tag | 🏷️ 标签: # | 🔗 来源: \n\nB"},
      {"pages/num.md", "---\ntitle: 42\ntags: 7\ncreated: ''\n---\nB", "Num", "B"},
      {"pages/bad.md", "---\n[unclosed\n---\nB", "Bad", "B"},
      {"pages/list.md", "---\n- a\n---\nB", "List", "B"},
      {"pages/été-2024.md", "B", "Été 2024", "B"},
      {"pages/笔记.md", "B", "笔记", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [title, upload] = formatDocContent(c.path, c.content);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(upload, c.upload);
  }
  // Pins the exact bytes of the labels. The first is 4 for the symbol, 3 for the variation
  // selector after it, 1 space, 6 for the two characters and 2 for ": ", which makes 16; the
  // second has no selector and comes to 13.
  EXPECT_EQ(std::string("🏷️ 标签: ").size(), 16u);
  EXPECT_EQ(std::string("📅 创建: ").size(), 13u);
}

TEST(LarkSyncTest, FolderNodesAndIncrementalRuns) {
  // Pages are written out of order on purpose; the replies and the expected titles follow the
  // sorted order of the walk.
  LarkFixture f;
  f.page("a/b/c.md", "C");
  f.page("top.md", "T");
  f.page("2024/01/x.md", "X");
  f.page("2025/01/y.md", "Y");
  f.node("2024", "", "2024");
  // Both years have a folder titled "01", told apart only by the parent token. A cache keyed by
  // the bare folder name would put y.md under n-2024-01.
  f.node("01", "n-2024", "2024-01");
  f.node("X", "n-2024-01", "x");
  f.doc("x", "X");
  f.node("2025", "", "2025");
  f.node("01", "n-2025", "2025-01");
  f.node("Y", "n-2025-01", "y");
  f.doc("y", "Y");
  f.node("a", "", "a");
  f.node("b", "n-a", "b");
  f.node("C", "n-b", "c");
  f.doc("c", "C");
  f.topPage("Top", "T");
  f.arm();

  auto r = f.engine->SyncToLark(kLarkCtx, "w");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Total, 4);
  EXPECT_EQ(r->Completed, 4);
  EXPECT_EQ(r->Failed, 0) << ToJSON(*r).dump();
  EXPECT_TRUE(ToJSON(*r)["errors"].is_null());
  // Ten nodes for four pages: six folders, each created once, and the pages themselves.
  EXPECT_THAT(f.titles(), ElementsAre("2024", "01", "X", "2025", "01", "Y", "a", "b", "C", "Top"));
  auto after = f.stored();
  EXPECT_EQ(after.LarkNodeMap, (std::map<std::string, std::string>{{"pages/2024/01/x.md", "n-x"},
                                                                   {"pages/2025/01/y.md", "n-y"},
                                                                   {"pages/a/b/c.md", "n-c"},
                                                                   {"pages/top.md", "n-Top"}}));
  ASSERT_FALSE(after.LastSyncTime.empty());

  // The next run passes over what did not change and copies a touched page
  // as a new node.
  auto last = Time::ParseRFC3339(after.LastSyncTime)->Unix();
  // The times are set around the stored sync time because files written moments ago could fall on
  // either side of it.
  for (const char* rel : {"2024/01/x.md", "2025/01/y.md", "a/b/c.md"}) {
    setPageMtime(f.dir / "vault/w/pages" / rel, last - 100);
  }
  setPageMtime(f.dir / "vault/w/pages/top.md", last + 100);
  f.replies = json::array();
  // Same title but new tokens, so the map shows whether the entry was replaced.
  f.node("Top", "", "Top2");
  f.doc("Top2", "T");
  f.arm();
  size_t before = f.fake.Calls().size();
  r = f.engine->SyncToLark(kLarkCtx, "w");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Skipped, 3);
  EXPECT_EQ(r->Completed, 1);
  // One node and one document call; the skipped pages cause none, not even for their folders.
  EXPECT_EQ(f.fake.Calls().size(), before + 2);
  EXPECT_EQ(f.stored().LarkNodeMap["pages/top.md"], "n-Top2");
}

TEST(LarkSyncTest, PausesBeforeEveryFifthPage) {
  LarkFixture f;
  for (int i = 1; i <= 12; ++i) {
    // Two digits keep name order and number order the same; without them p10 would sort before p2.
    std::string n = fmt::format("p{:02}", i);
    f.page(n + ".md", n);
    f.topPage("P" + n.substr(1), n);
  }
  f.arm();
  std::vector<size_t> pages_done;
  // Counts the uploads finished when each pause begins. Every page here makes exactly one docs
  // call, so this is the number of pages done.
  f.sleeper = [&](const Context&, std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    size_t docs = 0;
    for (const auto& c : f.fake.Calls()) docs += c["argv"][0] == "docs";
    pages_done.push_back(docs);
    return true;
  };
  auto r = f.engine->SyncToLark(kLarkCtx, "w");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Completed, 12);
  // With 12 pages the loop index is a multiple of five at 5 and 10; there is no pause before the
  // first page or after the last.
  EXPECT_THAT(pages_done, ElementsAre(5u, 10u));
}

TEST(LarkSyncTest, PageFailuresAndRunFailures) {
  struct Case {
    std::string label;
    json third;         // the reply to page 3's node creation
    bool ends_run;      // an error of the run, not of the page
    std::string error;  // the page's text or the run's error
  };
  const Case cases[] = {
      {"node error",
       {{"stdout", R"({"ok":false,"code":5,"msg":"boom"})"}},
       false,
       "sync pages/p3.md: create wiki node \"P3\": lark-cli error: boom"},
      {"empty node token",
       {{"stdout", okEnvelope({{"node_token", ""}, {"obj_token", "d"}})}},
       false,
       "sync pages/p3.md: create wiki node \"P3\": response missing node_token"},
      {"no document",
       {{"stdout", okEnvelope({{"node_token", "n"}})}},
       false,
       "sync pages/p3.md: move doc to wiki \"P3\": node created but obj_token is empty"},
      {"auth",
       {{"stdout", R"({"ok":false,"code":99991663,"msg":"token expired"})"}},
       true,
       "sync pages/p3.md: create wiki node \"P3\": "},
  };
  // Each case breaks page 3 of 5, so there are pages before it that must be kept and pages after
  // it that show whether the run went on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LarkFixture f;
    for (int i = 1; i <= 5; ++i) {
      std::string n = fmt::format("p{}", i);
      f.page(n + ".md", n);
      std::string title = fmt::format("P{}", i);
      if (i == 3) {
        // No document reply is queued for this page, as each case fails before its text would be
        // sent.
        f.replies.push_back(FakeLarkCli::Reply(nodeArgv(title, ""), c.third));
      } else {
        f.topPage(title, n);
      }
    }
    f.arm();
    LarkSyncResult partial;
    auto r = f.engine->SyncToLark(kLarkCtx, "w", &partial);
    auto map = f.stored().LarkNodeMap;
    if (c.ends_run) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(tmpl::ErrLarkAuth)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      // p1 and p2 are done, p3 is counted as failed before the run ends, and p4 and p5 are not
      // tried.
      EXPECT_EQ(partial.Completed, 2);
      EXPECT_EQ(partial.Failed, 1);
      // Nodes made before the failure are stored although the run returned an error, while the
      // sync time stays unset.
      EXPECT_EQ(map.size(), 2u);
      EXPECT_TRUE(map.count("pages/p1.md") && map.count("pages/p2.md"));
      EXPECT_EQ(f.stored().LastSyncTime, "");
      EXPECT_THAT(f.titles(), ElementsAre("P1", "P2", "P3"));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Completed, 4);
      EXPECT_EQ(r->Failed, 1);
      EXPECT_THAT(r->Errors, ElementsAre(c.error));
      EXPECT_EQ(map.size(), 4u);
      EXPECT_FALSE(map.count("pages/p3.md"));
      EXPECT_EQ(f.engine->GetLarkSyncStatus(kLarkCtx, "w")->SyncedCount, 4);
    }
  }
}

TEST(LarkSyncTest, PagesThatNeverLeave) {
  LarkFixture f;
  f.page("ok.md", "fine");
  f.topPage("Ok", "fine");
  // Larger than one argument may be: fails alone, never cut.
  f.page("big.md", std::string(200 * 1024, 'b'));
  // A link out of the wiki folder.
  f.dir.Write("secret.txt", "do not upload");
  // The link lies in the pages folder and its target is outside the wiki's own folder, vault/w. It
  // is still listed as a page, so Total below is 3.
  stdfs::create_symlink(f.dir / "secret.txt", f.dir / "vault/w/pages/leak.md");
  f.arm();
  auto r = f.engine->SyncToLark(kLarkCtx, "w");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Total, 3);
  EXPECT_EQ(r->Completed, 1);
  EXPECT_EQ(r->Failed, 2);
  // Errors come in page order. The size is 200 * 1024 = 204800, the same as the file, because
  // without front matter nothing is added.
  EXPECT_THAT(
      r->Errors,
      ElementsAre("sync pages/big.md: page too large for one lark-cli argument: 204800 bytes",
                  "read pages/leak.md: link leads outside the wiki folder"));
  // Neither refused page got as far as creating a node.
  EXPECT_THAT(f.titles(), ElementsAre("Ok"));
}

TEST(LarkSyncTest, RunLevelRefusals) {
  LarkFixture f;
  f.addWiki("nospace", "");
  auto r = f.engine->SyncToLark(kLarkCtx, "nospace");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "lark space ID not configured for wiki \"nospace\", please bind a feishu wiki space "
            "first");
  // No configuration was saved under this name, so the run stops at loading it.
  r = f.engine->SyncToLark(kLarkCtx, "ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "load config: wiki \"ghost\" config not found");

  // No pages folder: nothing copied, the time set, the map still empty.
  r = f.engine->SyncToLark(kLarkCtx, "w");
  // The fixture saves a configuration but creates no folder for pages; the walk's not-found result
  // counts as zero pages and not as an error.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Total, 0);
  EXPECT_FALSE(f.stored().LastSyncTime.empty());
  EXPECT_TRUE(f.stored().LarkNodeMap.empty());
  EXPECT_TRUE(f.fake.Calls().empty());
}

TEST(LarkSyncTest, OneRunAtATimeAndEditsDuringARun) {
  LarkFixture f;
  f.addWiki("other");
  // Six is the smallest number of pages that reaches a pause, the one before the sixth.
  for (int i = 1; i <= 6; ++i) {
    std::string n = fmt::format("p{}", i);
    f.page(n + ".md", n);
    f.topPage(fmt::format("P{}", i), n);
  }
  f.arm();
  std::mutex mu;
  std::condition_variable_any cv;
  bool waiting = false, release = false;
  // Holds the run inside its pause, with the sync lock taken and five pages copied, until the test
  // sets release.
  f.sleeper = [&](const Context&, std::chrono::milliseconds) {
    std::unique_lock l(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return true;
  };
  Result<LarkSyncResult> first = Fail("not run");
  // Declared after everything the thread uses, so its destructor joins before those objects go
  // away.
  std::jthread run([&] { first = f.engine->SyncToLark(kLarkCtx, "w"); });
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard l(mu);
    return waiting;
  }));
  // "other" is refused as well although it is not being synced; the status checks below show that
  // only "w" counts as in progress.
  for (const char* name : {"w", "other"}) {
    auto second = f.engine->SyncToLark(kLarkCtx, name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              fmt::format("sync already in progress for wiki \"{}\"", name));
  }
  EXPECT_TRUE(f.engine->GetLarkSyncStatus(kLarkCtx, "w")->SyncInProgress);
  EXPECT_FALSE(f.engine->GetLarkSyncStatus(kLarkCtx, "other")->SyncInProgress);
  // An edit saved while the run goes on.
  WikiConfig edited = f.stored();
  edited.Description = "edited meanwhile";
  // Saves the whole configuration with a node map that is still empty, as the run stores its nodes
  // only at the end.
  ASSERT_TRUE(f.engine->Configs->Save(kLarkCtx, edited));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // first is written by the other thread and may be read only after the join.
  run.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Completed, 6);
  auto after = f.stored();
  // The edit and all six nodes are present, which holds only if the run merges into the
  // configuration stored now instead of writing back the one it loaded at the start.
  EXPECT_EQ(after.Description, "edited meanwhile");
  EXPECT_EQ(after.LarkNodeMap.size(), 6u);
  EXPECT_FALSE(f.engine->GetLarkSyncStatus(kLarkCtx, "w")->SyncInProgress);
}

TEST(LarkSyncTest, ACancelledRunKeepsItsCounts) {
  LarkFixture f;
  for (int i = 1; i <= 7; ++i) {
    std::string n = fmt::format("p{}", i);
    f.page(n + ".md", n);
    f.topPage(fmt::format("P{}", i), n);
  }
  f.arm();
  auto [ctx, cancel] = WithCancel(kLarkCtx);
  // Cancels during the pause before the sixth page and then reports the wait as cut short, since
  // the context is done by that time.
  f.sleeper = [&cancel = cancel](const Context& c, std::chrono::milliseconds) {
    cancel();
    return !c.Done();
  };
  LarkSyncResult partial;
  auto r = f.engine->SyncToLark(ctx, "w", &partial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  EXPECT_EQ(partial.Completed, 5);
  // Total is set before the first page is copied, so it keeps the full 7 while Completed stops at
  // 5.
  EXPECT_EQ(partial.Total, 7);
  // The five nodes are stored even though the context is already cancelled when the configuration
  // is saved.
  EXPECT_EQ(f.stored().LarkNodeMap.size(), 5u);
  EXPECT_EQ(f.stored().LastSyncTime, "");
}

}  // namespace
}  // namespace vantrel::wiki
