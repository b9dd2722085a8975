// A real OpenSSH server on a free loopback port for the SSH tests: a
// throwaway local account with a random password (made as root, removed
// afterwards), the server's own host key, configuration and folder. The
// user of this header links vantrel_platform_process. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "platform/process/process.h"
#include "testing/free_port.h"

namespace vantrel::testing {

class LoopbackSshd {
 public:
  static constexpr const char* kSshd = "/usr/sbin/sshd";

  // Why the server cannot run here, or "" when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "needs root to make a throwaway account for sshd";
    if (::access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (scripts/install-deps installs it)";
    return "";
  }

  LoopbackSshd() = default;
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;
  ~LoopbackSshd() { Stop(); }

  // The account, a host key and the running server; false with Failure().
  bool Start() {
    std::mt19937_64 rng{std::random_device{}()};
    const char* alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    auto random = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += alnum[rng() % 36];
      return s;
    };
    user_ = "vt" + random(10);
    password_ = random(24);
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-sshd-" + user_);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
    home_ = dir_ / "home";
    // useradd and chpasswd refuse while another test holds the account
    // files' locks: try again for a while.
    if (!retry({"useradd", "-m", "-d", home_.string(), "-s", "/bin/sh", user_})) return false;
    made_account_ = true;
    if (!retry({"chpasswd"}, user_ + ":" + password_ + "\n")) return false;
    // sshd wants its privilege-separation folder.
    std::filesystem::create_directories("/run/sshd", ec);
    port_ = FreeLoopbackPort();
    if (!newHostKey()) return false;
    return startServer();
  }

  // Stops the server and starts it again on the same port, with a new host
  // key when asked.
  bool Restart(bool new_key) {
    proc_.reset();
    if (new_key && !newHostKey()) return false;
    return startServer();
  }

  void Stop() {
    proc_.reset();
    if (made_account_) {
      retry({"userdel", "-r", "-f", user_});
      made_account_ = false;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::filesystem::path& Home() const { return home_; }
  std::string Failure() const {
    std::ifstream f(dir_ / "sshd.log");
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return failure_ + "\n" + log;
  }

 private:
  bool run(const std::vector<std::string>& argv, const std::string& input) {
    platform::process::Options o;
    o.argv = argv;
    o.stdin_pipe = !input.empty();
    auto out = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    o.stdout_sink = o.stderr_sink = [out, mu](std::string_view s) {
      std::lock_guard lock(*mu);
      out->append(s);
    };
    auto p = platform::process::Process::Start(std::move(o));
    if (!p) {
      failure_ = argv[0] + ": " + p.error().Message();
      return false;
    }
    if (!input.empty()) {
      (void)(*p)->Write(input);
      (*p)->CloseStdin();
    }
    auto st = (*p)->Wait();
    if (!st.Success()) {
      std::lock_guard lock(*mu);
      failure_ = argv[0] + " failed: " + *out;
    }
    return st.Success();
  }

  bool retry(const std::vector<std::string>& argv, const std::string& input = "") {
    for (int i = 0; i < 60; ++i) {
      if (run(argv, input)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  bool newHostKey() {
    const auto key = dir_ / "host_key";
    std::error_code ec;
    std::filesystem::remove(key, ec);
    std::filesystem::remove(dir_ / "host_key.pub", ec);
    return run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, "");
  }

  bool startServer() {
    const auto conf = dir_ / "sshd_config";
    {
      std::ofstream f(conf);
      f << "ListenAddress 127.0.0.1:" << port_ << "\n"
        << "HostKey " << (dir_ / "host_key").string() << "\n"
        << "PidFile none\nUsePAM no\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
        << "AuthorizedKeysFile none\nPermitRootLogin no\nAllowUsers " << user_ << "\n"
        << "StrictModes no\nSubsystem sftp internal-sftp\nMaxSessions 64\n"
        << "MaxStartups 64\nPrintMotd no\nUseDNS no\nLogLevel ERROR\n";
    }
    // The log goes to a file: a pipe would be held by the server's session
    // processes, which outlive the listener while a client stays connected.
    platform::process::Options o;
    // Under a time limit, so a test that crashes leaves no server behind
    // for long.
    o.argv = {"timeout", "-s",         "KILL", "900",
              kSshd,     "-D",         "-E",   (dir_ / "sshd.log").string(),
              "-f",      conf.string()};
    auto p = platform::process::Process::Start(std::move(o));
    if (!p) {
      failure_ = "sshd: " + p.error().Message();
      return false;
    }
    proc_ = std::move(*p);
    // Ready once it greets on its port.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (proc_->Done()) break;
      if (greets()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "sshd did not greet on " + Addr();
    return false;
  }

  bool greets() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{fd, POLLIN, 0};
      char buf[8] = {};
      ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, 7, 0) == 7 && std::string(buf) == "SSH-2.0";
    }
    ::close(fd);
    return ok;
  }

  std::string user_, password_;
  std::filesystem::path dir_, home_;
  int port_ = 0;
  bool made_account_ = false;
  std::unique_ptr<platform::process::Process> proc_;
  std::string failure_;
};

}  // namespace vantrel::testing
