// The QQ channel against the fake token service, open API and gateway on
// loopback.
#include "channels/qq/qq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/fake_qq.h"
#include "testing/proxy_env.h"
#include "testing/tinyproxy.h"
#include "testing/wait.h"

namespace vantrel::channels::qq {
namespace {

using namespace std::chrono_literals;
using testing::FakeQQ;
using testing::WaitFor;

// One handler call as Recorder saw it. channel_name is read back from the context, which shows
// whether onMessage labelled it.
struct Delivery {
  std::string chat_id;
  std::string sender;
  Message msg;
  bool is_group;
  std::string channel_name;
};

// Collects what the channel hands on. The handler runs on the channel's tasks while the test
// polls, so both sides go through mu_. The handler holds a bare pointer to the recorder, which
// must therefore outlive the channel; in QQTest it is a fixture member and the channels are locals
// of the test.
class Recorder {
 public:
  MessageHandler Handler() {
    return [this](const Context& ctx, const std::string& chat, const std::string& sender,
                  const Message& msg, bool group) {
      std::lock_guard lock(mu_);
      got_.push_back({chat, sender, msg, group, ChannelNameOf(ctx)});
    };
  }
  // Returns a copy, so a test can walk the list while further deliveries come in.
  std::vector<Delivery> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Compares the whole content after the channel has trimmed it, so "  hello  " is counted as
  // "hello".
  int Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(
        got_.begin(), got_.end(), [&](const Delivery& d) { return d.msg.Content == text; }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> got_;
};

// A clock the test moves by hand; it counts the timer's waits on it.
class ManualClock : public ChannelClock {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Both counters change under the lock that the wait releases, so a test that sees Waiting() at 1
  // knows the deadline t is already fixed and a following Advance counts towards it.
  bool SleepUntil(const Context& ctx, Clock::time_point t) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    ++waiting_;
    // This overload returns the condition's last value: true when the time was reached, false when
    // the context's stop token ended the wait first. It exists only on condition_variable_any,
    // hence that type.
    bool reached = cv_.wait(lock, ctx.StopToken(), [&] { return now_ >= t; });
    --waiting_;
    return reached;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    // Wakes every waiter, and each checks its own deadline again, so a small step leaves the later
    // ones asleep.
    cv_.notify_all();
  }
  // Waits begun so far, and those not yet over.
  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Starts at the real time but moves only through Advance, so only differences between readings
  // mean anything.
  Clock::time_point now_ = Clock::now();
  int sleeps_ = 0, waiting_ = 0;
};

// Builds a private message event. The author is given under both keys that firstOf may read, and
// the first of them, "id", is the one used.
json c2c(const std::string& id, const std::string& author, const std::string& content) {
  return json{{"id", id},
              {"content", content},
              {"author", {{"id", author}, {"user_openid", author}}},
              {"timestamp", "2026-01-01T00:00:00+08:00"}};
}
// The group counterpart of c2c, with the group named under both group_id and group_openid;
// onMessage takes group_id first.
json groupAt(const std::string& id, const std::string& author, const std::string& group,
             const std::string& content) {
  return json{{"id", id},
              {"content", content},
              {"group_id", group},
              {"group_openid", group},
              {"author", {{"id", author}, {"member_openid", author}}}};
}

// Gives each test its own application directory, with the log written to a file, a recorder, and a
// clock that stands still until moved. Senders u1 and u2 are admitted, so u9 serves as the
// stranger throughout.
class QQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("qq", {.log_to_file = true}));
    allow("u1,u2");
  }
  // Changes the stored configuration, not the settings a channel was built with. The channel asks
  // SenderAllowed for each message, so a new list also applies to a session already running.
  void allow(const std::string& list) {
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      c.Channels.QQ.Enabled = true;
      c.Channels.QQ.AllowFrom = list;
      return Ok();
    }));
  }
  // Points the channel at the fake's addresses and cuts the reconnect delay from its default of
  // one second to 10 ms, so tests that wait for a second session stay short.
  static ChannelConfig settings(FakeQQ& fake, std::map<std::string, std::string> extra = {}) {
    ChannelConfig cfg{true,
                      {{"app_id", FakeQQ::kAppID},
                       {"app_secret", FakeQQ::kAppSecret},
                       {"api_base", fake.APIBase()},
                       {"token_url", fake.TokenURL()},
                       {"ca_file", fake.CAFile()},
                       {"reconnect_delay_ms", "10"}}};
    // Extras are written last and replace a default of the same key, as the wrong app_secret and
    // the foreign ca_file do.
    for (auto& [k, v] : extra) cfg.Extra[k] = v;
    return cfg;
  }
  std::shared_ptr<QQChannel> make(FakeQQ& fake, std::map<std::string, std::string> extra = {}) {
    auto ch = NewChannel(settings(fake, std::move(extra)), rec_.Handler());
    EXPECT_TRUE(ch);
    auto qq = std::static_pointer_cast<QQChannel>(*ch);
    // The clock has to be swapped before Start, because open copies the pointer into the cleanup
    // task.
    qq->SetClock(clock_);
    return qq;
  }
  // Starts and waits until the gateway said ready.
  std::shared_ptr<QQChannel> started(FakeQQ& fake, std::map<std::string, std::string> extra = {}) {
    auto ch = make(fake, std::move(extra));
    EXPECT_TRUE(ch->Start(Context::Background()));
    // Start returns once the connection is made, but READY comes later, after hello and identify.
    // Without this wait a test could dispatch to a session that is not yet identified.
    EXPECT_TRUE(WaitFor([&] { return fake.Ready() >= 1; }));
    return ch;
  }
  // Gives the empty string when the log file can't be opened, so a check that text is absent means
  // something only beside one that finds text.
  std::string logText() const {
    std::ifstream in(app_.Path() + "/log/vantrel.log");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  testing::TempAppDir app_;
  Recorder rec_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Pins down the order of evidence: a file name decides even against the URL, case is ignored, and
// an unlisted ending or none at all gives a plain file. The URL with "?x=1" shows that a query
// after the extension hides it.
TEST(QQHelpers, AttachmentTypesAndFileTypes) {
  struct TypeCase {
    std::string url, name;
    MessageType want;
  };
  for (const auto& c : std::vector<TypeCase>{
           {"https://cdn/a.mp4", "PIC.JPEG", MessageType::kImage},  // the name wins
           {"https://cdn/x.BMP", "", MessageType::kImage},          // else the URL
           {"", "note.silk", MessageType::kVoice},
           {"", "v.amr", MessageType::kVoice},
           {"", "clip.MOV", MessageType::kVideo},
           {"https://cdn/a.png", "a.doc", MessageType::kFile},
           {"https://cdn/a.png?x=1", "", MessageType::kFile},
           {"", "", MessageType::kFile},
       }) {
    EXPECT_EQ(guessAttachmentType(c.url, c.name), c.want) << c.url << " " << c.name;
  }
  struct FileCase {
    MessageType type;
    int want;
  };
  for (const auto& c : std::vector<FileCase>{{MessageType::kImage, 1},
                                             {MessageType::kVideo, 2},
                                             {MessageType::kVoice, 3},
                                             {MessageType::kFile, 1},
                                             {MessageType::kText, 1}}) {
    EXPECT_EQ(qqFileType(c.type), c.want) << static_cast<int>(c.type);
  }
  // The first entry is typed by its file name, since its URL has no ending. The second has no file
  // name, so its URL's .wav makes it a voice message. content_type plays no part.
  auto atts = extractAttachments(
      json{{"attachments",
            json::array({{{"url", "https://cdn/1"}, {"filename", "a.gif"}, {"content_type", "x"}},
                         {{"url", "https://cdn/2.wav"}}})}});
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].Type, MessageType::kImage);
  EXPECT_EQ(atts[0].URL, "https://cdn/1");
  EXPECT_EQ(atts[0].FileName, "a.gif");
  EXPECT_EQ(atts[1].Type, MessageType::kVoice);
  EXPECT_TRUE(extractAttachments(json{{"content", "x"}}).empty());
}

TEST(QQHelpers, OnlyExactlyTrueSelectsTheSandbox) {
  struct Case {
    std::string sandbox;
    bool want_sandbox;
  };
  for (const auto& c : std::vector<Case>{{"true", true},
                                         {"True", false},
                                         {"TRUE", false},
                                         {"false", false},
                                         {"", false},
                                         {"1", false}}) {
    // A null handler is enough here: the base address is chosen in the constructor, and the
    // channel is never started.
    auto ch = NewChannel({true, {{"sandbox", c.sandbox}}}, nullptr);
    ASSERT_TRUE(ch);
    auto qq = std::static_pointer_cast<QQChannel>(*ch);
    EXPECT_EQ(qq->APIBase(), c.want_sandbox ? kDefaultSandboxAPIBase : kDefaultAPIBase)
        << c.sandbox;
    // The configured bases are kept apart the same way.
    ch = NewChannel({true,
                     {{"sandbox", c.sandbox},
                      {"api_base", "http://127.0.0.1:1/prod"},
                      {"sandbox_api_base", "http://127.0.0.1:1/sandbox/"}}},
                    nullptr);
    // The sandbox base was given with a trailing slash and must come back without it, while the
    // production base is unchanged.
    EXPECT_EQ(std::static_pointer_cast<QQChannel>(*ch)->APIBase(),
              c.want_sandbox ? "http://127.0.0.1:1/sandbox" : "http://127.0.0.1:1/prod")
        << c.sandbox;
  }
}

// Sends seven events, of which four are delivered: the repeated m1, the stranger's m3 and the
// blank m4 are dropped. It then checks which message a group reply refers to and how long an id is
// remembered.
TEST_F(QQTest, SessionOverTLSDeliversPrivateAndGroupMessagesOnce) {
  FakeQQ fake({.tls = true, .heartbeat_interval_ms = 500});
  auto ch = started(fake);
  EXPECT_TRUE(ch->IsRunning());
  // One fetch serves the gateway lookup, the dial and the identify, because the token is cached
  // after the first call.
  EXPECT_EQ(fake.TokenFetches(), 1);
  EXPECT_EQ(fake.GatewayLookups(), 1);
  auto ids = fake.Identifies();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]["token"], "QQBot tok-1");
  EXPECT_EQ(ids[0]["intents"], 1 << 25);
  EXPECT_TRUE(WaitFor([&] { return fake.Heartbeats() >= 2; }));

  // Has no text and an empty file name, so it passes the blank check only through its attachment,
  // and its type comes from the .png of the URL.
  json image = c2c("m5", "u2", "");
  image["attachments"] = json::array({{{"url", "https://cdn/p.png"}, {"filename", ""}}});
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m1", "u1", "  hello  "));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m1", "u1", "hello"));  // delivered again
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", groupAt("m2", "u2", "g7", " group hi"));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m3", "u9", "stranger"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", groupAt("m4", "u1", "g7", "   "));  // blanks only
  fake.Dispatch("C2C_MESSAGE_CREATE", image);
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m6", "u1", "last"));
  // Deliveries run on tasks, so "last" may be recorded before an earlier message. Waiting for the
  // count of four as well keeps the comparison below from running too soon.
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("last") == 1 && rec_.Got().size() >= 4; }));

  struct Want {
    std::string content, chat, sender;
    bool group;
    MessageType type;
  };
  std::vector<Want> wants = {{"hello", "c2c:u1", "u1", false, MessageType::kText},
                             {"group hi", "group:g7", "u2", true, MessageType::kText},
                             {"", "c2c:u2", "u2", false, MessageType::kImage},
                             {"last", "c2c:u1", "u1", false, MessageType::kText}};
  auto got = rec_.Got();
  EXPECT_EQ(got.size(), wants.size());
  for (const Want& w : wants) {
    // Looks deliveries up by content and chat, not by position, because messages of different
    // chats may finish in either order.
    auto it = std::find_if(got.begin(), got.end(), [&](const Delivery& d) {
      return d.msg.Content == w.content && d.chat_id == w.chat;
    });
    ASSERT_NE(it, got.end()) << w.content;
    EXPECT_EQ(it->sender, w.sender);
    EXPECT_EQ(it->is_group, w.group);
    EXPECT_EQ(it->msg.Type, w.type);
    EXPECT_EQ(it->channel_name, "qq");
  }

  // The blank group message is remembered as the one a reply refers to.
  ASSERT_TRUE(ch->Send(Context::Background(), "group:g7", {.Content = "to the group"}));
  auto posts = fake.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].scope, "groups");
  EXPECT_EQ(posts[0].target, "g7");
  EXPECT_EQ(posts[0].body["msg_id"], "m4");
  EXPECT_EQ(posts[0].body["msg_seq"], 1);

  // Within five minutes an id counts as seen; once pruned it is new again.
  clock_->Advance(4min);
  ch->cleanupSeen();
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m1", "u1", "hello"));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m7", "u1", "marker"));
  // m7 follows the repeated m1 on the same session, so its delivery shows that the repeat has
  // already been judged.
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("marker") == 1; }));
  EXPECT_EQ(rec_.Count("hello"), 1);
  // Now six minutes after the first m1, which is over the limit of five. The repeat at four
  // minutes did not renew the time; had it done so, the id would be two minutes old and stay.
  clock_->Advance(2min);
  ch->cleanupSeen();
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("m1", "u1", "hello"));
  EXPECT_TRUE(WaitFor([&] { return rec_.Count("hello") == 2; }));
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

TEST_F(QQTest, UnlistedSendersAndAnEmptyListStartNothing) {
  FakeQQ fake;
  auto ch = started(fake);
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("a1", "u9", "stranger"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", groupAt("a2", "u9", "g1", "stranger in a group"));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("a3", "u1", "marker"));
  // The marker is sent last, and once it is delivered both strangers' messages have been through
  // the sender check, so the zero counts below are not just early.
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("marker") == 1; }));
  EXPECT_EQ(rec_.Count("stranger"), 0);
  EXPECT_EQ(rec_.Count("stranger in a group"), 0);

  // An empty list admits nobody. The gateway's request for a new session,
  // sent after the messages, marks when they were judged: frames are handled
  // in order.
  allow("");
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("a4", "u1", "nobody"));
  fake.Dispatch("GROUP_AT_MESSAGE_CREATE", groupAt("a5", "u2", "g1", "nobody"));
  fake.SendRaw(R"({"op":7})");
  // A second READY can only follow the reconnect that op 7 asked for, and that frame came after
  // both messages.
  ASSERT_TRUE(WaitFor([&] { return fake.Ready() >= 2; }));
  EXPECT_EQ(rec_.Count("nobody"), 0);
  // Refused messages left no chat behind: a reply has no message to refer to.
  ASSERT_TRUE(ch->Send(Context::Background(), "group:g1", {.Content = "x"}));
  // Send makes a new state for the chat, with an empty msg_id. An id of a2 or a5 here would mean
  // that a refused message had reached updateState.
  EXPECT_EQ(fake.Posts().back().body["msg_id"], "");
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

// Follows the numbering of one chat: r1 and r2 are 1 and 2 for in1, the arrival of in2 starts
// again so r3 is 1, and the image with text takes 2 for the file and 3 for the text. Other chats
// count on their own.
TEST_F(QQTest, RepliesCarrySequencesAndTheInboundID) {
  FakeQQ fake;
  auto ch = started(fake);
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("in1", "u1", "first"));
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("first") == 1; }));
  auto bg = Context::Background();
  ASSERT_TRUE(ch->Send(bg, "c2c:u1", {.Content = "r1"}));
  ASSERT_TRUE(ch->Send(bg, "c2c:u1", {.Content = "r2"}));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("in2", "u1", "second"));
  // The delivery has to be seen before r3 is sent, since it shows that updateState has already
  // stored in2 and reset the count.
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("second") == 1; }));
  ASSERT_TRUE(ch->Send(bg, "c2c:u1", {.Content = "r3"}));
  // An image with text: the rich-media post, then the text, one sequence on.
  ASSERT_TRUE(ch->Send(bg, "c2c:u1",
                       {.Type = MessageType::kImage,
                        .Content = "see",
                        .Attachments = {{MessageType::kImage, "https://cdn/a.png", "a.png"}}}));
  // A file alone: rich media of type 1 and no text post.
  ASSERT_TRUE(ch->Send(bg, "group:g2",
                       {.Type = MessageType::kFile,
                        .Attachments = {{MessageType::kFile, "https://cdn/d.pdf", "d.pdf"}}}));
  // Text ignores attachments; a bare id is a user.
  ASSERT_TRUE(ch->Send(bg, "u2",
                       {.Type = MessageType::kText,
                        .Content = "bare",
                        .Attachments = {{MessageType::kImage, "https://cdn/b.png", "b.png"}}}));
  // An id that would change the request path is refused.
  EXPECT_FALSE(ch->Send(bg, "c2c:../../gateway", {.Content = "x"}));

  struct Want {
    std::string scope, target, kind, content, msg_id;
    int seq;
    int file_type;  // 0: a text post
  };
  std::vector<Want> wants = {
      {"users", "u1", "messages", "r1", "in1", 1, 0},
      {"users", "u1", "messages", "r2", "in1", 2, 0},
      {"users", "u1", "messages", "r3", "in2", 1, 0},
      {"users", "u1", "files", "", "", 2, 1},
      {"users", "u1", "messages", "see", "in2", 3, 0},
      {"groups", "g2", "files", "", "", 1, 1},
      {"users", "u2", "messages", "bare", "", 1, 0},
  };
  auto posts = fake.Posts();
  // Equal sizes also show that the refused id produced no post at all.
  ASSERT_EQ(posts.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    const auto& p = posts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.scope, w.scope);
    EXPECT_EQ(p.target, w.target);
    EXPECT_EQ(p.kind, w.kind);
    EXPECT_EQ(p.body["msg_seq"], w.seq);
    EXPECT_EQ(p.authorization, "QQBot tok-1");
    if (w.file_type == 0) {
      EXPECT_EQ(p.body["content"], w.content);
      EXPECT_EQ(p.body["msg_type"], 0);
      EXPECT_EQ(p.body["msg_id"], w.msg_id);
    } else {
      EXPECT_EQ(p.body["file_type"], w.file_type);
      EXPECT_EQ(p.body["srv_send_msg"], true);
      EXPECT_TRUE(p.body["url"].get<std::string>().rfind("https://cdn/", 0) == 0);
    }
  }

  // A chat silent for over thirty minutes is pruned: a reply refers to nothing.
  clock_->Advance(29min);
  // The chat's last inbound message is 29 minutes old, within the limit of thirty, so the state
  // stays and "kept" takes 4, the number after the text that went with the image.
  ch->cleanupSeen();
  ASSERT_TRUE(ch->Send(bg, "c2c:u1", {.Content = "kept"}));
  EXPECT_EQ(fake.Posts().back().body["msg_id"], "in2");
  EXPECT_EQ(fake.Posts().back().body["msg_seq"], 4);
  clock_->Advance(2min);
  // Now 31 minutes have passed since in2. Sending "kept" did not renew last_seen, so the state
  // goes, and the next Send starts a new one at 1 with no message id.
  ch->cleanupSeen();
  ASSERT_TRUE(ch->Send(bg, "c2c:u1", {.Content = "pruned"}));
  EXPECT_EQ(fake.Posts().back().body["msg_id"], "");
  EXPECT_EQ(fake.Posts().back().body["msg_seq"], 1);
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

// With a life of 120 s the margin is 60 s, both by kTokenMargin and by half the life, so the token
// is used while less than 60 s have passed on the clock since its fetch.
TEST_F(QQTest, TheTokenIsFetchedAgainBeforeItExpires) {
  // Two minutes of life: used for one, fetched again after.
  FakeQQ fake({.token_lifetime = "120"});
  auto ch = started(fake);
  auto bg = Context::Background();
  ASSERT_TRUE(ch->Send(bg, "u1", {.Content = "a"}));
  clock_->Advance(59s);
  // At 59 s the first token is still good, so no second fetch happens.
  ASSERT_TRUE(ch->Send(bg, "u1", {.Content = "b"}));
  EXPECT_EQ(fake.TokenFetches(), 1);
  clock_->Advance(2s);
  // At 61 s the token is past its 60 s of use, so this Send fetches tok-2 before it posts.
  ASSERT_TRUE(ch->Send(bg, "u1", {.Content = "c"}));
  EXPECT_EQ(fake.TokenFetches(), 2);
  auto posts = fake.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].authorization, "QQBot tok-1");
  EXPECT_EQ(posts[2].authorization, "QQBot tok-2");
  ASSERT_TRUE(ch->Stop(bg));
}

TEST_F(QQTest, BadCredentialsFailStartWithoutTheSecret) {
  FakeQQ fake;
  auto ch = make(fake, {{"app_secret", "wrong-secret-value"}});
  auto st = ch->Start(Context::Background());
  ASSERT_FALSE(st);
  // The status text of the token reply is part of the error, which tells the operator why the
  // start failed.
  EXPECT_NE(st.error().Message().find("401"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("wrong-secret-value"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(ch->IsRunning());
  // open returns at the failed token call, so the gateway is neither looked up nor dialed.
  EXPECT_EQ(fake.GatewayConnections(), 0u);

  // Nor does a good start log it.
  auto good = started(fake);
  ASSERT_TRUE(good->Stop(Context::Background()));
  std::string log = logText();
  // Shows that the log was written and read, without which the two searches for secrets below
  // would pass on an empty text.
  EXPECT_NE(log.find("[qq] QQ bot started (appID=1024, sandbox=false)"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-secret-value"), std::string::npos);
  EXPECT_EQ(log.find(FakeQQ::kAppSecret), std::string::npos);
}

TEST_F(QQTest, StopEndsTheSessionAndARestartRunsOncePerMessage) {
  FakeQQ fake;
  auto ch = started(fake);
  ASSERT_TRUE(ch->Stop(Context::Background()));
  EXPECT_FALSE(ch->IsRunning());
  EXPECT_TRUE(WaitFor([&] { return !fake.Connected(); }));
  // The client closes the session itself, once, with 1000, the WebSocket code for a normal
  // closure.
  EXPECT_EQ(fake.ClientCloses(), std::vector<int>{1000});
  EXPECT_TRUE(ch->Stop(Context::Background()));  // twice is harmless

  ASSERT_TRUE(ch->Start(Context::Background()));
  // Exactly two: one READY for each start. A session left over from before the stop could show up
  // as a third.
  ASSERT_TRUE(WaitFor([&] { return fake.Ready() == 2; }));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("x1", "u1", "once"));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("x2", "u1", "marker"));
  // Each message is handed on by a task of its own, in no fixed order.
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("marker") == 1 && rec_.Count("once") >= 1; }));
  // Were the old session still attached, it could hand the same event on a second time.
  EXPECT_EQ(rec_.Count("once"), 1);
  EXPECT_EQ(fake.GatewayConnections(), 2u);
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

// Takes three ways a gateway can go wrong, each with its own fake: no hello, heartbeats without an
// answer, and a close for bad authentication. The first two lead to a new connection and the last
// ends the channel.
TEST_F(QQTest, SilentGatewaysAndAuthenticationClosesAreBounded) {
  {
    // No hello: each session is dropped after the bound and tried again.
    FakeQQ fake({.send_hello = false});
    auto ch = make(fake, {{"hello_timeout_ms", "50"}});
    // Start succeeds although no hello ever comes, since it waits only for the connection; the 50
    // ms limit is applied by the running session.
    ASSERT_TRUE(ch->Start(Context::Background()));
    EXPECT_TRUE(WaitFor([&] { return fake.GatewayConnections() >= 2; }));
    // Identify is the answer to hello, so without one no token goes out over the gateway.
    EXPECT_TRUE(fake.Identifies().empty());
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
  {
    // Heartbeats never acknowledged: the session is replaced.
    FakeQQ fake({.ack_heartbeats = false, .heartbeat_interval_ms = 100});
    auto ch = started(fake);
    EXPECT_TRUE(WaitFor([&] { return fake.Ready() >= 2; }));
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
  {
    // An authentication close ends the channel without reconnecting.
    FakeQQ fake;
    auto ch = started(fake);
    // Text that is not JSON and an op that OnPayload doesn't know are both passed over; the single
    // connection checked below shows that neither made the session reconnect.
    fake.SendRaw("not json");
    fake.SendRaw(R"({"op":99})");
    // 4004 is in the auth_closes list that open sets, so the session gives up instead of trying
    // again with the same credentials.
    fake.EndSession(4004);
    EXPECT_TRUE(WaitFor([&] { return !ch->IsRunning(); }));
    EXPECT_EQ(fake.GatewayConnections(), 1u);
    // Stopped by itself, it can be started again.
    ASSERT_TRUE(ch->Start(Context::Background()));
    EXPECT_TRUE(WaitFor([&] { return fake.Ready() == 2; }));
    EXPECT_TRUE(ch->IsRunning());
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
}

TEST_F(QQTest, TheCleanupTimerGoesByTheChannelClockAndEndsWithStop) {
  FakeQQ fake;
  auto ch = started(fake);
  // The timer must already be waiting when the clock is moved. Its deadline is the time of the
  // call plus two minutes, so a wait begun after the jump would lie two minutes beyond it and no
  // pass would come.
  ASSERT_TRUE(WaitFor([&] { return clock_->Waiting() == 1; }));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("t1", "u1", "hello"));
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("hello") == 1; }));

  // Past the timer's two minutes and the five minutes an id is kept: the
  // timer's own pass forgets the id (its next wait shows the pass is over).
  int sleeps = clock_->Sleeps();
  clock_->Advance(6min);
  // A higher count means that the loop has come round to a new wait, which happens only after
  // cleanupSeen has returned.
  ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() > sleeps && clock_->Waiting() == 1; }));
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("t1", "u1", "hello"));
  // The second delivery proves that t1 was forgotten by the timer, since this test never calls
  // cleanupSeen itself.
  EXPECT_TRUE(WaitFor([&] { return rec_.Count("hello") == 2; }));

  // Stop ends the timer: nothing waits on the clock, and moving it wakes no pass.
  ASSERT_TRUE(ch->Stop(Context::Background()));
  // Checked at once and without WaitFor, so Stop has to return only after the cleanup task has
  // left its wait.
  EXPECT_EQ(clock_->Waiting(), 0);
  sleeps = clock_->Sleeps();
  clock_->Advance(10min);
  // Even ten minutes, five times the cleanup interval, begin no new wait.
  EXPECT_EQ(clock_->Sleeps(), sleeps);
}

TEST_F(QQTest, WorksThroughTheConfiguredProxy) {
  FakeQQ fake({.tls = true});
  std::string gateway = fake.GatewayURL();
  // The port is what follows the last colon of the gateway address; the proxy is set up with it.
  int port = std::stoi(gateway.substr(gateway.rfind(':') + 1));
  testing::Tinyproxy proxy({port});
  ASSERT_TRUE(proxy.Ready());
  // Must be in place before the channel starts, because open works out the gateway's proxy at that
  // point.
  testing::ProxyEnvGuard env(
      std::vector<std::pair<const char*, const char*>>{{"VANTREL_PROXY_URL", proxy.URL().c_str()}});
  auto ch = started(fake);
  fake.Dispatch("C2C_MESSAGE_CREATE", c2c("p1", "u1", "via proxy"));
  ASSERT_TRUE(WaitFor([&] { return rec_.Count("via proxy") == 1; }));
  ASSERT_TRUE(ch->Send(Context::Background(), "c2c:u1", {.Content = "answer"}));
  ASSERT_EQ(fake.Posts().size(), 1u);
  // The reply carries p1, so both the inbound event and the outbound post worked with the proxy
  // configured.
  EXPECT_EQ(fake.Posts()[0].body["content"], "answer");
  EXPECT_EQ(fake.Posts()[0].body["msg_id"], "p1");
  EXPECT_EQ(fake.GatewayConnections(), 1u);
  ASSERT_TRUE(ch->Stop(Context::Background()));
  // The messages alone would also get through on a direct connection; this line is what shows that
  // the proxy was chosen.
  EXPECT_NE(logText().find("[qq] using proxy: " + proxy.URL()), std::string::npos);
}

// As the backend starts it: a gateway whose certificate the CA setting does
// not vouch for fails the channel's start once, with the reason, and the
// channel stays stopped instead of retrying out of sight.
TEST_F(QQTest, AGatewayOfAnotherCAFailsTheChannelsStart) {
  FakeQQ fake({.tls = true});
  FakeQQ other({.tls = true});
  // Makes the factory known under "qq", so that the manager can build the channel from its
  // settings alone.
  Register();
  Manager manager(rec_.Handler());
  ASSERT_TRUE(manager.Register("qq", settings(fake, {{"ca_file", other.CAFile()}})));
  auto st = manager.StartAll(Context::Background());
  ASSERT_FALSE(st);
  const std::string want = "start channel qq: qq: gateway: dial " + fake.GatewayURL() +
                           ": TLS handshake: certificate verify failed";
  // Checks the beginning only, so the TLS library may add details of its own after the expected
  // text.
  EXPECT_EQ(st.error().Message().rfind(want, 0), 0u) << st.error().Message();
  auto ch = manager.Get("qq");
  ASSERT_TRUE(ch);
  EXPECT_FALSE((*ch)->IsRunning());
  // One token fetch shows that the start got beyond the credentials and failed at the dial, and
  // that it was not repeated.
  EXPECT_EQ(fake.TokenFetches(), 1);
  // The handshake failed on the client's side, so the fake never counted a gateway connection.
  EXPECT_EQ(fake.GatewayConnections(), 0u);
  manager.StopAll(Context::Background());
  std::string log = logText();
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find("[qq] gateway:"), std::string::npos) << log;
  // This line comes from started_log, which open fills in only after a dial that succeeded.
  EXPECT_EQ(log.find("QQ bot started"), std::string::npos) << log;
  EXPECT_EQ(log.find(FakeQQ::kAppSecret), std::string::npos);

  // Trusting the right CA, the same channel starts.
  ASSERT_TRUE(manager.Register("qq", settings(fake)));
  // The channel registered again under the same name carries the fake's own CA file, so the same
  // dial now passes the certificate check.
  ASSERT_TRUE(manager.StartAll(Context::Background()));
  EXPECT_TRUE(WaitFor([&] { return fake.Ready() == 1; }));
  manager.StopAll(Context::Background());
}

}  // namespace
}  // namespace vantrel::channels::qq
