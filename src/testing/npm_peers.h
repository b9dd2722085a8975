// The npm packages the tests run as real peers (src/testing/npm, installed
// by `npm ci --prefix src/testing/npm`), and the command line Node runs them
// with on this machine.
#pragma once

#include <string>
#include <vector>

namespace vantrel::testing {

// The absolute path of `rel` under src/testing/npm/node_modules, found from
// the package under test's source folder (VANTREL_TEST_SOURCE_DIR).
std::string NpmPeer(const std::string& rel);

// The dist/index.js of @modelcontextprotocol/server-<name>.
std::string MCPReferenceServer(const std::string& name);

// The flags the peers need before their script on this machine's Node
// (asked once): Node 18, Debian 12's, has the global Web Crypto the MCP
// reference servers use only behind a flag; later ones have it built in.
const std::vector<std::string>& NodeFlags();

// {NodeFlags()..., script, args...}: what a `node` command is given.
std::vector<std::string> NodeArgs(const std::string& script, std::vector<std::string> args = {});

}  // namespace vantrel::testing
