// A bare HTTP/1.1 server on a loopback port, plain or TLS (a self-signed
// certificate made when it starts), for tests and benchmarks of the outgoing
// HTTP client. It counts the connections it accepted, and its handler writes
// whatever bytes it likes, so it can also play a hostile peer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The connection a handler answers on.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // False once the peer is gone or the server stops.
  virtual bool Write(std::string_view bytes) = 0;
};

class LoopbackHTTPServer {
 public:
  // Answers one request; false closes the connection after it.
  using Handler = std::function<bool(const RawRequest&, RawConn&)>;

  explicit LoopbackHTTPServer(Handler handler, bool tls = false);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;
  // The server's certificate in PEM, the one a client must trust; "" without TLS.
  const std::string& CertificatePEM() const;
  // Connections accepted (TLS: handshakes completed) and requests read so far.
  size_t Connections() const;
  size_t Requests() const;

  // A complete reply with Content-Length.
  static std::string Reply(int status, std::string_view body,
                           std::string_view content_type = "application/json",
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
