/*
 * Builds runnable agents from a persona's settings and picks their chat models from the
 * configuration. The With methods just record choices; Build then creates the model, renders the
 * instruction, resolves the tool groups and stacks the hooks, returning at the first step that
 * fails. The wrapped model is shared by the agent, its summariser and, unless another is set,
 * dispatch. The free functions below Build supply its parts: model lookup, limits, the reply for
 * unknown tools and the lock around destructive ones.
 */
#include "agents/common/builder.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <utility>

#include "agents/middlewares/autocontinue/autocontinue.h"
#include "agents/middlewares/dispatch/dispatch.h"
#include "agents/middlewares/evolution/evolution.h"
#include "agents/middlewares/inject/chatmodel.h"
#include "agents/middlewares/skills/skills.h"
#include "agents/middlewares/summary/summary.h"
#include "agents/middlewares/tools/trimresult/trimresult.h"
#include "agents/middlewares/tools/warperror/warperror.h"
#include "common/appdir.h"
#include "common/env.h"
#include "common/limits.h"
#include "platform/agentkit/retry/retry.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/prebuilt/tool_call_patcher.h"
#include "platform/os/os.h"
#include "providers/registry/registry.h"
#include "tools/registry.h"

namespace vantrel::agents::common {

namespace mw = middlewares;

// Build puts this first in the instruction, so an agent without a template still gets it.
const char* const kLanguageBlock =
    "## 语言要求（最高优先级）\n\n"
    "你的所有思考过程（reasoning / thinking）、内部推理、分析步骤和自我质疑都必须使用中文。\n"
    "你的最终回复也必须使用中文。\n"
    "所有工具调用的参数、说明和结果解读也必须使用中文。";

namespace {

constexpr const char* kNoDefaultModel = "未配置默认模型，请运行 vantrel generate config 生成配置文件";
constexpr const char* kOmittedPlaceholder = "[result omitted]";

// The configured model name of a persona, or "" for other agents.
std::string agentModelKey(const config::Config& cfg, const std::string& agent_name) {
  const auto& a = cfg.Agents;
  if (agent_name == "coder") return a.CoderModel;
  if (agent_name == "researcher") return a.ResearcherModel;
  if (agent_name == "analyst") return a.AnalystModel;
  if (agent_name == "remote") return a.VisitorModel;
  if (agent_name == "generalist") return a.AssistantModel;
  return {};
}

// The result points into cfg.Models and is valid only while that list lives unchanged. With
// duplicate names the first entry wins; null means no match.
const config::ModelConfig* findModel(const config::Config& cfg, const std::string& name) {
  for (const auto& m : cfg.Models) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// strconv.Atoi's form: an optional sign and decimal digits, nothing else.
std::optional<int64_t> parseInt(const std::string& s) {
  std::string_view v = s;
  // from_chars doesn't accept a leading plus, so one is removed by hand: "+42" gives 42, while
  // "++42" is refused by the next line.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Both checks are needed: ec catches missing digits and overflow, the end pointer catches
  // trailing text such as the "k" in "12k".
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

AgentBuilder NewAgentBuilder(std::string name, std::string description) {
  AgentBuilder b;
  b.Name = std::move(name);
  b.Description = std::move(description);
  // Defaults for placeholders in prompts; WithTemplateVar replaces a value when given the same
  // name.
  b.TemplateVars["os_type"] = platform::os::HostOS();
  b.TemplateVars["os_arch"] = platform::os::HostArch();
  // The leading :: picks the application's function; the plain name would mean this namespace's
  // WorkspaceDir, which reads the configuration.
  b.TemplateVars["workspace_dir"] = ::vantrel::WorkspaceDir();
  return b;
}

AgentBuilder& AgentBuilder::WithTools(std::vector<ak::Ptr<ak::Tool>> tools) {
  Tools.insert(Tools.end(), std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
  return *this;
}
// Just stores the names. They are looked up in Build, so an unknown group shows up there as an
// error.
AgentBuilder& AgentBuilder::WithToolNames(std::vector<std::string> names) {
  ToolNames.insert(ToolNames.end(), std::make_move_iterator(names.begin()),
                   std::make_move_iterator(names.end()));
  return *this;
}
AgentBuilder& AgentBuilder::WithTemplate(ak::PromptTemplate tmpl) {
  Template = std::move(tmpl);
  return *this;
}
AgentBuilder& AgentBuilder::WithTemplateVar(const std::string& name, std::string value) {
  TemplateVars[name] = std::move(value);
  return *this;
}
AgentBuilder& AgentBuilder::WithModel(ak::Ptr<ak::ToolChatModel> model) {
  Model = std::move(model);
  return *this;
}
AgentBuilder& AgentBuilder::WithHandler(ak::Ptr<ak::AgentHooks> handler) {
  Handlers.push_back(std::move(handler));
  return *this;
}
AgentBuilder& AgentBuilder::WithToolMiddleware(ak::ToolCallWrapper wrapper) {
  ToolMiddlewares.push_back(std::move(wrapper));
  return *this;
}
AgentBuilder& AgentBuilder::WithSummary() {
  EnableSummary = true;
  return *this;
}
AgentBuilder& AgentBuilder::WithSkills() {
  EnableSkills = true;
  return *this;
}
AgentBuilder& AgentBuilder::WithEvolution() {
  EnableEvolution = true;
  return *this;
}
AgentBuilder& AgentBuilder::WithDispatch(std::shared_ptr<middlewares::dispatch::Config> config) {
  EnableDispatch = true;
  DispatchConfig = std::move(config);
  return *this;
}

Result<ak::Ptr<ak::RunnableAgent>> AgentBuilder::Build(const Context& ctx) {
  // 1. Model.
  ak::Ptr<ak::ToolChatModel> model = Model;
  // A model set through WithModel takes precedence, and then the configuration isn't consulted.
  if (!model) {
    auto m = NewChatModelForAgent(Name);
    if (!m) return FailWrap("create chat model", std::move(m).error());
    model = std::move(*m);
  }

  // 2. Instruction.
  std::string instruction = kLanguageBlock;
  if (Template) {
    auto formatted = Template->Format(ctx, TemplateVars);
    if (!formatted) return FailWrap("format prompt", std::move(formatted).error());
    // Of the rendered messages only the first is used, so a template has to put its whole system
    // text there.
    if (!formatted->empty()) instruction += "\n\n" + formatted->front().content;
  }

  // 3. Tools.
  for (const auto& group : ToolNames) {
    auto list = tools::GetToolsByName(group);
    if (!list) {
      // The message gains the group's name, while the original error is handed to WrapAs as well.
      return tl::unexpected<Error>(
          Error::WrapAs(fmt::format("init tool {}: {}", group, list.error().Message()), list.error()));
    }
    Tools.insert(Tools.end(), list->begin(), list->end());
  }
  for (const auto& t : Tools) tools::ClassifyTool(t);

  // 4. Every call of this agent (and of its summariser) carries the note.
  ak::Ptr<ak::ToolChatModel> wrapped = mw::inject::New(model);

  ak::ModelAgentConfig cfg;
  cfg.name = Name;
  cfg.description = Description;
  cfg.instruction = std::move(instruction);
  cfg.model = wrapped;
  // 5., 6.
  cfg.retry = ::vantrel::platform::agentkit::retry::NewModelRetryConfig();
  cfg.max_iterations = MaxIterations();

  // 7. Tool settings.
  cfg.tools.unknown_tools_handler = unknownToolsHandler;
  cfg.tools.emit_internal_events = true;
  if (!Tools.empty()) {
    cfg.tools.tools = Tools;
    // The guard is created here, so one lock covers this agent's destructive tools and different
    // agents don't block each other.
    cfg.tools.wrappers.push_back(newDestructiveGuard());
    cfg.tools.wrappers.insert(cfg.tools.wrappers.end(), ToolMiddlewares.begin(), ToolMiddlewares.end());
  }

  // 8. Hooks, outermost first.
  cfg.hooks.push_back(ak::NewToolCallPatcher());
  cfg.hooks.push_back(mw::tools::warperror::NewHandler(mw::tools::warperror::defaultErrorHandler));
  auto cont = mw::autocontinue::NewHandler();
  if (!cont) return FailWrap("init autocontinue middleware", std::move(cont).error());
  cfg.hooks.push_back(std::move(*cont));
  cfg.hooks.push_back(mw::tools::trimresult::New(eventlog::NoisyToolPrefixes, kOmittedPlaceholder));
  if (EnableSummary) {
    mw::summary::Config sc;
    sc.MaxTokensBeforeSummary = maxTokensBeforeSummary();
    // The wrapped model, not the bare one, so summary calls carry the injected note too.
    sc.Model = wrapped;
    auto h = mw::summary::New(ctx, &sc);
    if (!h) return FailWrap("init summary middleware", std::move(h).error());
    cfg.hooks.push_back(std::move(*h));
  }
  if (EnableEvolution)
    cfg.model_call_hooks = {mw::evolution::ToAgentMiddleware(mw::evolution::New())};
  if (EnableSkills) {
    auto h = mw::skills::New(ctx);
    if (!h) return FailWrap("init skills middleware", std::move(h).error());
    cfg.hooks.push_back(std::move(*h));
  }
  if (EnableDispatch) {
    if (!DispatchConfig) DispatchConfig = std::make_shared<mw::dispatch::Config>();
    // Fills in a model only if the caller left it unset. The config is shared with the caller, who
    // sees this change.
    if (!DispatchConfig->Model) DispatchConfig->Model = wrapped;
    auto h = mw::dispatch::New(ctx, DispatchConfig.get());
    if (!h) return FailWrap("init dispatch middleware", std::move(h).error());
    cfg.hooks.push_back(std::move(*h));
  }
  // Handlers added by the caller come last, which makes them the innermost hooks.
  cfg.hooks.insert(cfg.hooks.end(), Handlers.begin(), Handlers.end());

  // 10.
  return ak::NewModelAgent(ctx, std::move(cfg));
}

Result<ak::Ptr<ak::ToolChatModel>> NewChatModelForAgent(const std::string& agent_name) {
  // A local copy, which keeps the pointers from findModel valid until the model has been created.
  config::Config cfg = config::Get();
  std::string key = agentModelKey(cfg, agent_name);
  // Agents without a configured model use the entry named "default". A configured name that
  // matches no entry ends up there too: if CoderModel is "fast" and no entry has that name, the
  // coder gets "default". The call fails only when that entry is missing as well, or when creating
  // the model fails.
  if (key.empty()) key = "default";
  if (const auto* m = findModel(cfg, key)) return NewChatModelWithModelConfig(*m);
  if (key != "default") {
    if (const auto* m = findModel(cfg, "default")) return NewChatModelWithModelConfig(*m);
  }
  return Fail(kNoDefaultModel);
}

Result<ak::Ptr<ak::ToolChatModel>> NewChatModelWithModelConfig(const config::ModelConfig& entry) {
  providers::Config pc;
  pc.Provider = entry.Provider;
  pc.APIKey = entry.APIKey;
  pc.BaseURL = entry.BaseURL;
  pc.Model = entry.Model;
  // The entry's value is in seconds; negative numbers become 0, here and for MaxTokens, so -5 is
  // passed on as 0.
  pc.Timeout = std::chrono::seconds(entry.Timeout > 0 ? entry.Timeout : 0);
  pc.ExtraHeaders = entry.ParseExtraHeaders();
  pc.MaxTokens = entry.MaxTokens > 0 ? entry.MaxTokens : 0;
  return providers::registry::NewChatModel(Context::Background(), pc);
}

// The empty name matches no persona, which leads to the "default" entry.
Result<ak::Ptr<ak::ToolChatModel>> NewChatModel() { return NewChatModelForAgent(""); }

// Bypasses the configured entries. Timeout, extra headers and token limit keep the initial values
// of providers::Config.
Result<ak::Ptr<ak::ToolChatModel>> NewChatModelWithConfig(const std::string& provider,
                                                          const std::string& model,
                                                          const std::string& api_key,
                                                          const std::string& base_url) {
  providers::Config pc;
  pc.Provider = provider;
  pc.Model = model;
  pc.APIKey = api_key;
  pc.BaseURL = base_url;
  return providers::registry::NewChatModel(Context::Background(), pc);
}

std::string WorkspaceDir() { return config::Get().WorkspaceDir(); }

// The :: is essential: without it the function would call itself without end.
int MaxIterations() { return ::vantrel::MaxIterations(); }

int64_t maxTokensBeforeSummary() {
  auto v = parseInt(env::Get("VANTREL_MAX_TOKENS_BEFORE_SUMMARY"));
  // Text that isn't a number, and values below 1, give the built-in default: "5000" yields 5000,
  // while "0", "-3" and "12k" fall back.
  if (!v || *v < 1) return kDefaultMaxTokensBeforeSummary;
  return *v;
}

Result<std::string> unknownToolsHandler(const Context&, const std::string& name, const std::string&) {
  // Returned as a normal result rather than an error, so the model can read it and choose another
  // tool.
  return fmt::format("Tool '{}' does not exist. Please check the available tools and try again.", name);
}

ak::ToolCallWrapper newDestructiveGuard() {
  // Owned jointly by the wrapper and the endpoints it makes, so the mutex lives as long as any of
  // them.
  auto mu = std::make_shared<std::mutex>();
  ak::ToolCallWrapper w;
  w.invokable = [mu](ak::InvokableEndpoint next, const ak::ToolContext& tc) -> ak::InvokableEndpoint {
    // Decided once, when the tool is wrapped; other tools keep their endpoint unchanged and can
    // run in parallel.
    if (!tools::IsDestructiveTool(tc.name)) return next;
    return [mu, next = std::move(next)](const Context& ctx, const std::string& args,
                                        const ak::ToolOptions& opts) {
      // Held for the whole call, so destructive calls of one agent run one after another. The
      // mutex isn't recursive: a guarded tool must not call another guarded tool of the same agent
      // from its own thread.
      std::lock_guard lock(*mu);
      return next(ctx, args, opts);
    };
  };
  return w;
}

}  // namespace vantrel::agents::common
