#include "server/engine/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace vantrel::server::engine {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

struct Reply {
  int status = 0;
  std::string body;
  std::string connection;
  bool chunked = false;
};

// Sends raw request bytes and reads one response off the same socket.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  }
  Reply Send(const std::string& raw) {
    net::write(socket_, net::buffer(raw));
    return Read();
  }
  Reply Read() {
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    http::read(socket_, buffer_, res, ec);
    if (ec) return {};
    return {static_cast<int>(res.result_int()), res.body(),
            std::string(res[http::field::connection]), res.chunked()};
  }
  // True when the server has closed its side.
  bool PeerClosed() {
    char c;
    boost::beast::error_code ec;
    socket_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReleaseMode(true);
    engine_ = std::make_shared<Engine>();
    engine_->Use(Recovery());
    engine_->GET("/hello", [](Ctx& c) { c.String(200, "text/plain", "hi " + c.ClientIP()); });
    engine_->POST("/echo", [](Ctx& c) {
      std::string flags = c.Req().declared_too_large ? "declared" : "";
      if (c.Req().body_too_large) flags += "cut";
      c.String(200, "text/plain", flags + ":" + std::to_string(c.Req().body.size()));
    });
    engine_->GET("/slow", [this](Ctx& c) {
      slow_started_.set_value();
      release_.get_future().wait();
      c.String(200, "text/plain", "slow done");
    });
    engine_->GET("/stream", [](Ctx& c) {
      c.SetHeader("Content-Type", "text/event-stream");
      auto& s = c.Stream(200);
      s.Write("data: 1\n\n");
      s.Write("data: 2\n\n");
    });
    engine_->GET("/throw", [](Ctx&) { throw std::runtime_error("bad"); });
  }

  std::unique_ptr<Server> start(ServerOptions opts = {}) {
    auto s = std::make_unique<Server>(engine_, opts);
    auto st = s->Listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    s->Serve();
    return s;
  }

  std::shared_ptr<Engine> engine_;
  std::promise<void> slow_started_;
  std::promise<void> release_;
};

TEST_F(ServerTest, ServesKeepAliveStreamsAndHandlerFaults) {
  auto s = start();
  Client c(s->Port());
  auto r = c.Send(get("/hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi 127.0.0.1");
  // Same connection, next request.
  r = c.Send(get("/stream"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
  testing::internal::CaptureStderr();
  r = c.Send(get("/throw"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  r = c.Send(get("/missing"));
  EXPECT_EQ(r.status, 404);
  // A malformed target is refused without reaching a handler.
  r = c.Send(get("/bad%zz"));
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST_F(ServerTest, BodyLimitMarksRequestsAndClosesTheConnection) {
  ServerOptions opts;
  opts.body_limit = 10;
  auto s = start(opts);
  {
    Client c(s->Port());
    auto r = c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(r.body, ":10");  // exactly the limit passes
    r = c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
    EXPECT_EQ(r.body, "declared:0");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Client c(s->Port());
    auto r = c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n");
    EXPECT_THAT(r.body, HasSubstr("cut"));
    EXPECT_TRUE(c.PeerClosed());
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOtherRequestsAndShutdownWaitsForIt) {
  ServerOptions opts;
  opts.io_threads = 1;
  auto s = start(opts);
  int port = s->Port();
  auto slow = std::async(std::launch::async, [port] { return Client(port).Send(get("/slow")); });
  slow_started_.get_future().wait();
  // With the only io thread free, another request is served meanwhile.
  EXPECT_EQ(Client(port).Send(get("/hello")).status, 200);

  Client idle(port);  // an idle keep-alive connection must not hold shutdown up
  EXPECT_EQ(idle.Send(get("/hello")).status, 200);
  std::atomic<bool> hook_ran{false};
  s->RegisterOnShutdown([&] { hook_ran = true; });
  auto done = std::async(std::launch::async, [&] {
    return s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release_.set_value();
  EXPECT_EQ(slow.get().body, "slow done");
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(hook_ran);
  EXPECT_TRUE(idle.PeerClosed());
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  auto s = start();
  int port = s->Port();
  auto slow = std::async(std::launch::async, [port] { return Client(port).Send(get("/slow")); });
  slow_started_.get_future().wait();
  auto st = s->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  release_.set_value();
  slow.get();
}

TEST_F(ServerTest, ListenReportsATakenPort) {
  auto first = start();
  Server second(engine_);
  auto st = second.Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(first->Port()) +
                                      ": bind: Address already in use");
  ASSERT_TRUE(first->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

}  // namespace
}  // namespace vantrel::server::engine
