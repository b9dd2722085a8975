// The toolchain set-up: named initializers run in order by the set-up job,
// with progress reported to whoever holds the progress callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantrel::bootstrap {

// One installable piece: Run looks for it and installs it when missing.
class Initializer {
 public:
  virtual ~Initializer() = default;
  virtual std::string Name() const = 0;
  virtual Status Run() = 0;
};

// Implemented by initializers that write download-mirror settings after a
// successful Run; their own failures are console lines only.
class MirrorConfigurer {
 public:
  virtual ~MirrorConfigurer() = default;
  virtual void ConfigureMirror(bool mirror) = 0;
};

// Adds an initializer, or replaces the one of the same name. The registry
// keeps the fixed order uv, bun, go, gopls, lark, notion, autocli, skills
// (other names after those); the ones of this library are there from the
// start.
void Register(std::shared_ptr<Initializer> initializer);
// Registers an installer that lives in a library above this one (the preset
// skills, handed in by the set-up routes) as one of the built-in set, which
// ResetInitializersForTest keeps.
void RegisterBuiltIn(std::shared_ptr<Initializer> initializer);
// Tests: back to the start.
void ResetInitializersForTest();

// The registered names in registry order.
std::vector<std::string> Names();

// Runs the named initializers in the order given (empty: all of Names()).
// A failure never stops the loop; the first one is returned. An unknown name
// is a failure of its own ("未知的环境: <name>").
Status RunWith(const std::vector<std::string>& names, bool mirror);

// The installers' progress callback (percent, message); one process-wide
// slot, set and cleared by the set-up job.
using ProgressFunc = std::function<void(int percent, const std::string& message)>;
void SetProgressFunc(ProgressFunc fn);
bool HasProgressFunc();
// Calls the callback when one is set.
void ReportProgress(int percent, const std::string& message);

// env plus the proxy variables of VANTREL_PROXY_URL for a child installer
// (unchanged when the setting is empty).
std::vector<std::string> AppendProxyEnv(std::vector<std::string> env);

}  // namespace vantrel::bootstrap
