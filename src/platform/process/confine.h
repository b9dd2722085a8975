// Confinement of children that run commands or code nobody approved: the
// file system is read-only but for the folders the run may write, the
// control files inside those that make other programs run code stay
// read-only, the user's secrets are hidden, and the child has no
// capabilities, no terminal, no way to signal a process outside its own set
// and no service bus. The network stays as it is. bubblewrap is the
// mechanism; Landlock the fallback where user namespaces are off; where
// neither works the child runs as it is and the probe says why.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform::process {

// What a confined child may touch. Paths are absolute; missing ones are
// passed over (writable ones are created first).
struct Confinement {
  // Read and written; the first is the child's working folder when none is
  // given.
  std::vector<std::string> writable;
  // Read-only again inside a writable folder.
  std::vector<std::string> read_only;
  // Neither read nor written (an empty folder or file in their place).
  std::vector<std::string> hidden;
  // Read-only again inside a hidden folder (programs the run needs).
  std::vector<std::string> visible;
};

enum class ConfineMechanism { kNone, kBubblewrap, kLandlock };

struct ConfineSupport {
  ConfineMechanism mechanism = ConfineMechanism::kNone;
  std::string bwrap;     // the bubblewrap executable when that is the mechanism
  int landlock_abi = 0;  // the kernel's Landlock version, 0 without
  // Why nothing or only the fallback confines, for the status line; empty
  // with bubblewrap.
  std::string reason;
};

// Probed once (a trial run of bubblewrap, the Landlock version) and kept.
ConfineSupport ProbeConfinement();
// Tests: make the next calls report this support (nullopt: probe again).
void SetConfinementForTest(std::optional<ConfineSupport> support);

// The one status line when commands run unconfined ("命令未隔离：<reason>"),
// else a line naming the mechanism and, for Landlock, what it can't hold.
std::string ConfinementStatusLine();

// The confinement of a child in the given folders: those writable; the
// system temporary folder and the toolchain caches named in env (the
// child's environment; nullopt: ours), else the defaults under the home
// folder (HOME of env), created when missing; every `.git/hooks`,
// `.git/config` and `core.hooksPath` folder of the repositories in the
// writable folders read-only; the secrets of the home folder and the
// application folder (but for its runtime and the writable folders inside
// it) hidden.
Confinement DefaultConfinement(const std::vector<std::string>& writable_dirs,
                               const std::optional<std::vector<std::string>>& env,
                               const std::string& app_dir);

// Whether path (absolute or relative to dir) may be written inside c: below
// a writable folder and not below a read-only or hidden one.
bool WritableInside(const Confinement& c, const std::string& dir, const std::string& path);

// The first path that the output of a confined run names as refused ("Read-
// only file system", "Permission denied") and that lies outside what c lets
// it write; "" when there is none.
std::string RefusedPath(const Confinement& c, const std::string& dir, std::string_view output);

namespace detail {
// The bubblewrap argv that runs argv confined by c in dir; ends_with_us adds
// --die-with-parent.
std::vector<std::string> BwrapArgv(const std::string& bwrap, const Confinement& c,
                                   const std::string& dir, const std::vector<std::string>& argv,
                                   bool ends_with_us);
// A Landlock ruleset (descriptor, close-on-exec) for c, or -1 with errno set.
int LandlockRuleset(const Confinement& c, int abi);
}  // namespace detail

}  // namespace vantrel::platform::process
