// The session listing over a real socket: its reply text stays what building
// the whole reply through ojson gives, and no change is missed by what the
// listing keeps between requests.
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
#include "eventlog/session_files.h"
#include "platform/http/client.h"
#include "server/api/response.h"
#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "server/handler/taskstream/taskstream.h"
#include "testing/app_dir.h"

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
    info["active_task"] = taskstream::StreamManager().Get(s.ID) != nullptr;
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
         taskstream::StreamConfig cfg;
         cfg.SessionID = kSessionB;
         cfg.Cancel = [] {};
         (void)taskstream::StreamManager().Register(std::move(cfg));
       }},
      {"task removed", [&] { taskstream::StreamManager().CancelAndRemove(kSessionB); }},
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

}  // namespace
}  // namespace vantrel::server::handler
