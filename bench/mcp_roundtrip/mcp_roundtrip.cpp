// Tool-call round trips through the MCP client against the scripted fake
// server: over stdio (this binary started again as the server) and over
// streamable HTTP on loopback. N sequential calls of "echo" each; prints the
// median and the 99th percentile of one call.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/mcp/client.h"
#include "testing/fake_mcp_server.h"

namespace mcp = vantrel::platform::mcp;
using vantrel::Context;

namespace {

using Clock = std::chrono::steady_clock;

int measure(const char* name, std::unique_ptr<mcp::Transport> transport, int calls) {
  mcp::Client client(std::move(transport));
  auto st = client.Start(Context::Background());
  if (!st) {
    fmt::print("{}: start failed: {}\n", name, st.error().Message());
    return 1;
  }
  auto init = client.Initialize(Context::Background(),
                                mcp::InitializeRequest{.client_info = {"vantrel", "1.0.0"}});
  if (!init) {
    fmt::print("{}: initialize failed: {}\n", name, init.error().Message());
    return 1;
  }
  const vantrel::ojson args = {{"message", "round trip"}};
  // Warm-up: connections, allocator, the server's first answers.
  for (int i = 0; i < 200; ++i) (void)client.CallTool(Context::Background(), "echo", args);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    auto r = client.CallTool(Context::Background(), "echo", args);
    auto t1 = Clock::now();
    if (!r || r->is_error) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  fmt::print("{}: {} calls, p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us, failures {}\n", name,
             calls, at(0.50), at(0.99), us.back(), failures);
  client.Close();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::testing::RunFakeMCPServerIfAsked();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  unsetenv("VANTREL_PROXY_URL");
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  int rc = measure("stdio",
                   mcp::NewStdioTransport({.command = vantrel::testing::SelfExecutable(),
                                           .env = {"VANTREL_FAKE_MCP=tools"}}),
                   calls);
  vantrel::testing::FakeMCPHTTPServer server;
  rc |= measure("streamable HTTP", mcp::NewStreamableHTTPTransport(server.URL()), calls);
  return rc;
}
