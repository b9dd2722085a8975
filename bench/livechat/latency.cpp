// Time from the model server writing a streamed chunk to a WebSocket client
// of /ws receiving its event, and the CPU time spent per chunk, for (a) the
// whole chat path of the backend (provider stream, agent, event conversion,
// task stream and socket) and (b) a minimal Node relay (relay.mjs, the `ws`
// package from src/testing/npm) in front of the same model server. Prints
// p50/p99 and CPU per chunk of both, side by side, and their ratios.
//
//   bench_livechat_latency [chunks]   (5000 by default)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/agentkit/tasks.h"
#include "platform/process/process.h"
#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "server/handler/turn/chat.h"
#include "server/handler/ws.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/ws_client.h"

using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
namespace process = vantrel::platform::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 500;  // chunks before the measured ones (caches, the relay's JIT)

double micros(const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; }

// CPU µs of this process or of the calling thread.
double cpuMicros(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return micros(ru.ru_utime) + micros(ru.ru_stime);
}

// CPU µs of another process (all its threads), from /proc/<pid>/stat.
double processCPUMicros(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which sits in parentheses: state is 3,
  // utime 14, stime 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The model server's live stream, swapped for each side; the thread that
// writes it records its own CPU time before each write, so it can be taken
// out of this process's.
struct Model {
  testing::FakeOpenAIServer server;
  std::mutex mu;
  std::shared_ptr<Channel<std::string>> live;
  std::atomic<double> writer_cpu{0};

  Model() {
    server.SetHandler([this](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
      testing::FakeReply reply;
      reply.content_type = "text/event-stream";
      std::lock_guard lock(mu);
      reply.live = live;
      reply.on_live_write = [this] { writer_cpu = cpuMicros(RUSAGE_THREAD); };
      return reply;
    });
  }
  std::shared_ptr<Channel<std::string>> Open() {
    std::lock_guard lock(mu);
    live = std::make_shared<Channel<std::string>>(4);
    return live;
  }
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  double cpu_per_chunk = 0;
  bool ok = false;
};

// Streams kWarmup + chunks pieces through whatever `client` is connected to
// and times each piece to its frame; `cpu` reads the CPU µs to count.
template <class CPU>
Figures streamChunks(const std::shared_ptr<Channel<std::string>>& live, testing::WSClient& client,
                     int chunks, CPU cpu) {
  client.Send({{"type", "chat"},
               {"session_id", "123e4567-e89b-12d3-a456-426614174999"},
               {"message", "go"},
               {"agent_name", "coder"}});
  std::vector<double> times;
  times.reserve(chunks);
  double cpu_start = 0;
  for (int i = 0; i < kWarmup + chunks; ++i) {
    if (i == kWarmup) cpu_start = cpu();
    std::string piece = "p" + std::to_string(i);
    auto start = Clock::now();
    live->Send(fo::Event(fo::ContentChunk(piece)));
    for (;;) {
      json f = client.Recv();
      if (f.value("type", "") == "error") {
        std::fprintf(stderr, "error frame: %s\n", f.dump().c_str());
        return {};
      }
      if (f.value("is_partial", false) && f.value("content", "") == piece) break;
    }
    if (i >= kWarmup) {
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  Figures out;
  out.cpu_per_chunk = (cpu() - cpu_start) / chunks;
  live->Send(fo::Event(fo::FinishChunk("stop")));
  live->Send("data: [DONE]\n\n");
  live->Close();
  for (;;) {
    if (client.Recv().value("type", "") == "processing_end") break;
  }
  std::sort(times.begin(), times.end());
  out.p50 = times[times.size() / 2];
  out.p99 = times[times.size() * 99 / 100];
  out.max = times.back();
  out.ok = true;
  return out;
}

Figures backendSide(Model& model, int chunks) {
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model.server.BaseURL())};
  if (!config::Save(cfg)) return {};
  server::InstallRunnerFactories();

  server::engine::SetReleaseMode(true);  // as the program serves: no route lines
  auto e = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*e);
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return {};
  srv.RegisterOnShutdown(server::handler::CloseAllWebSockets);
  srv.Serve();

  auto live = model.Open();
  Figures f;
  {
    testing::WSClient client(srv.Port());
    client.Recv();  // connected
    // The backend's share: this process less this thread (the client) and
    // the model server's writer.
    f = streamChunks(live, client, chunks, [&] {
      return cpuMicros(RUSAGE_SELF) - cpuMicros(RUSAGE_THREAD) - model.writer_cpu.load();
    });
    boost::beast::error_code ec;
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  platform::agentkit::JoinAllTasks();
  return f;
}

Figures relaySide(Model& model, int chunks) {
  namespace fs = std::filesystem;
  fs::path here = VANTREL_LIVECHAT_DIR;
  fs::path modules = fs::path(VANTREL_TEST_NPM_DIR) / "node_modules";
  if (!fs::exists(modules / "ws")) {
    std::fprintf(stderr, "relay: run npm ci --prefix src/testing/npm first\n");
    return {};
  }
  auto port = std::make_shared<Channel<int>>(1);
  auto relay = process::Process::Start(
      {.argv = {"node", (here / "relay.mjs").string(), fs::weakly_canonical(modules).string(),
                model.server.BaseURL()},
       .stdout_sink =
           [port, line = std::string()](std::string_view out) mutable {
             line.append(out);
             if (auto at = line.find("listening ");
                 at != std::string::npos && line.find('\n', at) != std::string::npos) {
               (void)port->TrySend(std::atoi(line.c_str() + at + 10));
             }
           },
       .stderr_sink =
           [](std::string_view err) { std::fwrite(err.data(), 1, err.size(), stderr); }});
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().Message().c_str());
    return {};
  }
  auto p = port->RecvFor(std::chrono::seconds(30));
  if (!p) {
    std::fprintf(stderr, "relay: it did not start\n");
    return {};
  }
  auto live = model.Open();
  Figures f;
  {
    testing::WSClient client(*p);
    client.Recv();  // connected
    int pid = (*relay)->Pid();
    f = streamChunks(live, client, chunks, [pid] { return processCPUMicros(pid); });
    boost::beast::error_code ec;
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
  (*relay)->KillTree();
  (*relay)->Wait();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (chunks <= 0) return 2;
  testing::TempAppDir app;
  if (!app.Open("bench")) return 1;
  Model model;

  Figures ours = backendSide(model, chunks);
  Figures relay = relaySide(model, chunks);
  app.Close();
  if (!ours.ok || !relay.ok) return 1;

  std::printf("model chunk -> websocket client, %d chunks (after %d warm-up ones)\n", chunks,
              kWarmup);
  std::printf("%-10s %12s %12s %12s %16s\n", "", "p50 us", "p99 us", "max us", "CPU us/chunk");
  std::printf("%-10s %12.1f %12.1f %12.1f %16.1f\n", "backend", ours.p50, ours.p99, ours.max,
              ours.cpu_per_chunk);
  std::printf("%-10s %12.1f %12.1f %12.1f %16.1f\n", "node relay", relay.p50, relay.p99, relay.max,
              relay.cpu_per_chunk);
  std::printf("%-10s %11.2fx %11.2fx %12s %15.2fx   (goal: <= 1.2x, <= 1.0x, <= 1.0x CPU)\n",
              "ratio", ours.p50 / relay.p50, ours.p99 / relay.p99, "",
              ours.cpu_per_chunk / relay.cpu_per_chunk);
  return 0;
}
