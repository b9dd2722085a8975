// One bot's session on a chat gateway over a (TLS) WebSocket, as Discord's
// and QQ's are: dial, hello, identify or resume, heartbeats, the pump's
// outcomes and their log lines, reconnects with back-off. A channel gives
// only what its gateway says differently (Protocol: its URL, opcodes,
// intents and payloads) and the few texts its logs word otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/wss/gateway.h"

namespace vantrel::platform::http {
class Client;
}
namespace vantrel::platform::wss {
class Conn;
}

namespace vantrel::channels::gateway {

class Session;

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Where to connect; resume when the session reconnects.
  virtual Result<std::string> URL(Session& s, bool resume) = 0;
  // After hello: writes identify, or resume when it can. True when the
  // session then waits for READY (set Session::ready).
  virtual Result<bool> Greet(Session& s, bool resume) = 0;
  // A payload other than hello (10) and heartbeat ack (11); false when the
  // opcode is not the protocol's (it is logged and ignored).
  virtual bool OnPayload(Session& s, int op, const json& payload, const json& d) = 0;
};

struct Options {
  // The channel's name: log lines start "[name] ", errors "name: ".
  std::string name;
  std::string ca_file;
  // "" for none.
  std::string proxy;
  // The close codes after which the gateway will not take the bot back (a
  // bad token, say): the session ends instead of reconnecting.
  std::vector<int> auth_closes;
  std::chrono::milliseconds hello_timeout{30000};
  // The first back-off: doubled after each try, up to a minute, and back to
  // this once a connection is made.
  std::chrono::milliseconds reconnect_delay{1000};

  // What the channel's log says where the gateways' wordings differ.
  std::string asked_log = "gateway asked for a new session";
  std::string auth_close_log_suffix;
  std::string reconnect_failed_log = "gateway";
  // The close before hello as "<name>: gateway <this> (<code>): <error>";
  // "" to word it as a closed session.
  std::string closed_before_hello;
};

// How Run ended: why (the refusal, the last failed connection or the
// exception; "" when the context ended a working session), and whether an
// exception did.
struct RunEnd {
  std::string error;
  bool thrown = false;
};

class Session {
 public:
  Session(Options options, Protocol& protocol, const Context& parent);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Context& ctx() const { return ctx_; }
  // Ends the session: its context, and any wait on the connection.
  void Cancel() { cancel_(); }

  // Dials the protocol's URL (TLS and WebSocket handshakes, through the
  // proxy when one is set).
  Status Dial(bool resume);
  // Dials unless connected, then hello, identify or resume, and READY when
  // the protocol waits for it; each wait within the hello timeout.
  Status Connect(bool resume);
  // On the current connection.
  Status Write(const std::string& text);
  // Reads until the connection ends; true when another may be tried.
  bool Pump();
  // Pumps and reconnects, with back-off, until the context ends or the
  // gateway refuses the bot; connected when the first connection is made.
  // Ends with the connection closed (1000).
  RunEnd Run(bool connected);
  // Closes and forgets the current connection.
  void CloseConnection(int code, std::chrono::milliseconds wait);

  // The session's own thread only.
  platform::wss::Heartbeat beat;
  // Set by the protocol on READY (or RESUMED), and on a gateway's ask for a
  // new connection.
  bool ready = false;
  bool reconnect = false;
  // The close code the connection ended with, 0 while none.
  int close_code = 0;
  // Whether close_code is one of the auth closes.
  bool Refused() const { return authClose(close_code); }

 private:
  bool authClose(int code) const;
  std::shared_ptr<platform::wss::Conn> current();
  void handleFrame(const std::string& frame);
  Status await(const std::function<bool()>& done, const char* what, bool before_hello);

  Options options_;
  Protocol& protocol_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // conn_
  std::shared_ptr<platform::wss::Conn> conn_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The proxy the gateway connection shares with the REST calls: the
// VANTREL_PROXY_URL the client uses for api_base, logged as in use; "" for
// none.
std::string GatewayProxy(const std::string& name, platform::http::Client& http,
                         const std::string& api_base);

}  // namespace vantrel::channels::gateway
