// N sequential non-streamed model calls to a loopback model server over TLS:
// with a fresh client (new connection, full handshake, CA bundle parsed) for
// every call, and with one client whose connection is reused. The client
// trusts the system bundle plus the server's certificate, as a real service's
// client parses the whole bundle. Prints wall time and the calling thread's
// CPU time per call.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/openai/client.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_http_server.h"

namespace agentkit = vantrel::platform::agentkit;
namespace http = vantrel::platform::http;
namespace openai = vantrel::providers::openai;
using vantrel::Context;
using vantrel::testing::LoopbackHTTPServer;
using vantrel::testing::RawConn;
using vantrel::testing::RawRequest;

namespace {

double threadCPUms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Figures {
  double wall_ms = 0;
  double cpu_ms = 0;
  size_t connections = 0;
  int failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  unsetenv("VANTREL_PROXY_URL");
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");

  const std::string reply = vantrel::testing::fake_openai::Completion("pong").dump();
  LoopbackHTTPServer server(
      [&](const RawRequest&, RawConn& conn) {
        return conn.Write(LoopbackHTTPServer::Reply(200, reply));
      },
      /*tls=*/true);

  std::stringstream bundle;
  bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
  bundle << server.CertificatePEM();
  const std::string ca_file =
      (std::filesystem::temp_directory_path() / fmt::format("bench-http-ca-{}.pem", getpid()))
          .string();
  std::ofstream(ca_file) << bundle.str();

  auto settingsWith = [&](http::Client client) {
    openai::OpenAIChatSettings s;
    s.APIKey = "sk-bench";
    s.BaseURL = server.URL() + "/v1";
    s.Model = "fake-model";
    s.HTTPClient = std::move(client);
    return s;
  };
  const std::vector<agentkit::ChatMessage> input = {agentkit::UserMessage("ping")};

  auto run = [&](bool fresh) {
    size_t connections_before = server.Connections();
    std::optional<openai::ChatClient> shared;
    if (!fresh) shared.emplace(settingsWith(http::Client(http::ClientOptions{.ca_file = ca_file})));
    // One call outside the figures: the reused client's first one pays the
    // same as a fresh one.
    Figures f;
    for (int i = -1; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = threadCPUms();
      std::optional<openai::ChatClient> own;
      if (fresh) own.emplace(settingsWith(http::Client(http::ClientOptions{.ca_file = ca_file})));
      auto msg = (fresh ? *own : *shared).Generate(Context::Background(), input, {});
      own.reset();
      double c1 = threadCPUms();
      auto t1 = std::chrono::steady_clock::now();
      if (!msg || msg->content != "pong") {
        if (f.failures++ == 0) {
          fmt::print(stderr, "call failed: {}\n", msg ? msg->content : msg.error().Message());
        }
      }
      if (i < 0) continue;
      f.wall_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
      f.cpu_ms += c1 - c0;
    }
    f.connections = server.Connections() - connections_before;
    return f;
  };

  Figures fresh = run(true);
  Figures reused = run(false);
  std::filesystem::remove(ca_file);

  auto line = [&](const char* name, const Figures& f) {
    fmt::print(
        "{:<7} {} calls: {:.3f} ms/call wall, {:.3f} ms/call CPU, {} connections, {} failed\n",
        name, calls, f.wall_ms / calls, f.cpu_ms / calls, f.connections, f.failures);
  };
  line("fresh", fresh);
  line("reused", reused);
  fmt::print("CPU per call: fresh / reused = {:.1f}x\n",
             reused.cpu_ms > 0 ? fresh.cpu_ms / reused.cpu_ms : 0.0);
  return fresh.failures + reused.failures == 0 ? 0 : 1;
}
