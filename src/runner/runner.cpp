/*
 * Builds the top agent of each chat mode and wraps it in a runner. Control runs the same way in
 * each Create function that can fail: gather the sub-agents if the mode has them, build the top
 * agent, and pass it to newRunner. Any failed step returns at once with a message that names what
 * was being built, followed by the cause. The roundtable and custom modes read the configuration
 * once per call, so a list of members changed later needs a new runner.
 */
#include "runner/runner.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agents/agentcall/error_safe.h"
#include "agents/coordinator/agent.h"
#include "agents/custom/agent.h"
#include "agents/deep/agent.h"
#include "agents/discussant/agent.h"
#include "agents/members/members.h"
#include "agents/moderator/agent.h"
#include "agents/registry.h"
#include "agents/tasker/agent.h"
#include "platform/agentkit/retry/retry.h"
#include "config/config.h"
#include "platform/agentkit/prebuilt/loop_agent.h"

namespace vantrel::runner {

namespace {

// Used only when a moderator is configured by name but has no prompt.
constexpr const char* kDefaultModeratorPrompt = "你是一个公正的主持人，负责根据任务需求协调成员协作。";
// Appended to the configured prompt as well as to the default one, so it opens with blank lines
// and a rule. Keep braces out of it: the prompt of a custom agent is formatted, and a stray brace
// makes the build fail.
constexpr const char* kCustomModeratorTools =
    "\n\n---\n\n## 子智能体工具\n可用的成员已经作为工具提供。需要成员执行任务、补充观点或发言时，调用对应工具，"
    "并在 request 中写明目标、上下文和期望输出。\n成员返回后，由你负责整理、追问下一位成员或形成最终结论。";

// The one place where runners are put together, so a change here reaches every mode.
RunnerPtr newRunner(ak::Ptr<ak::RunnableAgent> agent) {
  ak::RunnerConfig cfg;
  cfg.agent = std::move(agent);
  cfg.enable_streaming = true;
  cfg.store = platform::agentkit::retry::NewInMemoryStore();
  return std::make_shared<ak::AgentRunner>(std::move(cfg));
}

// Works on its own vector and keeps the order. A wrapped member that fails hands its parent a
// report as its result instead of ending the parent's turn.
std::vector<ak::Ptr<ak::RunnableAgent>> wrapAll(std::vector<ak::Ptr<ak::RunnableAgent>> agents) {
  for (auto& a : agents) a = agents::agentcall::WrapErrorSafe(std::move(a));
  return agents;
}

// The four model values of the configured entry (none: all empty).
void fillModel(const config::Config& cfg, const std::string& name, agents::custom::CustomAgentParams& p) {
  // An unknown name is no error at this point; p keeps the values it had.
  if (auto m = cfg.ResolveModel(name)) {
    p.Provider = m->Provider;
    p.Model = m->Model;
    p.APIKey = m->APIKey;
    p.BaseURL = m->BaseURL;
  }
}

}  // namespace

Result<RunnerPtr> CreateTeamRunner(const Context& ctx) {
  // Wrapping comes before the conversion, so the tools call the wrapped members.
  auto tools = agents::members::Tools(ctx, wrapAll(agents::GetTeamAgents(ctx)));
  auto top = agents::coordinator::NewAgent(ctx, std::move(tools));
  if (!top) return FailWrap("创建 coordinator 智能体失败", top.error());
  return newRunner(*top);
}

Result<RunnerPtr> CreateDeepAgentsRunner(const Context& ctx) {
  auto top = agents::deep::NewAgent(ctx, wrapAll(agents::GetTeamAgents(ctx)));
  if (!top) return FailWrap("创建 DeepAgents 失败", top.error());
  return newRunner(*top);
}

Result<RunnerPtr> CreateLoopAgentRunner(const Context& ctx) {
  auto cfg = config::Get();
  std::vector<ak::Ptr<ak::RunnableAgent>> discussants;
  for (const auto& m : cfg.Roundtable.Members) {
    // Discussants do not pass through wrapAll, unlike the members of the other modes. Their order
    // in the list is the order of speaking.
    auto a = agents::discussant::NewAgent(ctx, m.Index, m.Name, m.Desc, m.Model);
    if (!a) return FailWrap(fmt::format("创建讨论智能体 {} 失败", m.Name), a.error());
    discussants.push_back(*a);
  }
  ak::LoopAgentConfig lc;
  lc.name = "Roundtable";
  lc.description = "多智能体共同讨论并解决问题";
  lc.sub_agents = std::move(discussants);
  // One iteration lets each discussant speak once: 2 members and 2 iterations make 4 turns. An
  // empty member list gets this far and is refused by NewLoopAgent.
  lc.max_iterations = static_cast<int>(cfg.Roundtable.MaxIterations);
  auto loop = ak::NewLoopAgent(ctx, std::move(lc));
  if (!loop) return FailWrap("创建 LoopAgent 失败", loop.error());
  return newRunner(*loop);
}

Result<RunnerPtr> CreateCustomRunner(const Context& ctx) {
  auto cfg = config::Get();
  std::vector<ak::Ptr<ak::RunnableAgent>> made;
  for (const auto& entry : cfg.Custom.Agents) {
    agents::custom::CustomAgentParams p;
    p.Name = entry.Name;
    p.Description = entry.Desc;
    p.SystemPrompt = entry.SystemPrompt;
    fillModel(cfg, entry.Model, p);
    p.ToolNames.assign(entry.Tools.begin(), entry.Tools.end());
    // The first agent that cannot be built ends the whole build; no smaller team is made from the
    // rest.
    auto a = agents::custom::NewAgent(ctx, p);
    if (!a) return FailWrap(fmt::format("创建自定义智能体 {} 失败", entry.Name), a.error());
    made.push_back(*a);
  }
  auto tools = agents::members::Tools(ctx, wrapAll(std::move(made)));

  const auto& mod = cfg.Custom.Moderator;
  // The name alone decides. A moderator with a prompt but no name is passed over for the built-in
  // one.
  if (!mod.Name.empty()) {
    agents::custom::CustomAgentParams p;
    p.Name = mod.Name;
    p.Description = mod.Desc;
    p.SystemPrompt = (mod.SystemPrompt.empty() ? std::string(kDefaultModeratorPrompt) : mod.SystemPrompt) +
                     kCustomModeratorTools;
    fillModel(cfg, mod.Model, p);
    p.ToolNames.assign(mod.Tools.begin(), mod.Tools.end());
    // Moving is fine although tools is used again below, because this branch always returns.
    p.MemberTools = std::move(tools);
    auto top = agents::custom::NewAgent(ctx, p);
    if (!top) return FailWrap("创建自定义主持人失败", top.error());
    return newRunner(*top);
  }
  auto top = agents::moderator::NewAgent(ctx, std::move(tools));
  if (!top) return FailWrap("创建主持人失败", top.error());
  return newRunner(*top);
}

Result<RunnerPtr> CreateBackgroundTaskRunner(const Context& ctx) {
  auto top = agents::tasker::NewAgent(ctx);
  if (!top) return FailWrap("创建任务官智能体失败", top.error());
  return newRunner(*top);
}

RunnerPtr CreateAgentRunner(ak::Ptr<ak::RunnableAgent> agent) { return newRunner(std::move(agent)); }

}  // namespace vantrel::runner
