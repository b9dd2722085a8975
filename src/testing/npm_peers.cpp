/*
 * Finds files of installed npm packages by walking up from a start folder, and builds node's
 * argument list from a version check that runs once per process. MCPReferenceServer goes through
 * NpmPeer for its path, and NodeArgs puts the flags from NodeFlags ahead of the script.
 */
#include "testing/npm_peers.h"

#include <cstdlib>
#include <filesystem>

#include "common/context.h"
#include "platform/process/process.h"

namespace vantrel::testing {

namespace stdfs = std::filesystem;

std::string NpmPeer(const std::string& rel) {
  const char* src = std::getenv("VANTREL_TEST_SOURCE_DIR");
  stdfs::path dir = stdfs::weakly_canonical(src && *src ? src : ".");
  // The package folders sit at different depths under src/.
  for (stdfs::path p = dir; !p.empty(); p = p.parent_path()) {
    stdfs::path npm = p / "testing" / "npm";
    std::error_code ec;
    // With the error_code, a folder that cannot be examined counts as no match and the walk goes
    // on; without it, exists would throw.
    if (stdfs::exists(npm / "package.json", ec)) return (npm / "node_modules" / rel).string();
    // The root's parent is the root itself, so p never becomes empty for an absolute path and the
    // loop needs this exit.
    if (p == p.root_path()) break;
  }
  return (dir / "src/testing/npm/node_modules" / rel).string();
}

std::string MCPReferenceServer(const std::string& name) {
  return NpmPeer("@modelcontextprotocol/server-" + name + "/dist/index.js");
}

const std::vector<std::string>& NodeFlags() {
  static const std::vector<std::string> flags = [] {
    std::vector<std::string> out;
    auto run = platform::process::Run(Context::Background(), {.argv = {"node", "--version"}});
    if (!run || !run->status.Success()) return out;  // no node: the tests say so themselves
    // "v18.20.4"
    const std::string& v = run->stdout_text;
    // atoi stops at the first dot, so "v18.20.4" gives 18. Output without the leading v gives 0,
    // which adds no flag.
    int major = v.size() > 1 && v[0] == 'v' ? std::atoi(v.c_str() + 1) : 0;
    if (major > 0 && major < 19) out.push_back("--experimental-global-webcrypto");
    return out;
  }();
  return flags;
}

std::vector<std::string> NodeArgs(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> out = NodeFlags();
  out.push_back(script);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace vantrel::testing
