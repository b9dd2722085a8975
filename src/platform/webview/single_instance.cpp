/*
 * Decides by a file lock which process is the running one, and uses a local socket to pass later
 * launches to it. The process that gets the lock binds the socket and starts a thread that accepts
 * one connection at a time. A process that does not get it connects, sends its arguments and
 * folder as one line of JSON, and is done once it reads "ok". Release wakes the thread through a
 * pipe, joins it, and only then closes the descriptors.
 */
#include "platform/webview/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/webview/webview.h"

namespace vantrel::platform::webview {

namespace {

// Checked between reads, so a line may run over by less than one buffer: at 65535 bytes one more
// read of up to 4096 is still made.
constexpr size_t kMaxMessageBytes = 64 * 1024;

// Call it straight after the failure, before another call can change errno.
std::string errnoText() { return std::strerror(errno); }

// An abstract socket: nothing to clean up after a crash, and no length limit
// from the folder's path. Named after the lock file, so a folder has one.
sockaddr_un socketAddress(const std::string& lock_path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = fmt::format("vantrel-instance-{}-{:08x}", getuid(), FNV1a(lock_path));
  // The leading zero byte is what makes the name abstract, with no file behind it. The length
  // below must count that byte and the name exactly: for abstract names every byte counts, so
  // passing the full structure size would make the zero padding part of the name.
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an error return; without it SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until a newline, the end or the deadline.
std::string readLine(int fd, std::chrono::milliseconds wait) {
  std::string out;
  // The deadline is fixed once, so interrupted calls and a sender that trickles bytes cannot
  // stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (out.size() < kMaxMessageBytes && out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as waiting without limit.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Anything after the newline is dropped. Without a newline the partial text is returned, and the
  // callers judge it by its content.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

}  // namespace

// Shared by the owner and the listener thread. A descriptor of -1 was never opened, which lets
// Release clean up a state that was only partly set up.
struct SingleInstance::State {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::function<void(const SecondLaunch&)> on_second_launch;
  std::thread listener;

  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Any event on the pipe ends the loop, and it is tested before the socket, so a stop request
      // goes ahead of waiting launches.
      if (r < 0 || (p[1].revents != 0)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one by one, so a silent client can hold up the others, and a
      // Release, for about two seconds.
      std::string line = readLine(c, std::chrono::seconds(2));
      SecondLaunch launch;
      try {
        auto j = nlohmann::json::parse(line);
        for (const auto& a : j.value("args", nlohmann::json::array())) {
          if (a.is_string()) launch.args.push_back(a.get<std::string>());
        }
        // Read after the arguments, so a cwd of the wrong type throws but keeps them:
        // {"args":["x"],"cwd":5} gives one argument and an empty folder.
        launch.working_dir = j.value("cwd", "");
      } catch (const std::exception&) {
        // Unreadable extras are ignored; the launch itself still counts.
      }
      // Answered before the callback runs. The other process waits only two seconds for this
      // reply, then sends again, so a slow callback would otherwise be called twice for one
      // launch.
      writeAll(c, "ok\n");
      ::close(c);
      // Runs on the listener thread, so the callback must not call Release, which joins that same
      // thread.
      if (on_second_launch) {
        try {
          on_second_launch(launch);
        } catch (...) {
          // A callback's failure must not end the listener.
        }
      }
    }
  }
};

SingleInstance::~SingleInstance() { Release(); }

void SingleInstance::Release() {
  if (!state_) return;
  if (state_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
  }
  // Joined before anything is closed, since the thread still polls these descriptors and a closed
  // number could be reused for something else.
  if (state_->listener.joinable()) state_->listener.join();
  // The lock goes last. By then the socket name is free, so the next process to take the lock can
  // bind it.
  for (int fd : {state_->listen_fd, state_->wake[0], state_->wake[1], state_->lock_fd}) {
    if (fd >= 0) ::close(fd);
  }
  state_.reset();
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& dir, const std::string& id,
    std::function<void(const SecondLaunch&)> on_second_launch,
    const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir, ec.message()));
  std::string lock_path = (std::filesystem::path(dir) / (id + ".lock")).string();
  // The lock belongs to the open file, so a program started with an inherited descriptor would
  // keep it held. O_CLOEXEC prevents that across an exec.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", lock_path, errnoText()));
  socklen_t addr_len = 0;
  sockaddr_un addr = socketAddress(lock_path, addr_len);

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno. Only EWOULDBLOCK means that someone else
    // holds the lock.
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return Fail(fmt::format("lock {}: {}", lock_path, std::strerror(err)));
    // The holder may still be on its way to listening: try for a while.
    nlohmann::json msg = {{"args", args}};
    std::error_code cwd_ec;
    msg["cwd"] = std::filesystem::current_path(cwd_ec).string();
    // Newlines inside the arguments are escaped by dump, so the only raw one is the end marker
    // that readLine looks for.
    std::string line = msg.dump() + "\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) return Fail(fmt::format("socket: {}", errnoText()));
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
        bool sent = writeAll(c, line);
        std::string reply = sent ? readLine(c, std::chrono::seconds(2)) : "";
        ::close(c);
        // A null pointer inside a successful result: the launch was handed over, which is
        // different from an error.
        if (reply == "ok") return std::unique_ptr<SingleInstance>();
      } else {
        ::close(c);
      }
      // Tested after each try, so at least one is made. A try begun just before the five seconds
      // are up can still wait two more for its reply.
      if (std::chrono::steady_clock::now() > deadline) {
        return Fail(fmt::format("another instance holds {} but does not answer", lock_path));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // From here the state owns fd. Each early return below destroys self, whose Release closes
  // whatever has been opened so far.
  auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
  self->state_ = std::make_unique<State>();
  State& st = *self->state_;
  st.lock_fd = fd;
  st.on_second_launch = std::move(on_second_launch);
  if (::pipe2(st.wake, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", errnoText()));
  st.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st.listen_fd < 0) return Fail(fmt::format("socket: {}", errnoText()));
  if (::bind(st.listen_fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(st.listen_fd, 8) != 0) {
    return Fail(fmt::format("listen for later launches: {}", errnoText()));
  }
  // Started last, when all that serve reads is set. The reference stays valid when the returned
  // pointer is moved, because State lives on the heap and Release joins the thread before freeing
  // it.
  st.listener = std::thread([&st] { st.serve(); });
  return self;
}

}  // namespace vantrel::platform::webview
