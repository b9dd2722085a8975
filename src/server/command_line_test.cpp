/*
 * Tests the command line in two ways: the parser directly, through tables of arguments, and the
 * real backend binary, started as a child process. Backend spawns, watches and stops that child,
 * while small HTTP helpers and a WebSocket client talk to it over the loopback address. The
 * process tests cover folder locking, restart, the memory service, and what is left on disk after
 * a termination or a kill. Each works in temporary folders, and the later ones use a fake model
 * server, so the timing of model replies is under the test's control.
 */
#include "server/command_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "common/channel.h"
#include "common/fs.h"
#include "common/time.h"
#include "storage/db.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"
#include "testing/streamed_reply.h"
#include "testing/temp_dir.h"
#include "testing/ws_client.h"
#include "tools/scheduler/scheduler.h"

// The environment of the test process, which Backend copies for its child. POSIX leaves it to the
// program to declare this variable.
extern char** environ;

namespace vantrel::server {
namespace {

namespace net = boost::asio;
namespace stdfs = std::filesystem;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using Action = CommandLine::Action;

TEST(CommandLineTest, FlagsGiveTheActionModeAndAddress) {
  // Left empty on purpose: no override means that the run keeps its configured address.
  const std::optional<AddrOverride> kConfigured;
  const AddrOverride kDefault{"127.0.0.1", 8215};
  struct {
    std::vector<std::string> args;
    Action action;
    int mode;
    std::optional<AddrOverride> addr;
    std::string error;
  } cases[] = {
      {{}, Action::Run, kAPIServiceMode, kDefault, ""},
      {{"--addr", "127.0.0.1:9000"},
       Action::Run,
       kAPIServiceMode,
       AddrOverride{"127.0.0.1", 9000},
       ""},
      {{"--addr=0.0.0.0:1"}, Action::Run, kAPIServiceMode, AddrOverride{"0.0.0.0", 1}, ""},
      {{"--addr", "[::1]:65535"}, Action::Run, kAPIServiceMode, AddrOverride{"::1", 65535}, ""},
      {{"--server"}, Action::Run, 2, kConfigured, ""},
      {{"--server", "--addr", "localhost:8300"},
       Action::Run,
       2,
       AddrOverride{"localhost", 8300},
       ""},
      {{"--help"}, Action::Help, kAPIServiceMode, kDefault, ""},
      {{"-h"}, Action::Help, kAPIServiceMode, kDefault, ""},
      {{"--server", "--help"}, Action::Help, 2, kConfigured, ""},
      {{"--version"}, Action::Version, kAPIServiceMode, kDefault, ""},
      {{"--version", "--help"}, Action::Help, kAPIServiceMode, kDefault, ""},
      // Refused: unknown flags, stray arguments, bad or missing addresses,
      // also next to --help.
      {{"--bogus"}, Action::UsageError, 0, {}, R"(unknown flag "--bogus")"},
      {{"--help", "-x"}, Action::UsageError, 0, {}, R"(unknown flag "-x")"},
      {{"serve"}, Action::UsageError, 0, {}, R"(unexpected argument "serve")"},
      {{"--addr"}, Action::UsageError, 0, {}, "--addr needs a value HOST:PORT"},
      {{"--addr", "8215"}, Action::UsageError, 0, {}, R"(invalid --addr "8215")"},
      {{"--addr=:8215"}, Action::UsageError, 0, {}, R"(invalid --addr ":8215")"},
      {{"--addr", "h:0"}, Action::UsageError, 0, {}, R"(invalid --addr "h:0")"},
      {{"--addr", "h:65536"}, Action::UsageError, 0, {}, R"(invalid --addr "h:65536")"},
      {{"--addr", "h:80x"}, Action::UsageError, 0, {}, R"(invalid --addr "h:80x")"},
      {{"--addr", "::1:80"}, Action::UsageError, 0, {}, R"(invalid --addr "::1:80")"},
      {{"--addr", "[]:80"}, Action::UsageError, 0, {}, R"(invalid --addr "[]:80")"},
  };
  // For refused arguments only the error is compared, since mode and address are not used then.
  // The error is matched as a part, so the cases can leave out the "want HOST:PORT" ending.
  for (const auto& tc : cases) {
    std::string shown;
    for (const auto& a : tc.args) shown += a + " ";
    SCOPED_TRACE(shown);
    CommandLine cl = ParseCommandLine(tc.args);
    EXPECT_EQ(cl.action, tc.action);
    if (tc.action == Action::UsageError) {
      EXPECT_THAT(cl.error, HasSubstr(tc.error));
      continue;
    }
    EXPECT_EQ(cl.Mode(), tc.mode);
    auto got = cl.Override();
    // Must stop the test on a mismatch, because the lines below read both values.
    ASSERT_EQ(got.has_value(), tc.addr.has_value());
    if (got) {
      EXPECT_EQ(got->host, tc.addr->host);
      EXPECT_EQ(got->port, tc.addr->port);
    }
  }
}

TEST(CommandLineTest, UsageNamesEveryFlag) {
  std::string u = Usage("vantrel");
  // The address here is written out, while Usage formats it from the constants, so a changed
  // default shows up in this test.
  for (const char* flag : {"--addr HOST:PORT", "--server", "--help", "--version", "127.0.0.1:8215",
                           "VANTREL_APP_DIR"}) {
    EXPECT_THAT(u, HasSubstr(flag));
  }
}

// --- The real program ----------------------------------------------------------

int requestStatus(int port, const std::string& method, const std::string& path) {
  // Every failure, from a refused connection to an unreadable status, becomes 0. That lets callers
  // poll a port on which nothing listens yet.
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    net::write(s, net::buffer(req));
    char buf[64] = {};
    // A single read is taken, as only the start of the status line matters. In "HTTP/1.1 200 OK"
    // the status is the three characters from position 9, hence the least length of 12; a shorter
    // read gives 0.
    size_t n = s.read_some(net::buffer(buf, sizeof buf - 1));
    std::string head(buf, n);
    return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int healthStatus(int port) { return requestStatus(port, "GET", "/health"); }

// The backend binary started with its own application folder; output goes to
// files so a full pipe never blocks it.
class Backend {
 public:
  // Spawns the binary with the parent's environment, the given arguments and redirected output. A
  // failed spawn does not throw: it leaves pid_ at -1, which Started() reports, so tests that
  // depend on the child check that or its health first.
  Backend(const std::string& app_dir, std::vector<std::string> args, const std::string& out_dir,
          bool self_restart = false, std::vector<std::string> extra_env = {})
      : out_(out_dir + "/out-" + std::to_string(counter_++)) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // Both variables are set below or left out on purpose. An inherited value would otherwise
      // stand in the list before the new one, or switch off a restart that the test wants.
      if (v.starts_with("VANTREL_APP_DIR=") || v.starts_with("VANTREL_NO_SELF_RESTART=")) continue;
      env.emplace_back(v);
    }
    env.push_back("VANTREL_APP_DIR=" + app_dir);
    if (!self_restart) env.push_back("VANTREL_NO_SELF_RESTART=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The pointers lead into the strings of env, so env must be complete by now and stay unchanged
    // until the spawn. The same holds for args and argv below; both arrays end with a null
    // pointer.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = VANTREL_BINARY;
    // By convention the first argument is the program itself; the parser sees only what follows
    // it.
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = out_ + ".stdout", err = out_ + ".stderr";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number and may leave the pid undefined on failure, so pid_ is
    // set back to -1.
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Backend() {
    // A test that ends early at a failed assertion still leaves no child behind: it is killed and
    // then reaped. With a status stored the child has been reaped already, and its pid may belong
    // to another process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
  }

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // The exit status once it has ended, else nullopt (also while running).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // Polls without blocking, so a limit of zero makes exactly one check. The status is kept once
    // it is known, because a child can be reaped only once and a second waitpid would fail; later
    // calls return the stored value.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // An end by signal is reported the way shells do it: SIGKILL, number 9, gives 137, which
        // cannot be mistaken for the exit codes 0, 1 and 2 used in these tests.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // A negative result means there is no such child to wait for, so polling on would be
      // useless.
      if (r < 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Polls /health until 200; false when it ended or the limit passed.
  bool WaitHealthy(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (healthStatus(port) == 200) return true;
      // Notices a backend that has ended, so a failed start is reported at once instead of after
      // the whole limit.
      if (Wait(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::optional<int> Stop() {
    // The signal is sent only while no status is stored, since a reaped pid may have been given to
    // another process. A child that does not end within the limit yields nullopt, which fails a
    // comparison with 0.
    if (!status_) ::kill(pid_, SIGTERM);
    return Wait(std::chrono::seconds(60));
  }
  std::string Stdout() const { return fs::ReadFile(out_ + ".stdout").value_or(""); }
  std::string Stderr() const { return fs::ReadFile(out_ + ".stderr").value_or(""); }

 private:
  // Numbers the output files (out-0, out-1 and so on), so backends that share an output folder do
  // not overwrite each other's text.
  static inline int counter_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Gives each test its own temporary folder, which holds the application folders as well as the
// captured output.
class BackendProcessTest : public ::testing::Test {
 protected:
  // With an empty path dir("app") would become "/app", at the root of the file system, so the test
  // stops here.
  void SetUp() override { ASSERT_FALSE(tmp_.String().empty()); }
  std::string dir(const std::string& name) { return tmp_.String() + "/" + name; }
  testing::TempDir tmp_{"cli"};
};

TEST_F(BackendProcessTest, HelpVersionAndUsageErrorsExitWithoutStartingAnything) {
  // Nothing listens on this port. It is put into some of the arguments to show that even a valid
  // address is not opened when the program only prints and exits.
  int port = vantrel::testing::FreeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // Help and version end with 0, refused arguments with 2. An empty out or err means that this
  // stream is not compared with a text; a successful exit must still leave the error output empty.
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: ", ""},
      {{"--addr", addr, "--server", "--help"}, 0, "--addr HOST:PORT", ""},
      {{"--version"}, 0, "(", ""},
      {{"--bogus"}, 2, "", "unknown flag \"--bogus\"\n\nUsage: "},
      {{"--addr", addr, "extra"}, 2, "", "unexpected argument \"extra\""},
      {{"--addr", "127.0.0.1"}, 2, "", "invalid --addr"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0] + (tc.args.size() > 1 ? " " + tc.args.back() : ""));
    // The folder does not exist and must not be made: nothing started.
    std::string app = dir("never-made");
    Backend b(app, tc.args, tmp_.String());
    ASSERT_TRUE(b.Started());
    EXPECT_EQ(b.Wait(std::chrono::seconds(60)), tc.exit);
    if (!tc.out.empty()) {
      EXPECT_THAT(b.Stdout(), HasSubstr(tc.out));
    }
    if (tc.exit == 0) {
      EXPECT_EQ(b.Stderr(), "");
    }
    if (!tc.err.empty()) {
      EXPECT_THAT(b.Stderr(), HasSubstr(tc.err));
    }
    EXPECT_FALSE(stdfs::exists(app));
    EXPECT_EQ(healthStatus(port), 0);
  }
}

// A task the first backend is running, written into its database as its
// scheduler would.
void markRunningTask(const std::string& app_dir, const std::string& id) {
  // Opens the database from the test process while the backend is running on the same folder.
  auto db = storage::InitDB(app_dir);
  ASSERT_TRUE(db) << db.error().Message();
  {
    // The inner block lets go of the scheduler before the database is closed.
    auto s = tools::scheduler::Scheduler::New(app_dir + "/scheduler");
    ASSERT_TRUE(s) << s.error().Message();
    tools::scheduler::ScheduledTaskList list;
    tools::scheduler::ScheduledTask t;
    t.ID = id;
    t.Task = "a long task";
    t.OneTime = true;
    // A day ahead, so the task does not come due while the test runs.
    t.NextRunAt = Time::Now().Add(std::chrono::hours(24));
    t.CreatedAt = Time::Now();
    t.Status = tools::scheduler::kStatusRunning;
    list.Tasks.push_back(t);
    ASSERT_TRUE((*s)->SaveTasks(list));
  }
  (*db)->Close();
}

std::string taskStatus(const std::string& app_dir, const std::string& id) {
  // Problems are returned as text in place of a status, so a failed comparison shows the reason:
  // "no database: ..." or "missing".
  auto db = storage::InitDB(app_dir);
  if (!db) return "no database: " + db.error().Message();
  std::string status = "missing";
  if (auto s = tools::scheduler::Scheduler::New(app_dir + "/scheduler")) {
    // Two checks: the load must have succeeded, and it must have found a task.
    if (auto t = (*s)->LoadTaskByID(id); t && *t) status = (*t)->Status;
  }
  (*db)->Close();
  return status;
}

// A fingerprint of the database files as they are on disk (the
// shared-memory index aside, which readers touch too).
std::string databaseFiles(const std::string& app_dir) {
  std::string all;
  for (const char* name : {"db/data.db", "db/data.db-wal"}) {
    auto bytes = fs::ReadFile(app_dir + "/" + name);
    // A missing file is part of the text too, so one that appears or vanishes changes the
    // fingerprint. std::hash promises equal results only within one run of a program, which is
    // enough here, as both values are made by the same test.
    all += fmt::format(
        "{}: {}; ", name,
        bytes ? fmt::format("{} bytes, hash {:x}", bytes->size(), std::hash<std::string>{}(*bytes))
              : "missing");
  }
  return all;
}

// The backend runs on the heap it is linked with, on settings that heap
// takes (a setting it does not know would end the start here), with its
// threads that give freed memory back running. A sanitizer build keeps the
// sanitizer's allocator.
TEST_F(BackendProcessTest, RunsOnItsOwnHeapWithItsSettings) {
#if defined(VANTREL_HEAP_JEMALLOC)
  const bool jemalloc = true;
#else
  const bool jemalloc = false;
#endif
  int port = vantrel::testing::FreeLoopbackPort();
  Backend b(dir("app"), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String(), false,
            {"MALLOC_CONF=abort_conf:true"});
  ASSERT_TRUE(b.WaitHealthy(port)) << b.Stderr();
  std::string proc = "/proc/" + std::to_string(b.Pid());
  // The maps file lists what is mapped into the process, including shared libraries by path. It is
  // compared in both directions: the library must be there in a jemalloc build and absent in the
  // other.
  std::string maps = fs::ReadFile(proc + "/maps").value_or("");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libjemalloc") != std::string::npos, jemalloc);
  if (jemalloc) {
    bool purging = false;
    std::error_code ec;
    // Each thread has a folder under task whose comm file holds its name. The error code keeps a
    // failed listing from throwing; the loop then finds no thread and the check below fails.
    for (const auto& t : stdfs::directory_iterator(proc + "/task", ec)) {
      if (fs::ReadFile(t.path().string() + "/comm").value_or("").starts_with("jemalloc_bg")) {
        purging = true;
      }
    }
    EXPECT_TRUE(purging) << "no background thread of the heap";
  }
  // jemalloc starts its own messages with this tag, so a complaint about a setting would be seen
  // here.
  EXPECT_THAT(b.Stderr(), Not(HasSubstr("<jemalloc>")));
  EXPECT_EQ(b.Stop(), 0);
}

TEST_F(BackendProcessTest, OneBackendPerFolderAndSideBySideOnOtherFolders) {
  const std::string first_dir = dir("first"), other_dir = dir("other");
  int first_port = vantrel::testing::FreeLoopbackPort();
  Backend first(first_dir, {"--addr", "127.0.0.1:" + std::to_string(first_port)}, tmp_.String());
  ASSERT_TRUE(first.WaitHealthy(first_port)) << first.Stderr();

  const std::string task_id = "6f1c2b1e-0d4a-4c1e-9a55-2d0c7e9b1a01";
  markRunningTask(first_dir, task_id);
  ASSERT_EQ(taskStatus(first_dir, task_id), tools::scheduler::kStatusRunning);
  // Taken after the helpers above have closed the database, because opening it may itself change
  // the files. For the same reason the later comparison of the files comes before the next
  // taskStatus call.
  std::string before = databaseFiles(first_dir);

  // The second backend on the same folder, on a free port of its own.
  int second_port = vantrel::testing::FreeLoopbackPort();
  Backend second(first_dir, {"--addr", "127.0.0.1:" + std::to_string(second_port)}, tmp_.String());
  // Exit code 1 sets a refused start apart from the usage errors, which end with 2.
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("is in use by another running instance (pid " +
                                         std::to_string(first.Pid()) + ")"));
  // The greeting is missing from the output, so the second backend gave up before it printed its
  // banner.
  EXPECT_THAT(second.Stdout(), Not(HasSubstr("欢迎来到")));
  EXPECT_EQ(healthStatus(second_port), 0);
  // Neither the database nor the first backend's running task was touched.
  EXPECT_EQ(databaseFiles(first_dir), before);
  EXPECT_EQ(taskStatus(first_dir, task_id), tools::scheduler::kStatusRunning);
  EXPECT_EQ(healthStatus(first_port), 200);

  // Another folder on another port runs beside the first, in server mode.
  int other_port = vantrel::testing::FreeLoopbackPort();
  Backend other(other_dir, {"--server", "--addr", "127.0.0.1:" + std::to_string(other_port)},
                tmp_.String());
  ASSERT_TRUE(other.WaitHealthy(other_port)) << other.Stderr();
  EXPECT_EQ(healthStatus(first_port), 200);
  EXPECT_EQ(other.Stop(), 0) << other.Stderr();
  EXPECT_THAT(other.Stdout(), HasSubstr("服务端模式")) << other.Stdout();
  EXPECT_EQ(first.Stop(), 0) << first.Stderr();
  EXPECT_THAT(first.Stdout(), HasSubstr("API 服务模式"));
  EXPECT_THAT(first.Stdout(), HasSubstr("服务安全退出"));

  // Once the first has ended, the folder can be used again.
  Backend again(first_dir, {"--addr", "127.0.0.1:" + std::to_string(second_port)}, tmp_.String());
  ASSERT_TRUE(again.WaitHealthy(second_port)) << again.Stderr();
  EXPECT_EQ(again.Stop(), 0);
}

// Whether pid is a live process (a zombie nobody reaped has ended).
bool running(pid_t pid) {
  // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
  // last one is searched: in "42 (a) b) S 1" the state is the S two places after it. For a pid
  // that is gone the file cannot be read, and the answer is false.
  std::string stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(BackendProcessTest, ARestartHandsTheFolderToItsSuccessor) {
  const std::string app = dir("restart");
  int port = vantrel::testing::FreeLoopbackPort();
  // With self_restart on, VANTREL_NO_SELF_RESTART is left out of the child's environment, which
  // lets the backend start its successor.
  Backend first(app, {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String(),
                /*self_restart=*/true);
  ASSERT_TRUE(first.WaitHealthy(port)) << first.Stderr();
  ASSERT_EQ(requestStatus(port, "POST", "/api/vantrel/restart"), 200);
  EXPECT_EQ(first.Wait(std::chrono::seconds(60)), 0) << first.Stderr();

  // The successor (not our child) takes the folder and the port.
  pid_t successor = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // The lock file begins with the pid of its holder. While it is missing or empty atoi gives 0
    // and the loop goes on; it ends only when another pid than the first one stands there and the
    // port answers.
    std::string holder = fs::ReadFile(app + "/vantrel.lock").value_or("");
    successor = static_cast<pid_t>(std::atoi(holder.c_str()));
    if (successor > 0 && successor != first.Pid() && healthStatus(port) == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Needed before the kill below: a pid of 0 would send the signal to the test's own process
  // group.
  ASSERT_GT(successor, 0);
  ASSERT_NE(successor, first.Pid());
  EXPECT_EQ(healthStatus(port), 200);
  EXPECT_THAT(first.Stderr(), Not(HasSubstr("in use by another running instance")));
  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // waitpid works only for children, so the end of the successor is watched through /proc.
  while (running(successor) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(running(successor)) << "the successor did not end";
}

// One request; the status and the body (0 and "" when it could not be sent).
std::pair<int, std::string> request(int port, const std::string& method, const std::string& path,
                                    const std::string& body = "") {
  // Unlike requestStatus this reads the whole reply. The request asks the server to close the
  // connection, so the end of the stream marks the end of the reply and arrives as an error code,
  // not as an exception.
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    net::write(s, net::buffer(req));
    std::string all;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(net::buffer(buf), ec);
      // Appended before the error is looked at, so bytes that came with the last read are kept.
      all.append(buf, n);
      if (ec) break;
    }
    if (!all.starts_with("HTTP/1.1 ") || all.size() < 12) return {0, ""};
    auto head_end = all.find("\r\n\r\n");
    // The body starts four characters after the blank line's position, behind "\r\n\r\n".
    return {std::stoi(all.substr(9, 3)),
            head_end == std::string::npos ? "" : all.substr(head_end + 4)};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// A folder whose stored configuration has memory on and, when a base URL
// is given, the fake model server as its default model (else no model).
class MemoryBackendTest : public BackendProcessTest {
 protected:
  void seed(const std::string& base_url, bool memory = true) {
    // The folder is opened in the test process first, so that the configuration read and saved
    // below is the one of this folder.
    ASSERT_TRUE(app_.Open("memproc"));
    auto cfg = config::Get();
    cfg.Memory.Enabled = memory;
    // Cleared first, so an empty base URL leaves the configuration without a model.
    cfg.Models.clear();
    if (!base_url.empty()) cfg.Models = {vantrel::testing::DefaultModelConfig(base_url)};
    ASSERT_TRUE(config::Save(cfg));
    // The test lets go of the database before a backend is started on the folder.
    if (auto db = storage::GetDB()) db->Close();
  }
  std::string log() const { return fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or(""); }
  vantrel::testing::TempAppDir app_;
  vantrel::testing::FakeOpenAIServer model_;
};

// Position of each text in order; npos for one missing or out of order.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Other text may stand between the parts. With "a b c" the parts a, c are in order and c, a are
  // not. Each search starts at the previous match, not behind it, so a part listed twice is
  // satisfied by one occurrence.
  size_t at = 0;
  for (const auto& p : parts) {
    at = text.find(p, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

TEST_F(MemoryBackendTest, MemoryOnRegistersItsServiceAndTheBannerLineEvenWithoutAModel) {
  // Both rounds use the same application folder: it is closed at the end of the first, and seed
  // opens it again with the other configuration.
  for (bool with_model : {true, false}) {
    SCOPED_TRACE(with_model ? "with a model" : "without a model");
    seed(with_model ? model_.BaseURL() : "");
    int port = vantrel::testing::FreeLoopbackPort();
    Backend b(app_.Path(), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String());
    ASSERT_TRUE(b.WaitHealthy(port)) << b.Stderr();
    auto stats = request(port, "GET", "/api/vantrel/memory/stats");
    auto list = request(port, "GET", "/api/vantrel/memory");
    // The backend is stopped before its output and log are read, because the stopping lines are
    // written only during the shutdown.
    EXPECT_EQ(b.Stop(), 0) << b.Stderr();
    EXPECT_THAT(b.Stdout(), HasSubstr("全局长期记忆已启用\n"));
    std::string l = log();
    EXPECT_TRUE(inOrder(l, {"starting service: database", "starting service: memory",
                            "starting service: scheduler", "starting service: http"}))
        << l;
    // The services stop in the reverse of their starting order, so the database is there until the
    // others have ended.
    EXPECT_TRUE(inOrder(l, {"stopping service: http", "stopping service: scheduler",
                            "stopping service: memory", "stopping service: database"}));
    EXPECT_EQ(list.first, 200);
    if (with_model) {
      EXPECT_EQ(stats.first, 200) << stats.second;
      EXPECT_THAT(stats.second, HasSubstr(R"("data":{"0":4,"1":0,"2":0,"3":0,"4":0})"));
      EXPECT_THAT(list.second, HasSubstr(R"("data":null)"));
      EXPECT_THAT(l, HasSubstr("[memory] 长期记忆服务已启动"));
    } else {
      // Routes answer as with memory off.
      EXPECT_EQ(stats.first, 400);
      EXPECT_THAT(stats.second, HasSubstr("长期记忆未启用"));
      EXPECT_THAT(list.second, HasSubstr(R"("data":[])"));
      EXPECT_THAT(l, HasSubstr("[memory] 创建模型失败，记忆服务未启动"));
    }
    app_.Close();
  }
}

TEST_F(MemoryBackendTest, ATerminationDuringAnExtractionWaitsForItsEntries) {
  namespace fo = vantrel::testing::fake_openai;
  std::atomic<int> extractions{0};
  model_.SetHandler(
      [&](const vantrel::testing::FakeRequest& r) -> std::optional<vantrel::testing::FakeReply> {
        auto body = r.JSON();
        auto msgs = body.value("messages", json::array());
        // The extraction request is told from the chat turn by the text of its first message. Any
        // other request gets a short streamed answer, which lets the turn finish.
        if (!msgs.empty() &&
            msgs[0].value("content", json()) ==
                "You are a memory extraction assistant. Respond only in the requested format.") {
          ++extractions;
          auto reply = vantrel::testing::FakeOpenAIServer::JSONReply(fo::Completion(
              R"([{"type":"fact","summary":"停机前的记忆","detail":"在终止信号之后写下"}])"));
          // Holds the answer back for three seconds, so that the termination signal arrives while
          // the extraction is still waiting for it.
          reply.delay = std::chrono::milliseconds(3000);
          return reply;
        }
        return fo::StreamedReply("好的");
      });
  seed(model_.BaseURL());
  int port = vantrel::testing::FreeLoopbackPort();
  {
    Backend b(app_.Path(), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String());
    ASSERT_TRUE(b.WaitHealthy(port)) << b.Stderr();
    vantrel::testing::WSClient c(port);
    EXPECT_EQ(c.Recv()["type"], "connected");
    c.Send({{"type", "chat"},
            {"session_id", "123e4567-e89b-12d3-a456-426614174301"},
            {"message", std::string(300, 'm')},
            {"agent_name", "coder"}});
    c.Until("artifacts_updated");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The request has to reach the model before the backend is stopped; otherwise the test could
    // pass or fail without an extraction under way.
    while (extractions.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(extractions.load(), 1);
    // Stop allows 60 seconds, far more than the delay of three, so a clean exit is possible only
    // if the backend waits and then really ends.
    EXPECT_EQ(b.Stop(), 0) << b.Stderr();
    EXPECT_TRUE(inOrder(
        log(), {"[memory] 正在等待记忆提取完成...", "upserted 1 entries", "[memory] 记忆提取完成"}))
        << log();
  }
  // The entry is looked up in the file first and then through a new backend, which shows that it
  // is on disk and is loaded again after a start.
  EXPECT_THAT(fs::ReadFile(app_.Path() + "/workspace/memory/l2_facts.md").value_or(""),
              HasSubstr("- **停机前的记忆**: 在终止信号之后写下"));
  Backend again(app_.Path(), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String());
  ASSERT_TRUE(again.WaitHealthy(port)) << again.Stderr();
  auto list = request(port, "GET", "/api/vantrel/memory");
  EXPECT_THAT(list.second, HasSubstr("停机前的记忆"));
  EXPECT_THAT(list.second, HasSubstr(R"("type":"fact")"));
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(MemoryBackendTest, AKillDuringATurnKeepsTheUsersMessageAndItsSession) {
  // The model is called and never answers: the turn is under way when the
  // process dies.
  auto stalled = std::make_shared<Channel<std::string>>(1);
  std::atomic<int> calls{0};
  // The reply is a live stream on a channel into which nothing is put, so the turn stays open as
  // long as the test wants.
  model_.SetHandler(
      [&](const vantrel::testing::FakeRequest&) -> std::optional<vantrel::testing::FakeReply> {
        ++calls;
        return vantrel::testing::FakeOpenAIServer::LiveStream(stalled);
      });
  // Memory is off here, so no extraction request mixes with those of the chat turns that are
  // counted and inspected below.
  seed(model_.BaseURL(), false);
  const std::string sid = "123e4567-e89b-12d3-a456-426614174302";
  const std::string text = "在模型回答之前就已保存";
  int port = vantrel::testing::FreeLoopbackPort();
  {
    Backend b(app_.Path(), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String());
    ASSERT_TRUE(b.WaitHealthy(port)) << b.Stderr();
    vantrel::testing::WSClient c(port);
    EXPECT_EQ(c.Recv()["type"], "connected");
    c.Send({{"type", "chat"}, {"session_id", sid}, {"message", text}, {"agent_name", "coder"}});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Once the model has been called the turn is certainly under way; a kill before that could hit
    // the backend while it was still taking in the message.
    while (calls.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(calls.load(), 0);
    auto running = request(port, "GET", "/api/vantrel/stream/status/" + sid);
    EXPECT_THAT(running.second, HasSubstr(R"("status":"processing")"));
    // SIGKILL cannot be caught, so no shutdown code gets to save anything. What the next backend
    // finds must have been written before this moment.
    ASSERT_EQ(::kill(b.Pid(), SIGKILL), 0);
    EXPECT_EQ(b.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  // Ends the stalled stream, which no one reads any more.
  stalled->Close();
  Backend again(app_.Path(), {"--addr", "127.0.0.1:" + std::to_string(port)}, tmp_.String());
  ASSERT_TRUE(again.WaitHealthy(port)) << again.Stderr();
  auto list = request(port, "GET", "/api/vantrel/sessions");
  EXPECT_THAT(list.second, HasSubstr(sid));
  auto one = request(port, "GET", "/api/vantrel/sessions/" + sid);
  EXPECT_EQ(one.first, 200) << one.second;
  EXPECT_THAT(one.second, HasSubstr(text));
  // No turn runs after the restart, so none is claimed: the cut turn is a
  // failed one, in the listing, the stored metadata and the status.
  auto listed = json::parse(list.second)["data"]["sessions"];
  // Stops the test unless there is exactly one session, since the lines below read the first
  // element.
  ASSERT_EQ(listed.size(), 1u) << list.second;
  EXPECT_EQ(listed[0]["status"], "error");
  EXPECT_EQ(listed[0]["active_task"], false) << list.second;
  auto status = request(port, "GET", "/api/vantrel/stream/status/" + sid);
  EXPECT_THAT(status.second, HasSubstr(R"("status":"error")"));
  EXPECT_THAT(status.second, HasSubstr(R"("has_task":false)"));
  EXPECT_THAT(fs::ReadFile(app_.Path() + "/sessions/" + sid + "/metadata.json").value_or(""),
              HasSubstr(R"("status": "error")"));
  // The history says where the turn was cut, and so does the next turn's
  // input: the cut turn's mark stands between the two user messages.
  EXPECT_THAT(one.second, HasSubstr("本轮对话因程序退出而中断"));
  // From here on the model answers at once, so the next turn can run to its end.
  model_.SetHandler(
      [](const vantrel::testing::FakeRequest&) -> std::optional<vantrel::testing::FakeReply> {
        return vantrel::testing::fake_openai::StreamedReply("接着来");
      });
  {
    vantrel::testing::WSClient c(port);
    EXPECT_EQ(c.Recv()["type"], "connected");
    c.Send(
        {{"type", "chat"}, {"session_id", sid}, {"message", "再试一次"}, {"agent_name", "coder"}});
    // Waits for the end of the turn, by which time the model's request has been recorded.
    c.Until("processing_end");
  }
  ASSERT_GT(model_.RequestCount(), 0u);
  std::vector<std::string> roles;
  std::string mark_role;
  // The last request holds the history as the model gets it. It is kept in a variable because the
  // loop walks over a part of it, and a temporary could be gone before the loop body runs.
  const json next = model_.Requests().back().JSON();
  for (const auto& m : next["messages"]) {
    // Content that is not a string, such as null or a list, counts as empty and matches nothing.
    std::string content = m["content"].is_string() ? m["content"].get<std::string>() : "";
    // "user" is noted for a matching text, whatever role the message carries; only the role of the
    // mark is compared below. Other messages are passed over, so the final list shows just the
    // order of these three.
    if (content == text || content == "再试一次") roles.push_back("user");
    if (content.find("本轮对话因程序退出而中断") != std::string::npos) {
      roles.push_back("mark");
      mark_role = m.value("role", "");
    }
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "mark", "user"}));
  EXPECT_EQ(mark_role, "assistant");
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace
}  // namespace vantrel::server
