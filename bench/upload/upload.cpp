// Eight clients upload a file of about 100 MiB each to the backend at once
// (curl -F, the upload route): the backend's resident memory before, at its
// peak and after, and the upload throughput. The routes spool bodies to disk,
// so memory should stay far below the bytes in flight.
//
// With "chat" the clients post a chat message of that size instead (POST
// /api/vantrel/chat, which also spools its body and parses it from disk),
// each in a session of its own, and each turn runs to its end against a fake
// model served by a child process (so its memory is not counted here, and no
// real model is ever reached) that answers every call with a short stream.
//
//   bench_upload [clients, default 8] [MiB per upload, default 100] [files|chat]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "server/api/access.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"
#include "testing/proc_status.h"
#include "testing/streamed_reply.h"

using namespace vantrel;
namespace stdfs = std::filesystem;
namespace process = vantrel::platform::process;

namespace {

void writeNoise(const stdfs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  while (bytes > 0) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (int b = 0; b < 8; ++b) block[i + b] = static_cast<char>(x >> (8 * b));
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// The fake model in a child process forked before this one has threads; it
// runs until the pipe it reads closes (when this process ends). The port, or
// 0 when the child failed.
int forkFakeModel() {
  int port_pipe[2], stay_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stay_pipe) != 0) return 0;
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(stay_pipe[1]);
    {
      vantrel::testing::FakeOpenAIServer model;
      model.SetHandler([](const vantrel::testing::FakeRequest&) {
        return std::optional(vantrel::testing::fake_openai::StreamedReply("好的"));
      });
      int port = model.Port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char c;
      while (::read(stay_pipe[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stay_pipe[0]);  // stay_pipe[1] stays open, unused, until this process ends
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(port_pipe[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::stoi(argv[1]) : 8;
  int64_t mib = argc > 2 ? std::stoll(argv[2]) : 100;
  const bool chat = argc > 3 && std::string(argv[3]) == "chat";
  const int model_port = chat ? forkFakeModel() : 0;
  if (chat && model_port == 0) {
    std::fprintf(stderr, "start the fake model failed\n");
    return 1;
  }
  vantrel::testing::TempAppDir app;
  if (!app.Open("bench-upload")) return 1;
  if (chat) {
    auto cfg = config::Get();
    cfg.Models = {vantrel::testing::DefaultModelConfig("http://127.0.0.1:" +
                                                       std::to_string(model_port) + "/v1")};
    if (!config::Save(cfg)) return 1;
    server::InstallRunnerFactories();
  }
  // The body limit counts the whole form: leave room for its headers.
  uint64_t file_bytes = static_cast<uint64_t>(mib) << 20;
  if (file_bytes + 4096 > server::api::kMaxBodyBytes)
    file_bytes = server::api::kMaxBodyBytes - 4096;
  stdfs::path src = stdfs::path(app.Path()) / "client";
  stdfs::create_directories(src);
  const stdfs::path message = src / "message.json";
  if (chat) {
    std::ofstream out(message, std::ios::binary);
    out << R"({"message":")" << std::string(file_bytes, 'm') << R"("})";
  } else {
    for (int i = 0; i < clients; ++i)
      writeNoise(src / ("up" + std::to_string(i) + ".bin"), file_bytes);
  }

  int port = vantrel::testing::FreeLoopbackPort();
  // Served as the desktop program serves its backend.
  server::HTTPService http("127.0.0.1", port, "info", server::kAPIServiceMode);
  if (!http.Start(Context::Background())) return 1;

  // Peak counted from here: generating the files is not the server's doing.
  testing::RSSWatch rss;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<process::Process>> procs;
  for (int i = 0; i < clients; ++i) {
    std::string file = (src / ("up" + std::to_string(i) + ".bin")).string();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // -f: a refusal (an HTTP error status) counts as a failed client.
    std::vector<std::string> argv = {"curl", "-fsS", "-o", "/dev/null", "-w", "%{http_code}"};
    if (chat) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary",
                               "@" + message.string(), base + "/api/vantrel/chat"});
    } else {
      argv.insert(argv.end(), {"-F", "path=up" + std::to_string(i), "-F", "file=@" + file,
                               base + "/api/vantrel/files/upload"});
    }
    auto p = process::Process::Start({.argv = argv});
    if (!p) {
      std::fprintf(stderr, "start curl: %s\n", p.error().Message().c_str());
      return 1;
    }
    procs.push_back(std::move(*p));
  }
  int failed = 0;
  for (auto& p : procs) {
    if (!p->Wait().Success()) failed++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rss.Stop();
  long before = rss.Before(), peak = rss.Peak(), after = rss.After();
  (void)http.Stop(Context::Background());

  int saved = chat ? clients - failed : 0;
  for (int i = 0; i < clients && !chat; ++i) {
    std::error_code ec;
    auto size = stdfs::file_size(stdfs::path(WorkspaceDir()) / ("up" + std::to_string(i)) /
                                     ("up" + std::to_string(i) + ".bin"),
                                 ec);
    if (!ec && size == file_bytes) saved++;
  }
  double total_mib = static_cast<double>(file_bytes) * clients / 1048576.0;
  std::printf("%s: %d concurrent x %.1f MiB, %d %s, %d clients failed\n",
              chat ? "chat messages" : "uploads", clients,
              static_cast<double>(file_bytes) / 1048576.0, saved,
              chat ? "answered" : "saved whole", failed);
  std::printf("backend RSS: before %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, after / 1024.0,
              (after - before) / 1024.0);
  std::printf("throughput: %.1f MiB in %.2f s = %.1f MiB/s\n", total_mib, secs, total_mib / secs);
  return saved == clients ? 0 : 1;
}
