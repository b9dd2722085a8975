// The failure replies of the chat, stream, session and relay routes, as data
// (testdata/route_failures.txt): each line names what exists before the call,
// the call, and the status and message it must get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "eventlog/session_files.h"
#include "server/handler/openai_api.h"
#include "server/handler/route_call.h"
#include "server/handler/sessions.h"
#include "server/handler/stream.h"
#include "server/handler/wechat_qr.h"
#include "testing/app_dir.h"
#include "testing/free_port.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFailureSession = "123e4567-e89b-12d3-a456-4266141740fa";

struct FailureCase {
  int line = 0;
  std::set<std::string> given;
  std::string method, target, body;
  int status = 0;
  std::string reply;
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: find matches an empty string at every position and
  // the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Columns are given, call, body, status and reply, with "-" for no given or no body. For example,
// "corrupt | GET /api/vantrel/sessions/{sid} | - | 500 | failed to load session" gives given
// {"corrupt"}, method GET, an empty body and status 500; {sid} stays until the test makes the
// call.
std::vector<FailureCase> readFailureCases(const std::string& text) {
  std::vector<FailureCase> out;
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank and "#" lines are skipped, so the number in a failure trace is the
    // line's place in the file.
    ++n;
    auto trimmed = std::string(text::TrimSpace(line));
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    auto cols = text::Split(trimmed, "|");
    // EXPECT rather than ASSERT, which needs a void function. The bad line is reported and then
    // skipped, so the indexing up to cols[4] stays in range. A "|" inside a body or reply would
    // also split it and end up here.
    EXPECT_EQ(cols.size(), 5u) << "line " << n << ": " << line;
    if (cols.size() != 5) continue;
    for (auto& c : cols) c = std::string(text::TrimSpace(c));
    FailureCase fc;
    fc.line = n;
    if (cols[0] != "-")
      for (const auto& g : text::Split(cols[0], ","))
        fc.given.insert(std::string(text::TrimSpace(g)));
    std::istringstream call(cols[1]);
    call >> fc.method >> fc.target;
    fc.body = cols[2] == "-" ? "" : cols[2];
    fc.status = std::atoi(cols[3].c_str());
    fc.reply = cols[4];
    out.push_back(std::move(fc));
  }
  return out;
}

// What the case's "given" names, made in a fresh application folder.
void arrange(const FailureCase& fc) {
  const std::string dir = eventlog::SessionDir(kFailureSession);
  if (fc.given.count("session")) {
    eventlog::SessionMetadata m;
    m.ID = kFailureSession;
    m.Title = "t";
    m.Status = "idle";
    m.CreatedAt = m.UpdatedAt = Time::Now();
    ASSERT_TRUE(eventlog::SaveMetadataToFile(dir, m));
  }
  // Comes after "session", so a case that names both ends with the unreadable metadata.
  if (fc.given.count("corrupt")) {
    stdfs::create_directories(dir);
    std::ofstream(stdfs::path(dir) / "metadata.json") << "{not json";
  }
  // "done" alone is enough to register the stream; it passes through "processing" before it is
  // completed.
  if (fc.given.count("running") || fc.given.count("done")) {
    auto s =
        turn::taskstream::StreamManager().Register({.SessionID = kFailureSession, .Cancel = [] {}});
    s->SetStatus("processing");
    if (fc.given.count("done")) {
      s->SetStatus("completed");
      s->Done();
    }
  }
  if (fc.given.count("keys")) {
    auto cfg = config::Get();
    cfg.OpenAIAPI.APIKeys = {"relay-key"};
    auto nourl = testing::DefaultModelConfig("");
    nourl.Name = "nourl";
    nourl.Provider = "claude";  // a kind without a default address
    auto down = testing::DefaultModelConfig(
        "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/v1");
    down.Name = "down";
    cfg.Models = {nourl, down};
    ASSERT_TRUE(config::Save(cfg));
  }
}

TEST(RouteFailures, EveryCaseGetsItsReply) {
  const char* src = std::getenv("VANTREL_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto text = fs::ReadFile(std::string(src) + "/testdata/route_failures.txt");
  ASSERT_TRUE(text) << text.error().Message();
  auto cases = readFailureCases(*text);
  // Without this, a file with no cases would pass with nothing checked.
  ASSERT_FALSE(cases.empty());

  engine::SetReleaseMode(true);
  engine::Engine e;
  RegisterRoutes(e);
  RegisterChatRoutes(e);
  RegisterOpenAIRoutes(e);
  RegisterWechatQRRoutes(e);
  // No runner can be made: a turn that got past its checks fails to resolve.
  turn::SetRunnerFactories({});
  turn::ClearRunnerCache();
  for (const auto& fc : cases) {
    SCOPED_TRACE("route_failures.txt:" + std::to_string(fc.line) + ": " + fc.method + " " +
                 fc.target);
    testing::TempAppDir app;
    // Must come before arrange, which writes its files and config into this case's folder.
    ASSERT_TRUE(app.Open("route-failures"));
    arrange(fc);
    RouteCallHeaders headers;
    // Separate from "keys", so a case can have configured keys and still call without one.
    if (fc.given.count("auth")) headers.push_back({"Authorization", "Bearer relay-key"});
    auto r = RouteCall(e, fc.method, replaceAll(fc.target, "{sid}", kFailureSession),
                       replaceAll(fc.body, "{sid}", kFailureSession), headers);
    // The stream manager is shared by the whole process, so a stream left here would still be
    // registered for the next case, which uses the same session ID.
    turn::taskstream::StreamManager().CancelAndRemove(kFailureSession);
    EXPECT_EQ(r["_status"], fc.status) << r.dump();
    std::string got;
    // Relay errors are compared as "type: message"; the other routes carry a top-level message and
    // must also have code 1.
    if (fc.target.starts_with("/v1/")) {
      got = r["error"].value("type", "") + ": " + r["error"].value("message", "");
    } else {
      got = r.value("message", "");
      EXPECT_EQ(r["code"], 1) << r.dump();
    }
    // A final "*" compares only what precedes it: "failed to load history: *" has 25 characters,
    // so the first 24 must match and the error's own text may vary.
    if (fc.reply.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(fc.reply.substr(0, fc.reply.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, fc.reply);
    }
  }
}

}  // namespace
}  // namespace vantrel::server::handler
