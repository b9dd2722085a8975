// Configuration saves as the settings page makes them, each followed by a
// chat turn on /ws against the fake model: a custom agent's MCP tool (the
// reference server from npm over stdio) still answers after every save.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "server/handler/config_api.h"
#include "server/handler/route_call.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_openai_server.h"
#include "testing/npm_peers.h"
#include "testing/streamed_reply.h"
#include "testing/ws_client.h"
#include "tools/mcp/mcp.h"

namespace vantrel::server {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
using testing::FakeReply;
using testing::FakeRequest;
using testing::WSClient;

std::string everythingServer() { return testing::MCPReferenceServer("everything"); }

class ConfigSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory is not what this is about.
    auto configure = [](config::Config& cfg) { cfg.Memory.Enabled = false; };
    ASSERT_TRUE(backend_.Open("configsave",
                              {.configure = configure, .routes = {handler::RegisterConfigRoutes}}));
    backend_.Model().SetHandler([this](const FakeRequest& r) { return answer(r); });
  }
  void TearDown() override { backend_.Close(); }

  // The echo tool while the model is offered it, then the answer.
  std::optional<FakeReply> answer(const FakeRequest& r) {
    json body = r.JSON();
    std::lock_guard lock(mu_);
    for (const auto& m : body.value("messages", json::array())) {
      if (m.value("role", "") == "tool") {
        tool_results_.push_back(m.value("content", ""));
        return fo::StreamedReply("完成");
      }
    }
    for (const auto& t : body.value("tools", json::array())) {
      if (t["function"].value("name", "") == "echo") {
        return fo::StreamedReply("", {{"c1", "echo", R"({"message":"还在"})"}});
      }
    }
    return fo::StreamedReply("好的");
  }

  json put(const json& body) {
    return handler::RouteCall(backend_.Engine(), "PUT", "/api/vantrel/config", body.dump());
  }

  // One turn to its last frame.
  void turn(const std::string& sid, const std::string& message, const std::string& agent) {
    WSClient c(backend_.Port());
    EXPECT_EQ(c.Recv()["type"], "connected");
    json frame = {{"type", "chat"}, {"session_id", sid}, {"message", message}};
    if (!agent.empty()) frame["agent_name"] = agent;
    c.Send(frame);
    auto frames = c.Until("artifacts_updated");
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2]["type"], "processing_end");
  }

  std::string lastToolResult() {
    std::lock_guard lock(mu_);
    return tool_results_.empty() ? "<none>" : tool_results_.back();
  }

  testing::ChatBackend backend_;
  std::mutex mu_;
  std::vector<std::string> tool_results_;
};

TEST_F(ConfigSave, AnMCPToolOfACustomAgentAnswersAfterEverySave) {
  ASSERT_TRUE(stdfs::exists(everythingServer())) << "run: npm ci --prefix src/testing/npm";
  json server = {{"name", "every"},
                 {"desc", "reference server"},
                 {"enabled", true},
                 {"command", "node"},
                 {"args", testing::NodeArgs(everythingServer(), {"stdio"})},
                 {"transport_type", "stdio"}};
  json custom = {{"agents",
                  {{{"name", "helper"},
                    {"desc", "echoes"},
                    {"model", "default"},
                    {"tools", {"mcp-every"}}}}},
                 {"mcp_servers", {server}}};
  const std::string want = R"({"content":[{"type":"text","text":"Echo: 还在"}]})";

  json r = put({{"custom", custom}});
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_FALSE(r["data"].contains("warning")) << r.dump();
  turn("123e4567-e89b-12d3-a456-426614174301", "回声", "helper");
  EXPECT_EQ(lastToolResult(), want);
  auto before = tools::mcp::GetToolsByName("every");
  ASSERT_TRUE(before) << before.error().Message();

  // The same settings saved again (the settings page saves everything):
  // the running client stays, and the rebuilt agent's tool answers.
  r = put({{"custom", custom}});
  ASSERT_EQ(r["_status"], 200) << r.dump();
  turn("123e4567-e89b-12d3-a456-426614174302", "回声", "helper");
  EXPECT_EQ(lastToolResult(), want);
  auto kept = tools::mcp::GetToolsByName("every");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->front(), before->front());

  // Changed settings: a new client, in place before the agents are built.
  custom["mcp_servers"][0]["desc"] = "reference server, renamed";
  r = put({{"custom", custom}});
  ASSERT_EQ(r["_status"], 200) << r.dump();
  turn("123e4567-e89b-12d3-a456-426614174303", "回声", "helper");
  EXPECT_EQ(lastToolResult(), want);
  auto replaced = tools::mcp::GetToolsByName("every");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->front(), before->front());

  // A transport no load could connect is refused, and nothing is stored.
  json bad = custom;
  bad["mcp_servers"][0]["transport_type"] = "websocket";
  r = put({{"custom", bad}});
  EXPECT_EQ(r["_status"], 400) << r.dump();
  EXPECT_EQ(r.value("message", ""),
            "invalid config: unsupported MCP transport type for every: websocket")
      << r.dump();
  EXPECT_EQ(config::Get().Custom.MCPServers[0].TransportType, "stdio");
}

}  // namespace
}  // namespace vantrel::server
