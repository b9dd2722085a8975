// A WebSocket client connection, plain (ws://) or TLS (wss://), for the chat
// gateways. The client lives in the vantrel_wss module, opened on the first
// Dial, so a backend that never dials maps no TLS library.
//
// One thread owns a connection and makes every call but Interrupt, which any
// thread may make (to end a wait in Read from Stop, say).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct VantrelWs;
struct VantrelWsApi;

namespace vantrel::platform::wss {

inline constexpr size_t kMaxMessageBytes = 16u << 20;

struct DialOptions {
  std::string url;
  // A PEM file of the certificates to trust instead of the system's bundle.
  std::string ca_file;
  // "http://[user:pass@]host:port" to tunnel through with CONNECT; "" for none.
  std::string proxy_url;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t max_message = kMaxMessageBytes;
  std::chrono::milliseconds timeout{30000};
};

enum class ReadStatus { kMessage, kTimeout, kInterrupted, kClosed };

struct ReadResult {
  ReadStatus status = ReadStatus::kClosed;
  std::string data;
  // The peer's close code when it closed; 0 otherwise.
  int close_code = 0;
  // Why the connection ended, for kClosed.
  std::string error;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects, through the proxy when one is given, and completes the TLS and
  // WebSocket handshakes. Errors never hold the proxy's credentials.
  static Result<std::shared_ptr<Conn>> Dial(const DialOptions& options);

  ReadResult Read(std::chrono::milliseconds wait);
  Status Write(std::string_view text);
  // Sends a close frame and waits up to wait for the peer's.
  void Close(int code, std::chrono::milliseconds wait = std::chrono::seconds(2));
  void Interrupt();

 private:
  Conn(const VantrelWsApi* api, VantrelWs* ws) : api_(api), ws_(ws) {}
  const VantrelWsApi* api_;
  VantrelWs* ws_;
};

// The proxy a gateway connection uses: VANTREL_PROXY_URL when it is set, as
// for every other outgoing request; "" for none.
std::string ProxyFromEnvironment();

// The URL with any password replaced by "***", for logs and errors.
std::string MaskURL(const std::string& url);

namespace detail {
// Opens the module at the first candidate that exists.
Result<const VantrelWsApi*> LoadModule(const std::vector<std::string>& candidates);
}  // namespace detail

}  // namespace vantrel::platform::wss
