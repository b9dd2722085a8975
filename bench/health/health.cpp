// Throughput of the cheapest route, GET /health, through the backend's real
// router and server, beside a minimal Node http server answering the same
// body: wrk (-t4 -c64) against each in turn, several rounds, in one run so
// both see the same machine. Prints each round, the medians and their ratio.
// The backend's request log goes to a file, as a log does, not to a terminal.
//
//   bench_health [rounds, default 3] [seconds per round, default 5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/process/process.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/free_port.h"

using namespace vantrel;
namespace process = vantrel::platform::process;

namespace {

// Requests a second as wrk reports them; -1 when it failed.
double runWrk(int port, int seconds) {
  auto out = process::Run(Context::Background(),
                          {.argv = {"wrk", "-t4", "-c64", "-d" + std::to_string(seconds) + "s",
                                    "http://127.0.0.1:" + std::to_string(port) + "/health"}});
  if (!out) return -1;
  const std::string& text = out->stdout_text;
  size_t at = text.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk: %s%s\n", text.c_str(), out->stderr_text.c_str());
    return -1;
  }
  return std::strtod(text.c_str() + at + 13, nullptr);
}

bool answers(int port) {
  auto out = process::Run(Context::Background(),
                          {.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://127.0.0.1:" + std::to_string(port) + "/health"}});
  return out && out->stdout_text == "200";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  vantrel::testing::TempAppDir app;
  if (!app.Open("bench-health")) return 1;
  FILE* report = fdopen(::dup(STDOUT_FILENO), "w");
  const std::string log_file = app.Path() + "/requests.log";
  if (report == nullptr || std::freopen(log_file.c_str(), "w", stdout) == nullptr) return 1;

  int port = vantrel::testing::FreeLoopbackPort();
  // Served as the desktop program serves its backend.
  server::HTTPService http("127.0.0.1", port, "info", server::kAPIServiceMode);
  if (!http.Start(Context::Background())) return 1;

  int node_port = vantrel::testing::FreeLoopbackPort();
  const std::string script =
      "require('http').createServer((q, s) => {"
      " s.writeHead(200, {'Content-Type': 'application/json; charset=utf-8'});"
      " s.end('{\"code\":0,\"message\":\"success\",\"data\":{\"status\":\"ok\"}}');"
      "}).listen(" +
      std::to_string(node_port) + ", '127.0.0.1');";
  pid_t node = ::fork();
  if (node == 0) {
    execlp("node", "node", "-e", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = answers(node_port) && answers(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "a server did not answer\n");
    ::kill(node, SIGTERM);
    return 1;
  }

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(runWrk(port, seconds));
    theirs.push_back(runWrk(node_port, seconds));
    std::fprintf(report, "round %d: backend %.0f req/s, node %.0f req/s\n", r + 1, ours.back(),
                 theirs.back());
    std::fflush(report);
  }
  double a = median(ours), b = median(theirs);
  std::fprintf(report,
               "/health, wrk -t4 -c64, median of %d x %d s: backend %.0f req/s, node %.0f req/s, "
               "ratio %.2fx\n",
               rounds, seconds, a, b, b > 0 ? a / b : 0);
  std::fclose(report);
  ::kill(node, SIGTERM);
  ::waitpid(node, nullptr, 0);
  (void)http.Stop(Context::Background());
  return 0;
}
