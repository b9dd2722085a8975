/*
 * Exercises small shared helpers: environment lookup, the iteration limit, the retry decision, cut
 * streams, session ids, cleanup order, the application folder and type names. Helpers that follow
 * a list of rules are driven by tables, and a failing row prints its name or value. The
 * environment and the remembered application folder belong to the whole process, so ScopedEnv
 * restores the one and AppDirTest clears the other. A test that wants a new VANTREL_APP_DIR to
 * count sets it first and then calls ResetAppDirForTest.
 */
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
    // Copied into a string, since the pointer getenv returns may stop being valid once setenv or
    // unsetenv changes the variable.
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
  // nullopt means the variable was unset before, which is not the same as set to "": the
  // destructor removes it in the first case and writes it back in the second.
  std::optional<std::string> old_;
};

TEST(EnvTest, GetIsUntrimmedAndEmptyWhenUnset) {
  ScopedEnv unset("VANTREL_TEST_ENV_X", nullptr);
  EXPECT_EQ(env::Get("VANTREL_TEST_ENV_X"), "");
  // Locals are destroyed in reverse order: this one first makes the variable unset again, then the
  // one above restores what stood before the test.
  ScopedEnv set("VANTREL_TEST_ENV_X", " a b ");
  EXPECT_EQ(env::Get("VANTREL_TEST_ENV_X"), " a b ");
}

// Rows near the limits show the order of the rules: 4294967296 fits in 64 bits but not in 32, so
// it is clamped to 2147483647, while the row of nines does not fit in 64 bits and falls back to
// 60, like text that is not a number.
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
  // Cancelled before the table is used: status code 429 and network errors are retried on the live
  // context and refused on this one.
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
  // The kind is found through the wrapping: a cancelled call passes through unchanged, so it can't
  // be mistaken for a cut stream, which is retried.
  Error canceled = IncompleteStream(Error::Wrap("POST \"u\"", Error(kCanceled, "context canceled")));
  EXPECT_FALSE(canceled.Is(kIncompleteStream));
  EXPECT_EQ(canceled.Message(), "POST \"u\": context canceled");
}

TEST(SessionTest, IDsAreVersion4AndTravelInContexts) {
  auto isUUID4 = [](const std::string& id) {
    // The length is checked first, so the reads at 14 (the version digit) and 19 (the variant, one
    // of 8, 9, a, b) stay inside the string.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos)
      return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      // The cast matters: the character functions are undefined for negative char values.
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
  // The nearest id wins, and adding one makes a new context: root still has none afterwards.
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
  // C succeeds, B fails and then A fails: B's error is the first met, and it does not stop A from
  // running.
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
  // Not a std::exception, so there is no text to report; added last, it runs first and its error
  // is the one returned.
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
  // Runs after the test body, when its ScopedEnv objects have already restored the environment, so
  // the next test decides the folder afresh.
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
  // The folder already exists, so making it can't be what fails; its existence alone must not
  // satisfy the probe.
  ASSERT_EQ(mkdir((bin.String() + "/.vantrel").c_str(), 0555), 0);
  const std::string exe = bin.String() + "/vantrel";
  const std::string want = home.String() + "/.vantrel";
  if (geteuid() != 0) {
    EXPECT_EQ(detail::ProbeAppDir(exe, home.String()), want);
  } else {
    // Root writes into read-only folders: probe as an ordinary user instead.
    ASSERT_EQ(chmod(bin.String().c_str(), 0755), 0);
    // Dropping root can't be undone, so it happens in a child and the remaining tests keep their
    // rights.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      bool ok = setgid(65534) == 0 && setuid(65534) == 0 &&
                detail::ProbeAppDir(exe, home.String()) == want;
      // _exit ends the child without exit handlers, and it never goes on to run the rest of the
      // tests.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe chose the read-only folder";
  }
  EXPECT_TRUE(stdfs::is_empty(bin.String() + "/.vantrel"));
}

struct Base {
  // The virtual destructor makes the type polymorphic, without which a Base pointer could not
  // reveal Derived.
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
  // Only the outer name loses its namespace; template arguments keep theirs.
  EXPECT_EQ(ParseTypeName(Box<Derived>{}), "Box<vantrel::(anonymous namespace)::Derived>");
  EXPECT_EQ(ParseTypeName(42), "int");
}

}  // namespace
}  // namespace vantrel
