// A session with a large history served by the real backend binary (or each
// binary named, one after another in this run, for a comparison): a page of
// its last 50 messages (the first request, then the median of more), one
// whole GET, the same whole GETs one after another and all at once (wall
// times), and the process's resident memory idle, at the peak of the burst
// and 10 s after it.
//
//   bench_history_burst [history MB=100] [clients=20] [binary | env:NAME=VALUE ...]
//
// An env:NAME=VALUE argument puts that variable in the environment of the
// binaries named after it (say, heap settings to compare), until the next.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "testing/proc_status.h"

// Writes one JSONL history, then for each binary links it into a new app folder, spawns the binary
// on a loopback port and sends it blocking GETs while its resident memory is read from outside.
// start hands run a process that has already answered /health, or a pid of -1. run then measures
// in a fixed order, from idle through pages and single whole GETs to the burst, and the order
// matters because memory left by one phase is part of the next one's baseline. main gives each
// binary its own folder and merges the results into the exit code.
extern char** environ;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

// Names the session's folder in start and its URL in run, so both must use this one value.
constexpr const char* kSession = "123e4567-e89b-12d3-a456-426614174000";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A history of about `mb` MB as the program writes it: turns of a user's
// input and an agent's answer with one tool call and its result.
std::string writeHistory(const stdfs::path& path, double mb) {
  std::vector<eventlog::AgentMessage> messages;
  size_t bytes = 0;
  // The size is an estimate added up per turn, not measured: 100 MB is 104857600 bytes, and at
  // 5400 a turn the loop stops after 19419 turns, or 38838 messages.
  for (int i = 0; bytes < static_cast<size_t>(mb * 1024 * 1024); ++i) {
    eventlog::AgentMessage user;
    user.AgentName = std::string(eventlog::kUserAgentName);
    user.StartTime = user.EndTime = Time::FromUnix(1767225600 + i);
    // Multi-byte text and the characters < > & keep the history from being plain ASCII that needs
    // no special care in encoding.
    user.Events.push_back(
        {"text", "请检查第 " + std::to_string(i) + " 个文件 <摘要> & 结论", {}, {}});
    eventlog::AgentMessage agent;
    agent.AgentName = "coder";
    agent.RunPath = "team > coder";
    agent.StartTime = agent.EndTime = Time::FromUnix(1767225600 + i);
    agent.Events.push_back(
        {"text", std::string(1200, 'x') + " 中文说明 " + std::to_string(i), {}, {}});
    auto call = std::make_shared<eventlog::ToolCallRecord>();
    call->ID = "call_" + std::to_string(i);
    call->Name = call->DisplayName = "file_read";
    call->Arguments = R"({"path":"src/file_)" + std::to_string(i) + R"(.cpp","limit":400})";
    call->Result = std::string(3000, 'r');
    agent.Events.push_back({"tool_call", "", call, {}});
    // 1200 bytes of answer and 3000 of tool result are fixed; the other 1200 stand for the user's
    // message, keys and times. main prints the real file size.
    bytes += 5400;
    messages.push_back(std::move(user));
    messages.push_back(std::move(agent));
  }
  // An encoding or a write failure both come back as an empty path, which main treats as the end
  // of the run.
  auto text = eventlog::MarshalMessagesJSONL(messages);
  if (!text || !fs::AtomicWriteFile(path, *text)) return "";
  return path.string();
}

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for the backend to bind.
int freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// One GET on a connection of its own, the reply read to its end and
// dropped; its bytes, or -1 unless it was a 200.
long long get(int port, const std::string& target) {
  // The connect and write calls here throw on failure, and the handler turns that into -1. start
  // relies on it: a refused connection just means the backend is not listening yet.
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    // Connection: close is what ends the read loop below, since the server closes the socket after
    // its reply. On a kept-alive connection read_some would go on waiting for more.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    net::write(s, net::buffer(req));
    // One 1 MiB buffer is overwritten by each read, so a client never holds a whole reply, even
    // with many threads at once.
    std::vector<char> buf(1 << 20);
    long long total = 0;
    bool ok = false;
    boost::system::error_code ec;
    while (true) {
      size_t n = s.read_some(net::buffer(buf), ec);
      // The status is checked on the first read only, while total is still 0; "HTTP/1.1 200" is
      // exactly 12 bytes long.
      if (total == 0 && n >= 12) ok = std::memcmp(buf.data(), "HTTP/1.1 200", 12) == 0;
      // Header bytes are counted too, so the sizes printed are slightly above the body's.
      total += static_cast<long long>(n);
      if (ec) break;
    }
    return ok ? total : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// A pid of -1 means that no process is running; run goes on only with a pid above 0.
struct Backend {
  pid_t pid = -1;
  int port = 0;
  stdfs::path app;
};

// The session's files are put in place before the spawn, so the backend finds them from its first
// moment. Returns once /health answers, or with pid -1 if metadata, spawn or the wait fails.
Backend start(const std::string& exe, const stdfs::path& app, const std::string& history,
              const std::string& extra_env) {
  Backend b;
  b.app = app;
  stdfs::create_directories(app / "sessions" / kSession);
  eventlog::SessionMetadata m{kSession,
                              "大历史",
                              "completed",
                              "coder",
                              Time::FromUnix(1767225600),
                              Time::FromUnix(1767225600)};
  if (!eventlog::SaveMetadataToFile((app / "sessions" / kSession).string(), m)) return b;
  // A hard link gives every backend the same history without copying it. Both names must be on one
  // file system, which holds because the app folder and the history lie under the same root.
  stdfs::create_hard_link(history, app / "sessions" / kSession / "history.jsonl");
  b.port = freePort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VANTREL_APP_DIR=" + app.string());
  if (!extra_env.empty()) env.push_back(extra_env);
  // These pointers lead into the strings of env, so nothing may be added to env after this point:
  // a reallocation would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string flag = "--addr", addr = "127.0.0.1:" + std::to_string(b.port), bin = exe;
  std::vector<char*> args = {bin.data(), flag.data(), addr.data(), nullptr};
  std::string log = (app / "backend.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order counts: descriptor 1 is opened on the log first, then 2 is made a copy of it, so
  // both streams share one file and offset.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawn returns an error number and may leave the pid unspecified on failure, so it is set
  // back to -1 here.
  if (posix_spawn(&b.pid, exe.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) b.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (b.pid > 0 && get(b.port, "/health") < 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%s did not answer /health; its log is %s\n", exe.c_str(), log.c_str());
      ::kill(b.pid, SIGKILL);
      ::waitpid(b.pid, nullptr, 0);
      // Ends the loop, as its condition needs a pid above 0, and tells run that there is no
      // backend.
      b.pid = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return b;
}

int run(const std::string& exe, const std::string& extra_env, const std::string& history,
        int clients, const stdfs::path& root) {
  Backend b = start(exe, root / "app", history, extra_env);
  if (b.pid <= 0) return 1;
  const std::string whole = std::string("/api/vantrel/sessions/") + kSession;
  const std::string page = whole + "?limit=50";
  std::printf("%s%s%s\n", exe.c_str(), extra_env.empty() ? "" : " with ", extra_env.c_str());
  // Gives the process time to settle after start-up, as the idle figure is the base for the page
  // numbers and for the last ratio.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long idle = testing::RssKiB(b.pid);

  // The page the web UI asks for: the first one, then the median of ten.
  testing::PeakSampler page_peak(b.pid, std::chrono::milliseconds(20));
  auto t0 = Clock::now();
  long long page_bytes = get(b.port, page);
  double first_page = secondsSince(t0);
  std::vector<double> pages;
  for (int i = 0; i < 10; ++i) {
    t0 = Clock::now();
    if (get(b.port, page) < 0) return 1;
    pages.push_back(secondsSince(t0));
  }
  // Sorted for the median: with ten samples, index 5 is the upper of the two middle ones.
  std::sort(pages.begin(), pages.end());
  long after_pages = testing::RssKiB(b.pid), page_max = page_peak.Stop();
  std::printf(
      "  idle %.1f MiB\n  ?limit=50 (%lld bytes): first %.1f ms, then median %.1f ms; RSS after "
      "%.1f MiB (%+.1f over idle), peak %+.1f over idle\n",
      mib(idle), page_bytes, first_page * 1e3, pages[pages.size() / 2] * 1e3, mib(after_pages),
      mib(after_pages - idle), mib(page_max - idle));

  // One whole GET.
  const long before_whole = testing::RssKiB(b.pid);
  testing::PeakSampler whole_peak(b.pid, std::chrono::milliseconds(20));
  t0 = Clock::now();
  long long whole_bytes = get(b.port, whole);
  double whole_s = secondsSince(t0);
  long whole_max = whole_peak.Stop();
  // In MiB to match the sampler's figures: a peak of 150 MiB over the baseline for a 100 MiB file
  // prints as 1.50 x.
  const double file_mib = static_cast<double>(stdfs::file_size(history)) / (1024.0 * 1024.0);
  std::printf(
      "  whole GET (%.1f MB reply): %.3f s, peak %+.1f MiB over before it = %.2f x the file "
      "(%.1f MiB)\n",
      static_cast<double>(whole_bytes) / 1e6, whole_s, mib(whole_max - before_whole),
      mib(whole_max - before_whole) / file_mib, file_mib);
  if (whole_bytes < 0) return 1;

  // The same GETs one after another, then all at once.
  t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    if (get(b.port, whole) < 0) return 1;
  }
  double in_turn = secondsSince(t0);
  // Lets memory from the GETs in turn settle before the burst's own baseline is read.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long before_burst = testing::RssKiB(b.pid);
  testing::PeakSampler burst_peak(b.pid, std::chrono::milliseconds(20));
  std::atomic<int> failed{0};
  t0 = Clock::now();
  {
    // The threads are joined when this vector goes out of scope, so the closing brace waits for
    // every GET and the time taken after it covers the slowest.
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        if (get(b.port, whole) < 0) ++failed;
      });
    }
  }
  double at_once = secondsSince(t0);
  long burst_max = burst_peak.Stop();
  std::string quiet;
  long after = 0;
  // Each pass overwrites after, so it ends as the tenth reading, while quiet keeps all ten, cut to
  // whole MiB.
  for (int s = 1; s <= 10; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = testing::RssKiB(b.pid);
    quiet += " " + std::to_string(static_cast<int>(mib(after)));
  }
  // 20 GETs in 4.0 s one after another and 4.4 s at once print 1.10 x; 90 MiB after the burst over
  // 50 MiB idle prints 1.80 x. The temporary string with the failure count lives until the call
  // returns.
  std::printf(
      "  %d whole GETs: one after another %.2f s, all at once %.2f s (%.2f x; goal <= 1.2)%s\n"
      "  burst: RSS before %.1f MiB, peak %.1f MiB, 10 s after %.1f MiB = %.2f x idle (goal <= "
      "2)\n  each second after (MiB):%s\n",
      clients, in_turn, at_once, at_once / in_turn,
      failed ? (", " + std::to_string(failed.load()) + " failed").c_str() : "", mib(before_burst),
      mib(burst_max), mib(after), static_cast<double>(after) / static_cast<double>(idle),
      quiet.c_str());
  ::kill(b.pid, SIGTERM);
  ::waitpid(b.pid, nullptr, 0);
  // Removes only this backend's link to the history; the file under the root stays for the next
  // binary.
  stdfs::remove_all(b.app);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  double mb = argc > 1 ? std::atof(argv[1]) : 100;
  int clients = argc > 2 ? std::atoi(argv[2]) : 20;
  // The clamp keeps the range valid with fewer arguments: with argc 1 both ends are argv + 1 and
  // the list is empty.
  std::vector<std::string> binaries(argv + std::min(argc, 3), argv + argc);
  if (binaries.empty()) binaries.push_back(VANTREL_BINARY);
  auto root = stdfs::temp_directory_path() / ("bench_history_burst_" + std::to_string(::getpid()));
  stdfs::create_directories(root);
  std::string history = writeHistory(root / "history.jsonl", mb);
  if (history.empty()) return 1;
  std::printf("history of %.1f MB, %d clients\n",
              static_cast<double>(stdfs::file_size(history)) / 1e6, clients);
  int rc = 0, n = 0;
  std::string extra_env;
  for (const auto& arg : binaries) {
    if (arg.starts_with("env:")) {
      // Replaces the earlier setting and does not add to it: after env:A=1 x env:B=2 y, y runs
      // with B=2 alone. A bare env: clears it.
      extra_env = arg.substr(4);
      continue;
    }
    // A failed binary makes the exit code nonzero but the others still run. The counter gives each
    // a folder of its own, 0, 1 and so on, which the hard link needs, as it fails on an existing
    // name.
    rc |= run(arg, extra_env, history, clients, root.string() + "/" + std::to_string(n++));
  }
  stdfs::remove_all(root);
  return rc;
}
