// Saving history.jsonl: appends that cost a turn, rewrites when earlier
// records changed, ordered saves, and what a save killed part way leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/fs.h"
#include "eventlog/manager.h"
#include "eventlog/recorder.h"
#include "eventlog/session_files.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;
using qlevent::Event;

stdfs::path tempDir(const std::string& name) {
  auto dir = stdfs::temp_directory_path() /
             ("vantrel_history_save_" + name + "_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

std::string readAll(const stdfs::path& p) { return fs::ReadFile(p).value(); }

uint64_t inodeOf(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> namesIn(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string jsonOf(const std::vector<AgentMessage>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += ToJSON(AgentMessageToJSON(m)) + "\n";
  return out;
}

// One fixed instant, so a message finished later equals its snapshot taken
// in the middle of the turn.
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetClockForTest([] { return Time::FromUnix(1767225600, 250000000); });
  }
  void TearDown() override { detail::SetClockForTest({}); }
};

Event chunk(std::string text) {
  Event e;
  e.Type = "stream_chunk";
  e.AgentName = "coder";
  e.RunPath = "team > coder";
  e.Content = std::move(text);
  return e;
}

// Turn i: the user's line and a reply whose length varies with i.
void startTurn(HistoryRecorder& r, int i) {
  r.RecordUserInput("question " + std::to_string(i), {});
  r.RecordEvent(
      chunk("answer " + std::to_string(i) + " " + std::string(100 + (i * 131) % 3000, 'x')));
}

void turn(HistoryRecorder& r, int i) {
  startTurn(r, i);
  r.FinalizeCurrent();
}

TEST_F(FixedClock, SavesAppendWhatATurnAddedAndRewriteOtherwise) {
  auto dir = tempDir("append");
  auto path = dir / "history.jsonl";
  HistoryRecorder r;
  int turns = 0;
  enum How { kNew, kAppended, kUntouched, kRewritten };
  struct Step {
    const char* name;
    std::function<void()> change;
    How want;
  };
  const Step steps[] = {
      {"first save writes the file", [&] { turn(r, ++turns); }, kNew},
      {"a finished turn is appended", [&] { turn(r, ++turns); }, kAppended},
      {"nothing new leaves the file alone", [] {}, kUntouched},
      {"a save in the middle of a turn appends what it shows", [&] { startTurn(r, ++turns); },
       kAppended},
      {"finishing that turn changes a saved record: rewritten", [&] { r.FinalizeCurrent(); },
       kRewritten},
      {"appends go on after the rewrite", [&] { turn(r, ++turns); }, kAppended},
      {"a file changed behind the recorder is rewritten",
       [&] {
         std::ofstream(path, std::ios::app) << "\n";
         turn(r, ++turns);
       },
       kRewritten},
      {"a file replaced behind the recorder is rewritten",
       [&] {
         // The old file kept alive by a link, so the new one can't reuse
         // its inode.
         std::string same = readAll(path);
         stdfs::create_hard_link(path, dir / "old");
         stdfs::remove(path);
         std::ofstream(path, std::ios::binary) << same;
         stdfs::remove(dir / "old");
         turn(r, ++turns);
       },
       kRewritten},
      {"a history loaded again takes appends",
       [&] {
         ASSERT_TRUE(r.LoadFromFile(path.string()));
         turn(r, ++turns);
       },
       kAppended},
  };
  for (const auto& s : steps) {
    uint64_t before = inodeOf(path);
    std::string old = stdfs::exists(path) ? readAll(path) : "";
    s.change();
    uint64_t changed_inode = inodeOf(path);
    ASSERT_TRUE(r.SaveToFile(path.string())) << s.name;
    std::string saved = readAll(path);
    // Whatever way it went, the file is what a whole write gives.
    EXPECT_EQ(saved, MarshalMessagesJSONL(r.GetMessagesSnapshot()).value()) << s.name;
    switch (s.want) {
      case kNew:
        EXPECT_EQ(before, 0u) << s.name;
        break;
      case kAppended:
        EXPECT_EQ(inodeOf(path), before) << s.name;
        EXPECT_GT(saved.size(), old.size()) << s.name;
        EXPECT_EQ(saved.substr(0, old.size()), old) << s.name;
        break;
      case kUntouched:
        EXPECT_EQ(inodeOf(path), before) << s.name;
        EXPECT_EQ(saved, old) << s.name;
        break;
      case kRewritten:
        EXPECT_NE(inodeOf(path), changed_inode) << s.name;
        break;
    }
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"history.jsonl"}) << s.name;
  }

  // Files this program did not write as it does now are rewritten by their
  // first save: a cut last line, ids that don't name positions, no line end.
  struct FileCase {
    const char* name;
    std::string file;
  };
  std::string good = MarshalMessagesJSONL(r.GetMessages()).value();
  std::string foreign_ids = good;
  for (size_t at = foreign_ids.find("\"message_id\":\"0"); at != std::string::npos;
       at = foreign_ids.find("\"message_id\":\"0", at + 1)) {
    foreign_ids[at + 14] = 'm';
  }
  const FileCase files[] = {
      {"cut last line", good + R"({"type":"message_event","mess)"},
      {"ids of another kind", foreign_ids},
      {"no line end", good.substr(0, good.size() - 1)},
  };
  for (const auto& f : files) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << f.file;
    HistoryRecorder loaded;
    ASSERT_TRUE(loaded.LoadFromFile(path.string())) << f.name;
    uint64_t before = inodeOf(path);
    turn(loaded, 99);
    ASSERT_TRUE(loaded.SaveToFile(path.string())) << f.name;
    EXPECT_NE(inodeOf(path), before) << f.name;
    EXPECT_EQ(readAll(path), MarshalMessagesJSONL(loaded.GetMessages()).value()) << f.name;
  }
  stdfs::remove_all(dir);
}

TEST_F(FixedClock, AnAppendNotFinishedIsNoPartOfTheHistory) {
  auto dir = tempDir("uncommitted");
  auto path = dir / "history.jsonl";
  HistoryRecorder r;
  turn(r, 1);
  ASSERT_TRUE(r.SaveToFile(path.string()));
  std::string committed = readAll(path);
  HistoryRecorder more;
  turn(more, 1);
  turn(more, 2);
  std::string next = MarshalMessagesJSONL(more.GetMessages()).value().substr(committed.size());
  // What a writer stopped before its last step leaves: the stretch, whole or
  // not, behind a NUL in place of its first byte.
  for (size_t cut : {next.size(), next.size() / 2, size_t{1}}) {
    std::string stretch = next.substr(0, cut);
    stretch[0] = '\0';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << committed << stretch;
    HistoryRecorder loaded;
    ASSERT_TRUE(loaded.LoadFromFile(path.string())) << cut;
    EXPECT_EQ(jsonOf(loaded.GetMessages()), jsonOf(r.GetMessages())) << cut;
    // The next save writes the file whole, without the stretch.
    turn(loaded, 3);
    ASSERT_TRUE(loaded.SaveToFile(path.string()));
    EXPECT_EQ(readAll(path), MarshalMessagesJSONL(loaded.GetMessages()).value()) << cut;
  }
  stdfs::remove_all(dir);
}

TEST_F(FixedClock, InterleavedSavesEndWithTheNewestContent) {
  auto dir = tempDir("interleaved");
  auto path = (dir / "history.jsonl").string();
  HistoryRecorder r;
  auto work = [&](int thread) {
    for (int i = 0; i < 500; ++i) {
      r.RecordUserInput(fmt::format("thread {} line {}", thread, i), {});
      // Every tenth save shows a message in the middle of being written, so
      // rewrites mix with the appends.
      if (i % 10 == 0) r.RecordEvent(chunk("partial"));
      ASSERT_TRUE(r.SaveToFile(path));
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  HistoryRecorder loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  EXPECT_EQ(jsonOf(loaded.GetMessages()), jsonOf(r.GetMessagesSnapshot()));
  EXPECT_GE(loaded.GetMessages().size(), 1000u);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"history.jsonl"});
  stdfs::remove_all(dir);
}

TEST_F(FixedClock, KilledSavesLeaveTheOldOrTheNewHistory) {
  auto dir = tempDir("killed");
  auto path = (dir / "history.jsonl").string();
  // A history large enough that a rewrite takes a while.
  constexpr int kStart = 120;
  HistoryRecorder expected;
  for (int i = 1; i <= kStart; ++i) turn(expected, i);
  ASSERT_TRUE(expected.SaveToFile(path));
  auto versionOf = [&](size_t turns) {
    while (expected.GetMessages().size() < turns * 2) {
      turn(expected, static_cast<int>(expected.GetMessages().size() / 2) + 1);
    }
    auto all = expected.GetMessages();
    all.resize(turns * 2);
    return jsonOf(all);
  };

  std::mt19937 rng(20261216);
  size_t turns = kStart;
  for (int kill_no = 0; kill_no < 25; ++kill_no) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HistoryRecorder r;
      if (!r.LoadFromFile(path)) ::_exit(2);
      // Loaded: from here on it saves until it is killed.
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      for (int i = static_cast<int>(r.GetMessages().size() / 2) + 1;; ++i) {
        if (i % 4 == 0) {
          // Saved in the middle of the turn, then finished: a rewrite.
          startTurn(r, i);
          if (!r.SaveToFile(path)) ::_exit(3);
          r.FinalizeCurrent();
        } else {
          turn(r, i);
        }
        if (!r.SaveToFile(path)) ::_exit(3);
        // Each finished save is told; the parent reads it only in the rounds
        // that wait for one (the pipe holds far more than a round writes).
        (void)!::write(ready[1], "s", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    bool loaded = ::read(ready[0], &byte, 1) == 1;
    // Every fifth round waits for a finished save before its random pause, so
    // the history grows however slow the machine; the others may kill the
    // child at any point, a save's first one included.
    if (loaded && kill_no % 5 == 4) loaded = ::read(ready[0], &byte, 1) == 1;
    if (loaded) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    ::kill(child, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(loaded && WIFSIGNALED(status))
        << "child ended by itself with " << WEXITSTATUS(status);

    std::string file = readAll(path);
    auto msgs = LoadMessagesJSONL(file);
    ASSERT_TRUE(msgs) << "kill " << kill_no << ": " << msgs.error().Message();
    ASSERT_EQ(msgs->size() % 2, 0u) << "kill " << kill_no;
    size_t now = msgs->size() / 2;
    ASSERT_GE(now, turns) << "kill " << kill_no << " lost saved turns";
    EXPECT_EQ(jsonOf(*msgs), versionOf(now)) << "kill " << kill_no;
    turns = now;
    // Nothing but the history and perhaps a rewrite's temporary.
    for (const auto& name : namesIn(dir)) {
      EXPECT_TRUE(name == "history.jsonl" || name.rfind("history.jsonl.", 0) == 0) << name;
    }
  }
  EXPECT_GT(turns, static_cast<size_t>(kStart)) << "no save finished before a kill";
  RemoveStaleTempFiles(dir.string(), true);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"history.jsonl"});
  stdfs::remove_all(dir);
}

// ---- loading through the manager ----

class ManagerFiles : public FixedClock {
 protected:
  void SetUp() override {
    FixedClock::SetUp();
    dir_ = tempDir("manager");
  }
  void TearDown() override {
    detail::SetRenameForTest({});
    stdfs::remove_all(dir_);
    FixedClock::TearDown();
  }
  stdfs::path write(const std::string& id, const std::string& text) {
    auto p = dir_ / id / "history.jsonl";
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  stdfs::path dir_;
};

TEST_F(ManagerFiles, OutOfFileHandlesTheTurnFailsAndTheFileStays) {
  HistoryRecorder r;
  turn(r, 1);
  turn(r, 2);
  std::string good = MarshalMessagesJSONL(r.GetMessages()).value();
  auto path = write("s-handles", good);
  SessionHistoryManager m([this] { return dir_.string(); });

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor left to open the history with.
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    int code = 0;
    auto opened = m.Open("s-handles");
    if (opened) code |= 1;
    if (!opened && (!opened.error().Is(kIO) ||
                    opened.error().Message().find("could not be read") == std::string::npos)) {
      code |= 2;
    }
    if (m.Get("s-handles")) code |= 4;
    auto stand_in = m.GetOrCreate("s-handles");
    if (!stand_in || m.Get("s-handles")) code |= 8;
    stand_in->RecordUserInput("lost turn", {});
    if (stand_in->SaveToFile(path.string())) code |= 16;
    // A new session has no history to speak of: the cause is told instead.
    auto fresh = m.Open("s-fresh");
    if (fresh || fresh.error().Message().rfind("打开文件过多，", 0) != 0) code |= 32;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 opened, 2 unclear error, 4 registered, "
                                       "8 stand-in registered, 16 stand-in saved, "
                                       "32 new session not told of the descriptors";
  EXPECT_EQ(readAll(path), good);
  EXPECT_EQ(namesIn(path.parent_path()), std::vector<std::string>{"history.jsonl"});
  // With handles again, the same session loads.
  auto opened = m.Open("s-handles");
  ASSERT_TRUE(opened);
  EXPECT_EQ(jsonOf((*opened)->GetMessages()), jsonOf(r.GetMessages()));
}

TEST_F(ManagerFiles, ABrokenFileThatCantBeSetAsideRegistersNoSavingRecorder) {
  const std::string broken = "{\"type\":\"weird\",\"message_id\":\"x\"}\n";
  auto path = write("s-aside", broken);
  SessionHistoryManager m([this] { return dir_.string(); });
  int renames = 0;
  detail::SetRenameForTest([&](const char*, const char*) {
    ++renames;
    errno = EROFS;
    return -1;
  });
  auto opened = m.Open("s-aside");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Message().find("could not be set aside"), std::string::npos)
      << opened.error().Message();
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(m.Get("s-aside"), nullptr);
  auto stand_in = m.GetOrCreate("s-aside");
  EXPECT_EQ(m.Get("s-aside"), nullptr);
  stand_in->RecordUserInput("new turn", {});
  EXPECT_FALSE(stand_in->SaveToFile(path.string()));
  EXPECT_EQ(readAll(path), broken);

  // Once the rename works, the file goes aside and the session starts anew.
  detail::SetRenameForTest({});
  opened = m.Open("s-aside");
  ASSERT_TRUE(opened);
  EXPECT_EQ(m.Get("s-aside"), *opened);
  EXPECT_FALSE(stdfs::exists(path));
  auto names = namesIn(path.parent_path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("history.jsonl.broken-", 0), 0u);
  EXPECT_EQ(readAll(path.parent_path() / names[0]), broken);
}

TEST_F(ManagerFiles, StaleTemporariesGoWhenTheSessionLoads) {
  HistoryRecorder r;
  turn(r, 1);
  auto path = write("s-tmp", MarshalMessagesJSONL(r.GetMessages()).value());
  auto folder = path.parent_path();
  auto age = [](const stdfs::path& p, int seconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  };
  const Case cases[] = {
      {"history.jsonl.1.0.123.tmp", 3600, true},
      {"metadata.json.1.7.42.tmp", 3600, true},
      {"artifacts.json.1.2.3.tmp", 3600, true},
      {"history.jsonl.1.0.124.tmp", 5, false},              // may still be written
      {"history.jsonl." + self + ".0.1.tmp", 3600, false},  // this process's own
      {"notes.txt.1.0.1.tmp", 3600, false},                 // not a file of the session
      {"history.jsonl.tmp", 3600, false},
      {"history.jsonl.1.0.tmp", 3600, false},
      {"history.jsonl.broken-20260101000000", 3600, false},
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << "x";
    age(folder / c.name, c.age_seconds);
  }
  SessionHistoryManager m([this] { return dir_.string(); });
  ASSERT_TRUE(m.Open("s-tmp"));
  for (const auto& c : cases) EXPECT_EQ(!stdfs::exists(folder / c.name), c.removed) << c.name;
  EXPECT_TRUE(stdfs::exists(path));
}

TEST_F(ManagerFiles, StartUpSweepRemovesTemporariesAndEmptySessionFolders) {
  auto sessions = dir_ / "sessions";
  auto make = [&](const std::string& rel, const std::string& text = "x") {
    auto p = sessions / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  make("kept/metadata.json", "{}");
  make("kept/metadata.json." + std::to_string(::getpid()) + ".0.1.tmp");
  make("only-temps/metadata.json.9.0.1.tmp");
  make("only-temps/history.jsonl.9.1.2.tmp");
  make("other-files/notes.txt");
  stdfs::create_directories(sessions / "empty");
  stdfs::create_directories(sessions / "a..b");  // no session's name
  stdfs::create_directories(dir_ / "outside-empty");
  stdfs::create_directory_symlink(dir_ / "outside-empty", sessions / "link");
  make("stray-file");

  auto swept = SweepSessionsDir(sessions.string());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->temp_files, 3);
  EXPECT_EQ(swept->empty_folders, 2);
  EXPECT_EQ(namesIn(sessions),
            (std::vector<std::string>{"a..b", "kept", "link", "other-files", "stray-file"}));
  EXPECT_EQ(namesIn(sessions / "kept"), std::vector<std::string>{"metadata.json"});
  EXPECT_TRUE(stdfs::exists(dir_ / "outside-empty"));
  auto again = SweepSessionsDir(sessions.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->temp_files + again->empty_folders, 0);
  EXPECT_TRUE(SweepSessionsDir((dir_ / "nowhere").string()));
}

TEST_F(ManagerFiles, StartUpSweepStoresATurnCutShortAsFailedAndLeavesTheRest) {
  // After a restart no turn runs: "processing" only says the last process
  // died in one.
  struct Case {
    std::string status, want;
  } cases[] = {
      {"processing", "error"}, {"completed", "completed"}, {"idle", "idle"}, {"error", "error"}};
  auto sessions = dir_ / "sessions";
  auto turnTime = Time::FromUnix(1700000000);
  // Each history: an answered turn, then the user's next message, and the
  // fragment of an answer when the turn got that far.
  auto historyOf = [&](const std::string& id) {
    return (sessions / id / "history.jsonl").string();
  };
  for (const auto& c : cases) {
    SessionMetadata m{"s-" + c.status, "题目 " + c.status, c.status, "coder", turnTime, turnTime};
    ASSERT_TRUE(SaveMetadataToFile((sessions / m.ID).string(), m));
    HistoryRecorder rec;
    rec.RecordUserInput("第一问", {});
    qlevent::Event ev;
    ev.Type = qlevent::kEventStreamChunk;
    ev.AgentName = "coder";
    ev.Content = "第一答";
    rec.RecordEvent(ev);
    rec.RecordUserInput("第二问", {});
    ev.Content = "答到一半";
    rec.RecordEvent(ev);
    ASSERT_TRUE(rec.SaveToFile(historyOf(m.ID)));
  }
  // A cut turn without a history written yet gets none.
  SessionMetadata bare{"s-bare", "题目", "processing", "coder", turnTime, turnTime};
  ASSERT_TRUE(SaveMetadataToFile((sessions / bare.ID).string(), bare));
  auto swept = SweepSessionsDir(sessions.string());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->cut_turns, 2);
  EXPECT_EQ(swept->empty_folders, 0);
  auto lastOf = [&](const std::string& id) {
    HistoryRecorder rec;
    EXPECT_TRUE(rec.LoadFromFile(historyOf(id)));
    return rec.GetMessages();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto m = LoadMetadataFromFile((sessions / ("s-" + c.status)).string());
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->Status, c.want);
    EXPECT_EQ((*m)->Title, "题目 " + c.status);
    EXPECT_EQ((*m)->CurrentAgent, "coder");
    EXPECT_EQ((*m)->UpdatedAt, turnTime);  // the listing keeps its order
    auto msgs = lastOf("s-" + c.status);
    bool marked = c.status == "processing";
    ASSERT_EQ(msgs.size(), marked ? 5u : 4u);
    EXPECT_EQ(msgs[3].GetTextContent(), "答到一半");  // the fragment stays
    if (!marked) continue;
    // After the fragment, under the agent that was answering.
    EXPECT_EQ(msgs[4].AgentName, "coder");
    ASSERT_EQ(msgs[4].Events.size(), 1u);
    ASSERT_TRUE(msgs[4].Events[0].Action);
    EXPECT_EQ(msgs[4].Events[0].Action->ActionType, kActionTurnCut);
    EXPECT_EQ(msgs[4].Events[0].Action->Content, "本轮对话因程序退出而中断");
  }
  EXPECT_FALSE(stdfs::exists(historyOf("s-bare")));
  auto again = SweepSessionsDir(sessions.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cut_turns, 0);
  EXPECT_EQ(lastOf("s-processing").size(), 5u);  // marked once
}

}  // namespace
}  // namespace vantrel::eventlog
