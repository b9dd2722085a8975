// Keeps the Go builder agent from producing executables through the shell:
// `go build` / `go install` run by the `execute` tool is refused with a text
// that points it to `go_build`, which versions and registers the output.
#pragma once

#include <string>

#include "platform/agentkit/tool.h"

namespace vantrel::agents::middlewares::tools::buildguard {

namespace ak = platform::agentkit;

// The refusal the agent gets instead of the command's output.
extern const char* const kRefusal;

// True when the call runs go build or go install through `execute`;
// arguments that are not an object with a text `command` give false.
bool IsBuildCommand(const std::string& tool_name, const std::string& arguments);

// The wrapper; only plain calls are examined.
ak::ToolCallWrapper New();

}  // namespace vantrel::agents::middlewares::tools::buildguard
