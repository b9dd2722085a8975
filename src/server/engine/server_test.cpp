/*
 * Tests the HTTP server from outside: each test starts a real one on a free loopback port, sends
 * it hand-written request bytes over blocking sockets and checks the replies, the closing of
 * connections and the server's counters. Handlers and tests meet through promises, atomics and
 * condition variables, so that "a handler is running now" is known and not guessed by sleeping.
 * Many tests end with Shutdown, which must succeed before its deadline. Some tests change limits
 * of the whole process (descriptors, file size) and put them back, because later tests share them.
 */
#include "server/engine/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantrel::server::engine {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

// What the tests look at in a response. A failed read gives the default value, so status 0 means
// that no whole response came.
struct Reply {
  int status = 0;
  std::string body;
  // Text of the Connection header, empty when the reply has none.
  std::string connection;
  bool chunked = false;
  std::string location;
  bool set_cookie = false;
};

// Sends raw request bytes and reads one response off the same socket.
class Client {
 public:
  // Blocks until connected and throws when that fails. The connection may be complete before the
  // server has accepted it, so a constructed Client doesn't prove the server has seen it.
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  }
  // One full exchange. A failed write throws, while a failed read comes back as status 0, so a
  // connection cut in between shows up in the status check.
  Reply Send(const std::string& raw) {
    net::write(socket_, net::buffer(raw));
    return Read();
  }
  Reply Read() {
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    // The read may take in bytes of the following response as well. They stay in buffer_ for the
    // next Read, which is what lets several replies to requests sent together be read one by one.
    http::read(socket_, buffer_, res, ec);
    if (ec) return {};
    return {static_cast<int>(res.result_int()),        res.body(),
            std::string(res[http::field::connection]), res.chunked(),
            std::string(res[http::field::location]),   res.count(http::field::set_cookie) > 0};
  }
  // Sends without waiting for a reply.
  void Write(const std::string& raw) { net::write(socket_, net::buffer(raw)); }
  // Errors are dropped on purpose: the server may have closed first, and then shutdown fails
  // although nothing is wrong.
  void Close() {
    boost::beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  tcp::socket& Socket() { return socket_; }
  // True when the server has closed its side.
  bool PeerClosed() {
    // Blocks until a byte, an end of stream or an error arrives. It reads the socket directly,
    // past buffer_, and uses up the byte it gets, so call it only after the expected replies have
    // been read; a byte still coming counts as "not closed".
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

// A complete request without a Connection header, so under HTTP/1.1 the connection stays open
// afterwards. The path goes out exactly as given, which lets tests send broken or encoded targets.
std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Gives each test its own engine with a few routes; the test may add more before it calls start().
// The two promises belong to /slow and work once, so a test can request that route a single time.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReleaseMode(true);
    engine_ = std::make_shared<Engine>();
    engine_->Use(Recovery());
    engine_->GET("/hello", [](Ctx& c) { c.String(200, "text/plain", "hi " + c.ClientIP()); });
    engine_->POST("/echo", [](Ctx& c) {
      // The marks come before the size: ":10" is an unmarked body of ten bytes, "declared:0" one
      // whose announced length was over the limit and of which nothing was read.
      std::string flags = c.Req().declared_too_large ? "declared" : "";
      if (c.Req().body_too_large) flags += "cut";
      c.String(200, "text/plain", flags + ":" + std::to_string(c.Req().body.size()));
    });
    engine_->GET("/slow", [this](Ctx& c) {
      // Tells the test that the handler now holds its thread; it then blocks until the test sets
      // release_. A second call would throw here, since a promise takes one value.
      slow_started_.set_value();
      release_.get_future().wait();
      c.String(200, "text/plain", "slow done");
    });
    engine_->GET("/stream", [](Ctx& c) {
      c.SetHeader("Content-Type", "text/event-stream");
      // No length is known up front, so the reply goes out chunked; the client joins the two
      // writes into one body.
      auto& s = c.Stream(200);
      s.Write("data: 1\n\n");
      s.Write("data: 2\n\n");
    });
    engine_->GET("/throw", [](Ctx&) { throw std::runtime_error("bad"); });
  }

  std::unique_ptr<Server> start(ServerOptions opts = {}) {
    auto s = std::make_unique<Server>(engine_, opts);
    // Port 0 lets the kernel choose a free port, so tests never compete for one; they ask Port()
    // for the result.
    auto st = s->Listen("127.0.0.1", 0);
    // The message is fetched only on failure, since a successful status has no error to ask for.
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    s->Serve();
    return s;
  }

  std::shared_ptr<Engine> engine_;
  std::promise<void> slow_started_;
  std::promise<void> release_;
};

// Runs every request over a single connection, so each reply also proves that the one before it,
// the handler's exception included, left the connection usable.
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
  ::testing::internal::CaptureStderr();
  // The captured stderr is thrown away: a log of the exception is expected here and would only
  // clutter the test output.
  r = c.Send(get("/throw"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  r = c.Send(get("/missing"));
  EXPECT_EQ(r.status, 404);
  // A malformed target is refused without reaching a handler.
  r = c.Send(get("/bad%zz"));
  EXPECT_EQ(r.status, 400);
  // The client is still connected but idle, so this also shows that an idle connection doesn't use
  // up the two seconds.
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

// Covers both ways a body can be too long. A declared length is known from the head and still
// reaches the handler, marked; a chunked one is found out while reading and is refused with 413.
TEST_F(ServerTest, BodyLimitMarksRequestsAndClosesTheConnection) {
  ServerOptions opts;
  opts.body_limit = 10;
  auto s = start(opts);
  {
    Client c(s->Port());
    auto r = c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(r.body, ":10");  // exactly the limit passes
    // Announces 11 bytes against a limit of 10 and sends none of them. A server that waited for
    // the body would never answer, so the reply must rest on the declared length alone.
    r = c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
    EXPECT_EQ(r.body, "declared:0");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    Client c(s->Port());
    // The first chunk of 8 bytes fits the limit of 10; the second brings the total to 16 and
    // crosses it.
    auto r = c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n");
    // A chunked body past the limit is refused as a declared one is.
    EXPECT_EQ(r.status, 413);
    EXPECT_THAT(r.body, HasSubstr("request body too large"));
    EXPECT_TRUE(c.PeerClosed());
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST_F(ServerTest, MalformedBodiesAreAnsweredAndHTTP10KeepAliveIsSaid) {
  auto s = start();
  // What follows a valid chunked head, and the status it must get. The handler would answer 200,
  // so a 400 also shows that it didn't run.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } bad[] = {
      {"chunk size not hex", "zz\r\nab\r\n0\r\n\r\n", 400},
      {"chunk size overflows", "fffffffffffffffffffff\r\nab\r\n0\r\n\r\n", 400},
      {"negative chunk size", "-2\r\nab\r\n0\r\n\r\n", 400},
  };
  // One connection per case, because the server ends it after a framing error: where the next
  // request would begin can't be known. The overflowing size has 21 hex digits, 84 bits, more than
  // a 64-bit count holds.
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    Client c(s->Port());
    auto r =
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.raw);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // An HTTP/1.0 client that asks to keep the connection is told so, and
    // its next request is served on it.
    Client c(s->Port());
    // HTTP/1.0 closes after each reply unless both sides agree otherwise, so the client must ask
    // and the server must confirm in its own Connection header.
    auto r = c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(boost::beast::iequals(r.connection, "keep-alive")) << r.connection;
    r = c.Send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(c.PeerClosed());  // without the header it ends after the reply
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST_F(ServerTest, SlowHeadsAreClosedAndTheCapKeepsRoomForNewClients) {
  // More than kMaxConnections (2048), so at least 952 of these connections have to be closed early
  // to make room.
  constexpr int kSlow = 3000;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit more = old;
  // Raises the soft limit to at most 8192 and the hard limit, and never lowers one that is already
  // higher.
  more.rlim_cur = std::max<rlim_t>(old.rlim_cur, std::min<rlim_t>(old.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
  // Both ends of every connection live in this process, so 3000 clients need 6000 descriptors,
  // plus 256 for everything else.
  if (more.rlim_cur < 2 * kSlow + 256) GTEST_SKIP() << "too few descriptors";
  ServerOptions opts;
  opts.head_timeout = std::chrono::seconds(3);
  // Must come after the limit was raised: with max_connections left at 0 the server derives its
  // cap from the soft limit it finds.
  auto s = start(opts);
  // Each sends part of a head and then nothing.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(s->Port()));
    // The blank line that ends a head is missing, so the server goes on waiting for the rest.
    slow.back()->Write("GET /hello HTTP/1.1\r\nHost: x\r\n");
  }
  // Past the cap the oldest waiting heads make room: a new client is served.
  Client fresh(s->Port());
  auto r = fresh.Send(get("/hello"));
  EXPECT_EQ(r.status, 200);
  // Every slow one is closed: made room for, or out of time for its head.
  int closed = 0;
  // PeerClosed blocks until the server acts, so this loop itself waits out the three-second head
  // timeout for the connections that weren't closed for room.
  for (auto& c : slow) closed += c->PeerClosed() ? 1 : 0;
  EXPECT_EQ(closed, kSlow);
  Client after(s->Port());
  EXPECT_EQ(after.Send(get("/hello")).status, 200);
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  slow.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

// A read that waits at most 20 s, so a connection left open fails the test
// instead of hanging it.
void boundWaits(Client& c) {
  timeval tv{20, 0};
  ::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends `head` and then one byte every `gap` until the server closes the
// connection or `bytes` went out; true when the server closed it.
bool trickle(Client& c, const std::string& head, size_t bytes, std::chrono::milliseconds gap) {
  c.Write(head);
  boost::beast::error_code ec;
  for (size_t i = 0; i < bytes; ++i) {
    // The first byte sent after the server closed can still be accepted by the local kernel; the
    // reset it provokes makes a later write fail. The close is therefore noticed a byte or so
    // late.
    net::write(c.Socket(), net::buffer("x", 1), ec);
    if (ec) return true;
    std::this_thread::sleep_for(gap);
  }
  // Reached when all bytes went out, or at once when `bytes` is 0; from here the client is silent
  // and waits for the server to give up.
  return c.PeerClosed();
}

TEST_F(ServerTest, BodiesBelowTheRateOrStalledAreClosedWhileOthersAreServed) {
  ServerOptions opts;
  // A byte every 20 ms makes at most 50 bytes a second, below the 200 demanded here, yet each gap
  // is far shorter than the idle timeout of 1 s. So the first case can be ended only by the rate
  // rule, while the silent one breaks both rules.
  opts.body_min_rate = 200;
  opts.body_rate_grace = std::chrono::milliseconds(500);
  opts.body_idle_timeout = std::chrono::seconds(1);
  auto s = start(opts);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    std::string name;
    size_t bytes;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"a byte every 20 ms", 2000, std::chrono::milliseconds(20)},
      {"nothing after the head", 0, std::chrono::milliseconds(0)},
  };
  for (const auto& tc : cases) {
    Client slow(s->Port());
    boundWaits(slow);
    // Runs beside the test so that another client can be served meanwhile. The future is declared
    // after `slow`, so its destructor waits for the thread before the socket it uses goes away.
    auto closed =
        std::async(std::launch::async, [&] { return trickle(slow, head, tc.bytes, tc.gap); });
    // Meanwhile others are answered.
    EXPECT_EQ(Client(s->Port()).Send(get("/hello")).status, 200) << tc.name;
    EXPECT_TRUE(closed.get()) << tc.name;
  }
  // A body that keeps the rate arrives whole.
  Client fast(s->Port());
  fast.Write(head);
  std::string body(100000, 'y');
  // Ten pieces of 10,000 bytes make up the declared 100,000, under the same strict options that
  // ended the two senders above.
  for (size_t i = 0; i < body.size(); i += 10000) fast.Write(body.substr(i, 10000));
  EXPECT_EQ(fast.Read().body, ":100000");
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

TEST_F(ServerTest, AtTheCapTheSlowestSenderInAnyPhaseIsClosed) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  // Asks for the connection to end after the reply, so the newcomer doesn't go on holding one of
  // the two places.
  const std::string once = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Beside a body that is well under way: an idle keep-alive connection
  // (waiting for its next head), or a body that has sent one byte.
  for (bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle" : "slow body");
    ServerOptions opts;
    // Two places, both taken by the clients below, so the third connection has to push one out.
    opts.max_connections = 2;
    auto s = start(opts);
    Client slowest(s->Port()), faster(s->Port());
    boundWaits(slowest);
    boundWaits(faster);
    // The slowest goes first: however long the machine then takes to send
    // the faster one's bytes, its rate can't fall below the slowest's.
    uint64_t sent = 0;
    // Total of the bytes the server must have taken in before the newcomer connects, heads and
    // bodies together.
    if (idle) {
      // Waiting for this reply makes the connection idle for certain: its request is finished and
      // the next head hasn't begun.
      ASSERT_EQ(slowest.Send(get("/hello")).status, 200);
      sent += get("/hello").size();
    } else {
      slowest.Write(head + "x");
      sent += head.size() + 1;
    }
    // A fifth of the declared 1,000,000 bytes, so this request is still being sent when the cap is
    // reached.
    faster.Write(head + std::string(200000, 'x'));
    sent += head.size() + 200000;
    // A returned write means only that the kernel has the bytes. The server ranks connections by
    // what it has read, so the newcomer must wait until the counter has caught up.
    ASSERT_TRUE(testing::WaitFor([&] { return s->BytesRead() >= sent; }, std::chrono::seconds(20)));
    // Full: a newcomer closes the slowest and is served.
    Client fresh(s->Port());
    boundWaits(fresh);
    EXPECT_EQ(fresh.Send(once).status, 200);
    EXPECT_TRUE(slowest.PeerClosed());
    // The missing 800,000 bytes. A reply of ":1000000" proves that the faster sender was neither
    // closed nor cut short.
    faster.Write(std::string(800000, 'x'));
    EXPECT_EQ(faster.Read().body, ":1000000");
    ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  }
}

TEST_F(ServerTest, TheConnectionCapFollowsTheDescriptorLimit) {
  struct {
    uint64_t fds;
    // Expected caps: half of the descriptors at 64 and 100, three quarters at 256 and 1024 (1024
    // gives 768), and from 4096 on the fixed kMaxConnections, since three quarters of 4096 would
    // be 3072.
    size_t cap;
  } cases[] = {{64, 32}, {100, 50}, {256, 192}, {1024, 768}, {4096, 2048}, {1 << 20, 2048}};
  for (const auto& tc : cases) EXPECT_EQ(ConnectionCapFor(tc.fds), tc.cap) << tc.fds;

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Leaves clear room between the 256 set below and the hard limit, so that the raise is visible.
  if (old.rlim_max < 512) GTEST_SKIP() << "hard limit too low";
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The server never listens here, so the cap must already be settled by its construction.
  EXPECT_EQ(Server(engine_).MaxConnections(), 192u);
  // Raised to the hard limit, and the cap follows.
  uint64_t now = RaiseDescriptorLimit();
  rlimit got{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &got), 0);
  EXPECT_EQ(got.rlim_cur, old.rlim_max);
  EXPECT_EQ(now, static_cast<uint64_t>(old.rlim_max));
  // A new server is needed to see the raised limit; the cap should match what the function gives
  // for it.
  EXPECT_EQ(Server(engine_).MaxConnections(), ConnectionCapFor(old.rlim_max));
  // The limit belongs to the whole process, so the later tests would otherwise run with the raised
  // one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

// Requests sent back to back in one write are each answered, in order,
// whichever lane (the io thread or a worker) runs them.
TEST_F(ServerTest, RequestsSentAheadAreAnsweredInOrderOnEitherLane) {
  // An empty prefix keeps the paths as written; the group serves only to mark its routes as quick.
  auto quick = engine_->Group("");
  quick.Quick();
  quick.GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  quick.POST("/count", [](Ctx& c) {
    c.String(200, "text/plain", "n=" + std::to_string(c.Req().body.size()));
  });
  auto s = start();
  const std::string post =
      "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nabcde";
  // Requests of one write and the bodies expected back, in the same order. The mixed cases would
  // fail if a quick reply overtook one still being made by a worker; the last also needs the five
  // body bytes of the POST cut off exactly, or the next head would not parse.
  struct Case {
    std::vector<std::string> requests;
    std::vector<std::string> bodies;
  } cases[] = {
      {{get("/health"), get("/health"), get("/health")}, {"ok", "ok", "ok"}},
      {{get("/hello"), get("/health"), get("/hello")}, {"hi 127.0.0.1", "ok", "hi 127.0.0.1"}},
      {{get("/health"), post, get("/hello"), get("/health")}, {"ok", "n=5", "hi 127.0.0.1", "ok"}},
  };
  for (const auto& tc : cases) {
    Client client(s->Port());
    std::string all;
    for (const auto& r : tc.requests) all += r;
    // One write for all, so the server can have later requests in hand while it still works on the
    // first.
    client.Write(all);
    for (const auto& want : tc.bodies) {
      Reply r = client.Read();
      EXPECT_EQ(r.status, 200) << all;
      EXPECT_EQ(r.body, want) << all;
    }
  }
}

// Fills the worker pool and its queue to the last place and checks that quick routes still answer.
// The sum is 4 running and 4 waiting out of 12 calls, so 8 end with "late" and 4 with 503.
TEST_F(ServerTest, QuickRoutesAnswerWhileEveryWorkerIsHeld) {
  std::atomic<int> held{0};
  std::promise<void> release;
  // Shared, because several handlers wait for the same release and a plain future can be waited on
  // by one owner only.
  std::shared_future<void> released = release.get_future().share();
  engine_->GET("/outbound", [&](Ctx& c) {
    held++;
    released.wait();  // a provider that never answers
    c.String(200, "text/plain", "late");
  });
  auto quick = engine_->Group("");
  quick.Quick();
  quick.GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  ServerOptions opts;
  opts.worker_threads = 4;
  opts.worker_queue = 4;
  auto s = start(opts);
  int port = s->Port();
  // More calls than workers and queue slots together: once one is refused,
  // the queue is known to be full (nothing leaves it while the workers are
  // held), so a further ordinary request can't slip into it and wait.
  std::atomic<int> refused{0};
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [port, &refused] {
      Reply r = Client(port).Send(get("/outbound"));
      // Counted as soon as the reply is in, since the futures can't be collected while eight of
      // the calls are still held.
      if (r.status == 503) refused++;
      return r;
    }));
  }
  // Released however the checks below end, so no worker is left waiting.
  bool released_once = false;
  auto releaseAll = [&] {
    if (!released_once) release.set_value();
    released_once = true;
  };
  // Declared after `calls`, so it is destroyed first. The futures' destructors wait for their
  // threads, and without the release before them a failed ASSERT would hang the test.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{releaseAll};
  // Both conditions are needed: four held handlers alone would leave the queue's filling open.
  ASSERT_TRUE(testing::WaitFor([&] { return held == 4 && refused > 0; }, std::chrono::seconds(20)));
  // Every worker held and the queue full: the other routes are refused, the
  // quick ones answered.
  EXPECT_EQ(Client(port).Send(get("/hello")).status, 503);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Client(port).Send(get("/health")).body, "ok");
  releaseAll();
  int late = 0;
  for (auto& f : calls) {
    Reply r = f.get();
    if (r.body == "late") {
      late++;
    } else {
      EXPECT_EQ(r.status, 503);
    }
  }
  EXPECT_EQ(late, 8);  // the four held and the four queued
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOtherRequestsAndShutdownWaitsForIt) {
  ServerOptions opts;
  // With a single io thread, a handler that ran on it would stall every other connection, so the
  // second client would get no answer.
  opts.io_threads = 1;
  auto s = start(opts);
  int port = s->Port();
  auto slow = std::async(std::launch::async, [port] { return Client(port).Send(get("/slow")); });
  // Ensures that the handler is blocked at this moment; otherwise the next request might simply be
  // served before it.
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
  // Shutdown must still be waiting after 300 ms, since /slow has not been released. If it returned
  // sooner, it would not have waited for a running request.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release_.set_value();
  // The reply still gets out although the shutdown began before the handler finished.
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
  // /slow is never released before this deadline, so the wait can only end by running out of time.
  auto st = s->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Frees the handler's thread after all. The client's reply isn't checked, because the shutdown
  // has closed its connection by force.
  release_.set_value();
  slow.get();
}

TEST_F(ServerTest, ListenReportsATakenPort) {
  auto first = start();
  Server second(engine_);
  // The first server still holds this port, so binding must fail here, in Listen, with no thread
  // started yet.
  auto st = second.Listen("127.0.0.1", first->Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(first->Port()) +
                                      ": bind: Address already in use");
  ASSERT_TRUE(first->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
}

}  // namespace
}  // namespace vantrel::server::engine

namespace vantrel::server::engine {
namespace {

// Generous, for a loaded machine.
constexpr auto kEventually = std::chrono::seconds(20);

// Does the work of ServerTest::start for tests that bring their own engine.
std::unique_ptr<Server> serve(std::shared_ptr<Engine> e, ServerOptions opts = {}) {
  auto s = std::make_unique<Server>(std::move(e), opts);
  EXPECT_TRUE(s->Listen("127.0.0.1", 0));
  s->Serve();
  return s;
}

TEST(ServerFaults, OversizedHeadersAndRedirectsGetErrorRepliesAndServingGoesOn) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  e->GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  e->GET("/api/vantrel/sessions/:id", [](Ctx& c) { c.String(200, "text/plain", c.Param("id")); });
  e->GET("/huge-header", [](Ctx& c) {
    // Set by the handler, not by the client, so the fault appears only while the reply is built;
    // it must become a 500 and not end the process.
    c.SetHeader("X-Huge", std::string(70000, 'h'));
    c.String(200, "text/plain", "never");
  });
  auto s = serve(e);
  const std::string big(70000, 'a');
  const std::string field(65534, 'b');
  // A raw request and its expected status. The lengths, 65,534 and 70,000 bytes, stay far below
  // the default header_limit of 1 << 20, so that option is not what refuses them.
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"value of 65,534 bytes", "GET /health HTTP/1.1\r\nHost: x\r\nX-Long: " + field + "\r\n\r\n",
       431},
      {"name of 65,534 bytes", "GET /health HTTP/1.1\r\nHost: x\r\n" + field + ": v\r\n\r\n", 431},
      {"70 kB cookie", "GET /health HTTP/1.1\r\nHost: x\r\nCookie: a=" + big + "\r\n\r\n", 431},
      {"preflight with 70 kB request headers",
       "OPTIONS /health HTTP/1.1\r\nHost: x\r\nOrigin: vantrel://app\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
           big + "\r\n\r\n",
       431},
      {"redirect of the query", "GET /health/?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"redirect of the path", "GET /api/vantrel/sessions/" + big + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"reply header the library cannot hold", "GET /huge-header HTTP/1.1\r\nHost: x\r\n\r\n", 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::testing::internal::CaptureStderr();
    Reply r = Client(s->Port()).Send(tc.request);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, tc.status);
    // Asked on a new connection after every case: one bad request must not take the server down
    // for others.
    EXPECT_EQ(Client(s->Port()).Send(get("/health")).body, "ok");
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerFaults, EncodedControlBytesInPathsAreRefusedAndRedirectsKeepTheEncoding) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  e->GET("/api/vantrel/sessions/:id", [](Ctx& c) { c.String(200, "text/plain", c.Param("id")); });
  auto s = serve(e);
  // Each target ends with a slash that the route lacks, so an accepted one is answered by a
  // redirect to the same path without it. Encoded control bytes in the path are refused instead.
  // The "%0d" in a query is accepted and repeated in its encoded form, and bytes above 0x7F, as in
  // "%E4%BD%A0", are no control bytes.
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/api/vantrel/sessions/x%0d%0aSet-Cookie:%20ql_token=evil/", 400, ""},
      {"/api/vantrel/sessions/x%0aSet-Cookie:%20a=b/", 400, ""},
      {"/api/vantrel/sessions/x%00y/", 400, ""},
      {"/api/vantrel/sessions/x%1b/", 400, ""},
      {"/api/vantrel/sessions/x%7F/", 400, ""},
      // Escapes keep their meaning: "%3F" is part of the name, not a query.
      {"/api/vantrel/sessions/a%3Fb/", 301, "/api/vantrel/sessions/a%3Fb"},
      {"/api/vantrel/sessions/a%20b/?q=%0d1", 301, "/api/vantrel/sessions/a%20b?q=%0d1"},
      {"/api/vantrel/sessions/%E4%BD%A0/", 301, "/api/vantrel/sessions/%E4%BD%A0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Reply r = Client(s->Port()).Send(get(tc.target));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.location, tc.location);
    // A decoded line break in Location would show up as a Set-Cookie header of its own, so this
    // must be false in every case.
    EXPECT_FALSE(r.set_cookie);
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerPool, AFullPoolAnswers503AndServingGoesOnOnceWorkersFree) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  e->GET("/slow", [&](Ctx& c) {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    // Waiting gives the mutex up, so both handlers can be in here at the same time and the test
    // can change `release`.
    cv.wait(lock, [&] { return release; });
    c.String(200, "text/plain", "slow done");
  });
  e->GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  ServerOptions opts;
  opts.worker_threads = 2;
  // No waiting places: a request either finds a free worker or is refused.
  opts.worker_queue = 0;
  auto s = serve(e, opts);
  int port = s->Port();
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(
        std::async(std::launch::async, [port] { return Client(port).Send(get("/slow")); }));
  }
  {
    std::unique_lock lock(mu);
    // Both workers must be inside their handlers before the next request, or it might still find
    // one free.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; }));
  }
  // Both workers busy and no room to wait: refused at once, and the
  // connection stays usable.
  Client busy_client(port);
  Reply busy = busy_client.Send(get("/health"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"code":1,"message":"server busy","data":null})");
  // A second refusal on the same socket proves that the first 503 didn't close the connection.
  EXPECT_EQ(busy_client.Send(get("/health")).status, 503);
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so a handler that has just tested the flag can't miss the notification
    // that follows.
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
  // Repeated, because a client can have its "slow done" a moment before the worker is ready for
  // new work; until then a 503 is right.
  EXPECT_TRUE(
      testing::WaitFor([&] { return busy_client.Send(get("/health")).body == "ok"; }, kEventually));
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerHead, RefusedRequestsAreAnsweredWithoutReadingTheirBodies) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  // Runs once the head is in and before the body is read. After Abort the route's handler is
  // skipped, so a missing or wrong key costs the server no body.
  e->UseHead([](Ctx& c) {
    if (c.Req().Header("X-Key") != "open") {
      c.String(401, "text/plain", "login first");
      c.Abort();
    }
  });
  std::atomic<int> handled{0};
  auto echo = [&](Ctx& c) {
    handled++;
    // The same notation as /echo in ServerTest: "declared:0" for a body refused by its length,
    // ":1024" for one that arrived.
    std::string flags = c.Req().declared_too_large ? "declared" : "";
    if (c.Req().body_too_large) flags += "cut";
    c.String(200, "text/plain", flags + ":" + std::to_string(c.Req().body.size()));
  };
  e->POST("/json", echo);
  auto small = e->Group("/small");
  small.SetBodyLimit(1024);
  small.POST("/upload", echo);
  auto s = serve(e);

  // 95 MiB, below the server's default body_limit of 104857600 bytes, so that limit does not
  // explain the unread body.
  const uint64_t kHuge = 95ull << 20;
  struct Case {
    std::string name, path, key;
    // The announced length and the bytes really sent are separate, so a case can announce 95 MiB
    // and send 8 MiB. A plain route takes 16 MiB by default, so the second case is over by one
    // byte; the small group takes 1024, hit exactly by the fourth.
    uint64_t declared;
    size_t sent;  // body bytes the client sends
    std::string reply;
  } cases[] = {
      {"refused on its head", "/json", "closed", kHuge, 8 << 20, "login first"},
      {"over the default limit", "/json", "open", (16ull << 20) + 1, 8 << 20, "declared:0"},
      {"over the route's limit", "/small/upload", "open", 2048, 2048, "declared:0"},
      {"within the route's limit", "/small/upload", "open", 1024, 1024, ":1024"},
      {"within the default limit", "/json", "open", 4096, 4096, ":4096"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter runs over the life of the server, so each case compares it with its own starting
    // value.
    uint64_t before = s->BytesRead();
    Client c(s->Port());
    std::string head = "POST " + tc.path + " HTTP/1.1\r\nHost: x\r\nX-Key: " + tc.key +
                       "\r\nContent-Length: " + std::to_string(tc.declared) + "\r\n\r\n";
    c.Write(head);
    // The body goes out from another thread: a server that does not read it
    // stalls the writer, which then gives up when the connection closes.
    auto writer = std::async(std::launch::async, [&c, n = tc.sent] {
      std::string chunk(64 << 10, 'z');
      boost::beast::error_code ec;
      for (size_t done = 0; done < n && !ec;) {
        // The last piece may be shorter than 64 KiB: 4096 bytes go out in a single one.
        size_t k = std::min(chunk.size(), n - done);
        done += net::write(c.Socket(), net::buffer(chunk.data(), k), ec);
      }
    });
    Reply r = c.Read();
    EXPECT_EQ(r.body, tc.reply);
    if (tc.sent > (1 << 20)) {
      // Header and at most a little read ahead; nowhere near the body.
      EXPECT_LT(s->BytesRead() - before, uint64_t{1} << 20);
    }
    // Comes before writer.get(): a writer stuck on a full socket is freed only by the end of the
    // connection, so the other order could hang.
    c.Close();
    writer.get();
  }
  EXPECT_EQ(handled.load(), 4);  // all but the refused one, marked when over the limit
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerCancel, AClientThatLeavesCancelsTheRequestContext) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  std::mutex mu;
  std::set<std::string> cancelled;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    cancelled.insert(what);
  };
  std::atomic<int> dropped_notices{0};
  // The sleep of 60 s is longer than the 20 s the test waits, so the note is in time only if
  // losing the client wakes the sleeper.
  e->GET("/wait", [&](Ctx& c) {
    c.Context().SleepFor(std::chrono::seconds(60));
    if (c.Context().Done()) note("/wait");
    c.String(200, "text/plain", "late");
  });
  e->GET("/blocking-stream", [&](Ctx& c) {
    // Here the handler's own thread writes. The loop has no other exit than a failed Write, so it
    // would run on for ever if the client's leaving went unnoticed.
    auto& out = c.Stream(200);
    while (out.Write("data: tick\n\n")) c.Context().SleepFor(std::chrono::milliseconds(10));
    if (c.Context().Done()) note("/blocking-stream");
  });
  e->GET("/events", [&](Ctx& c) {
    auto out = c.OpenStream(200, 8);
    Context ctx = c.Context();
    // The producer is a thread of its own; the handler returns at once.
    std::thread([&, out, ctx] {
      // A refused Push means a full queue or a stream that is gone. Both are met by a pause and a
      // new look at the context, so a full queue alone doesn't end the producer.
      while (!ctx.Done()) {
        if (!out->Push("data: tick\n\n", [&](bool ok) {
              if (!ok) dropped_notices++;
            })) {
          ctx.SleepFor(std::chrono::milliseconds(10));
        }
        ctx.SleepFor(std::chrono::milliseconds(5));
      }
      // Once the context is done the stream must agree: it reports itself gone and takes nothing
      // more.
      EXPECT_TRUE(out->Gone());
      EXPECT_FALSE(out->Push("after"));
      note("/events");
    }).detach();
  });
  auto s = serve(e);
  for (const std::string path : {"/wait", "/blocking-stream", "/events"}) {
    SCOPED_TRACE(path);
    Client c(s->Port());
    c.Write(get(path));
    if (path != "/wait") {
      // Something of the stream arrived first.
      char buf[64];
      boost::beast::error_code ec;
      // Waiting for the first bytes makes sure the stream is running, so that the close below hits
      // it midway.
      c.Socket().read_some(net::buffer(buf), ec);
      ASSERT_FALSE(ec);
    } else {
      // This route sends nothing before it ends, so there is no sign to wait for; the pause gives
      // the request time to reach its handler.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c.Close();
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return cancelled.count(path) == 1;
        },
        kEventually));
  }
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// Follows a stream from full to empty: a producer pushes until it is refused, the client only then
// begins to read, and the drain callback adds the last frame and ends the reply.
TEST(ServerStream, AQueueFullStreamRefusesPushesAndTellsWhenItDrained) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  std::atomic<int> pushed{0}, written{0};
  std::promise<void> refused, drained;
  const std::string frame(256 << 10, 'f');
  e->GET("/big", [&](Ctx& c) {
    // Room for four frames of 256 KiB; frames the socket has already taken no longer count.
    auto out = c.OpenStream(200, 4);
    std::thread([&, out] {
      // The client does not read yet: the socket fills, then the queue.
      while (out->Push(frame, [&](bool ok) {
        if (ok) written++;
      })) {
        pushed++;
      }
      refused.set_value();
      // Registered after the refusal. The client isn't reading yet, so the queue can empty only
      // once the test goes on.
      out->OnDrained([&, out] {
        EXPECT_EQ(out->Queued(), 0u);
        EXPECT_TRUE(out->Push("end"));
        // Completes the chunked reply; without it the client's Read would wait for more.
        out->End();
        drained.set_value();
      });
    }).detach();
  });
  auto s = serve(e);
  Client c(s->Port());
  c.Write(get("/big"));
  // Nothing may be read before this, or the socket might never fill and the push never be refused.
  ASSERT_EQ(refused.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(pushed.load(), 1000);  // bounded: the kernel's buffers and four frames
  Reply r = c.Read();
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(r.status, 200);
  // Accepted frames plus the three bytes of "end": ten frames would make 2,621,443. The refused
  // frame must not appear, nor may an accepted one be missing.
  EXPECT_EQ(r.body.size(), static_cast<size_t>(pushed.load()) * frame.size() + 3);
  EXPECT_TRUE(r.body.ends_with("end"));
  // The callbacks of the last frames may come after the client has the data. "end" was pushed
  // without one, so the two counts must meet.
  EXPECT_TRUE(testing::WaitFor([&] { return written.load() == pushed.load(); }, kEventually));
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerSockets, ListenerAndAcceptedSocketsAreCloseOnExec) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  e->GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  auto s = serve(e);
  Client c(s->Port());
  // The reply proves that the connection has been accepted, so its server side is among the
  // descriptors listed next.
  EXPECT_EQ(c.Send(get("/health")).status, 200);
  int server_side = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Fails for whatever is not a socket, such as the descriptor of this directory listing, and so
    // filters those out.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    // The listener and accepted sockets have the server's port as their own.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != s->Port()) continue;
    // The client's own socket doesn't get here: the server's port is its peer's, not its own.
    server_side++;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // The listener and the one accepted connection; finding fewer would mean that the check above
  // had looked at too little.
  EXPECT_GE(server_side, 2);
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(ServerSockets, OutOfDescriptorsTheAcceptLoopBacksOff) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  e->GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  auto s = serve(e);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // A low limit keeps the filling cheap.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A limit bounds the descriptor's number, not how many are open, so the new one is set from
    // the highest number in use.
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ::testing::internal::CaptureStderr();
  std::vector<int> filler;
  int client_fd = -1;
  {
    // Fill the table, free one slot for the client, connect: the server's
    // accept now finds no descriptor.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
    // Takes the one free place. A bare socket is used because a Client also brings an io_context,
    // which needs descriptors of its own.
    client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s->Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds without the server's accept, since the kernel completes the connection and keeps it
    // in the listener's backlog.
    ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string req = get("/health");
    ASSERT_EQ(::write(client_fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // Long enough for accept to fail, back off and try again, which the line count below relies
    // on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Once descriptors are free again the waiting client is served.
  std::string got;
  char buf[512];
  // Stops at the body, because the connection stays open after the reply and a read to its end
  // would block.
  for (ssize_t n; got.find("\r\n\r\nok") == std::string::npos &&
                  (n = ::read(client_fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(client_fd);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(got, HasSubstr("200 OK"));
  // Logged at most once a second (a spinning loop writes thousands of lines).
  size_t lines = 0;
  for (size_t p = 0; (p = err.find("accept error", p)) != std::string::npos; ++p) lines++;
  EXPECT_GE(lines, 1u);
  // About two lines are expected in 1.5 s at one a second; four leave room for a slow machine.
  EXPECT_LE(lines, 4u);
  ASSERT_TRUE(s->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vantrel::server::engine

namespace vantrel::server::engine {
namespace {

namespace stdfs = std::filesystem;

// Descriptors of this process that name a file in `dir` (an O_TMPFILE file
// shows as "<dir>/#123 (deleted)").
int openFilesIn(const stdfs::path& dir) {
  int n = 0;
  // Descriptors can vanish between listing and reading their link, so errors skip an entry and
  // don't throw.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd", ec)) {
    auto target = stdfs::read_symlink(e.path(), ec);
    // A match at position 0 only, with the slash added, so that a folder whose name merely begins
    // the same isn't counted.
    if (!ec && target.string().rfind(dir.string() + "/", 0) == 0) n++;
  }
  return n;
}

// A server with one group that spools bodies to a temporary folder and one ordinary route for
// comparison. The /up/file handler describes the file it was given in its reply, so the tests can
// check it from the client's side.
class ServerSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReleaseMode(true);
    dir_ = tmp_.Path();
    engine_ = std::make_shared<Engine>();
    engine_->POST("/echo", [](Ctx& c) {
      c.String(200, "text/plain", fmt::format("memory:{}", c.Req().body.size()));
    });
    auto up = engine_->Group("/up");
    up.SetBodyLimit(kLimit);
    up.SpoolBodyToFile();
    up.POST("/file", [this](Ctx& c) {
      // Counts the requests that got as far as the handler; tests for refused bodies expect it to
      // stay unchanged.
      handled_++;
      const Request& req = c.Req();
      std::string info = fmt::format("body={} cut={} declared={}", req.body.size(),
                                     req.body_too_large, req.declared_too_large);
      std::string content;
      // Unset when the request had no body or its declared length was over the limit; the reply
      // then ends after the marks.
      if (req.spooled) {
        struct stat st {};
        EXPECT_EQ(::fstat(req.spooled->fd, &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), req.spooled->size);
        content.resize(req.spooled->size);
        // Reads from offset 0 whatever the descriptor's position is after the server wrote the
        // file.
        EXPECT_EQ(::pread(req.spooled->fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        // links=0 means that no folder entry leads to the file, and names counts what the folder
        // shows while the file is open, so both must be 0.
        info += fmt::format(" spooled={} links={} mode={:o} cloexec={} names={}", req.spooled->size,
                            st.st_nlink, st.st_mode & 0777,
                            (::fcntl(req.spooled->fd, F_GETFD) & FD_CLOEXEC) != 0,
                            std::distance(stdfs::directory_iterator(dir_), {}));
      }
      // The content's digest keeps the reply short.
      c.String(200, "text/plain", info + "\n" + std::to_string(std::hash<std::string>{}(content)));
    });
    up.POST("/json", [](Ctx& c) {
      // Reads the body through BindJSON, then reports how much of it sits in memory, so a parse
      // from the file shows as memory=0.
      json j;
      auto st = c.BindJSON(j);
      c.String(200, "text/plain",
               st ? fmt::format("memory={} message={}", c.Req().body.size(),
                                j.value("message", "").size())
                  : st.error().Message());
    });
    ServerOptions opts;
    opts.spool_dir = dir_.string();
    server_ = serve(engine_, opts);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    // Ends the server while the members its handlers use, such as handled_ and dir_, still exist.
    server_.reset();
  }

  static constexpr uint64_t kLimit = 4 << 20;
  // Declared first and so destroyed last, after the server that writes into the folder.
  testing::TempDir tmp_{"spool"};
  stdfs::path dir_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Server> server_;
  std::atomic<int> handled_{0};
};

// Repeatable pseudo-random bytes, with zeros and line breaks among them, so damage by text
// handling would change the digest. The starting state must not be zero, since shifts and xors
// would then give zeros for ever.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Frames a body as HTTP chunks: size in hex, data, and a chunk of size 0 at the end. A piece of
// 100000 gets the size line "186a0"; the last may be shorter. `piece` must be above 0, or the loop
// would not advance.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view p = body.substr(i, piece);
    out += fmt::format("{:x}\r\n", p.size()) + std::string(p) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The body of a spooling route reaches its handler in an unnamed 0600 file,
// never in memory, however it was framed; limits work as for memory bodies,
// and nothing is left in the folder or open once the request ended.
TEST_F(ServerSpool, BodiesReachTheHandlerInAnUnnamedFile) {
  // 3 MiB, below the group's limit of 4 MiB, so the first two cases pass and differ only in their
  // framing.
  const std::string body = noise(3 << 20);
  const std::string within = " links=0 mode=600 cloexec=true names=0";
  struct Case {
    std::string name, head, sent;
    bool expect_continue;
    std::string info;  // the handler's first line
    std::string content;
  } cases[] = {
      {"declared length",
       fmt::format("POST /up/file HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()),
       body, false, fmt::format("body=0 cut=false declared=false spooled={}", body.size()) + within,
       body},
      {"chunked", "POST /up/file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked(body, 100000), false,
       fmt::format("body=0 cut=false declared=false spooled={}", body.size()) + within, body},
      {"after 100-continue",
       "POST /up/file HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", true, "body=0 cut=false declared=false spooled=5" + within, "hello"},
      {"no body", "POST /up/file HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "", false,
       "body=0 cut=false declared=false", ""},
      {"declared over the limit",
       fmt::format("POST /up/file HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kLimit + 1),
       "", false, "body=0 cut=false declared=true", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server_->Port());
    c.Write(tc.head);
    if (tc.expect_continue) {
      // The body is held back until the server asks for it, as a client that sent this Expect
      // header should do.
      EXPECT_EQ(c.Read().status, 100);
    }
    c.Write(tc.sent);
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200);
    size_t nl = r.body.find('\n');
    EXPECT_EQ(r.body.substr(0, nl), tc.info);
    // Cases without a file compare against the digest of an empty text, because the handler's
    // `content` then stays empty.
    EXPECT_EQ(r.body.substr(nl + 1), std::to_string(std::hash<std::string>{}(tc.content)))
        << "content differs";
  }
  // A chunked body past the limit is refused there (413), as in memory; the
  // handler never sees a cut-off file.
  {
    Client c(server_->Port());
    // 5 MiB in chunks of 1 MiB: the first four fill the limit exactly and the fifth crosses it.
    std::string big = noise(kLimit + (1 << 20));
    auto writer = std::async(std::launch::async, [&] {
      boost::beast::error_code ec;
      std::string raw = "POST /up/file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked(big, 1 << 20);
      // The error is ignored, since the server may close while the rest is still being sent.
      net::write(c.Socket(), net::buffer(raw), ec);
    });
    Reply r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_THAT(r.body, HasSubstr("request body too large"));
    EXPECT_TRUE(c.PeerClosed());
    c.Close();
    writer.get();
  }
  // Other routes keep their bodies in memory.
  Client c(server_->Port());
  EXPECT_EQ(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").body,
            "memory:3");
  // One call for each case in the table, the marked one included; the 413 never arrived there, and
  // /echo doesn't count.
  EXPECT_EQ(handled_.load(), 5);
  EXPECT_TRUE(stdfs::is_empty(dir_));
  // Waited for, because the server may close a file shortly after the client has its reply.
  EXPECT_TRUE(testing::WaitFor([&] { return openFilesIn(dir_) == 0; }, kEventually))
      << "a body file stayed open";
}

// A JSON body on a spooling route is parsed from its file: the request never
// holds the text in memory.
TEST_F(ServerSpool, JSONIsReadFromTheSpooledFile) {
  const std::string message(3 << 20, 'm');
  struct Case {
    const char* name;
    std::string body;
    // The good case expects an empty memory body and a message of 3,145,728 bytes. The bad one
    // lacks the closing quote and brace, so the parser notices only at the very end of the file.
    std::string want;
  } cases[] = {
      {"whole", R"({"message":")" + message + R"("})",
       fmt::format("memory=0 message={}", message.size())},
      {"not JSON", R"({"message":")" + message, "invalid JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server_->Port());
    auto r = c.Send(fmt::format("POST /up/json HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                tc.body.size()) +
                    tc.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(tc.want));
  }
}

// A body the disk cannot take (here: past the file size limit) gets a clear
// error, never a handler over a cut-off file.
TEST_F(ServerSpool, AShortWriteIsAnErrorReplyNotATruncatedBody) {
  struct sigaction ignore {
  }, old{};
  // By default this signal ends the process. Ignored, it turns the write past the limit into an
  // ordinary "File too large" error that the server can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 256 KiB against a body of 1 MiB, so the write fails partway through. Only the soft limit is
  // lowered, which can be raised again afterwards.
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  Client c(server_->Port());
  const std::string body = noise(1 << 20);
  // Captured before the body goes: the server may refuse it at once.
  ::testing::internal::CaptureStderr();
  // Sent from another thread, since the server may answer without reading on, and a blocked writer
  // would keep the test from reading that answer.
  auto writer = std::async(std::launch::async, [&] {
    boost::beast::error_code ec;
    std::string raw = fmt::format("POST /up/file HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                  body.size()) +
                      body;
    net::write(c.Socket(), net::buffer(raw), ec);
  });
  Reply r = c.Read();
  std::string logged = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  c.Close();
  writer.get();

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":1,"message":"write request body: File too large","data":null})");
  // The rest of the body is unread, so the connection can't be used for another request.
  EXPECT_EQ(r.connection, "close");
  EXPECT_THAT(logged, HasSubstr("File too large"));
  // The important part: no handler was given the piece that did fit.
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_TRUE(stdfs::is_empty(dir_));
  EXPECT_TRUE(testing::WaitFor([&] { return openFilesIn(dir_) == 0; }, kEventually));
  // The server goes on.
  Client next(server_->Port());
  EXPECT_EQ(next.Send("POST /up/file HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok").status,
            200);
}

// A spool folder that cannot take a file refuses the body before reading it.
TEST_F(ServerSpool, AMissingSpoolFolderRefusesTheBodyUnread) {
  // Removed while the server is running, so the folder's absence can only be noticed when a body
  // file is wanted.
  stdfs::remove_all(dir_);
  uint64_t before = server_->BytesRead();
  Client c(server_->Port());
  ::testing::internal::CaptureStderr();
  // Sends the head alone and waits. The server must give its final answer in place of "100
  // Continue", which would invite a body it can't store.
  Reply r = c.Send(
      "POST /up/file HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "1000000\r\n\r\n");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              HasSubstr("create body file in " + dir_.string() + ": No such file or directory"));
  // Room for the head and no more; the announced body has 1,000,000 bytes.
  EXPECT_LT(server_->BytesRead() - before, uint64_t{4096});
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace vantrel::server::engine
