// The tool groups that carry the `execute` tool, as the tool registry builds
// them for the workspace.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::command {

// Group `command`: on its first build in the process it registers with the
// process cleaner the shutdown clean-up (TerminateAll, then CleanupTempFiles
// of the workspace); then the `execute` tool with ApprovalAsk.
Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> CommandGroupTools(
    const std::string& workspace);
// Group `ntn`: the same `execute` tool, and nothing more. Its build leaves
// other sessions' background commands and output files alone; they are
// ended and deleted at shutdown only.
Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> NtnGroupTools(
    const std::string& workspace);

}  // namespace vantrel::tools::command
