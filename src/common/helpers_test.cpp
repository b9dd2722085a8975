#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "common/cleaner.h"
#include "common/context.h"
#include "common/env.h"
#include "common/limits.h"
#include "common/memory_return.h"
#include "common/retry_rule.h"
#include "common/session.h"
#include "common/type_name.h"
#include "testing/temp_dir.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) {
      setenv(key, value, 1);
    } else {
      unsetenv(key);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(key_, old_->c_str(), 1);
    } else {
      unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST(EnvTest, GetIsUntrimmedAndEmptyWhenUnset) {
  ScopedEnv unset("VANTREL_TEST_ENV_X", nullptr);
  EXPECT_EQ(env::Get("VANTREL_TEST_ENV_X"), "");
  ScopedEnv set("VANTREL_TEST_ENV_X", " a b ");
  EXPECT_EQ(env::Get("VANTREL_TEST_ENV_X"), " a b ");
}

TEST(MaxIterationsTest, Table) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  } cases[] = {
      {nullptr, 60},     {"", 60},          {"abc", 60},         {" 25", 60},
      {"25 ", 60},       {"2.5", 60},       {"+", 60},           {"0", 2147483647},
      {"-5", 2147483647}, {"+25", 25},       {"25", 25},          {"99999999999999999999", 60},
      {"4294967296", 2147483647},
  };
  for (const auto& c : cases) {
    ScopedEnv e("VANTREL_MAX_ITERATIONS", c.value);
    EXPECT_EQ(MaxIterations(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(IsRetryAbleTest, Table) {
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  Context live;
  struct Case {
    const char* name;
    const Context* ctx;
    std::optional<Error> err;
    bool want;
  } cases[] = {
      {"no error", &live, std::nullopt, false},
      {"unexpected EOF", &live, Error("unexpected EOF"), true},
      {"404", &live, Error("request failed, status code: 404"), false},
      {"429", &live, Error("request failed, status code: 429"), true},
      {"503 wrapped", &live, Error::Wrap("call model", Error("status code: 503")), true},
      {"429 after cancel", &canceled, Error("status code: 429"), false},
      {"network kind", &live, Error::Wrap("post", Error(kNetwork, "tls handshake failed")), true},
      {"network kind after cancel", &canceled, Error(kNetwork, "timeout"), false},
      {"rate limit", &live, Error("rate limit reached"), true},
      {"case matters", &live, Error("Rate Limit reached"), false},
      {"reset", &live, Error("read: connection reset by peer"), true},
      {"refused", &live, Error("dial: connection refused"), true},
      {"stream error", &live, Error("stream error: stream ID 3"), true},
      {"internal", &live, Error("INTERNAL_ERROR"), true},
      {"bad request", &live, Error("invalid argument: bad schema"), false},
      {"529 overloaded", &live,
       Error("error, status code: 529, status: 529, message: overloaded_error: Overloaded"), true},
      {"cut stream", &live, Error::Wrap("receive", IncompleteStream()), true},
      {"cut stream after cancel", &canceled, IncompleteStream(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetryAble(*c.ctx, c.err), c.want) << c.name;
  }
}

TEST(IncompleteStreamTest, ATransportCutBecomesTheCutStreamOtherFailuresStay) {
  Error cut = IncompleteStream(Error(kNetwork, "POST \"u\": transfer closed"));
  EXPECT_EQ(cut.Message(), kIncompleteStreamText);
  EXPECT_TRUE(cut.Is(kIncompleteStream));
  EXPECT_TRUE(cut.Is(kNetwork));  // the transport's failure stays in the chain
  Error canceled = IncompleteStream(Error::Wrap("POST \"u\"", Error(kCanceled, "context canceled")));
  EXPECT_FALSE(canceled.Is(kIncompleteStream));
  EXPECT_EQ(canceled.Message(), "POST \"u\": context canceled");
}

TEST(SessionTest, IDsAreVersion4AndTravelInContexts) {
  auto isUUID4 = [](const std::string& id) {
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos)
      return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
      if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = GenerateSessionID();
    ASSERT_TRUE(isUUID4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  Context root;
  EXPECT_EQ(SessionIDFromCtx(root), "");
  Context with = WithSessionID(root, "s-1");
  auto [child, cancel] = WithCancel(with);
  EXPECT_EQ(SessionIDFromCtx(child), "s-1");
  EXPECT_EQ(SessionIDFromCtx(WithSessionID(child, "s-2")), "s-2");
  EXPECT_EQ(SessionIDFromCtx(root), "");
  cancel();
}

TEST(CleanerTest, RunsNewestFirstAndReturnsNewestError) {
  ResourceCleaner cleaner;
  std::vector<std::string> order;
  cleaner.Add([&]() -> Status {
    order.push_back("A");
    return Fail("A failed");
  });
  cleaner.Add([&]() -> Status {
    order.push_back("B");
    return Fail("B failed");
  });
  cleaner.Add([&]() -> Status {
    order.push_back("C");
    return {};
  });
  Status s = cleaner.ExecuteAndClear();
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "B failed");
  EXPECT_TRUE(cleaner.ExecuteAndClear());  // emptied, also after errors
  EXPECT_EQ(order.size(), 3u);
}

TEST(CleanerTest, ThrowingFunctionBecomesErrorAndOlderOnesStillRun) {
  ResourceCleaner cleaner;
  bool older_ran = false;
  cleaner.Add([&]() -> Status {
    older_ran = true;
    return {};
  });
  cleaner.Add([]() -> Status { throw std::runtime_error("boom"); });
  cleaner.Add([]() -> Status { throw 42; });
  Status s = cleaner.ExecuteAndClear();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "panic during cleanup: unknown exception");
  EXPECT_TRUE(older_ran);

  cleaner.Add([]() -> Status { throw std::runtime_error("boom"); });
  s = cleaner.ExecuteAndClear();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "panic during cleanup: boom");
}

class AppDirTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetAppDirForTest(); }
};

TEST_F(AppDirTest, EnvironmentWinsUnchangedAndUncreated) {
  ScopedEnv e("VANTREL_APP_DIR", "rel/app-dir-never-created");
  ResetAppDirForTest();
  EXPECT_EQ(AppDir(), "rel/app-dir-never-created");
  EXPECT_EQ(WorkspaceDir(), "rel/app-dir-never-created/workspace");
  EXPECT_EQ(SessionsDir(), "rel/app-dir-never-created/sessions");
  EXPECT_EQ(SchedulerDir(), "rel/app-dir-never-created/scheduler");
  EXPECT_FALSE(stdfs::exists("rel/app-dir-never-created"));
}

TEST_F(AppDirTest, DecidedOnceUntilReset) {
  testing::TempDir a{"helpers"}, b{"helpers"};
  {
    ScopedEnv e("VANTREL_APP_DIR", a.String().c_str());
    ResetAppDirForTest();
    EXPECT_EQ(AppDir(), a.String());
  }
  {
    // A later change of the environment (or a failed probe) moves nothing.
    ScopedEnv e("VANTREL_APP_DIR", b.String().c_str());
    EXPECT_EQ(AppDir(), a.String());
    ResetAppDirForTest();
    EXPECT_EQ(AppDir(), b.String());
  }
}

TEST_F(AppDirTest, ProbeUsesWritableExecutableFolder) {
  testing::TempDir bin{"helpers"};
  std::string exe = bin.String() + "/vantrel";
  EXPECT_EQ(detail::ProbeAppDir(exe, "/home/nobody"), bin.String() + "/.vantrel");
  struct stat st{};
  ASSERT_EQ(stat((bin.String() + "/.vantrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The probe file leaves nothing behind.
  EXPECT_TRUE(stdfs::is_empty(bin.String() + "/.vantrel"));
}

TEST_F(AppDirTest, ProbeFallsBackWhenExecutableFolderIsNotWritable) {
  testing::TempDir home{"helpers"};
  struct Case {
    const char* name;
    std::optional<std::string> exe;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      // /proc refuses new folders even for root.
      {"read-only file system", "/proc/self/not-an-exe", home.String(),
       home.String() + "/.vantrel"},
      {"unknown executable", std::nullopt, home.String(), home.String() + "/.vantrel"},
      {"no home either", "/proc/self/not-an-exe", std::nullopt, ".vantrel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ProbeAppDir(c.exe, c.home), c.want) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(home.String() + "/.vantrel"));  // returned, not created
}

TEST_F(AppDirTest, ReadOnlyExecutableFolderForOrdinaryUsers) {
  testing::TempDir bin{"helpers"}, home{"helpers"};
  ASSERT_EQ(mkdir((bin.String() + "/.vantrel").c_str(), 0555), 0);
  const std::string exe = bin.String() + "/vantrel";
  const std::string want = home.String() + "/.vantrel";
  if (geteuid() != 0) {
    EXPECT_EQ(detail::ProbeAppDir(exe, home.String()), want);
  } else {
    // Root writes into read-only folders: probe as an ordinary user instead.
    ASSERT_EQ(chmod(bin.String().c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = setgid(65534) == 0 && setuid(65534) == 0 &&
                detail::ProbeAppDir(exe, home.String()) == want;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe chose the read-only folder";
  }
  EXPECT_TRUE(stdfs::is_empty(bin.String() + "/.vantrel"));
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
template <class T>
struct Box {};

TEST(TypeNameTest, Table) {
  Derived d;
  Base* as_base = &d;
  auto shared = std::make_shared<Derived>();
  Derived* null_ptr = nullptr;
  EXPECT_EQ(ParseTypeName(d), "Derived");
  EXPECT_EQ(ParseTypeName(as_base), "Derived");  // the dynamic type
  Derived* p = &d;
  Derived** pp = &p;
  EXPECT_EQ(ParseTypeName(pp), "Derived");
  EXPECT_EQ(ParseTypeName(shared), "Derived");
  EXPECT_EQ(ParseTypeName(null_ptr), "");
  EXPECT_EQ(ParseTypeName(Box<Derived>{}), "Box<vantrel::(anonymous namespace)::Derived>");
  EXPECT_EQ(ParseTypeName(42), "int");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Memory a burst freed is given back once the burst is over, and the
// returner's thread ends when it goes, even in the middle of a long wait.
TEST(FreedMemoryReturnerTest, GivesBackAfterABurstAndStopsAtOnce) {
  { FreedMemoryReturner idle(std::chrono::hours(1)); }
  bool sanitized = false;
#if defined(__SANITIZE_ADDRESS__)
  sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  sanitized = true;
#endif
#endif
  if (sanitized) {
    GTEST_SKIP() << "the sanitizer's allocator stands in for the one that is given back";
  }
  FreedMemoryReturner returner(std::chrono::milliseconds(5), size_t{1} << 20);
  // A burst whose blocks are freed but for every sixteenth: the freed ones
  // lie between live ones, where the allocator keeps them on its own.
  std::vector<std::unique_ptr<char[]>> burst, kept;
  for (int i = 0; i < 4096; ++i) {
    burst.emplace_back(new char[2048]);
    burst.back()[0] = static_cast<char>(i);
  }
  for (size_t i = 0; i < burst.size(); i += 16) kept.push_back(std::move(burst[i]));
  burst.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (returner.Returns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(returner.Returns(), 1u);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The null-terminated array of pointers that exec and environ use.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> tunedEnvironmentOf(std::vector<std::string> env) {
  return detail::TunedEnvironment(cStrings(env).data());
}

// The second start gets the heap settings ahead of the caller's (which come
// last, so they win), and a note of what the caller had, so that it can give
// the caller's environment back; a start that has the note is the second.
TEST(HeapTuningTest, TheSecondStartsEnvironmentKeepsTheCallersSettings) {
  const std::string ours = "GLIBC_TUNABLES=" + std::string(detail::kHeapTunables);
  struct {
    std::vector<std::string> env, want;
    std::optional<std::string> before;
  } cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", ours, "VANTREL_TUNABLES_BEFORE=unset"}, std::nullopt},
      {{"GLIBC_TUNABLES=glibc.malloc.tcache_count=5", "HOME=/h"},
       {"HOME=/h", ours + ":glibc.malloc.tcache_count=5",
        "VANTREL_TUNABLES_BEFORE=set:glibc.malloc.tcache_count=5"},
       "glibc.malloc.tcache_count=5"},
      {{"GLIBC_TUNABLES="}, {ours, "VANTREL_TUNABLES_BEFORE=set:"}, ""},
      {{"PATH=/bin", "VANTREL_TUNABLES_BEFORE=unset", ours}, {}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.env[0]);
    auto env = tunedEnvironmentOf(tc.env);
    EXPECT_EQ(env, tc.want);
    if (env.empty()) continue;
    std::string_view note = env.back();
    note.remove_prefix(std::string_view("VANTREL_TUNABLES_BEFORE=").size());
    EXPECT_EQ(detail::TunablesBefore(note), tc.before);
  }
}

constexpr const char* kHeapChildOut = "VANTREL_HEAP_CHILD_OUT";

std::vector<std::string> heapChildArgs(const std::string& self) {
  return {self, "--gtest_also_run_disabled_tests",
          "--gtest_filter=HeapTuningChild.DISABLED_StartsAgainAndNotesItsEnvironment"};
}

// Not a test by itself: the next one runs it as a program of its own, which
// tunes its heap as a program's main does and notes what it then has.
TEST(HeapTuningChild, DISABLED_StartsAgainAndNotesItsEnvironment) {
  const char* out = std::getenv(kHeapChildOut);
  ASSERT_NE(out, nullptr);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<std::string> args = heapChildArgs(self);
  TuneHeapAtStart(cStrings(args).data());
  // What this process was started with, beside what it passes on.
  std::string started_with = "unset";
  std::ifstream environ_file("/proc/self/environ");
  for (std::string e; std::getline(environ_file, e, '\0');) {
    if (e.starts_with("GLIBC_TUNABLES=")) started_with = e.substr(15);
  }
  const char* now = std::getenv("GLIBC_TUNABLES");
  std::ofstream(out) << ::getpid() << "\n"
                     << started_with << "\n"
                     << (now ? now : "unset") << "\n"
                     << (std::getenv("VANTREL_TUNABLES_BEFORE") ? "noted" : "clean") << "\n";
}

// A program that tunes its heap is started again, in the same process, with
// the settings, and what it passes on to its children is the caller's
// environment as it was.
TEST(HeapTuningTest, TheProgramStartsAgainTunedAndItsChildrenGetTheCallersEnvironment) {
  if (!HeapTuningApplies()) {
    GTEST_SKIP() << "no huge pages or no heap settings here: the program is not started again";
  }
  testing::TempDir tmp("heap");
  struct {
    std::optional<std::string> callers;
  } cases[] = {{std::nullopt}, {"glibc.malloc.tcache_count=5"}, {""}};
  int k = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.callers.value_or("(unset)"));
    std::string out = tmp.String() + "/out-" + std::to_string(k++);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("GLIBC_TUNABLES=") && !entry.starts_with("VANTREL_TUNABLES_BEFORE=")) {
        env.emplace_back(entry);
      }
    }
    if (tc.callers) env.push_back("GLIBC_TUNABLES=" + *tc.callers);
    env.push_back(std::string(kHeapChildOut) + "=" + out);
    std::vector<char*> envp = cStrings(env);
    std::vector<std::string> args = heapChildArgs("/proc/self/exe");
    std::vector<char*> argv = cStrings(args);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(out);
    std::string noted_pid, started_with, passed_on, note;
    std::getline(in, noted_pid);
    std::getline(in, started_with);
    std::getline(in, passed_on);
    std::getline(in, note);
    EXPECT_EQ(noted_pid, std::to_string(pid));
    EXPECT_TRUE(started_with.starts_with("glibc.malloc.hugetlb=1")) << started_with;
    EXPECT_EQ(passed_on, tc.callers.value_or("unset"));
    EXPECT_EQ(note, "clean");
  }
}

}  // namespace
}  // namespace vantrel
