// How every chat-model agent of the system is assembled: a name, a
// description, a prompt template, tool groups, given tools and a few
// switches become a ModelAgent with the fixed stack of hooks, the
// destructive-call guard, the retry policy and the iteration limit. Also
// chooses an agent's chat model from the configuration.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/prebuilt/prompt_template.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::middlewares::dispatch {
struct Config;
}

namespace vantrel::agents::common {

namespace ak = platform::agentkit;

// Put before every agent's instruction.
extern const char* const kLanguageBlock;

// The summary threshold used when VANTREL_MAX_TOKENS_BEFORE_SUMMARY is
// unset, not an integer or below 1.
inline constexpr int64_t kDefaultMaxTokensBeforeSummary = 819200;

struct AgentBuilder {
  std::string Name;
  std::string Description;
  std::vector<ak::Ptr<ak::Tool>> Tools;
  std::vector<std::string> ToolNames;
  std::optional<ak::PromptTemplate> Template;
  std::map<std::string, std::string> TemplateVars;
  ak::Ptr<ak::ToolChatModel> Model;
  std::vector<ak::Ptr<ak::AgentHooks>> Handlers;
  std::vector<ak::ToolCallWrapper> ToolMiddlewares;
  bool EnableSummary = false;
  bool EnableSkills = false;
  bool EnableDispatch = false;
  bool EnableEvolution = false;
  std::shared_ptr<middlewares::dispatch::Config> DispatchConfig;

  AgentBuilder& WithTools(std::vector<ak::Ptr<ak::Tool>> tools);
  AgentBuilder& WithToolNames(std::vector<std::string> names);
  AgentBuilder& WithTemplate(ak::PromptTemplate tmpl);
  AgentBuilder& WithTemplateVar(const std::string& name, std::string value);
  AgentBuilder& WithModel(ak::Ptr<ak::ToolChatModel> model);
  AgentBuilder& WithHandler(ak::Ptr<ak::AgentHooks> handler);
  AgentBuilder& WithToolMiddleware(ak::ToolCallWrapper wrapper);
  AgentBuilder& WithSummary();
  AgentBuilder& WithSkills();
  AgentBuilder& WithEvolution();
  AgentBuilder& WithDispatch(std::shared_ptr<middlewares::dispatch::Config> config = nullptr);

  // The agent; the first failing step ends it with its wrapped error.
  Result<ak::Ptr<ak::RunnableAgent>> Build(const Context& ctx);
};

// All switches off; TemplateVars hold os_type, os_arch (the host's) and
// workspace_dir.
AgentBuilder NewAgentBuilder(std::string name, std::string description);

// The model configured for the agent (agents.<x>_model for the personas),
// else the model named "default".
Result<ak::Ptr<ak::ToolChatModel>> NewChatModelForAgent(const std::string& agent_name);
Result<ak::Ptr<ak::ToolChatModel>> NewChatModelWithModelConfig(const config::ModelConfig& entry);
// The model named "default".
Result<ak::Ptr<ak::ToolChatModel>> NewChatModel();
// A model from the four values alone (no timeout, no extra headers).
Result<ak::Ptr<ak::ToolChatModel>> NewChatModelWithConfig(const std::string& provider,
                                                          const std::string& model,
                                                          const std::string& api_key,
                                                          const std::string& base_url);

std::string WorkspaceDir();
int MaxIterations();

// The threshold from VANTREL_MAX_TOKENS_BEFORE_SUMMARY, read on each call.
int64_t maxTokensBeforeSummary();

// The answer to a call of a tool the agent does not have.
Result<std::string> unknownToolsHandler(const Context& ctx, const std::string& name,
                                        const std::string& args);

// Runs the destructive tools of one agent one at a time (plain calls only).
ak::ToolCallWrapper newDestructiveGuard();

}  // namespace vantrel::agents::common
