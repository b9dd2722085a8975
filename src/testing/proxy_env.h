// Clears the proxy variables for one test, sets the given ones, and restores
// what was there afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

// The environment belongs to the whole process, so no other thread may use it while the
// constructor or destructor runs.
class ProxyEnvGuard {
 public:
  explicit ProxyEnvGuard(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* name : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      const char* old = std::getenv(name);
      // The value is copied because getenv's pointer may not outlive the unsetenv below. nullopt
      // keeps an unset variable apart from one set to empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    // Names given here should come from the list above, since the destructor restores only those.
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ProxyEnvGuard(const ProxyEnvGuard&) = delete;
  ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;
  ~ProxyEnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantrel::testing
