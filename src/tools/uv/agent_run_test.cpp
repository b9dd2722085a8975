// The script tools inside a real agent run against the OpenAI-compatible
// fake model server: a turn that runs Python code and a JavaScript script
// hands both outputs to the model's next request.
#include <gtest/gtest.h>

#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_uv.h"
#include "testing/temp_dir.h"
#include "tools/bun/bun.h"
#include "tools/uv/uv.h"

namespace vantrel::tools::uv {
namespace {

namespace ak = platform::agentkit;
namespace fake = vantrel::testing::fake_openai;
using vantrel::testing::FakeOpenAIServer;

// The fake server is loaded with two replies: one asking for both scripts in a single turn, then a
// closing text. What the tools produced is read from the body of the second request, the place
// where a model would see it.
TEST(ScriptToolsAgentRunTest, BothOutputsReachTheNextModelRequest) {
  const std::string bunBin = vantrel::testing::NpmBun();
  if (bunBin.empty()) GTEST_SKIP() << "npm ci --prefix src/testing/npm has not run";
  vantrel::testing::TempDir tmp("script-agent");
  // Both tool sets are given the same two directories, so the test also covers them living side by
  // side.
  const std::string env = (tmp / "runtime").string(), work = (tmp / "workspace").string();
  auto py = NewUVToolsWith(env, work, vantrel::testing::InstallFakeUV(tmp / "bin"));
  ASSERT_TRUE(py) << py.error().Message();
  // uv_run_code refuses to run while the virtual environment is missing, so it is created before
  // the agent starts.
  ASSERT_TRUE(py->InitEnv(Context::Background(), {}).success);
  auto js = bun::NewBunToolsWith(env, work, bunBin);
  ASSERT_TRUE(js) << js.error().Message();
  auto tools = *py->GetTools();
  auto jsTools = js->GetTools();
  ASSERT_TRUE(jsTools);
  tools.insert(tools.end(), jsTools->begin(), jsTools->end());

  FakeOpenAIServer model_server;
  model_server.Enqueue(FakeOpenAIServer::JSONReply(fake::Completion(
      "", "",
      {{"call_py", "uv_run_code", ToJSON(json{{"code", "print(6*7)"}})},
       {"call_js", "bun_run_script", ToJSON(json{{"script_content", "console.log(6*8)"}})}},
      "tool_calls")));
  model_server.Enqueue(FakeOpenAIServer::JSONReply(fake::Completion("42 and 48.")));

  providers::Config cfg;
  cfg.APIKey = "test-key";
  cfg.BaseURL = model_server.BaseURL();
  cfg.Model = "m";
  auto model = providers::openai::New(Context::Background(), cfg);
  ASSERT_TRUE(model) << model.error().Message();
  auto agent = ak::NewModelAgent(Context::Background(),
                                 {.name = "analyst", .model = *model, .tools = {.tools = tools}});
  ASSERT_TRUE(agent) << agent.error().Message();
  ak::AgentRunner runner({.agent = *agent});
  auto it = runner.Run(Context::Background(), {ak::UserMessage("compute")});
  std::string final_text;
  while (auto ev = it.Next()) {
    const auto& e = **ev;
    ASSERT_FALSE(e.error) << e.error->Message();
    // Tool messages are skipped and later text overwrites earlier text, which leaves the last
    // non-tool message as the answer.
    if (e.output && e.output->message && e.output->role != ak::Role::Tool) {
      final_text = e.output->message->content;
    }
  }
  EXPECT_EQ(final_text, "42 and 48.");

  auto requests = model_server.Requests();
  // One request for the prompt and one carrying the results; a third would mean an extra model
  // turn.
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, json> results;
  const json second = requests[1].JSON();
  for (const auto& m : second.at("messages")) {
    if (m.at("role") == "tool") {
      // Results are keyed by call ID, so the order in which the two tools finish does not matter.
      // The content is itself JSON text and needs a second parse.
      results[m.at("tool_call_id")] = json::parse(m.at("content").get<std::string>());
    }
  }
  ASSERT_EQ(results.size(), 2u);
  // The products differ, 6*7=42 against 6*8=48, so swapped results would be noticed.
  EXPECT_EQ(results["call_py"].at("output"), "42\n");
  EXPECT_EQ(results["call_js"].at("output"), "48\n");
  EXPECT_EQ(results["call_js"].at("success"), true);
}

}  // namespace
}  // namespace vantrel::tools::uv
