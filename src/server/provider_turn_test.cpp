// A team turn over /ws whose default model is a DeepSeek or a Copilot
// model, each talking to its loopback fake: the coordinator hands a task to a
// member, the member answers, the coordinator closes the turn.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "common/retry_rule.h"
#include "config/config.h"
#include "eventlog/session_files.h"
#include "providers/config.h"
#include "providers/copilot/copilot.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"
#include "testing/ws_client.h"

namespace vantrel::server {
namespace {

namespace fo = testing::fake_openai;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::FakeRequest;

// The first member tool the coordinator is offered.
std::string memberToolOf(const json& body) {
  // A member is recognised by its "agent_" prefix alone. With none on offer the result is empty,
  // and the handler then answers in plain text instead of calling a tool.
  for (const auto& t : body.value("tools", json::array())) {
    std::string name = t["function"].value("name", "");
    if (name.starts_with("agent_")) return name;
  }
  return "";
}

// Looks at one role only, so text quoted in another role's message does not count. Content that is
// not a string is passed over.
bool mentions(const json& body, std::string_view role, std::string_view text) {
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") != role) continue;
    if (m["content"].is_string() &&
        m["content"].get<std::string>().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The parameter is the provider's name. Both kinds talk to the same fake server and differ in
// path, credential and how they are configured.
class ProviderTurn : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The endpoints are set before Open so that the backend starts with the loopback address. The
    // clean-up is registered before it too, because gtest runs TearDown even when an ASSERT in
    // SetUp fails.
    providers::copilot::ResetForTest();
    providers::endpoints::SetCopilotEndpointsForTest(backend_.Model().URL(),
                                                     backend_.Model().URL());
    backend_.AtClose([] {
      providers::endpoints::SetCopilotEndpointsForTest("", "");
      providers::copilot::ResetForTest();
    });
    // The model is built inside the callback because the copilot branch writes a file below the
    // backend's AppPath().
    ASSERT_TRUE(backend_.Open("providerturn", {.configure = [this](config::Config& cfg) {
                                cfg.Models = {modelConfig()};
                              }}));
    // One handler plays coordinator and member and tells them apart by the messages. "team up"
    // gets a member call, the member's "查一下天气" gets "成员完成", and the coordinator's next request,
    // now holding a tool message, gets "团队完成".
    backend_.Model().SetHandler([this](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.Path() == "/copilot_internal/v2/token") {
        return FakeOpenAIServer::JSONReply({{"token", "cop-team"}, {"expires_at", 4102444800}});
      }
      json body = r.JSON();
      // Calling value() on JSON that is not an object throws, so such a body is turned away first.
      if (!body.is_object()) return FakeOpenAIServer::Error(400, "not a chat request");
      bool answered = false;
      for (const auto& m : body.value("messages", json::array()))
        answered |= m.value("role", "") == "tool";
      if (answered) return fo::StreamedReply("团队完成");
      // The coordinator's own call carries this text too, but in an assistant message, so
      // searching user messages alone finds the member.
      if (mentions(body, "user", "查一下天气")) return fo::StreamedReply("成员完成");
      std::string member = memberToolOf(body);
      if (member.empty()) return fo::StreamedReply("没有成员");
      {
        // The handler writes member_ while the test body may read it. The inner block releases the
        // lock before the reply is built.
        std::lock_guard lock(mu_);
        member_ = member;
      }
      return fo::StreamedReply("", {{"call_team", member, R"({"request":"查一下天气"})"}});
    });
  }
  void TearDown() override { backend_.Close(); }

  // The "default" model of the parameter's kind.
  config::ModelConfig modelConfig() {
    config::ModelConfig m;
    m.Name = "default";
    m.Provider = GetParam();
    m.Model = GetParam() == "deepseek" ? "deepseek-chat" : "gpt-4o";
    if (GetParam() == "deepseek") {
      // DeepSeek takes its address and key from the model configuration. Copilot gets its address
      // from the endpoint override and its credential from the file below.
      m.BaseURL = backend_.Model().BaseURL();
      m.APIKey = "sk-ds";
      m.Timeout = 120;
    } else {
      std::filesystem::create_directories(backend_.AppPath() + "/device");
      // The file does not contain "cop-team", so the header check in the first test passes only if
      // the provider fetched that token from the fake. EXPECT is used because ASSERT cannot return
      // from a function that yields a value.
      EXPECT_TRUE(fs::AtomicWriteFile(
          backend_.AppPath() + "/device/copilot_token.json",
          R"({"github_token":"gho_team","copilot_token":"","expires_at":0})", 0600));
    }
    return m;
  }

  testing::ChatBackend backend_;
  std::mutex mu_;
  std::string member_;
};

TEST_P(ProviderTurn, TeamTurnRunsEndToEnd) {
  testing::WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  std::string sid = GetParam() == "deepseek" ? "123e4567-e89b-12d3-a456-426614174201"
                                             : "123e4567-e89b-12d3-a456-426614174202";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "team up"}});
  std::vector<json> frames;
  std::string last;
  // Bounded, so a turn that keeps sending frames without ending fails the test instead of hanging
  // it. The last frame is printed on failure.
  for (int i = 0; i < 5000; ++i) {
    frames.push_back(c.Recv());
    last = frames.back().value("type", "");
    if (last == "processing_end" || last == "error" || last == "cancelled") break;
  }
  ASSERT_EQ(last, "processing_end") << frames.back().dump();

  // The history is saved just after the end is announced.
  std::string hist;
  // Polls for up to 60 seconds, 6000 rounds of 10 ms, and stops at the coordinator's closing text.
  // If that never comes, the checks below report it.
  for (int i = 0; i < 6000; ++i) {
    hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl").value_or("");
    if (hist.find("团队完成") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(hist.find("成员完成"), std::string::npos);
  EXPECT_NE(hist.find("团队完成"), std::string::npos);

  std::string member;
  {
    std::lock_guard lock(mu_);
    member = member_;
  }
  EXPECT_FALSE(member.empty());
  size_t chats = 0;
  // Token requests are left out because they go to another path. Each remaining request must show
  // the path and credential of its kind, the member's included.
  for (const auto& r : backend_.Model().Requests()) {
    if (r.Path() == "/copilot_internal/v2/token") continue;
    ++chats;
    if (GetParam() == "deepseek") {
      EXPECT_EQ(r.Path(), "/v1/chat/completions");
      EXPECT_EQ(r.Header("authorization"), "Bearer sk-ds");
    } else {
      EXPECT_EQ(r.Path(), "/chat/completions");
      EXPECT_EQ(r.Header("authorization"), "Bearer cop-team");
      EXPECT_EQ(r.Header("copilot-integration-id"), "vscode-chat");
    }
  }
  // A lower bound, so further model calls do not fail the test.
  EXPECT_GE(chats, 3u);  // coordinator, member, coordinator again
}

// Replaces the fixture's handler, so every chat request gets the same broken answer. The
// coordinator never receives a tool call and no member takes part.
TEST_P(ProviderTurn, AnAnswerCutEveryTimeEndsTheTurnInAnErrorNotCompleted) {
  std::atomic<int> calls{0};
  backend_.Model().SetHandler([&](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.Path() == "/copilot_internal/v2/token") {
      return FakeOpenAIServer::JSONReply({{"token", "cop-team"}, {"expires_at", 4102444800}});
    }
    // Counted after the token branch, so that Copilot and DeepSeek arrive at the same number.
    ++calls;
    // The text does arrive, but the stream closes without its end marker. That is the one sign
    // that the answer is incomplete.
    FakeReply cut = FakeOpenAIServer::Stream({fo::ContentChunk("半截的回答")});
    cut.done_marker = false;
    return cut;
  });
  testing::WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  const std::string sid = GetParam() == "deepseek" ? "123e4567-e89b-12d3-a456-426614174211"
                                                   : "123e4567-e89b-12d3-a456-426614174212";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "team up"}});
  json end;
  // An error frame with an event id is passed over here, unlike in the first test, since it does
  // not close the turn.
  for (int i = 0; i < 5000; ++i) {
    json f = c.Recv();
    std::string type = f.value("type", "");
    // The turn's own end carries the session and no event id.
    if ((type == "error" && f.contains("session_id") && !f.contains("event_id")) ||
        type == "processing_end" || type == "cancelled") {
      end = f;
      break;
    }
  }
  ASSERT_EQ(end.value("type", ""), "error") << end.dump();
  EXPECT_EQ(end.value("error", ""), kIncompleteStreamText);
  EXPECT_EQ(calls.load(), 4);  // the first call and its three retries

  // The session is marked failed, and its history ends in the error, never
  // in the fragment as the answer.
  // (Saved as "processing" when the turn began; the end writes its outcome.)
  std::optional<eventlog::SessionMetadata> meta;
  // Polls until the stored status has moved on from "processing". A load that fails or finds
  // nothing leaves meta as it was and the wait goes on.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto loaded = eventlog::LoadMetadataFromFile(eventlog::SessionDir(sid));
    if (loaded && *loaded) meta = **loaded;
    return meta && meta->Status != "processing";
  }));
  EXPECT_EQ(meta->Status, "error");
  std::string hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl").value_or("");
  // The fragment may stand earlier in the history, so only what follows the last error counts. The
  // ASSERT is needed because a search starting at npos finds nothing and would pass for the wrong
  // reason.
  auto last_error = hist.rfind(kIncompleteStreamText);
  ASSERT_NE(last_error, std::string::npos) << hist;
  EXPECT_EQ(hist.find("半截的回答", last_error), std::string::npos) << hist;
}

// Runs both tests once for each kind. The value serves as provider name and as the switch between
// the branches above, so a new kind needs its own branch there.
INSTANTIATE_TEST_SUITE_P(Kinds, ProviderTurn, ::testing::Values("deepseek", "copilot"));

}  // namespace
}  // namespace vantrel::server
