// The manager, the factory registry and the allow list, with recording
// channels and the configuration of a temporary application folder.
#include "channels/channels.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/channels/fake_channel.h"

namespace vantrel::channels {
namespace {

// One manager takes four registrations and keeps only the last. The disabled "fake_a" succeeds
// without making a channel, while the unknown name and the failing factory each give an error. The
// rest uses the one channel made: a send that arrives, a send to an unknown name, and removal.
TEST(ChannelManager, RegisterSendAndTheirFailures) {
  auto fakes = testing::RegisterFakeChannel("fake_a");
  auto failing = testing::RegisterFakeChannel("fake_b");
  failing->fail_create = "boom";
  Manager m([](const Context&, const std::string&, const std::string&, const Message&, bool) {});

  struct Case {
    std::string name;
    bool enabled;
    std::string want_error;  // "" for success
  };
  for (const Case& c : std::vector<Case>{
           {"fake_a", false, ""},
           {"nope", true, "unknown channel: nope"},
           {"fake_b", true, "create channel fake_b: boom"},
           {"fake_a", true, ""},
       }) {
    auto st = m.Register(c.name, {c.enabled, {}});
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }
  // The disabled registration made nothing; the enabled one made one.
  EXPECT_EQ(fakes->Count(), 1u);
  // A factory that fails must leave no entry behind, or Get would hand out a channel that was
  // never made.
  EXPECT_FALSE(m.Get("fake_b"));

  ASSERT_TRUE(m.SendText(Context::Background(), "fake_a", "chat1", "hi"));
  auto sent = fakes->Last()->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat_id, "chat1");
  EXPECT_EQ(sent[0].text, "hi");

  auto missing = m.SendText(Context::Background(), "gone", "chat1", "hi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "channel not found: gone");

  m.Unregister("fake_a");
  EXPECT_FALSE(m.Get("fake_a"));
}

// The failing channel is registered first and also sorts before "fake_good" in the manager's map,
// so StartAll must carry on past a failure for the good one to run.
TEST(ChannelManager, OneChannelFailingToStartLeavesTheOthersRunning) {
  auto good = testing::RegisterFakeChannel("fake_good");
  auto bad = testing::RegisterFakeChannel("fake_bad");
  bad->fail_start = "wrong token";
  Manager m([](const Context&, const std::string&, const std::string&, const Message&, bool) {});
  ASSERT_TRUE(m.Register("fake_bad", {true, {}}));
  ASSERT_TRUE(m.Register("fake_good", {true, {}}));
  Service svc(std::make_shared<Manager>(
      [](const Context&, const std::string&, const std::string&, const Message&, bool) {}));

  auto st = m.StartAll(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start channel fake_bad: wrong token");
  EXPECT_TRUE(good->Last()->IsRunning());
  EXPECT_FALSE(bad->Last()->IsRunning());
  m.StopAll(Context::Background());
  EXPECT_FALSE(good->Last()->IsRunning());
  EXPECT_EQ(svc.Name(), "channels");
}

TEST(ChannelContext, NameIsCarriedOrUnknown) {
  EXPECT_EQ(ChannelNameOf(Context::Background()), "unknown");
  EXPECT_EQ(ChannelNameOf(WithChannelName(Context::Background(), "weixin")), "weixin");
}

TEST(AllowList, ParsedAndReadLiveFromTheConfiguration) {
  struct Parse {
    std::string text;
    std::set<std::string> want;
  };
  // The text is cut at commas, blanks around each part are trimmed and empty parts are dropped, so
  // " a , ,b " gives a and b. The result is a set, so "a,a" gives one entry.
  for (const Parse& p : std::vector<Parse>{
           {"", {}},
           {" , ,", {}},
           {" a , ,b ", {"a", "b"}},
           {"a,a", {"a"}},
       }) {
    EXPECT_EQ(ParseAllowFrom(p.text), p.want) << p.text;
  }

  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("allowlist"));
  // Both fields are saved in one update. The assertion sits in a lambda, so a failed save ends
  // only the lambda: the test is marked failed, but the lines after the call still run.
  auto set = [](std::string allow, bool enabled) {
    ASSERT_TRUE(config::Update([&](config::Config& c) {
      c.Channels.Weixin.Enabled = enabled;
      c.Channels.Weixin.AllowFrom = allow;
      return Ok();
    }));
  };
  struct Case {
    std::string allow;
    bool enabled;
    std::string sender;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, "anyone", false},  // an empty list admits nobody
           {"a, b", true, "a", true},
           {"a, b", true, "b", true},
           {"a, b", true, "c", false},
           {"a, b", false, "a", false},  // a disabled channel admits nobody
       }) {
    set(c.allow, c.enabled);
    // Nothing is rebuilt between saving and asking, so the cases pass only if the list is read
    // from the configuration at the call.
    EXPECT_EQ(SenderAllowed("weixin", c.sender), c.want) << c.allow << " / " << c.sender;
  }
  set("", true);
  EXPECT_TRUE(WarnIfAllowListEmpty("weixin"));
  EXPECT_EQ(EmptyAllowListNotice("weixin"),
            "[channels] weixin: allow_from is empty, no sender is admitted");
}

TEST(ChannelSetup, NoEnabledChannelMakesNothingAndRestartDoesNothing) {
  ResetForTest();
  auto svc = channels::Setup({});
  // The first check is on the Result and the next on the pointer in it: having no enabled channel
  // is a success that holds nullptr, not an error.
  ASSERT_TRUE(svc);
  EXPECT_EQ(*svc, nullptr);
  EXPECT_EQ(ActiveManager(), nullptr);
  // With no manager active, a restart must leave none behind.
  RestartChannels();
  EXPECT_EQ(ActiveManager(), nullptr);
}

}  // namespace
}  // namespace vantrel::channels
