// The fake lark-cli and ntn (one Python 3 script, fake_cli/lark-cli, whose
// installed name decides which it is) put into a folder of a test's, with
// its scenario and the calls it recorded.
// Header-only: the tests that use it link common and nothing more of ours.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"

namespace vantrel::testing {

class FakeCli {
 public:
  // Copies the script to <dir>/<name> (dir is created); Bin() is then the
  // program to run.
  FakeCli(const std::filesystem::path& dir, std::string name) : dir_(dir), name_(std::move(name)) {
    // The script sits beside this header, whichever package's test uses it.
    const auto script = std::filesystem::path(__FILE__).parent_path() / "fake_cli" / "lark-cli";
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(script, Bin(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(Bin(), std::filesystem::perms::owner_all);
  }

  std::string Bin() const { return (dir_ / name_).string(); }
  const std::filesystem::path& Dir() const { return dir_; }

  // {"replies": [...]}; see the script for the keys of a reply.
  void SetScenario(const json& scenario) const {
    std::ofstream(dir_ / (name_ + ".scenario.json")) << scenario.dump();
  }
  // One reply for one argument list.
  static json Reply(std::vector<std::string> argv, json reply) {
    reply["argv"] = std::move(argv);
    return reply;
  }

  // The calls recorded so far: {"argv": [...], "pid": n, "token": ...,
  // "token_entries": [...]} each.
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(dir_ / (name_ + ".calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  void ClearCalls() const { std::filesystem::remove(dir_ / (name_ + ".calls.jsonl")); }

  // The pid of the sleeping grandchild, or -1 while none was started.
  int GrandchildPid() const {
    std::ifstream in(dir_ / (name_ + ".grandchild.pid"));
    int pid = -1;
    in >> pid;
    return pid;
  }

 private:
  std::filesystem::path dir_;
  std::string name_;
};

class FakeLarkCli : public FakeCli {
 public:
  explicit FakeLarkCli(const std::filesystem::path& dir) : FakeCli(dir, "lark-cli") {}
};

class FakeNtn : public FakeCli {
 public:
  explicit FakeNtn(const std::filesystem::path& dir) : FakeCli(dir, "ntn") {}
};

}  // namespace vantrel::testing
