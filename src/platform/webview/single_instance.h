// One running program per folder and id: an exclusive lock on
// <dir>/<id>.lock, and a local socket the holder listens on so that a second
// launch can hand over to it instead of starting again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::webview {

// The arguments and working folder of a later launch.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_dir;
};

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock. When another process holds it, tells that process about
  // this launch (on_second_launch runs there, on its listener thread) and
  // returns nullptr: this process should end with its exit code.
  static Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& dir, const std::string& id,
      std::function<void(const SecondLaunch&)> on_second_launch,
      const std::vector<std::string>& args);

  // Stops listening and lets the lock go (before a re-exec, say). Idempotent.
  void Release();

 private:
  SingleInstance() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform::webview
