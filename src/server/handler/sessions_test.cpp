// The session listing and a session's history over a real socket: their
// reply texts stay what building the whole reply through ojson gives, and no
// change is missed by what the listing keeps between requests.
#include "server/handler/sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "eventlog/manager.h"
#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "platform/http/client.h"
#include "server/api/response.h"
#include "server/engine/server.h"
#include "testing/app_dir.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The listing reply as the handler built it before it kept anything: every
// metadata file read, each session an ojson record, the envelope serialised.
std::string listingFromFiles() {
  std::vector<eventlog::SessionMetadata> all;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(SessionsDir(), ec)) {
    if (!e.is_directory()) continue;
    auto m = eventlog::LoadMetadataFromFile(e.path().string());
    if (m && *m) all.push_back(**m);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  ojson sessions = ojson::array();
  for (const auto& s : all) {
    ojson info = ojson::object();
    info["session_id"] = s.ID;
    info["title"] = s.Title;
    info["status"] = s.Status;
    if (!s.CurrentAgent.empty()) info["current_agent"] = s.CurrentAgent;
    info["active_task"] = turn::taskstream::StreamManager().Get(s.ID) != nullptr;
    info["size"] = 0;
    info["mod_time"] = s.UpdatedAt.FormatRFC3339Nano();
    sessions.push_back(std::move(info));
  }
  ojson data = ojson::object();
  data["sessions"] = std::move(sessions);
  ojson envelope;
  api::to_json(envelope, api::Response{0, "success", std::move(data)});
  return ToJSON(envelope);
}

class ListingServer {
 public:
  ListingServer() {
    EXPECT_TRUE(app_.Open("listing"));
    RegisterRoutes(*engine_);
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    server_.Serve();
    base_ = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/api/vantrel/sessions";
  }
  ~ListingServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 5s);
    app_.Close();
  }

  platform::http::Reply send(const std::string& method, const std::string& path = "",
                             const std::string& body = "") const {
    platform::http::Request r;
    r.method = method;
    r.url = base_ + path;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.body = body;
    auto reply = client_.Do(Context::Background(), std::move(r));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : platform::http::Reply{};
  }
  std::string list() const {
    auto r = send("GET");
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    return r.body;
  }

 private:
  testing::TempAppDir app_;
  std::shared_ptr<engine::Engine> engine_ = std::make_shared<engine::Engine>();
  engine::Server server_{engine_};
  std::string base_;
  platform::http::Client client_;
};

const char* const kSessionA = "123e4567-e89b-12d3-a456-000000000001";
const char* const kSessionB = "123e4567-e89b-12d3-a456-000000000002";
const char* const kSessionC = "123e4567-e89b-12d3-a456-000000000003";

eventlog::SessionMetadata sessionMeta(const char* id, std::string title, std::string status,
                                      std::string agent, int64_t t) {
  return {id,
          std::move(title),
          std::move(status),
          std::move(agent),
          Time::FromUnix(t),
          Time::FromUnix(t)};
}

void saveSession(const eventlog::SessionMetadata& m) {
  ASSERT_TRUE(eventlog::SaveMetadataToFile(eventlog::SessionDir(m.ID), m));
}

TEST(SessionListing, ReplyTextIsTheRecordsSerialised) {
  ListingServer srv;
  EXPECT_EQ(srv.list(), R"({"code":0,"message":"success","data":{"sessions":[]}})");
  // Text that the serialiser escapes, invalid UTF-8 and a session without an
  // agent: the reply keeps every byte of what ojson gives.
  saveSession(sessionMeta(kSessionA, "a<b>&\"c\"\\ \xe2\x80\xa8 \x01 \xff end", "idle", "coder",
                          1767225600));
  saveSession(sessionMeta(kSessionB, "标题", "completed", "", 1767225601));
  EXPECT_EQ(srv.list(),
            R"({"code":0,"message":"success","data":{"sessions":[)"
            R"({"session_id":"123e4567-e89b-12d3-a456-000000000002","title":"标题",)"
            R"("status":"completed","active_task":false,"size":0,)"
            R"("mod_time":"2026-01-01T00:00:01Z"},)"
            R"({"session_id":"123e4567-e89b-12d3-a456-000000000001",)"
            R"("title":"a\u003cb\u003e\u0026\"c\"\\ \u2028 \u0001 )"
            "\xef\xbf\xbd"
            R"( end","status":"idle","current_agent":"coder","active_task":false,"size":0,)"
            R"("mod_time":"2026-01-01T00:00:00Z"}]}})");
  EXPECT_EQ(srv.list(), listingFromFiles());
}

TEST(SessionListing, EachChangeShowsInTheNextListing) {
  ListingServer srv;
  saveSession(sessionMeta(kSessionA, "first", "completed", "coder", 1767225600));
  saveSession(sessionMeta(kSessionB, "second", "idle", "", 1767225601));
  saveSession(sessionMeta(kSessionC, "third", "idle", "", 1767225602));
  std::string created;

  // Other clients list all along, so whatever the listing keeps is in use
  // (and being renewed) while the changes land.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) (void)srv.list();
    });
  }

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing changed", [] {}},
      {"created",
       [&] {
         auto r = srv.send("POST", "", R"({"title":"made here"})");
         ASSERT_EQ(r.status_code, 200);
         created = json::parse(r.body)["data"]["session_id"];
       }},
      {"renamed",
       [&] {
         auto body = json{{"session_id", kSessionB}, {"title", "renamed"}}.dump();
         ASSERT_EQ(srv.send("POST", "/rename", body).status_code, 200);
       }},
      {"agent set",
       [&] {
         auto body = json{{"session_id", kSessionC}, {"current_agent", "writer"}}.dump();
         ASSERT_EQ(srv.send("POST", "/agent", body).status_code, 200);
       }},
      {"agent cleared",
       [&] {
         auto body = json{{"session_id", kSessionC}, {"current_agent", ""}}.dump();
         ASSERT_EQ(srv.send("POST", "/agent", body).status_code, 200);
       }},
      {"status changed by a turn's writer",
       [&] {
         ASSERT_TRUE(eventlog::UpdateMetadataFile(eventlog::SessionDir(kSessionA),
                                                  [](std::optional<eventlog::SessionMetadata> m) {
                                                    m->Status = "processing";
                                                    return m;
                                                  }));
       }},
      // Same size, same times inside: only the bytes differ.
      {"status of the same length",
       [&] { saveSession(sessionMeta(kSessionA, "first", "cancelled", "coder", 1767225600)); }},
      {"title of the same length",
       [&] { saveSession(sessionMeta(kSessionA, "FIRST", "cancelled", "coder", 1767225600)); }},
      {"agent of the same length",
       [&] { saveSession(sessionMeta(kSessionA, "FIRST", "cancelled", "CODER", 1767225600)); }},
      {"task started",
       [&] {
         turn::taskstream::StreamConfig cfg;
         cfg.SessionID = kSessionB;
         cfg.Cancel = [] {};
         (void)turn::taskstream::StreamManager().Register(std::move(cfg));
       }},
      {"task removed", [&] { turn::taskstream::StreamManager().CancelAndRemove(kSessionB); }},
      {"deleted",
       [&] { ASSERT_EQ(srv.send("DELETE", "/" + std::string(kSessionC)).status_code, 200); }},
      {"deleted the one made here",
       [&] { ASSERT_EQ(srv.send("DELETE", "/" + created).status_code, 200); }},
      {"folder made by another program",
       [&] {
         auto dir = stdfs::path(eventlog::SessionDir(kSessionC));
         stdfs::create_directories(dir);
         std::ofstream(dir / "metadata.json")
             << R"({"id":")" << kSessionC << R"(","title":"elsewhere","status":"idle",)"
             << R"("updated_at":"2026-06-01T00:00:00Z"})";
       }},
  };
  for (const auto& s : steps) {
    // Files and folder settled, so the listing keeps what it read; listed
    // twice so the second reply comes from what it kept.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(srv.list(), listingFromFiles()) << "before: " << s.name;
    EXPECT_EQ(srv.list(), listingFromFiles()) << "before: " << s.name;
    s.change();
    EXPECT_EQ(srv.list(), listingFromFiles()) << s.name;
  }
  stop = true;
  readers.clear();
  // The steps did change what the listing shows.
  std::map<std::string, json> last;
  const json listed = json::parse(srv.list());
  for (const auto& s : listed["data"]["sessions"]) last[s["session_id"]] = s;
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[kSessionA]["status"], "cancelled");
  EXPECT_EQ(last[kSessionA]["current_agent"], "CODER");
  EXPECT_EQ(last[kSessionB]["title"], "renamed");
  EXPECT_EQ(last[kSessionC]["title"], "elsewhere");
}

// A session's reply as the handler built it from a whole load: the history
// loaded, the page's messages each an ojson record, the envelope serialised.
std::string sessionReply(const std::string& id, const std::vector<eventlog::AgentMessage>& messages,
                         size_t start, size_t end) {
  auto meta = eventlog::LoadMetadataFromFile(eventlog::SessionDir(id));
  ojson msgs = ojson::array();
  for (size_t i = start; i < end; ++i) msgs.push_back(eventlog::AgentMessageToJSON(messages[i]));
  ojson data = ojson::object();
  data["session_id"] = id;
  data["current_agent"] = (*meta)->CurrentAgent;
  data["active_task"] = false;
  data["messages"] = std::move(msgs);
  data["messages_total"] = messages.size();
  data["history_has_more"] = start > 0;
  data["next_before"] = start;
  data["artifacts"] = ojson::array();
  ojson envelope;
  api::to_json(envelope, api::Response{0, "success", std::move(data)});
  return ToJSON(envelope);
}

std::string sessionFromWholeLoad(const std::string& id, size_t start, size_t end) {
  eventlog::HistoryRecorder r;
  (void)r.LoadFromFile(eventlog::SessionDir(id) + "/history.jsonl");
  return sessionReply(id, r.GetMessages(), start, end);
}

// One record of message `i` (ids as this program writes them, or any
// other spelling).
std::string historyLine(const std::string& id, int k, const std::string& event) {
  return R"({"type":"message_event","message_id":")" + id + R"(","event_index":)" +
         std::to_string(k) +
         R"(,"agent_name":"coder","start_time":"2026-01-01T00:00:00Z","end_time":"2026-01-01T00:00:01Z","event":)" +
         event + "}\n";
}

std::string positionID(int i) { return fmt::format("{:06d}:coder:2026-01-01T00:00:00Z", i); }

// The page a client asks for is what slicing the whole load gives, whether
// the history is read in pieces, loaded whole or streamed, over a table of
// histories (summaries, tool calls with results, several records to a
// message, ids a whole load must group) and of pages.
TEST(SessionHistory, EveryPageIsTheWholeLoadSliced) {
  ListingServer srv;
  const std::string tool =
      R"({"type":"tool_call","tool_call":{"ref":"r","id":"call_1","name":"file_read","arguments":"{\"path\":\"a<b>\"}","result":"行 1\n行 2 \u2028"}})";
  const std::string summary =
      R"({"type":"action","action":{"action_type":"context_compress","content":"已压缩","detail":"摘要"}})";
  auto text = [](std::string t) { return R"({"type":"text","content":")" + t + "\"}"; };
  std::string usual, scattered, big, big_unindexed;
  for (int i = 0; i < 7; ++i) {
    usual += historyLine(positionID(i), 0, i == 3 ? summary : text("第 " + std::to_string(i)));
    if (i % 2) usual += historyLine(positionID(i), 1, tool);
  }
  scattered = historyLine("m1", 0, text("1")) + historyLine("m2", 0, tool) +
              historyLine("m1", 1, text("3")) + historyLine("m3", 0, summary);
  // Past what a reply is sent whole at.
  for (int i = 0; i < 40; ++i) {
    std::string t = text(std::string(60000, static_cast<char>('a' + i % 26)));
    big += historyLine(positionID(i), 0, t);
    big_unindexed += historyLine("m" + std::to_string(i), 0, t);
  }
  const char* const kBig = "123e4567-e89b-12d3-a456-000000000004";
  const char* const kBigUnindexed = "123e4567-e89b-12d3-a456-000000000005";
  struct History {
    const char* id;
    std::string file;  // none: no history file
    size_t total;
  };
  const History histories[] = {
      {kSessionA, usual, 7}, {kSessionB, scattered, 3},          {kSessionC, "", 0},
      {kBig, big, 40},       {kBigUnindexed, big_unindexed, 40},
  };
  for (const auto& h : histories) {
    saveSession(sessionMeta(h.id, "t", "idle", "coder", 1767225600));
    if (!h.file.empty()) {
      std::ofstream(eventlog::SessionDir(h.id) + "/history.jsonl", std::ios::binary) << h.file;
    }
  }
  struct Query {
    std::string query;
    // The page of a history of `total` messages.
    std::function<std::pair<size_t, size_t>(size_t total)> page;
  };
  const Query queries[] = {
      {"",
       [](size_t n) {
         return std::pair<size_t, size_t>{0, n};
       }},
      {"?limit=0",
       [](size_t n) {
         return std::pair<size_t, size_t>{0, n};
       }},
      {"?limit=1",
       [](size_t n) {
         return std::pair<size_t, size_t>{n > 0 ? n - 1 : 0, n};
       }},
      {"?limit=2",
       [](size_t n) {
         return std::pair<size_t, size_t>{n > 2 ? n - 2 : 0, n};
       }},
      {"?limit=50",
       [](size_t n) {
         return std::pair<size_t, size_t>{n > 50 ? n - 50 : 0, n};
       }},
      {"?before=2&limit=1",
       [](size_t n) {
         return n > 2 ? std::pair<size_t, size_t>{1, 2}
                      : std::pair<size_t, size_t>{n > 0 ? n - 1 : 0, n};
       }},
      {"?before=0",
       [](size_t) {
         return std::pair<size_t, size_t>{0, 0};
       }},
      {"?before=1000&limit=3",
       [](size_t n) {
         return std::pair<size_t, size_t>{n > 3 ? n - 3 : 0, n};
       }},
  };
  for (const auto& h : histories) {
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(h.id) + q.query);
      auto [start, end] = q.page(h.total);
      // Twice: the second request reads what the first one kept.
      for (int round = 0; round < 2; ++round) {
        auto r = srv.send("GET", std::string("/") + h.id + q.query);
        ASSERT_EQ(r.status_code, 200);
        EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
        ASSERT_EQ(r.body, sessionFromWholeLoad(h.id, start, end));
      }
    }
  }
  // Many at once, on both kinds of history, all whole; the history that is
  // loaded whole is loaded by a few at a time.
  (void)detail::WholeLoadsPeakForTest(true);
  std::vector<std::jthread> clients;
  std::atomic<int> right{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      const char* id = i % 2 ? kBigUnindexed : kBig;
      if (srv.send("GET", std::string("/") + id).body == sessionFromWholeLoad(id, 0, 40)) {
        ++right;
      }
    });
  }
  clients.clear();
  EXPECT_EQ(right.load(), 12);
  EXPECT_GE(detail::WholeLoadsPeakForTest(), 1u);
  EXPECT_LE(detail::WholeLoadsPeakForTest(), detail::kWholeLoadsAtOnce);
  EXPECT_EQ(srv.send("GET", std::string("/") + kSessionA + "?limit=x").status_code, 400);
}

// A session whose history is in memory (a turn ran in it) answers from
// there, its message still being written included, as slicing the whole
// snapshot gives.
TEST(SessionHistory, AHistoryInMemoryIsPagedAsItsSnapshot) {
  ListingServer srv;
  eventlog::detail::SetClockForTest([] { return Time::FromUnix(1767225600); });
  saveSession(sessionMeta(kSessionA, "t", "processing", "coder", 1767225600));
  auto rec = eventlog::GlobalSessionHistoryManager().GetOrCreate(kSessionA);
  for (int i = 0; i < 5; ++i) {
    rec->RecordUserInput("第 " + std::to_string(i) + " 问", {});
    qlevent::Event e;
    e.Type = "stream_chunk";
    e.AgentName = "coder";
    e.Content = "答 " + std::to_string(i);
    rec->RecordEvent(e);
    if (i < 4) rec->FinalizeCurrent();  // the last answer is still being written
  }
  const auto all = rec->GetMessagesSnapshot();
  ASSERT_EQ(all.size(), 10u);
  const struct {
    std::string query;
    size_t start, end;
  } cases[] = {
      {"", 0, 10},          {"?limit=1", 9, 10},         {"?limit=3", 7, 10},
      {"?limit=50", 0, 10}, {"?before=4&limit=2", 2, 4}, {"?before=0", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = srv.send("GET", std::string("/") + kSessionA + tc.query);
    ASSERT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, sessionReply(kSessionA, all, tc.start, tc.end));
  }
  EXPECT_EQ(srv.send("GET", std::string("/") + kSessionA + "?before=x").status_code, 400);
  eventlog::GlobalSessionHistoryManager().Remove(kSessionA);
  eventlog::detail::SetClockForTest({});
}

}  // namespace
}  // namespace vantrel::server::handler
