// Test support of the git tools: a test HOME and configuration shared by
// libgit2 and the git CLI (the oracle), so neither reads the developer's or
// CI's own settings, and a fixture with a fresh base folder per test.
#pragma once

#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/temp_dir.h"
#include "tools/git/git.h"

namespace vantrel::tools::git::testsupport {

namespace stdfs = std::filesystem;

inline stdfs::path& testRoot() {
  static stdfs::path root;
  return root;
}
inline stdfs::path testHome() { return testRoot() / "home"; }

inline void writeFile(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline constexpr const char* kHomeConfig =
    "[init]\n\tdefaultBranch = main\n[user]\n\tname = Home User\n\temail = home@example.invalid\n";

// Set before libgit2 starts: HOME and the search paths point at a folder of
// the test's own, the system level at an empty one.
class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_.emplace("git");
    testRoot() = root_->Path();
    stdfs::create_directories(testHome() / ".config" / "git");
    stdfs::create_directories(testRoot() / "system");
    writeFile(testHome() / ".gitconfig", kHomeConfig);
    setenv("HOME", testHome().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (testHome() / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, testHome().c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG,
                     (testHome() / ".config" / "git").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM,
                     (testRoot() / "system").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA,
                     (testRoot() / "system").c_str());
  }
  void TearDown() override { root_.reset(); }

 private:
  std::optional<vantrel::testing::TempDir> root_;
};

inline ::testing::Environment* const kGitEnvironment =
    ::testing::AddGlobalTestEnvironment(new GitEnvironment);

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The git CLI in dir, with the test's HOME and only the given extra
// variables (an author, a date) beside it.
inline CliResult runGit(const stdfs::path& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnv = {}) {
  platform::process::Options o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const char* path = getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + testHome().string(),
      "XDG_CONFIG_HOME=" + (testHome() / ".config").string(),
      "GIT_CONFIG_NOSYSTEM=1",
      "LC_ALL=C",
      "TZ=UTC",
  };
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  o.env = env;
  auto r = platform::process::Run(Context::Background(), o);
  CliResult out;
  if (!r) {
    out.err = r.error().Message();
    return out;
  }
  out.code = r->status.code;
  out.out = r->stdout_text;
  out.err = r->stderr_text;
  return out;
}

// Its standard output; a failure fails the test.
inline std::string git(const stdfs::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv = {}) {
  CliResult r = runGit(dir, args, extraEnv);
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  EXPECT_EQ(r.code, 0) << "git" << cmd << ": " << r.err;
  return r.out;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// `git fsck --strict` finds nothing wrong.
inline void expectFsckClean(const stdfs::path& repo) {
  CliResult r = runGit(repo, {"fsck", "--strict", "--no-progress"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Notices (an empty repository has no references yet) are no faults.
  std::string faults;
  for (const auto& l : lines(r.err)) {
    if (l.rfind("notice: ", 0) != 0) faults += l + "\n";
  }
  EXPECT_EQ(faults, "") << "fsck in " << repo;
}

// A commit by the CLI with a given author and a date such as "1767000000 +0530".
inline void cliCommit(const stdfs::path& repo, const std::string& message,
                      const std::string& author, const std::string& date) {
  git(repo, {"commit", "-q", "--allow-empty", "-m", message},
      {"GIT_AUTHOR_NAME=" + author, "GIT_AUTHOR_EMAIL=" + author + "@example.invalid",
       "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_NAME=" + author,
       "GIT_COMMITTER_EMAIL=" + author + "@example.invalid", "GIT_COMMITTER_DATE=" + date});
}

class GitToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = testRoot() / "cases" / (std::string(info->test_suite_name()) + "." + info->name());
    base_ = dir_ / "work";
    auto t = GitTools::NewGitTools(base_.string());
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tools_.emplace(std::move(*t));
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  const GitTools& tools() const { return *tools_; }

  // A repository made by the CLI below the base folder, with one commit of
  // the given files.
  stdfs::path cliRepo(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    stdfs::path repo = base_ / name;
    stdfs::create_directories(repo);
    git(repo, {"init", "-q"});
    for (const auto& [p, content] : files) writeFile(repo / p, content);
    git(repo, {"add", "-A"});
    cliCommit(repo, "initial", "Alice", "1767000000 +0530");
    return repo;
  }

  std::string deniedText(const stdfs::path& shown) const {
    return "访问被拒绝: 路径 " + shown.lexically_normal().string() + " 不在允许的目录 " +
           base_.string() + " 内";
  }

  Context ctx_ = Context::Background();
  stdfs::path dir_;
  stdfs::path base_;
  std::optional<GitTools> tools_;
};

}  // namespace vantrel::tools::git::testsupport
