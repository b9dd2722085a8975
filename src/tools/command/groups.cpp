#include "tools/command/groups.h"

#include <mutex>

#include "common/cleaner.h"
#include "tools/command/command.h"

namespace vantrel::tools::command {

Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> CommandGroupTools(
    const std::string& workspace) {
  // Once per life of the backend: a restart in place runs the cleaner again.
  ProcessCleaner().AddOnce("command-tools", [workspace]() -> Status {
    TerminateAll();
    CleanupTempFiles(workspace);
    return {};
  });
  return NewCommandTools(workspace)->GetTools();
}

Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> NtnGroupTools(
    const std::string& workspace) {
  return NewCommandTools(workspace, {WithApprovalMode(ApprovalAsk)})->GetTools();
}

}  // namespace vantrel::tools::command
