// Memory of a cached runner over many sessions whose turns each stopped at an
// approval and were answered: the resident set after 10 such turns against
// after 1,000. Each turn carries a sizeable history, as a real session does,
// so a checkpoint kept per session would show.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "engine/engine.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/tasks.h"
#include "runner/runner.h"
#include "testing/approval_turn.h"

using namespace vantrel;
namespace ak = vantrel::platform::agentkit;

namespace {

// Picks the VmRSS line out of the kernel's status text. std::stol skips the padding and stops at
// the unit, so the result is in KiB; -1 means no such line was found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Succeeds when the run's second result holds a value, which requires the approval to have been
// answered through OnInterrupt below.
bool turn(const runner::RunnerPtr& r, int i, const std::string& history) {
  engine::RunConfig cfg;
  cfg.Messages = {ak::SystemMessage("memory"), ak::UserMessage(history),
                  ak::AssistantMessage("noted"), ak::UserMessage("q" + std::to_string(i))};
  cfg.OnInterrupt = [](const Context&, const std::vector<ak::InterruptPoint>& points)
      -> Result<std::map<std::string, ak::AnyValue>> {
    // Answers every interrupt point with 1 under its own id, so no point is left open.
    std::map<std::string, ak::AnyValue> out;
    for (const auto& p : points) out[p.id] = ak::AnyValue::Of(1);
    return out;
  };
  // Each turn gets a session id of its own; reusing one id could hide state that is kept per
  // session.
  return engine::New(r, "sess-" + std::to_string(i))
      .Run(Context::Background(), std::move(cfg))
      .second.has_value();
}

}  // namespace

int main() {
  auto tool = std::make_shared<vantrel::testing::ApprovalTool>();
  ak::ModelAgentConfig mc;
  mc.name = "coder";
  mc.model = std::make_shared<vantrel::testing::TurnModel>();
  mc.tools.tools = {tool};
  auto agent = ak::NewModelAgent(Context::Background(), std::move(mc));
  if (!agent) return 1;
  auto r = runner::CreateAgentRunner(*agent);
  auto store = std::dynamic_pointer_cast<ak::InMemoryCheckpointStore>(r->store());
  // At 32 KiB each, the 990 turns between the two readings would add about 31 MiB if their
  // histories stayed behind.
  const std::string history(32 * 1024, 'h');

  constexpr int kFew = 10, kMany = 1000;
  int failed = 0;
  for (int i = 0; i < kFew; ++i) failed += turn(r, i, history) ? 0 : 1;
  ak::JoinAllTasks();
  long after_few = rssKiB();
  // Continues at kFew, so no session id from the first batch comes back.
  for (int i = kFew; i < kMany; ++i) failed += turn(r, i, history) ? 0 : 1;
  ak::JoinAllTasks();
  long after_many = rssKiB();

  std::printf(
      "checkpoint rss: after %d turns %ld KiB, after %d turns %ld KiB (%+.1f%%); "
      "checkpoints stored %zu; failed turns %d; tool runs %d\n",
      kFew, after_few, kMany, after_many, 100.0 * (after_many - after_few) / after_few,
      store ? store->Size() : 0, failed, tool->ran.load());
  // Only failed turns change the exit code; memory growth is printed but not judged.
  return failed == 0 ? 0 : 1;
}
