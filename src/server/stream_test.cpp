// Detached chat turns over the stream endpoints and the plain chat endpoint,
// with the real "coder" agent talking to a loopback model server; curl is
// the event-stream reader.
#include "server/handler/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fs.h"
#include "common/retry_rule.h"
#include "config/config.h"
#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "platform/agentkit/tasks.h"
#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "server/handler/ws.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/chat/chat_backend.h"
#include "testing/chat_script.h"
#include "testing/fake_openai_server.h"
#include "testing/no_new_descriptors.h"
#include "testing/streamed_reply.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/ws_client.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

// Runs whole chat turns against an in-process backend and checks what a client sees by each way of
// reading them: the event stream, polling, the WebSocket and the one-request chat. The fixture
// scripts the model's answers, starts turns over HTTP and keeps their streams, so that its
// teardown can cancel them and wait for their end. A live test creates the live channel, starts a
// turn, feeds it pieces of the model's reply and watches them come out at the reader. The channel
// has to exist before anything is fed. Many tests end by reading the saved session files, which
// are written near or after the end of a turn and so often have to be waited for.
extern char** environ;

namespace vantrel::server {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
namespace ts = turn::taskstream;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using testing::FakeReply;
using testing::WSClient;

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body that does not parse gives a null value, not an exception, so a test can still index the
  // result and fail on the mismatch.
  json JSON() const {
    auto j = ParseJSON(body);
    return j ? *j : json();
  }
};

// One request on a fresh connection.
Reply request(int port, http::verb method, const std::string& target, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Beast's own limit for a response body is far lower, and a long event log could pass it. The
  // limit can be set on a parser but not on a plain response, hence the parser.
  parser.body_limit(1 << 30);
  // Blocks until the whole reply is in, with no time limit. An endpoint that keeps its reply open
  // while a turn runs would hold the test here, so those are read through Curl.
  http::read(sock, buf, parser);
  Reply out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  for (const auto& f : parser.get()) out.headers.emplace_back(f.name_string(), f.value());
  return out;
}

Reply post(int port, const std::string& target, const json& body) {
  return request(port, http::verb::post, target, body.dump());
}
Reply get(int port, const std::string& target) { return request(port, http::verb::get, target); }

// One record of an event stream.
struct Record {
  // Empty when the record carries no id line, as with the "too far behind" notice and the records
  // of the streamed plain chat.
  std::optional<uint64_t> id;
  json data;
};

// Cuts the text at blank lines and drops whatever follows the last one, so it can be used on
// output that is still arriving: "id: 0\ndata: {}\n\nid: 1" gives one record with id 0. Lines with
// other prefixes are skipped, and a data line that is not valid JSON throws.
std::vector<Record> parseRecords(const std::string& text) {
  std::vector<Record> out;
  size_t at = 0;
  while (true) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    Record r;
    std::string block = text.substr(at, end - at);
    at = end + 2;
    size_t line_at = 0;
    while (line_at <= block.size()) {
      size_t nl = block.find('\n', line_at);
      // For the last line of a block nl is npos, which substr takes as "to the end".
      std::string line = block.substr(line_at, nl == std::string::npos ? nl : nl - line_at);
      if (line.starts_with("id: ")) r.id = std::stoull(line.substr(4));
      if (line.starts_with("data: ")) r.data = json::parse(line.substr(6));
      if (nl == std::string::npos) break;
      line_at = nl + 1;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// curl as the reader: started with its argv, its output read as it comes.
class Curl {
 public:
  explicit Curl(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of child processes; curl gets its copy through the
    // dup2 below, which does not inherit the flag. A stray copy of the write end in another child
    // would keep the pipe open after curl exits.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Without -N curl may hold back its output, and ReadUntil would wait for text that has already
    // been sent. The time limit ends a curl whose reply never finishes, which also bounds the
    // waitpid in Finish.
    args.insert(args.begin(), {"curl", "-sS", "-N", "--max-time", "120"});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so they are taken after the insert above,
    // which may move the strings, and args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "curl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Only the read end stays open here. With the write end still held by this process, read would
    // never report the end of the output.
    fd_ = fds[0];
  }
  // Covers a test that leaves early, and doubles as the client that goes away in the middle of a
  // reply: killing curl drops its connection. After Finish there is no process left to kill.
  ~Curl() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until the output holds `needle` (true) or curl ends (false).
  bool ReadUntil(std::string_view needle) {
    // Searches everything read so far, not just new output, so a needle that has already passed
    // returns true at once. For the same reason a text that comes twice can't be waited for a
    // second time.
    while (out_.find(needle) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }
  // Everything until curl exits; its exit status.
  int Finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its number may be given to another one, so the destructor
    // must not send a signal to it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Out() const { return out_; }
  std::vector<Record> Records() const { return parseRecords(out_); }

 private:
  // Returns false alike for the end of the output, an error and two minutes without a byte; a
  // caller that needs to tell them apart has to look at curl's exit status.
  bool readSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

std::vector<std::string> types(const std::vector<Record>& records) {
  // A record without a type adds an empty string, so positions here match positions in the
  // records.
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.data.value("type", ""));
  return out;
}

bool hasRecordType(const std::vector<Record>& records, std::string_view type) {
  for (const auto& r : records) {
    if (r.data.value("type", "") == type) return true;
  }
  return false;
}

class StreamChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Open("streamchat", {.routes = {handler::RegisterChatRoutes}}));
    port_ = backend_.Port();
  }
  void TearDown() override {
    // The order matters. A scripted reply may still be waiting on the live channel or the gate, so
    // both are closed before the turns are cancelled and waited for; then the open subscriptions
    // must go, and the backend closes last. After endLive this is a second close of the same
    // channel.
    if (live_) live_->Close();
    gate_.Close();
    // Every detached turn ends (and saves) before the folder goes.
    for (const auto& s : started_) {
      s->Cancel();
      EXPECT_TRUE(testing::WaitFor([&] { return s->IsDone(); })) << s->SessionID();
    }
    EXPECT_TRUE(testing::WaitFor([] { return handler::OpenSubscriptionCount() == 0; }));
    backend_.Close();
  }

  // The coder's script (testing::ScriptedChat), writing with `command`; a
  // "gated write" waits until the test opens the gate.
  void script(const std::string& command = "") {
    // The lambdas read the fixture's members when they are called, so what counts is the channel
    // that live_ holds when the model is asked, not the one it held when the script was installed.
    backend_.Model().SetHandler(testing::ScriptedChat({.command = command,
                                                       .live = [this] { return live_; },
                                                       .gate = [this] { (void)gate_.Recv(); }}));
  }
  void feed(const std::string& piece) { live_->Send(fo::Event(fo::ContentChunk(piece))); }
  // Sends a complete ending: the finish reason, then the done marker, then the close. A reply that
  // stops without its ending counts as cut and is asked for again, as the last test shows.
  void endLive() {
    live_->Send(fo::Event(fo::FinishChunk("stop")));
    live_->Send("data: [DONE]\n\n");
    live_->Close();
  }

  // Starts a detached turn of the coder; its stream.
  std::shared_ptr<ts::Stream> start(const std::string& sid, const std::string& message) {
    auto r = post(port_, "/api/vantrel/stream/start",
                  {{"session_id", sid}, {"message", message}, {"agent_name", "coder"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON()["data"]["message"], "task started");
    // Null when no stream was registered, which callers check themselves: gtest's ASSERT macros
    // can't be used in a function that returns a value. A stream that was found is kept so that
    // TearDown can end its turn.
    auto s = ts::StreamManager().Get(sid);
    if (s) started_.push_back(s);
    return s;
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The stream's events so far, by the polling endpoint.
  json events(const std::string& sid, uint64_t offset = 0) {
    return get(port_, "/api/vantrel/stream/events/" + sid + "?offset=" + std::to_string(offset))
        .JSON()["data"];
  }
  // Polls until an event of `type` is in the log; that event.
  json waitEvent(const std::string& sid, std::string_view type) {
    // Each poll reads the whole log again and takes the first match. On a timeout the expectation
    // fails and the result is still null, so callers that index into it check it first.
    json found;
    EXPECT_TRUE(testing::WaitFor([&] {
      auto d = events(sid);
      // The endpoint gives null, not an empty list, when it has no events to return.
      if (!d["events"].is_array()) return false;
      for (const auto& e : d["events"]) {
        if (e["data"]["type"] == type) {
          found = e["data"];
          return true;
        }
      }
      return false;
    })) << type;
    return found;
  }

  testing::ChatBackend backend_;
  int port_ = 0;
  // Raw event text that the model server passes on as its reply. Stays null in tests without a
  // live turn; feed and endLive do not check for that.
  std::shared_ptr<Channel<std::string>> live_;
  Channel<bool> gate_{1};
  std::vector<std::shared_ptr<ts::Stream>> started_;
};

TEST_F(StreamChat, CurlFollowsADetachedTurnToItsEndAndEveryStartPointHolds) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script();
  std::string sid = "123e4567-e89b-12d3-a456-426614174201";
  auto stream = start(sid, "live");
  ASSERT_TRUE(stream);
  Curl follower({url("/api/vantrel/stream/subscribe/" + sid)});
  feed("a");
  // The model's reply is still open here, so this passes only if events reach the reader while the
  // turn runs, not in one go at its end.
  ASSERT_TRUE(follower.ReadUntil("\"a\""));
  for (std::string piece : {"b", "c", "d", "e", "f"}) feed(piece);
  endLive();
  EXPECT_EQ(follower.Finish(), 0);  // the reply ends once the turn is done
  auto records = follower.Records();
  // One processing_start, six pieces, processing_end and artifacts_updated make nine; other events
  // may add to that.
  ASSERT_GE(records.size(), 9u);
  for (size_t i = 0; i < records.size(); i++) {
    ASSERT_TRUE(records[i].id) << i;
    // Ids begin at 0 and have no gaps, so an id is also a position. The start points checked below
    // rely on this.
    EXPECT_EQ(*records[i].id, i);
    EXPECT_EQ(records[i].data["session_id"], sid);
  }
  EXPECT_EQ(records.front().data["type"], "processing_start");
  auto t = types(records);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "processing_end");
  EXPECT_EQ(t.back(), "artifacts_updated");
  EXPECT_TRUE(stream->IsDone());
  uint64_t count = records.size();

  // Where a reader of the finished stream starts.
  struct Start {
    // With -G curl moves the -d data into the query string, so the request stays a GET.
    std::vector<std::string> args;
    // The header names the last event a reader has, so 4 starts at 5, while offset names the first
    // one wanted, so 4 starts at 4. A header that is not a number starts at 0 and still wins over
    // a good offset; a bad offset starts at 0 too.
    uint64_t first;
  } starts[] = {
      {{"-H", "Last-Event-ID: 4"}, 5},
      {{}, 0},
      {{"-H", "Last-Event-ID: x", "-G", "-d", "offset=4"}, 0},
      {{"-G", "-d", "offset=4"}, 4},
      {{"-G", "-d", "offset=junk"}, 0},
  };
  for (const auto& s : starts) {
    auto args = s.args;
    args.push_back(url("/api/vantrel/stream/subscribe/" + sid));
    Curl reader(args);
    EXPECT_EQ(reader.Finish(), 0);
    auto got = reader.Records();
    // With nine records, a start at 5 leaves the four with ids 5 to 8.
    ASSERT_EQ(got.size(), count - s.first) << ::testing::PrintToString(s.args);
    ASSERT_TRUE(got.front().id);
    EXPECT_EQ(*got.front().id, s.first);
  }
  // Sends the headers to standard output and throws the body away, so Out() holds nothing but
  // headers.
  Curl headers({"-D", "-", "-o", "/dev/null", url("/api/vantrel/stream/subscribe/" + sid)});
  EXPECT_EQ(headers.Finish(), 0);
  EXPECT_NE(headers.Out().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(headers.Out().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(headers.Out().find("X-Accel-Buffering: no"), std::string::npos);

  // Polling past the end; the state of the stream.
  auto past = events(sid, 1000);
  // Beyond the end the list is null, yet the count and the done flag still describe the whole
  // stream.
  EXPECT_TRUE(past["events"].is_null());
  EXPECT_EQ(past["event_count"], count);
  EXPECT_EQ(past["done"], true);
  EXPECT_EQ(past["first_id"], 0);
  auto from2 = events(sid, 2);
  ASSERT_EQ(from2["events"].size(), count - 2);
  EXPECT_EQ(from2["events"][0]["id"], 2);
  auto st = get(port_, "/api/vantrel/stream/status/" + sid).JSON()["data"];
  EXPECT_EQ(st["status"], "completed");
  EXPECT_EQ(st["has_task"], true);
  EXPECT_EQ(st["mode"], "team");
  EXPECT_EQ(st["agent_name"], "coder");
  EXPECT_EQ(st["event_count"], count);
  EXPECT_TRUE(st.contains("finished_at"));
  EXPECT_TRUE(Time::ParseRFC3339(st["created_at"].get<std::string>()));

  auto meta = eventlog::LoadMetadataFromFile(eventlog::SessionDir(sid));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Status, "completed");
  auto hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
  ASSERT_TRUE(hist);
  // The six pieces were separate events on the stream but are saved as one joined text.
  EXPECT_NE(hist->find("abcdef"), std::string::npos);
}

TEST_F(StreamChat, AReaderBehindTheLogCapIsToldFirstThenGoesOnAtTheFirstKeptEntry) {
  std::string sid = "123e4567-e89b-12d3-a456-426614174202";
  ts::StreamConfig cfg;
  cfg.SessionID = sid;
  // No turn stands behind this stream: the test publishes to it directly, so a cancel has nothing
  // to stop.
  cfg.Cancel = [] {};
  cfg.MaxLogBytes = 400;
  auto stream = ts::StreamManager().Register(cfg);
  for (int i = 0; i < 30; i++) stream->Publish(json{{"type", "message"}, {"n", i}});
  uint64_t first = stream->FirstID();
  // The reader below has seen id 1 and wants 2 next. The log must have dropped 2 by now, or the
  // reader would not be behind at all.
  ASSERT_GT(first, 2u);
  // A live reader waits for more; the end of the stream ends its reply.
  Curl reader({"-H", "Last-Event-ID: 1", url("/api/vantrel/stream/subscribe/" + sid)});
  // The reader has to take the kept entries before the next publish, since that one pushes out
  // older entries and would change where the reader goes on.
  ASSERT_TRUE(reader.ReadUntil("\"n\":29"));
  stream->Publish(json{{"type", "message"}, {"n", 30}});
  stream->Done();
  EXPECT_EQ(reader.Finish(), 0);
  auto got = reader.Records();
  // One notice plus the ids from first to 30. If first were 20, that would be 1 + 11 = 12 records.
  ASSERT_EQ(got.size(), 1 + (31 - first));
  // A notice with an id would move the position that an event-stream client sends back as its
  // Last-Event-ID.
  EXPECT_FALSE(got[0].id);
  EXPECT_EQ(got[0].data["error"], "too far behind");
  EXPECT_EQ(*got[1].id, first);
  EXPECT_EQ(got.back().data["n"], 30);
  // The last publish dropped one more.
  auto d = events(sid);
  EXPECT_EQ(d["first_id"], stream->FirstID());
  EXPECT_EQ(d["events"][0]["id"], stream->FirstID());
  // Counts every event ever published, including those dropped from the log.
  EXPECT_EQ(d["event_count"], 31);
  // The stream was not made by start(), so TearDown does not know it and it has to be removed
  // here.
  ts::StreamManager().CancelAndRemove(sid);
}

TEST_F(StreamChat, ApprovalOverHTTPResumesTheRunAndEveryOtherAnswerIsRefused) {
  testing::TempDir tmp("stream-approval");
  std::string target = tmp / "out.txt";
  script("echo hi > " + target);
  std::string sid = "123e4567-e89b-12d3-a456-426614174203";
  // The gate holds the model back, so the early answer below surely comes before there is anything
  // to approve.
  auto stream = start(sid, "gated write");
  ASSERT_TRUE(stream);
  // Before any stop, nothing is taken (and nothing kept for the stop).
  auto early = post(port_, "/api/vantrel/stream/approval", {{"session_id", sid}, {"decision", 0}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.JSON()["message"], "no pending approval request");
  gate_.Send(true);
  json stop = waitEvent(sid, "approval_required");
  ASSERT_TRUE(stop.contains("interrupt_seq"));
  // Names this one stop. An answer that carries a different number is refused, as the case with
  // seq - 1 shows.
  uint64_t seq = stop["interrupt_seq"];
  EXPECT_FALSE(stdfs::exists(target));

  // All of these are sent while the approval is still pending, and the good answer further down
  // works only if none of them used it up. They also show that an answer of the wrong kind is
  // refused even with the right number, that a decision given as a string is not converted, and
  // that a missing session id counts as a bad body.
  struct Refused {
    std::string path;
    json body;
    int status;
    std::string message;
  } refused[] = {
      {"/api/vantrel/stream/ask-response",
       {{"session_id", sid}, {"selected", {"x"}}},
       409,
       "no pending ask request"},
      {"/api/vantrel/stream/ask-response",
       {{"session_id", sid}, {"free_text", "x"}, {"interrupt_seq", seq}},
       409,
       "no pending ask request"},
      {"/api/vantrel/stream/approval",
       {{"session_id", sid}, {"decision", 1}, {"interrupt_seq", seq - 1}},
       409,
       "answer is for another interrupt"},
      {"/api/vantrel/stream/approval", {{"decision", 1}}, 400, "invalid request body"},
      {"/api/vantrel/stream/approval",
       {{"session_id", sid}, {"decision", "1"}},
       400,
       "invalid request body"},
      {"/api/vantrel/stream/approval",
       {{"session_id", "../x"}, {"decision", 1}},
       400,
       "invalid session ID"},
      {"/api/vantrel/stream/approval",
       {{"session_id", "123e4567-e89b-12d3-a456-426614174299"}, {"decision", 1}},
       404,
       "no running task for this session"},
  };
  for (const auto& r : refused) {
    auto got = post(port_, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.body.dump();
    EXPECT_EQ(got.JSON()["message"], r.message) << r.body.dump();
  }
  // The WebSocket refuses an answer of the wrong kind too.
  {
    WSClient ws(port_);
    EXPECT_EQ(ws.Recv()["type"], "connected");
    ws.Send({{"type", "ask_response"},
             {"session_id", sid},
             {"ask_selected", {"x"}},
             {"interrupt_seq", seq}});
    EXPECT_EQ(ws.Until("error").back()["error"], "no pending ask request");
  }
  auto ok = post(port_, "/api/vantrel/stream/approval",
                 {{"session_id", sid}, {"decision", 1}, {"interrupt_seq", seq}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.JSON()["data"]["message"], "approval submitted");
  // Carries no interrupt number, so it is not refused for naming another stop: the first answer
  // has used up the pending request.
  auto second = post(port_, "/api/vantrel/stream/approval", {{"session_id", sid}, {"decision", 3}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.JSON()["message"], "no pending approval request");

  // This notice follows the end of a saved turn, so the command has run and the history is on disk
  // once it is seen.
  waitEvent(sid, "artifacts_updated");
  auto written = fs::ReadFile(target);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "hi\n");
  stdfs::remove(target);
  auto all = events(sid)["events"];
  // A single stop in the log means that the refused answers did not make the run ask again.
  int stops = 0;
  for (const auto& e : all) stops += e["data"]["type"] == "approval_required";
  EXPECT_EQ(stops, 1);
  auto hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
  ASSERT_TRUE(hist);
  EXPECT_NE(hist->find("写好了"), std::string::npos);
}

TEST_F(StreamChat, StopCancelsConcurrentStartsGetOneTurnAndAFinishedStreamIsReplaced) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script();
  std::string sid = "123e4567-e89b-12d3-a456-426614174204";
  json body = {{"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}};
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> starts;
  // The live reply stays open, so the winning turn can't finish and let a second start through. Of
  // the 20 requests one gets 200 and 19 get 409.
  for (int i = 0; i < 20; i++) {
    starts.emplace_back([&] {
      auto r = post(port_, "/api/vantrel/stream/start", body);
      if (r.status == 200) ok++;
      // Counts only this exact refusal; any other reply leaves busy short of 19 and fails the
      // test.
      if (r.status == 409 && r.JSON()["message"] == "session has a running task, stop it first")
        busy++;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 19);
  auto stream = ts::StreamManager().Get(sid);
  ASSERT_TRUE(stream);
  // These turns were started without start(), so the stream is handed to TearDown by hand.
  started_.push_back(stream);
  EXPECT_EQ(events(sid)["events"][0]["data"]["type"], "processing_start");
  feed("half");
  // Once this text is in the log the model has been asked, so the request count below is not read
  // too early.
  ASSERT_TRUE(
      testing::WaitFor([&] { return events(sid).dump().find("half") != std::string::npos; }));
  EXPECT_EQ(backend_.Model().RequestCount(), 1u);  // one turn asked the model

  Curl follower({url("/api/vantrel/stream/subscribe/" + sid)});
  ASSERT_TRUE(follower.ReadUntil("half"));
  auto stopped = post(port_, "/api/vantrel/stream/stop/" + sid, json::object());
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.JSON()["data"]["message"], "task stop requested");
  // The model's reply was never ended, so it is the stop that closes the reader's reply.
  EXPECT_EQ(follower.Finish(), 0);
  auto t = types(follower.Records());
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "cancelled");
  EXPECT_FALSE(hasRecordType(follower.Records(), "artifacts_updated"));
  EXPECT_EQ(stream->Status(), "cancelled");
  // The history may be written after the stream already says "cancelled", hence the wait.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto h = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
    return h && h->find("live") != std::string::npos;
  }));
  auto again = post(port_, "/api/vantrel/stream/stop/" + sid, json::object());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.JSON()["message"], "task is not running, current status: cancelled");
  EXPECT_EQ(
      post(port_, "/api/vantrel/stream/stop/123e4567-e89b-12d3-a456-426614174298", json::object())
          .JSON()["message"],
      "no task found for this session");

  // A new turn replaces the finished stream; its ids start again at 0.
  size_t old_count = stream->EventCount();
  auto next = start(sid, "hello");
  ASSERT_TRUE(next);
  // The test still holds the old stream, so the two can't share an address and the comparison is
  // sound.
  EXPECT_NE(next, stream);
  waitEvent(sid, "artifacts_updated");
  ASSERT_TRUE(testing::WaitFor([&] { return next->IsDone(); }));
  auto d = events(sid);
  EXPECT_EQ(d["events"][0]["id"], 0);
  EXPECT_EQ(d["events"][0]["data"]["type"], "processing_start");
  EXPECT_EQ(d["status"], "completed");
  EXPECT_GT(old_count, 0u);
  auto done = post(port_, "/api/vantrel/stream/stop/" + sid, json::object());
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.JSON()["message"], "task is not running, current status: completed");
}

TEST_F(StreamChat, AWebSocketResumesADetachedTurnWholeAndItsCancelRemovesTheStream) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script();
  std::string sid = "123e4567-e89b-12d3-a456-426614174205";
  auto stream = start(sid, "live");
  ASSERT_TRUE(stream);
  feed("a");
  feed("b");
  // Both pieces are in the log before the WebSocket connects, so it has to replay them; "c" is fed
  // later and must arrive live.
  ASSERT_TRUE(
      testing::WaitFor([&] { return events(sid).dump().find("\"b\"") != std::string::npos; }));

  WSClient c(port_);
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "resume"}, {"session_id", sid}});
  std::vector<uint64_t> ids;
  std::string pieces;
  // Text is taken from partial frames alone, so a later frame that repeats the whole message would
  // not be counted twice.
  auto take = [&](const json& f) {
    if (f.contains("stream_event_id")) ids.push_back(f["stream_event_id"]);
    if (f.value("is_partial", false)) pieces += f.value("content", "");
  };
  json first = c.Recv();
  EXPECT_EQ(first["type"], "processing_start");
  take(first);
  while (pieces.size() < 2) take(c.Recv());
  feed("c");
  while (pieces.size() < 3) take(c.Recv());
  EXPECT_EQ(pieces, "abc");
  // Replayed and live frames together have to run 0, 1, 2 and on, so nothing is lost or sent twice
  // where the replay meets the live events.
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], i);

  c.Send({{"type", "cancel"}, {"session_id", sid}});
  EXPECT_EQ(c.Until("cancelled").back()["session_id"], sid);
  ASSERT_TRUE(testing::WaitFor([&] { return stream->IsDone(); }));
  // Unlike the HTTP stop, after which the cancelled stream can still be queried, this cancel takes
  // the stream out of the manager.
  EXPECT_EQ(ts::StreamManager().Get(sid), nullptr);
  auto st = get(port_, "/api/vantrel/stream/status/" + sid);
  EXPECT_EQ(st.status, 200);
  // Without a stream the endpoint still answers for a session it knows and says there is no task;
  // an unknown session gets 404 and a malformed id 400.
  EXPECT_EQ(st.JSON()["data"]["has_task"], false);
  EXPECT_EQ(st.JSON()["data"]["status"], "completed");
  EXPECT_EQ(st.JSON()["data"]["title"], "live");
  EXPECT_EQ(get(port_, "/api/vantrel/stream/subscribe/" + sid).JSON()["message"],
            "no active task for this session");
  auto none = get(port_, "/api/vantrel/stream/status/123e4567-e89b-12d3-a456-426614174297");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.JSON()["message"], "session not found");
  EXPECT_EQ(get(port_, "/api/vantrel/stream/status/..").status, 400);
}

TEST_F(StreamChat, StartRefusesBadRequestsBeforeAnythingRuns) {
  script();
  struct Case {
    std::string body;
    int status;
    std::string message;  // a prefix
  } cases[] = {
      {"{", 400, "invalid request: "},
      {R"({"message": 5})", 400, "invalid request: "},
      {"{}", 400, "message or contents is required"},
      {R"({"message":"hi","session_id":"a/../b"})", 400, "invalid session ID"},
      {R"({"message":"hi","agent_name":"nobody"})", 400, "agent not found: nobody"},
  };
  for (const auto& c : cases) {
    // Sends raw text, since post() takes a JSON value and could not produce the broken bodies.
    auto r = request(port_, http::verb::post, "/api/vantrel/stream/start", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.JSON().value("message", "").starts_with(c.message)) << r.body;
  }
  // No refused request may leave a stream behind, not even one whose body was well formed.
  EXPECT_EQ(ts::StreamManager().Size(), 0u);
  // A fresh session id; an image part alone is a message.
  auto r = post(port_, "/api/vantrel/stream/start",
                {{"agent_name", "coder"},
                 {"contents", {{{"type", "image_url"}, {"url", "http://127.0.0.1/x.png"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string sid = r.JSON()["data"]["session_id"];
  // The text form of a UUID: 32 hex digits and four hyphens.
  EXPECT_EQ(sid.size(), 36u);
  auto s = ts::StreamManager().Get(sid);
  ASSERT_TRUE(s);
  started_.push_back(s);
  ASSERT_TRUE(testing::WaitFor([&] { return s->IsDone(); }));
}

TEST_F(StreamChat, PlainChatValidatesThenAnswersWholeOrStreamed) {
  testing::TempDir tmp("plain-chat");
  std::string target = tmp / "out.txt";
  script("echo hi > " + target);
  struct Case {
    // The last two cases are accepted: contents without a message are enough, and an unknown mode
    // is not an error, unlike an unknown agent.
    std::string body;
    int status;
    std::string message;  // a prefix; "" for success
  } cases[] = {
      {"not json", 400, "invalid request: "},
      {R"({"message":"hi","stream":"yes"})", 400, "invalid request: "},
      {R"({"contents":[]})", 400, "message or contents is required"},
      {R"({"message":"hi","session_id":".."})", 400, "invalid session ID"},
      {R"({"message":"hi","agent_name":"nobody"})", 400, "agent not found: nobody"},
      {R"({"contents":[{"type":"image_url","url":"http://127.0.0.1/x.png"}],"agent_name":"coder"})",
       200, ""},
      {R"({"message":"hi","mode":"no-such-mode"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = request(port_, http::verb::post, "/api/vantrel/chat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.JSON().value("message", "").starts_with(c.message)) << r.body;
    }
  }

  // The whole form: a dangerous command is refused at once and the run goes on.
  auto whole = post(port_, "/api/vantrel/chat", {{"message", "write"}, {"agent_name", "coder"}});
  ASSERT_EQ(whole.status, 200);
  auto data = whole.JSON()["data"];
  std::string sid = data["session_id"];
  EXPECT_EQ(sid.size(), 36u);
  std::string joined;
  for (const auto& ev : data["events"]) joined += ev.value("content", "");
  // The answer is the content of all events joined in order, not just the last message.
  EXPECT_EQ(data["content"], joined);
  EXPECT_NE(joined.find("写好了"), std::string::npos);
  bool tool_result = false;
  for (const auto& ev : data["events"]) tool_result |= ev["type"] == "tool_result";
  EXPECT_TRUE(tool_result);
  // A detached turn would stop and wait for an approval here. This form has no way to ask, so the
  // command never runs and the model still gets a tool result to go on from.
  EXPECT_FALSE(stdfs::exists(target));
  // A plain chat is not registered as a stream, so it can't be subscribed to or resumed.
  EXPECT_EQ(ts::StreamManager().Get(sid), nullptr);
  auto meta = eventlog::LoadMetadataFromFile(eventlog::SessionDir(sid));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Status, "completed");

  // The streamed form, over curl.
  Curl streamed({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                 R"({"message":"hello","agent_name":"coder","stream":true})",
                 url("/api/vantrel/chat")});
  EXPECT_EQ(streamed.Finish(), 0);
  auto records = streamed.Records();
  ASSERT_GE(records.size(), 2u);
  // Records of this form carry neither an id nor a session id, unlike those of a detached turn.
  for (const auto& r : records) {
    EXPECT_FALSE(r.id);
    EXPECT_FALSE(r.data.contains("session_id")) << r.data.dump();
  }
  EXPECT_EQ(records.back().data, json::parse(R"({"message":"处理完成","type":"processing_end"})"));
  // The comparison above ignores key order and spacing; this one pins the exact bytes and shows
  // that nothing follows the final record.
  EXPECT_TRUE(
      streamed.Out().ends_with("data: {\"message\":\"处理完成\",\"type\":\"processing_end\"}\n\n"));
}

TEST_F(StreamChat, AClientLeavingTheStreamedChatCancelsTheRunAndOnlyTheHistoryIsSaved) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script();
  std::string sid = "123e4567-e89b-12d3-a456-426614174206";
  {
    Curl client(
        {"-X", "POST", "-H", "Content-Type: application/json", "--data",
         json{{"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}, {"stream", true}}
             .dump(),
         url("/api/vantrel/chat")});
    feed("first");
    // The run must be under way before the client leaves, or the test would cover a request that
    // never got going.
    ASSERT_TRUE(client.ReadUntil("first"));
  }  // curl is killed: its connection goes
  // The test has not ended the model's reply, so the user's message gets saved because the run was
  // cancelled, not because it finished.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto h = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
    return h && h->find("live") != std::string::npos;
  }));
  // Nothing waits on the model any more, and no metadata was written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A missing file can't be waited for, so the pause above gives a late write time to show up.
  EXPECT_FALSE(stdfs::exists(eventlog::SessionDir(sid) + "/metadata.json"));
}

// A turn of the one-request chat whose history can't be written at its end
// is not called finished: the reply ends with an error naming what was not
// saved, never processing_end, and the session is not listed as completed.
TEST_F(StreamChat, APlainChatThatCannotBeSavedEndsInAnError) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script();
  std::string sid = "123e4567-e89b-12d3-a456-426614174207";
  Curl client(
      {"-X", "POST", "-H", "Content-Type: application/json", "--data",
       json{{"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}, {"stream", true}}
           .dump(),
       url("/api/vantrel/chat")});
  feed("half");
  // The connection is open and the turn running before the guard below begins, so what fails is
  // the save at the end and not the request itself.
  ASSERT_TRUE(client.ReadUntil("half"));
  {
    testing::NoNewDescriptors none;
    endLive();
    // Stays inside the guard's scope, since the save happens while the reply is coming to its end.
    // curl still exits with 0: the failure is reported inside the stream.
    EXPECT_EQ(client.Finish(), 0);
  }
  auto records = client.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().data.value("type", ""), "error") << records.back().data.dump();
  EXPECT_NE(records.back().data.value("error", "").find("对话历史未能保存"), std::string::npos)
      << records.back().data.dump();
  EXPECT_FALSE(hasRecordType(records, "processing_end"));
  auto meta = eventlog::LoadMetadataFromFile(eventlog::SessionDir(sid));
  // Missing metadata is fine as well; what must not be there is a session marked as completed.
  if (meta && *meta) {
    EXPECT_NE((*meta)->Status, "completed");
  }
}

// A model call whose stream is cut before its end is asked for again. A try
// that is retried is no failure: on the live paths its fragment stays a
// partial message of its own stream, superseded by the retry's; the whole
// reply and the saved turn leave it out. Only the call's last try fails the
// turn, with one error event.
TEST_F(StreamChat, ACutAnswerThatIsRetriedIsNoFailureAndOnlyTheLastTryFailsTheTurnOnce) {
  const std::string fragment = "半截的";
  const std::string answer = "完整的回答";
  struct Row {
    const char* name;
    // One cut means two calls, the second answered whole. 99 is more than will ever be made: the
    // run gives up after four.
    int cuts;  // calls cut before the model answers whole
    int want_calls;
    std::string want_status;
  } rows[] = {
      {"cut once, then answered", 1, 2, "completed"},
      {"cut every time", 99, 4, "error"},  // the first call and three retries
  };
  // One turn over a path: its frames (events) until its end.
  struct Path {
    const char* name;
    bool live;  // every try was shown as it streamed
    std::function<std::vector<json>(const std::string& sid)> run;
  } paths[] = {
      {"websocket", true,
       [&](const std::string& sid) {
         WSClient c(port_);
         EXPECT_EQ(c.Recv()["type"], "connected");
         c.Send(
             {{"type", "chat"}, {"session_id", sid}, {"message", "hi"}, {"agent_name", "coder"}});
         std::vector<json> frames;
         for (int i = 0; i < 5000; ++i) {
           frames.push_back(c.Recv());
           const json& f = frames.back();
           std::string type = f.value("type", "");
           // An error that carries an event_id belongs to the run and more frames follow it; one
           // without is the turn's own end.
           if (type == "processing_end" || type == "cancelled" ||
               (type == "error" && !f.contains("event_id"))) {
             break;
           }
         }
         return frames;
       }},
      {"detached stream", true,
       [&](const std::string& sid) {
         auto s = start(sid, "hi");
         std::vector<json> frames;
         // An empty list is caught by the check on frames below, so a failed start is reported and
         // not indexed into.
         if (!s) return frames;
         EXPECT_TRUE(testing::WaitFor([&] { return s->IsDone(); }));
         json log = events(sid);
         for (const auto& e : log["events"]) frames.push_back(e["data"]);
         // The saved turn's notice comes after the turn's end.
         if (!frames.empty() && frames.back().value("type", "") == "artifacts_updated") {
           frames.pop_back();
         }
         return frames;
       }},
      {"whole plain chat", false,
       [&](const std::string& sid) {
         auto r = post(port_, "/api/vantrel/chat",
                       {{"session_id", sid}, {"message", "hi"}, {"agent_name", "coder"}});
         EXPECT_EQ(r.status, 200) << r.body;
         json data = r.JSON()["data"];
         std::vector<json> frames;
         for (const auto& e : data["events"]) frames.push_back(e);
         // The reply's answer is the content of its events.
         std::string joined;
         for (const auto& f : frames) joined += f.value("content", "");
         EXPECT_EQ(data.value("content", ""), joined);
         return frames;
       }},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(row.name) + " over " + path.name);
      // Two rows over three paths give ids ending in 00 to 05. Each case needs a session of its
      // own, since the history is later expected to hold this turn alone.
      std::string sid = fmt::format("123e4567-e89b-12d3-a456-4266141743{:02d}", n++);
      std::atomic<int> calls{0};
      backend_.Model().SetHandler([&](const testing::FakeRequest&) -> std::optional<FakeReply> {
        // With one cut, call 1 is not above 1 and gets the fragment; call 2 is and gets the
        // answer.
        if (++calls > row.cuts) return fo::StreamedReply(answer);
        FakeReply cut = testing::FakeOpenAIServer::Stream({fo::ContentChunk(fragment)});
        // Leaves out the closing marker, which is what makes the reply look cut and not just
        // short.
        cut.done_marker = false;
        return cut;
      });
      std::vector<json> frames = path.run(sid);
      EXPECT_EQ(calls.load(), row.want_calls);

      // Each try's text under a stream of its own, nothing after a retried
      // try's fragment, one error event at most.
      std::vector<std::pair<std::string, std::string>> streams;  // stream base, its text
      std::vector<std::string> errors;
      for (const auto& f : frames) {
        std::string type = f.value("type", "");
        if (type == "error" && f.contains("event_id")) errors.push_back(f.value("error", ""));
        if (type == "tool_calls") ADD_FAILURE() << f.dump();
        if (type != "stream_chunk") continue;
        std::string id = f.value("stream_id", "");
        // Segments of one try share the part before "|seg:". An id without that marker is used
        // whole, as find then gives npos.
        std::string base = id.substr(0, id.find("|seg:"));
        // Compares with the last entry alone. If text for an earlier try came after a later one
        // had begun, it would open an extra entry and the count below would be off.
        if (streams.empty() || streams.back().first != base) streams.emplace_back(base, "");
        streams.back().second += f.value("content", "");
      }
      ASSERT_FALSE(frames.empty());
      const json& end = frames.back();
      bool failed = row.want_status == "error";
      // Live paths showed every try; the whole reply keeps the last one.
      ASSERT_EQ(streams.size(), path.live ? static_cast<size_t>(row.want_calls) : 1u);
      for (size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_EQ(streams[i].second, fragment);
      EXPECT_EQ(streams.back().second, failed ? fragment : answer);
      if (!failed) {
        for (const auto& f : frames) EXPECT_NE(f.value("type", ""), "error") << f.dump();
        if (path.live) {
          EXPECT_EQ(end.value("type", ""), "processing_end") << end.dump();
        }
      } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], kIncompleteStreamText);
        if (path.live) {
          // The turn's own end follows the run's one error event.
          EXPECT_EQ(end.value("type", ""), "error") << end.dump();
          EXPECT_FALSE(end.contains("event_id"));
        }
      }

      // The saved turn: the answer alone, or the last try's fragment and its error.
      std::optional<eventlog::SessionMetadata> meta;
      // Metadata may still say "processing" when the last frame arrives, so the files are read
      // after the status has moved on.
      ASSERT_TRUE(testing::WaitFor([&] {
        auto loaded = eventlog::LoadMetadataFromFile(eventlog::SessionDir(sid));
        if (loaded && *loaded) meta = **loaded;
        return meta && meta->Status != "processing";
      }));
      EXPECT_EQ(meta->Status, row.want_status);
      auto hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
      ASSERT_TRUE(hist);
      auto messages = eventlog::LoadMessagesJSONL(*hist);
      ASSERT_TRUE(messages) << messages.error().Message();
      // The user's message and one reply, however many tries the reply took.
      ASSERT_EQ(messages->size(), 2u) << *hist;
      EXPECT_EQ((*messages)[0].GetTextContent(), "hi");
      const auto& reply = (*messages)[1];
      std::vector<std::string> items;
      for (const auto& e : reply.Events) items.push_back(e.Type + " " + e.Content);
      if (row.want_status == "completed") {
        EXPECT_EQ(items, std::vector<std::string>{"text " + answer});
      } else {
        // Four fragments were streamed on the live paths, but one is saved, followed by the error.
        EXPECT_EQ(items, (std::vector<std::string>{"text " + fragment,
                                                   std::string("error ") + kIncompleteStreamText}));
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::server
