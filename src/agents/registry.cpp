/*
 * Keeps the process-wide list of agents and answers lookups on it. The first use builds the list
 * from the configuration, built-in agents first and custom ones after them, and ReloadRegistry
 * builds it again on demand. Both builds run under the write lock, while lookups first call
 * initRegistry and then read under the shared lock. Agents that fail to start are reported as
 * warnings and left out, so the rest stay usable.
 */
#include "agents/registry.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "agents/analyst/agent.h"
#include "agents/coder/agent.h"
#include "agents/custom/agent.h"
#include "agents/generalist/agent.h"
#include "agents/go_builder/agent.h"
#include "agents/researcher/agent.h"
#include "agents/visitor/agent.h"
#include "common/text.h"
#include "config/config.h"
#include "log/log.h"

namespace vantrel::agents {

namespace {

// The name here serves only the warning about a failed start; the list entry takes its name from
// the finished agent.
struct agentCreator {
  std::string name;
  std::vector<std::string> aliases;
  std::function<Result<ak::Ptr<ak::RunnableAgent>>(const Context&)> creator;
};

struct agentRegistry {
  std::shared_mutex mu;
  std::vector<AgentInfoPtr> list;
  bool built = false;  // guarded by mu; the first use builds under the write lock
};

agentRegistry& registry() {
  // Never freed on purpose of lifetime: no destructor runs at exit, so late users still find a
  // live mutex and list.
  static auto* r = new agentRegistry();
  return *r;
}

void warn(const std::string& message) { log::Stderrf("WARNING: {}", message); }

AgentInfoPtr makeInfo(std::string name, std::string desc, std::vector<std::string> aliases,
                      ak::Ptr<ak::RunnableAgent> agent) {
  auto info = std::make_shared<AgentInfo>();
  info->Name = std::move(name);
  info->Description = std::move(desc);
  info->Aliases = std::move(aliases);
  // Hands out the agent that was built with the list, the same one on every call, and ignores the
  // context.
  info->Creator = [agent = std::move(agent)](const Context&) { return agent; };
  return info;
}

// The order counts, since lookups return the first match. The first two are always offered, the
// others only when their configuration switch is on.
std::vector<agentCreator> builtinCreators(const config::Config& cfg) {
  std::vector<agentCreator> out;
  out.push_back({coder::kName, {"小码"}, coder::NewAgent});
  out.push_back({go_builder::kName, {"Tolbi"}, go_builder::NewAgent});
  if (cfg.Agents.Researcher) out.push_back({researcher::kName, {"小搜", "searcher"}, researcher::NewAgent});
  if (cfg.Agents.Analyst) out.push_back({analyst::kName, {"小析"}, analyst::NewAgent});
  if (cfg.Agents.SSHVisitor.Enabled) out.push_back({visitor::kName, {"小访", "visitor"}, visitor::NewAgent});
  if (cfg.Agents.Assistant) {
    out.push_back({generalist::kName, {"小助", "assistant"}, generalist::NewAgent});
  }
  return out;
}

Status loadCustomAgents(const config::Config& cfg, std::vector<AgentInfoPtr>& list) {
  if (cfg.Custom.Agents.empty()) return {};
  std::set<std::string> builtin;
  // Collected before any custom agent is added, so the warning below is about clashes with
  // built-in names. Such an entry is still added, but a lookup by that name finds the built-in one
  // first.
  for (const auto& e : list) builtin.insert(e->Name);

  std::vector<Error> errs;
  for (const auto& entry : cfg.Custom.Agents) {
    if (entry.Name.empty()) continue;
    if (builtin.count(entry.Name)) {
      warn(fmt::format("自定义智能体 \"{}\" 与已有智能体名称重复，不建议使用相同名称", entry.Name));
    }
    custom::CustomAgentParams p;
    p.Name = entry.Name;
    p.Description = entry.Desc;
    p.SystemPrompt = entry.SystemPrompt;
    // When the model does not resolve, these four fields keep their defaults and the agent is
    // still attempted.
    if (auto m = cfg.ResolveModel(entry.Model)) {
      p.Provider = m->Provider;
      p.Model = m->Model;
      p.APIKey = m->APIKey;
      p.BaseURL = m->BaseURL;
    }
    p.ToolNames.assign(entry.Tools.begin(), entry.Tools.end());
    p.TemplateName = entry.Template;
    auto agent = custom::NewAgent(Context::Background(), p);
    if (!agent) {
      warn(fmt::format("初始化自定义智能体 \"{}\" 失败: {}", entry.Name, agent.error().Message()));
      errs.push_back(Error::Wrap(fmt::format("智能体 {}", text::Quote(entry.Name)), agent.error()));
      // One failing entry does not keep the later ones from loading.
      continue;
    }
    list.push_back(makeInfo(entry.Name, entry.Desc, {}, *agent));
  }
  if (errs.empty()) return {};
  // A single error is passed on as it is; several become one error with a message per line.
  if (errs.size() == 1) return Fail(errs.front());
  std::string joined;
  for (const auto& e : errs) {
    if (!joined.empty()) joined += "\n";
    joined += e.Message();
  }
  return Fail(Error(joined));
}

// Holds the write lock of the caller.
Status build(agentRegistry& r) {
  // Agents are created while the write lock is held, so a creator must not call the lookups of
  // this registry: they would need the same lock.
  auto cfg = config::Get();
  std::vector<AgentInfoPtr> list;
  for (const auto& c : builtinCreators(cfg)) {
    auto agent = c.creator(Context::Background());
    if (!agent) {
      warn(fmt::format("初始化智能体 {} 失败: {}", c.name, agent.error().Message()));
      // A failed built-in agent leaves only the warning; the returned status speaks for the custom
      // agents alone.
      continue;
    }
    auto ctx = Context::Background();
    list.push_back(makeInfo((*agent)->Name(ctx), (*agent)->Description(ctx), c.aliases, *agent));
  }
  auto st = loadCustomAgents(cfg, list);
  // The list is put in place and marked as built even after custom failures, so the next use does
  // not try again; that takes ReloadRegistry.
  r.list = std::move(list);
  r.built = true;
  return st;
}

void initRegistry() {
  auto& r = registry();
  {
    std::shared_lock lock(r.mu);
    // The usual case needs only the shared lock. It is released at the end of the block, because a
    // shared_mutex cannot turn a shared lock into an exclusive one.
    if (r.built) return;
  }
  std::unique_lock lock(r.mu);
  // Another thread may have built the list between the two locks.
  if (r.built) return;
  (void)build(r);  // the warnings are all that remains of a failure here
}

}  // namespace

std::vector<AgentInfoPtr> GetRegistry() {
  initRegistry();
  std::shared_lock lock(registry().mu);
  // Returns a copy made under the lock, so the caller's list and its entries outlive a later
  // reload.
  return registry().list;
}

AgentInfoPtr GetAgentByName(const std::string& name) {
  initRegistry();
  std::shared_lock lock(registry().mu);
  for (const auto& e : registry().list) {
    // Name and aliases are compared entry by entry, so an alias of an earlier agent wins over the
    // same name on a later one.
    if (e->Name == name) return e;
    for (const auto& a : e->Aliases) {
      if (a == name) return e;
    }
  }
  return nullptr;
}

std::vector<ak::Ptr<ak::RunnableAgent>> GetTeamAgents(const Context& ctx) {
  initRegistry();
  std::shared_lock lock(registry().mu);
  std::vector<ak::Ptr<ak::RunnableAgent>> out;
  out.reserve(registry().list.size());
  for (const auto& e : registry().list) out.push_back(e->Creator(ctx));
  return out;
}

Status ReloadRegistry() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // Skips the built check, so the configuration is read afresh each time and custom failures reach
  // the caller.
  return build(r);
}

void ResetRegistryForTest() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.list.clear();
  // Makes the next lookup build the list again.
  r.built = false;
}

}  // namespace vantrel::agents
