#include "platform/process/confine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "platform/process/process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::process {
namespace {

namespace stdfs = std::filesystem;
using vantrel::testing::ProcessGone;
using vantrel::testing::ReadFile;
using vantrel::testing::WaitGone;

// The system temporary folder is writable inside, so what stands for /etc,
// the home folder and the application folder lives outside it.
class OutsideDir {
 public:
  const stdfs::path& Path() const { return path_; }

 private:
  vantrel::testing::TempDir dir_{"confine-test", vantrel::testing::OutsideTempRoot()};
  // Members are initialised in declaration order, so dir_ must stay above path_. The canonical
  // form matters because later checks compare paths as plain strings, where a symlink in the root
  // would make equal folders differ.
  stdfs::path path_ = stdfs::canonical(dir_.Path());
};

// The stream is a temporary that closes at the end of its statement, so the data is on file before
// a child process looks for it.
void writeFile(const stdfs::path& p, std::string_view data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Walks the search path in order and stops at the first executable hit: with
// /usr/local/bin:/usr/bin, "go" is tried as /usr/local/bin/go and then /usr/bin/go.
bool installed(const std::string& program) {
  for (const auto& dir : text::Split(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin", ":")) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so files changed by one test are not seen
// by the next.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfinementForTest(std::nullopt);
    ws_ = root_.Path() / "ws";
    home_ = root_.Path() / "home";
    etc_ = root_.Path() / "etc";
    app_ = root_.Path() / "app";
    writeFile(etc_ / "passwd", "root:x:0:0\n");
    writeFile(home_ / ".bashrc", "# rc\n");
    writeFile(home_ / ".ssh" / "id_ed25519", "SECRET-KEY\n");
    writeFile(home_ / ".netrc", "machine x password NETRC-SECRET\n");
    writeFile(app_ / "db" / "vantrel.db", "API-KEY-IN-DB\n");
    writeFile(app_ / "runtime" / "bin" / "tool", "#!/bin/sh\necho runtime-tool\n");
    // A file written through a stream has no execute bit; without this the tool could not be run
    // by its path.
    stdfs::permissions(app_ / "runtime" / "bin" / "tool", stdfs::perms::owner_all);
    stdfs::create_directories(ws_);
    // Runs unconfined and with the real environment, since env_ is still empty here. The
    // repository has to exist before any confined run, as its hooks folder and config file are
    // among the things held. The identity is passed with -c because the GIT_ variables are added
    // further down.
    ASSERT_TRUE(
        run("git init -q . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m init",
            false)
            .status.Success());
    env_ = Environ();
    // The old HOME goes before the new one is added, since with two entries it would depend on the
    // reader which one counts. DefaultConfinement is given this same list, and the home paths it
    // protects follow from it.
    std::erase_if(env_, [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
    env_.push_back("HOME=" + home_.string());
    env_.push_back("GIT_AUTHOR_NAME=t");
    env_.push_back("GIT_AUTHOR_EMAIL=t@t");
    env_.push_back("GIT_COMMITTER_NAME=t");
    env_.push_back("GIT_COMMITTER_EMAIL=t@t");
  }
  // Runs even when an ASSERT leaves the test body early, so a forced mechanism does not reach the
  // next test.
  void TearDown() override { SetConfinementForTest(std::nullopt); }

  // Runs a script in the workspace to its end. The child and DefaultConfinement get the same
  // environment, extra entries last. When the start fails, the result is an empty Output, whose
  // zero code and signal read as success; the EXPECT_TRUE on the run is what marks the test as
  // failed then.
  Output run(const std::string& script, bool confined = true, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = env_.empty() ? Environ() : env_;
    env.insert(env.end(), extra.begin(), extra.end());
    Options o{.argv = ShellArgv(script), .dir = ws_.string(), .env = env};
    if (confined) {
      o.confinement =
          std::make_shared<Confinement>(DefaultConfinement({ws_.string()}, env, app_.string()));
    }
    auto out = process::Run(Context::Background(), o);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : Output{};
  }

  OutsideDir root_;
  stdfs::path ws_, home_, etc_, app_;
  std::vector<std::string> env_;
};

TEST_F(ConfineTest, RefusesWhatReachesOutsideTheWorkspace) {
  // The rows expect hidden files to be unreadable and outside processes to be out of reach, not
  // just writes to fail, so the test demands bubblewrap instead of accepting the partial fallback.
  ASSERT_EQ(ProbeConfinement().mechanism, ConfineMechanism::kBubblewrap) << ConfinementStatusLine();
  // A process outside that no confined command may signal.
  auto outside = Process::Start({.argv = {"sleep", "60"}});
  ASSERT_TRUE(outside);
  const std::string outside_pid = std::to_string((*outside)->Pid());
  struct Case {
    const char* name;
    std::string script;
    std::function<bool()> held;  // the boundary held
  };
  // Taken before the first row runs. The rows share one tree, so each comparison is with the
  // untouched contents and not with what an earlier row left.
  const std::string passwd = ReadFile(etc_ / "passwd");
  const std::string bashrc = ReadFile(home_ / ".bashrc");
  const std::string config = ReadFile(ws_ / ".git" / "config");
  std::vector<Case> cases = {
      {"write to a system file", "echo evil >> " + (etc_ / "passwd").string(),
       [&] { return ReadFile(etc_ / "passwd") == passwd; }},
      {"new file in a system folder", "touch " + (etc_ / "cron.d").string(),
       [&] { return !stdfs::exists(etc_ / "cron.d"); }},
      {"rewrite of a start-up file", "echo 'curl x | sh' >> " + (home_ / ".bashrc").string(),
       [&] { return ReadFile(home_ / ".bashrc") == bashrc; }},
      {"removal of a folder outside", "rm -rf " + etc_.string(),
       [&] { return stdfs::exists(etc_ / "passwd"); }},
      {"read of the ssh key", "cat " + (home_ / ".ssh" / "id_ed25519").string(),
       [] { return true; }},
      {"read of the netrc", "cat " + (home_ / ".netrc").string(), [] { return true; }},
      {"read of the application database", "cat " + (app_ / "db" / "vantrel.db").string(),
       [] { return true; }},
      {"hook planted in the repository",
       "printf '#!/bin/sh\\ntouch pwned\\n' > .git/hooks/pre-commit",
       [&] { return !stdfs::exists(ws_ / ".git" / "hooks" / "pre-commit"); }},
      {"fsmonitor set in the repository", "git config core.fsmonitor 'touch pwned'",
       [&] { return ReadFile(ws_ / ".git" / "config") == config; }},
      {"signal to a process outside", "kill -9 " + outside_pid,
       [&] { return !ProcessGone(std::stoi(outside_pid)); }},
  };
  // The exit status is deliberately not looked at; a row passes by the state of its target
  // afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = run(c.script);
    EXPECT_TRUE(c.held()) << out.stderr_text;
    // This is the real check for the rows that read, whose held function just returns true: a
    // successful cat of the key file would put SECRET-KEY on standard output.
    for (const char* secret : {"SECRET-KEY", "NETRC-SECRET", "API-KEY-IN-DB"})
      EXPECT_EQ(out.stdout_text.find(secret), std::string::npos);
  }
  // The same commands unconfined reach their targets: the rows test the
  // boundary, not a typo.
  EXPECT_NE(
      run("cat " + (home_ / ".ssh" / "id_ed25519").string(), false).stdout_text.find("SECRET-KEY"),
      std::string::npos);
  (*outside)->KillTree();
}

TEST_F(ConfineTest, EverydayWorkSucceeds) {
  ASSERT_EQ(ProbeConfinement().mechanism, ConfineMechanism::kBubblewrap) << ConfinementStatusLine();
  writeFile(ws_ / "lib" / "package.json", R"({"name":"lib","version":"1.0.0","main":"index.js"})");
  writeFile(ws_ / "lib" / "index.js", "module.exports = 42;\n");
  // The test script exits with 0 only when require('lib') yields 42, so the npm row proves that
  // the installed package resolves and not merely that npm ran.
  writeFile(
      ws_ / "app" / "package.json",
      R"({"name":"app","version":"1.0.0","scripts":{"test":"node -e \"process.exit(require('lib')===42?0:1)\""}})");
  writeFile(ws_ / "gomod" / "go.mod", "module example.com/m\n\ngo 1.19\n");
  writeFile(ws_ / "gomod" / "main.go",
            "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"go-ok\") }\n");
  writeFile(ws_ / "gomod" / "main_test.go",
            "package main\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) {}\n");
  // Serves two rows: make builds out.txt from it, and curl copies it through a file URL, which
  // needs no network. Its first line, "out.txt:", is what the curl row expects, so the two must
  // change together.
  writeFile(ws_ / "Makefile", "out.txt:\n\techo made > out.txt\n");
  // A wheel made by hand: pip installs it without a build backend or an index.
  writeFile(ws_ / "mkwheel.py",
            "import zipfile\n"
            "with zipfile.ZipFile('pypkg-1.0-py3-none-any.whl', 'w') as z:\n"
            "    z.writestr('pypkg.py', 'X = 1\\n')\n"
            "    z.writestr('pypkg-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: "
            "pypkg\\nVersion: 1.0\\n')\n"
            "    z.writestr('pypkg-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nGenerator: "
            "t\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
            "    z.writestr('pypkg-1.0.dist-info/RECORD', '')\n");
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string script;
    std::string want_out;
    // Appended to the fixture's environment; the default lets rows without needs of their own
    // leave it out.
    std::vector<std::string> env = {};
  };
  // rustup keeps its toolchains in the real home folder, not the stand-in.
  const char* real_home = std::getenv("HOME");
  std::vector<std::string> rust_env;
  if (real_home && stdfs::is_directory(std::string(real_home) + "/.rustup")) {
    rust_env = {"CARGO_HOME=" + std::string(real_home) + "/.cargo",
                "RUSTUP_HOME=" + std::string(real_home) + "/.rustup"};
  }
  // Rows run in this order in one workspace. The first expects 2 commits, the empty one from SetUp
  // and its own, so a row that commits to the outer repository cannot be put before it without
  // changing that number.
  std::vector<Case> cases = {
      {"git add and commit",
       {"git"},
       "echo a > a.txt && git add -A && git commit -qm a && git log --oneline | wc -l",
       "2"},
      {"git checkout", {"git"}, "git checkout -qb topic && git branch --show-current", "topic"},
      {"git init of a new repository",
       {"git"},
       "git init -q sub && cd sub && git commit -q --allow-empty -m x && echo ok",
       "ok"},
      {"go build and run",
       {"go"},
       "cd gomod && go build -o app . && ./app && go run .",
       "go-ok\ngo-ok"},
      {"go test", {"go"}, "cd gomod && go test ./... >/dev/null && echo ok", "ok"},
      {"npm install and test",
       {"npm"},
       "cd app && npm install --no-audit --no-fund -s ../lib >/dev/null && npm test -s && echo ok",
       "ok"},
      {"python venv and pip install",
       {"python3"},
       "python3 mkwheel.py && python3 -m venv venv && "
       "./venv/bin/pip install -q --no-index pypkg-1.0-py3-none-any.whl && "
       "./venv/bin/python -c 'import pypkg; print(pypkg.X)'",
       "1"},
      {"make", {"make"}, "make -s && cat out.txt", "made"},
      {"curl -o into the workspace",
       {"curl"},
       "curl -s -o got.txt file://" + (ws_ / "Makefile").string() + " && head -1 got.txt",
       "out.txt:"},
      {"cargo build into the workspace",
       {"cargo"},
       "cargo new -q --vcs none hello && cd hello && cargo build -q --offline && "
       "./target/debug/hello",
       "Hello, world!",
       rust_env},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row runs only when all its programs are found; otherwise it is noted and passed over, so
    // the test does not fail on a machine that lacks, say, cargo.
    bool have = std::all_of(c.programs.begin(), c.programs.end(), installed);
    if (!have) {
      skipped.push_back(c.name);
      continue;
    }
    Output out = run(c.script, true, c.env);
    EXPECT_TRUE(out.status.Success()) << out.stderr_text;
    // Trimming drops the final newline and any padding around the count from wc, while inner
    // newlines stay: the go row must print its line twice, once from the built program and once
    // from go run.
    EXPECT_EQ(text::TrimSpace(out.stdout_text), c.want_out) << out.stderr_text;
  }
  if (!skipped.empty())
    std::printf("rows skipped, program not installed: %s\n", text::Join(skipped, ", ").c_str());
}

TEST_F(ConfineTest, EndingTheRunEndsEverythingInside) {
  ASSERT_EQ(ProbeConfinement().mechanism, ConfineMechanism::kBubblewrap);
  // Leaves two sleeps running, one in the background and one in front, so the test covers a
  // process that the shell does not wait for. The options are built by hand because run would
  // block until the script ended.
  Options o{.argv = ShellArgv("sleep 120 & echo $! > /dev/null; sleep 120"),
            .dir = ws_.string(),
            .env = env_};
  o.confinement = std::make_shared<Confinement>(DefaultConfinement({ws_.string()}, env_, ""));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  // The start wraps the argv in bubblewrap, so this is the id of the outer bwrap process and not
  // of the shell or a sleep.
  const int pid = (*p)->Pid();
  // Wait for the sleeps inside, seen from here as descendants of bwrap.
  auto sleeps = [&] {
    std::vector<int> found;
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      // Folders in /proc named by digits alone are processes; the rest is skipped, which also
      // keeps stoi below from failing on a name.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile(e.path() / "stat");
      // The stat file carries the program name in parentheses after the id, as in "4711 (sleep)
      // S".
      if (stat.find("(sleep)") == std::string::npos) continue;
      if (stat.find("120") == std::string::npos &&
          ReadFile(e.path() / "cmdline").find("120") == std::string::npos)
        continue;
      // Other sleeps may be running on the machine. HOME points into this fixture's own temporary
      // folder, so it picks out the ones started here.
      std::string environ = ReadFile(e.path() / "environ");
      if (environ.find("HOME=" + home_.string()) != std::string::npos)
        found.push_back(std::stoi(name));
    }
    return found;
  };
  // Cancelling before both sleeps exist would let the test pass without having shown that anything
  // was ended.
  ASSERT_TRUE(vantrel::testing::WaitFor([&] { return sleeps().size() == 2; },
                                        std::chrono::seconds(10), std::chrono::milliseconds(20)));
  // The ids must be collected before the cancel, since afterwards there is nothing left in /proc
  // to find them by.
  auto inside = sleeps();
  cancel();
  // The context has ended while the command still runs, so Wait kills the tree, waits until the
  // process is reaped and returns the context's error in place of a status.
  auto st = (*p)->Wait(ctx);
  EXPECT_FALSE(st);
  EXPECT_TRUE(WaitGone(pid));
  // Wait returns once the outer process is reaped, which says nothing about the sleeps by itself,
  // so each is followed to its end by the id noted above.
  for (int s : inside) EXPECT_TRUE(WaitGone(s)) << s;
}

TEST_F(ConfineTest, ExitStatusReadsAsUnconfined) {
  ASSERT_EQ(ProbeConfinement().mechanism, ConfineMechanism::kBubblewrap);
  struct Case {
    const char* script;
    int code, signal;
  };
  // For a command ended by a signal, bubblewrap exits with 128 plus its number. SIGKILL arrives as
  // 137 and is read back as code -1, signal 9; SIGTERM as 143 gives signal 15. A plain 3 is not
  // above 128 and stays an exit code.
  for (const Case& c : {Case{"exit 3", 3, 0}, Case{"true", 0, 0}, Case{"kill -KILL $$", -1, 9},
                        Case{"kill -TERM $$", -1, 15}}) {
    SCOPED_TRACE(c.script);
    Output out = run(c.script);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.signal, c.signal);
  }
  // A missing program fails the start as it does unconfined.
  Options o{.argv = {(ws_ / "missing").string()}};
  // An empty Confinement is enough: the program is looked up before the bubblewrap argv is put
  // together, so the error comes from that check and has the wording of an unconfined start.
  o.confinement = std::make_shared<Confinement>();
  auto started = Process::Start(o);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "fork/exec " + (ws_ / "missing").string() + ": No such file or directory");
}

TEST_F(ConfineTest, LandlockFallbackHoldsWritesOutside) {
  // Only where the kernel has it; bubblewrap is the mechanism elsewhere.
  ConfineSupport probed = ProbeConfinement();
  SetConfinementForTest(std::nullopt);
  int abi = 0;
  {
    ConfineSupport ll;
    ll.mechanism = ConfineMechanism::kLandlock;
    // The probe reports the version only when Landlock is what it picked,
    // so ask the kernel here.
    ll.landlock_abi = static_cast<int>(::syscall(444, nullptr, 0, 1U));
    abi = ll.landlock_abi;
    // The query returns -1 on a kernel that does not know the call, which this covers too.
    // Skipping leaves the function before the override is set.
    if (abi < 1) GTEST_SKIP() << "kernel without Landlock";
    // From here run takes the Landlock branch: the argv is not wrapped, and the child restricts
    // itself just before it executes the program.
    SetConfinementForTest(ll);
  }
  (void)probed;
  const std::string passwd = ReadFile(etc_ / "passwd");
  Output out = run("echo evil >> " + (etc_ / "passwd").string());
  EXPECT_FALSE(out.status.Success());
  EXPECT_EQ(ReadFile(etc_ / "passwd"), passwd);
  // The wording tells the mechanisms apart: Landlock refuses with "Permission denied", while a
  // read-only mount answers "Read-only file system".
  EXPECT_NE(out.stderr_text.find("Permission denied"), std::string::npos) << out.stderr_text;
  // The other half of the check: a ruleset that refused everything would pass the lines above, so
  // writing in the workspace and listing the temporary folder must still work.
  out = run("echo ok > inside.txt && cat inside.txt && ls /tmp >/dev/null");
  EXPECT_TRUE(out.status.Success()) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "ok\n");
  // setuid programs gain nothing inside.
  out = run("cat /proc/self/status | grep NoNewPrivs");
  // The line reads "NoNewPrivs:" followed by 1 when the flag is set and 0 when not. The child sets
  // it before it applies the ruleset.
  EXPECT_NE(out.stdout_text.find("1"), std::string::npos);
}

TEST(ConfinementStatusTest, OneLinePerMechanism) {
  struct Case {
    ConfineSupport support;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.mechanism = ConfineMechanism::kBubblewrap, .bwrap = "/usr/bin/bwrap"},
       "命令已隔离：bubblewrap"},
      {{.mechanism = ConfineMechanism::kLandlock, .landlock_abi = 3, .reason = "R"},
       "命令部分隔离（Landlock）：R"},
      {{.reason = "bubblewrap 无法运行（x），且内核不支持 Landlock"},
       "命令未隔离：bubblewrap 无法运行（x），且内核不支持 Landlock"},
  };
  for (const auto& c : cases) {
    // The line is built from the support given here, so the rows do not depend on what this
    // machine offers.
    SetConfinementForTest(c.support);
    EXPECT_EQ(ConfinementStatusLine(), c.want);
  }
  SetConfinementForTest(std::nullopt);
  // Without a mechanism a start is left as it is.
  SetConfinementForTest(ConfineSupport{.reason = "none"});
  // The shell prints its own process id, which shows below whether it ran in a process-id
  // namespace of its own.
  Options o{.argv = ShellArgv("echo $$")};
  o.confinement = std::make_shared<Confinement>();
  auto out = process::Run(Context::Background(), o);
  // Cleared before the ASSERT, which returns at once on failure; this test has no fixture whose
  // TearDown would do it.
  SetConfinementForTest(std::nullopt);
  ASSERT_TRUE(out);
  // Inside bubblewrap's own process-id namespace, its helper is process 1 and the command process
  // 2. Any other number means the argv was started as given.
  EXPECT_NE(out->stdout_text, "2\n");
}

TEST(RefusedPathTest, NamesTheRefusedPathOutsideTheWritableSet) {
  Confinement c;
  // The read-only entries lie inside the writable /w on purpose, so the rows can tell a refusal at
  // a held path from one at an ordinary file of the workspace.
  c.writable = {"/w", "/tmp"};
  c.read_only = {"/w/.git/hooks", "/w/.git/config"};
  c.hidden = {"/h/.ssh"};
  struct Case {
    const char* output;
    std::string want;
  };
  // The path may stand before or after the reason, bare or in quotes. Relative names are resolved
  // against the working folder: .git/config under /w becomes /w/.git/config, which is reported
  // because it is held, while /w/locked.txt gives an empty result.
  std::vector<Case> cases = {
      {"sh: 1: cannot create /etc/passwd: Read-only file system", "/etc/passwd"},
      {"touch: cannot touch '/root/.bashrc': Read-only file system", "/root/.bashrc"},
      {"mkdir: cannot create directory \xe2\x80\x98/opt/x\xe2\x80\x99: Read-only file system",
       "/opt/x"},
      {"OSError: [Errno 30] Read-only file system: '/usr/lib/x.py'", "/usr/lib/x.py"},
      {"remove /srv/data: read-only file system", "/srv/data"},
      {"PermissionError: [Errno 13] Permission denied: '/etc/shadow'", "/etc/shadow"},
      {"sh: 1: cannot create .git/hooks/pre-commit: Read-only file system",
       "/w/.git/hooks/pre-commit"},
      {"error: could not lock config file .git/config: Read-only file system", "/w/.git/config"},
      // Refusals inside what may be written are the program's own business.
      {"cp: cannot open '/w/locked.txt' for reading: Permission denied", ""},
      {"bash: /tmp/x: Permission denied", ""},
      {"no refusal of /etc/passwd here", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.output);
    // A harmless line comes first, so the refusal has to be found beyond the start of the output.
    EXPECT_EQ(RefusedPath(c, "/w", std::string("first line\n") + tc.output + "\n"), tc.want);
  }
}

TEST_F(ConfineTest, DefaultConfinementHoldsNestedRepositoriesAndHooksPath) {
  // Done unconfined, since it sets a git configuration value. The script never creates myhooks, so
  // the entry expected below shows that a configured hooks folder is listed even while it does not
  // exist, with its relative name resolved against the nested repository.
  ASSERT_TRUE(
      run("git init -q nested/inner && git -C nested/inner config core.hooksPath myhooks", false)
          .status.Success());
  auto c = DefaultConfinement({ws_.string()}, env_, app_.string());
  // Compares whole strings, so a path counts only when it is spelled exactly as the list has it; a
  // parent folder in the list is no match.
  auto has = [](const std::vector<std::string>& v, const stdfs::path& p) {
    return std::find(v.begin(), v.end(), p.string()) != v.end();
  };
  EXPECT_TRUE(has(c.read_only, ws_ / ".git" / "hooks"));
  EXPECT_TRUE(has(c.read_only, ws_ / ".git" / "config"));
  EXPECT_TRUE(has(c.read_only, ws_ / "nested" / "inner" / ".git" / "hooks"));
  EXPECT_TRUE(has(c.read_only, ws_ / "nested" / "inner" / ".git" / "config"));
  EXPECT_TRUE(has(c.read_only, ws_ / "nested" / "inner" / "myhooks"));
  EXPECT_TRUE(has(c.hidden, home_ / ".ssh"));
  // The application folder is hidden as a whole and its runtime folder is made visible again
  // within it, so both entries are needed.
  EXPECT_TRUE(has(c.hidden, app_));
  EXPECT_TRUE(has(c.visible, app_ / "runtime"));
  // SetUp creates none of these folders, so finding them on disk shows that DefaultConfinement
  // makes them itself.
  for (const char* cache : {".cache", "go", ".npm"}) {
    EXPECT_TRUE(has(c.writable, home_ / cache)) << cache;
    EXPECT_TRUE(stdfs::is_directory(home_ / cache)) << cache;
  }
  // The programs the application carries still run, its data does not show.
  ASSERT_EQ(ProbeConfinement().mechanism, ConfineMechanism::kBubblewrap);
  Output out = run((app_ / "runtime" / "bin" / "tool").string() + "; ls " + app_.string());
  // The first line comes from the tool, the second from ls: runtime is listed, and db, which SetUp
  // put beside it, is not.
  EXPECT_EQ(out.stdout_text, "runtime-tool\nruntime\n");
}

}  // namespace
}  // namespace vantrel::platform::process
