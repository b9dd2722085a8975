/*
 * Plays an MCP server for tests by turning each JSON-RPC message into a fixed answer.
 * FakeMCPAnswer is the core of both transports and keeps nothing between calls. The stdio loop
 * feeds it lines from standard input and writes its answers to standard output; the HTTP server
 * feeds it POST bodies. For /mcp the answer goes back in the response itself, while for /messages
 * it is queued under the session number and sent by the call of stream that holds that session's
 * GET.
 */
#include "testing/fake_mcp_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/json.h"
#include "testing/loopback_http_server.h"

namespace vantrel::testing {

namespace {

ojson fakeTool(const char* name, const char* desc) {
  return {{"name", name},
          {"description", desc},
          {"inputSchema",
           {{"type", "object"},
            {"properties", {{"message", {{"type", "string"}, {"description", "what to send"}}}}}}}};
}

ojson textResult(const std::string& text, bool is_error = false) {
  ojson r = {{"content", ojson::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

// A write may take only part of the bytes, so the loop sends the rest until nothing is left. On an
// error it gives up and the caller isn't told.
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> FakeMCPAnswer(const std::string& script, const std::string& message) {
  // With exceptions off, bad JSON yields a discarded value, which then counts as a message without
  // an answer, like a notification.
  ojson msg = ojson::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) return std::nullopt;
  if (script == "silent") return std::nullopt;
  const std::string method = msg.value("method", "");
  const ojson params = msg.value("params", ojson::object());
  // The id goes back just as it came, number or string, so the client can match answer to request.
  auto reply = [&](ojson result) {
    return ToJSON(ojson{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", std::move(result)}});
  };
  if (method == "initialize") {
    if (script == "garbage") return std::string("this is not json");
    // 17 << 20 is 17,825,792 bytes of padding, 1 MiB more than the 16 MiB (16,777,216) the line
    // has to exceed.
    if (script == "huge") return reply({{"padding", std::string((size_t{17} << 20), 'x')}});
    ojson result = {{"protocolVersion", "2025-06-18"},
                    {"capabilities", {{"tools", ojson::object()}}},
                    {"serverInfo", {{"name", "fake"}, {"version", "1.0"}}}};
    if (const char* ins = std::getenv("VANTREL_FAKE_MCP_INSTRUCTIONS"))
      result["instructions"] = ins;
    // This one answer holds two lines: the newline between them is added here, since the stdio
    // loop only adds the last one.
    if (script == "notify") {
      // A notification ahead of the answer: it reaches the client mid-handshake.
      return R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
             "\n" +
             reply(std::move(result));
    }
    return reply(std::move(result));
  }
  if (method == "tools/list") {
    // Two pages, so that a client must follow the cursor.
    if (params.value("cursor", "") == "page-2") {
      return reply({{"tools", ojson::array({fakeTool("crash", "exits without an answer"),
                                            fakeTool("pid", "its process id"),
                                            fakeTool("hang", "never answers")})}});
    }
    return reply({{"tools", ojson::array({fakeTool("echo", "echoes its arguments"),
                                          fakeTool("fail", "always fails")})},
                  {"nextCursor", "page-2"}});
  }
  if (method == "tools/call") {
    const std::string name = params.value("name", "");
    // Logged before the tool runs, so that crash and hang leave their line too.
    if (const char* log = std::getenv("VANTREL_FAKE_MCP_LOG")) {
      int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        writeFd(fd, "call " + name + "\n");
        ::close(fd);
      }
    }
    if (name == "echo") return reply(textResult(params.value("arguments", ojson::object()).dump()));
    if (name == "fail") return reply(textResult("it failed", true));
    if (name == "pid") return reply(textResult(std::to_string(::getpid())));
    // Ends whichever process runs this function, so crash is for the child process; over HTTP it
    // would take down the process that hosts the server.
    if (name == "crash") ::_exit(3);
    if (name == "hang") return std::nullopt;
    return ToJSON(ojson{{"jsonrpc", "2.0"},
                        {"id", msg["id"]},
                        {"error", {{"code", -32602}, {"message", "Unknown tool: " + name}}}});
  }
  if (method == "ping") return reply(ojson::object());
  return ToJSON(ojson{{"jsonrpc", "2.0"},
                      {"id", msg["id"]},
                      {"error", {{"code", -32601}, {"message", "Method not found"}}}});
}

bool RunFakeMCPServerIfAsked() {
  const char* script = std::getenv("VANTREL_FAKE_MCP");
  if (!script || !*script) return false;
  if (const char* log = std::getenv("VANTREL_FAKE_MCP_LOG")) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeFd(fd, std::to_string(::getpid()) + "\n");
      ::close(fd);
    }
  }
  // Holds what has arrived but not yet been answered. A read can end mid-line or bring several
  // lines: after "ab" and then "c\nd" the line "abc" is answered and "d" waits for its newline.
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    // Zero means the client closed its end; an unfinished last line is then dropped.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (auto answer = FakeMCPAnswer(script, line)) writeFd(1, *answer + "\n");
    }
  }
  // No exit handlers: the test binary's own state was never set up for this.
  ::_exit(0);
}

std::string SelfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct FakeMCPHTTPServer::Impl {
  std::atomic<size_t> deletes{0};
  std::mutex mu;  // guards seen, events, stopping
  std::condition_variable cv;
  std::vector<RawRequest> seen;
  // Answers for each SSE stream, by the session its endpoint names.
  std::map<std::string, std::deque<std::string>> events;
  int streams = 0;
  bool stopping = false;
  std::unique_ptr<LoopbackHTTPServer> server;

  // The SSE stream: the endpoint, then every answer to a POST of /messages.
  // A comment now and then finds out that the client has gone.
  bool stream(RawConn& conn) {
    std::string session;
    {
      std::lock_guard lock(mu);
      session = std::to_string(++streams);
      events[session];
    }
    // No length is given, so the body runs until the connection closes. The session in the
    // endpoint's query leads later POSTs to this stream's queue.
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n"
                    "event: endpoint\ndata: /messages?session=" +
                    session + "\n\n")) {
      return false;
    }
    for (;;) {
      std::deque<std::string> out;
      {
        std::unique_lock lock(mu);
        auto& mine = events[session];
        cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping || !mine.empty(); });
        if (stopping) return false;
        // Taken out under the lock but written after it is released, so a slow client doesn't hold
        // up the other handlers.
        out.swap(mine);
      }
      if (out.empty() && !conn.Write(": ping\n\n")) return false;
      for (const auto& e : out) {
        if (!conn.Write("event: message\ndata: " + e + "\n\n")) return false;
      }
    }
  }
};

FakeMCPHTTPServer::FakeMCPHTTPServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->server =
      std::make_unique<LoopbackHTTPServer>([impl](const RawRequest& req, RawConn& conn) {
        {
          std::lock_guard lock(impl->mu);
          // Recorded before routing, so Requests also shows those answered with 404 or 405.
          impl->seen.push_back(req);
        }
        if (req.target == "/sse" && req.method == "GET") return impl->stream(conn);
        if (req.target.rfind("/messages?session=", 0) == 0 && req.method == "POST") {
          if (auto answer = FakeMCPAnswer("tools", req.body)) {
            std::lock_guard lock(impl->mu);
            // "/messages?session=2" gives the key "2". The streams share one condition variable,
            // so all are woken and each looks at its own queue.
            impl->events[req.target.substr(req.target.find('=') + 1)].push_back(*answer);
            impl->cv.notify_all();
          }
          return conn.Write(LoopbackHTTPServer::Reply(202, "", "text/plain"));
        }
        const std::vector<std::pair<std::string, std::string>> session = {
            {"Mcp-Session-Id", "fake-session"}};
        if (req.target != "/mcp") return conn.Write(LoopbackHTTPServer::Reply(404, "not found"));
        if (req.method == "DELETE") {
          impl->deletes.fetch_add(1);
          return conn.Write(LoopbackHTTPServer::Reply(200, "", "text/plain"));
        }
        if (req.method != "POST")
          return conn.Write(LoopbackHTTPServer::Reply(405, "", "text/plain"));
        auto answer = FakeMCPAnswer("tools", req.body);
        if (!answer) return conn.Write(LoopbackHTTPServer::Reply(202, "", "text/plain", session));
        return conn.Write(LoopbackHTTPServer::Reply(200, *answer, "application/json", session));
      });
}

FakeMCPHTTPServer::~FakeMCPHTTPServer() {
  {
    // stream returns only when stopping is set or a write fails, so the flag must be set before
    // the server is taken down. The handler holds a bare pointer to Impl, which therefore has to
    // outlive the server.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.reset();
}

std::string FakeMCPHTTPServer::URL() const { return impl_->server->URL() + "/mcp"; }

std::string FakeMCPHTTPServer::SSEURL() const { return impl_->server->URL() + "/sse"; }

size_t FakeMCPHTTPServer::Deletes() const { return impl_->deletes.load(); }

std::vector<RawRequest> FakeMCPHTTPServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace vantrel::testing
