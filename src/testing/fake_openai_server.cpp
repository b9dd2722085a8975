/*
 * Serves scripted HTTP replies on a loopback port, with one thread accepting and one more for each
 * connection. serve reads requests in turn, lets pick record each and choose its reply, then
 * writes it as a sized response or, through streamReply, as a chunked event stream. The mutex mu
 * guards the script and the recorded requests, conn_mu the threads and descriptors, and the
 * stopping flag ends waits early. The static makers and the fake_openai functions only build
 * values and touch no running server.
 */
#include "testing/fake_openai_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <thread>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// serve stores header names in lower case, so lowering the name here makes the lookup ignore case.
// The cast matters because tolower is undefined for a negative char.
std::string FakeRequest::Header(const std::string& name) const {
  std::string key;
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

bool FakeRequest::HasHeader(const std::string& name) const {
  std::string key;
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return headers.count(key) > 0;
}

std::string FakeRequest::Path() const {
  std::string_view t = target;
  auto scheme = t.find("://");
  if (scheme != std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return std::string(t);
}

json FakeRequest::JSON() const {
  auto parsed = ParseJSON(body);
  return parsed ? *parsed : json();
}

struct FakeOpenAIServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::deque<FakeReply> queue;
  Handler handler;
  std::vector<FakeRequest> requests;

  std::mutex conn_mu;
  std::list<std::thread> conns;
  std::vector<int> conn_fds;
  std::thread accept_thread;

  FakeReply pick(const FakeRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      h = handler;
    }
    // Called without mu, on a copy, so that the handler may itself call Enqueue, SetHandler or
    // Requests without a deadlock. The request is already recorded by then.
    if (h) {
      if (auto r = h(req)) return std::move(*r);
    }
    std::lock_guard lock(mu);
    if (queue.empty()) {
      return FakeOpenAIServer::Error(500, "fake server: no scripted reply", "server_error");
    }
    FakeReply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  // Waits d unless the server stops first.
  bool pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      // Sleeps at most 5 ms at a time to notice stopping soon, and aims not to pass the end: 12 ms
      // goes as about 5, 5 and 2.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }
    return !stopping;
  }

  // The error_code form returns failure instead of throwing, as an exception leaving a server
  // thread would end the process.
  static bool writeAll(tcp::socket& s, std::string_view data) {
    beast::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  static bool writeChunk(tcp::socket& s, std::string_view data) {
    // A chunk of size zero ends a chunked body, so empty data must not be sent as one. Sizes are
    // in hex: 26 bytes go out under "1a".
    if (data.empty()) return true;
    return writeAll(s, fmt::format("{:x}\r\n{}\r\n", data.size(), data));
  }

  // When live is set it wins, and events, done_marker, tail and cut play no part. Each early
  // return skips the closing zero chunk, so the client sees a broken transfer and not a complete
  // body.
  void streamReply(tcp::socket& s, const FakeReply& r) {
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                    std::string(bhttp::obsolete_reason(bhttp::int_to_status(r.status))));
    head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!writeAll(s, head)) return;
    if (r.live) {
      for (;;) {
        auto piece = r.live->RecvFor(std::chrono::milliseconds(50));
        if (stopping) return;
        if (!piece) {
          // No piece may just mean the 50 ms wait ran out; the stream ends only once the channel
          // is closed and empty, so pieces sent before closing still go out.
          if (r.live->Closed() && r.live->Size() == 0) break;
          continue;
        }
        if (r.on_live_write) r.on_live_write();
        if (!writeChunk(s, *piece)) return;
      }
    } else {
      for (size_t i = 0; i < r.events->size(); ++i) {
        // The gap lies between entries only: three entries at 10 ms take about 20 ms.
        if (i > 0 && r.event_gap.count() > 0 && !pause(r.event_gap)) return;
        std::string name = i < r.event_names.size() ? r.event_names[i] : std::string();
        std::string head = name.empty() ? std::string() : "event: " + name + "\n";
        if (!writeChunk(s, head + "data: " + (*r.events)[i] + "\n\n")) return;
      }
      if (r.done_marker && !writeChunk(s, "data: [DONE]\n\n")) return;
      if (!writeChunk(s, r.tail) || r.cut) return;
    }
    writeAll(s, "0\r\n\r\n");
  }

  void serve(tcp::socket sock) {
    // Kept across requests because a read may already take in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      bhttp::read(sock, buf, parser, ec);
      if (ec || stopping) break;
      auto& msg = parser.get();
      FakeRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers[name] = std::string(f.value());
      }
      req.body = msg.body();
      bool keep_alive = msg.keep_alive();

      FakeReply reply = pick(req);
      if (reply.drop) break;
      if (reply.delay.count() > 0 && !pause(reply.delay)) break;
      if (reply.events || reply.live) {
        streamReply(sock, reply);
        break;
      }
      bhttp::response<bhttp::string_body> res{bhttp::int_to_status(reply.status), 11};
      // int_to_status turns a number Beast has no name for into unknown, so the raw status is set
      // again.
      res.result(static_cast<unsigned>(reply.status));
      res.set(bhttp::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(keep_alive);
      // Works out Content-Length from the body, so it must come after the body is set.
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !keep_alive) break;
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    // Off the list before the descriptor is closed, so the destructor never
    // shuts down a number the system has handed to someone else.
    {
      std::lock_guard lock(conn_mu);
      std::erase(conn_fds, sock.native_handle());
    }
    sock.close(ignored);
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      // Looked at before ec: the destructor's shutdown makes accept fail, and the continue below
      // would then loop on.
      if (stopping) break;
      if (ec) continue;
      std::lock_guard lock(conn_mu);
      conn_fds.push_back(sock.native_handle());
      conns.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
};

FakeOpenAIServer::FakeOpenAIServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 lets the system choose, so the real number is known only after bind. Listening starts
  // before the thread does, so clients can connect as soon as the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->acceptLoop(); });
}

FakeOpenAIServer::~FakeOpenAIServer() {
  // Set before the shutdowns, since the threads they wake test it to tell a stop from an ordinary
  // error.
  impl_->stopping = true;
  // Shutting the sockets down wakes the threads blocked on them.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once the accept thread is gone no connection can be added, so the walks over conn_fds and
  // conns below miss none.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->conn_mu);
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without conn_mu, since each serve takes it on its way out and would otherwise deadlock.
  for (auto& t : impl_->conns) t.join();
}

std::string FakeOpenAIServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeOpenAIServer::BaseURL() const { return URL() + "/v1"; }

void FakeOpenAIServer::Enqueue(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeOpenAIServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeOpenAIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeOpenAIServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

FakeReply FakeOpenAIServer::JSONReply(const json& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeReply FakeOpenAIServer::Error(int status, const std::string& message, const std::string& type,
                                  const json& code) {
  json err = {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}};
  return JSONReply(json{{"error", err}}, status);
}

FakeReply FakeOpenAIServer::LiveStream(std::shared_ptr<Channel<std::string>> live) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.live = std::move(live);
  return r;
}

FakeReply FakeOpenAIServer::Stream(const std::vector<json>& chunks) {
  FakeReply r;
  r.content_type = "text/event-stream";
  std::vector<std::string> events;
  for (const auto& c : chunks) events.push_back(c.dump());
  // Set even for no chunks, so that an empty list still gives a stream holding just [DONE].
  r.events = std::move(events);
  return r;
}

FakeReply FakeOpenAIServer::NamedStream(const std::vector<std::pair<std::string, json>>& events) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.done_marker = false;
  std::vector<std::string> data;
  for (const auto& [name, body] : events) {
    // Names and data grow together, so that position i in both means the same event.
    r.event_names.push_back(name);
    data.push_back(body.dump());
  }
  r.events = std::move(data);
  return r;
}

namespace fake_openai {

namespace {

json chunkWith(json delta, json finish_reason = nullptr) {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", "fake-model"},
              {"choices", json::array({json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish_reason)}}})}};
}

json usageRecord(int prompt, int completion) {
  return json{{"prompt_tokens", prompt},
              {"completion_tokens", completion},
              {"total_tokens", prompt + completion}};
}

}  // namespace

json Completion(const std::string& content, const std::string& reasoning,
                const std::vector<ToolCall>& tool_calls, const std::string& finish_reason,
                int prompt_tokens, int completion_tokens) {
  json message = {{"role", "assistant"}, {"content", content}};
  // Left out rather than sent empty, like tool_calls below; content is there even when "".
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : tool_calls) {
      calls.push_back({{"id", c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = calls;
  }
  return json{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       json::array({json{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})},
      {"usage", usageRecord(prompt_tokens, completion_tokens)}};
}

json ContentChunk(const std::string& content) {
  return chunkWith({{"role", "assistant"}, {"content", content}});
}

json ReasoningChunk(const std::string& reasoning) {
  return chunkWith({{"role", "assistant"}, {"reasoning_content", reasoning}});
}

// A client joins the arguments of chunks with the same index: the fragments {"a" and :1} give
// {"a":1}. Without an id the type is left out too.
json ToolCallChunk(int index, const std::string& id, const std::string& name,
                   const std::string& arguments) {
  json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  json fn = json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = arguments;
  call["function"] = fn;
  return chunkWith({{"tool_calls", json::array({call})}});
}

json FinishChunk(const std::string& finish_reason) {
  return chunkWith(json::object(), finish_reason);
}

// choices is empty here, so a reader can't take choices[0] for granted.
json UsageChunk(int prompt_tokens, int completion_tokens) {
  return json{{"id", "chatcmpl-fake"},    {"object", "chat.completion.chunk"},
              {"created", 1700000000},    {"model", "fake-model"},
              {"choices", json::array()}, {"usage", usageRecord(prompt_tokens, completion_tokens)}};
}

// For pieces of a LiveStream, which go out unchanged; Stream entries get this framing from
// streamReply.
std::string Event(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

}  // namespace fake_openai

}  // namespace vantrel::testing
