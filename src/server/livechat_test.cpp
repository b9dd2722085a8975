// A whole chat turn over /ws with the real "coder" agent from the registry,
// talking to a loopback model server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/registry.h"
#include "common/fs.h"
#include "config/config.h"
#include "eventlog/manager.h"
#include "eventlog/session_files.h"
#include "server/handler/ws.h"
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

namespace vantrel::server {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::WSClient;

// A frame counts when either its type or its content_kind equals the name, so hasType(rest,
// "tool_result") holds whichever of the two fields carries it. The type field is read without a
// check and must be present, while content_kind may be missing.
bool hasType(const std::vector<json>& frames, std::string_view type) {
  for (const auto& f : frames) {
    if (f["type"] == type || f.value("content_kind", "") == type) return true;
  }
  return false;
}

// The streamed text pieces, in arrival order.
std::vector<std::string> partials(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    // Both conditions are needed: a frame marked partial without content adds nothing, and a frame
    // with content that is not marked partial is left out. Repeated pieces stay in the result, so
    // comparing it with an expected list also catches a piece delivered twice.
    if (f.value("is_partial", false) && f.contains("content")) out.push_back(f["content"]);
  }
  return out;
}

// Five minutes: the long backlogs take more than one under ASan on a loaded
// two-core machine.
constexpr auto kBacklogWait = std::chrono::minutes(5);

// The stream ids of the frames that carry one, and the streamed pieces, as
// a client reads them.
struct Seen {
  // Ids are kept exactly as they arrive, repeats and gaps included, since eachOnceInOrder is what
  // judges them.
  std::vector<uint64_t> ids;
  std::vector<std::string> pieces;
  // Empty until a frame with an id has been added, then equal to ids.back(). Tests send it as
  // last_event_id in a resume, and dereference it only after they have read a first streamed
  // piece.
  std::optional<uint64_t> last;
  void Add(const json& f) {
    if (f.contains("stream_event_id")) {
      ids.push_back(f["stream_event_id"]);
      last = ids.back();
    }
    if (f.value("is_partial", false) && f.contains("content")) pieces.push_back(f["content"]);
  }
};

// Tests that stream by hand put a channel in live_, call script, send a chat whose message is
// "live", and then push model output with feed until endLive or a cancel. Tests that leave live_
// null get the scripted command instead. The fixture's teardown closes both the channel and the
// backend, so a test that fails halfway still releases its turn.
class LiveChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Feeding a long backlog to a dropped socket can outlast the usual minute
    // on a loaded machine; no test here waits for the grace to end.
    handler::SetSocketGracePeriodForTest(std::chrono::minutes(10));
    ASSERT_TRUE(backend_.Open("livechat"));
  }
  void TearDown() override {
    // Closing the channel comes before the backend shuts down, so a model reply still waiting for
    // pieces can end. After endLive this is a second Close on the same channel.
    if (live_) live_->Close();
    // The shutdown cancels every turn: each ends (saving what it has) before
    // the next test, and before the program's exit.
    backend_.Close();
    // The grace period is process-wide, so the usual 60 seconds must be put back for tests outside
    // this fixture.
    handler::SetSocketGracePeriodForTest(std::chrono::seconds(60));
  }

  // The coder's script (testing::ScriptedChat), writing with `command`.
  void script(const std::string& command) {
    // The lambda reads live_ through the fixture each time it is called, so it hands out the
    // channel that is current then, or null when the test made none. An empty command is what the
    // hand-fed tests pass.
    backend_.Model().SetHandler(
        testing::ScriptedChat({.command = command, .live = [this] { return live_; }}));
  }
  // Needs live_ to be set. A piece may be fed before the model has been asked for a reply, because
  // it can wait in the channel.
  void feed(const std::string& piece) { live_->Send(fo::Event(fo::ContentChunk(piece))); }
  // Starts a live turn, reads its first piece, then stops reading while
  // `events` more are streamed, and resets the connection with all of that
  // unread. What the client got.
  Seen leaveWithBacklog(const std::string& sid, int events);
  // The order matters: the finish chunk ends the reply, [DONE] ends the event stream, and only
  // then is the channel closed. Nothing may be fed after this.
  void endLive() {
    live_->Send(fo::Event(fo::FinishChunk("stop")));
    live_->Send("data: [DONE]\n\n");
    live_->Close();
  }

  testing::ChatBackend backend_;
  std::shared_ptr<Channel<std::string>> live_;
};

// With live_ left null, the model's script asks for the command, and the turn halts until the
// client answers. The test follows both sides of that halt, then checks what was saved on disk.
TEST_F(LiveChat, CoderRunsApprovedCommandAndSavesTheTurn) {
  testing::TempDir tmp("livechat");
  std::string target = tmp / "out.txt";
  script("echo hi > " + target);
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  std::string sid = "123e4567-e89b-12d3-a456-426614174101";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "write"}, {"agent_name", "coder"}});
  auto before = c.Until("approval_required");
  // The answer has to name the stop it belongs to, so the notice must carry interrupt_seq; the
  // approval below sends the same number back.
  ASSERT_TRUE(before.back().contains("interrupt_seq"));
  EXPECT_FALSE(stdfs::exists(target));  // nothing ran before the answer
  c.Send({{"type", "approval"},
          {"session_id", sid},
          {"decision", 1},
          {"interrupt_seq", before.back()["interrupt_seq"]}});
  // Reading on to artifacts_updated, not just processing_end, collects the tool result, the end of
  // the turn and the frame that follows it in one list.
  auto rest = c.Until("artifacts_updated");
  EXPECT_TRUE(hasType(rest, "tool_result"));
  EXPECT_TRUE(hasType(rest, "processing_end"));
  auto written = fs::ReadFile(target);
  ASSERT_TRUE(written);
  // The newline comes from echo itself, so the exact match shows that the shell ran the
  // redirection once and wrote nothing else.
  EXPECT_EQ(*written, "hi\n");
  stdfs::remove(target);

  auto dir = eventlog::SessionDir(sid);
  auto hist = fs::ReadFile(dir + "/history.jsonl");
  ASSERT_TRUE(hist);
  // One search is for the user's message and the next for the model's closing text, so both ends
  // of the turn must have reached the file.
  EXPECT_NE(hist->find("write"), std::string::npos);
  EXPECT_NE(hist->find("写好了"), std::string::npos);
  auto meta = eventlog::LoadMetadataFromFile(dir);
  // Two layers are checked: whether the load worked, and whether it yielded metadata. Both must
  // hold before the fields are read.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Status, "completed");
  // The session was new, and its title is the text of its first message.
  EXPECT_EQ((*meta)->Title, "write");
}

// Covers the seam between missed and live events: "a" was read before the drop, "b" and "c" are
// published while no socket is open, and "d" is fed after the replay has arrived. The client must
// end up with b, c, d, with no second "a".
TEST_F(LiveChat, ResumeAfterReconnectReplaysWhatWasMissedOnce) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174102";
  auto c = std::make_unique<WSClient>(backend_.Port());
  EXPECT_EQ(c->Recv()["type"], "connected");
  c->Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("a");
  std::vector<json> seen;
  while (partials(seen).empty()) seen.push_back(c->Recv());
  EXPECT_EQ(partials(seen), std::vector<std::string>{"a"});

  // Drop the client mid-turn; the turn goes on while nobody listens.
  c.reset();
  // Waiting until the server has noticed the closed socket makes sure that "b" and "c" are
  // published with nobody connected.
  ASSERT_TRUE(testing::WaitFor([] { return handler::OpenWebSocketCount() == 0; }, kBacklogWait));
  auto stream = turn::taskstream::StreamManager().Get(sid);
  ASSERT_TRUE(stream);
  // The count is taken after "a" was delivered, so two more events mean that "b" and "c" are in
  // the stream. The wait uses at least, since other events may be added too.
  size_t published = stream->EventCount();
  feed("b");
  feed("c");
  ASSERT_TRUE(
      testing::WaitFor([&] { return stream->EventCount() >= published + 2; }, kBacklogWait));

  WSClient back(backend_.Port());
  EXPECT_EQ(back.Recv()["type"], "connected");
  // The client names the last event it got; the server's own count can be
  // behind it when the socket dropped as a write completed.
  uint64_t last = 0;
  // A frame without an id leaves the number as it was, because the current value is passed as the
  // default. With ids 3, none, 4 the loop ends at 4.
  for (const auto& f : seen) last = f.value("stream_event_id", last);
  back.Send({{"type", "resume"}, {"session_id", sid}, {"last_event_id", last}});
  std::vector<json> replay;
  while (partials(replay).size() < 2) replay.push_back(back.Recv());
  feed("d");
  endLive();
  auto tail = back.Until("processing_end");
  replay.insert(replay.end(), tail.begin(), tail.end());
  EXPECT_EQ(partials(replay), (std::vector<std::string>{"b", "c", "d"}));
  // The history is polled, so the test does not depend on the file being complete when
  // processing_end arrives. Finding "abcd" in one run shows that the pieces were joined into one
  // text, including those streamed while the client was away.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
        return hist && hist->find("abcd") != std::string::npos;
      },
      kBacklogWait));
}

// A cancel has three visible effects checked here: the notice on the socket, the partial answer
// kept in the history, and a mark after it. The last part makes sure that the notice is not sent a
// second time.
TEST_F(LiveChat, CancelEndsTheTurnAndSavesHistory) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174103";
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("half");
  std::vector<json> seen;
  while (partials(seen).empty()) seen.push_back(c.Recv());
  c.Send({{"type", "cancel"}, {"session_id", sid}});
  auto frames = c.Until("cancelled");
  EXPECT_EQ(frames.back()["session_id"], sid);
  // The fragment stays, and after it the mark that the turn was cancelled.
  std::string hist;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // The file may not exist yet, so a failed read counts as empty text and the wait goes on.
        // The last text read stays in hist for the failure message and for the position checks
        // below.
        hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl").value_or("");
        return hist.find(eventlog::kTurnCancelledText) != std::string::npos;
      },
      kBacklogWait))
      << hist;
  size_t asked = hist.find("live"), got = hist.find("half");
  size_t mark = hist.find(R"("action_type":"turn_cancelled")");
  ASSERT_NE(asked, std::string::npos);
  ASSERT_NE(got, std::string::npos);
  ASSERT_NE(mark, std::string::npos);
  // Order in the file is the point: the question, then the fragment, then the cancel mark. A
  // reader of the history would otherwise take the mark for part of something else.
  EXPECT_LT(asked, got);
  EXPECT_LT(got, mark);
  // The socket that cancelled heard it once, from itself: nothing more once
  // the turn is over.
  live_->Close();
  ASSERT_TRUE(testing::WaitFor([] { return turn::RunningTurns() == 0; }, kBacklogWait));
  // The pong works as a barrier: a second notice sent before it on this socket would show up among
  // the frames collected in between.
  c.Send({{"type", "ping"}});
  auto after = c.Until("pong");
  EXPECT_FALSE(hasType(after, "cancelled"));
}

// Two tabs on one session: the newer turn replaces the running one, whose
// socket hears that its turn was cancelled instead of waiting on nothing.
TEST_F(LiveChat, ATurnReplacedByAnotherTabsTurnEndsWithTheCancelNoticeOnItsSocket) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174122";
  WSClient a(backend_.Port());
  EXPECT_EQ(a.Recv()["type"], "connected");
  a.Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  // The first tab must have received a piece before the second one sends its chat, so that a turn
  // is surely running when it is replaced.
  feed("half");
  std::vector<json> seen;
  while (partials(seen).empty()) seen.push_back(a.Recv());
  WSClient b(backend_.Port());
  EXPECT_EQ(b.Recv()["type"], "connected");
  b.Send({{"type", "chat"}, {"session_id", sid}, {"message", "hi"}, {"agent_name", "coder"}});
  // The notice must reach the first socket even though it sent no cancel itself. It also takes the
  // place of processing_end, which must not appear before it.
  auto ended = a.Until("cancelled");
  EXPECT_EQ(ended.back()["session_id"], sid);
  EXPECT_EQ(ended.back()["message"], "任务已取消");
  EXPECT_FALSE(hasType(ended, "processing_end"));
  // The second tab's turn ends although live_ is neither fed nor closed yet, as the message "hi"
  // gets a reply that does not wait on the channel. It must not hear the notice meant for the
  // replaced turn, although both share one session id.
  auto other = b.Until("processing_end");
  EXPECT_FALSE(hasType(other, "cancelled"));
  live_->Close();
}

// A turn whose history cannot be written at its end is not called finished:
// it ends with an error that says what was not saved, never processing_end.
TEST_F(LiveChat, ATurnThatCannotBeSavedEndsInAnErrorNotProcessingEnd) {
  live_ = std::make_shared<Channel<std::string>>(16);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174123";
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("half");
  std::vector<json> frames;
  while (partials(frames).empty()) frames.push_back(c.Recv());
  std::vector<json> rest;
  {
    // From here to the end of the block new descriptors are refused, while the sockets already
    // open go on working. The turn has to be ended inside this scope, since the save at its end is
    // what must fail.
    testing::NoNewDescriptors none;
    endLive();
    // Either ending stops the loop, so a turn wrongly reported as finished fails the assertion
    // below instead of leaving the test waiting for an error.
    while (rest.empty() ||
           (rest.back()["type"] != "error" && rest.back()["type"] != "processing_end"))
      rest.push_back(c.Recv());
  }
  ASSERT_EQ(rest.back()["type"], "error") << rest.back().dump();
  const std::string err = rest.back().value("error", "");
  EXPECT_NE(err.find("对话历史未能保存"), std::string::npos) << err;
  // The message must name the cause as well as the loss, so the system's text for EMFILE is looked
  // for too.
  EXPECT_NE(err.find(std::strerror(EMFILE)), std::string::npos) << err;
  EXPECT_FALSE(hasType(rest, "processing_end"));
  // The stream is still found by session id after the turn has ended, and its status must agree
  // with what the client was told.
  auto s = turn::taskstream::StreamManager().Get(sid);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status(), "error");
}

// True when ids run from `first` up by one, each once.
::testing::AssertionResult eachOnceInOrder(const std::vector<uint64_t>& ids, uint64_t first) {
  // An empty list fails, so a replay that delivered no ids cannot pass by having nothing to
  // compare.
  if (ids.empty()) return ::testing::AssertionFailure() << "no frame carried a stream event id";
  for (size_t i = 0; i < ids.size(); i++) {
    // The id is fixed by the position. With first = 5, the ids 5, 6, 7 pass; 5, 6, 6 fails at
    // index 2, where 7 is wanted, and 5, 7 fails at index 1. One comparison thus catches gaps,
    // repeats and swaps.
    if (ids[i] != first + i) {
      return ::testing::AssertionFailure()
             << "at " << i << ": id " << ids[i] << ", want " << first + i;
    }
  }
  return ::testing::AssertionSuccess();
}

// The upper end is left out: numbered(0, 3) gives p0, p1, p2, the same names that the feeding
// loops build from their counter.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; i++) v.push_back("p" + std::to_string(i));
  return v;
}

// Drops the connection without a close handshake: the peer gets a reset and
// whatever sat unread in the buffers is lost.
void reset(WSClient& c) {
  auto& sock = c.ws.next_layer();
  // Lingering for zero seconds makes close discard unsent data and send a reset in place of the
  // normal TCP shutdown. Working on the layer under the WebSocket also skips its close frame.
  sock.set_option(boost::asio::socket_base::linger(true, 0));
  boost::system::error_code ec;
  // The error code overload keeps a failed close from throwing; the result is ignored because the
  // connection is being thrown away.
  sock.close(ec);
}

// Here the client had read what it was sent before it left, and the whole backlog builds up while
// no socket is open. One resume must then deliver 20000 pieces without a further request.
TEST_F(LiveChat, LongBacklogMissedDuringTheTurnArrivesWholeOnTheFirstResume) {
  constexpr int kMissed = 20000;
  live_ = std::make_shared<Channel<std::string>>(64);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174104";
  auto c = std::make_unique<WSClient>(backend_.Port());
  EXPECT_EQ(c->Recv()["type"], "connected");
  c->Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("p-first");
  Seen first;
  while (first.pieces.empty()) first.Add(c->Recv());
  c.reset();
  ASSERT_TRUE(testing::WaitFor([] { return handler::OpenWebSocketCount() == 0; }, kBacklogWait));
  auto stream = turn::taskstream::StreamManager().Get(sid);
  ASSERT_TRUE(stream);
  size_t before = stream->EventCount();
  for (int i = 0; i < kMissed; i++) feed("p" + std::to_string(i));
  // The resume is sent only after the full backlog has been published, so it has to come from the
  // stored events and not from live delivery.
  ASSERT_TRUE(
      testing::WaitFor([&] { return stream->EventCount() >= before + kMissed; }, kBacklogWait));

  WSClient back(backend_.Port());
  EXPECT_EQ(back.Recv()["type"], "connected");
  back.Send({{"type", "resume"}, {"session_id", sid}, {"last_event_id", *first.last}});
  Seen replay;
  while (replay.pieces.size() < static_cast<size_t>(kMissed)) replay.Add(back.Recv());
  endLive();
  for (const auto& f : back.Until("processing_end")) replay.Add(f);
  EXPECT_EQ(replay.pieces, numbered(0, kMissed));
  ASSERT_FALSE(replay.ids.empty());
  // The replay begins directly after the event the client named: with a last id of 7, the first
  // frame carrying an id must be 8.
  EXPECT_EQ(replay.ids.front(), *first.last + 1);
  // The ids cover the replay and the live frames after endLive together, so a gap or a repeat
  // where one passes into the other fails here.
  EXPECT_TRUE(eachOnceInOrder(replay.ids, *first.last + 1));
}

// The socket stays open but unread while the events are streamed, so part of them may sit in
// buffers as already written when the reset discards them. The returned ids and pieces stop at the
// first piece, which is what the client really received.
Seen LiveChat::leaveWithBacklog(const std::string& sid, int events) {
  live_ = std::make_shared<Channel<std::string>>(64);
  script("");
  WSClient slow(backend_.Port());
  EXPECT_EQ(slow.Recv()["type"], "connected");
  slow.Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("p-first");
  Seen got;
  while (got.pieces.empty()) got.Add(slow.Recv());
  // The server goes on writing until the buffers are full.
  auto stream = turn::taskstream::StreamManager().Get(sid);
  // The checks here are EXPECT because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. Hence the separate early return for a missing stream,
  // which must not be dereferenced below.
  EXPECT_TRUE(stream);
  if (!stream) return got;
  size_t before = stream->EventCount();
  for (int i = 0; i < events; i++) feed("p" + std::to_string(i));
  EXPECT_TRUE(
      testing::WaitFor([&] { return stream->EventCount() >= before + events; }, kBacklogWait));
  // The reset comes only after the events were published, so the backlog exists before the
  // connection dies. The wait after it lets callers reconnect with no old socket left.
  reset(slow);
  EXPECT_TRUE(testing::WaitFor([] { return handler::OpenWebSocketCount() == 0; }, kBacklogWait));
  return got;
}

// Unlike a client that leaves before the backlog builds up, this one was still connected, so what
// the server wrote can be far ahead of what was read. The client's own number has to decide where
// the replay starts.
TEST_F(LiveChat, SlowClientResetKeepsItsUnreadBacklogForTheResume) {
  constexpr int kEvents = 20000;
  std::string sid = "123e4567-e89b-12d3-a456-426614174105";
  Seen got;
  ASSERT_NO_FATAL_FAILURE(got = leaveWithBacklog(sid, kEvents));

  WSClient back(backend_.Port());
  EXPECT_EQ(back.Recv()["type"], "connected");
  back.Send({{"type", "resume"}, {"session_id", sid}, {"last_event_id", *got.last}});
  Seen replay;
  while (replay.pieces.size() < static_cast<size_t>(kEvents)) replay.Add(back.Recv());
  endLive();
  for (const auto& f : back.Until("processing_end")) replay.Add(f);
  EXPECT_EQ(replay.pieces, numbered(0, kEvents));
  EXPECT_TRUE(eachOnceInOrder(replay.ids, *got.last + 1));
}

// Resumes arrive on a socket that is already receiving the turn, while events are still being
// produced. Switching between replay and live delivery at that moment must neither repeat an event
// nor drop one.
TEST_F(LiveChat, ResumingTwiceDuringAFastStreamRepeatsNothing) {
  constexpr int kEvents = 3000;
  live_ = std::make_shared<Channel<std::string>>(64);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174106";
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  // Feeding runs on its own thread so that this one can read and send resumes while the stream is
  // moving. The thread uses live_ and the fixture, so it is joined before the test's checks run.
  std::thread feeder([&] {
    for (int i = 0; i < kEvents; i++) feed("p" + std::to_string(i));
    endLive();
  });
  Seen seen;
  bool resumed_once = false, resumed_twice = false;
  while (true) {
    json f = c.Recv();
    seen.Add(f);
    // At most one branch runs per frame: one resume from the 100th piece, then two in a row from
    // the 200th, so that the second of the pair can arrive while the first is still being handled.
    if (!resumed_once && seen.pieces.size() >= 100) {
      c.Send({{"type", "resume"}, {"session_id", sid}});
      resumed_once = true;
    } else if (!resumed_twice && seen.pieces.size() >= 200) {
      c.Send({{"type", "resume"}, {"session_id", sid}});
      c.Send({{"type", "resume"}, {"session_id", sid}});
      resumed_twice = true;
    }
    if (f["type"] == "processing_end") break;
  }
  feeder.join();
  EXPECT_TRUE(resumed_twice);
  EXPECT_EQ(seen.pieces, numbered(0, kEvents));
  // This socket started the turn and stayed connected, so its ids must run from 0 to the end, with
  // the three resumes leaving no trace.
  EXPECT_TRUE(eachOnceInOrder(seen.ids, 0));
}

// A resume without a number can only go by what the asking socket itself was sent. This one was
// sent nothing, so what an earlier socket got must not shorten the replay.
TEST_F(LiveChat, ResumeWithoutACountFromASocketThatGotNothingReplaysTheWholeTurn) {
  constexpr int kEvents = 20000;
  std::string sid = "123e4567-e89b-12d3-a456-426614174111";
  // The socket that started the turn leaves with a backlog unread: what the
  // server wrote to it is lost with it.
  ASSERT_NO_FATAL_FAILURE(leaveWithBacklog(sid, kEvents));

  // A new page holds nothing of the turn and says no number.
  WSClient fresh(backend_.Port());
  EXPECT_EQ(fresh.Recv()["type"], "connected");
  fresh.Send({{"type", "resume"}, {"session_id", sid}});
  Seen replay;
  while (replay.pieces.size() < static_cast<size_t>(kEvents) + 1) replay.Add(fresh.Recv());
  endLive();
  for (const auto& f : fresh.Until("processing_end")) replay.Add(f);
  auto want = numbered(0, kEvents);
  want.insert(want.begin(), "p-first");
  EXPECT_EQ(replay.pieces, want);
  EXPECT_TRUE(eachOnceInOrder(replay.ids, 0));
}

// Two sockets pass one running turn back and forth. The one that loses it may still hold unread
// frames, but it must get no events that belong to the time after the hand-over.
TEST_F(LiveChat, ASocketThatTookTheTurnOverLeavesTheOldOneNothingMore) {
  constexpr int kEvents = 5000;
  live_ = std::make_shared<Channel<std::string>>(64);
  script("");
  std::string sid = "123e4567-e89b-12d3-a456-426614174112";
  // At 5000 events this makes about 10 MB of content, which keeps writes to the unread socket
  // waiting when the turn is taken back.
  const std::string bulk(2000, 'x');  // more than the socket buffers hold in all
  WSClient starter(backend_.Port());
  EXPECT_EQ(starter.Recv()["type"], "connected");
  starter.Send(
      {{"type", "chat"}, {"session_id", sid}, {"message", "live"}, {"agent_name", "coder"}});
  feed("p-first");
  Seen first;
  while (first.pieces.empty()) first.Add(starter.Recv());

  // A second socket takes the turn over and then stops reading: its
  // buffers fill and frames wait in its queue.
  WSClient other(backend_.Port());
  EXPECT_EQ(other.Recv()["type"], "connected");
  other.Send({{"type", "resume"}, {"session_id", sid}});
  // Reading one piece proves that the second socket really has the turn before it stops reading.
  Seen old_side;
  while (old_side.pieces.empty()) old_side.Add(other.Recv());
  auto stream = turn::taskstream::StreamManager().Get(sid);
  ASSERT_TRUE(stream);
  size_t before = stream->EventCount();
  for (int i = 0; i < kEvents; i++) feed(bulk + std::to_string(i));
  ASSERT_TRUE(
      testing::WaitFor([&] { return stream->EventCount() >= before + kEvents; }, kBacklogWait));

  // The starter takes it back: it goes on after what the other one wrote.
  starter.Send({{"type", "resume"}, {"session_id", sid}});
  Seen back;
  while (back.ids.empty()) back.Add(starter.Recv());
  endLive();
  for (const auto& f : starter.Until("processing_end")) back.Add(f);
  // The old side now reads all it was sent; a pong follows its last frame.
  other.Send({{"type", "ping"}});
  // Frames on one socket keep their order, so reading up to the pong gathers what had been queued
  // for the old side before it.
  for (json f = other.Recv(); f["type"] != "pong"; f = other.Recv()) old_side.Add(f);
  ASSERT_TRUE(old_side.last);
  // Nothing the old side got was written after the take-over; at most the
  // frame whose write was under way reaches both.
  EXPECT_LE(*old_side.last, back.ids.front());
  EXPECT_TRUE(eachOnceInOrder(back.ids, back.ids.front()));
  EXPECT_EQ(back.pieces.back(), bulk + std::to_string(kEvents - 1));
}

// One socket starts as many turns as are allowed, each in its own session and each waiting on the
// same channel. The limit must refuse a further chat, yet that chat still ends a turn running in
// its own session.
TEST_F(LiveChat, TurnsAreBoundedAndARefusedChatStillEndsItsSessionsTurn) {
  live_ = std::make_shared<Channel<std::string>>(64);
  script("");
  // The number is padded to five digits to complete the last group of the id: sid(7) ends in
  // 426614100007. The sessions 500 and 501 used below are new only while kMaxRunningTurns is at
  // most 500.
  auto sid = [](size_t i) { return fmt::format("123e4567-e89b-12d3-a456-4266141{:05d}", i); };
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  // Every turn waits on the model, which sends nothing until the end.
  for (size_t i = 0; i < turn::kMaxRunningTurns; i++) {
    c.Send(
        {{"type", "chat"}, {"session_id", sid(i)}, {"message", "live"}, {"agent_name", "coder"}});
  }
  ASSERT_TRUE(testing::WaitFor([] { return turn::RunningTurns() == turn::kMaxRunningTurns; },
                               kBacklogWait));
  // The new session has to come first. The refused chat for sid(0) ends a running turn and frees a
  // place, and after that a chat for sid(500) could be accepted.
  struct Case {
    const char* name;
    std::string session;
  } cases[] = {
      {"a new session", sid(500)},
      {"a session whose turn runs", sid(0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.Send({{"type", "chat"},
            {"session_id", tc.session},
            {"message", "live"},
            {"agent_name", "coder"}});
    json refusal;
    // The socket carries frames of many sessions, so those without an error or for another session
    // are skipped until the refusal for this case turns up.
    while (!(refusal = c.Recv()).contains("error") || refusal["session_id"] != tc.session) {
    }
    // Comparing the whole object also pins down that the refusal has no other fields.
    EXPECT_EQ(
        refusal,
        (json{{"type", "error"}, {"session_id", tc.session}, {"error", "too many running turns"}}));
  }
  // A refused chat in a new session must not leave a stream behind, or a later resume would find a
  // turn that never ran.
  EXPECT_FALSE(turn::taskstream::StreamManager().Get(sid(500)));
  // The refused chat of a running session ended that turn: its place frees.
  ASSERT_TRUE(testing::WaitFor([] { return turn::RunningTurns() == turn::kMaxRunningTurns - 1; },
                               kBacklogWait));
  EXPECT_EQ(turn::taskstream::StreamManager().Get(sid(0))->Status(), "cancelled");
  c.Send({{"type", "chat"}, {"session_id", sid(501)}, {"message", "hi"}, {"agent_name", "coder"}});
  auto frames = c.Until("processing_end");
  EXPECT_EQ(frames.back()["session_id"], sid(501));
  // The waiting turns share this one channel, so a single Close releases them all and the count
  // can drop to zero.
  live_->Close();
  ASSERT_TRUE(testing::WaitFor([] { return turn::RunningTurns() == 0; }, kBacklogWait));
}

// The client vanishes while the turn waits for an answer it has not seen. The notice must come
// again on a new socket, and the answer sent from there must let the same turn go on.
TEST_F(LiveChat, UnreadApprovalNoticeIsShownAgainAndItsAnswerRuns) {
  testing::TempDir tmp("livechat-rst");
  std::string target = tmp / "out.txt";
  script("echo hi > " + target);
  std::string sid = "123e4567-e89b-12d3-a456-426614174107";
  auto c = std::make_unique<WSClient>(backend_.Port());
  c->Send({{"type", "chat"}, {"session_id", sid}, {"message", "write"}, {"agent_name", "coder"}});
  // The notice is published (and handed to the socket) but never read.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto s = turn::taskstream::StreamManager().Get(sid);
        // Either step can come up empty: there is no stream until the turn has started, and the
        // event list is itself optional. Both cases mean "not yet", and the wait tries again.
        auto all = s ? s->EventsSince(0) : std::nullopt;
        if (!all) return false;
        for (const auto& e : *all) {
          if ((*e.Data)["type"] == "approval_required") return true;
        }
        return false;
      },
      kBacklogWait));
  // The pause gives the server time to write the notice to the socket after publishing it, so that
  // the reset loses a frame already sent and not one still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reset(*c);
  c.reset();
  ASSERT_TRUE(testing::WaitFor([] { return handler::OpenWebSocketCount() == 0; }, kBacklogWait));

  WSClient back(backend_.Port());
  EXPECT_EQ(back.Recv()["type"], "connected");
  back.Send({{"type", "resume"}, {"session_id", sid}});
  auto frames = back.Until("approval_required");
  int notices = 0;
  for (const auto& f : frames) notices += f["type"] == "approval_required";
  EXPECT_EQ(notices, 1);
  ASSERT_TRUE(frames.back().contains("interrupt_seq"));
  // Showing the notice again must not run the command; the file may appear only after the approval
  // below.
  EXPECT_FALSE(stdfs::exists(target));
  back.Send({{"type", "approval"},
             {"session_id", sid},
             {"decision", 1},
             {"interrupt_seq", frames.back()["interrupt_seq"]}});
  auto rest = back.Until("artifacts_updated");
  EXPECT_TRUE(hasType(rest, "processing_end"));
  auto written = fs::ReadFile(target);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "hi\n");
  stdfs::remove(target);
}

// Both turns stop at the same command in the same session, so only interrupt_seq tells them apart.
// An approval meant for the first must not release the second.
TEST_F(LiveChat, AnAnswerToAnEarlierTurnsStopRunsNothing) {
  testing::TempDir tmp("livechat-stale");
  std::string target = tmp / "out.txt";
  script("echo hi > " + target);
  std::string sid = "123e4567-e89b-12d3-a456-426614174108";
  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "write"}, {"agent_name", "coder"}});
  uint64_t seq_a = c.Until("approval_required").back()["interrupt_seq"];
  // Turn B replaces turn A and stops at the same command.
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "write"}, {"agent_name", "coder"}});
  // Until passes over whatever the replaced turn still sends and stops at the notice of the second
  // turn.
  uint64_t seq_b = c.Until("approval_required").back()["interrupt_seq"];
  EXPECT_NE(seq_a, seq_b);
  c.Send({{"type", "approval"}, {"session_id", sid}, {"decision", 1}, {"interrupt_seq", seq_a}});
  auto refused = c.Until("error");
  EXPECT_EQ(refused.back()["error"], "answer is for another interrupt");
  // A command started by mistake would need a moment to create the file, so the check waits a
  // little before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stdfs::exists(target));
  // The second turn is still waiting after the refused answer, so it is cancelled, and the file
  // must be missing after that as well.
  c.Send({{"type", "cancel"}, {"session_id", sid}});
  c.Until("cancelled");
  EXPECT_FALSE(stdfs::exists(target));
}

// A team turn whose default model speaks the Messages API: the coordinator
// thinks, calls a file tool, and its next request sends the thinking (with
// its signature) and the call back before the result.
TEST_F(LiveChat, TeamTurnOverTheMessagesAPIReplaysThinkingAndCall) {
  auto cfg = config::Get();
  config::ModelConfig m;
  m.Name = "default";
  m.Provider = "anthropic";
  m.BaseURL = backend_.Model().URL();
  m.APIKey = "sk-ant";
  m.Model = "claude-test";
  cfg.Models = {m};
  // The new model has to be saved before the registry and the runner cache are cleared, so that
  // the agents built for the next turn are made from it.
  ASSERT_TRUE(config::Save(cfg));
  agents::ResetRegistryForTest();
  turn::ClearRunnerCache();

  // The type is written into the body and also used as the event name, so the two cannot differ.
  auto named = [](const char* type, json body) {
    body["type"] = type;
    return std::pair<std::string, json>(type, std::move(body));
  };
  auto start =
      named("message_start", {{"message",
                               {{"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"content", json::array()},
                                {"model", "claude-test"},
                                {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  auto finish = [&](const char* reason) {
    return std::vector<std::pair<std::string, json>>{
        named("message_delta",
              {{"delta", {{"stop_reason", reason}}}, {"usage", {{"output_tokens", 9}}}}),
        named("message_stop", json::object())};
  };
  backend_.Model().SetHandler([&](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    const std::string body = r.body;
    bool offers_tool = body.find(R"("name":"file_list")") != std::string::npos;
    // The request itself tells the steps apart: file_list offered without a result yet gets the
    // tool call, anything else gets the closing text. The searches rely on JSON written without
    // spaces after the colons.
    bool answered = body.find(R"("type":"tool_result")") != std::string::npos;
    std::vector<std::pair<std::string, json>> events = {start};
    if (offers_tool && !answered) {
      // Thinking is block 0 and the call is block 1. The call's arguments come in two fragments,
      // {"path":"." and then }, so they are valid JSON only once joined. The thinking text and its
      // signature arrive as separate deltas of the same block.
      for (auto e : std::vector<std::pair<std::string, json>>{
               named("content_block_start",
                     {{"index", 0},
                      {"content_block",
                       {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}),
               named("content_block_delta",
                     {{"index", 0},
                      {"delta", {{"type", "thinking_delta"}, {"thinking", "先看看目录"}}}}),
               named(
                   "content_block_delta",
                   {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}}),
               named("content_block_stop", {{"index", 0}}),
               named("content_block_start", {{"index", 1},
                                             {"content_block",
                                              {{"type", "tool_use"},
                                               {"id", "toolu_1"},
                                               {"name", "file_list"},
                                               {"input", json::object()}}}}),
               named(
                   "content_block_delta",
                   {{"index", 1},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"path":".")"}}}}),
               named("content_block_delta",
                     {{"index", 1},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "}"}}}}),
               named("content_block_stop", {{"index", 1}})}) {
        events.push_back(std::move(e));
      }
      for (auto& e : finish("tool_use")) events.push_back(std::move(e));
    } else {
      events.push_back(named("content_block_start",
                             {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
      events.push_back(
          named("content_block_delta",
                {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "目录看完了"}}}}));
      events.push_back(named("content_block_stop", {{"index", 0}}));
      for (auto& e : finish("end_turn")) events.push_back(std::move(e));
    }
    return FakeOpenAIServer::NamedStream(events);
  });

  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  std::string sid = "123e4567-e89b-12d3-a456-426614174120";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "看看工作区"}});
  auto frames = c.Until("processing_end");
  EXPECT_TRUE(hasType(frames, "tool_result"));
  EXPECT_EQ(partials(frames).empty(), false);

  // The request that carries the result replays the assistant turn before it.
  std::optional<json> replay;
  for (const auto& r : backend_.Model().Requests()) {
    EXPECT_EQ(r.Path(), "/v1/messages");
    EXPECT_EQ(r.Header("x-api-key"), "sk-ant");
    if (r.body.find(R"("type":"tool_result")") != std::string::npos) {
      replay = r.JSON();
      break;
    }
  }
  ASSERT_TRUE(replay) << "no request carried the tool result";
  const json& msgs = (*replay)["messages"];
  // The size stands for "no assistant message". With user, assistant, user the loop ends at 1, and
  // 2 < 3 holds; with no assistant message 3 + 1 < 3 fails, as it does when nothing follows the
  // assistant message.
  size_t at = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i]["role"] == "assistant") at = i;
  }
  ASSERT_LT(at + 1, msgs.size());
  const json& blocks = msgs[at]["content"];
  ASSERT_EQ(blocks.size(), 2u) << msgs[at].dump();
  // The signature must come back unchanged next to its thinking text, and the block must stand
  // before the call.
  EXPECT_EQ(blocks[0],
            (json{{"type", "thinking"}, {"thinking", "先看看目录"}, {"signature", "c2ln"}}));
  EXPECT_EQ(blocks[1]["type"], "tool_use");
  EXPECT_EQ(blocks[1]["id"], "toolu_1");
  EXPECT_EQ(blocks[1]["name"], "file_list");
  // An object is expected here, which shows that the two argument fragments were joined and parsed
  // before the call was sent back.
  EXPECT_EQ(blocks[1]["input"], (json{{"path", "."}}));
  const json& result = msgs[at + 1]["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
}

// A service that signs its tool calls and refuses any request that replays a
// call without its signature: the turn after a restart, rebuilt from the
// saved history, still sends the call as the service gave it.
TEST_F(LiveChat, ToolCallSignatureSurvivesAReloadedHistory) {
  // The value is compared as a whole with the extra_content of each replayed call, so the nesting
  // must survive the saved history as well as the string.
  const json sig = {{"google", {{"thought_signature", "c2lnLTE="}}}};
  backend_.Model().SetHandler([&](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    json body = r.JSON();
    bool answered = false;
    for (const auto& m : body.value("messages", json::array())) {
      answered |= m.value("role", "") == "tool";
      if (!m.contains("tool_calls")) continue;
      for (const auto& call : m["tool_calls"]) {
        // A call without extra_content yields null, which differs from the signature, so a missing
        // and a changed one are refused alike.
        if (call.value("extra_content", json()) != sig) {
          return FakeOpenAIServer::Error(400, "Function call is missing a thought_signature",
                                         "invalid_request_error");
        }
      }
    }
    const std::string text = testing::TurnText(body);
    // Only the first turn's text, with no tool result yet, gets the signed call. The second turn
    // has other text and is answered directly, but its history still has to pass the signature
    // check above.
    if (text == "看看工作区" && !answered &&
        r.body.find(R"("name":"file_list")") != std::string::npos) {
      json chunk = fo::ToolCallChunk(0, "call_sig", "file_list", R"({"path":"."})");
      chunk["choices"][0]["delta"]["tool_calls"][0]["extra_content"] = sig;
      return FakeOpenAIServer::Stream({chunk, fo::FinishChunk("tool_calls")});
    }
    return fo::StreamedReply(text == "看看工作区" ? "目录看完了" : "又看了一遍");
  });

  WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  const std::string sid = "123e4567-e89b-12d3-a456-426614174121";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "看看工作区"}});
  auto first = c.Until("processing_end");
  EXPECT_TRUE(hasType(first, "tool_result"));
  const std::string history = eventlog::SessionDir(sid) + "/history.jsonl";
  // The closing text must be in the file before the copy in memory is dropped, or the next turn
  // would load a history that lacks the end of the first.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto h = fs::ReadFile(history);
        return h && h->find("目录看完了") != std::string::npos;
      },
      kBacklogWait));
  EXPECT_NE(fs::ReadFile(history)->find(R"("thought_signature":"c2lnLTE=")"), std::string::npos);

  // As after a restart: the next turn reads the history from its file.
  eventlog::GlobalSessionHistoryManager().Remove(sid);
  turn::ClearRunnerCache();
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "再来"}});
  auto second = c.Until("processing_end");
  EXPECT_FALSE(hasType(second, "error")) << second.back().dump();
  auto got = partials(second);
  EXPECT_NE(std::find(got.begin(), got.end(), "又看了一遍"), got.end());
  bool replayed = false;
  for (const auto& r : backend_.Model().Requests()) {
    // Only requests of the second turn count. The first turn's own follow-up request also carries
    // the signature, and would make the check pass without a reload.
    if (testing::TurnText(r.JSON()) == "再来")
      replayed |= r.body.find("c2lnLTE=") != std::string::npos;
  }
  EXPECT_TRUE(replayed);
}

}  // namespace
}  // namespace vantrel::server
