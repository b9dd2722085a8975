/*
 * Checks how lark-cli replies and failures reach the caller, in template and wiki mode. The
 * envelope and login-word tests feed strings straight to the functions. The runner tests start a
 * real child, the fake lark-cli installed in a temporary folder, script its answer with
 * SetScenario, and then compare the error text, the captured log, the recorded calls or the
 * processes left behind. The fixture restores PATH and clears the app folder setting after a test,
 * since the search for the program depends on both.
 */
#include "template/lark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/appdir.h"
#include "testing/fake_lark_cli.h"
#include "testing/processes.h"
#include "testing/wait.h"

namespace vantrel::tmpl {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeLarkCli;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kAuthText = ErrLarkAuth.name;

TEST(UnwrapLarkTest, EnvelopesInBothModes) {
  struct Case {
    std::string reply;
    LarkMode mode;
    std::string data;   // the payload when it succeeds
    std::string error;  // else the whole message
    bool auth = false;
  };
  const auto T = LarkMode::kTemplate;
  const auto W = LarkMode::kWiki;
  const Case cases[] = {
      {R"({"ok":true,"code":0,"msg":"","data":{"a":1}})", T, R"({"a":1})", ""},
      {R"({"data":null})", T, "null", ""},
      {R"({"data":[1,"x"],"extra":2})", W, R"([1,"x"])", ""},
      // A text in ok is no boolean: a failure.
      {R"({"ok":"true","data":{}})", T, "", "lark-cli error: unknown error"},
      {R"({"ok":false})", T, "", "lark-cli error: unknown error"},
      {R"({"ok":false,"msg":7})", T, "", "lark-cli error: unknown error"},
      // code is read after ok.
      {R"({"ok":true,"code":5,"data":{}})", T, "", "lark-cli error (code=5): unknown error"},
      {R"({"code":5,"msg":"bad"})", T, "", "lark-cli error (code=5): bad"},
      {R"({"code":"5","data":{}})", T, "{}", ""},
      {R"({"ok":true})", T, "", "lark-cli response has no 'data' field"},
      {R"({"ok":false,"msg":"Permission Denied"})", T, "", "lark-cli error: Permission Denied"},
      {R"({"ok":false,"msg":"Permission Denied"})", W, "", kAuthText + ": Permission Denied", true},
      {R"({"code":99991663,"msg":"Token Expired"})", W, "", kAuthText + ": Token Expired", true},
      {R"({"code":1254,"msg":"table missing"})", W, "",
       "lark-cli error (code=1254): table missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = unwrapLark(c.reply, c.mode);
    // An empty error marks a case that must succeed, so data is compared just there.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.data);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(got.error().Is(ErrLarkAuth), c.auth);
  }
  // The array is valid JSON and fails on the object check; the others fail in the parser. They
  // share the prefix, so a caller sees one kind of message.
  for (const char* bad : {"", "not json", "[1,2]", "{\"data\":1} trailing"}) {
    auto got = unwrapLark(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("parse lark-cli response: ")) << bad;
  }
}

TEST(IsAuthErrorTest, LoginWordsInAnyCase) {
  for (const char* yes : {"Please LOGIN", "OAuth refresh failed", "permission DENIED",
                          "user not logged in", "Token Expired"}) {
    EXPECT_TRUE(isAuthError(yes)) << yes;
  }
  // "permission" is here to hold the match to the full phrase: without denied it is no login
  // failure.
  for (const char* no : {"", "table not found", "rate limited", "permission"}) {
    EXPECT_FALSE(isAuthError(no)) << no;
  }
}

class LarkRunnerTest : public ::testing::Test {
 protected:
  // PATH is saved because one test replaces it, and TearDown needs the value from before.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-lark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    stdfs::remove_all(dir_);
  }

  stdfs::path binDir() const { return stdfs::path(dir_) / "runtime" / "bin"; }

  std::string dir_;
  std::string path_;
};

const std::vector<std::string> kList = {"base", "+table-list", "--base-token", "bt-secret-1"};

TEST_F(LarkRunnerTest, FailuresOfTheChild) {
  FakeLarkCli fake(binDir());
  struct Case {
    const char* name;
    json reply;
    LarkMode mode;
    std::string error;
    bool auth = false;
  };
  const std::string args = "[base +table-list --base-token bt-secret-1]";
  // The first two cases have the same exit and stderr and differ in mode: only wiki mode turns the
  // login words into ErrLarkAuth.
  const Case cases[] = {
      {"not logged in, template",
       {{"exit", 1}, {"stderr", "Error: not logged in\n"}},
       LarkMode::kTemplate,
       "lark-cli (args=" + args + "): exit status 1\nstderr: Error: not logged in\n"},
      {"not logged in, wiki",
       {{"exit", 1}, {"stderr", "Error: not logged in\n"}},
       LarkMode::kWiki,
       kAuthText + ": Error: not logged in\n",
       true},
      {"other failure, wiki",
       {{"exit", 4}, {"stderr", "network down"}},
       LarkMode::kWiki,
       "lark-cli (args=" + args + "): exit status 4\nstderr: network down"},
      {"only stderr",
       {{"stderr", "warming up\n"}},
       LarkMode::kTemplate,
       "lark-cli returned empty output"},
      {"only stderr, wiki",
       {{"stderr", "login refreshed\n"}},
       LarkMode::kWiki,
       "lark-cli returned empty output"},
      {"past the cap", {{"stdout_mib", 20}}, LarkMode::kTemplate, "lark-cli output exceeds 16 MiB"},
  };
  // Login words in stderr matter only when the child failed: with exit 0 and an empty stdout, wiki
  // mode still gives the plain error. The 20 MiB case is over the 16 MiB cap, and its error
  // replaces whatever the ended child reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetScenario({{"replies", {FakeLarkCli::Reply(kList, c.reply)}}});
    auto got = runLark(Context::Background(), fake.Bin(), kList, {.mode = c.mode});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(got.error().Is(ErrLarkAuth), c.auth);
  }
  // The fake itself refuses what the program never sends.
  auto odd = runLark(Context::Background(), fake.Bin(), {"base", "+table-list"});
  ASSERT_FALSE(odd.has_value());
  EXPECT_THAT(odd.error().Message(), HasSubstr("exit status 2\nstderr: unexpected argv"));
}

TEST_F(LarkRunnerTest, ExecHandsOnThePayloadAndLogsNoSecret) {
  FakeLarkCli fake(binDir());
  // The body carries a name of its own to look for in the log. It sits beyond the first two
  // arguments, which are what runLark logs.
  const std::vector<std::string> create = {
      "base",       "+field-create", "--base-token", "bt-secret-1",
      "--table-id", "tbl1",          "--body",       R"({"name":"Secret Field","type":"Text"})"};
  fake.SetScenario(
      {{"replies",
        {FakeLarkCli::Reply(
             kList, {{"stdout",
                      R"({"ok":true,"code":0,"data":{"tables":[{"id":"t1","name":"A"}],"n":1}})"}}),
         FakeLarkCli::Reply(create, {{"stdout", R"({"ok":true,"code":0,"data":{}})"}})}}});
  const std::string bin = fake.Bin();

  ::testing::internal::CaptureStderr();
  int n = 0;
  std::string raw;
  // The same reply goes to a decoder, a buffer and, further down, a decoder that refuses; the
  // create run has no target. The stderr of the four runs is captured together and checked
  // afterwards.
  Status record = larkExec(Context::Background(), bin, LarkRecord([&](const json& data) -> Status {
                             n = data.value("n", 0);
                             return Ok();
                           }),
                           kList);
  Status buffer = larkExec(Context::Background(), bin, &raw, kList);
  Status none = larkExec(Context::Background(), bin, {}, create);
  // The decoder's own error has to come back without a prefix, as listFeishuTables adds its own
  // wording.
  Status refused = larkExec(
      Context::Background(), bin,
      LarkRecord([](const json&) -> Status { return Fail("decode tables: wrong type"); }), kList);
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(record.has_value()) << record.error().Message();
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(buffer.has_value()) << buffer.error().Message();
  EXPECT_EQ(raw, R"({"tables":[{"id":"t1","name":"A"}],"n":1})");
  EXPECT_TRUE(none.has_value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "decode tables: wrong type");

  EXPECT_THAT(log, HasSubstr("[lark-cli] args=[base +table-list] exit status 0 stdout="));
  EXPECT_THAT(log, HasSubstr("[lark-cli] args=[base +field-create] exit status 0"));
  EXPECT_THAT(log, Not(HasSubstr("bt-secret-1")));
  EXPECT_THAT(log, Not(HasSubstr("Secret Field")));
  // t1 occurs in the payload, so this shows that the log gives the size of stdout and not its
  // content.
  EXPECT_THAT(log, Not(HasSubstr("t1")));
  ASSERT_EQ(fake.Calls().size(), 4u);
  // Calls are recorded in the order they were made; index 2 is the create run, after the two
  // listings.
  EXPECT_EQ(fake.Calls()[2]["argv"], json(create));
}

TEST_F(LarkRunnerTest, DeadlineEndsTheFakeAndItsGrandchild) {
  FakeLarkCli fake(binDir());
  // The child would sleep far longer than the longest deadline and starts a process of its own, so
  // ending the child alone wouldn't satisfy the last check.
  fake.SetScenario(
      {{"replies", {FakeLarkCli::Reply(kList, {{"grandchild", true}, {"sleep", 120}})}}});
  // A loaded machine may not even have started the script within the
  // deadline; a longer one then, until the grandchild was seen.
  for (auto timeout : {200ms, 2000ms, 20000ms}) {
    auto got = runLark(Context::Background(), fake.Bin(), kList, {.timeout = timeout});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("): context deadline exceeded\nstderr: "));
    if (fake.GrandchildPid() > 0) break;
  }
  int grandchild = fake.GrandchildPid();
  ASSERT_GT(grandchild, 0);
  // Up to three rounds may have been recorded, so the pid of each call is checked. The wait is
  // there because a killed process can take a moment to vanish.
  for (const auto& call : fake.Calls()) {
    int pid = call["pid"];
    EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(pid); })) << pid;
  }
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(grandchild); }));
}

TEST_F(LarkRunnerTest, FindLarkBinTakesOnlyAnExecutableFile) {
  stdfs::path on_path = stdfs::path(dir_) / "path";
  FakeLarkCli path_fake(on_path);
  const std::string candidate = (binDir() / "lark-cli").string();

  // A folder of that name, then a file that is not executable: both passed over.
  stdfs::create_directories(binDir() / "lark-cli");
  // PATH is the fallback here: the runtime location holds a folder, so the fake on PATH is found.
  setenv("PATH", on_path.c_str(), 1);
  EXPECT_EQ(findLarkBin().value_or(""), path_fake.Bin());
  setenv("PATH", (stdfs::path(dir_) / "nowhere").c_str(), 1);
  auto none = findLarkBin();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "lark-cli not found in " + candidate + " or PATH");

  // The folder has to go first, or the file of the same name couldn't be created. A file newly
  // written by ofstream has no execute bit, and PATH still points nowhere, so nothing is found.
  stdfs::remove(binDir() / "lark-cli");
  std::ofstream(candidate) << "#!/bin/sh\n";
  EXPECT_FALSE(findLarkBin().has_value());

  // Now both places hold an executable, and the runtime folder wins over PATH.
  FakeLarkCli app_fake(binDir());
  setenv("PATH", on_path.c_str(), 1);
  EXPECT_EQ(findLarkBin().value_or(""), candidate);
}

}  // namespace
}  // namespace vantrel::tmpl
