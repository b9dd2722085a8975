// The fake lark-cli (fake_cli/lark-cli, a Python 3 script) installed into a
// folder of a test's, with its scenario and the calls it recorded.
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

class FakeLarkCli {
 public:
  // Copies the script to <dir>/lark-cli (dir is created); Bin() is then the
  // program to run.
  explicit FakeLarkCli(const std::filesystem::path& dir) : dir_(dir) {
    // The script sits beside this header, whichever package's test uses it.
    const auto script = std::filesystem::path(__FILE__).parent_path() / "fake_cli" / "lark-cli";
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(script, Bin(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(Bin(), std::filesystem::perms::owner_all);
  }

  std::string Bin() const { return (dir_ / "lark-cli").string(); }

  // {"replies": [...]}; see the script for the keys of a reply.
  void SetScenario(const json& scenario) const {
    std::ofstream(dir_ / "lark-cli.scenario.json") << scenario.dump();
  }
  // One reply for one argument list.
  static json Reply(std::vector<std::string> argv, json reply) {
    reply["argv"] = std::move(argv);
    return reply;
  }

  // The calls recorded so far: {"argv": [...], "pid": n} each.
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "lark-cli.calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // The pid of the sleeping grandchild, or -1 while none was started.
  int GrandchildPid() const {
    std::ifstream in(dir_ / "lark-cli.grandchild.pid");
    int pid = -1;
    in >> pid;
    return pid;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vantrel::testing
