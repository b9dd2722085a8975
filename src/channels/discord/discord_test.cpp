// The Discord channel against the fake gateway and REST API on loopback.
#include "channels/discord/discord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/fake_discord.h"
#include "testing/proxy_env.h"
#include "testing/tinyproxy.h"
#include "testing/wait.h"

namespace vantrel::channels::discord {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using testing::WaitFor;

struct Delivery {
  std::string chat_id;
  std::string sender;
  Message msg;
  bool is_group;
};

// Keeps a copy of each handler call. The handler runs on the channel's task threads while the test
// reads, hence the mutex. It also captures this, so the recorder has to outlive the channel.
class Recorder {
 public:
  MessageHandler Handler() {
    return [this](const Context& ctx, const std::string& chat, const std::string& sender,
                  const Message& msg, bool group) {
      std::lock_guard lock(mu_);
      channel_names_.push_back(ChannelNameOf(ctx));
      got_.push_back({chat, sender, msg, group});
    };
  }
  std::vector<Delivery> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool HasText(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& d : got_)
      if (d.msg.Content == text) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> got_;
  std::vector<std::string> channel_names_;
};

// Builds the d part of a MESSAGE_CREATE event. By default nobody is mentioned and the author is no
// bot, so in a server channel such a message is dropped unless mentions are given.
json message(const std::string& author, const std::string& channel, const std::string& content,
             json mentions = json::array(), bool bot = false) {
  return json{{"id", "m" + content},
              {"channel_id", channel},
              {"author", {{"id", author}, {"username", "user" + author}, {"bot", bot}}},
              {"content", content},
              {"mentions", std::move(mentions)},
              {"attachments", json::array()}};
}
// The channel looks for its id in this list, not in the text, so a server message needs it as well
// as the "<@900>" in its content.
json mentionBot() { return json::array({{{"id", FakeDiscord::kBotID}}}); }

class DiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("discord"));
    allow("u1,u2");
  }
  // Changes the saved configuration, which is what judges senders while the channel runs; the
  // allow_from setting given in make does not follow it.
  void allow(const std::string& list) {
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      c.Channels.Discord.Enabled = true;
      c.Channels.Discord.AllowFrom = list;
      return Ok();
    }));
  }
  // Entries in extra replace the defaults, so a test can swap the ca_file. No gateway_url is set,
  // so the channel asks the fake's REST API for it. The 10 ms back-off keeps the reconnect tests
  // short.
  std::shared_ptr<DiscordChannel> make(FakeDiscord& fake, std::string token = "tok",
                                       std::map<std::string, std::string> extra = {}) {
    ChannelConfig cfg{true,
                      {{"token", token},
                       {"allow_from", "u1,u2"},
                       {"api_base", fake.APIBase()},
                       {"ca_file", fake.CAFile()},
                       {"reconnect_delay_ms", "10"}}};
    for (auto& [k, v] : extra) cfg.Extra[k] = v;
    auto ch = NewChannel(cfg, rec_.Handler());
    EXPECT_TRUE(ch);
    return std::static_pointer_cast<DiscordChannel>(*ch);
  }
  testing::TempAppDir app_;
  Recorder rec_;
};

// Covers the pure helpers, which need neither a gateway nor a configuration.
TEST(DiscordHelpers, AttachmentTypesChatIDsMentionsAndTokens) {
  struct TypeCase {
    std::string name, content_type;
    MessageType want;
  };
  for (const auto& c : std::vector<TypeCase>{
           {"x.bin", "IMAGE/PNG", MessageType::kImage},
           {"a.png", "video/mp4", MessageType::kVideo},
           {"a", "audio/ogg", MessageType::kVoice},
           {"SONG.FLAC", "", MessageType::kVoice},
           {"clip.MKV", "", MessageType::kVideo},
           {"pic.webp", "application/octet-stream", MessageType::kImage},
           {"notes.txt", "", MessageType::kFile},
           {"", "", MessageType::kFile},
       }) {
    EXPECT_EQ(guessAttachmentType(c.name, c.content_type), c.want) << c.name << c.content_type;
  }
  // The first entry has a null content type and the second has none. Both must fall back to the
  // file name without throwing, giving an image for x.png and a plain file for d.doc.
  auto atts = extractAttachments(
      json::array({{{"url", "https://cdn/x.png"}, {"filename", "x.png"}, {"content_type", nullptr}},
                   {{"url", "https://cdn/d"}, {"filename", "d.doc"}}}));
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].Type, MessageType::kImage);
  EXPECT_EQ(atts[0].URL, "https://cdn/x.png");
  EXPECT_EQ(atts[1].FileName, "d.doc");
  EXPECT_EQ(atts[1].Type, MessageType::kFile);

  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"dm:1", "1"}, {"guild:2", "2"}, {"3", "3"}, {"dm:guild:4", "guild:4"}}) {
    EXPECT_EQ(extractChannelID(in), want) << in;
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"<@900> hello", "hello"},
           {"<@!900>  hi <@900>", "hi"},
           {"<@901> hello", "<@901> hello"},
       }) {
    EXPECT_EQ(cleanMentions(in, "900"), want) << in;
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"tok", "tok"}, {"Bot tok", "tok"}, {"Bot Bot tok", "Bot tok"}, {"Bot", "Bot"}}) {
    EXPECT_EQ(normalizeToken(in), want) << in;
  }
}

// The token is accepted with or without its "Bot " prefix, and the gateway must see exactly one
// prefix either way.
TEST_F(DiscordTest, IdentifiesWithTheBotTokenAndHeartbeats) {
  for (const std::string token : {"tok", "Bot tok"}) {
    SCOPED_TRACE(token);
    // Long enough that a loaded machine still sees each acknowledgement before
    // the next beat is due (a missed one makes the client reconnect).
    FakeDiscord fake({.heartbeat_interval_ms = 500});
    auto ch = make(fake, token);
    ASSERT_TRUE(ch->Start(Context::Background()));
    EXPECT_TRUE(ch->IsRunning());
    EXPECT_EQ(ch->BotID(), FakeDiscord::kBotID);
    auto ids = fake.Identifies();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0]["token"], "Bot tok");
    // 37376 is 0x9200, the sum of 32768, 4096 and 512. Writing it out in decimal catches an
    // accidental change of kIntents.
    EXPECT_EQ(ids[0]["intents"], 37376);
    // Two beats show that the heartbeat repeats and is not just sent once after the hello.
    EXPECT_TRUE(WaitFor([&] { return fake.Heartbeats() >= 2; }));
    ASSERT_TRUE(ch->Stop(Context::Background()));
    // The list must be exactly one close with code 1000: a second entry would mean that the client
    // had reconnected on the way.
    EXPECT_TRUE(WaitFor([&] { return fake.ClientCloses() == std::vector<int>{1000}; }))
        << ::testing::PrintToString(fake.ClientCloses()) << " over " << fake.GatewayConnections()
        << " connections";
    EXPECT_FALSE(ch->IsRunning());
    // A second Stop only logs.
    EXPECT_TRUE(ch->Stop(Context::Background()));
    EXPECT_EQ(fake.GatewayConnections(), 1u);
  }
}

// Nine messages go in and four come out. The other five each fail a different filter: no mention
// in a server channel, the bot's own message, a sender not on the list, another bot, and a text
// that is empty once the mention is removed.
TEST_F(DiscordTest, HandsOnOnlyMessagesMeantForTheBotFromAdmittedUsers) {
  FakeDiscord fake;
  fake.AddChannel("10", 1);  // private
  fake.AddChannel("20", 0);  // a server channel
  auto ch = make(fake);
  ASSERT_TRUE(ch->Start(Context::Background()));

  json image = message("u2", "10", "");
  image["attachments"] =
      json::array({{{"url", "https://cdn/p"}, {"filename", "p"}, {"content_type", "IMAGE/PNG"}}});
  fake.Dispatch(message("u1", "20", "unmentioned"));
  fake.Dispatch(message(FakeDiscord::kBotID, "10", "own"));
  fake.Dispatch(message("u3", "30", "stranger"));
  fake.Dispatch(message("b1", "10", "other bot", json::array(), true));
  fake.Dispatch(message("u2", "10", "<@900>"));  // nothing left after the mention
  fake.Dispatch(message("u1", "10", "direct"));
  fake.Dispatch(message("u1", "20", "<@900> hello", mentionBot()));
  fake.Dispatch(message("u2", "10", "again"));
  fake.Dispatch(image);
  ASSERT_TRUE(WaitFor([&] { return rec_.Got().size() >= 4; }));

  struct Want {
    std::string content, chat, sender;
    bool group;
    MessageType type;
  };
  std::vector<Want> wants = {{"direct", "dm:10", "u1", false, MessageType::kText},
                             {"hello", "guild:20", "u1", true, MessageType::kText},
                             {"again", "dm:10", "u2", false, MessageType::kText},
                             {"", "dm:10", "u2", false, MessageType::kImage}};
  auto got = rec_.Got();
  EXPECT_EQ(got.size(), wants.size());
  for (const Want& w : wants) {
    // Deliveries are matched by content and chat, not by position: order is kept only within a
    // chat, so the one from guild:20 may land anywhere among those from dm:10.
    auto it = std::find_if(got.begin(), got.end(), [&](const Delivery& d) {
      return d.msg.Content == w.content && d.chat_id == w.chat;
    });
    ASSERT_NE(it, got.end()) << w.content;
    EXPECT_EQ(it->sender, w.sender);
    EXPECT_EQ(it->is_group, w.group);
    EXPECT_EQ(it->msg.Type, w.type);
  }
  // Each channel was looked up once, and the stranger caused nothing.
  EXPECT_EQ(fake.Lookups("10"), 1);
  // Two messages from admitted users came in on channel 20, one dropped and one accepted. A single
  // look-up shows that the type was cached after the first.
  EXPECT_EQ(fake.Lookups("20"), 1);
  EXPECT_EQ(fake.Lookups("30"), 0);
  // One indicator for each accepted message: the first goes out even if the handler has already
  // returned, and the next would be due only after 8 s.
  EXPECT_TRUE(WaitFor([&] { return fake.Typing().size() == 4; }));
  for (const auto& t : fake.Typing()) EXPECT_NE(t, "30");

  // The list is read live: a sender added now is admitted at once.
  allow("u1,u2,u3");
  fake.Dispatch(message("u3", "10", "admitted now"));
  EXPECT_TRUE(WaitFor([&] { return rec_.HasText("admitted now"); }));
  // An empty list admits nobody. The gateway's own heartbeat request, sent
  // after the message, marks when the message was judged: the channel's
  // look-up of an admitted sender's channel would have come before.
  allow("");
  int beats = fake.Heartbeats();
  fake.Dispatch(message("u1", "40", "nobody with an empty list"));
  fake.SendRaw(R"({"op":1})");
  ASSERT_TRUE(WaitFor([&] { return fake.Heartbeats() > beats; }));
  EXPECT_EQ(fake.Lookups("40"), 0);
  EXPECT_FALSE(rec_.HasText("nobody with an empty list"));
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

TEST_F(DiscordTest, SendsRepliesAndRetriesAfterRateLimits) {
  // The first post is answered with a 429 and a wait of 0.05 s, so Send has to sleep and post
  // again before it can succeed.
  FakeDiscord fake({.rate_limited_posts = 1, .retry_after = 0.05});
  auto ch = make(fake);
  ASSERT_TRUE(ch->Start(Context::Background()));
  ASSERT_TRUE(ch->Send(Context::Background(), "guild:20", {MessageType::kText, "one", {}}));
  ASSERT_TRUE(ch->Send(Context::Background(), "20", {MessageType::kText, "two", {}}));
  // An empty text succeeds without a request, which is why only two posts are counted below.
  ASSERT_TRUE(ch->Send(Context::Background(), "dm:10", {MessageType::kText, "", {}}));
  auto posts = fake.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].channel_id, "20");
  EXPECT_EQ(posts[0].content, "one");
  EXPECT_EQ(posts[0].authorization, "Bot tok");
  EXPECT_EQ(posts[1].channel_id, "20");
  ASSERT_TRUE(ch->Stop(Context::Background()));
  // After Stop there is no session, so the text is dropped and Ok is returned; the count of posts
  // stays at two.
  ASSERT_TRUE(ch->Send(Context::Background(), "dm:10", {MessageType::kText, "late", {}}));
  EXPECT_EQ(fake.Posts().size(), 2u);

  // A wait far past the bound fails the post at once instead of sitting it out.
  FakeDiscord slow({.rate_limited_posts = 5, .retry_after = 1e9});
  auto ch2 = make(slow);
  ASSERT_TRUE(ch2->Start(Context::Background()));
  auto st = ch2->Send(Context::Background(), "dm:10", {MessageType::kText, "x", {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rate limited"), std::string::npos) << st.error().Message();
  // The error may be logged or shown, so it must not contain the token.
  EXPECT_EQ(st.error().Message().find("tok"), std::string::npos);
  ASSERT_TRUE(ch2->Stop(Context::Background()));
}

// The connection is lost in two ways: the fake ends it, or the client gives up on it because its
// beats go unanswered. Both must lead to a resume. In the first case a 45 s interval keeps
// heartbeats out of the way.
TEST_F(DiscordTest, ResumesAfterADropAndReconnectsWithoutAcks) {
  struct Case {
    const char* name;
    FakeDiscord::Options options;
    bool drop;
  };
  for (const Case& c : {Case{"dropped connection", {.heartbeat_interval_ms = 45000}, true},
                        Case{"heartbeats not acknowledged",
                             {.ack_heartbeats = false, .heartbeat_interval_ms = 50},
                             false}}) {
    SCOPED_TRACE(c.name);
    FakeDiscord fake(c.options);
    fake.AddChannel("10", 1);
    auto ch = make(fake);
    ASSERT_TRUE(ch->Start(Context::Background()));
    if (c.drop) fake.EndSession(0);
    // At least one resume is awaited, not exactly one, since without acknowledgements the client
    // may drop the connection again and again.
    ASSERT_TRUE(WaitFor([&] { return fake.Resumes().size() >= 1 && fake.Connected(); }));
    auto resume = fake.Resumes()[0];
    EXPECT_EQ(resume["session_id"], "sess-1");
    EXPECT_EQ(resume["token"], "Bot tok");
    // Still a single identify: the client came back by resuming the old session, not by opening a
    // new one.
    EXPECT_EQ(fake.Identifies().size(), 1u);
    if (c.drop) {
      // The resumed session delivers.
      fake.Dispatch(message("u1", "10", "after resume"));
      EXPECT_TRUE(WaitFor([&] { return rec_.HasText("after resume"); }));
    }
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
}

// The same TLS gateway is tried with the right and the wrong CA, so only the ca_file setting
// decides between success and failure. The silent gateway is given up after 300 ms instead of the
// default 30 s.
TEST_F(DiscordTest, StartFailsOnPeersItMustNotUse) {
  FakeDiscord tls({.tls = true});
  FakeDiscord other({.tls = true});
  FakeDiscord silent({.send_hello = false});
  struct Case {
    const char* name;
    FakeDiscord& fake;
    std::string ca_file;
    std::string want;  // "" for a start that works
  };
  const Case cases[] = {
      {"TLS gateway trusted through the CA setting", tls, tls.CAFile(), ""},
      {"TLS gateway with another CA", tls, other.CAFile(), "TLS handshake"},
      {"a gateway that never says hello", silent, "", "no hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = make(c.fake, "tok", {{"ca_file", c.ca_file}, {"hello_timeout_ms", "300"}});
    auto st = ch->Start(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
      EXPECT_FALSE(ch->IsRunning());
    }
    // Stop must succeed after a failed start too.
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
}

TEST_F(DiscordTest, WorksThroughTheConfiguredProxy) {
  FakeDiscord fake({.tls = true});
  fake.AddChannel("10", 1);
  testing::Tinyproxy proxy(
      {static_cast<int>(std::stoi(fake.GatewayURL().substr(fake.GatewayURL().rfind(':') + 1)))});
  ASSERT_TRUE(proxy.Ready());
  // The variable has to be set before Start, because the proxy is worked out when the channel
  // opens its session.
  testing::ProxyEnvGuard env(
      std::vector<std::pair<const char*, const char*>>{{"VANTREL_PROXY_URL", proxy.URL().c_str()}});
  auto ch = make(fake);
  ASSERT_TRUE(ch->Start(Context::Background()));
  fake.Dispatch(message("u1", "10", "via proxy"));
  ASSERT_TRUE(WaitFor([&] { return rec_.HasText("via proxy"); }));
  auto sent = ch->Send(Context::Background(), "dm:10", {MessageType::kText, "answer", {}});
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(fake.Posts().size(), 1u);
  EXPECT_EQ(fake.Posts()[0].content, "answer");
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

// The context given to Start governs the running channel, not just the start. Cancelling it closes
// the gateway with code 1000 as Stop does, and a later Send returns Ok without posting.
TEST_F(DiscordTest, TheEndOfTheStartContextStopsTheChannel) {
  FakeDiscord fake;
  auto ch = make(fake);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(ch->Start(ctx));
  cancel();
  ASSERT_TRUE(WaitFor([&] { return !ch->IsRunning(); }));
  EXPECT_TRUE(WaitFor([&] { return fake.ClientCloses() == std::vector<int>{1000}; }));
  ASSERT_TRUE(ch->Send(Context::Background(), "dm:10", {MessageType::kText, "late", {}}));
  EXPECT_TRUE(fake.Posts().empty());
}

// Each bad frame is followed by a good message, which must still be delivered. The first three
// leave the connection up; the last, 20,971,520 bytes long, costs it, so a second connection is
// expected.
TEST_F(DiscordTest, HostileGatewayFramesAreBounded) {
  struct Case {
    const char* name;
    std::string frame;
    size_t want_connections;  // after the frame
  };
  const Case cases[] = {
      {"malformed dispatch JSON", R"({"op":0,"t":"MESSAGE_CREATE","d":{"author":)", 1},
      {"a dispatch of the wrong shape", R"({"op":0,"t":"MESSAGE_CREATE","d":[1,2]})", 1},
      {"an unknown opcode", R"({"op":99,"d":{}})", 1},
      // Over the frame cap: the connection ends and the session is resumed.
      {"a 20 MB frame", std::string(20u << 20, 'x'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord fake;
    fake.AddChannel("10", 1);
    auto ch = make(fake);
    ASSERT_TRUE(ch->Start(Context::Background()));
    fake.SendRaw(c.frame);
    // With one wanted connection this holds at once. For those cases the proof is in the delivery
    // and the exact count further down.
    ASSERT_TRUE(WaitFor([&] { return fake.GatewayConnections() >= c.want_connections; }));
    // The recorder is shared by all the cases, so the case name in the text keeps an earlier
    // delivery from passing for this one.
    fake.Dispatch(message("u1", "10", std::string("after ") + c.name));
    EXPECT_TRUE(WaitFor([&] { return rec_.HasText(std::string("after ") + c.name); }));
    EXPECT_TRUE(ch->IsRunning());
    EXPECT_EQ(fake.GatewayConnections(), c.want_connections);
    ASSERT_TRUE(ch->Stop(Context::Background()));
  }
}

// Looks for the module's file name in the process's own memory map, which on Linux lists each
// mapped library.
bool wssModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("vantrel_wss.so") != std::string::npos;
}

// ctest runs each test in a process of its own, so this one sees the module
// opened by nobody else.
TEST_F(DiscordTest, TheTLSClientModuleIsOpenedOnTheFirstStart) {
  FakeDiscord fake;
  auto ch = make(fake);
  // Making a channel must not load the module; only Start may.
  EXPECT_FALSE(wssModuleMapped());
  ASSERT_TRUE(ch->Start(Context::Background()));
  EXPECT_TRUE(wssModuleMapped());
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

// Code 4004 is in the channel's list of authentication closes. With a back-off of only 10 ms, a
// client that did retry would show up as a second connection or a resume.
TEST_F(DiscordTest, AnAuthenticationCloseEndsTheChannelWithoutRetrying) {
  FakeDiscord fake;
  auto ch = make(fake);
  ASSERT_TRUE(ch->Start(Context::Background()));
  fake.EndSession(4004);
  ASSERT_TRUE(WaitFor([&] { return !ch->IsRunning(); }));
  EXPECT_EQ(fake.GatewayConnections(), 1u);
  EXPECT_TRUE(fake.Resumes().empty());
  ASSERT_TRUE(ch->Stop(Context::Background()));
}

}  // namespace
}  // namespace vantrel::channels::discord
