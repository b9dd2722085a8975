// The manager over real files and a scripted model client: extraction into
// the fact file and the index, deletion, clearing, statistics, the wait at
// stop, failed saves owed to the next one, reloads and crystallisation.
#include "memory/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fs.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/tasks.h"
#include "testing/temp_dir.h"

namespace vantrel::memory {
namespace {

namespace stdfs = std::filesystem;

// Answers with the script; optionally holds each call until released.
class ScriptClient : public LLMClient {
 public:
  explicit ScriptClient(std::string reply) : reply_(std::move(reply)) {}
  // The call is counted and announced before it blocks, so WaitCalls can tell that a held call is
  // under way. Normally it ends on release or on cancel, and a cancelled context gives an error in
  // place of the script.
  Result<std::string> Complete(const Context& ctx, const std::string&) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    if (deaf_) {
      // A client that does not hear the cancel: it answers once released.
      cv_.wait(lk, [&] { return !hold_; });
      return reply_;
    }
    ctx.Wait(cv_, lk, [&] { return !hold_; });
    if (auto e = ctx.Err()) return tl::unexpected(*e);
    return reply_;
  }
  void Deaf() {
    std::lock_guard lk(mu_);
    deaf_ = true;
  }
  // Must come before the call it is meant to hold; a call that has already passed its wait is not
  // affected.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Gives up after 60 seconds and returns false, so a call that never comes fails the test and
  // does not hang it.
  bool WaitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string reply_;
  int calls_ = 0;
  bool hold_ = false;
  bool deaf_ = false;
};

// One user message and one reply from the agent "coder", which the manager converts to the roles
// user and assistant.
std::shared_ptr<eventlog::HistoryRecorder> chat(const std::string& user, const std::string& reply) {
  auto r = std::make_shared<eventlog::HistoryRecorder>();
  r->RecordUserInput(user, {});
  qlevent::Event ev;
  ev.Type = "message";
  ev.AgentName = "coder";
  ev.RunPath = "coder";
  ev.Content = reply;
  r->RecordEvent(ev);
  return r;
}

// As a reply this makes a chat long enough to be sent to the model, which "hi" and "hello" are
// not.
const std::string kLong(300, 'x');

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = tmp_.String(); }
  // Background crystallisations may still be writing into the temporary folder; they are joined
  // here, before the fixture's members and the folder go.
  void TearDown() override { platform::agentkit::JoinAllTasks(); }
  std::string file(const std::string& name) const { return base_ + "/memory/" + name; }
  std::string read(const std::string& name) const {
    return fs::ReadFile(file(name)).value_or("<none>");
  }
  testing::TempDir tmp_{"memmgr"};
  std::string base_;
};

TEST_F(ManagerTest, OptionsDecideCapacitiesAndTheProcedureFolder) {
  auto m = Manager::New(base_, nullptr);
  EXPECT_EQ(m->StoreDir(), base_ + "/memory");
  EXPECT_EQ(m->ProcedureDir(), base_ + "/memory/sop");
  EXPECT_TRUE(stdfs::is_directory(base_ + "/memory/sop"));
  // All other fields stay zero and so take their defaults; only the folder differs between the
  // managers.
  ManagerOptions o;
  o.L3Dir = "procs";
  EXPECT_EQ(Manager::New(base_, nullptr, &o)->ProcedureDir(), base_ + "/memory/procs");
  o.L3Dir = base_ + "/abs";
  EXPECT_EQ(Manager::New(base_, nullptr, &o)->ProcedureDir(), base_ + "/abs");
  auto stats = m->GetLayerStats();
  // The keys are the layers 0 to 4. A new folder already has four L0 rules and nothing else.
  EXPECT_EQ(stats, (std::map<Layer, size_t>{{0, 4}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_TRUE(m->Search("", 3).empty());
  EXPECT_TRUE(m->Search("  ", 3).empty());
  EXPECT_EQ(m->GetL1Index(), "");
}

TEST_F(ManagerTest, ExtractionWritesFactsAndOneIndexLinePerSceneAndReadsBackTyped) {
  // Three entries, but the first two share type and summary, so the second replaces the first: two
  // facts remain, and the detail is the later one.
  auto client = std::make_shared<ScriptClient>(
      R"([{"type":"fact","summary":"Go 资深工程师","detail":"十年经验","tags":["go"]},)"
      R"({"type":"fact","summary":"Go 资深工程师","detail":"十年以上"},)"
      R"({"type":"feedback","summary":"不写总结","detail":"用户看 diff"}])");
  auto m = Manager::New(base_, client);
  m->OnChatFinished(chat("我写了十年 Go", kLong), "s1");
  EXPECT_EQ(client->Calls(), 1);
  EXPECT_EQ(read("l2_facts.md"),
            "## facts\n\n- **Go 资深工程师**: 十年以上\n\n## feedback\n\n- **不写总结**: 用户看 "
            "diff\n\n");
  EXPECT_EQ(read("l1_index.md"), "## Go 资深工程师 → facts\n## 不写总结 → feedback\n");
  // The same chat again replaces, and adds no second line.
  m->OnChatFinished(chat("我写了十年 Go", kLong), "s1");
  EXPECT_EQ(read("l1_index.md"), "## Go 资深工程师 → facts\n## 不写总结 → feedback\n");
  EXPECT_EQ(m->Count(), 2u);
  EXPECT_EQ(m->GetL1Index(),
            "## L1 Memory Index\n\n## Go 资深工程师 → facts\n## 不写总结 → feedback\n");

  // After a restart the facts come back with their types, so they reach the
  // prompt block.
  auto again = Manager::New(base_, client);
  auto found = again->Search("Go", 3);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Type, "fact");
  EXPECT_NE(again->SearchContext("Go", 3).find("### 个人信息\n\n- **Go 资深工程师**：十年以上\n"),
            std::string::npos);
  auto listed = again->List();
  ASSERT_EQ(listed.size(), 2u);
  // The facts section is listed before the feedback section.
  EXPECT_EQ(listed[0].Summary, "Go 资深工程师");
  EXPECT_EQ(listed[1].Type, "feedback");
}

TEST_F(ManagerTest, ShortOrEmptyChatsNeverReachTheModel) {
  auto client = std::make_shared<ScriptClient>("[]");
  auto m = Manager::New(base_, client);
  // An empty recorder ends before any extraction is registered. The short chat gets as far as
  // Extract, which does not call the model for it.
  m->OnChatFinished(std::make_shared<eventlog::HistoryRecorder>(), "s");
  m->OnChatFinished(chat("hi", "hello"), "s");
  EXPECT_EQ(client->Calls(), 0);
  m->OnChatFinished(chat("hi", kLong), "s");
  EXPECT_EQ(client->Calls(), 1);
  // The script answers with an empty list, and the manager returns before its save, so no fact
  // file appears.
  EXPECT_FALSE(stdfs::exists(file("l2_facts.md")));
}

TEST_F(ManagerTest, DeleteClearAndStats) {
  // Two facts, "keep" and "gone", and two lessons, "gone" and "Gone": one summary in two sections,
  // and one that differs only in case.
  auto client = std::make_shared<ScriptClient>(
      R"([{"type":"fact","summary":"keep","detail":"a"},{"type":"fact","summary":"gone","detail":"b"},)"
      R"({"type":"lesson","summary":"gone","detail":"c"},{"type":"lesson","summary":"Gone","detail":"d"}])");
  auto m = Manager::New(base_, client);
  m->OnChatFinished(chat("u", kLong), "s");
  EXPECT_EQ(m->GetLayerStats()[2], 4u);
  EXPECT_EQ(m->Delete("nothing"), 0u);
  // Trimmed to "gone", this matches one fact and one lesson. "Gone" stays, so two of the four are
  // left.
  EXPECT_EQ(m->Delete("  gone \n"), 2u);
  EXPECT_EQ(read("l2_facts.md"), "## facts\n\n- **keep**: a\n\n## lessons\n\n- **Gone**: d\n\n");
  EXPECT_EQ(read("l1_index.md"), "## keep → facts\n## Gone → lessons\n");
  // An index line that only led to the deleted facts is gone; search falls
  // back to the facts themselves.
  EXPECT_EQ(m->Search("keep", 3).size(), 1u);

  ASSERT_TRUE(fs::MkdirAll(base_ + "/memory/sop"));
  // Written behind the manager's back, so it counts only once the layers are reloaded.
  ASSERT_TRUE(fs::AtomicWriteFile(base_ + "/memory/sop/p.md", "---\nid: p\ntitle: t\n---\n"));
  m->ReloadLayers(Context::Background());
  EXPECT_EQ(m->GetLayerStats()[3], 1u);
  m->Clear();
  // The four L0 rules survive, since Clear does not replace that layer.
  EXPECT_EQ(m->GetLayerStats(), (std::map<Layer, size_t>{{0, 4}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_EQ(read("l2_facts.md"), "");
  EXPECT_EQ(read("l1_index.md"), "");
  // Procedure files stay on disk and come back at the next reload.
  m->ReloadLayers(Context::Background());
  EXPECT_EQ(m->GetLayerStats()[3], 1u);
}

TEST_F(ManagerTest, WaitWaitsForARunningExtraction) {
  auto client =
      std::make_shared<ScriptClient>(R"([{"type":"fact","summary":"late","detail":"x"}])");
  // Held before the turn starts, so the model call cannot finish early.
  client->Hold();
  auto m = Manager::New(base_, client);
  std::thread turn([&] { m->OnChatFinished(chat("u", kLong), "s"); });
  // Once the call has arrived the turn is surely counted as running. Without this, Wait could find
  // nothing to wait for and return at once.
  ASSERT_TRUE(client->WaitCalls(1));
  std::atomic<bool> waited{false};
  std::thread stop([&] {
    m->Wait();
    waited = true;
  });
  // Time for a Wait that does not block to give itself away. A slow machine can hide such a
  // mistake here but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waited.load());
  client->Release();
  stop.join();
  turn.join();
  EXPECT_TRUE(waited.load());
  // Wait returned only after the turn had saved, so the fact is on disk.
  EXPECT_NE(read("l2_facts.md").find("late"), std::string::npos);
}

// Memory switched off while an extraction waits for the model: whether the
// call hears the cancel or answers anyway, nothing is written, and no later
// turn reaches the model.
TEST_F(ManagerTest, StoppingEndsAnExtractionUnderWayWithoutEntries) {
  // The two rounds leave by different ways: a call that hears the cancel returns an error and
  // extraction fails, while a deaf one returns a real entry that the second look at the stop flag
  // must drop.
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "the call answers after the stop" : "the call hears the cancel");
    // Each round has its own folder, so nothing from the first can show up in the second.
    testing::TempDir tmp("memstop");
    auto client =
        std::make_shared<ScriptClient>(R"([{"type":"fact","summary":"关后写入","detail":"x"}])");
    client->Hold();
    if (deaf) client->Deaf();
    auto m = Manager::New(tmp.String(), client);
    std::thread turn([&] { m->OnChatFinished(chat("u", kLong), "s"); });
    ASSERT_TRUE(client->WaitCalls(1));
    // Returns although the deaf call is still held, because no extraction keeps mu_ while it waits
    // for the model. The release comes after it, so the deaf answer surely arrives with the flag
    // set.
    m->StopExtractions();
    client->Release();
    turn.join();
    m->Wait();
    EXPECT_EQ(m->Count(), 0u);
    EXPECT_EQ(fs::ReadFile(tmp.String() + "/memory/l2_facts.md").value_or("").find("关后写入"),
              std::string::npos);
    m->OnChatFinished(chat("again", kLong), "s2");
    // Still the one call from before: the second chat is turned away before it reaches the client.
    EXPECT_EQ(client->Calls(), 1);
  }
}

TEST_F(ManagerTest, AFailedProcedureSaveIsOwedToTheNextSave) {
  auto m = Manager::New(
      base_, std::make_shared<ScriptClient>(R"([{"type":"fact","summary":"f","detail":"d"}])"));
  // Five tool calls with three different names. The procedure takes its title from the user's
  // message and not from the fallback "session", and its keywords hold each name once: "a, b, c".
  std::vector<CrystalMsg> conv = {{"user", "release the app", {}, {}},
                                  {"assistant", "", {"a", "b", "c", "a", "b"}, {}}};
  auto sop = m->Crystallize("session", conv);
  ASSERT_TRUE(sop && *sop);
  std::string id = (*sop)->ID;
  std::string sop_file = base_ + "/memory/sop/" + id + ".md";
  EXPECT_TRUE(stdfs::exists(sop_file));
  EXPECT_EQ(read("l1_index.md"), "## release the app → " + id + ".md\n");
  EXPECT_EQ(m->Search("release", 3)[0].Type, "insight");
  EXPECT_EQ(m->Search("release", 3)[0].layer, 3);
  EXPECT_EQ(m->Search("release", 3)[0].Detail, "a, b, c");

  // The folder becomes a file: the next save fails for L3 and keeps it owed.
  stdfs::remove_all(base_ + "/memory/sop");
  ASSERT_TRUE(fs::AtomicWriteFile(base_ + "/memory/sop", "in the way"));
  // This save writes L1 and L2 and fails only for L3, so the new fact is on disk while the dirty
  // flag stays raised.
  m->OnChatFinished(chat("u", kLong), "s");
  EXPECT_NE(read("l2_facts.md").find("**f**"), std::string::npos);
  stdfs::remove(base_ + "/memory/sop");
  ASSERT_TRUE(fs::MkdirAll(base_ + "/memory/sop"));
  // No new change has been made since; the file returns only because Wait saves whatever is still
  // owed.
  m->Wait();
  EXPECT_TRUE(stdfs::exists(sop_file));
}

TEST_F(ManagerTest, ConcurrentExtractionsApplyOneAfterAnotherWithUniqueIds) {
  auto client =
      std::make_shared<ScriptClient>(R"([{"type":"fact","summary":"same","detail":"d"}])");
  auto m = Manager::New(base_, client);
  std::vector<std::thread> ts;
  // Six threads share two session names, s0 and s1, and all bring the same fact. Whatever order
  // they write in, one fact and one index line must remain.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] { m->OnChatFinished(chat("u", kLong), "s" + std::to_string(i % 2)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m->Count(), 1u);
  EXPECT_EQ(m->GetLayerStats()[1], 1u);
  m->Wait();

  // One session extracting on several threads at once still gets distinct ids.
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> ps;
  for (int i = 0; i < 8; ++i) {
    ps.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // Parsed outside the lock, so the threads really do make ids at the same time; the mutex
        // guards only the set.
        auto got = ParseExtraction(R"([{"type":"fact"},{"type":"lesson"}])", "same");
        std::lock_guard lk(mu);
        for (const auto& e : *got) ids.insert(e.ID);
      }
    });
  }
  for (auto& t : ps) t.join();
  // 8 threads times 50 rounds times 2 entries is 800; a single repeated id would make the set
  // smaller.
  EXPECT_EQ(ids.size(), 800u);
}

}  // namespace
}  // namespace vantrel::memory
