/*
 * Drives the Copilot provider end to end against two loopback servers and checks what reaches
 * them, what comes back and what is left on disk. Most tests put a token file in place with
 * writeToken, then go through New, NewHTTPClient or ListModels, which draw on the process-wide
 * manager. That manager reads the file only when it is made, so a test that changes the file later
 * calls ResetForTest first. The fake GitHub handler numbers its exchanges, which lets a test tell
 * from a request's Authorization header which exchange its token came from. The exchange count,
 * canned reply and delay are shared with that handler under mu_.
 */
#include "providers/copilot/copilot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "platform/agentkit/tasks.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/proxy_env.h"

namespace vantrel::providers::copilot {
namespace {

namespace agentkit = platform::agentkit;
namespace http = platform::http;
namespace stdfs = std::filesystem;
namespace wire = testing::fake_openai;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::FakeRequest;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Permission bits alone, without the file type. A path that can't be examined gives 0, which
// equals none of the modes the tests expect, so a missing file fails the check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A fresh application folder, a fake GitHub API (the token exchange) and a
// fake Copilot API (chat and models), both on loopback.
class CopilotTest : public ::testing::Test {
 protected:
  // The reset drops a manager and device id loaded from an earlier test's folder; the next use
  // then reads this test's folder. The endpoints are redirected before a test body runs, so both
  // the exchange and BaseURL() lead to the fakes.
  void SetUp() override {
    ASSERT_TRUE(app_.Open("copilot", {.load_config = false}));
    dir_ = app_.Path();
    ResetForTest();
    endpoints::SetCopilotEndpointsForTest(github_.URL(), chat_.URL());
    github_.SetHandler([this](const FakeRequest& r) -> std::optional<FakeReply> {
      // An exchange sent to a wrong path gets a 404 and is not counted, so a changed URL shows up
      // as a failed refresh.
      if (r.Path() != "/copilot_internal/v2/token") return FakeOpenAIServer::Error(404, "no");
      std::lock_guard lock(mu_);
      ++exchanges_;
      // Unless a test sets a reply, the first exchange brings cop-1, the second cop-2 and so on.
      // An hour of life keeps these tokens well clear of the 60 s margin, so none of them causes
      // another exchange by itself.
      FakeReply reply =
          exchange_reply_
              ? *exchange_reply_
              : FakeOpenAIServer::JSONReply({{"token", fmt::format("cop-{}", exchanges_)},
                                             {"expires_at", nowUnix() + 3600}});
      // The delay travels with the reply instead of being slept here, because mu_ is held until
      // this handler returns and exchanges() needs it too.
      reply.delay = exchange_delay_;
      return reply;
    });
    chat_.SetHandler([](const FakeRequest& r) -> std::optional<FakeReply> {
      // Some tests send plain text or no body at all, so the type is checked before a key is
      // looked up. Those requests get the whole completion, as does a body without a true
      // "stream".
      json body = r.JSON();
      if (body.is_object() && body.value("stream", false)) {
        return FakeOpenAIServer::Stream({wire::ContentChunk("streamed")});
      }
      return FakeOpenAIServer::JSONReply(wire::Completion("hello"));
    });
  }
  // Tasks are joined before anything is taken away, so one still running can't reach for endpoints
  // or a folder that are already gone.
  void TearDown() override {
    agentkit::JoinAllTasks();
    endpoints::SetCopilotEndpointsForTest("", "");
    ResetForTest();
    app_.Close();
  }

  std::string devicePath(const std::string& name) const { return dir_ + "/device/" + name; }

  // Leaves the file a login would leave. Call it before the manager is made, or after
  // ResetForTest; a manager already in use doesn't look at the file again. A failed assertion in
  // here ends only this helper, not the calling test.
  void writeToken(const std::string& copilot_token, int64_t expires_at,
                  const std::string& github_token = "gho_secret") {
    stdfs::create_directories(dir_ + "/device");
    ojson doc = {{"github_token", github_token},
                 {"copilot_token", copilot_token},
                 {"expires_at", expires_at}};
    ASSERT_TRUE(fs::AtomicWriteFile(devicePath("copilot_token.json"), doc.dump(), 0600));
  }

  // The key and address are decoys. A model that used the address would miss chat_, and one that
  // used the key would show it in the Authorization header the tests compare. On failure the
  // expectation is recorded and null is returned, so callers assert the pointer before using it.
  std::shared_ptr<agentkit::ToolChatModel> model() {
    Config cfg;
    cfg.APIKey = "sk-not-sent";
    cfg.BaseURL = "http://127.0.0.1:1/not-used";
    cfg.Model = "gpt-4o";
    auto m = New(Context::Background(), cfg);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }

  int exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

  testing::ProxyEnvGuard env_{{}};
  testing::TempAppDir app_;
  std::string dir_;
  FakeOpenAIServer github_;
  FakeOpenAIServer chat_;
  std::mutex mu_;
  // This and the two exchange settings below are read by the GitHub handler, so tests touch them
  // with mu_ held.
  int exchanges_ = 0;
  // When set, it answers each exchange in place of the numbered token; the exchange is still
  // counted.
  std::optional<FakeReply> exchange_reply_;
  std::chrono::milliseconds exchange_delay_{0};
};

// For an expiry of 1000 the limit is 1000 - 60 = 940. The comparison includes the limit itself, so
// 940 is already expired and 939 is not.
TEST(CopilotTokenTest, ExpiresAMinuteEarly) {
  Token t{"gh", "cop", 1000};
  EXPECT_TRUE(t.IsExpired(940));   // 60 s ahead
  EXPECT_FALSE(t.IsExpired(939));  // 61 s ahead
  // Zero is also what ExpireIfCurrent writes and what a token without an expiry keeps, so it has
  // to count as expired by the real clock.
  Token lapsed{"gh", "cop", 0};
  EXPECT_TRUE(lapsed.IsExpired());
}

TEST_F(CopilotTest, WithoutATokenFileNothingIsSent) {
  Config cfg;
  cfg.Model = "gpt-4o";
  auto m = New(Context::Background(), cfg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), kNotLoggedIn);
  auto list = ListModels(Context::Background(), cfg);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), std::string("获取 Copilot token 失败: ") + kNotLoggedIn);
  // The transport asks for the token before it passes the request on. The failure therefore comes
  // out of Do unchanged, and chat_ has counted nothing.
  http::Request req;
  req.url = BaseURL() + "/chat/completions";
  auto sent = NewHTTPClient().Do(Context::Background(), req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), kNotLoggedIn);
  EXPECT_EQ(chat_.RequestCount(), 0u);

  // A file without a GitHub token counts as none.
  ResetForTest();
  // The Copilot token has an hour to run, yet the loader refuses the file for its empty GitHub
  // token: without that, nothing could be refreshed later. The manager stays empty, and no
  // exchange is tried.
  writeToken("cop", nowUnix() + 3600, "");
  EXPECT_FALSE(GetTokenManager()->HasToken());
  EXPECT_EQ(New(Context::Background(), cfg).error().Message(), kNotLoggedIn);
  EXPECT_EQ(exchanges(), 0);
}

// Covers the second check in GetToken. Whichever call gets the write lock first makes the
// exchange, and the other finds a live token once it is let in.
TEST_F(CopilotTest, ConcurrentCallsWithAnExpiredTokenMakeOneExchange) {
  writeToken("old", 0);
  {
    std::lock_guard lock(mu_);
    // Half a second holds the first exchange open, giving the second call time to arrive while it
    // runs.
    exchange_delay_ = std::chrono::milliseconds(500);
  }
  auto m = model();
  ASSERT_TRUE(m);
  EXPECT_EQ(exchanges(), 1);  // building the model refreshed it
  // Expired again, and two calls find it so together.
  ASSERT_TRUE(GetTokenManager()->SetToken(Token{"gho_secret", "cop-1", 0}));
  // The count stood at 1 and the token was put back as an expired cop-1. One call exchanges it for
  // cop-2 and the other takes over the result, so the total is 2 and both requests carry cop-2.
  // Two separate exchanges would give 3 and a cop-3.
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&] {
      if (m->Generate(Context::Background(), {agentkit::UserMessage("hi")})) ++ok;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(exchanges(), 2);
  auto got = chat_.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.Header("authorization"), "Bearer cop-2");
  // The exchange went out with the GitHub token and the editor's identity.
  auto ex = github_.Requests().back();
  EXPECT_EQ(ex.Header("authorization"), "Bearer gho_secret");
  EXPECT_EQ(ex.Header("accept"), "application/json");
  EXPECT_EQ(ex.Header("editor-version"), "vscode/1.105.1");
  // The refreshed token is on disk, private.
  auto saved = fs::ReadFile(devicePath("copilot_token.json"));
  // The exchange reply holds no GitHub token; the manager carries the old one over into the new
  // token, and it must still be in the file or the next refresh after a restart would have nothing
  // to offer.
  ASSERT_TRUE(saved);
  auto doc = json::parse(*saved);
  EXPECT_EQ(doc["copilot_token"], "cop-2");
  EXPECT_EQ(doc["github_token"], "gho_secret");
  EXPECT_EQ(modeOf(devicePath("copilot_token.json")), 0600u);
  // writeToken made this folder with default permissions. Saving the refreshed token goes through
  // EnsureDeviceDir, which narrows a folder that already exists.
  EXPECT_EQ(modeOf(dir_ + "/device"), 0700u);
}

TEST_F(CopilotTest, A401RefreshesOnceAndRepeatsTheSameRequest) {
  // By its own expiry this token is good for an hour, so building the model makes no exchange and
  // only the service's refusal can cause one.
  writeToken("refused", nowUnix() + 3600);
  chat_.SetHandler([](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.Header("authorization") == "Bearer refused") {
      return FakeOpenAIServer::Error(401, "token expired");
    }
    return FakeOpenAIServer::JSONReply(wire::Completion("hello"));
  });
  auto m = model();
  ASSERT_TRUE(m);
  auto r = m->Generate(Context::Background(), {agentkit::UserMessage("hi")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(exchanges(), 1);
  auto got = chat_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header("authorization"), "Bearer cop-1");
  // The transport copies the finished request before sending it and changes nothing but
  // Authorization for the repeat. Equal bodies and ids show that the service sees one request
  // tried twice, not two requests.
  EXPECT_EQ(got[1].body, got[0].body);
  for (const char* h : {"x-request-id", "x-agent-task-id", "x-interaction-id"}) {
    EXPECT_EQ(got[1].Header(h), got[0].Header(h)) << h;
  }

  // A second 401 goes back to the caller.
  chat_.SetHandler([](const FakeRequest&) -> std::optional<FakeReply> {
    return FakeOpenAIServer::Error(401, "no subscription seat");
  });
  // Every token is now refused. The call sends cop-1, exchanges it for cop-2, is refused again and
  // returns that answer without a third try. Exchanges go from 1 to 2 and requests from 2 to 4.
  auto refused = m->Generate(Context::Background(), {agentkit::UserMessage("hi")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("status code: 401"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(exchanges(), 2);
  EXPECT_EQ(chat_.RequestCount(), 4u);
}

// Covers the comparison in ExpireIfCurrent. If a late refusal expired whatever token was current,
// the second call would throw away the cop-1 just fetched and cause a second exchange.
TEST_F(CopilotTest, TwoConcurrent401sMakeOneExchange) {
  writeToken("stale", nowUnix() + 3600);
  // A slow exchange: the second refusal is handled while the first one's
  // refresh runs, and must not expire the token that refresh brings.
  {
    std::lock_guard lock(mu_);
    exchange_delay_ = std::chrono::milliseconds(300);
  }
  std::mutex mu;
  std::condition_variable cv;
  int stale_seen = 0;
  chat_.SetHandler([&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.Header("authorization") == "Bearer stale") {
      // Both refusals are under way before either request is repeated.
      std::unique_lock lock(mu);
      ++stale_seen;
      cv.notify_all();
      // Holding each refusal until both have arrived makes sure both requests carried the stale
      // token. The 20 s limit lets a run in which only one arrives fail on the counts below
      // instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return stale_seen >= 2; });
      return FakeOpenAIServer::Error(401, "token expired");
    }
    return FakeOpenAIServer::JSONReply(wire::Completion("hello"));
  });
  auto m = model();
  ASSERT_TRUE(m);
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&] {
      if (m->Generate(Context::Background(), {agentkit::UserMessage("hi")})) ++ok;
    });
  }
  // The handler refers to locals of this test, so both calls must be finished before the counts
  // are read and the locals go away.
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(stale_seen, 2);
  // The call handled second finds either a token already marked expired or cop-1 in place of
  // stale. In both cases it ends up with the token of the one exchange. Two refused requests and
  // two repeats make the 4 below.
  EXPECT_EQ(exchanges(), 1);
  EXPECT_EQ(chat_.RequestCount(), 4u);
}

TEST_F(CopilotTest, ExchangeRefusalsAreWrappedAndKeepTheStoredToken) {
  struct Case {
    FakeReply reply;
    std::string want;
  };
  // The first three are decided by the status code alone. The last has a status that passes, but
  // its token is a number, so the type check refuses it; the planted GitHub token in the body
  // shows whether the text leaks into the error.
  std::vector<Case> cases = {
      {FakeOpenAIServer::Error(403, "forbidden"),
       "刷新 Copilot token 失败: 此 GitHub 账号未订阅 Copilot"},
      {FakeOpenAIServer::Error(401, "bad"),
       "刷新 Copilot token 失败: GitHub token 已失效，请重新登录"},
      {FakeOpenAIServer::Error(500, "down"),
       "刷新 Copilot token 失败: 获取 Copilot token 失败，状态码: 500"},
      // A body that doesn't decode is not quoted: it may hold a token.
      {FakeOpenAIServer::JSONReply({{"token", 12}, {"note", "gho_secret"}}),
       "刷新 Copilot token 失败: Copilot token 回复无法解析"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each round needs a new manager, because the one from the round before would not read the
    // file written next. The expired token in that file is what makes New try an exchange.
    ResetForTest();
    writeToken("old", 0);
    auto before = fs::ReadFile(devicePath("copilot_token.json"));
    {
      std::lock_guard lock(mu_);
      exchange_reply_ = c.reply;
    }
    Config cfg;
    cfg.Model = "gpt-4o";
    auto m = New(Context::Background(), cfg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
    EXPECT_EQ(m.error().Message().find("gho_secret"), std::string::npos);
    // The two fallbacks differ on purpose: if both reads failed, "" and "-" would still not be
    // equal. The content must match because a failed exchange returns before the token in memory
    // or the file is touched.
    EXPECT_EQ(fs::ReadFile(devicePath("copilot_token.json")).value_or(""), before.value_or("-"));
  }
}

TEST_F(CopilotTest, HeadersOfEveryRequest) {
  writeToken("cop-live", nowUnix() + 3600);
  struct Case {
    std::string name;
    std::string body;
    bool agent_ctx = false;
    std::string initiator;
    std::string interaction;
    bool vision = false;
  };
  // The initiator follows the role of the last message only, so an assistant message followed by a
  // user message gives "user". Bodies without usable messages fall back to "user" as well. The
  // marked case ends with a user message too, yet expects "agent", since the context's mark goes
  // before the body. The vision cases pin down a plain text search that knows two spellings, with
  // and without a blank after the colon.
  std::vector<Case> cases = {
      {"last role tool",
       R"({"messages":[{"role":"user","content":"a"},{"role":"tool","content":"r"}]})", false,
       "agent", "conversation-agent"},
      {"last role assistant", R"({"messages":[{"role":"assistant","content":"a"}]})", false,
       "agent", "conversation-agent"},
      {"last role user",
       R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}]})", false,
       "user", "conversation-agent"},
      {"not JSON", "hello there", false, "user", "conversation-agent"},
      {"no messages", R"({"messages":[]})", false, "user", "conversation-agent"},
      {"no body", "", false, "user", "conversation-agent"},
      {"marked as an agent's call", R"({"messages":[{"role":"user","content":"b"}]})", true,
       "agent", "conversation-subagent"},
      {"vision without a blank",
       R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})", false, "user",
       "conversation-agent", true},
      {"vision with a blank after the colon",
       R"({"messages":[{"role":"user","content":[{"type": "image_url"}]}]})", false, "user",
       "conversation-agent", true},
      {"no vision with a blank before the colon",
       R"({"messages":[{"role":"user","content":[{"type" : "image_url"}]}]})", false, "user",
       "conversation-agent", false},
  };
  auto client = NewHTTPClient();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.body.empty() ? "GET" : "POST";
    req.url = BaseURL() + "/chat/completions";
    // Credentials a generic client might already have put on the request. The transport deletes
    // the first and overwrites the second, so neither may arrive.
    req.headers.Set("X-Api-Key", "sk-leak");
    req.headers.Set("Authorization", "Bearer sk-caller");
    req.body = c.body;
    Context ctx = c.agent_ctx ? WithAgentInitiator(Context::Background()) : Context::Background();
    auto reply = client.Do(ctx, req);
    ASSERT_TRUE(reply) << reply.error().Message();
    // The calls run one at a time, so the last recorded request belongs to this case.
    auto got = chat_.Requests().back();
    EXPECT_EQ(got.Header("authorization"), "Bearer cop-live");
    EXPECT_FALSE(got.HasHeader("x-api-key"));
    EXPECT_EQ(got.Header("user-agent"), "GitHubCopilotChat/0.42.3");
    EXPECT_EQ(got.Header("editor-version"), "vscode/1.105.1");
    EXPECT_EQ(got.Header("editor-plugin-version"), "copilot-chat/0.42.3");
    EXPECT_EQ(got.Header("copilot-integration-id"), "vscode-chat");
    EXPECT_EQ(got.Header("x-github-api-version"), "2025-10-01");
    EXPECT_EQ(got.Header("x-request-id").size(), 36u);
    // Two pairs of headers share an id: the task id repeats the request id, and the interaction id
    // repeats the session id.
    EXPECT_EQ(got.Header("x-agent-task-id"), got.Header("x-request-id"));
    EXPECT_EQ(got.Header("vscode-sessionid").size(), 36u);
    EXPECT_EQ(got.Header("x-interaction-id"), got.Header("vscode-sessionid"));
    EXPECT_EQ(got.Header("editor-device-id"), detail::DeviceID());
    EXPECT_EQ(got.Header("x-initiator"), c.initiator);
    EXPECT_EQ(got.Header("openai-intent"), "conversation-agent");
    EXPECT_EQ(got.Header("x-interaction-type"), c.interaction);
    // For a request without an image the header has to be absent, not present with another value.
    EXPECT_EQ(got.HasHeader("copilot-vision-request"), c.vision);
    if (c.vision) {
      EXPECT_EQ(got.Header("copilot-vision-request"), "true");
    }
  }
  // Each request is tracked by an id of its own; the session's stays.
  auto all = chat_.Requests();
  EXPECT_NE(all[0].Header("x-request-id"), all[1].Header("x-request-id"));
  EXPECT_EQ(all[0].Header("vscode-sessionid"), all[1].Header("vscode-sessionid"));
}

TEST_F(CopilotTest, DeviceIDFromItsFile) {
  writeToken("cop-live", nowUnix() + 3600);
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;                 // "" : a fresh id, written to the file
  };
  std::vector<Case> cases = {
      {"a line break at the end is dropped", "dev-1234\n", "dev-1234"},
      {"a control character inside gets a new id", "dev\r\nX-Evil: 1", ""},
      {"no file gets a new id", std::nullopt, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device id is kept in memory after its first use, so without the reset the later rounds
    // would send the first round's id and never look at the file.
    ResetForTest();
    std::error_code ec;
    stdfs::remove(devicePath("copilot_device_id"), ec);
    if (c.file) {
      ASSERT_TRUE(fs::AtomicWriteFile(devicePath("copilot_device_id"), *c.file, 0600));
    }
    http::Request req;
    req.url = BaseURL() + "/chat/completions";
    ASSERT_TRUE(NewHTTPClient().Do(Context::Background(), req));
    auto got = chat_.Requests().back();
    // Trimming takes off only the ends, so the CR LF inside the second value survives it. The
    // check for control characters then refuses the value, and its second half can't turn into a
    // header of its own.
    EXPECT_FALSE(got.HasHeader("x-evil"));
    std::string id = got.Header("editor-device-id");
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want);
      continue;
    }
    EXPECT_EQ(id.size(), 36u);
    // A new id replaces what was in the file, the refused value included, so the next start sends
    // the same id again.
    EXPECT_EQ(fs::ReadFile(devicePath("copilot_device_id")).value_or(""), id);
    EXPECT_EQ(modeOf(devicePath("copilot_device_id")), 0600u);
  }
}

TEST_F(CopilotTest, ModelCallsGoToTheCopilotBaseWithoutTheConfiguredKey) {
  writeToken("cop-live", nowUnix() + 3600);
  auto m = model();
  ASSERT_TRUE(m);
  auto r = m->Generate(Context::Background(), {agentkit::UserMessage("hi")});
  ASSERT_TRUE(r) << r.error().Message();
  // Streaming goes through the same transport hook as a plain call; the fake answers it with
  // chunks because the body asks for a stream.
  auto s = m->Stream(Context::Background(), {agentkit::UserMessage("hi")});
  ASSERT_TRUE(s) << s.error().Message();
  auto streamed = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->content, "streamed");
  // Looks at both requests, the plain and the streamed one. The path shows that the Copilot base
  // replaced the configured address, and the header that the configured key was left out.
  for (const auto& got : chat_.Requests()) {
    EXPECT_EQ(got.Path(), "/chat/completions");
    EXPECT_EQ(got.Header("authorization"), "Bearer cop-live");
    EXPECT_EQ(got.JSON()["model"], "gpt-4o");
  }
  // An error reply keeps the client's own text, not the bare record.
  chat_.SetHandler([](const FakeRequest&) -> std::optional<FakeReply> {
    return FakeOpenAIServer::Error(429, "slow down");
  });
  // Only a 401 is repeated by the transport, so a 429 comes straight back from the first send.
  auto limited = m->Generate(Context::Background(), {agentkit::UserMessage("hi")});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().Message().find("status code: 429"), std::string::npos);
}

TEST_F(CopilotTest, ListKeepsPickerEnabledModels) {
  writeToken("cop-live", nowUnix() + 3600);
  struct Case {
    FakeReply reply;
    std::vector<std::string> want;
    std::string want_error;
  };
  // Only a true flag keeps a model: "embed" has false and "old" has no flag, and both are dropped,
  // while the rest stay in the order of the reply. A reply with nothing to offer is an empty list,
  // not an error.
  std::vector<Case> cases = {
      {FakeOpenAIServer::JSONReply(json::parse(
           R"({"data":[{"id":"gpt-4o","model_picker_enabled":true},{"id":"embed","model_picker_enabled":false},
                       {"id":"old"},{"id":"claude-sonnet","model_picker_enabled":true}]})")),
       {"gpt-4o", "claude-sonnet"},
       ""},
      {FakeOpenAIServer::JSONReply(
           json::parse(R"({"data":[{"id":"embed","model_picker_enabled":false}]})")),
       {},
       ""},
      {FakeOpenAIServer::Error(500, "down"), {}, "copilot 模型列表返回状态 500"},
  };
  for (auto& c : cases) {
    chat_.SetHandler([&](const FakeRequest&) -> std::optional<FakeReply> { return c.reply; });
    auto list = ListModels(Context::Background(), Config{});
    // Read before the result is checked, so the path and headers are verified for the error reply
    // too.
    auto got = chat_.Requests().back();
    EXPECT_EQ(got.Path(), "/models");
    EXPECT_EQ(got.Header("authorization"), "Bearer cop-live");
    EXPECT_EQ(got.Header("copilot-integration-id"), "vscode-chat");
    EXPECT_FALSE(got.HasHeader("x-request-id"));  // not through the chat transport
    if (!c.want_error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& m : *list) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
}  // namespace vantrel::providers::copilot
