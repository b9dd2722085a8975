#include "tools/command/groups.h"

#include <mutex>

#include "common/cleaner.h"
#include "tools/command/command.h"

namespace vantrel::tools::command {

Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> CommandGroupTools(
    const std::string& workspace) {
  static std::once_flag commandCleanupOnce;
  std::call_once(commandCleanupOnce, [&workspace] {
    ProcessCleaner().Add([workspace]() -> Status {
      TerminateAll();
      CleanupTempFiles(workspace);
      return {};
    });
  });
  return NewCommandTools(workspace)->GetTools();
}

Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> NtnGroupTools(
    const std::string& workspace) {
  return NewCommandTools(workspace, {WithApprovalMode(ApprovalAsk)})->GetTools();
}

}  // namespace vantrel::tools::command
