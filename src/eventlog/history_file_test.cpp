#include "eventlog/history_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/appdir.h"
#include "common/fs.h"
#include "eventlog/manager.h"
#include "eventlog/record_decoder.h"
#include "eventlog/recorder.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;
using qlevent::Event;

stdfs::path testdata() { return stdfs::path(__FILE__).parent_path() / "testdata"; }

stdfs::path tempDir(const std::string& name) {
  auto dir = stdfs::temp_directory_path() /
             ("vantrel_eventlog_" + name + "_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  return dir;
}

std::string readAll(const stdfs::path& p) { return fs::ReadFile(p).value(); }

void writeAll(const stdfs::path& p, std::string_view data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Local times at +08:00, one and a half seconds apart, so the golden file
// does not depend on the machine's zone or clock.
class PinnedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetClockForTest([this] {
      Time t = Time::FromUnix(1767225600 + ticks_ / 2, (ticks_ % 2) * 500000000).In(8 * 3600);
      ++ticks_;
      return t;
    });
  }
  void TearDown() override { detail::SetClockForTest({}); }
  int64_t ticks_ = 0;
};

qlevent::MessageToolCall call(int index, std::string id, std::string name, std::string args) {
  qlevent::MessageToolCall c;
  c.index = index;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

// Two turns as the chat paths record them: user input, streamed reasoning and
// text, an announced and merged tool call with its result, a member agent's
// message, a compression and an error.
void recordTurns(HistoryRecorder& r) {
  r.RecordUserInput("写一个页面 <demo> & 说明", {{.Type = "image_url", .URL = "https://x/y.png"}});
  auto base = [](std::string type) {
    Event e;
    e.Type = std::move(type);
    e.AgentName = "coordinator";
    e.RunPath = "team";
    return e;
  };
  Event e = base("reasoning_chunk");
  e.Content = "先想一想";
  r.RecordEvent(e);
  e = base("stream_chunk");
  e.Content = "好的，";
  r.RecordEvent(e);
  e.Content = "马上写。";
  r.RecordEvent(e);
  e = base("tool_calls_preparing");
  e.ToolCalls = {call(0, "call_w", "file_write", "")};
  e.ToolCallRefs = {{0, "tool|stream|seq:1|coordinator|team|idx:0"}};
  r.RecordEvent(e);
  e.Type = "tool_calls";
  e.ToolCalls = {call(0, "call_w", "file_write", R"({"filepath":"pages/demo.html"})")};
  r.RecordEvent(e);
  e = base("tool_result");
  e.ToolCallRef = "tool|stream|seq:1|coordinator|team|idx:0";
  e.ToolCallID = "call_w";
  e.Content = R"j({"message":"已写入 pages/demo.html (3 行)","total_lines":3})j";
  r.RecordEvent(e);
  Event m = base("message");
  m.MemberCallID = "call_member";
  m.MemberToolName = "agent_coder";
  m.MemberName = "coder";
  m.Content = "成员完成";
  r.RecordEvent(m);
  r.FinalizeCurrent();

  r.RecordUserInput("继续", {});
  Event a = base("action");
  a.AgentName = "系统";
  a.RunPath = "";
  a.ActionType = "context_compress";
  a.Content = "对话上下文已压缩，旧消息已被总结摘要替代";
  a.Detail = "摘要：写了页面";
  r.RecordEvent(a);
  Event err = base("error");
  err.Error = "model failed\u2028line";
  r.RecordEvent(err);
  r.FinalizeCurrent();
}

TEST_F(PinnedClock, RecordedTurnMatchesGoldenAndRoundTrips) {
  HistoryRecorder r;
  recordTurns(r);
  auto dir = tempDir("golden");
  auto path = dir / "sub" / "history.jsonl";
  ASSERT_TRUE(r.SaveToFile(path.string()));
  std::string saved = readAll(path);
  auto golden = testdata() / "two_turns_history.jsonl";
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) writeAll(golden, saved);
  EXPECT_EQ(saved, readAll(golden));

  HistoryRecorder loaded;
  ASSERT_TRUE(loaded.LoadFromFile(golden.string()));
  auto again = dir / "again.jsonl";
  ASSERT_TRUE(loaded.SaveToFile(again.string()));
  EXPECT_EQ(readAll(again), readAll(golden));

  auto [summary, count] = loaded.GetSummary();
  EXPECT_EQ(summary, "摘要：写了页面");
  EXPECT_EQ(count, 3);  // the second user message's position
  auto msgs = loaded.GetMessages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].Contents.at(0).URL, "https://x/y.png");
  EXPECT_EQ(msgs[1].Events.at(2).ToolCall->Result,
            R"j({"message":"已写入 pages/demo.html (3 行)","total_lines":3})j");
  EXPECT_EQ(msgs[0].StartTime.OffsetSeconds(), 8 * 3600);
  // No temporary file is left beside the history.
  for (const auto& entry : stdfs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "history.jsonl");
  }
  stdfs::remove_all(dir);
}

// A service's own fields on a tool call (a signature it wants back) are kept
// with the call; a call without them is written exactly as before.
TEST_F(PinnedClock, ToolCallExtraFieldsAreKeptOnlyWhenGiven) {
  HistoryRecorder r;
  r.RecordUserInput("读两个文件", {});
  Event e;
  e.AgentName = "coder";
  e.Type = "tool_calls_preparing";
  e.ToolCalls = {call(0, "call_a", "file_read", ""), call(1, "call_b", "file_read", "")};
  r.RecordEvent(e);
  e.Type = "tool_calls";
  e.ToolCalls = {call(0, "call_a", "file_read", R"({"filepath":"a"})"),
                 call(1, "call_b", "file_read", R"({"filepath":"b"})")};
  const json extra = {{"extra_content", {{"google", {{"thought_signature", "c2lnLWE="}}}}}};
  e.ToolCalls[0].extra = extra;
  r.RecordEvent(e);
  r.FinalizeCurrent();

  auto dir = tempDir("extra");
  auto path = dir / "history.jsonl";
  ASSERT_TRUE(r.SaveToFile(path.string()));
  const std::string saved = readAll(path);
  EXPECT_NE(
      saved.find(
          R"("result":"","extra":{"extra_content":{"google":{"thought_signature":"c2lnLWE="}}}})"),
      std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("extra", saved.find(R"("id":"call_b")")), std::string::npos) << saved;

  HistoryRecorder loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path.string()));
  auto msgs = loaded.GetMessages();
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[1].Events.size(), 2u);
  EXPECT_EQ(msgs[1].Events[0].ToolCall->Extra, extra);
  EXPECT_TRUE(msgs[1].Events[1].ToolCall->Extra.is_null());

  // Anything but an object there is a damaged record.
  std::string bad = saved;
  bad.replace(bad.find(R"("extra":{)"), 9,
              R"("extra":"x",)"
              R"("_":{)");
  writeAll(path, bad);
  HistoryRecorder refused;
  auto st = refused.LoadFromFile(path.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("field extra is not an object"), std::string::npos)
      << st.error().Message();
  stdfs::remove_all(dir);
}

TEST(HistoryFileTest, LoadErrorsNameTheRecordAndChangeNothing) {
  const std::string good =
      R"({"type":"message_event","message_id":"000000:a:x","event_index":0,"agent_name":"a",)"
      R"("start_time":"2026-01-01T08:00:00+08:00","end_time":"2026-01-01T08:00:01+08:00",)"
      R"("event":{"type":"text","content":"hi"}})";
  struct Case {
    const char* name;
    std::string file;
    std::string want_error;  // "" = loads
  };
  const Case cases[] = {
      {"unsupported type", good + "\n" + R"({"type":"other","message_id":"1"})" + "\n",
       "unsupported history line type at record 2: other"},
      {"missing id", good + "\n\n" + R"({"type":"message_event"})" + "\n",
       "missing message_id at record 2"},
      {"not JSON", "nonsense\n" + good + "\n", "decode jsonl record 1: "},
      {"wrong kind",
       R"({"type":"message_event","message_id":7})"
       "\n",
       "decode jsonl record 1: "},
      {"bad time",
       R"({"type":"message_event","message_id":"m","start_time":"yesterday"})"
       "\n",
       "decode jsonl record 1: "},
  };
  auto dir = tempDir("errors");
  for (const auto& c : cases) {
    auto path = dir / "history.jsonl";
    writeAll(path, c.file);
    HistoryRecorder r;
    r.RecordUserInput("before", {});
    auto st = r.LoadFromFile(path.string());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.want_error, 0), 0u)
        << c.name << ": " << st.error().Message();
    ASSERT_EQ(r.GetMessages().size(), 1u) << c.name;
    EXPECT_EQ(r.GetMessages()[0].GetTextContent(), "before");
  }
  HistoryRecorder r;
  auto st = r.LoadFromFile((dir / "missing.jsonl").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("read file: ", 0), 0u);
  EXPECT_TRUE(st.error().Is(kNotFound));
  // A file that can't be read is an error, never an empty history that a
  // later save would write over it.
  stdfs::create_directories(dir / "folder.jsonl");
  HistoryRecorder kept;
  kept.RecordUserInput("before", {});
  st = kept.LoadFromFile((dir / "folder.jsonl").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kIO)) << st.error().Message();
  EXPECT_EQ(kept.GetMessages().size(), 1u);
  stdfs::remove_all(dir);
}

TEST(HistoryFileTest, GroupingByMessageID) {
  auto line = [](std::string id, std::string agent, std::string end, std::string content) {
    return R"({"type":"message_event","message_id":")" + id + R"(","agent_name":")" + agent +
           R"(","start_time":"2026-01-01T00:00:00Z","end_time":")" + end +
           R"(","event":{"type":"text","content":")" + content + "\"}}\n";
  };
  std::string file = line("m1", "a", "2026-01-01T00:00:01Z", "1") +
                     line("m2", "b", "2026-01-01T00:00:02Z", "2") +
                     line("m1", "other", "2026-01-01T00:00:03Z", "3");
  auto msgs = LoadMessagesJSONL(file);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].AgentName, "a");
  EXPECT_EQ((*msgs)[0].GetTextContent(), "13");
  EXPECT_EQ((*msgs)[0].EndTime.FormatRFC3339Nano(), "2026-01-01T00:00:03Z");
  EXPECT_EQ((*msgs)[1].GetTextContent(), "2");

  auto empty = LoadMessagesJSONL("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // What an interrupted write leaves: the complete lines load, the cut one is
  // dropped and reported.
  bool dropped = false;
  auto cut = LoadMessagesJSONL(file + R"({"type":"message_event","message_id":"m3","ag)", &dropped);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(cut->size(), 2u);
}

// Ids this program writes name the message's position; lines that come
// back to an earlier message join it however its id is spelled, and an id
// that only looks like a position's is a message of its own.
TEST(HistoryFileTest, PositionIDsGroupAsAnyOther) {
  const std::string t = "2026-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;  // id, agent
    std::vector<std::string> messages;                       // agent: texts, in order
  };
  const std::string a0 = "000000:a:" + t, b1 = "000001:b:" + t;
  const Case cases[] = {
      {"back to the first", {{a0, "a"}, {b1, "b"}, {a0, "x"}}, {"a:13", "b:2"}},
      {"other ids between",
       {{a0, "a"}, {b1, "b"}, {"m", "c"}, {a0, "x"}, {b1, "x"}, {"m", "x"}},
       {"a:14", "b:25", "c:36"}},
      {"same position, other agent",
       {{a0, "a"}, {"000000:b:" + t, "b"}, {a0, "x"}},
       {"a:13", "b:2"}},
      {"position spelled otherwise", {{a0, "a"}, {"0:a:" + t, "a"}, {a0, "x"}}, {"a:13", "a:2"}},
      {"position ahead",
       {{"000001:a:" + t, "a"}, {a0, "a"}, {"000001:a:" + t, "x"}},
       {"a:13", "a:2"}},
  };
  for (const Case& c : cases) {
    std::string file;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      file += R"({"type":"message_event","message_id":")" + c.lines[i].first +
              R"(","agent_name":")" + c.lines[i].second + R"(","start_time":")" + t +
              R"(","event":{"type":"text","content":")" + std::to_string(i + 1) + "\"}}\n";
    }
    for (auto load : {&LoadMessagesJSONL, &detail::LoadMessagesJSONLGeneral}) {
      auto msgs = load(file, nullptr);
      ASSERT_TRUE(msgs) << c.name;
      std::vector<std::string> got;
      for (const auto& m : *msgs) got.push_back(m.AgentName + ":" + m.GetTextContent());
      EXPECT_EQ(got, c.messages) << c.name;
    }
  }
}

TEST_F(PinnedClock, SaveDuringATurnWritesActiveMessages) {
  HistoryRecorder r;
  r.RecordUserInput("hi", {});
  Event e;
  e.Type = "stream_chunk";
  e.AgentName = "coder";
  e.Content = "partial";
  r.RecordEvent(e);
  auto dir = tempDir("active");
  auto path = (dir / "history.jsonl").string();
  ASSERT_TRUE(r.SaveToFile(path));
  HistoryRecorder loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  auto msgs = loaded.GetMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].GetTextContent(), "partial");
  EXPECT_FALSE(msgs[1].EndTime.IsZero());
  stdfs::remove_all(dir);
}

TEST(SessionHistoryManagerTest, LoadsOnceAndSetsBrokenFilesAside) {
  auto dir = tempDir("manager");
  SessionHistoryManager m([dir] { return dir.string(); });

  auto fresh = m.GetOrCreate("new-session");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->GetMessages().empty());
  EXPECT_EQ(m.GetOrCreate("new-session"), fresh);
  EXPECT_FALSE(stdfs::exists(dir / "new-session"));

  // A readable file is loaded; Get never loads; Remove forgets.
  {
    HistoryRecorder r;
    r.RecordUserInput("stored", {});
    ASSERT_TRUE(r.SaveToFile((dir / "s1" / "history.jsonl").string()));
  }
  EXPECT_EQ(m.Get("s1"), nullptr);
  auto s1 = m.GetOrCreate("s1");
  EXPECT_EQ(s1->GetMessages().at(0).GetTextContent(), "stored");
  EXPECT_EQ(m.Get("s1"), s1);
  m.Remove("s1");
  EXPECT_EQ(m.Get("s1"), nullptr);
  EXPECT_NE(m.GetOrCreate("s1"), s1);

  // An unreadable file is kept aside under another name, so the next save
  // does not replace it unseen.
  writeAll(dir / "s2" / "history.jsonl", "{\"type\":\"weird\",\"message_id\":\"x\"}\n");
  auto s2 = m.GetOrCreate("s2");
  EXPECT_TRUE(s2->GetMessages().empty());
  EXPECT_FALSE(stdfs::exists(dir / "s2" / "history.jsonl"));
  int aside = 0;
  for (const auto& entry : stdfs::directory_iterator(dir / "s2")) {
    if (entry.path().filename().string().rfind("history.jsonl.broken-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1);

  // An id that is not one folder name never reaches the file system.
  SessionHistoryManager nested([dir] { return (dir / "sessions").string(); });
  writeAll(dir / "outside" / "history.jsonl", "{\"type\":\"weird\",\"message_id\":\"x\"}\n");
  EXPECT_TRUE(nested.GetOrCreate("../outside")->GetMessages().empty());
  EXPECT_TRUE(stdfs::exists(dir / "outside" / "history.jsonl"));

  // A read-only load of the same kind of file leaves it where it is.
  writeAll(dir / "s3" / "history.jsonl", "{\"type\":\"weird\",\"message_id\":\"x\"}\n");
  HistoryRecorder ro;
  EXPECT_FALSE(ro.LoadFromFile((dir / "s3" / "history.jsonl").string()));
  EXPECT_TRUE(stdfs::exists(dir / "s3" / "history.jsonl"));
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::eventlog

namespace vantrel::eventlog {
namespace {

std::vector<std::string> messageTexts(const std::vector<AgentMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(ToJSON(AgentMessageToJSON(m)));
  return out;
}

// A history of `n` messages of about `bytes` each as this program writes
// them, a message of several records now and then.
std::string longHistory(int n, size_t bytes) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt::format("{:06d}:coder:2026-01-01T00:00:{:02d}Z", i, i % 60);
    for (int k = 0; k < 1 + i % 3; ++k) {
      out += R"({"type":"message_event","message_id":")" + id + R"(","event_index":)" +
             std::to_string(k) + R"(,"agent_name":"coder","start_time":"2026-01-01T00:00:)" +
             fmt::format("{:02d}", i % 60) + R"(Z","end_time":"2026-01-01T00:01:)" +
             fmt::format("{:02d}", k) + R"(Z","event":{"type":"text","content":")" +
             std::string(bytes / (1 + i % 3), static_cast<char>('a' + i % 26)) + "\"}}\n";
    }
  }
  return out;
}

// Reading messages by position gives what a whole load gives there, for
// every range; a file whose records a whole load would group otherwise, or
// refuse, is not read in pieces.
TEST(HistoryPagesTest, EveryRangeIsTheWholeLoadSliced) {
  const std::string golden = readAll(testdata() / "two_turns_history.jsonl");
  const std::string t = "2026-01-01T00:00:00Z";
  auto text = [&](std::string id, std::string content) {
    return R"({"type":"message_event","message_id":")" + id +
           R"(","agent_name":"a","start_time":")" + t + R"(","event":{"type":"text","content":")" +
           content + "\"}}\n";
  };
  const std::string a0 = "000000:a:" + t, a1 = "000001:a:" + t;
  struct Case {
    const char* name;
    std::string file;
    bool indexed;
  };
  const Case cases[] = {
      {"tool calls, members, a summary", golden, true},
      {"empty", "", true},
      {"cut-off last record", golden + R"({"type":"message_event","message_id":"000006:a)", true},
      {"unfinished append", golden + std::string(1, '\0') + golden.substr(1), true},
      {"blank lines and CRLF", text(a0, "1") + "\r\n\n" + text(a0, "2") + "  " + text(a1, "3"),
       true},
      {"one record longer than the read buffer",
       text(a0, std::string(3 << 20, 'x')) + text(a1, "after"), true},
      {"many records over many buffers", longHistory(600, 9000), true},
      {"ids that are no positions", text("m1", "1") + text("m2", "2"), false},
      {"back to an earlier message", text(a0, "1") + text(a1, "2") + text(a0, "3"), false},
      {"a record a load refuses", text(a0, "1") + "nonsense\n" + text(a1, "2"), false},
  };
  auto dir = tempDir("pages");
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = (dir / std::to_string(k++) / "history.jsonl").string();
    writeAll(path, c.file);
    auto pages = HistoryPages::Open(path);
    ASSERT_TRUE(pages) << pages.error().Message();
    ASSERT_EQ(pages->Indexed(), c.indexed);
    if (!c.indexed) continue;
    HistoryRecorder whole;
    ASSERT_TRUE(whole.LoadFromFile(path));
    const std::vector<std::string> all = messageTexts(whole.GetMessages());
    ASSERT_EQ(pages->Messages(), all.size());
    const size_t n = all.size();
    // Every range of a short history; edges and a middle of a long one.
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t s = 0; s <= n; ++s) {
      for (size_t e = s; e <= n; ++e) {
        bool edge = (s == 0 || s == n - 1 || s == n) && (e == s || e == s + 1 || e == n);
        if (n <= 12 || edge || (s == n / 3 && e == 2 * n / 3)) {
          ranges.emplace_back(s, e);
        }
      }
    }
    for (auto [s, e] : ranges) {
      auto got = pages->Read(s, e);
      ASSERT_TRUE(got) << s << ".." << e << ": " << got.error().Message();
      ASSERT_EQ(messageTexts(*got),
                std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(s),
                                         all.begin() + static_cast<std::ptrdiff_t>(e)))
          << s << ".." << e;
    }
    // Pieces of a budget of bytes cover the whole in order, each at least one.
    std::vector<std::string> pieced;
    for (size_t at = 0; at < n;) {
      size_t to = pages->PieceEnd(at, n, 64 << 10);
      ASSERT_GT(to, at);
      auto got = pages->Read(at, to);
      ASSERT_TRUE(got);
      for (auto& m : messageTexts(*got)) pieced.push_back(std::move(m));
      at = to;
    }
    EXPECT_EQ(pieced, all);
    EXPECT_EQ(pages->Read(n, n + 5)->size(), 0u);
  }
  auto missing = HistoryPages::Open((dir / "none" / "history.jsonl").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  stdfs::remove_all(dir);
}

// What is kept of a file is used only for the same version of it: a file
// saved over or appended to is read again, and few files are kept at once.
TEST(HistoryPagesTest, AChangedFileIsIndexedAgainAndFewAreKept) {
  auto dir = tempDir("pages_changed");
  auto path = (dir / "history.jsonl").string();
  const std::string history = longHistory(30, 100);
  writeAll(path, history);
  auto first = HistoryPages::Open(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Messages(), 30u);

  // Saved over whole: a new file in its place, shorter.
  ASSERT_TRUE(fs::AtomicWriteFile(path, longHistory(12, 100), 0644));
  auto replaced = HistoryPages::Open(path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Messages(), 12u);
  // The reader that opened the earlier file still reads that one.
  auto old = first->Read(29, 30);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ(ToJSON(AgentMessageToJSON((*old)[0])),
            ToJSON(AgentMessageToJSON(LoadMessagesJSONL(history)->back())));

  // Appended to in place, as a save of one more turn does.
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << longHistory(13, 100).substr(longHistory(12, 100).size());
  }
  auto appended = HistoryPages::Open(path);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->Messages(), 13u);

  for (size_t i = 0; i < detail::kHistoryIndexesKept + 6; ++i) {
    auto other = (dir / fmt::format("h{}.jsonl", i)).string();
    writeAll(other, longHistory(2, 10));
    ASSERT_TRUE(HistoryPages::Open(other));
  }
  EXPECT_EQ(detail::HistoryIndexesKeptForTest(), detail::kHistoryIndexesKept);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::eventlog
