// Turns a tool's failure into an ordinary tool result, so the model reads
// the failure as the tool's answer and the run goes on. Interrupts (approval,
// ask-the-user) are not failures and pass through unchanged.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::middlewares::tools::warperror {

namespace ak = platform::agentkit;

// What the handler learns about the failed call.
struct ToolInput {
  std::string name;
  std::string arguments;
  std::string call_id;
  ak::ToolOptions options;
};

// (ctx, tool input, error, partial output) -> the result text for the model.
using ErrorHandler =
    std::function<std::string(const Context&, const ToolInput&, const Error&, const std::string&)>;

// "工具调用失败 '<tool>'，错误信息: '<error>'", plus the partial output when there is any.
std::string defaultErrorHandler(const Context& ctx, const ToolInput& input, const Error& err,
                                const std::string& partial);

// The hook; an empty handler means defaultErrorHandler.
ak::Ptr<ak::AgentHooks> NewHandler(ErrorHandler handler);

// The text parts of a rich result, one line feed between them.
std::string toolResultText(const ak::ToolResult* result);
ak::ToolResult textToolResult(std::string text);

}  // namespace vantrel::agents::middlewares::tools::warperror
