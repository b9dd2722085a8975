// How long a run takes to end after its context is cancelled while the model
// stream blocks: from cancel() to the event iterator's end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "testing/scripted_model.h"

using namespace vantrel;
using namespace vantrel::platform::agentkit;

int main() {
  constexpr int kRuns = 200;
  std::vector<double> micros;
  micros.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto model = std::make_shared<vantrel::testing::ScriptedModel>(
        std::vector<vantrel::testing::ScriptStep>{vantrel::testing::BlockingStep({AssistantMessage("x")})});
    ModelAgentConfig cfg;
    cfg.name = "bench";
    cfg.model = model;
    auto agent = NewModelAgent(Context{}, cfg);
    AgentRunner runner(RunnerConfig{*agent, true, nullptr});
    auto [ctx, cancel] = WithCancel(Context{});
    auto it = runner.Run(ctx, {UserMessage("hi")});
    auto first = it.Next();  // the stream event
    auto chunk = (*first)->output->stream.Recv();  // the first chunk arrived: the stream now blocks
    (void)chunk;
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    (*first)->output->stream.Close();
    while (it.Next()) {
    }
    auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    JoinAllTasks();
  }
  std::sort(micros.begin(), micros.end());
  std::printf("agentkit cancellation latency over %d runs: median %.1f us, p95 %.1f us, max %.1f us\n", kRuns,
              micros[kRuns / 2], micros[kRuns * 95 / 100], micros.back());
  return 0;
}
