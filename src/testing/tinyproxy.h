// Debian's tinyproxy on a free loopback port, in the foreground, for the
// tests of clients that tunnel through an HTTP proxy. It accepts CONNECT only
// to the ports given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Writes a configuration into a temporary folder, starts the proxy found on PATH with it, and
// polls the port until a connection is accepted. Everything happens in the constructor, which
// reports a failed start through Ready() instead of throwing, so a test asks that before using
// URL(). The destructor stops the child and reaps it.
extern char** environ;

namespace vantrel::testing {

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<int>& connect_ports) : dir_("tinyproxy") {
    port_ = FreeLoopbackPort();
    std::string conf = dir_.Path().string() + "/tinyproxy.conf";
    {
      // The inner scope closes the stream, so the configuration is on disk before the child reads
      // it.
      std::ofstream f(conf);
      f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Critical\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
      for (int p : connect_ports) f << "ConnectPort " << p << "\n";
    }
    // With -d the proxy does not fork away, so pid_ stays the process that the destructor signals
    // and waits for.
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    ready_ = pid_ != 0 && WaitFor([&] { return listening(); });
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool Ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Destroyed after the destructor's body, so the folder outlives the proxy.
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace vantrel::testing
