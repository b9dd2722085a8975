#include "platform/agentkit/prebuilt/deep_agent.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <utility>

#include "common/text.h"
#include "platform/agentkit/agent_tool.h"
#include "platform/agentkit/prebuilt/builtin_texts.h"
#include "platform/agentkit/prebuilt/simple_tool.h"

namespace vantrel::platform::agentkit {
namespace {

struct TodoItem {
  std::string content;
  std::string status;
};

struct WriteTodosArgs {
  std::vector<TodoItem> todos;
};

struct TaskArgs {
  std::string subagent_type;
  std::string description;
};

}  // namespace

// These specialisations must stand in the namespace of Params, which is why the unnamed namespace
// closes above and reopens below, and must come before the first use that needs them. The tool
// builders index the schema by the same key strings, so rename a key in both places.
template <>
struct Params<TodoItem> {
  static constexpr auto fields =
      std::tuple{Member(&TodoItem::content, "content"), Member(&TodoItem::status, "status")};
};
template <>
struct Params<WriteTodosArgs> {
  static constexpr auto fields = std::tuple{Member(&WriteTodosArgs::todos, "todos")};
};
template <>
struct Params<TaskArgs> {
  static constexpr auto fields = std::tuple{Member(&TaskArgs::subagent_type, "subagent_type"),
                                            Member(&TaskArgs::description, "description")};
};

namespace {

// Shares its name with the namespace in text::Join. Lookup before :: ignores functions, so both
// can be used here.
std::string text(BuiltinText id) { return std::string(GetBuiltinText(id)); }

Error invalidArguments(const char* tool, const Error& cause) {
  return Error::WrapAs(fmt::format("invalid arguments for tool {}: {}", tool, cause.Message()),
                       cause);
}

Ptr<Tool> newWriteTodosTool() {
  ToolInfo info;
  info.name = kWriteTodosToolName;
  info.desc = text(BuiltinText::kWriteTodosDescription);
  ojson params = SchemaOf<WriteTodosArgs>();
  // This reference and item below point into params, so all edits must be done before params is
  // moved into info.
  ojson& todos = params["properties"]["todos"];
  todos["description"] = text(BuiltinText::kWriteTodosParamTodos);
  ojson& item = todos["items"]["properties"];
  item["content"]["description"] = text(BuiltinText::kWriteTodosParamContent);
  item["status"]["description"] = text(BuiltinText::kWriteTodosParamStatus);
  item["status"]["enum"] = ojson::array({"pending", "in_progress", "completed"});
  info.params = std::move(params);
  std::string result_format = text(BuiltinText::kWriteTodosResult);
  // The list lives in the conversation (the call's arguments and this echo),
  // so the tool keeps no state and concurrent runs cannot mix lists.
  return NewSimpleTool(std::move(info), [result_format](const Context&, const std::string& args) {
    auto in = DecodeArgs<WriteTodosArgs>(args);
    if (!in)
      return ToolOutcome<std::string>::Err(invalidArguments(kWriteTodosToolName, in.error()));
    // The format comes from the text table at run time, so fmt cannot check it when compiling and
    // throws on a malformed one. A literal brace in that text must be doubled, while braces in the
    // JSON argument are inserted as they are.
    return ToolOutcome<std::string>::Ok(
        fmt::format(fmt::runtime(result_format), EncodeResult(in->todos)));
  });
}

struct SubAgent {
  std::string name;
  std::string description;
  Ptr<Agent> agent;
};

Ptr<Tool> newTaskTool(std::vector<SubAgent> agents) {
  std::string lines;
  std::vector<std::string> names;
  std::map<std::string, Ptr<Agent>> by_name;
  for (const SubAgent& a : agents) {
    // Skipping the whole step keeps the tool description, the list of names and the map in
    // agreement, so the model is offered just what can be looked up. As NewDeepAgent adds the
    // general-purpose agent first, a caller's sub-agent of the same name is dropped when both are
    // present.
    if (!by_name.emplace(a.name, a.agent).second) continue;  // the first of a name wins
    lines += fmt::format("- {}: {}\n", a.name, a.description);
    names.push_back(a.name);
  }
  ToolInfo info;
  info.name = kTaskToolName;
  info.desc = fmt::format(fmt::runtime(text(BuiltinText::kTaskDescription)), lines);
  ojson params = SchemaOf<TaskArgs>();
  params["properties"]["subagent_type"]["description"] = text(BuiltinText::kTaskParamSubagentType);
  params["properties"]["description"]["description"] = text(BuiltinText::kTaskParamDescription);
  info.params = std::move(params);
  std::string unknown_format = text(BuiltinText::kTaskUnknownType);
  std::string available = text::Join(names, ", ");
  // The captured map shares ownership of the agents, so they live at least as long as the tool.
  // For agents a and b, a request for c is answered with c and the list "a, b".
  return NewSimpleTool(std::move(info), [by_name = std::move(by_name), unknown_format, available](
                                            const Context& ctx, const std::string& args) {
    auto in = DecodeArgs<TaskArgs>(args);
    if (!in) return ToolOutcome<std::string>::Err(invalidArguments(kTaskToolName, in.error()));
    auto it = by_name.find(in->subagent_type);
    if (it == by_name.end()) {
      // The model picked a wrong name: tell it the right ones.
      return ToolOutcome<std::string>::Ok(
          fmt::format(fmt::runtime(unknown_format), in->subagent_type, available));
    }
    // Of the model's arguments only the description is passed on; the type serves just for the
    // lookup.
    return RunAgentAsToolCall(ctx, it->second, in->description);
  });
}

}  // namespace

Result<Ptr<Agent>> NewDeepAgent(const Context& ctx, DeepAgentConfig config) {
  if (config.name.empty()) return Fail("agent name is required");
  if (!config.model) return Fail("model is required");

  std::vector<SubAgent> subs;
  if (!config.without_general_sub_agent) {
    ModelAgentConfig gp;
    gp.name = kGeneralPurposeAgentName;
    gp.description = text(BuiltinText::kGeneralPurposeDescription);
    gp.instruction = text(BuiltinText::kGeneralPurposeInstruction);
    gp.model = config.model;
    gp.tools.tools = config.tools;
    gp.tools.emit_internal_events = true;
    gp.max_iterations = config.max_iterations;
    gp.retry = config.retry;
    auto agent = NewModelAgent(ctx, std::move(gp));
    if (!agent) return FailWrap("create general-purpose agent", std::move(agent).error());
    subs.push_back({kGeneralPurposeAgentName, text(BuiltinText::kGeneralPurposeDescription),
                    std::move(*agent)});
  }
  for (size_t i = 0; i < config.sub_agents.size(); ++i) {
    const Ptr<Agent>& a = config.sub_agents[i];
    // The index counts from 0, so a null second entry is reported as sub-agent 1.
    if (!a) return Fail(fmt::format("deep agent sub-agent {} is missing", i));
    subs.push_back({a->Name(ctx), a->Description(ctx), a});
  }

  std::vector<std::string> sections = {text(BuiltinText::kDeepIntro)};
  std::vector<Ptr<Tool>> tools = config.tools;
  if (!config.without_write_todos) {
    sections.push_back(text(BuiltinText::kDeepTodosSection));
    tools.push_back(newWriteTodosTool());
  }
  // Empty only when the general-purpose agent is turned off and the caller gives no sub-agents.
  // The task tool would then have nothing to offer, so its section and the tool are both left out.
  if (!subs.empty()) {
    sections.push_back(text(BuiltinText::kDeepTaskSection));
    tools.push_back(newTaskTool(std::move(subs)));
  }
  // The caller's instruction comes last, after the built-in sections, and an empty one is skipped
  // so that the join leaves no trailing blank line.
  if (!config.instruction.empty()) sections.push_back(config.instruction);

  // The last use of config, so its fields can be moved from here on. Moving them earlier would
  // leave the general-purpose agent or the checks above with emptied values.
  ModelAgentConfig mc;
  mc.name = std::move(config.name);
  mc.description = std::move(config.description);
  mc.instruction = text::Join(sections, "\n\n");
  mc.model = std::move(config.model);
  mc.tools.tools = std::move(tools);
  mc.tools.emit_internal_events = true;
  mc.max_iterations = config.max_iterations;
  mc.hooks = std::move(config.hooks);
  mc.retry = std::move(config.retry);
  return NewModelAgent(ctx, std::move(mc));
}

}  // namespace vantrel::platform::agentkit
