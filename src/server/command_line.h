// The backend's command line:
//
//   vantrel [--server] [--addr HOST:PORT]
//   vantrel --help | --version
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/serve.h"

namespace vantrel::server {

inline constexpr const char* kDefaultHost = "127.0.0.1";

struct CommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  // --server: the browser pages and the login, on the configured address.
  bool server = false;
  // --addr HOST:PORT (also --addr=HOST:PORT).
  std::optional<AddrOverride> addr;
  // Why the arguments were refused (UsageError).
  std::string error;

  // The mode Run takes: server mode for --server, else the API service.
  int Mode() const;
  // The address Run takes: --addr when given; else the configured address in
  // server mode and 127.0.0.1:8215 for the API service.
  std::optional<AddrOverride> Override() const;
};

// The arguments after the program name. --help and --version win over
// everything else that is valid; an unknown flag or a stray argument is a
// usage error.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "HOST:PORT" or "[v6]:PORT" with a port from 1 to 65535; nullopt otherwise.
std::optional<AddrOverride> ParseAddr(std::string_view text);

// The help text.
std::string Usage(std::string_view program);

}  // namespace vantrel::server
