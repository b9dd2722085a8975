/*
 * Wraps agents so that a parent agent can call them as tools. Tools picks a unique name for each
 * agent and passes it to NamedTool, which puts the agent into a memberAgent, registers its display
 * name and turns the wrapper into a tool. When the wrapper runs, it starts the inner agent and a
 * background task passes the events on, marked with the tool call.
 */
#include "agents/members/members.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "agenttool/display.h"
#include "common/text.h"
#include "engine/convert.h"
#include "platform/agentkit/agent_tool.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::agents::members {

namespace {

// Tests ASCII ranges by hand, so the result does not depend on the locale and bytes of multi-byte
// characters fall outside.
bool slugChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Runs of other bytes (a multi-byte character included) become one "_".
std::string slug(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (slugChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // "Deep Researcher!" is "Deep_Researcher_" here, is lowered, and then loses the outer separators
  // to give "deep_researcher".
  out = text::ToLower(out);
  size_t b = out.find_first_not_of("_-");
  // Nothing but separators was left, as with "小码", which became "_"; ToolName then falls back to
  // the index.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of("_-");
  return out.substr(b, e - b + 1);
}

class memberAgent final : public ak::RunnableAgent {
 public:
  memberAgent(ak::Ptr<ak::RunnableAgent> inner, std::string tool_name, std::string display_name)
      : inner_(std::move(inner)), toolName_(std::move(tool_name)), displayName_(std::move(display_name)) {}

  std::string Description(const Context& ctx) const override {
    return MemberDescription(displayName_, inner_->Description(ctx));
  }
  std::string Name(const Context&) const override { return toolName_; }

  ak::EventIterator Run(const Context& ctx, ak::AgentInput input, ak::RunOptions options) override {
    auto inner_it =
        std::make_shared<ak::EventIterator>(inner_->Run(ctx, std::move(input), std::move(options)));
    auto [it, gen] = ak::NewEventPipe();
    // Read here because the task does not capture ctx.
    std::string call_id = ak::GetToolCallID(ctx);
    // The task may outlive this call, so it holds the iterator by shared pointer and copies of
    // both names, and does not capture this.
    ak::SpawnTask([inner_it, gen = gen, call_id, tool = toolName_, display = displayName_] {
      while (auto ev = inner_it->Next()) {
        engine::RegisterAgentEventScope(*ev, call_id, tool, display);
        if (!gen.Send(*ev)) break;  // the caller stopped reading
      }
      *inner_it = ak::EventIterator();
      // Reached after either way out of the loop, so the reader sees an end; the inner iterator
      // has been let go by then.
      gen.Close();
    });
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(it);
  }

 private:
  ak::Ptr<ak::RunnableAgent> inner_;
  std::string toolName_;
  std::string displayName_;
};

}  // namespace

std::string ToolName(const std::string& agent_name, size_t index, std::set<std::string>& used) {
  std::string s = slug(agent_name);
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) s = fmt::format("member_{}", index + 1);
  const std::string base = "agent_" + s;
  std::string name = base;
  // The counter is put on the base, not on the last try: with "agent_x" and "agent_x_2" taken the
  // result is "agent_x_3", not "agent_x_2_3".
  for (int n = 2; used.count(name); ++n) name = fmt::format("{}_{}", base, n);
  used.insert(name);
  return name;
}

std::string MemberDescription(const std::string& display_name, const std::string& inner_description) {
  if (inner_description.empty()) return fmt::format("指派给 {} 处理一个独立子任务。", display_name);
  return fmt::format(
      "指派给 {} 处理一个独立子任务。\n\n使用原则：\n"
      "- 仅当该成员能力明显匹配，或任务需要并行/专业工具/独立视角时调用。\n"
      "- request 中写清任务目标、必要上下文、期望输出和完成标准。\n"
      "- 派发后等待其结果，不要同时重复执行同一子任务。\n"
      "- 成员最终消息只返回给父智能体，不直接展示给用户；你需要阅读、筛选并整合。\n\n"
      "能力描述：{}",
      display_name, inner_description);
}

ak::Ptr<ak::Tool> NamedTool(const Context& ctx, const std::string& tool_name,
                            ak::Ptr<ak::RunnableAgent> agent) {
  // Must be read before the agent is moved into the wrapper on the next line.
  std::string display = agent->Name(ctx);
  auto member = std::make_shared<memberAgent>(std::move(agent), tool_name, display);
  agenttool::RegisterAgentToolDisplay(tool_name, display);
  return ak::AgentAsTool(ctx, std::move(member));
}

std::vector<ak::Ptr<ak::Tool>> Tools(const Context& ctx,
                                     const std::vector<ak::Ptr<ak::RunnableAgent>>& agents) {
  // Lives for one call, so names from two separate calls can coincide.
  std::set<std::string> used;
  std::vector<ak::Ptr<ak::Tool>> out;
  out.reserve(agents.size());
  for (size_t j = 0; j < agents.size(); ++j) {
    out.push_back(NamedTool(ctx, ToolName(agents[j]->Name(ctx), j, used), agents[j]));
  }
  return out;
}

}  // namespace vantrel::agents::members
