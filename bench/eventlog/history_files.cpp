// Load and save of a large history.jsonl, the save of one more turn onto it,
// and listing many sessions with and without large histories beside their
// metadata, alone and from many callers at once. Prints sizes and rates.
//
//   bench_eventlog [history MB, default 100] [sessions, default 1000]
//                  [listed sessions, default 2000] [listing callers, default 64]
//   bench_eventlog --write <path> [history MB]   (the large history alone)
//   bench_eventlog --load <path>                 (one load in this process)
//   bench_eventlog --load-untuned <path>         (the same on the heap's own defaults)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "testing/proc_status.h"

namespace stdfs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb(uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One turn: the user's input, the agent's text and one tool call with its
// arguments and result, about 5 KB of history.
void recordTurn(eventlog::HistoryRecorder& r, int n) {
  r.RecordUserInput("请检查第 " + std::to_string(n) + " 个文件，并写出 <摘要> & 结论", {});
  qlevent::Event msg;
  msg.Type = "message";
  msg.AgentName = "coder";
  msg.RunPath = "team > coder";
  msg.Content = std::string(1200, 'x') + " 中文说明 " + std::to_string(n);
  qlevent::MessageToolCall call;
  call.index = 0;
  call.id = "call_" + std::to_string(n);
  call.function.name = "file_read";
  call.function.arguments = R"({"path":"src/file_)" + std::to_string(n) + R"(.cpp","limit":400})";
  msg.ToolCalls = {call};
  msg.ToolCallRefs = {{0, "tool|msg:" + std::to_string(n) + "|coder|team > coder|idx:0"}};
  r.RecordEvent(msg);
  qlevent::Event res;
  res.Type = "tool_result";
  res.AgentName = "coder";
  res.RunPath = "team > coder";
  res.ToolCallRef = msg.ToolCallRefs[0];
  res.Content = std::string(3000, 'r') + "\n\"quoted\"\tline\n";
  r.RecordEvent(res);
}

double millisSince(Clock::time_point start) { return secondsSince(start) * 1000.0; }

// Callers listing the sessions folder in a loop for a while: calls per
// second over all of them and the 99th percentile of one call.
void concurrentListing(const stdfs::path& dir, int callers, double seconds) {
  std::vector<std::vector<double>> per(callers);
  std::atomic<bool> stop{false};
  std::atomic<size_t> listed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto s = Clock::now();
        auto list = eventlog::ListSessionsFromDir(dir.string());
        per[t].push_back(millisSince(s));
        if (list) listed.store(list->size(), std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = secondsSince(start);
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  std::printf(
      "list %zu sessions, %d callers at once: %.0f calls/s, p50 %.2f ms, p99 %.2f ms "
      "(%zu calls in %.1f s)\n",
      listed.load(), callers, all.size() / elapsed, all[all.size() / 2],
      all[std::min(all.size() - 1, all.size() * 99 / 100)], all.size(), elapsed);
}

// What one load in a fresh process costs, beside reading the same file there.
struct ColdLoad {
  double load_s = -1, read_s = -1;
  long rss_kib = -1;     // resident after the load
  long faults = -1;      // page faults the load took
  double cpu_s = -1;     // processor time of the load, which waits on no other process
  double queued_s = -1;  // time the load was ready to run but waited for a processor
};

// Seconds this thread has waited for a processor so far (0 where the kernel
// does not tell).
double queuedSeconds() {
  unsigned long long run = 0, wait = 0;
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return 0;
  int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return got == 2 ? static_cast<double>(wait) / 1e9 : 0;
}

long minorFaults() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double cpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The bytes of the file read through one buffer, as a plain copy costs.
double plainRead(const std::string& path, size_t* total) {
  auto t0 = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::string buf(1 << 20, '\0');
  *total = 0;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) *total += n;
  std::fclose(f);
  return secondsSince(t0);
}

// On a thread of its own, as the server loads a history on a request's
// thread (whose memory may come from another heap than the main thread's).
ColdLoad coldLoad(const std::string& path) {
  ColdLoad c;
  eventlog::HistoryRecorder r;
  long faults = minorFaults();
  double cpu = cpuSeconds();
  std::thread([&] {
    double queued = queuedSeconds();
    auto t0 = Clock::now();
    if (auto st = r.LoadFromFile(path); !st) {
      std::fprintf(stderr, "load failed: %s\n", st.error().Message().c_str());
      return;
    }
    c.load_s = secondsSince(t0);
    c.queued_s = queuedSeconds() - queued;
  }).join();
  if (c.load_s < 0) return c;
  c.cpu_s = cpuSeconds() - cpu;
  c.faults = minorFaults() - faults;
  c.rss_kib = testing::StatusKiB("VmRSS:");
  size_t total = 0;
  c.read_s = plainRead(path, &total);
  return c;
}

// jemalloc's own defaults, in place of the program's settings.
constexpr const char* kHeapDefaults =
    "MALLOC_CONF=background_thread:false,dirty_decay_ms:10000,muzzy_decay_ms:0,"
    "metadata_thp:disabled";

// The same in a child of this program, whose allocator starts empty.
ColdLoad coldLoadInChild(const char* self, const std::string& path, bool tuned) {
  ColdLoad c;
  // The heap's own defaults override the program's settings (MALLOC_CONF
  // comes after them); --load-untuned only names the run.
  std::string cmd = (tuned ? std::string() : std::string(kHeapDefaults) + " ") + "'" +
                    std::string(self) + (tuned ? "' --load '" : "' --load-untuned '") + path + "'";
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf %ld %ld %lf %lf", &c.load_s, &c.read_s, &c.rss_kib, &c.faults,
                    &c.cpu_s, &c.queued_s) != 6) {
      c.load_s = -1;
    }
    ::pclose(p);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  bool untuned = argc == 3 && std::string(argv[1]) == "--load-untuned";
  // A load in a process of its own: memory fresh from the system.
  if (argc == 3 && (untuned || std::string(argv[1]) == "--load")) {
    ColdLoad c = coldLoad(argv[2]);
    if (c.load_s < 0) return 1;
    std::printf("%.6f %.6f %ld %ld %.6f %.6f\n", c.load_s, c.read_s, c.rss_kib, c.faults, c.cpu_s,
                c.queued_s);
    return 0;
  }
  // Only the large history, written to the path given, for loads run by hand.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--write") {
    eventlog::HistoryRecorder rec;
    double mbs = argc == 4 ? std::atof(argv[3]) : 100.0;
    int turns = static_cast<int>(mbs * 1024 * 1024 / 5400) + 1;
    for (int i = 0; i < turns; ++i) recordTurn(rec, i);
    rec.FinalizeCurrent();
    return rec.SaveToFile(argv[2]) ? 0 : 1;
  }
  double target_mb = argc > 1 ? std::atof(argv[1]) : 100.0;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
  int listed_sessions = argc > 3 ? std::atoi(argv[3]) : 2000;
  int callers = argc > 4 ? std::atoi(argv[4]) : 64;
  auto root = stdfs::temp_directory_path() / ("bench_eventlog_" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root);

  // ---- load and save of one large history ----
  eventlog::HistoryRecorder rec;
  int turns = static_cast<int>(target_mb * 1024 * 1024 / 5400) + 1;
  for (int i = 0; i < turns; ++i) recordTurn(rec, i);
  rec.FinalizeCurrent();
  std::string path = (root / "big" / "history.jsonl").string();

  auto t0 = Clock::now();
  if (auto st = rec.SaveToFile(path); !st) {
    std::fprintf(stderr, "save failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  double save_s = secondsSince(t0);
  uintmax_t size = stdfs::file_size(path);

  eventlog::HistoryRecorder loaded;
  t0 = Clock::now();
  if (auto st = loaded.LoadFromFile(path); !st) {
    std::fprintf(stderr, "load failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  double load_s = secondsSince(t0);
  size_t loaded_messages = loaded.GetMessages().size();

  // Once more, into memory the first load gave back: without the cost of
  // fresh pages from the system, which is large on some virtual machines.
  double reload_s = 0;
  {
    auto warm = std::make_unique<eventlog::HistoryRecorder>();
    if (auto st = warm->LoadFromFile(path); !st) return 1;
    warm.reset();
    warm = std::make_unique<eventlog::HistoryRecorder>();
    t0 = Clock::now();
    if (auto st = warm->LoadFromFile(path); !st) return 1;
    reload_s = secondsSince(t0);
  }

  size_t total = 0;
  double read_s = plainRead(path, &total);

  std::printf("history.jsonl: %.1f MB, %zu messages\n", mb(size), loaded_messages);
  std::printf("  save: %.3f s (%.1f MB/s)\n", save_s, mb(size) / save_s);
  std::printf("  load: %.3f s (%.1f MB/s)\n", load_s, mb(size) / load_s);
  std::printf("  load into reused memory: %.3f s (%.1f MB/s)\n", reload_s, mb(size) / reload_s);
  std::printf("  plain read: %.3f s (%.1f MB/s, %zu bytes)\n", read_s, mb(total) / read_s, total);
  // The goal's measure: a load in a fresh process beside a plain read of the
  // file there; the median of five children. "Cold" is the process: its
  // heap starts empty, so every decoded text lands on pages new to it. The
  // file stays in the page cache (only root could drop it), for both sides.
  std::printf(
      "  cold = a fresh process (empty heap) loading on a thread of its own, as the server "
      "does; the file is in the page cache for the load and the read alike\n");
  // The program's heap settings, then the heap's own defaults, a
  // child of each in turn.
  std::vector<ColdLoad> cold, untuned_cold;
  // Five of each: on a virtual machine a load costs up to three times more
  // when its memory is new to the machine, not only to the process.
  constexpr int kColdLoads = 5;
  for (int i = 0; i < kColdLoads; ++i) {
    ColdLoad c = coldLoadInChild(argv[0], path, true);
    ColdLoad u = coldLoadInChild(argv[0], path, false);
    if (c.load_s < 0 || u.load_s < 0) {
      std::fprintf(stderr, "load in a fresh process failed\n");
      return 1;
    }
    cold.push_back(c);
    untuned_cold.push_back(u);
  }
  auto byLoad = [](const ColdLoad& a, const ColdLoad& b) { return a.load_s < b.load_s; };
  std::sort(cold.begin(), cold.end(), byLoad);
  std::sort(untuned_cold.begin(), untuned_cold.end(), byLoad);
  for (const auto* set : {&cold, &untuned_cold}) {
    for (const ColdLoad& c : *set) {
      std::printf(
          "  load in a fresh process%s: %.3f s (%.3f s of processor, %.3f s waiting for one) "
          "beside a plain read there of %.3f s (%.1f x), RSS after load %.1f MB, %ld page "
          "faults\n",
          set == &cold ? "" : " on the heap's defaults", c.load_s, c.cpu_s, c.queued_s, c.read_s,
          c.load_s / c.read_s, c.rss_kib / 1024.0, c.faults);
    }
  }
  const ColdLoad& median = cold[kColdLoads / 2];
  std::printf(
      "  cold load, median of %d: %.3f s = %.1f x the plain read (%.3f s on the heap's "
      "defaults); goal <= 0.250 s: %s\n",
      kColdLoads, median.load_s, median.load_s / median.read_s, untuned_cold[kColdLoads / 2].load_s,
      median.load_s <= 0.25 ? "met" : "not met");
  // On a shared machine most of a slow run is spent queued behind others.
  std::printf("  the same less its wait for a processor: %.3f s (%s)\n",
              median.load_s - median.queued_s,
              median.load_s - median.queued_s <= 0.25 ? "within the goal" : "over the goal");

  // ---- one more turn onto the large history ----
  // Each turn is saved to the file the recorder loaded; the first recorder
  // writing its (as large) history to a new file beside it, which is what
  // every save cost before appends, is the comparison.
  // The two kinds apart, so that one's syncs don't wait on the other's.
  std::vector<double> turn_ms, full_ms;
  for (int i = 0; i < 5; ++i) {
    recordTurn(loaded, turns + i);
    loaded.FinalizeCurrent();
    t0 = Clock::now();
    if (auto st = loaded.SaveToFile(path); !st) {
      std::fprintf(stderr, "save failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    turn_ms.push_back(millisSince(t0));
  }
  for (int i = 0; i < 5; ++i) {
    std::string fresh = (root / ("full-" + std::to_string(i)) / "history.jsonl").string();
    t0 = Clock::now();
    if (auto st = rec.SaveToFile(fresh); !st) return 1;
    full_ms.push_back(millisSince(t0));
  }
  for (int i = 0; i < 5; ++i) stdfs::remove_all(root / ("full-" + std::to_string(i)));
  std::sort(turn_ms.begin(), turn_ms.end());
  std::sort(full_ms.begin(), full_ms.end());
  std::printf("  save of one more turn onto %.1f MB: median %.2f ms, max %.2f ms (5 turns)\n",
              mb(stdfs::file_size(path)), turn_ms[2], turn_ms[4]);
  std::printf("  whole history written anew: median %.1f ms, max %.1f ms (5 saves)\n", full_ms[2],
              full_ms[4]);

  // ---- listing sessions ----
  auto listing = [&](const stdfs::path& dir, const char* label) {
    uintmax_t bytes = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
    auto start = Clock::now();
    auto list = eventlog::ListSessionsFromDir(dir.string());
    double s = secondsSince(start);
    std::printf("list %zu sessions %s (folder %.1f MB): %.2f ms\n", list ? list->size() : 0, label,
                mb(bytes), s * 1000);
  };
  eventlog::HistoryRecorder small;
  for (int i = 0; i < 20; ++i) recordTurn(small, i);
  small.FinalizeCurrent();
  for (const char* kind : {"bare", "with"}) {
    auto dir = root / (std::string("sessions_") + kind);
    for (int i = 0; i < sessions; ++i) {
      auto sdir = dir / ("session-" + std::to_string(i));
      eventlog::SessionMetadata m{
          "session-" + std::to_string(i), "标题", "completed", "", Time::FromUnix(1767225600 + i),
          Time::FromUnix(1767225600 + i)};
      (void)eventlog::SaveMetadataToFile(sdir.string(), m);
      if (std::string(kind) == "with") (void)small.SaveToFile((sdir / "history.jsonl").string());
    }
    listing(dir, std::string(kind) == "bare" ? "with metadata only" : "with ~100 KB histories");
  }

  // ---- many callers listing at once ----
  {
    auto dir = root / "sessions_listed";
    for (int i = 0; i < listed_sessions; ++i) {
      std::string id = "session-" + std::to_string(i);
      eventlog::SessionMetadata m{
          id,      "标题 " + std::to_string(i),    "completed",
          "coder", Time::FromUnix(1767225600 + i), Time::FromUnix(1767225600 + i)};
      (void)eventlog::SaveMetadataToFile((dir / id).string(), m);
    }
    concurrentListing(dir, 1, 2.0);
    concurrentListing(dir, callers, 5.0);
  }
  stdfs::remove_all(root);
  return 0;
}
