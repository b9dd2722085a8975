// Test programs in a real terminal: a tmux server of their own per pane,
// the pane's screen and scrollback read back, and scratch files per run.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "platform/process/process.h"

namespace vantrel::tui::tmuxtest {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A code of -1 with no output stands for a program that could not be run.
struct spawned {
  int code = -1;
  std::string out;
};

// Runs argv with standard output into a pipe.
inline spawned spawnCapture(const std::vector<std::string>& argv) {
  auto r = platform::process::Run(Context::Background(), {.argv = argv});
  if (!r) return {};
  const auto& st = r->status;
  // A death by signal is reported the way shells do it: signal 9 gives 137.
  return {st.signal != 0 ? 128 + st.signal : st.code, std::move(r->stdout_text)};
}

// Splits captured text into lines without their trailing spaces. Blank lines inside the text are
// kept as empty strings, so an index still matches the screen row.
inline std::vector<std::string> screenLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out.push_back(l);
  }
  return out;
}

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Files of one run of the driver, removed afterwards.
class scratch {
 public:
  scratch() {
    // The process id separates test programs running at the same time, and the counter separates
    // the instances within one program.
    static std::atomic<int> counter{0};
    dir_ = stdfs::temp_directory_path() /
           ("vantrel-preview-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    stdfs::create_directories(dir_);
  }
  ~scratch() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program if it left a destructor.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is closed at the end of this statement, so the returned path names a complete
    // file.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // The driver's report once it is complete; empty after the limit.
  std::string waitReport(std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    // Reads the whole file again every 50 ms. A file that does not exist yet reads as empty, and
    // "done\n" must be the last thing the driver writes, or a partial report would be returned.
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(path("report"));
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("done\n") != std::string::npos) return ss.str();
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

 private:
  stdfs::path dir_;
};

class tmuxPane {
 public:
  // history: lines of scrollback the pane keeps (tmux's default otherwise).
  explicit tmuxPane(const std::string& command, int columns = 80, int rows = 24, int history = 0) {
    static std::atomic<int> counter{0};
    name_ = "vantrel-preview-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // An empty configuration file keeps the user's own tmux settings out of the test.
    std::vector<std::string> args = {"-f", "/dev/null"};
    // tmux applies history-limit only to panes created afterwards, so the option is set before
    // new-session, in the same invocation. The ";" arguments separate the commands.
    if (history > 0)
      args.insert(args.end(), {"start-server", ";", "set-option", "-g", "history-limit",
                               std::to_string(history), ";"});
    args.insert(args.end(), {"new-session", "-d", "-x", std::to_string(columns), "-y",
                             std::to_string(rows), command});
    started_ = tmux(args).code == 0;
    // The socket path is asked for while the server runs, so that the destructor can remove the
    // file after killing it.
    if (started_) socket_ = tmux({"display", "-p", "#{socket_path}"}).out;
    while (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
  }
  ~tmuxPane() {
    tmux({"kill-server"});
    std::error_code ec;
    if (!socket_.empty()) stdfs::remove(socket_, ec);
  }
  bool started() const { return started_; }
  spawned tmux(std::vector<std::string> args) {
    // Each command names this pane's own server, so the user's tmux sessions are not touched.
    args.insert(args.begin(), {"tmux", "-L", name_});
    return spawnCapture(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p"}).out; }
  // The scrollback and the screen together.
  std::string history() { return tmux({"capture-pane", "-p", "-S", "-"}).out; }
  // The title comes back with the line feed that tmux prints after it.
  std::string title(const std::string& target = "") {
    std::vector<std::string> args = {"display", "-p"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    args.push_back("#{pane_title}");
    return tmux(args).out;
  }
  // Polls until pred accepts the screen. After 60 seconds it returns the last screen seen, not an
  // empty string, so the caller must check the text itself.
  template <class P>
  std::string waitScreen(P pred) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::string s;
    while (std::chrono::steady_clock::now() < until) {
      s = screen();
      if (pred(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

 private:
  std::string name_, socket_;
  bool started_ = false;
};

}  // namespace vantrel::tui::tmuxtest
