// Our client of the Model Context Protocol: JSON-RPC 2.0 over a transport
// (a child's standard streams, server-sent events, or streamable HTTP).
// Requests carry ids and wait for their answers; server notifications go to a
// handler; every failure comes back as an Error. A server that goes away, or
// sends something that is not JSON-RPC, fails the client and every pending
// call with it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantrel::platform::mcp {

inline constexpr const char* kLatestProtocolVersion = "2025-06-18";
// The most one message may hold; a larger one fails the client.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

// The client failed or was closed; further calls get this kind.
inline constexpr ErrorKind kClientClosed{"mcp client closed"};

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeRequest {
  std::string protocol_version = kLatestProtocolVersion;
  Implementation client_info;
  ojson capabilities = ojson::object();
};

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  ojson capabilities = ojson::object();
  std::string instructions;
};

struct Tool {
  std::string name;
  std::string description;
  ojson input_schema = ojson::object();
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
};

struct CallToolResult {
  // The result object as the server sent it.
  ojson raw = ojson::object();
  bool is_error = false;
  // The text parts of its content, joined by "\n".
  std::string Text() const;
};

struct Notification {
  std::string method;
  ojson params;  // null when absent
};
// The record with its field names: {Method:<method> Params:<params as JSON>}.
std::string FormatNotification(const Notification& n);

// One way of moving whole JSON-RPC messages to and from a server.
class Transport {
 public:
  // A complete message as received; called on the transport's own thread,
  // or for HTTP on the thread whose Send got it.
  using MessageSink = std::function<void(std::string_view message)>;
  // The connection is gone (the child exited, the stream ended, a message
  // was too large); called once.
  using CloseSink = std::function<void(Error why)>;

  virtual ~Transport() = default;
  virtual Status Start(const Context& ctx, MessageSink on_message, CloseSink on_close) = 0;
  // Sends one message; for HTTP the answers arrive before it returns.
  virtual Status Send(const Context& ctx, const std::string& message) = 0;
  // The version agreed in the handshake, sent with later HTTP requests.
  virtual void SetProtocolVersion(const std::string& version) { (void)version; }
  // Ends the connection (child ended and reaped, session deleted); idempotent.
  // Never called from the transport's own callbacks.
  virtual void Close() = 0;
};

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  // "NAME=value" entries over the inherited environment; an entry wins over
  // an inherited variable of the same name.
  std::vector<std::string> env;
  // Each line the server writes to its standard error.
  std::function<void(std::string_view line)> stderr_line;
};
std::unique_ptr<Transport> NewStdioTransport(StdioOptions options);
// Header name -> value, set on every request of an HTTP transport.
using HeaderMap = std::map<std::string, std::string>;
// GET the event stream at url, POST to the endpoint it announces.
std::unique_ptr<Transport> NewSSETransport(std::string url, HeaderMap headers = {});
// POST every message to url; JSON or event-stream answers.
std::unique_ptr<Transport> NewStreamableHTTPTransport(std::string url, HeaderMap headers = {});

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Start(const Context& ctx);
  // The handshake: initialize, then notifications/initialized.
  Result<InitializeResult> Initialize(const Context& ctx, const InitializeRequest& request);
  Result<ListToolsResult> ListTools(const Context& ctx, const std::string& cursor = "");
  // Every page of tools/list.
  Result<std::vector<Tool>> ListAllTools(const Context& ctx);
  // A result flagged isError is still a result here.
  Result<CallToolResult> CallTool(const Context& ctx, const std::string& name,
                                  const ojson& arguments);

  // Receives every server notification, on the transport's thread.
  void OnNotification(std::function<void(const Notification&)> handler);

  // Ends the connection now; pending calls fail.
  void Close();
  // Closes now when no call is in flight, else once the last one ends; later
  // calls fail.
  void CloseWhenIdle();
  bool Closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::platform::mcp
