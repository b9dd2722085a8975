/*
 * Checks per-session event streams handed out by a manager: what is logged, pushed, replayed,
 * dropped, cancelled and cleaned up. Most tests register a stream through cfg, publish numbered
 * events made by ev and compare what a Recorder received. State builds up call by call, so the
 * order inside a test is part of the check: events published before Subscribe form a backlog, and
 * Unsubscribe needs the epoch that Subscribe returned. The grace and cleanup tests use real
 * sleeps, so their margins matter on a slow machine.
 */
#include "server/handler/taskstream/taskstream.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vantrel::server::handler::taskstream {
namespace {

using namespace std::chrono_literals;

// Subscribers made by Sub hold a raw pointer to this object, so it must outlive any write the
// stream makes to them. The mutex covers both the writes and the copy made by Ns.
struct Recorder {
  std::mutex mu;
  std::vector<json> got;
  int fail_at = -1;  // fail the write of the event whose "n" is this
  std::shared_ptr<FuncSubscriber> Sub() {
    return std::make_shared<FuncSubscriber>([this](const json& ev) -> vantrel::Status {
      std::lock_guard lock(mu);
      // A failed event is not recorded, so got holds successful writes only. The default of -1
      // matches no event that ev makes in these tests.
      if (ev.contains("n") && ev["n"] == fail_at) return Fail("broken pipe");
      got.push_back(ev);
      return Ok();
    });
  }
  // An event without "n", such as the notice before a shortened replay, shows up as -1.
  std::vector<int> Ns() {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (auto& j : got) out.push_back(j.contains("n") ? j["n"].get<int>() : -1);
    return out;
  }
};

json ev(int n) { return json{{"type", "message"}, {"n", n}}; }

StreamConfig cfg(std::string id, std::function<void()> cancel = [] {}) {
  StreamConfig c;
  c.SessionID = std::move(id);
  c.Cancel = std::move(cancel);
  return c;
}

TEST(TaskStream, LogIdsAndEventsSince) {
  Manager m;
  auto s = m.Register(cfg("s"));
  // With nothing logged the result is no value at all, not an empty vector.
  EXPECT_FALSE(s->EventsSince(0).has_value());
  for (int i = 0; i < 3; ++i) s->Publish(ev(i));
  EXPECT_EQ(s->EventCount(), 3u);
  auto since = s->EventsSince(1);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].ID, 1u);
  EXPECT_EQ((*since)[1].ID, 2u);
  // Ids start at 0, so after three events the last one is 2 and asking from 3 again gives no
  // value.
  EXPECT_FALSE(s->EventsSince(3).has_value());
  json j = (*since)[0];
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["data"]["n"], 1);
  EXPECT_EQ(s->Status(), "processing");
}

TEST(TaskStream, ReplayGoesOnlyToWhoMissedIt) {
  Manager m;
  auto s = m.Register(cfg("s"));
  for (int i = 0; i < 5; ++i) s->Publish(ev(i));
  Recorder a, b;
  auto [ok, epoch] = s->Subscribe(a.Sub());
  EXPECT_TRUE(ok);
  EXPECT_EQ(epoch, 1u);
  // The backlog has already been delivered when Subscribe returns.
  EXPECT_EQ(a.Ns(), (std::vector<int>{0, 1, 2, 3, 4}));
  auto [ok2, epoch2] = s->Subscribe(b.Sub());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(epoch2, 2u);
  // Events 0 to 4 went to a, so nothing is left to replay. Attaching b also replaces a, which is
  // why a stays at five events after the next publish.
  EXPECT_TRUE(b.Ns().empty());
  s->Publish(ev(5));
  EXPECT_EQ(a.Ns().size(), 5u);
  EXPECT_EQ(b.Ns(), std::vector<int>{5});
  // An old epoch changes nothing; the current one detaches.
  s->Unsubscribe(1);
  s->Publish(ev(6));
  EXPECT_EQ(b.Ns(), (std::vector<int>{5, 6}));
  s->Unsubscribe(2);
  s->Publish(ev(7));
  EXPECT_EQ(b.Ns(), (std::vector<int>{5, 6}));
}

TEST(TaskStream, FailedWriteIsReplayedToNextSubscriber) {
  Manager m;
  auto s = m.Register(cfg("s"));
  Recorder a, b;
  a.fail_at = 7;
  s->Subscribe(a.Sub());
  // Only event 7 is set to fail, yet 8 does not reach a either: the failed write ends a's turn as
  // subscriber, and both events wait for the next one.
  for (int i = 0; i < 9; ++i) s->Publish(ev(i));
  EXPECT_EQ(a.Ns(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  s->Subscribe(b.Sub());
  EXPECT_EQ(b.Ns(), (std::vector<int>{7, 8}));
}

// A subscriber that queues and confirms later: only confirmed events count
// as pushed, so a resume gets everything the dead socket never wrote.
struct QueuedSub : Subscriber {
  std::vector<uint64_t> ids;
  Status WriteEvent(const IndexedEvent& e) override {
    ids.push_back(e.ID);
    return Ok();
  }
  bool ConfirmsLater() const override { return true; }
};

TEST(TaskStream, UnconfirmedTailIsReplayed) {
  Manager m;
  auto s = m.Register(cfg("s"));
  auto q = std::make_shared<QueuedSub>();
  auto [ok, epoch] = s->Subscribe(q);
  for (int i = 0; i < 6; ++i) s->Publish(ev(i));
  EXPECT_EQ(q->ids.size(), 6u);
  // The number is one past the last written id, so 3 makes id 3 the first to be replayed.
  s->Ack(q.get(), 3);    // 0..2 written, 3..5 still queued when the socket died
  s->Ack(nullptr, 6);    // someone else's confirmation counts for nothing
  s->Unsubscribe(epoch);
  // Published with nobody attached, so 6 joins the unconfirmed 3 to 5.
  s->Publish(ev(6));
  Recorder r;
  s->Subscribe(r.Sub());
  EXPECT_EQ(r.Ns(), (std::vector<int>{3, 4, 5, 6}));
}

TEST(TaskStream, ByteCapDropsOldestKeepsIdsAndWarnsLateReplay) {
  Manager m;
  auto c = cfg("s");
  // At about 25 bytes an event only some four fit, so twenty publishes have to push out the
  // oldest.
  c.MaxLogBytes = 100;
  auto s = m.Register(c);
  for (int i = 0; i < 20; ++i) s->Publish(ev(i));  // ~25 bytes each
  // EventCount goes on counting dropped events, while KeptCount covers what is still in the log.
  EXPECT_EQ(s->EventCount(), 20u);
  EXPECT_LE(s->KeptBytes(), 100u);
  EXPECT_LT(s->KeptCount(), 20u);
  uint64_t first = s->FirstID();
  EXPECT_GT(first, 0u);
  auto since = s->EventsSince(first + 1);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->front().ID, first + 1);
  // Event n was published as id n, so comparing the two shows that ids still belong to their data
  // after the drops.
  EXPECT_EQ((*since->front().Data)["n"], static_cast<int>(first) + 1);
  // Asking for a dropped id gives what is kept.
  EXPECT_EQ(s->EventsSince(0)->front().ID, first);
  Recorder r;
  s->Subscribe(r.Sub());
  auto got = r.Ns();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), -1);
  EXPECT_EQ(r.got.front()["error"], "too far behind");
  EXPECT_EQ(r.got.front()["session_id"], "s");
  EXPECT_EQ(got[1], static_cast<int>(first));
  EXPECT_EQ(got.back(), 19);
  // However many events were dropped, the late subscriber is told once.
  int notices = 0;
  for (int n : got) notices += n == -1;
  EXPECT_EQ(notices, 1);
}

TEST(TaskStream, DoneRefusesSubscribers) {
  Manager m;
  auto s = m.Register(cfg("s"));
  Recorder a;
  s->Subscribe(a.Sub());
  s->Done();
  EXPECT_TRUE(s->IsDone());
  EXPECT_FALSE(s->DoneAt().IsZero());
  auto [ok, epoch] = s->Subscribe(a.Sub());
  EXPECT_FALSE(ok);
  // Granted epochs start at 1, so 0 goes with a refusal.
  EXPECT_EQ(epoch, 0u);
  s->Publish(ev(1));  // still accepted
  EXPECT_EQ(s->EventCount(), 1u);
}

// Detaching starts a countdown that ends in Cancel. A new subscriber in time stops it, and a grace
// of 0 starts none.
TEST(TaskStream, GracePeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool resubscribe;
    bool cancelled;
  } cases[] = {
      {"expires", 50ms, false, true},
      {"resubscribed in time", 200ms, true, false},
      {"no grace", 0ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    std::atomic<int> cancels{0};
    auto conf = cfg("g", [&] { cancels++; });
    conf.GracePeriod = c.grace;
    auto s = m.Register(conf);
    Recorder r;
    auto [ok, epoch] = s->Subscribe(r.Sub());
    s->Unsubscribe(epoch);
    if (c.resubscribe) {
      std::this_thread::sleep_for(50ms);
      s->Subscribe(r.Sub());
    }
    // In the resubscribed case this ends 50 + 350 = 400 ms after the detach, well past the 200 ms
    // grace, so a timer left running would have shown itself.
    std::this_thread::sleep_for(c.grace + 150ms);
    EXPECT_EQ(cancels.load(), c.cancelled ? 1 : 0);
    EXPECT_EQ(s->IsDone(), c.cancelled);
    // An expired stream must also leave the manager, while the other two cases must still be found
    // there.
    EXPECT_EQ(m.Get("g") == nullptr, c.cancelled);
  }
}

TEST(TaskStream, ManagerRegisterReplaceRemoveCancel) {
  Manager m;
  std::atomic<int> c1{0}, c2{0}, c3{0};
  auto conf = cfg("a", [&] { c1++; });
  // Far longer than the test runs, so the one cancel counted below comes from the replacement and
  // not from the timer.
  conf.GracePeriod = 10s;
  auto first = m.Register(conf);
  auto [ok, epoch] = first->Subscribe(std::make_shared<FuncSubscriber>([](const json&) {
    return vantrel::Status{};
  }));
  first->Unsubscribe(epoch);  // grace timer running
  auto second = m.Register(cfg("a", [&] { c2++; }));
  EXPECT_EQ(c1.load(), 1);
  EXPECT_FALSE(first->IsDone());  // only its own task marks it done
  EXPECT_EQ(m.Get("a"), second);
  EXPECT_EQ(second->Status(), "processing");

  // The entry under "a" is now second, so a late removal on behalf of first must leave it alone.
  m.RemoveIfMatch("a", first.get());
  EXPECT_EQ(m.Get("a"), second);
  m.Register(cfg("b", [&] { c3++; }));
  m.CancelAndRemove("a");
  m.CancelAndRemove("missing");
  EXPECT_EQ(c2.load(), 1);
  EXPECT_EQ(m.Get("a"), nullptr);
  // Only "b" is still registered here; its callback runs and the manager ends up empty.
  m.CancelAll();
  EXPECT_EQ(c3.load(), 1);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(TaskStream, CleanupHonoursTTL) {
  Manager m;
  auto conf = cfg("ttl");
  conf.CleanupTTL = 50ms;
  auto s = m.Register(conf);
  m.Register(cfg("forever"))->Done();  // TTL 0
  m.CleanupOnce();
  EXPECT_NE(m.Get("ttl"), nullptr);  // not done yet
  s->Done();
  // Done, but for less than 50 ms, so this pass keeps it. The 80 ms sleep then takes it past its
  // TTL.
  m.CleanupOnce();
  EXPECT_NE(m.Get("ttl"), nullptr);
  std::this_thread::sleep_for(80ms);
  m.CleanupOnce();
  EXPECT_EQ(m.Get("ttl"), nullptr);
  // A TTL of 0 means no expiry, even though this stream was done before the first pass.
  EXPECT_NE(m.Get("forever"), nullptr);
}

TEST(TaskStream, WatchersMergeNotifications) {
  Manager m;
  auto s = m.Register(cfg("w"));
  auto [ch, unwatch] = s->Watch();
  s->Publish(ev(1));
  s->Publish(ev(2));
  // Two publishes leave one pending signal: it says that something changed, not how many events
  // came.
  EXPECT_EQ(ch->Size(), 1u);
  // Empties the channel first, so that the final size of 0 proves the publish after unwatch sent
  // nothing.
  ch->TryRecv();
  unwatch();
  s->Publish(ev(3));
  EXPECT_EQ(ch->Size(), 0u);
}

TEST(TaskStream, InterruptAnswersOnlyForThePendingStop) {
  namespace ak = platform::agentkit;
  Manager m;
  auto s = m.Register(cfg("i"));
  // Early answers are refused, never kept for a later stop.
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(3), std::nullopt), Offer::kNotPending);
  // Each stop takes the next number, starting at 1. An answer may quote that number or leave it
  // out.
  uint64_t seq = s->BeginInterrupt();
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), seq + 1), Offer::kWrongSeq);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), seq), Offer::kAccepted);
  // The slot holds one answer. This one quotes no number, so it is refused only because the slot
  // is taken.
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(2), std::nullopt), Offer::kFull);
  auto got = s->InterruptCh()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AsInt(), 1);
  s->EndInterrupt();
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), seq), Offer::kNotPending);

  // An answer that slipped into the slot is cleared by the next stop.
  uint64_t seq2 = s->BeginInterrupt();
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(3), std::nullopt), Offer::kAccepted);
  s->EndInterrupt();
  uint64_t seq3 = s->BeginInterrupt();
  EXPECT_EQ(seq3, seq2 + 1);
  EXPECT_FALSE(s->InterruptCh()->TryRecv());
  // A stop is pending and the slot is empty, yet an answer quoting the earlier stop is still
  // refused.
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), seq2), Offer::kWrongSeq);
}

}  // namespace
}  // namespace vantrel::server::handler::taskstream
