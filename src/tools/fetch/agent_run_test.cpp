// The fetch tool inside a real agent run against the OpenAI-compatible fake
// model server: the page's text reaches the model's next request.
#include <gtest/gtest.h>

#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"
#include "tools/approval/approval.h"
#include "tools/fetch/fetch.h"
#include "tools/fetch/test_server.h"

namespace vantrel::tools::fetch {
namespace {

namespace ak = platform::agentkit;
namespace fake = vantrel::testing::fake_openai;
using vantrel::testing::FakeOpenAIServer;

// Scripts two model replies, a call of the fetch tool and then a closing answer, and checks that
// the second request carries the page's text as the tool's result. The page and the model each
// have their own local server, so the whole path runs: agent, tool, HTTP transfer, HTML extraction
// and the tool message.
TEST(FetchAgentRunTest, ThePageReachesTheNextModelRequest) {
  testsupport::TestServer page([](const testsupport::SeenRequest&, testsupport::Conn& c) {
    c.Reply(200, "text/html", "<html><body><h1>Release notes</h1><p>Version 4.2 ships today.</p></body></html>");
  });
  // Moves the backend address to port 1, so that the page server's port can't be taken for this
  // program's own API, which Fetch refuses whatever was approved.
  SetBackendAddress("127.0.0.1", 1);

  FakeOpenAIServer model_server;
  std::string args = ToJSON(json{{"url", page.URL("/notes")}, {"format", "text"}});
  // Replies are queued in the order the agent needs them: first the tool call with id call_1, then
  // the text that ends the run.
  model_server.Enqueue(FakeOpenAIServer::JSONReply(
      fake::Completion("", "", {{"call_1", "fetch", args}}, "tool_calls")));
  model_server.Enqueue(FakeOpenAIServer::JSONReply(fake::Completion("It ships today.")));

  providers::Config cfg;
  cfg.APIKey = "test-key";
  cfg.BaseURL = model_server.BaseURL();
  cfg.Model = "m";
  auto model = providers::openai::New(Context::Background(), cfg);
  ASSERT_TRUE(model) << model.error().Message();
  auto tools = GetTools();
  ASSERT_TRUE(tools);
  auto agent = ak::NewModelAgent(Context::Background(), {.name = "researcher", .model = *model, .tools = {.tools = *tools}});
  ASSERT_TRUE(agent) << agent.error().Message();
  ak::AgentRunner runner({.agent = *agent});
  // The page is on loopback: the user has allowed local fetches for the run.
  auto reg = approval::NewRegistry();
  reg->get(approval::kKindFetch)->setApproveAll();
  auto it = runner.Run(approval::WithRegistry(Context::Background(), reg),
                       {ak::UserMessage("what is new?")});
  std::string final_text;
  // Tool outputs are skipped, so final_text ends as the last message from another role.
  while (auto ev = it.Next()) {
    const auto& e = **ev;
    ASSERT_FALSE(e.error) << e.error->Message();
    if (e.output && e.output->message && e.output->role != ak::Role::Tool) final_text = e.output->message->content;
  }
  EXPECT_EQ(final_text, "It ships today.");

  auto requests = model_server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  json body = requests[1].JSON();
  const json& messages = body.at("messages");
  const json& tool_msg = messages.back();
  EXPECT_EQ(tool_msg.at("role"), "tool");
  EXPECT_EQ(tool_msg.at("tool_call_id"), "call_1");
  auto result = ParseJSON(tool_msg.at("content").get<std::string>());
  ASSERT_TRUE(result);
  // Heading and paragraph are joined without a separator, and the markup is gone.
  EXPECT_EQ(result->at("content"), "Release notesVersion 4.2 ships today.");
  EXPECT_EQ(result->at("status_code"), 200);
  EXPECT_EQ(page.Requests().size(), 1u);
  // The backend override is process-wide, so it is undone for later tests.
  ResetBackendAddressForTest();
}

}  // namespace
}  // namespace vantrel::tools::fetch
