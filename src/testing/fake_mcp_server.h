// A scripted MCP server for tests and benchmarks, speaking newline-delimited
// JSON-RPC over its standard streams (as a child process: the test binary
// itself, started again with VANTREL_FAKE_MCP naming the script) or
// streamable HTTP on a loopback port.
//
// Scripts:
//   "tools"   answers the handshake (instructions from
//             VANTREL_FAKE_MCP_INSTRUCTIONS) and lists five tools over two
//             pages: echo (the arguments as text), fail (an isError result),
//             crash (exits without an answer), pid (its process id), hang
//             (never answers);
//   "silent"  never answers;
//   "garbage" answers initialize with a line that is not JSON;
//   "huge"    answers initialize with a line over 16 MiB;
//   "notify"  as "tools", with a tools/list_changed notification sent just
//             before the answer to initialize (stdio only).
// When VANTREL_FAKE_MCP_LOG names a file, each start appends "<pid>\n" to it
// and each tools/call "call <tool>\n".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_http_server.h"

namespace vantrel::testing {

// Runs the stdio server and exits the process when VANTREL_FAKE_MCP is set;
// returns false otherwise. Called from a static initialiser of the test or
// benchmark binary, so the child never reaches the tests.
bool RunFakeMCPServerIfAsked();

// The path of the running executable, to start it again as the server.
std::string SelfExecutable();

// The answer of the script to one message; nullopt for none.
std::optional<std::string> FakeMCPAnswer(const std::string& script, const std::string& message);

// The "tools" script over streamable HTTP at URL() (path /mcp), with session
// ids (DELETE ends a session), and over server-sent events at SSEURL()
// (path /sse, messages POSTed to /messages). It keeps every request it read.
class FakeMCPHTTPServer {
 public:
  FakeMCPHTTPServer();
  ~FakeMCPHTTPServer();
  FakeMCPHTTPServer(const FakeMCPHTTPServer&) = delete;
  FakeMCPHTTPServer& operator=(const FakeMCPHTTPServer&) = delete;

  // "http://127.0.0.1:<port>/mcp".
  std::string URL() const;
  // "http://127.0.0.1:<port>/sse".
  std::string SSEURL() const;
  size_t Deletes() const;
  std::vector<RawRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
