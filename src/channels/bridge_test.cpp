// The bridge end to end: a recording channel delivers chat messages, the
// agents answer through the fake model server, and what the chat is sent,
// what the model is asked and what the session keeps are checked.
#include "channels/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "channels/discord/discord.h"
#include "channels/qq/qq.h"
#include "common/text.h"
#include "config/config.h"
#include "eventlog/session_files.h"
#include "server/handler/config_api.h"
#include "server/handler/route_call.h"
#include "testing/channels/fake_channel.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_discord.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_qq.h"
#include "testing/processes.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"
#include "turn/chat.h"

namespace vantrel::channels {
namespace {

namespace fo = testing::fake_openai;
namespace stdfs = std::filesystem;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::WaitFor;

// The user's own last message of a model request.
std::string lastUserText(const FakeRequest& r) {
  // Walks the messages from the end and returns the first user text that is not a background note,
  // or an empty string if there is none. Content may be a plain string or a list of parts, whose
  // texts are joined.
  auto msgs = r.JSON().value("messages", json::array());
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->value("role", "") != "user") continue;
    const auto& c = (*it)["content"];
    std::string out;
    if (c.is_string()) {
      out = c.get<std::string>();
    } else {
      for (const auto& p : c) out += p.value("text", "");
    }
    // The agents' background note rides as a user message of its own.
    if (!text::StartsWith(out, "<system-reminder>")) return out;
  }
  return "";
}

bool hasToolMessage(const FakeRequest& r) {
  // Tells a request made after a tool has answered from the one that started the turn.
  for (const auto& m : r.JSON().value("messages", json::array()))
    if (m.value("role", "") == "tool") return true;
  return false;
}

std::string notice(int pos) {
  // Spelled out again instead of shared with the bridge, so a changed text or formula there fails
  // here. Position 12 gives batch 2 and 11 messages ahead.
  return fmt::format("消息已加入队列（第 {} 位），预计在第 {} 批执行，前面还有 {} 条消息在处理中",
                     pos, (pos - 1) / 10 + 1, pos - 1);
}

// Runs a bridge behind a fake discord channel and a fake model. Each test calls open() itself,
// since some pass extra settings or register another channel first; then it delivers messages
// through ch() and waits for texts with waitTexts. The model answers with answer_, or with "好的"
// while none is set.
class BridgeTest : public ::testing::Test {
 protected:
  // The discord section on, answering alice and bob with the coder agent.
  void open(std::function<void(config::Config&)> more = {}) {
    auto configure = [more](config::Config& c) {
      c.Memory.Enabled = false;
      c.Channels.Discord.Enabled = true;
      c.Channels.Discord.AllowFrom = "alice, bob";
      c.Channels.Discord.Mode = "coder";
      // Runs last, so a test can override the settings above.
      if (more) more(c);
    };
    ASSERT_TRUE(backend_.Open(
        "bridge", {.configure = configure, .routes = {server::handler::RegisterConfigRoutes}}));
    backend_.Model().SetHandler([this](const FakeRequest& r) -> std::optional<FakeReply> {
      std::function<std::optional<FakeReply>(const FakeRequest&)> answer;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock and called outside it: a test can swap the answer between
        // requests, and an answer that takes its own lock cannot block on this one.
        answer = answer_;
      }
      if (answer) return answer(r);
      return fo::StreamedReply("好的");
    });
    // Registered before Setup, so the enabled discord section gets the fake channel.
    fakes_ = testing::RegisterFakeChannel("discord");
    auto svc = channels::Setup(config::Get().Channels.List());
    ASSERT_TRUE(svc);
    ASSERT_NE(*svc, nullptr);
    svc_ = *svc;
    ASSERT_TRUE(svc_->Start(Context::Background()));
  }
  void TearDown() override {
    // Closed first, so a run still waiting on the live stream can come to an end before the
    // channels and the backend are taken down.
    if (live_) live_->Close();
    ResetForTest();
    backend_.Close();
  }

  void answer(std::function<std::optional<FakeReply>(const FakeRequest&)> fn) {
    std::lock_guard lock(mu_);
    answer_ = std::move(fn);
  }
  // Requests whose last user text contains "block" wait on live_ until
  // release().
  void blockOnWord() {
    // The handler keeps its own reference to the channel. While the stream stays open the run does
    // not end, so messages sent meanwhile pile up in the session's queue.
    live_ = std::make_shared<vantrel::Channel<std::string>>(64);
    answer([live = live_](const FakeRequest& r) -> std::optional<FakeReply> {
      if (text::Contains(lastUserText(r), "block")) return FakeOpenAIServer::LiveStream(live);
      return fo::StreamedReply("好的");
    });
  }
  // Plays the rest of a normal streamed answer: the text, the finish reason, the closing marker.
  // Only then does the blocked run end and the worker take its next batch.
  void release() {
    live_->Send(fo::Event(fo::ContentChunk("放行")));
    live_->Send(fo::Event(fo::FinishChunk("stop")));
    live_->Send("data: [DONE]\n\n");
    live_->Close();
  }

  // The channel made last. After a restart this is the new one, so a pointer taken earlier still
  // refers to the old channel.
  std::shared_ptr<testing::FakeChannel> ch() { return fakes_->Last(); }
  std::vector<std::string> waitTexts(const std::string& chat, size_t n) {
    // Waits for at least n texts and returns all of that chat, which may be more. A timeout is
    // reported without ending the test, so indexing the result relies on the wait having
    // succeeded.
    EXPECT_TRUE(WaitFor([&] { return ch()->TextsTo(chat).size() >= n; }))
        << "chat " << chat << " got " << ch()->TextsTo(chat).size() << " of " << n;
    return ch()->TextsTo(chat);
  }
  // Requests of the model whose last user text contains `word`.
  std::vector<FakeRequest> requestsWith(const std::string& word) {
    // Matches part of the text, so a batched input is found by any message in it, and "w5" would
    // also find "w51".
    std::vector<FakeRequest> out;
    for (auto& r : backend_.Model().Requests())
      if (text::Contains(lastUserText(r), word)) out.push_back(std::move(r));
    return out;
  }
  void setDiscord(std::function<void(config::ChannelDiscord&)> fn) {
    // Changes only the configuration. A running bridge keeps the mode and default agent it was
    // made with until RestartChannels builds a new one.
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      fn(c.Channels.Discord);
      return Ok();
    }));
  }

  testing::ChatBackend backend_;
  std::shared_ptr<testing::FakeChannels> fakes_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::function<std::optional<FakeReply>(const FakeRequest&)> answer_;
  std::shared_ptr<vantrel::Channel<std::string>> live_;
};

// Follows one chat over two turns: the first message names the session, and the second must add to
// the same history without renaming it or changing its creation time.
TEST_F(BridgeTest, FirstMessageIsAnsweredAndTheSessionIsSavedKeepingItsTitle) {
  open();
  ch()->DeliverText("c1", "alice", "你好，第一条");
  auto texts = waitTexts("c1", 1);
  EXPECT_EQ(texts, std::vector<std::string>{"好的"});  // no position notice
  ASSERT_EQ(requestsWith("你好，第一条").size(), 1u) << backend_.Model().Requests().back().body;

  const std::string sid = "channel_discord_c1";
  auto dir = eventlog::SessionDir(sid);
  // Seeing the reply does not prove that the metadata is written, so its status is waited for.
  ASSERT_TRUE(WaitFor([&] {
    auto m = eventlog::LoadMetadataFromFile(dir);
    return m && *m && (*m)->Status == "completed";
  }));
  auto first = eventlog::LoadMetadataFromFile(dir);
  EXPECT_EQ((*first)->Title, "你好，第一条");

  ch()->DeliverText("c1", "alice", "第二条");
  waitTexts("c1", 2);
  // The second turn is known to be saved once its text is in the history file; the metadata is
  // read again only after that.
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(dir + "/history.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return text::Contains(all, "第二条");
  }));
  auto second = eventlog::LoadMetadataFromFile(dir);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Title, "你好，第一条");
  EXPECT_EQ((*second)->CreatedAt, (*first)->CreatedAt);
  // The second turn's model input carries the first exchange.
  auto req = requestsWith("第二条");
  ASSERT_EQ(req.size(), 1u);
  // Checks the whole body and not the last user text, because the first exchange sits in earlier
  // messages of the request.
  EXPECT_TRUE(text::Contains(req[0].body, "你好，第一条"));
}

TEST_F(BridgeTest, MessagesDuringARunAreQueuedWithTheirPositionAndBatchedByTen) {
  open();
  blockOnWord();
  ch()->DeliverText("c1", "alice", "block");
  // Once the model has this request the first batch is closed, so the messages that follow cannot
  // join it and have to queue.
  ASSERT_TRUE(WaitFor([&] { return requestsWith("block").size() == 1; }));
  // Each message is named after the position it gets. "block" is running and counts as 1, so m2 is
  // told position 2.
  for (int i = 2; i <= 12; ++i) ch()->DeliverText("c1", "bob", fmt::format("m{}", i));
  auto texts = waitTexts("c1", 11);
  for (int pos = 2; pos <= 12; ++pos) EXPECT_EQ(texts[pos - 2], notice(pos));
  EXPECT_EQ(texts[0], "消息已加入队列（第 2 位），预计在第 1 批执行，前面还有 1 条消息在处理中");
  EXPECT_EQ(texts[10], "消息已加入队列（第 12 位），预计在第 2 批执行，前面还有 11 条消息在处理中");

  // Lets the run end with eleven messages waiting: the next batch takes m2 to m11 and leaves m12
  // to a batch of its own.
  release();
  // The blocked reply, the batch of ten (acknowledgement, reply), then m12.
  texts = waitTexts("c1", 11 + 4);
  EXPECT_EQ(texts[11], "放行");
  std::string ack = "收到 10 条消息，将依次处理：";
  // Item i of the batch is message m(i + 1), so number 1 is m2 and number 10 is m11.
  for (int i = 1; i <= 10; ++i) ack += fmt::format("\n{}. m{}", i, i + 1);
  EXPECT_EQ(texts[12], ack);
  EXPECT_EQ(texts[13], "好的");
  EXPECT_EQ(texts[14], "好的");

  auto batch = requestsWith("--- 消息 1 ---");
  ASSERT_EQ(batch.size(), 1u);
  std::string want = "以下是用户连续发送的多条消息，请依次处理每一条：\n\n";
  for (int i = 1; i <= 10; ++i) want += fmt::format("--- 消息 {} ---\nm{}\n\n", i, i + 1);
  // The model gets every message in full under its own numbered header, in order of arrival.
  EXPECT_TRUE(text::Contains(lastUserText(batch[0]), want)) << lastUserText(batch[0]);
  auto alone = requestsWith("m12");
  ASSERT_EQ(alone.size(), 1u);
  // A batch of one is passed on as it is, without the numbering.
  EXPECT_FALSE(text::Contains(lastUserText(alone[0]), "--- 消息"));
}

// The queue holds 50 messages. The worker has already taken "block" out, so w1 to w50 fill it and
// w51 is refused.
TEST_F(BridgeTest, TheFiftyFirstWaitingMessageFindsTheQueueFull) {
  open();
  blockOnWord();
  ch()->DeliverText("c1", "alice", "block");
  ASSERT_TRUE(WaitFor([&] { return requestsWith("block").size() == 1; }));
  for (int i = 1; i <= 51; ++i) ch()->DeliverText("c1", "alice", fmt::format("w{}", i));
  auto texts = waitTexts("c1", 51);
  // The last message to get in, w50, is told position 51 because the running message counts too.
  EXPECT_EQ(texts[49], notice(51));
  EXPECT_EQ(texts[50], "消息队列已满，请稍后再试");
  // What follows is the blocked reply and, for each of the five batches, an acknowledgement and a
  // reply: 51 + 1 + 5 * 2 = 62 texts.
  release();
  // Five batches of ten, and w51 never runs.
  waitTexts("c1", 51 + 1 + 5 * 2);
  EXPECT_TRUE(requestsWith("w51").empty());
}

TEST_F(BridgeTest, LongRepliesAreCutAndAnEmptyRunAnswersWithDots) {
  open();
  answer([](const FakeRequest& r) -> std::optional<FakeReply> {
    // Without a newline in the text, 4500 characters are cut at the plain limit: 2000, 2000 and
    // 500.
    if (lastUserText(r) == "long") return fo::StreamedReply(std::string(4500, 'x'));
    // The run succeeds without any text, which is the case Finished answers with dots.
    return fo::StreamedReply("");
  });
  ch()->DeliverText("c1", "alice", "long");
  auto texts = waitTexts("c1", 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].size(), 2000u);
  EXPECT_EQ(texts[1].size(), 2000u);
  EXPECT_EQ(texts[2].size(), 500u);

  ch()->DeliverText("c2", "alice", "silent");
  EXPECT_EQ(waitTexts("c2", 1), std::vector<std::string>{"..."});
}

// Goes through the order in which getRunner looks: a known default agent wins, an unknown one
// falls back to the mode, and the mode may be a fixed name or a registered agent. For "roundtable"
// an empty want_prefix means that any text other than an internal error will do.
TEST_F(BridgeTest, ModeOrAgentDecideTheRunnerAndARestartAppliesAChange) {
  open();
  struct Case {
    std::string mode;
    std::string default_agent;
    std::string want_prefix;
  };
  int chat = 0;
  for (const Case& c : std::vector<Case>{
           {"nope", "", "internal error: unknown mode or agent: nope"},
           {"小码", "", "好的"},       // an agent's alias
           {"nope", "coder", "好的"},  // the default agent answers instead
           {"nope", "missing", "internal error: unknown mode or agent: nope"},
           {"roundtable", "", ""},
       }) {
    setDiscord([&](config::ChannelDiscord& d) {
      d.Mode = c.mode;
      d.DefaultAgent = c.default_agent;
    });
    // The count must rise by exactly one. If no new channel were made, ch() would still return the
    // old one and the message would go to the bridge with the former mode.
    size_t made = fakes_->Count();
    RestartChannels();
    ASSERT_EQ(fakes_->Count(), made + 1);  // a new channel for the new bridge
    // A chat of its own for each case, so texts and session history do not mix.
    std::string id = "r" + std::to_string(++chat);
    ch()->DeliverText(id, "alice", "mode " + c.mode);
    auto texts = waitTexts(id, 1);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(text::StartsWith(texts[0], "internal error")) << c.mode << ": " << texts[0];
    } else {
      EXPECT_EQ(texts[0], c.want_prefix) << c.mode << "/" << c.default_agent;
    }
  }
}

TEST_F(BridgeTest, AFailingChannelLeavesTheOthersAndTheBackendUp) {
  // Registered and told to fail before open(), because open() both sets up and starts the
  // channels. Start still succeeds with one channel down.
  auto weixin = testing::RegisterFakeChannel("weixin");
  weixin->fail_start = "no login";
  open([](config::Config& c) {
    c.Channels.Weixin.Enabled = true;
    c.Channels.Weixin.AllowFrom = "alice";
  });
  EXPECT_TRUE(ch()->IsRunning());
  EXPECT_FALSE(weixin->Last()->IsRunning());

  // A factory failing at the restart skips that channel only.
  weixin->fail_create = "broken";
  // Kept to show that the restart stops the old discord channel and puts another in its place.
  auto old = ch();
  RestartChannels();
  EXPECT_FALSE(old->IsRunning());
  ASSERT_NE(ch(), old);
  EXPECT_TRUE(ch()->IsRunning());
  ASSERT_TRUE(ActiveManager());
  // The channel whose factory failed is missing from the new manager, while discord goes on
  // answering below.
  EXPECT_FALSE(ActiveManager()->Get("weixin"));
  ch()->DeliverText("c1", "alice", "still here");
  EXPECT_EQ(waitTexts("c1", 1), std::vector<std::string>{"好的"});
  // The settings route still answering shows that the backend outlived both failures.
  auto health = server::handler::RouteCall(backend_.Engine(), "GET", "/api/vantrel/config");
  EXPECT_EQ(health["_status"], 200);
}

// That nothing happens cannot be waited for. Each refused message is therefore followed by an
// admitted one, and the checks run once that has been answered.
TEST_F(BridgeTest, StrangersAndAnEmptyAllowListReachNoAgent) {
  open();
  ch()->DeliverText("c1", "mallory", "let me in");
  // The bridge itself checks too, whatever a channel let through.
  bridgeRoutingHandler(WithChannelName(Context::Background(), "discord"), "c1", "mallory",
                       Message{MessageType::kText, "let me in", {}}, false);
  // An admitted message afterwards is answered, and so shows that nothing of
  // the strangers' ran before it.
  ch()->DeliverText("c2", "alice", "marker");
  waitTexts("c2", 1);
  EXPECT_TRUE(requestsWith("let me in").empty());
  EXPECT_TRUE(ch()->TextsTo("c1").empty());
  // A refused message does not even open a session, so no folder is left behind.
  EXPECT_FALSE(stdfs::exists(eventlog::SessionDir("channel_discord_c1")));

  // Saved through the settings route: the next message is judged by it.
  auto put = [&](const std::string& allow) {
    json discord = {{"enabled", true},
                    {"token", ""},
                    {"allow_from", allow},
                    {"mode", "coder"},
                    {"default_agent", ""}};
    // The count from before the save tells the restarted channel from the old one.
    size_t made = fakes_->Count();
    auto r = server::handler::RouteCall(backend_.Engine(), "PUT", "/api/vantrel/config",
                                        json{{"channels", {{"discord", discord}}}}.dump());
    ASSERT_EQ(r["_status"], 200) << r.dump();
    // Waits for the new channel to run; a message delivered earlier could be judged by the old
    // list.
    ASSERT_TRUE(WaitFor([&] { return fakes_->Count() > made && ch()->IsRunning(); }));
  };
  // An empty list admits nobody, not even alice, who was allowed until now.
  put("");
  ch()->DeliverText("c3", "alice", "empty list");
  put("mallory");
  ch()->DeliverText("c4", "mallory", "now listed");
  EXPECT_EQ(waitTexts("c4", 1), std::vector<std::string>{"好的"});
  // Mallory's answered message came after alice's, so the model would have seen hers by now if it
  // had been let through.
  EXPECT_TRUE(requestsWith("empty list").empty());
  EXPECT_TRUE(ch()->TextsTo("c3").empty());
}

// Lets the model ask for a dangerous command, once directly and once through a dispatched task,
// and checks that the tool is refused, the file stays and the turn still ends with a normal
// answer.
TEST_F(BridgeTest, CommandsAndDispatchNeedingApprovalAreRefused) {
  open([](config::Config& c) { c.Agents.Assistant = true; });
  auto victim = stdfs::path(backend_.AppPath()) / "victim";
  stdfs::create_directories(victim / "inside");
  std::ofstream(victim / "inside" / "keep.txt") << "keep";
  // The folder stands in for the home folder, whose removal must be asked
  // for: nobody is there to say yes.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", victim.c_str(), 1);
  // The destructor puts HOME back on every way out, including a failed ASSERT, which returns from
  // the middle of the test.
  struct RestoreHome {
    std::string home;
    ~RestoreHome() { setenv("HOME", home.c_str(), 1); }
  } restore{home};
  struct Case {
    std::string mode;
    std::string tool;
    std::string args;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"coder", "execute", json{{"command", "rm -rf " + victim.string()}}.dump()},
           {"generalist", "dispatch_tasks",
            json{{"tasks", {{{"description", "rm -rf " + victim.string()}}}}}.dump()},
       }) {
    setDiscord([&](config::ChannelDiscord& d) { d.Mode = c.mode; });
    RestartChannels();
    // One word serves as chat id, message and part of the call id, so the two cases share neither
    // a session nor a call.
    std::string word = "danger" + std::to_string(++n);
    std::mutex seen_mu;
    std::vector<std::string> tool_results;
    int calls = 0;
    // Takes locals of this loop pass by reference, so it has to be replaced before they go away;
    // the answer(nullptr) at the end does that.
    answer([&](const FakeRequest& r) -> std::optional<FakeReply> {
      std::lock_guard lock(seen_mu);
      calls++;
      for (const auto& m : r.JSON().value("messages", json::array()))
        if (m.value("role", "") == "tool") tool_results.push_back(m.value("content", ""));
      // The first request has no tool message and gets the tool call. The second brings the tool's
      // answer and gets the closing text.
      if (hasToolMessage(r)) return fo::StreamedReply("不做了");
      return fo::StreamedReply("", {{"call_" + word, c.tool, c.args}});
    });
    ch()->DeliverText(word, "alice", word);
    // Two texts are due: the line for the tool call with its result, then the model's closing
    // words.
    auto texts = waitTexts(word, 2);
    EXPECT_TRUE(text::StartsWith(texts[0], "[" + c.tool + "] ")) << texts[0];
    EXPECT_EQ(texts.back(), "不做了");
    EXPECT_TRUE(stdfs::exists(victim / "inside" / "keep.txt")) << c.tool;
    std::lock_guard lock(seen_mu);
    // The call and the answer after its refusal: no sub-agent asked anything.
    EXPECT_EQ(calls, 2) << c.tool;
    // Tool messages are collected from each request, and only the second one carries any, hence
    // exactly one.
    ASSERT_EQ(tool_results.size(), 1u) << c.tool;
    EXPECT_FALSE(text::Contains(tool_results[0], "\"success\":true")) << tool_results[0];
    // Takes mu_ while seen_mu is held. That cannot deadlock, because the model's handler releases
    // mu_ before it calls the answer that locks seen_mu.
    answer(nullptr);
  }
}

// The real Discord and QQ channels against their fake platforms, the bridge
// and the agents answering through the fake model: what a chat user sees
// when the model's stream is cut, and when the messages come in a burst.
class ChannelPlatformsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the real channels in place before Setup; only the platforms they connect to are fakes,
    // reached through the addresses set below.
    discord::Register();
    qq::Register();
    for (const char* id : {"10", "11", "12"}) discord_.AddChannel(id, 1);
    auto configure = [this](config::Config& c) {
      c.Memory.Enabled = false;
      auto& d = c.Channels.Discord;
      d.Enabled = true;
      d.Token = "tok";
      d.AllowFrom = "u1";
      d.Mode = "coder";
      d.APIBase = discord_.APIBase();
      d.GatewayURL = discord_.GatewayURL();
      auto& q = c.Channels.QQ;
      q.Enabled = true;
      q.AppID = testing::FakeQQ::kAppID;
      q.AppSecret = testing::FakeQQ::kAppSecret;
      // One user for each conversation in the tests: q1 and q2 for retries and failures, q3 for
      // the burst.
      q.AllowFrom = "q1, q2, q3";
      q.Mode = "coder";
      q.Sandbox = false;
      q.APIBase = qq_.APIBase();
      q.TokenURL = qq_.TokenURL();
    };
    ASSERT_TRUE(backend_.Open("platforms", {.configure = configure}));
    backend_.Model().SetHandler([this](const FakeRequest& r) { return answer(r); });
    auto svc = channels::Setup(config::Get().Channels.List());
    ASSERT_TRUE(svc);
    ASSERT_NE(*svc, nullptr);
    svc_ = *svc;
    // Start returning does not mean that both platforms have a connection, so the tests dispatch
    // nothing until each fake reports one.
    ASSERT_TRUE(svc_->Start(Context::Background()));
    // The log says why a channel did not come up.
    ASSERT_TRUE(WaitFor([&] { return discord_.Ready() >= 1 && qq_.Ready() >= 1; }))
        << testing::ReadFile(backend_.AppPath() + "/log/vantrel.log");
  }
  void TearDown() override {
    // svc_ is null if SetUp failed before it was set, since TearDown runs then as well.
    if (svc_) (void)svc_->Stop(Context::Background());
    ResetForTest();
    backend_.Close();
  }

  // "retry …": the first try is cut mid-answer, the second is whole.
  // "fail …": every try is cut. Anything else is answered "好的".
  std::optional<FakeReply> answer(const FakeRequest& r) {
    const std::string asked = lastUserText(r);
    int attempt;
    {
      std::lock_guard lock(mu_);
      // Counted by the text asked, under a lock, so chats running at the same time each have their
      // own first try.
      attempt = ++attempts_[asked];
    }
    // Streams a fragment and leaves out the closing marker, which is how a broken connection looks
    // to the client.
    auto cut = [](const std::string& fragment) {
      FakeReply reply = FakeOpenAIServer::Stream({fo::ContentChunk(fragment)});
      reply.done_marker = false;
      return reply;
    };
    if (text::StartsWith(asked, "retry")) {
      // The two tries begin with different numbers, so a leftover of the first would show in the
      // chat text.
      if (attempt == 1) return cut("#67 完整的回答：第一");
      return fo::StreamedReply("#68 完整的回答：第一句话。");
    }
    if (text::StartsWith(asked, "fail")) return cut("半截");
    return fo::StreamedReply("好的");
  }

  json discordMessage(const std::string& channel, const std::string& content) {
    // The rising number gives each message its own id, and the letter keeps those of the two
    // platforms apart.
    return json{{"id", fmt::format("d{}", ++ids_)},
                {"channel_id", channel},
                {"author", {{"id", "u1"}, {"username", "u1"}}},
                {"content", content},
                {"mentions", json::array()},
                {"attachments", json::array()}};
  }
  json qqMessage(const std::string& author, const std::string& content) {
    return json{{"id", fmt::format("q{}", ++ids_)},
                {"content", content},
                {"author", {{"id", author}, {"user_openid", author}}}};
  }
  std::vector<std::string> discordTexts(const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& p : discord_.Posts())
      if (p.channel_id == channel) out.push_back(p.content);
    return out;
  }
  std::vector<std::string> qqTexts(const std::string& user) {
    std::vector<std::string> out;
    for (const auto& p : qq_.Posts())
      if (p.target == user && p.kind == "messages") out.push_back(p.body.value("content", ""));
    return out;
  }

  // The fakes are declared before the backend and the service and are therefore destroyed after
  // them; the channels hold addresses that point here.
  testing::FakeDiscord discord_;
  testing::FakeQQ qq_;
  testing::ChatBackend backend_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::map<std::string, int> attempts_;
  int ids_ = 0;
};

// Runs a cut-and-retried answer and a wholly failing one on both platforms at once, each in a chat
// of its own.
TEST_F(ChannelPlatformsTest, ARetriedAnswerArrivesCleanAndAFailedTurnSaysWhy) {
  discord_.Dispatch(discordMessage("10", "retry on discord"));
  discord_.Dispatch(discordMessage("11", "fail on discord"));
  qq_.Dispatch("C2C_MESSAGE_CREATE", qqMessage("q1", "retry on qq"));
  qq_.Dispatch("C2C_MESSAGE_CREATE", qqMessage("q2", "fail on qq"));
  auto failedLast = [](const std::vector<std::string>& texts) {
    return !texts.empty() && text::StartsWith(texts.back(), kTurnFailedPrefix);
  };
  // A failing turn goes through all its tries before it gives up, hence the longer limit.
  ASSERT_TRUE(WaitFor([&] { return failedLast(discordTexts("11")) && failedLast(qqTexts("q2")); },
                      std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] { return !discordTexts("10").empty() && !qqTexts("q1").empty(); }));

  const std::vector<std::string> clean = {"#68 完整的回答：第一句话。"};
  // Compared as a whole list: one text and nothing of the first try before it.
  EXPECT_EQ(discordTexts("10"), clean);
  EXPECT_EQ(qqTexts("q1"), clean);
  for (const auto& texts : {discordTexts("11"), qqTexts("q2")}) {
    // The failure, and why, on one line; the retried tries' fragments never
    // reach the chat, only the last try's may come before it.
    const std::string& last = texts.back();
    // Longer than the bare prefix means that a reason follows it.
    EXPECT_GT(last.size(), std::string(kTurnFailedPrefix).size()) << last;
    EXPECT_EQ(last.find('\n'), std::string::npos) << last;
    // At most the last try's fragment and the failure line.
    EXPECT_LE(texts.size(), 2u) << ::testing::PrintToString(texts);
    // The fragment twice in a row would mean that the text of an earlier try had stayed in the
    // buffer.
    for (const auto& t : texts) EXPECT_FALSE(text::Contains(t, "半截半截")) << t;
    // The dots are for runs that succeeded without text and must not show up next to a failure.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "..."), texts.end());
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(attempts_["fail on discord"], 4);  // the first try and its three retries
}

// How the twenty messages fall into batches depends on timing, so the test reads them back from
// all model requests in turn and compares only their order.
TEST_F(ChannelPlatformsTest, ABurstOfTwentyReachesTheAgentInOrder) {
  for (int i = 1; i <= 20; ++i) {
    // Two digits throughout, so the fixed-length cut in asked() takes the full number.
    discord_.Dispatch(discordMessage("12", fmt::format("burst d{:02}", i)));
    qq_.Dispatch("C2C_MESSAGE_CREATE", qqMessage("q3", fmt::format("burst q{:02}", i)));
  }
  // What the model was asked, request after request: every message once,
  // in the order it was sent.
  auto asked = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : backend_.Model().Requests()) {
      const std::string t = lastUserText(r);
      // A batched request holds several of the messages, so the search goes on after each hit.
      for (size_t at = t.find(prefix); at != std::string::npos; at = t.find(prefix, at + 1))
        out.push_back(t.substr(at, prefix.size() + 2));
    }
    return out;
  };
  std::vector<std::string> want_d, want_q;
  for (int i = 1; i <= 20; ++i) {
    want_d.push_back(fmt::format("burst d{:02}", i));
    want_q.push_back(fmt::format("burst q{:02}", i));
  }
  ASSERT_TRUE(
      WaitFor([&] { return asked("burst d").size() >= 20 && asked("burst q").size() >= 20; },
              std::chrono::seconds(60)));
  // Equality also catches a message that was sent twice, which the wait for at least twenty lets
  // pass.
  EXPECT_EQ(asked("burst d"), want_d);
  EXPECT_EQ(asked("burst q"), want_q);
}

// Sizes are compared in characters. A newline at index 1799 lies in the second half of the first
// window and gives 1800, leaving 2700 for 2000 and 700; one at index 999 lies just before that
// half and changes nothing.
TEST(SplitMessage, CutsByCharactersPreferringANewlineInTheWindowsSecondHalf) {
  auto sizes = [](const std::vector<std::string>& pieces) {
    std::vector<size_t> out;
    for (const auto& p : pieces) out.push_back(text::RuneCount(p));
    return out;
  };
  auto with_newline_at = [](size_t len, size_t index) {
    std::string s(len, 'a');
    s[index] = '\n';
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> want;
  };
  std::string han;
  // Each character takes three bytes, so a split by bytes would give four pieces instead of 2000
  // and 1.
  for (int i = 0; i < 2001; ++i) han += "字";
  for (const Case& c : std::vector<Case>{
           {"short", "hello", {5}},
           {"exactly n", std::string(2000, 'a'), {2000}},
           {"4500 plain", std::string(4500, 'a'), {2000, 2000, 500}},
           {"newline at 1800th", with_newline_at(4500, 1799), {1800, 2000, 700}},
           {"newline in first half only", with_newline_at(4500, 999), {2000, 2000, 500}},
           {"characters, not bytes", han, {2000, 1}},
       }) {
    EXPECT_EQ(sizes(splitMessage(c.text, 2000)), c.want) << c.name;
  }
  // Both are trimmed first: "abc" is over a limit of 2 and gets the dots, but fits a limit of 3
  // exactly and stays whole.
  EXPECT_EQ(truncateText("  abc  ", 2), "ab...");
  EXPECT_EQ(truncateText(" abc ", 3), "abc");
}

TEST(BuildUserInput, AttachmentsBecomeLines) {
  struct Case {
    Message msg;
    std::string want;
  };
  // The second attachment of the last case has a type outside the named ones and gets the general
  // label. An empty message text must not leave a blank first line.
  for (const Case& c : std::vector<Case>{
           {{MessageType::kText, "hi", {}}, "hi"},
           {{MessageType::kText, "look", {{MessageType::kImage, "http://i/1.png", ""}}},
            "look\n[图片: http://i/1.png]"},
           {{MessageType::kFile, "", {{MessageType::kFile, "http://f/a", "a.pdf"}}},
            "[文件 (a.pdf): http://f/a]"},
           {{MessageType::kVoice,
             "",
             {{MessageType::kVoice, "u1", ""}, {static_cast<MessageType>(9), "u2", ""}}},
            "[语音: u1]\n[附件: u2]"},
       }) {
    EXPECT_EQ(buildUserInput(c.msg), c.want);
  }
}

TEST(ChannelSessionIDs, KeepTheFormAndMakeUnsafeChatIdsSafe) {
  // Ids that are already valid keep their exact form, with no hash, including those with "@", "."
  // or ":".
  EXPECT_EQ(ChannelSessionID("weixin", "wxid_abc@im.bot"), "channel_weixin_wxid_abc@im.bot");
  EXPECT_EQ(ChannelSessionID("discord", "dm:123"), "channel_discord_dm:123");
  // Path steps, a slash, an overlong id and a blank: each takes the path that cleans the id, cuts
  // it and adds the hash.
  for (const std::string& chat :
       std::vector<std::string>{"../../x", "a/b", std::string(300, 'z'), "sp ace"}) {
    auto id = ChannelSessionID("weixin", chat);
    EXPECT_TRUE(turn::validateSessionID(id)) << id;
    EXPECT_EQ(id.find('/'), std::string::npos);
    EXPECT_TRUE(text::StartsWith(id, "channel_weixin_")) << id;
  }
  // Ids that differ only in their unsafe characters stay apart.
  EXPECT_NE(ChannelSessionID("weixin", "a/b"), ChannelSessionID("weixin", "a b"));
}

// The collector alone: events in, chat texts out.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_ = testing::RegisterFakeChannel("fake_collect");
    // The collector only sends, so the manager's handler for incoming messages has nothing to do.
    manager_ = std::make_shared<Manager>(
        [](const Context&, const std::string&, const std::string&, const Message&, bool) {});
    ASSERT_TRUE(manager_->Register("fake_collect", {true, {}}));
  }
  static qlevent::Event ev(std::string type, std::string content = "", std::string agent = "",
                           std::string call_id = "") {
    qlevent::Event e;
    e.Type = std::move(type);
    e.Content = std::move(content);
    e.AgentName = std::move(agent);
    e.ToolCallID = std::move(call_id);
    return e;
  }
  static qlevent::Event calls(std::string id, std::string name, std::string args) {
    auto e = ev("tool_calls");
    qlevent::MessageToolCall c;
    c.id = std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(args);
    e.ToolCalls.push_back(c);
    return e;
  }
  static qlevent::Event chunk(std::string content, std::string stream) {
    auto e = ev("stream_chunk", std::move(content), "A");
    // Gives the id the form that streamBase cuts back: "s1|seg:0|output" is stored as "s1", the
    // name a retry uses. The agent is the same in each chunk, so no change of speaker causes a
    // flush.
    e.StreamID = std::move(stream) + "|seg:0|output";
    return e;
  }
  static qlevent::Event retry(std::string stream) {
    auto e = ev("action", "model stream ended before the answer was complete");
    // The action type and the bare stream id decide what is taken back; the content is not looked
    // at.
    e.ActionType = "retry";
    e.StreamID = std::move(stream);
    return e;
  }
  std::shared_ptr<testing::FakeChannels> fakes_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(CollectorTest, WhatTheChatIsSentForEachRunOfEvents) {
  struct Case {
    std::string name;
    std::vector<qlevent::Event> events;
    std::vector<std::string> want;  // after a final flush
  };
  std::string long_args = std::string(250, 'a');
  // Each case is one run of events and the texts it leaves in the chat. In the case of unknown
  // call ids the last, empty chunk matters: it makes the collector drop the stray result chunks.
  // In the case of a foreign stream, "s9" matches no part and the empty id is ignored, so the
  // texts of s1 and s2 go out joined.
  for (const Case& c : std::vector<Case>{
           {"agent A's text goes when B streams",
            {ev("stream_chunk", "Hello ", "A"), ev("stream_chunk", "world", "A"),
             ev("stream_chunk", "Hi", "B")},
            {"Hello world", "Hi"}},
           {"chunked result sent when text resumes",
            {calls("c1", "execute", R"({"command":"ls"})"), ev("tool_result_chunk", "a", "", "c1"),
             ev("tool_result_chunk", "b", "", "c1"), ev("stream_chunk", "done", "A")},
            {"[execute] {\"command\":\"ls\"}\n-> ab", "done"}},
           {"final result appended unless contained",
            {calls("c1", "read", "{}"), ev("tool_result_chunk", "part", "", "c1"),
             ev("tool_result", "tail", "", "c1"), calls("c2", "read", "{}"),
             ev("tool_result_chunk", "whole", "", "c2"), ev("tool_result", "whole", "", "c2")},
            {"[read] {}\n-> parttail", "[read] {}\n-> whole"}},
           {"unannounced call id sends nothing",
            {ev("tool_result", "secret", "", "c9"), ev("tool_result_chunk", "x", "", "c8"),
             ev("stream_chunk", "", "A")},
            {}},
           {"long arguments are cut",
            {calls("c1", "write", long_args), ev("tool_result", "ok", "", "c1")},
            {"[write] " + std::string(200, 'a') + "...\n-> ok"}},
           {"a whole message and a transfer flush",
            {ev("stream_chunk", "before", "A"), ev("message", "whole"),
             ev("stream_chunk", "x", "A"),
             [] {
               auto e = ev("action");
               // A transfer flushes like a whole message does, and the reasoning event after it is
               // of a type the collector ignores.
               e.ActionType = "transfer";
               return e;
             }(),
             ev("reasoning_chunk", "thinking")},
            {"before", "whole", "x"}},
           {"a retried try's text is taken back",
            {chunk("#67 完整的回答：", "s1"), chunk("第一", "s1"), retry("s1"),
             chunk("#68 完整的回答：第一句话。", "s2")},
            {"#68 完整的回答：第一句话。"}},
           {"a retry takes back only its own stream",
            {chunk("kept ", "s1"), retry("s9"), chunk("too", "s2"), retry("")},
            {"kept too"}},
           {"text sent before the retry stays sent",
            {chunk("sent", "s1"), ev("tool_calls_preparing"), chunk("cut", "s2"), retry("s2")},
            {"sent"}},
       }) {
    // The case's name is its chat id, which keeps the texts apart although all cases share one
    // fake channel.
    std::string chat = c.name;
    replyCollector col(manager_, "fake_collect", chat);
    for (const auto& e : c.events) ASSERT_TRUE(col.handleEvent(e));
    // Stands in for the end of a run and sends what no event has flushed.
    col.flush();
    EXPECT_EQ(fakes_->Last()->TextsTo(chat), c.want) << c.name;
    // A run that sent nothing must say so, since Finished decides by this whether to send the
    // dots.
    EXPECT_EQ(col.Replied(), !c.want.empty()) << c.name;
  }
}

TEST_F(CollectorTest, TheFirstErrorIsTheTurnsFailureOnOneLine) {
  replyCollector col(manager_, "fake_collect", "errors");
  EXPECT_EQ(col.Failure(), "");
  auto first = ev("error");
  // The line break becomes a blank and the outer blanks go, leaving one line.
  first.Error = "  stream error:\nconnection reset  ";
  auto second = ev("error");
  second.Error = "later";
  ASSERT_TRUE(col.handleEvent(first));
  ASSERT_TRUE(col.handleEvent(second));
  // Comes third, after two error events, and must not replace the first reason either.
  col.noteFailure("the run's own");
  EXPECT_EQ(col.Failure(), "stream error: connection reset");

  replyCollector blank(manager_, "fake_collect", "blank");
  blank.noteFailure(" \n ");
  EXPECT_EQ(blank.Failure(), kUnknownFailure);
  replyCollector longer(manager_, "fake_collect", "long");
  longer.noteFailure(std::string(600, 'e'));
  // Of 600 characters 500 are kept, and the dots are added after them.
  EXPECT_EQ(longer.Failure(), std::string(kFailureChars, 'e') + "...");
  // Noting a failure sends nothing by itself.
  EXPECT_TRUE(fakes_->Last()->TextsTo("errors").empty());
}

}  // namespace
}  // namespace vantrel::channels
