// The terminal view: its model directly, and the whole program under tmux
// servers of the tests' own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agents/middlewares/dispatch/internal.h"
#include "agents/middlewares/dispatch/view_model.h"
#include "platform/process/process.h"
#include "qlevent/event.h"
#include "testing/source_dir.h"
#include "testing/temp_dir.h"

namespace vantrel::agents::middlewares::dispatch {
namespace {

namespace stdfs = std::filesystem;
namespace term = platform::term;
using namespace std::chrono_literals;

// ---- the model ----

dispatchModel threeCards() { return newDispatchModel({{"甲"}, {"乙"}, {"丙"}}); }

TEST(ViewModel, KeysSelectExpandScrollAndQuit) {
  struct step {
    const char* key;  // key text, or its name when it types nothing
    int cursor, expanded, scroll;
    bool quits;
  };
  auto key = [](const std::string& k) {
    return k.size() == 1 ? term::Key{k, k} : term::Key{k, ""};
  };
  dispatchModel m = threeCards();
  m.tasks[0].content = "1\n2\n3";
  const step steps[] = {
      {"k", 0, -1, 0, false},    {"up", 0, -1, 0, false},    {"j", 1, -1, 0, false},
      {"down", 2, -1, 0, false}, {"j", 2, -1, 0, false},     {"k", 1, -1, 0, false},
      {"q", 1, -1, 0, false},    {"esc", 1, -1, 0, false},   {"enter", 1, 1, 0, false},
      {"j", 1, 1, 1, false},     {"down", 1, 1, 2, false},   {"j", 1, 1, 3, false},
      {"up", 1, 1, 2, false},    {"k", 1, 1, 1, false},      {"k", 1, 1, 0, false},
      {"k", 1, 1, 0, false},     {"j", 1, 1, 1, false},      {"esc", 1, -1, 0, false},
      {"enter", 1, 1, 0, false}, {"enter", 1, -1, 0, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(m.handleKey(key(s.key)), s.quits) << s.key;
    EXPECT_EQ(m.cursor, s.cursor) << s.key;
    EXPECT_EQ(m.expanded, s.expanded) << s.key;
    EXPECT_EQ(m.scrollY, s.scroll) << s.key;
  }
  EXPECT_FALSE(m.cancelled);

  // Once all is done, q and esc quit; esc with a card open only collapses it.
  m.allDone = true;
  EXPECT_TRUE(m.handleKey(key("q")));
  m.handleKey(key("enter"));
  EXPECT_FALSE(m.handleKey(key("esc")));
  EXPECT_TRUE(m.handleKey(key("esc")));
  EXPECT_FALSE(m.cancelled);

  // ctrl+c quits at any time and reports the cancellation; a space is named.
  dispatchModel busy = threeCards();
  EXPECT_FALSE(busy.handleKey({"space", " "}));
  EXPECT_TRUE(busy.handleKey({"ctrl+c", ""}));
  EXPECT_TRUE(busy.cancelled);
}

TEST(ViewModel, RecordsMoveTheCards) {
  dispatchModel m = threeCards();
  for (const viewEvent& ev : std::vector<viewEvent>{{0, "start", ""},
                                                    {0, "op", "a()"},
                                                    {0, "content", "半"},
                                                    {0, "content", "句"},
                                                    {1, "start", ""},
                                                    {1, "error", "炸了"},
                                                    {2, "timeout", ""},
                                                    {7, "done", ""},
                                                    {-1, "start", ""},
                                                    {0, "unknown", "x"},
                                                    {0, "done", ""}}) {
    m.applyEvent(ev);
  }
  EXPECT_EQ(m.tasks[0].status, "done");
  EXPECT_EQ(m.tasks[0].operations, std::vector<std::string>{"a()"});
  EXPECT_EQ(m.tasks[0].content, "半句");
  EXPECT_EQ(m.tasks[1].status, "error");
  EXPECT_EQ(m.tasks[1].content, "\n错误: 炸了");
  EXPECT_EQ(m.tasks[2].status, "timeout");
  // Colours and icons of every status.
  const std::map<std::string, std::pair<int, std::string>> looks = {
      {"done", {2, "✓"}},    {"error", {1, "✗"}},   {"timeout", {1, "T"}},
      {"running", {3, "◐"}}, {"waiting", {8, "○"}}, {"odd", {8, "?"}}};
  for (const auto& [status, look] : looks) {
    EXPECT_EQ(statusColor(status), look.first) << status;
    EXPECT_EQ(statusIcon(status), look.second) << status;
  }
  // The selected card's border is cyan, the others take their status colour.
  EXPECT_EQ(m.cardBorderColor(0), 6);
  EXPECT_EQ(m.cardBorderColor(1), 1);
}

// ---- under tmux ----

struct ran {
  int code = -1;
  std::string out;
};

// Runs argv, standard output into a pipe.
ran run(const std::vector<std::string>& argv) {
  auto r = platform::process::Run(Context::Background(), {.argv = argv});
  if (!r) return {};
  const auto& st = r->status;
  return {st.signal != 0 ? 128 + st.signal : st.code, std::move(r->stdout_text)};
}

std::string fixture(const std::string& name) {
  return (vantrel::testing::SourceDir() / "testdata" / name).string();
}

// A screen as capture-pane gives it, trailing blanks of lines and of the
// screen dropped.
std::string tidy(const std::string& screen) {
  std::istringstream in(screen);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    lines.push_back(l);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const auto& x : lines) out += x + "\n";
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Tmux {
 public:
  Tmux(const std::string& command, int width = 100, int height = 40) {
    static std::atomic<int> counter{0};
    name_ = "vantrel-view-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // The pane stays after the program ends so its last screen can be read.
    ran r = tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y",
                  std::to_string(height), "sh -c '" + command + "; sleep 600'"});
    started_ = r.code == 0;
    if (started_) socket_ = tidy(tmux({"display", "-p", "#{socket_path}"}).out);
    while (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
  }
  ~Tmux() {
    tmux({"kill-server"});
    // The server leaves its socket file behind.
    std::error_code ec;
    if (!socket_.empty()) stdfs::remove(socket_, ec);
  }
  bool started() const { return started_; }

  ran tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", name_});
    return run(args);
  }
  std::string Screen() { return tidy(tmux({"capture-pane", "-p"}).out); }
  void Keys(const std::string& key) { tmux({"send-keys", key}); }
  int PanePid() { return std::atoi(tmux({"display", "-p", "#{pane_pid}"}).out.c_str()); }

  // Polls the screen until pred holds, for at most 30 s; the last screen.
  template <class P>
  std::string WaitFor(P pred) {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::string s;
    while (std::chrono::steady_clock::now() < until) {
      s = Screen();
      if (pred(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }
  std::string WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Waits for the golden screen (VANTREL_UPDATE_GOLDEN=1 writes it instead,
  // once the marker shows).
  void ExpectGolden(const std::string& name, const std::string& marker) {
    std::string path = fixture(name);
    if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
      std::ofstream(path) << WaitForText(marker);
      return;
    }
    std::string want = readFile(path);
    EXPECT_EQ(WaitFor([&](const std::string& s) { return s == want; }), want) << name;
  }

 private:
  std::string name_;
  std::string socket_;
  bool started_ = false;
};

std::string driver() { return VANTREL_VIEW_DRIVER; }

// The file whose appearance lets a fixture's "release" step go on.
class Release {
 public:
  std::string arg() const { return " --release " + path_ + " "; }
  const std::string& path() const { return path_; }
  void Now() { std::ofstream(path_) << "go"; }

 private:
  vantrel::testing::TempDir dir_{"view-release"};
  std::string path_ = dir_ / "release";
};

bool haveTmux() { return run({"tmux", "-V"}).code == 0; }

#define REQUIRE_TMUX() \
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed"

TEST(ViewScreen, CollapsedListKeysAndAutoExit) {
  REQUIRE_TMUX();
  Release release;
  Tmux t(driver() + release.arg() + fixture("list.txt"));
  ASSERT_TRUE(t.started());
  t.ExpectGolden("list.screen", "✗ 子任务-1");
  // The palette numbers: bold cyan title, green and red icons, grey operations.
  std::string coloured = t.tmux({"capture-pane", "-p", "-e"}).out;
  for (const char* seq : {"\x1b[1m\x1b[36m并行分发", "\x1b[32m✓", "\x1b[31m✗", "\x1b[90m  fetch"}) {
    EXPECT_NE(coloured.find(seq), std::string::npos) << seq;
  }
  t.Keys("j");
  t.ExpectGolden("list_second.screen", "▶ ✗");
  t.Keys("Down");
  t.WaitForText("▶ ○ 子任务-2");
  t.Keys("k");
  t.Keys("Up");
  t.WaitForText("▶ ✓ 子任务-0");
  // q and esc before the end change nothing.
  t.Keys("q");
  t.Keys("Escape");
  t.Keys("Enter");
  t.ExpectGolden("list_expanded.screen", "操作记录:");
  t.Keys("Escape");
  t.WaitForText("▶ ✓ 子任务-0");
  EXPECT_EQ(t.Screen().find("view result"), std::string::npos);
  // Now the third task starts and the queue closes; the view quits 1.5 s
  // later by itself, without hints.
  release.Now();
  std::string last = t.WaitForText("view result: false left: 0");
  EXPECT_NE(last.find("◐ 子任务-2"), std::string::npos) << last;
  EXPECT_EQ(last.find("↑↓"), std::string::npos) << last;
}

TEST(ViewScreen, ExpandedCardScrollsFifteenLines) {
  REQUIRE_TMUX();
  Release release;
  Tmux t(driver() + release.arg() + fixture("long.txt"));
  ASSERT_TRUE(t.started());
  t.WaitForText("write(r.md)");
  t.Keys("Enter");
  t.ExpectGolden("long_expanded.screen", "还有 5 行");
  for (int i = 0; i < 3; ++i) t.Keys("j");
  t.Keys("Down");
  std::string s = t.WaitForText("还有 1 行");
  EXPECT_NE(s.find("│ 第 5 行"), std::string::npos) << s;
  // Past the last line the view holds at it.
  for (int i = 0; i < 30; ++i) t.Keys("j");
  s = t.WaitFor([](const std::string& x) {
    return x.find("│ 第 20 行") != std::string::npos && x.find("│ 第 19 行") == std::string::npos;
  });
  EXPECT_EQ(s.find("还有"), std::string::npos) << s;
  t.Keys("Escape");
  t.WaitForText("▶ ◐ 子任务-0");
  release.Now();
  t.WaitForText("view result: false left: 0");
}

TEST(ViewScreen, NarrowPaneDrawsEightyColumnsAndResizeRedraws) {
  REQUIRE_TMUX();
  Release release;
  Tmux t(driver() + release.arg() + fixture("list.txt"), 30, 40);
  ASSERT_TRUE(t.started());
  t.ExpectGolden("narrow.screen", "✗ 子任务-1");
  t.tmux({"resize-window", "-x", "60"});
  t.ExpectGolden("resized.screen", "╭────────────────────────────────────────────────────╮");
  release.Now();
  t.WaitForText("view result: false left: 0");
}

TEST(ViewScreen, WideCharactersAndControlsInDescriptions) {
  REQUIRE_TMUX();
  Release release;
  Tmux t(driver() + release.arg() + fixture("wide.txt"));
  ASSERT_TRUE(t.started());
  // The escape sequences are shown as the harmless text left of them: no
  // colour, no title, no cleared screen, no cursor moved.
  t.ExpectGolden("wide.screen", "上移");
  std::string title = t.tmux({"display", "-p", "#{pane_title}"}).out;
  EXPECT_EQ(title.find("title"), std::string::npos) << title;
  release.Now();
  t.WaitForText("view result: false left: 0");
}

TEST(ViewScreen, CtrlCQuitsAndReportsTheCancellation) {
  REQUIRE_TMUX();
  Release release;
  Tmux t("stty -a > " + release.path() + ".before; " + driver() + release.arg() +
         fixture("list.txt") + "; stty -a > " + release.path() + ".after");
  ASSERT_TRUE(t.started());
  t.WaitForText("✗ 子任务-1");
  t.Keys("C-c");
  std::string s = t.WaitForText("view result: cancelled");
  EXPECT_EQ(s.find("↑↓"), std::string::npos) << s;
  t.WaitFor([&](const std::string&) { return stdfs::exists(release.path() + ".after"); });
  std::this_thread::sleep_for(200ms);  // the file is written by then; let it close
  EXPECT_EQ(readFile(release.path() + ".after"), readFile(release.path() + ".before"));
}

TEST(ViewScreen, TerminalModeSurvivesSigterm) {
  REQUIRE_TMUX();
  Release release;
  Tmux t("stty -a > " + release.path() + ".before; " + driver() + release.arg() +
         fixture("list.txt") + "; echo status $?; stty -a > " + release.path() + ".after");
  ASSERT_TRUE(t.started());
  t.WaitForText("✗ 子任务-1");
  int shell = t.PanePid();
  ran child = run({"pgrep", "-P", std::to_string(shell)});
  int pid = std::atoi(child.out.c_str());
  ASSERT_GT(pid, 0) << child.out;
  kill(pid, SIGTERM);
  t.WaitForText("status 143");  // killed by the signal itself, after the restore
  t.WaitFor([&](const std::string&) { return stdfs::exists(release.path() + ".after"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readFile(release.path() + ".after"), readFile(release.path() + ".before"));
}

TEST(ViewScreen, OneViewAtATimeAndOnlyWhenOptedIn) {
  REQUIRE_TMUX();
  {
    Release release;
    Tmux t(driver() + " --twice" + release.arg() + fixture("list.txt"));
    ASSERT_TRUE(t.started());
    std::string s = t.WaitForText("✗ 子任务-1");
    std::this_thread::sleep_for(300ms);  // a second view would have drawn by now
    s = t.Screen();
    EXPECT_EQ(s.find("并行分发"), s.rfind("并行分发")) << s;
    release.Now();
    s = t.WaitFor([](const std::string& x) {
      return x.find("view result: false left: 0\nview result: false left: 0") != std::string::npos;
    });
    EXPECT_NE(s.find("view result: false left: 0\nview result: false left: 0"), std::string::npos)
        << s;
  }
  {
    Tmux t(driver() + " --no-opt-in " + fixture("quick.txt"));
    ASSERT_TRUE(t.started());
    EXPECT_EQ(t.WaitForText("view result"), "view result: false left: 0\n");
  }
}

TEST(ViewScreen, BurstOfOperationsEndsWithEveryFinalState) {
  REQUIRE_TMUX();
  Release release;
  Tmux t(driver() + release.arg() + fixture("burst.txt"));
  ASSERT_TRUE(t.started());
  std::string s = t.WaitFor([](const std::string& x) {
    return x.find("✓ 子任务-0") != std::string::npos && x.find("T 子任务-1") != std::string::npos;
  });
  EXPECT_NE(s.find("✓ 子任务-0"), std::string::npos) << s;
  EXPECT_NE(s.find("T 子任务-1"), std::string::npos) << s;
  release.Now();
  t.WaitForText("view result: false left: 0");
}

// A real dispatch over a scripted model whose sub-agents only end when
// cancelled: ctrl+c in the view ends them.
TEST(ViewScreen, CtrlCEndsTheRunningSubTasksOfARealDispatch) {
  REQUIRE_TMUX();
  Tmux t(driver() + " --real 2");
  ASSERT_TRUE(t.started());
  t.WaitFor([](const std::string& s) {
    return s.find("◐ 子任务-0") != std::string::npos && s.find("◐ 子任务-1") != std::string::npos;
  });
  t.Keys("C-c");
  std::string s = t.WaitForText("task 1:");
  EXPECT_NE(s.find("task 0: error cancelled\ntask 1: error cancelled"), std::string::npos) << s;
}

// Standard output a pipe: nothing is drawn and every record is consumed.
TEST(ViewPipe, DrainsWithoutDrawing) {
  for (const char* f : {"quick.txt", "burst.txt"}) {
    std::string file = fixture(f);
    std::vector<std::string> argv = {driver(), file};
    Release release;
    if (std::string(f) == "burst.txt") {
      release.Now();
      argv = {driver(), "--release", release.path(), file};
    }
    ran r = run(argv);
    EXPECT_EQ(r.code, 0) << f;
    EXPECT_EQ(r.out, "view result: false left: 0\n") << f;
  }
}

// The state records of a burst reach a non-interactive run's events.
TEST(ViewPipe, BurstKeepsStateRecordsForTheRunEvents) {
  constexpr int kTasks = 4;
  ProgressQueue queue(kTasks);
  std::mutex mu;
  std::map<int, std::string> last_state;
  int ops = 0;
  Context ctx = qlevent::WithCallback(Context{}, [&](const qlevent::Event& ev) -> Status {
    std::lock_guard lock(mu);
    auto d = ParseJSON(ev.Detail);
    if (isStateRecord(ev.ActionType)) last_state[(*d)["task_index"].get<int>()] = ev.ActionType;
    if (ev.ActionType == "op") ++ops;
    return Ok();
  });
  std::vector<taskItem> tasks(kTasks);
  std::vector<std::thread> senders;
  const char* finals[kTasks] = {"done", "error", "timeout", "done"};
  for (int i = 0; i < kTasks; ++i) {
    senders.emplace_back([&, i] {
      sendEvent(queue, {i, "start", ""});
      for (int k = 0; k < 10000; ++k) sendEvent(queue, {i, k % 2 ? "op" : "content", "x"});
      sendEvent(queue, {i, finals[i], ""});
    });
  }
  std::thread closer([&] {
    for (auto& s : senders) s.join();
    queue.Close();
  });
  // The consumer starts late, so the queue surely fills up.
  std::this_thread::sleep_for(100ms);
  forwardEvents(ctx, tasks, queue);
  closer.join();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(last_state[i], finals[i]) << i;
  EXPECT_LE(ops, kTasks * 10000);
}

}  // namespace
}  // namespace vantrel::agents::middlewares::dispatch
