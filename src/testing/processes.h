// Test helpers for tests that start processes: reading /proc, waiting for
// processes to end, and sockets a careless library would leave inheritable.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace vantrel::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone: no such process, or a zombie that nobody reaps (a container's pid 1
// may not).
inline bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The process's start time as /proc shows it (clock ticks since boot); empty
// when it is gone.
inline std::string StartTime(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The start time is the 22nd field; the 3rd follows the name.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

inline bool WaitGone(int pid, std::chrono::milliseconds limit = 5s) {
  return WaitFor([pid] { return ProcessGone(pid); }, limit, 20ms);
}

// The number a script wrote into the file followed by a line break.
inline int WaitPidFile(const stdfs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::string s = ReadFile(file);
    if (!s.empty() && s.back() == '\n') return std::stoi(s);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

inline std::vector<std::string> FilesMatching(const stdfs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// The live (not zombie) processes whose arguments are exactly argv.
inline std::vector<int> ProcessesRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == want &&
        !ProcessGone(pid)) {
      out.push_back(pid);
    }
  }
  if (dir) ::closedir(dir);
  return out;
}

inline bool NoneRunning(const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ProcessesRunning(argv).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A sleep no other test runs: its argument is unique to this test process.
inline std::vector<std::string> UniqueSleep(int n) {
  return {"sleep", "300." + std::to_string(::getpid() % 1000) + std::to_string(n)};
}

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("vantrel_cmd_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    dir_ = stdfs::canonical(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// Binds (and listens on) the loopback port again; false while another
// process still holds a socket listening on it.
// A loopback listener opened without close-on-exec, as a careless library
// would.
struct InheritableListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  InheritableListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~InheritableListener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

inline bool CanListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vantrel::testing
