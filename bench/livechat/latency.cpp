// Time from the model server writing a streamed chunk to a WebSocket client
// of /ws receiving its event, and the CPU time spent per chunk, for (a) the
// whole chat path of the backend (provider stream, agent, event conversion,
// task stream and socket) and (b) a minimal Node relay (relay.mjs, the `ws`
// package from src/testing/npm) in front of the same model server. The two
// sides take turns, a round each, so a shared machine's load falls on both
// alike. Prints p50/p99 and CPU per chunk of both, side by side, and their
// ratios.
//
//   bench_livechat_latency [chunks [rounds]]   (5000 chunks a side in 10 rounds by default)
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
#include "server/handler/ws.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/ws_client.h"
#include "turn/chat.h"

using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
namespace process = vantrel::platform::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 500;        // chunks before the measured ones (caches, the relay's JIT)
constexpr int kDefaultRounds = 10;  // per side, alternating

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

// One side's samples over all rounds.
struct Side {
  std::vector<double> times;
  double cpu = 0;  // µs over the measured chunks
  int chunks = 0;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  double cpu_per_chunk = 0;
};

Figures figuresOf(Side side) {
  Figures out;
  if (side.times.empty()) return out;
  std::sort(side.times.begin(), side.times.end());
  out.p50 = side.times[side.times.size() / 2];
  out.p99 = side.times[side.times.size() * 99 / 100];
  out.max = side.times.back();
  out.cpu_per_chunk = side.cpu / side.chunks;
  return out;
}

// One round: a chat turn on a new socket of `port` that streams `warmup` +
// `chunks` pieces, each timed from the model's write to its frame; `cpu`
// reads the CPU µs to count. False when the turn went wrong.
template <class CPU>
bool streamRound(Model& model, int port, int round, int warmup, int chunks, CPU cpu, Side& side) {
  auto live = model.Open();
  testing::WSClient client(port);
  client.Recv();  // connected
  // A session per round: each round is a turn of its own.
  char sid[40];
  std::snprintf(sid, sizeof sid, "123e4567-e89b-12d3-a456-%012lld", 426614174900LL + round);
  client.Send({{"type", "chat"}, {"session_id", sid}, {"message", "go"}, {"agent_name", "coder"}});
  double cpu_start = 0;
  for (int i = 0; i < warmup + chunks; ++i) {
    if (i == warmup) cpu_start = cpu();
    std::string piece = "p" + std::to_string(i);
    auto start = Clock::now();
    live->Send(fo::Event(fo::ContentChunk(piece)));
    for (;;) {
      json f = client.Recv();
      if (f.value("type", "") == "error") {
        std::fprintf(stderr, "error frame: %s\n", f.dump().c_str());
        return false;
      }
      if (f.value("is_partial", false) && f.value("content", "") == piece) break;
    }
    if (i >= warmup) {
      side.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  side.cpu += cpu() - cpu_start;
  side.chunks += chunks;
  live->Send(fo::Event(fo::FinishChunk("stop")));
  live->Send("data: [DONE]\n\n");
  live->Close();
  for (;;) {
    if (client.Recv().value("type", "") == "processing_end") break;
  }
  boost::beast::error_code ec;
  client.ws.close(boost::beast::websocket::close_code::normal, ec);
  return true;
}

// The Node relay in front of the model server, until it goes.
struct Relay {
  std::unique_ptr<process::Process> proc;
  int port = 0;

  bool Start(Model& model) {
    namespace fs = std::filesystem;
    fs::path here = VANTREL_LIVECHAT_DIR;
    fs::path modules = fs::path(VANTREL_TEST_NPM_DIR) / "node_modules";
    if (!fs::exists(modules / "ws")) {
      std::fprintf(stderr, "relay: run npm ci --prefix src/testing/npm first\n");
      return false;
    }
    auto ready = std::make_shared<Channel<int>>(1);
    auto started = process::Process::Start(
        {.argv = {"node", (here / "relay.mjs").string(), fs::weakly_canonical(modules).string(),
                  model.server.BaseURL()},
         .stdout_sink =
             [ready, line = std::string()](std::string_view out) mutable {
               line.append(out);
               if (auto at = line.find("listening ");
                   at != std::string::npos && line.find('\n', at) != std::string::npos) {
                 (void)ready->TrySend(std::atoi(line.c_str() + at + 10));
               }
             },
         .stderr_sink =
             [](std::string_view err) { std::fwrite(err.data(), 1, err.size(), stderr); }});
    if (!started) {
      std::fprintf(stderr, "relay: %s\n", started.error().Message().c_str());
      return false;
    }
    proc = std::move(*started);
    auto p = ready->RecvFor(std::chrono::seconds(30));
    if (!p) {
      std::fprintf(stderr, "relay: it did not start\n");
      return false;
    }
    port = *p;
    return true;
  }
  ~Relay() {
    if (!proc) return;
    proc->KillTree();
    proc->Wait();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  if (rounds <= 0 || chunks < rounds) return 2;
  testing::TempAppDir app;
  if (!app.Open("bench")) return 1;
  Model model;

  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model.server.BaseURL())};
  if (!config::Save(cfg)) return 1;
  server::InstallRunnerFactories();
  server::engine::SetReleaseMode(true);  // as the program serves: no route lines
  auto e = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*e);
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.RegisterOnShutdown(server::handler::CloseAllWebSockets);
  srv.Serve();

  Side ours, theirs;
  bool ok = true;
  {
    Relay relay;
    ok = relay.Start(model);
    // The backend's share: this process less this thread (the client) and
    // the model server's writer.
    auto backendCPU = [&] {
      return cpuMicros(RUSAGE_SELF) - cpuMicros(RUSAGE_THREAD) - model.writer_cpu.load();
    };
    int pid = ok ? relay.proc->Pid() : 0;
    auto relayCPU = [pid] { return processCPUMicros(pid); };
    // Rounds alternate, so both sides see the same machine; each round
    // warms up first (the relay's JIT, the caches).
    for (int r = 0; ok && r < rounds; ++r) {
      int n = chunks / rounds + (r < chunks % rounds ? 1 : 0);
      ok = streamRound(model, srv.Port(), r, kWarmup, n, backendCPU, ours) &&
           streamRound(model, relay.port, r, kWarmup, n, relayCPU, theirs);
    }
  }
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  platform::agentkit::JoinAllTasks();
  app.Close();
  if (!ok) return 1;
  Figures mine = figuresOf(ours), relay = figuresOf(theirs);

  std::printf("model chunk -> websocket client, %d chunks a side in %d alternating rounds\n",
              chunks, rounds);
  std::printf("%-10s %12s %12s %12s %16s\n", "", "p50 us", "p99 us", "max us", "CPU us/chunk");
  std::printf("%-10s %12.1f %12.1f %12.1f %16.1f\n", "backend", mine.p50, mine.p99, mine.max,
              mine.cpu_per_chunk);
  std::printf("%-10s %12.1f %12.1f %12.1f %16.1f\n", "node relay", relay.p50, relay.p99, relay.max,
              relay.cpu_per_chunk);
  std::printf("%-10s %11.2fx %11.2fx %12s %15.2fx   (goal: <= 1.2x, <= 1.0x, <= 1.0x CPU)\n",
              "ratio", mine.p50 / relay.p50, mine.p99 / relay.p99, "",
              mine.cpu_per_chunk / relay.cpu_per_chunk);
  return 0;
}
