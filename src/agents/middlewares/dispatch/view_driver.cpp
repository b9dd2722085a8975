// Test-only program: opts in to the terminal view (unless told not to) and
// feeds it a scripted progress queue from a fixture file, then prints the
// view's result.
//
// Fixture lines:
//   task <description>               one sub-task (\e, \n and \t are decoded)
//   <delay ms> <index> <type> [text]  one record after the delay
//   burst <count> <index> <type> [text]  count records at once
//   release                          waits until the file of --release exists
// The queue closes after the last line.
//
// With --real <n>, it runs a real dispatch_tasks of n sub-tasks instead, over
// a scripted model that blocks every sub-agent until it is cancelled, and
// prints every sub-task's status and error.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agents/middlewares/dispatch/dispatch.h"
#include "agents/middlewares/dispatch/internal.h"
#include "testing/scripted_model.h"
#include "tools/approval/approval.h"

namespace dispatch = vantrel::agents::middlewares::dispatch;

namespace {

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'e'   ? '\x1b'
             : c == 'n' ? '\n'
             : c == 't' ? '\t'
             : c == 'a' ? '\a'
             : c == 'r' ? '\r'
                        : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string g_release;

struct step {
  bool release = false;
  int delay_ms = 0;
  int count = 1;
  dispatch::viewEvent ev;
};

struct script {
  std::vector<dispatch::taskItem> tasks;
  std::vector<step> steps;
};

bool load(const char* path, script& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string first;
    ls >> first;
    if (first == "task") {
      std::string rest;
      std::getline(ls, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      out.tasks.push_back({decode(rest)});
      continue;
    }
    step s;
    if (first == "release") {
      s.release = true;
      out.steps.push_back(std::move(s));
      continue;
    }
    if (first == "burst") {
      ls >> s.count;
    } else {
      s.delay_ms = std::stoi(first);
    }
    ls >> s.ev.TaskIndex >> s.ev.Type;
    std::string rest;
    std::getline(ls, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    s.ev.Content = decode(rest);
    out.steps.push_back(std::move(s));
  }
  return true;
}

// One dispatch: a feeder plays the script into the queue while the view runs.
bool play(const script& sc, size_t& left) {
  dispatch::ProgressQueue queue(sc.tasks.size());
  std::atomic<bool> cancelled{false};
  std::thread feeder([&] {
    for (const auto& s : sc.steps) {
      if (s.release) {
        while (!cancelled && !std::ifstream(g_release))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.delay_ms);
      while (!cancelled && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (cancelled) break;
      for (int i = 0; i < s.count; ++i) dispatch::sendEvent(queue, s.ev);
    }
    queue.Close();
  });
  bool result = dispatch::runDispatchView(sc.tasks, queue);
  if (result) cancelled = true;
  feeder.join();
  left = queue.Size();
  return result;
}

int runReal(int n) {
  namespace ts = vantrel::testing;
  std::vector<ts::ScriptStep> script;
  for (int i = 0; i < n; ++i) script.push_back(ts::BlockingStep());
  dispatch::Config cfg;
  cfg.Model = std::make_shared<ts::ScriptedModel>(std::move(script));
  cfg.MaxConcurrency = n;
  auto hooks = dispatch::New(vantrel::Context{}, &cfg);
  if (!hooks) return 2;
  auto m = std::static_pointer_cast<dispatch::middleware>(*hooks);
  dispatch::dispatchInput in;
  for (int i = 0; i < n; ++i) in.Tasks.push_back({fmt::format("等待取消的子任务 {}", i)});
  vantrel::Context ctx = vantrel::tools::approval::WithRegistry(
      vantrel::Context{}, vantrel::tools::approval::NewAutoApproveRegistry());
  auto out = m->executeTasks(ctx, in);
  if (!out) {
    std::fprintf(stderr, "dispatch failed: %s\n", out.error().Message().c_str());
    return 1;
  }
  auto j = vantrel::ParseJSON(*out);
  std::string report;
  if (j) {
    for (const auto& r : (*j)["results"])
      report += fmt::format("task {}: {} {}\n", r["task_index"].get<int>(),
                            r["status"].get<std::string>(), r.value("error", std::string()));
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool opt_in = true;
  int copies = 1;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--real" && i + 1 < argc) {
      dispatch::EnableTerminalView();
      return runReal(std::atoi(argv[i + 1]));
    }
    if (a == "--no-opt-in") {
      opt_in = false;
    } else if (a == "--release" && i + 1 < argc) {
      g_release = argv[++i];
    } else if (a == "--twice") {
      copies = 2;
    } else {
      path = argv[i];
    }
  }
  script sc;
  if (!path || !load(path, sc)) {
    std::fprintf(stderr, "usage: %s [--no-opt-in] [--twice] [--release <file>] <fixture>\n",
                 argv[0]);
    return 2;
  }
  if (opt_in) dispatch::EnableTerminalView();
  std::vector<std::thread> others;
  std::vector<int> results(copies, 0);
  std::vector<size_t> lefts(copies, 0);
  for (int c = 1; c < copies; ++c) {
    others.emplace_back([&, c] { results[c] = play(sc, lefts[c]); });
  }
  results[0] = play(sc, lefts[0]);
  for (auto& t : others) t.join();
  std::string report;
  for (int c = 0; c < copies; ++c)
    report +=
        fmt::format("view result: {} left: {}\n", results[c] ? "cancelled" : "false", lefts[c]);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
