/*
 * Runs the bot against a fake iLink server with queued replies and checks the poll loop, sending,
 * typing, text cutting and message decoding. BotTest logs in from a stored file, so no QR request
 * precedes what a test counts. For most loop tests start runs the bot on a second thread; the test
 * waits for a number of requests or a signal, and stop joins the thread before results are
 * compared. Pauses are recorded instead of slept unless a test brings its own sleep function.
 */
#include "channels/weixin/sdk/bot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "channels/weixin/sdk/weixin_test_dir.h"
#include "common/fs.h"
#include "testing/fake_ilink_server.h"

namespace vantrel::channels::weixin::sdk {
namespace {

using std::chrono::milliseconds;
using testing::FakeILinkServer;
using testing::ILinkReply;

// With type 2 sender and recipient swap, so from is the user in both cases and the token belongs
// to that user.
json wireText(const std::string& from, const std::string& token, const std::string& text,
              int type = 1) {
  return json{{"message_type", type},
              {"from_user_id", type == 1 ? from : "bot@im"},
              {"to_user_id", type == 1 ? "bot@im" : from},
              {"context_token", token},
              {"create_time_ms", 1700000000000},
              {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}

ILinkReply updates(json msgs, const std::string& cursor) {
  return {200, json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", cursor}}.dump()};
}

// run_result_ is written on runner_ and read after the join, so it needs no lock. sleeps_ does, as
// the loop may append while the test reads.
class BotTest : public WeixinTestDir {
 protected:
  // A bot logged in from a stored file that points at the fake.
  std::unique_ptr<Bot> loggedIn(BotOptions o = {}) {
    // Saved under the default path, so Login without force returns it and the fake has seen no
    // request when the test proper begins.
    EXPECT_TRUE(SaveCredentials({"bt-1", fake_.URL(), "bot@im", "owner@im", ""}, ""));
    o.log_level = "silent";
    o.qr_poll_interval = milliseconds(1);
    // This sleep returns at once, so back-off costs no time while the wanted durations stay
    // visible.
    if (!o.sleep) {
      o.sleep = [this](const Context&, milliseconds d) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        return true;
      };
    }
    auto bot = std::make_unique<Bot>(std::move(o));
    auto c = bot->Login({}, false);
    EXPECT_TRUE(c) << c.error().Message();
    return bot;
  }

  void start(Bot& bot) {
    // The bot is captured by reference and must outlive the thread, so stop has to run before the
    // bot goes.
    runner_ = std::thread([this, &bot] { run_result_ = bot.Run({}); });
  }
  void stop(Bot& bot) {
    bot.Stop();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(run_result_) << run_result_.error().Message();
  }

  std::vector<milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  FakeILinkServer fake_;
  std::mutex mu_;
  std::vector<milliseconds> sleeps_;
  std::thread runner_;
  Status run_result_;
};

TEST_F(BotTest, LongPollDeliversInOrderAndKeepsCursorAndTokens) {
  auto bot = loggedIn();
  std::vector<std::string> got;
  // got has no lock: the handler runs on the loop's thread and the test reads after stop has
  // joined it.
  bot->OnMessage([&](const IncomingMessage& m) { got.push_back(m.user_id + ":" + m.text); });
  // Of six entries three reach the handler. The type 2 message gives just its token, the bare
  // string isn't an object, and message_type "x" makes the int read throw; none of them may keep
  // "three" from arriving.
  json first = json::array({wireText("a@im", "ctx-a1", "one"), wireText("a@im", "ctx-a2", "two"),
                            wireText("b@im", "ctx-b", "sent by the bot", 2), "not a message",
                            json{{"message_type", "x"}}, wireText("c@im", "ctx-c", "three")});
  fake_.Push("getupdates", updates(first, "cursor-1"));
  fake_.Push("getupdates", updates(json::array(), ""));
  start(*bot);
  // The third poll proves that both queued replies were processed, as the loop polls again only
  // after the handlers return.
  ASSERT_TRUE(fake_.WaitForRequests("getupdates", 3));
  stop(*bot);
  EXPECT_EQ(got, (std::vector<std::string>{"a@im:one", "a@im:two", "c@im:three"}));
  auto polls = fake_.Requests("getupdates");
  EXPECT_EQ(json::parse(polls[0].body)["get_updates_buf"], "");
  EXPECT_EQ(json::parse(polls[1].body)["get_updates_buf"], "cursor-1");
  EXPECT_EQ(json::parse(polls[2].body)["get_updates_buf"], "cursor-1");  // empty kept it

  // The bot's own message gave b@im a token; a@im has its latest.
  ASSERT_TRUE(bot->Send({}, "b@im", "hi b"));
  ASSERT_TRUE(bot->Send({}, "a@im", "hi a"));
  auto sent = fake_.Requests("sendmessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body)["msg"]["context_token"], "ctx-b");
  EXPECT_EQ(json::parse(sent[1].body)["msg"]["context_token"], "ctx-a2");
  auto none = bot->Send({}, "nobody@im", "hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no context_token for user nobody@im");
  EXPECT_TRUE(fake_.Violations().empty());
}

TEST_F(BotTest, FailedPollsBackOffAndASuccessStartsAgain) {
  // The sleep function needs the bot but is built before it, so the pointer is filled in after
  // loggedIn.
  std::atomic<Bot*> self{nullptr};
  BotOptions o;
  int errors = 0;
  o.on_error = [&](const Error&) { ++errors; };
  o.sleep = [&](const Context&, milliseconds d) {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    // Ends Run from inside the seventh pause. The lock held here is the fixture's mu_, not the
    // bot's, so Stop can take its own.
    if (sleeps_.size() == 7) self.load()->Stop();
    return true;
  };
  auto bot = loggedIn(o);
  self = bot.get();
  for (int i = 0; i < 5; ++i) fake_.Push("getupdates", {500, "down"});
  fake_.Push("getupdates", updates(json::array(), ""));
  for (int i = 0; i < 2; ++i) fake_.Push("getupdates", {502, "down"});
  ASSERT_TRUE(bot->Run({}));
  using ms = milliseconds;
  // Five failures double the pause up to the cap of 10 seconds; the good reply resets it, and two
  // more failures start from 1000 ms again.
  EXPECT_EQ(sleeps(), (std::vector<ms>{ms(1000), ms(2000), ms(4000), ms(8000), ms(10000), ms(1000),
                                       ms(2000)}));
  EXPECT_EQ(errors, 7);
}

TEST_F(BotTest, SessionExpiryClearsStateAndLogsInAgainWithoutBackoff) {
  BotOptions o;
  // 99 can't come from an empty sleep list, so the check for 0 below also proves that on_qr_url
  // ran.
  size_t sleeps_at_qr = 99;
  o.on_qr_url = [&](const std::string&) { sleeps_at_qr = sleeps().size(); };
  auto bot = loggedIn(o);
  fake_.Push("getupdates", updates(json::array({wireText("a@im", "ctx-a", "hello")}), "cursor-1"));
  // The loop takes this reply as an expired session. The confirmation queued next then ends the
  // new login at its first status poll.
  fake_.Push("getupdates", {200, R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})"});
  fake_.Push("get_qrcode_status",
             {200, R"({"status":"confirmed","bot_token":"bt-2","ilink_bot_id":"bot@im",)"
                   R"("ilink_user_id":"owner@im"})"});
  start(*bot);
  ASSERT_TRUE(fake_.WaitForRequests("getupdates", 3));
  stop(*bot);
  EXPECT_EQ(sleeps_at_qr, 0u);
  EXPECT_TRUE(sleeps().empty());
  auto polls = fake_.Requests("getupdates");
  EXPECT_EQ(polls[1].headers.at("authorization"), "Bearer bt-1");
  EXPECT_EQ(polls[2].headers.at("authorization"), "Bearer bt-2");
  EXPECT_EQ(json::parse(polls[2].body)["get_updates_buf"], "");  // cursor reset
  auto stored = LoadCredentials("");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token, "bt-2");
  // The first batch had given a@im the token ctx-a, so without the clearing this Send would go
  // out.
  auto send = bot->Send({}, "a@im", "still there?");
  ASSERT_FALSE(send);  // tokens were forgotten
  EXPECT_EQ(send.error().Message(), "no context_token for user a@im");
}

TEST_F(BotTest, StopDuringBackoffReturnsAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false;
  BotOptions o;
  // Sleeps on the real context, so the test shows that Stop cuts a pause short, and flags the
  // moment before the pause begins.
  o.sleep = [&](const Context& ctx, milliseconds) {
    {
      std::lock_guard lock(m);
      sleeping = true;
    }
    cv.notify_all();
    // Far longer than any test may wait: only Stop can end it.
    return ctx.SleepFor(std::chrono::hours(1));
  };
  auto bot = loggedIn(o);
  fake_.Push("getupdates", {500, "down"});
  start(*bot);
  {
    std::unique_lock lock(m);
    // Stop must not come before the loop has reached its back-off. The predicate covers a
    // notification sent before this wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sleeping; }));
  }
  stop(*bot);
}

TEST_F(BotTest, RunAndSendNeedALogin) {
  Bot bot(BotOptions{});
  auto r = bot.Run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not logged in; call Login() first");
  // The message brings its own token, so the missing login is what makes Reply fail.
  IncomingMessage m;
  m.user_id = "u";
  m.context_token = "t";
  auto s = bot.Reply({}, m, "hi");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "not logged in; call Login() first");
}

TEST(ChunkText, CutsAtSeparatorsPastTheThresholdAndAtCharacterStarts) {
  auto sizes = [](const std::vector<std::string>& pieces) {
    std::vector<size_t> out;
    for (const auto& p : pieces) out.push_back(p.size());
    return out;
  };
  std::string para = std::string(1500, 'a') + "\n\n" + std::string(998, 'b');
  // The break at 500 isn't past the threshold of 600, so this text of 2500 bytes is cut hard at
  // 2000.
  std::string line = std::string(500, 'a') + "\n" + std::string(1999, 'b');
  // 3000 bytes in all. Byte 2000 lies inside the 667th character, so the cut moves back to 666
  // times 3, which is 1998.
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "\u4e2d";  // 3 bytes each
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"empty", "", {0}},
      {"at the limit", std::string(2000, 'x'), {2000}},
      {"one past", std::string(2001, 'x'), {2000, 1}},
      {"paragraph break at 1500", para, {1502, 998}},
      {"line break before the threshold", line, {2000, 500}},
      {"blank past the threshold",
       std::string(1800, 'a') + " " + std::string(400, 'b'),
       {1801, 400}},
      {"multi-byte characters", chinese, {1998, 1002}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = ChunkText(c.text);
    EXPECT_EQ(sizes(pieces), c.sizes);
    // Cutting may neither drop nor add a byte, separators included.
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, c.text);
  }
  EXPECT_EQ(ChunkText(para)[0].substr(1500), "\n\n");
}

TEST_F(BotTest, LongTextGoesInPiecesAndAFailedPieceStopsTheRest) {
  auto bot = loggedIn();
  IncomingMessage m;
  m.user_id = "a@im";
  m.context_token = "ctx-a";
  // Also stores ctx-a, which the Send further down relies on.
  ASSERT_TRUE(bot->Reply({}, m, std::string(2001, 'x')));
  auto sent = fake_.Requests("sendmessage");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    auto msg = json::parse(s.body)["msg"];
    EXPECT_EQ(msg["to_user_id"], "a@im");
    EXPECT_EQ(msg["context_token"], "ctx-a");
  }
  EXPECT_EQ(json::parse(sent[1].body)["msg"]["item_list"][0]["text_item"]["text"], "x");

  fake_.Push("sendmessage", {200, R"({"ret":-2,"errmsg":"too fast"})"});
  auto r = bot->Send({}, "a@im", std::string(4500, 'y'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ilink api: too fast (http=200, errcode=-2)");
  // Two from the Reply plus one: 4500 bytes make three pieces, but the first is refused and the
  // rest stay unsent.
  EXPECT_EQ(fake_.Requests("sendmessage").size(), 3u);
}

TEST_F(BotTest, TypingAsksForATicketFirst) {
  auto bot = loggedIn();
  EXPECT_TRUE(bot->StopTyping({}, "a@im"));  // no token: nothing to stop
  auto no_token = bot->SendTyping({}, "a@im");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().Message(), "no context_token for user a@im");
  // Both calls ended before getconfig was asked.
  EXPECT_TRUE(fake_.Requests().empty());

  IncomingMessage m;
  m.user_id = "a@im";
  m.context_token = "ctx-a";
  ASSERT_TRUE(bot->Reply({}, m, "hello"));
  fake_.Push("getconfig", {200, R"({"ret":0,"typing_ticket":"tk"})"});
  ASSERT_TRUE(bot->SendTyping({}, "a@im"));
  fake_.Push("getconfig", {200, R"({"ret":0})"});
  ASSERT_TRUE(bot->StopTyping({}, "a@im"));  // no ticket: nothing sent
  // The one request comes from SendTyping, hence status 1 below.
  auto typing = fake_.Requests("sendtyping");
  ASSERT_EQ(typing.size(), 1u);
  auto body = json::parse(typing[0].body);
  EXPECT_EQ(body["typing_ticket"], "tk");
  EXPECT_EQ(body["status"], 1);
  EXPECT_EQ(json::parse(fake_.Requests("getconfig")[0].body)["context_token"], "ctx-a");
}

TEST(ParseMessage, TypeFromTheFirstItemAndOneLinePerItem) {
  // The last item has type 1 but holds a quotation and no text_item, so five items give four
  // lines. The empty voice text shows as [voice].
  json wire = json::parse(R"({
    "message_type": 1, "from_user_id": "a@im", "context_token": "t", "create_time_ms": 1500,
    "item_list": [
      {"type": 2, "image_item": {"url": "https://img", "aeskey": "k",
                                 "media": {"encrypt_query_param": "p"}}},
      {"type": 1, "text_item": {"text": "look"}},
      {"type": 4, "file_item": {"file_name": "a.pdf", "len": "12"}},
      {"type": 3, "voice_item": {"text": ""}},
      {"type": 1, "ref_msg": {"title": "quoted",
                              "message_item": {"type": 1, "text_item": {"text": "older"}}}}
    ]})");
  auto m = ParseMessage(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "image");
  EXPECT_EQ(m->text, "https://img\nlook\na.pdf\n[voice]");
  ASSERT_EQ(m->images.size(), 1u);
  ASSERT_TRUE(m->images[0].media);
  EXPECT_EQ(m->images[0].media->encrypt_query_param, "p");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].size, 12);
  ASSERT_TRUE(m->quoted);
  EXPECT_EQ(m->quoted->title, "quoted");
  EXPECT_EQ(m->quoted->text, "older");
  EXPECT_EQ(m->timestamp.time_since_epoch(), milliseconds(1500));
  wire["message_type"] = 2;
  EXPECT_FALSE(ParseMessage(wire));
}

}  // namespace
}  // namespace vantrel::channels::weixin::sdk
