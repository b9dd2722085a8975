// Helpers shared by the Go and gopls tools.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/process/confine.h"
#include "tools/file/file.h"
#include "tools/golang/golang.h"

namespace vantrel::tools::golang::detail {

// One child run to its end.
struct runOutcome {
  std::string out;     // standard output, or both streams when combined
  std::string err;     // standard error when apart
  bool ok = false;     // started and exited 0
  int exit_code = -1;  // 0, the exit status, or -1 (no start, a signal, a wait error)
  std::string error;   // the failure's text when !ok
};

// Runs argv in dir (empty: ours) with env (nullopt: ours), confined to
// writing the given folders (see childFolders); each capture is capped and
// marked; ending ctx kills the child's group.
runOutcome runChild(const Context& ctx, const std::vector<std::string>& argv,
                    const std::string& dir, const std::optional<std::vector<std::string>>& env,
                    bool combined, const std::vector<std::string>& writable);

// The folders a child of these tools may write: dirs (empty ones left out)
// and the workspace (that of files, else the application's).
std::vector<std::string> childFolders(const file::FileTools* files,
                                      std::initializer_list<std::string> dirs);
// The confinement of such a child.
std::shared_ptr<const platform::process::Confinement> childConfinement(
    const std::vector<std::string>& writable, const std::optional<std::vector<std::string>>& env);

// The object as a text with its keys sorted; "{}" when it cannot be encoded.
std::string jsonResult(const nlohmann::json& obj);

// A model path resolved by the file rules (workspace-relative, outside
// absolute paths asking); files == nullptr keeps it as given.
Result<std::string> resolveModelPath(const file::FileTools* files, const Context& ctx,
                                     const std::string& path);

}  // namespace vantrel::tools::golang::detail
