// A small driver of a headless browser's DevTools protocol on loopback: finds
// the page target of a browser started with --remote-debugging-port, then
// sends commands and reads events over the page's WebSocket (WSClient).
// Every read has a deadline, so a stuck browser fails the test instead of
// hanging it. Header-only: Beast stays out of the test library.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "testing/ws_client.h"

namespace vantrel::testing {

class DevTools {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits until the browser listens on `port` and connects to its first page.
  static Result<std::unique_ptr<DevTools>> Connect(int port, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    std::string last = "no answer";
    while (Clock::now() < until) {
      auto list = httpGet(port, "/json/list", std::chrono::seconds(5));
      if (list) {
        json targets = json::parse(*list, nullptr, false);
        for (const json& t : targets.is_array() ? targets : json::array()) {
          if (t.value("type", "") != "page" || !t.contains("webSocketDebuggerUrl")) continue;
          std::string ws_url = t["webSocketDebuggerUrl"];
          size_t path = ws_url.find("/devtools/");
          if (path == std::string::npos) continue;
          try {
            return std::unique_ptr<DevTools>(new DevTools(port, ws_url.substr(path)));
          } catch (const std::exception& e) {
            last = e.what();
          }
        }
      } else {
        last = list.error().Message();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Fail("devtools: no page target: " + last);
  }

  // Sends a command and waits for its reply; events read meanwhile are kept.
  Result<json> Call(const std::string& method, const json& params = json::object(),
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    int id = ++next_id_;
    try {
      ws_.Send(json{{"id", id}, {"method", method}, {"params", params}});
    } catch (const std::exception& e) {
      return Fail(fmt::format("devtools: send {}: {}", method, e.what()));
    }
    auto until = Clock::now() + limit;
    while (true) {
      auto frame = read(until);
      if (!frame) return Fail(fmt::format("devtools: {} got no reply", method));
      if (frame->value("id", 0) == id) {
        if (frame->contains("error")) {
          return Fail(fmt::format("devtools: {}: {}", method, (*frame)["error"].dump()));
        }
        return (*frame)["result"];
      }
      if (frame->contains("method")) events_.push_back(std::move(*frame));
    }
  }

  // The value of a JavaScript expression (awaited when it is a promise), in
  // the page or in the given execution context.
  Result<json> Eval(const std::string& expression, int context_id = 0) {
    json params = {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
    if (context_id != 0) params["contextId"] = context_id;
    auto r = Call("Runtime.evaluate", params);
    if (!r) return r;
    if (r->contains("exceptionDetails")) {
      return Fail("devtools: script failed: " + (*r)["exceptionDetails"].dump());
    }
    return (*r)["result"].value("value", json());
  }

  // Evaluates until the expression is true; false when the limit passed.
  bool WaitTrue(const std::string& expression, std::chrono::seconds limit, int context_id = 0) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto v = Eval(expression, context_id);
      if (v && v->is_boolean() && v->get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The first kept or newly read event of that method.
  std::optional<json> WaitEvent(const std::string& method, std::chrono::seconds limit) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["method"] == method) {
        json e = std::move(*it);
        events_.erase(it);
        return e;
      }
    }
    auto until = Clock::now() + limit;
    while (auto frame = read(until)) {
      if ((*frame).value("method", "") == method) return frame;
      if (frame->contains("method")) events_.push_back(std::move(*frame));
    }
    return std::nullopt;
  }

  // A plain GET on loopback: the body of a 200 reply.
  static Result<std::string> httpGet(int port, const std::string& target,
                                     std::chrono::seconds limit) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    net::io_context ioc;
    boost::beast::tcp_stream stream(ioc);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::response<http::string_body> res;
    boost::beast::flat_buffer buf;
    boost::beast::error_code failed;
    stream.expires_after(limit);
    stream.async_connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                         [&](boost::beast::error_code ec) {
                           if (ec) return void(failed = ec);
                           http::async_write(stream, req, [&](boost::beast::error_code ec, size_t) {
                             if (ec) return void(failed = ec);
                             http::async_read(
                                 stream, buf, res,
                                 [&](boost::beast::error_code ec, size_t) { failed = ec; });
                           });
                         });
    ioc.run();
    if (failed) return Fail("GET " + target + ": " + failed.message());
    if (res.result_int() != 200) return Fail(fmt::format("GET {}: {}", target, res.result_int()));
    return res.body();
  }

 private:
  DevTools(int port, const std::string& path) : ws_(port, path) {
    ws_.ws.read_message_max(64 << 20);
  }

  // One frame, or nullopt once the deadline passed or the socket failed.
  std::optional<json> read(Clock::time_point until) {
    if (broken_) return std::nullopt;
    boost::beast::flat_buffer buf;
    bool done = false;
    boost::beast::error_code failed;
    ws_.ws.async_read(buf, [&](boost::beast::error_code ec, size_t) {
      failed = ec;
      done = true;
    });
    ws_.ioc.restart();
    ws_.ioc.run_until(until);
    if (!done) {
      // The socket is given up: a read left pending cannot be resumed.
      broken_ = true;
      boost::beast::error_code ignored;
      ws_.ws.next_layer().cancel(ignored);
      ws_.ioc.restart();
      ws_.ioc.run();
      return std::nullopt;
    }
    if (failed) {
      broken_ = true;
      return std::nullopt;
    }
    json j = json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  WSClient ws_;
  int next_id_ = 0;
  bool broken_ = false;
  std::deque<json> events_;
};

}  // namespace vantrel::testing
