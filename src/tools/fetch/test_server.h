// A small loopback HTTP/1.1 server for the fetch tests: each connection gets
// one request and the handler writes whatever reply it likes, byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::tools::fetch::testsupport {

// One thread accepts connections and gives each a worker thread of its own. The worker reads up to
// the blank line after the headers, parses a SeenRequest, stores it under mu_ and then runs the
// handler with a Conn around the socket. Because the request is stored first, a client that has
// its reply will find it in Requests(). Handlers can run on several threads at once, so state they
// share needs its own lock. Body bytes are neither parsed nor recorded.
struct SeenRequest {
  std::string method;
  std::string target;                          // as sent (absolute form through a proxy)
  std::map<std::string, std::string> headers;  // names in lower case
};

class Conn {
 public:
  // Borrows the descriptor: serve() closes it after the handler returns, so a Conn must not be
  // kept beyond that.
  explicit Conn(int fd) : fd_(fd) {}
  // False once the peer has gone.
  bool Write(std::string_view data) {
    // send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the test process.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A whole reply; content_type "" leaves the header out.
  void Reply(int status, std::string_view content_type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    Write(head);
    Write(body);
  }

 private:
  int fd_;
};

class TestServer {
 public:
  using Handler = std::function<void(const SeenRequest&, Conn&)>;

  // On 127.0.0.1, or on [::1] with v6 (Port() is 0 when this machine has no
  // IPv6 loopback).
  explicit TestServer(Handler handler, bool v6 = false) : handler_(std::move(handler)), v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind; getsockname then reads
    // it back.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ::listen(fd_, 64);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      // Started last, once the socket listens and port_ is set. If bind fails there is no thread
      // and port_ stays 0.
      accept_ = std::thread([this] { acceptLoop(); });
    }
  }
  ~TestServer() {
    // Set before the shutdown, so that acceptLoop takes the failing accept as the end and not as
    // an error to retry.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join workers_ can't grow any more. Not joinable when bind failed.
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return std::string(v6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  // A copy, since workers may still be appending.
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char chunk[4096];
    // The headers may arrive in pieces, so the whole buffer is searched each time. A peer that
    // leaves early is neither recorded nor handled.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    SeenRequest req;
    size_t line_end = buf.find("\r\n");
    std::string first = buf.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    for (;;) {
      size_t e = buf.find("\r\n", pos);
      // A line end right at pos is the blank line that closes the headers.
      if (e == pos || e == std::string::npos) break;
      std::string h = buf.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        // Leading spaces are dropped, and a repeated name keeps its last value.
        req.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Conn conn(c);
    handler_(req, conn);
    ::shutdown(c, SHUT_WR);
    // Drain until the peer closes, so it reads the whole reply first.
    while (::recv(c, chunk, sizeof chunk, 0) > 0) {
    }
    ::close(c);
  }

  Handler handler_;
  bool v6_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  // Guards workers_ and seen_; mutable so that the const Requests() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vantrel::tools::fetch::testsupport
