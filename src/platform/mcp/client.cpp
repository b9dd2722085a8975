/*
 * Speaks JSON-RPC 2.0 to an MCP server over a Transport and pairs answers with waiting callers by
 * id. Calls that expect an answer go through State::request, which reserves a slot, sends the
 * message and sleeps; the transport's callback leads through onMessage to onObject, which fills
 * the slot and wakes the caller. Both sides meet in State, under its mutex. The first failure is
 * kept and ends waiting and later requests alike. Start must succeed before a request is accepted.
 */
#include "platform/mcp/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/text.h"

namespace vantrel::platform::mcp {

namespace {

// Versions this client speaks; the server may answer with any of them.
bool supportedVersion(const std::string& v) {
  return v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05";
}

// A string member, or "" when absent or not a string.
std::string stringAt(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Puts code, message and data in one line: code -32601, message "x" and data "y" give "MCP error
// -32601: x (y)". A code that is missing or not an integer shows as "?".
Error rpcError(const ojson& err) {
  if (!err.is_object()) return Error("malformed error from MCP server: " + err.dump());
  std::string msg = stringAt(err, "message");
  auto code = err.find("code");
  std::string code_text = code != err.end() && code->is_number_integer()
                              ? std::to_string(code->get<int64_t>())
                              : std::string("?");
  std::string out = fmt::format("MCP error {}: {}", code_text, msg);
  if (auto data = err.find("data"); data != err.end() && !data->is_null()) {
    out += " (" + (data->is_string() ? data->get<std::string>() : data->dump()) + ")";
  }
  return Error(out);
}

}  // namespace

// Joins the text parts with newlines and skips other kinds, so text "a", an image and text "b"
// give "a\nb".
std::string CallToolResult::Text() const {
  std::string out;
  auto content = raw.find("content");
  if (content == raw.end() || !content->is_array()) return out;
  // A flag, not a test for empty output, so that an empty first part still gets its separator.
  bool first = true;
  for (const auto& part : *content) {
    if (!part.is_object() || part.value("type", "") != "text") continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) out += "\n";
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

std::string FormatNotification(const Notification& n) {
  // Doubled braces are fmt's escape for a literal one: a method "x" without params prints as
  // {Method:x Params:{}}.
  return fmt::format("{{Method:{} Params:{}}}", n.method,
                     n.params.is_null() ? std::string("{}") : n.params.dump());
}

struct Client::State : std::enable_shared_from_this<State> {
  // Shared by the pending map and the waiting request. The result stays empty until an answer
  // comes, then holds the server's result or its error.
  struct Pending {
    std::optional<Result<ojson>> result;
  };

  std::unique_ptr<Transport> transport;

  // Guards the fields below except transport_closed. Calls into the transport are made without
  // holding it.
  mutable std::mutex mu;
  // One condition for all requests, so wakers use notify_all and each waiter checks its own slot.
  std::condition_variable_any cv;
  int64_t next_id = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  std::optional<Error> failed;  // set once: the server went away or misbehaved
  bool started = false;
  bool closed = false;
  // Set by CloseWhenIdle: new requests are refused while those in flight finish.
  bool retiring = false;
  // Requests between reserve and release; the one that brings it to 0 closes a retiring client.
  int in_flight = 0;
  std::function<void(const Notification&)> on_notification;

  std::once_flag transport_closed;

  // Keeps the first reason, since later failures are often just its consequences, and wakes all
  // waiters to see it.
  void fail(Error why) {
    std::lock_guard lock(mu);
    if (!failed) failed = std::move(why);
    cv.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu);
      // Setting failed is what ends the waiting requests; an earlier failure stays as the reason
      // they report.
      if (!failed) failed = Error(kClientClosed, "mcp client closed");
      closed = true;
      cv.notify_all();
    }
    // Runs once however many callers close, and outside the lock: a transport that reports its end
    // from within Close would otherwise deadlock in fail.
    std::call_once(transport_closed, [this] { transport->Close(); });
  }

  // Best effort: used for replies and cancel notices, whose outcome no caller waits for.
  void send(const Context& ctx, const ojson& msg) { (void)transport->Send(ctx, ToJSON(msg)); }

  // Answers a request of the server: ping is answered, the rest refused.
  void answerServer(const ojson& id, const std::string& method) {
    ojson reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
      reply["result"] = ojson::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
    }
    // The server's request has no caller's context to borrow. The limit matters because this runs
    // inside the transport's message callback.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    send(ctx, reply);
    cancel();
  }

  // Sorts a message by its members: a method with an id is a request, a method without one (or
  // with null) a notification, and no method means a response. A malformed message fails the whole
  // client, as it can't be pinned on one request.
  void onObject(const ojson& msg) {
    if (!msg.is_object() || stringAt(msg, "jsonrpc") != "2.0") {
      std::string shown = msg.dump();
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      fail(Error("invalid JSON-RPC message from MCP server: " + shown));
      return;
    }
    auto id = msg.find("id");
    auto method = msg.find("method");
    if (method != msg.end()) {
      if (!method->is_string()) {
        fail(Error("invalid JSON-RPC message from MCP server: method is not a string"));
        return;
      }
      if (id != msg.end() && !id->is_null()) {
        answerServer(*id, method->get<std::string>());
        return;
      }
      Notification n{method->get<std::string>(), msg.value("params", ojson())};
      std::function<void(const Notification&)> handler;
      {
        std::lock_guard lock(mu);
        // Copied so that the handler runs without the lock and may itself call OnNotification.
        handler = on_notification;
      }
      if (handler) handler(n);
      return;
    }
    if (id == msg.end() || !id->is_number_integer()) {
      // An error about a message it could not read carries a null id.
      if (auto err = msg.find("error"); err != msg.end()) {
        fail(Error::Wrap("MCP server reported an error", rpcError(*err)));
      } else {
        fail(Error("invalid JSON-RPC message from MCP server: response without a usable id"));
      }
      return;
    }
    Result<ojson> result = ojson();
    // When a response carries both members, the error wins.
    if (auto err = msg.find("error"); err != msg.end()) {
      result = Fail(rpcError(*err));
    } else if (auto res = msg.find("result"); res != msg.end()) {
      result = *res;
    } else {
      fail(Error("invalid JSON-RPC message from MCP server: response without result or error"));
      return;
    }
    std::lock_guard lock(mu);
    auto it = pending.find(id->get<int64_t>());
    if (it == pending.end()) return;  // answered after its caller gave up
    it->second->result = std::move(result);
    cv.notify_all();
  }

  void onMessage(std::string_view text) {
    // Checked before parsing, so an oversized message costs no parse; one of exactly the limit
    // still passes.
    if (text.size() > kMaxMessageBytes) {
      fail(Error(fmt::format("message from MCP server of {} bytes exceeds the limit of {} bytes",
                             text.size(), kMaxMessageBytes)));
      return;
    }
    auto parsed = ParseOrderedJSON(text);
    if (!parsed) {
      std::string shown(text.substr(0, 200));
      fail(Error(fmt::format("invalid JSON-RPC message from MCP server: {}: {}", parsed.error(),
                             text::Quote(shown))));
      return;
    }
    // A batch: its elements are handled in order, and an empty one does nothing.
    if (parsed->is_array()) {
      for (const auto& m : *parsed) onObject(m);
      return;
    }
    onObject(*parsed);
  }

  // Gives one request a slot; fails when the client is down.
  Result<std::pair<int64_t, std::shared_ptr<Pending>>> reserve() {
    std::lock_guard lock(mu);
    // Comes first so callers learn the real cause. A closed client is caught here too, because
    // close sets failed.
    if (failed) return Fail(*failed);
    if (retiring) return Fail(kClientClosed, "mcp client closed");
    if (!started) return Fail(kClientClosed, "mcp client not started");
    int64_t id = next_id++;
    auto slot = std::make_shared<Pending>();
    pending.emplace(id, slot);
    ++in_flight;
    return std::pair{id, slot};
  }

  // Must run once for each successful reserve. Without it the count never reaches 0 and a retiring
  // client never closes.
  void release(int64_t id) {
    bool close_now = false;
    {
      std::lock_guard lock(mu);
      pending.erase(id);
      --in_flight;
      close_now = retiring && in_flight == 0;
    }
    // Called after the lock is dropped, because close takes the same mutex.
    if (close_now) close();
  }

  Result<ojson> request(const Context& ctx, const std::string& method, ojson params) {
    // The slot exists before the message is sent, so even an answer that arrives during Send finds
    // it.
    ASSIGN_OR_RETURN(auto slot, reserve());
    auto [id, pending_slot] = slot;
    ojson msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    Result<ojson> out = Fail(Error("no answer"));
    auto st = transport->Send(ctx, ToJSON(msg));
    {
      std::unique_lock lock(mu);
      if (st) {
        // Ends on an answer, a client failure or the end of the caller's context; after a failed
        // Send there is nothing to wait for.
        ctx.Wait(cv, lock, [&] { return pending_slot->result.has_value() || failed.has_value(); });
      }
      // An answer that did arrive wins over a failed send, a failed client or an ended context.
      if (pending_slot->result) {
        out = std::move(*pending_slot->result);
      } else if (!st) {
        out = Fail(st.error());
      } else if (failed) {
        out = Fail(*failed);
      } else {
        out = Fail(*ctx.Err());
      }
    }
    if (st && !pending_slot->result && !failed && ctx.Done()) {
      // Tell the server the caller gave up, so it can stop working on it.
      ojson cancel_msg = {{"jsonrpc", "2.0"},
                          {"method", "notifications/cancelled"},
                          {"params", {{"requestId", id}, {"reason", ctx.Err()->Message()}}}};
      // The caller's context has already ended, so the notice gets its own, which also bounds how
      // much longer the caller is held.
      auto [cctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      send(cctx, cancel_msg);
      cancel();
    }
    // After the cancel notice, since releasing the last request of a retiring client closes the
    // transport.
    release(id);
    return out;
  }
};

Client::Client(std::unique_ptr<Transport> transport) : state_(std::make_shared<State>()) {
  state_->transport = std::move(transport);
}

// Closes at once, even with requests in flight, unlike CloseWhenIdle.
Client::~Client() { Close(); }

// Calling it again after success does nothing. The lock is not held while the transport starts,
// because its callbacks take the same mutex.
Status Client::Start(const Context& ctx) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->failed) return Fail(*state_->failed);
    if (state_->started) return Ok();
  }
  // State owns the transport that receives these callbacks; a strong pointer in them could form a
  // cycle that keeps both alive.
  std::weak_ptr<State> weak = state_;
  TRY(state_->transport->Start(
      ctx,
      [weak](std::string_view m) {
        if (auto s = weak.lock()) s->onMessage(m);
      },
      [weak](Error why) {
        if (auto s = weak.lock()) s->fail(std::move(why));
      }));
  std::lock_guard lock(state_->mu);
  // Only set once the transport is up; reserve refuses requests until then.
  state_->started = true;
  return Ok();
}

// Runs the handshake: request, version check, then the initialized notification. A refused version
// returns before that notification is sent.
Result<InitializeResult> Client::Initialize(const Context& ctx, const InitializeRequest& request) {
  ojson params = {{"protocolVersion", request.protocol_version},
                  {"capabilities", request.capabilities},
                  {"clientInfo",
                   {{"name", request.client_info.name}, {"version", request.client_info.version}}}};
  ASSIGN_OR_RETURN(ojson res, state_->request(ctx, "initialize", std::move(params)));
  if (!res.is_object()) return Fail(Error("malformed initialize result: " + res.dump()));
  InitializeResult out;
  out.protocol_version = stringAt(res, "protocolVersion");
  // A missing version reads as "" and is refused as well.
  if (!supportedVersion(out.protocol_version)) {
    return Fail(Error(fmt::format("unsupported protocol version from MCP server: {}",
                                  text::Quote(out.protocol_version))));
  }
  if (auto info = res.find("serverInfo"); info != res.end() && info->is_object()) {
    out.server_info = {stringAt(*info, "name"), stringAt(*info, "version")};
  }
  if (auto caps = res.find("capabilities"); caps != res.end() && caps->is_object()) {
    out.capabilities = *caps;
  }
  out.instructions = stringAt(res, "instructions");
  // Set before the notification below, so the transport knows the agreed version when it sends it.
  state_->transport->SetProtocolVersion(out.protocol_version);
  ojson done = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // A notification has no id and gets no answer, so it bypasses request; failing to send it fails
  // the handshake.
  TRY(state_->transport->Send(ctx, ToJSON(done)));
  return out;
}

Result<ListToolsResult> Client::ListTools(const Context& ctx, const std::string& cursor) {
  ojson params = ojson::object();
  // An empty cursor asks for the first page, with no cursor member sent.
  if (!cursor.empty()) params["cursor"] = cursor;
  ASSIGN_OR_RETURN(ojson res, state_->request(ctx, "tools/list", std::move(params)));
  auto tools = res.is_object() ? res.find("tools") : res.end();
  if (tools == res.end() || !tools->is_array()) {
    return Fail(Error("malformed tools/list result: no tools array"));
  }
  ListToolsResult out;
  for (const auto& t : *tools) {
    if (!t.is_object() || stringAt(t, "name").empty()) {
      // One nameless tool rejects the whole page; a missing schema is milder and becomes an empty
      // object.
      return Fail(Error("malformed tools/list result: a tool without a name"));
    }
    Tool tool{stringAt(t, "name"), stringAt(t, "description"), ojson::object()};
    if (auto schema = t.find("inputSchema"); schema != t.end() && schema->is_object()) {
      tool.input_schema = *schema;
    }
    out.tools.push_back(std::move(tool));
  }
  out.next_cursor = stringAt(res, "nextCursor");
  return out;
}

// Follows cursors until a page comes without one. An error on a later page drops the tools
// gathered so far.
Result<std::vector<Tool>> Client::ListAllTools(const Context& ctx) {
  // A bound on pages, so a server handing out cursors without end can't
  // keep the caller here.
  constexpr int kMaxPages = 1000;
  std::vector<Tool> all;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    ASSIGN_OR_RETURN(ListToolsResult res, ListTools(ctx, cursor));
    for (auto& t : res.tools) all.push_back(std::move(t));
    if (res.next_cursor.empty()) return all;
    cursor = std::move(res.next_cursor);
  }
  // Reached when the 1000th page still names a next one.
  return Fail(Error(fmt::format("tools/list: more than {} pages", kMaxPages)));
}

// A result the server flags as an error is still a successful return here, so callers must check
// is_error too.
Result<CallToolResult> Client::CallTool(const Context& ctx, const std::string& name,
                                        const ojson& arguments) {
  ojson params = {{"name", name}, {"arguments", arguments.is_null() ? ojson::object() : arguments}};
  ASSIGN_OR_RETURN(ojson res, state_->request(ctx, "tools/call", std::move(params)));
  if (!res.is_object()) return Fail(Error("malformed tools/call result: " + res.dump()));
  CallToolResult out;
  out.raw = std::move(res);
  auto flag = out.raw.find("isError");
  // Only a JSON true counts; a missing flag or the string "true" reads as false.
  out.is_error = flag != out.raw.end() && flag->is_boolean() && flag->get<bool>();
  return out;
}

// Replaces the earlier handler, and an empty one turns delivery off. A notification already being
// delivered may still reach the old one.
void Client::OnNotification(std::function<void(const Notification&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_notification = std::move(handler);
}

void Client::Close() { state_->close(); }

void Client::CloseWhenIdle() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock that guards the count, so a request is either counted already or refused.
    // With two in flight, the second release closes the client.
    state_->retiring = true;
    if (state_->in_flight > 0) return;
  }
  state_->close();
}

// True only after close has run; a client whose server failed still reports false.
bool Client::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

}  // namespace vantrel::platform::mcp
