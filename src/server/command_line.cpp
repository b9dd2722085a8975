/*
 * Turns the program arguments into a CommandLine and writes the help text. ParseCommandLine goes
 * through the arguments once, stops at the first bad one and picks help or version only at the
 * end. Mode and Override then translate the parsed flags into what the run takes.
 */
#include "server/command_line.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vantrel::server {

int CommandLine::Mode() const { return server ? kAPIServiceMode + 1 : kAPIServiceMode; }

std::optional<AddrOverride> CommandLine::Override() const {
  if (addr) return addr;
  if (server) return std::nullopt;
  return AddrOverride{kDefaultHost, kDefaultPort};
}

std::optional<AddrOverride> ParseAddr(std::string_view text) {
  // Splitting at the last colon gives "[::1]" and "80" for "[::1]:80". A colon at position 0 means
  // an empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets
  }
  // At most five digits keeps the number within 99999, so stoi cannot overflow; digits only also
  // keeps out signs and spaces. "0" and "65536" pass here and fail the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return std::nullopt;
  // The engine listens on the bare address.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  return AddrOverride{std::string(host), n};
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool help = false, version = false;
  // Returns a copy of cl as parsed so far, with the action and the error set.
  auto refuse = [&](std::string why) {
    cl.action = CommandLine::Action::UsageError;
    cl.error = std::move(why);
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--server") {
      cl.server = true;
    } else if (a == "--addr" || a.starts_with("--addr=")) {
      std::string value;
      if (a == "--addr") {
        if (i + 1 >= args.size()) return refuse("--addr needs a value HOST:PORT");
        // Takes the next argument whatever it looks like and skips it in the loop: "--addr --help"
        // is an invalid address, not a call for help.
        value = args[++i];
      } else {
        value = a.substr(7);
      }
      // When --addr is repeated, the last valid one counts.
      cl.addr = ParseAddr(value);
      if (!cl.addr) {
        return refuse(fmt::format("invalid --addr {}: want HOST:PORT with a port from 1 to 65535",
                                  text::Quote(value)));
      }
    } else if (a.starts_with("-")) {
      return refuse(fmt::format("unknown flag {}", text::Quote(a)));
    } else {
      return refuse(fmt::format("unexpected argument {}", text::Quote(a)));
    }
  }
  // Decided after the loop, so a bad argument next to --help is still refused. Help is tested
  // first and wins over --version.
  if (help) {
    cl.action = CommandLine::Action::Help;
  } else if (version) {
    cl.action = CommandLine::Action::Version;
  }
  return cl;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage: {0} [--server] [--addr HOST:PORT]\n"
      "       {0} --help | --version\n"
      "\n"
      "Starts the backend; it runs until it is told to stop (Ctrl-C, SIGTERM or\n"
      "POST /api/vantrel/shutdown).\n"
      "\n"
      "  --addr HOST:PORT  listen on this address (default {1}:{2})\n"
      "  --server          server mode: the browser pages and the login, on the\n"
      "                    configured address unless --addr is given\n"
      "  --help, -h        print this help and exit\n"
      "  --version         print the version and exit\n"
      "\n"
      "VANTREL_APP_DIR chooses the application folder; one backend runs per folder.\n",
      program, kDefaultHost, kDefaultPort);
}

}  // namespace vantrel::server
