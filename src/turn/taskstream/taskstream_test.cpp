#include "turn/taskstream/taskstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace vantrel::turn::taskstream {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<json> got;
  int fail_at = -1;  // fail the write of the event whose "n" is this
  std::shared_ptr<FuncSubscriber> Sub() {
    return std::make_shared<FuncSubscriber>([this](const json& ev) -> vantrel::Status {
      std::lock_guard lock(mu);
      if (ev.contains("n") && ev["n"] == fail_at) return Fail("broken pipe");
      got.push_back(ev);
      return Ok();
    });
  }
  std::vector<int> Ns() {
    std::lock_guard lock(mu);
    std::vector<int> out;
    for (auto& j : got) out.push_back(j.contains("n") ? j["n"].get<int>() : -1);
    return out;
  }
};

json ev(int n) { return json{{"type", "message"}, {"n", n}}; }

StreamConfig cfg(
    std::string id, std::function<void()> cancel = [] {}) {
  StreamConfig c;
  c.SessionID = std::move(id);
  c.Cancel = std::move(cancel);
  return c;
}

TEST(TaskStream, LogIdsAndEventsSince) {
  Manager m;
  auto s = m.Register(cfg("s"));
  EXPECT_FALSE(s->EventsSince(0).has_value());
  for (int i = 0; i < 3; ++i) s->Publish(ev(i));
  EXPECT_EQ(s->EventCount(), 3u);
  auto since = s->EventsSince(1);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].ID, 1u);
  EXPECT_EQ((*since)[1].ID, 2u);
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
  EXPECT_EQ(a.Ns(), (std::vector<int>{0, 1, 2, 3, 4}));
  auto [ok2, epoch2] = s->Subscribe(b.Sub());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(epoch2, 2u);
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
  for (int i = 0; i < 9; ++i) s->Publish(ev(i));
  EXPECT_EQ(a.Ns(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  s->Subscribe(b.Sub());
  EXPECT_EQ(b.Ns(), (std::vector<int>{7, 8}));
}

// A socket's writer in miniature: it pulls what the stream has for it and
// confirms what it "wrote"; wakes are counted.
struct Puller : PullSubscriber {
  std::atomic<int> wakes{0};
  std::atomic<bool> replaced{false};
  void Wake() override { wakes++; }
  void Replaced() override { replaced = true; }
  // Pulls and confirms up to `max` entries; their "n" (-1 for notices).
  std::vector<int> Take(Stream& s, size_t max = 1000) {
    auto r = s.Pull(this, max);
    std::vector<int> ns;
    for (const auto& e : r.events) {
      ns.push_back(e.Data && e.Data->contains("n") ? (*e.Data)["n"].get<int>() : -1);
      s.Ack(this, e.ID + 1);
    }
    return ns;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(TaskStream, EntriesCarryTheirIdInDataAndText) {
  Manager m;
  auto s = m.Register(cfg("s"));
  s->Publish(ev(0));
  s->Publish(json::object());
  auto all = s->EventsSince(0);
  ASSERT_TRUE(all);
  for (const auto& e : *all) {
    EXPECT_EQ((*e.Data)[std::string(kEventIDKey)], e.ID);
    auto parsed = ParseJSON(*e.Text);
    ASSERT_TRUE(parsed) << *e.Text;
    EXPECT_EQ(*parsed, *e.Data);
  }
}

TEST(TaskStream, PullStartsWhereTheClientSaysOrAfterWhatWasConfirmed) {
  struct Case {
    const char* name;
    std::optional<uint64_t> last_event_id;
    std::vector<int> want;
  } cases[] = {
      {"no id: after the confirmed ones", std::nullopt, range(4, 10)},
      {"the client's count wins over the confirmation", 1, range(2, 10)},
      {"the client has everything", 9, {}},
      {"an id of another turn", 50, range(4, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    auto s = m.Register(cfg("s"));
    auto first = std::make_shared<Puller>();
    auto [ok, epoch] = s->SubscribePull(first);
    ASSERT_TRUE(ok);
    for (int i = 0; i < 10; ++i) s->Publish(ev(i));
    EXPECT_GE(first->wakes.load(), 10);
    // Written 0..3 (confirmed), 4..6 taken but never confirmed.
    EXPECT_EQ(first->Take(*s, 4), range(0, 4));
    EXPECT_EQ(s->Pull(first.get(), 3).events.size(), 3u);
    s->Unsubscribe(epoch);
    auto next = std::make_shared<Puller>();
    s->SubscribePull(next, {c.last_event_id, nullptr});
    EXPECT_EQ(next->Take(*s), c.want);
  }
}

TEST(TaskStream, BacklogIsHandedOutAsTheWriterAsks) {
  Manager m;
  auto s = m.Register(cfg("s"));
  for (int i = 0; i < 10000; ++i) s->Publish(ev(i));
  auto p = std::make_shared<Puller>();
  s->SubscribePull(p);
  std::vector<int> got;
  while (true) {
    auto batch = p->Take(*s, 64);
    if (batch.empty()) break;
    EXPECT_LE(batch.size(), 64u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(got, range(0, 10000));
}

// A writer that takes each entry on the publishing thread, as a socket
// does: the stream tells it unlocked, so pulling from there neither deadlocks
// nor loses or repeats an entry, also with publishers on several threads.
TEST(TaskStream, PublishedEntriesCanBePulledOnThePublishingThread) {
  struct InlinePuller : Puller {
    Stream* stream = nullptr;
    std::mutex mu;
    std::vector<int> got;
    void Published() override {
      std::lock_guard lock(mu);
      auto ns = Take(*stream);
      got.insert(got.end(), ns.begin(), ns.end());
    }
  };
  Manager m;
  auto s = m.Register(cfg("s"));
  auto p = std::make_shared<InlinePuller>();
  p->stream = s.get();
  s->SubscribePull(p);
  int wakes = p->wakes;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) s->Publish(ev(t * kEach + i));
    });
  }
  for (auto& t : publishers) t.join();
  std::lock_guard lock(p->mu);
  // Each entry once, in log order; the stream's own wakes went unused.
  ASSERT_EQ(p->got.size(), size_t{kThreads * kEach});
  auto log = s->EventsSince(0);
  ASSERT_TRUE(log);
  for (size_t i = 0; i < p->got.size(); ++i) EXPECT_EQ(p->got[i], (*log)[i].Data->at("n"));
  EXPECT_EQ(p->wakes, wakes);
}

TEST(TaskStream, ResubscribingRetiresTheOldPullerWithoutRepeats) {
  int a = 0, b = 0;  // two sockets
  struct Case {
    const char* name;
    const void* owner2;
    std::optional<uint64_t> last_event_id;
    std::vector<int> want;
    int resumes = 1;  // subscriptions in a row, none pulling before the next
  } cases[] = {
      // The old one was handed 3..5 and writes them on this socket: the new
      // one goes on after them.
      {"same socket", &a, std::nullopt, range(6, 8)},
      {"same socket, with the client's count", &a, 1, range(6, 8)},
      {"same socket, resumed again before the first pull", &a, std::nullopt, range(6, 8), 3},
      {"same socket, again, with the client's count", &a, 1, range(6, 8), 2},
      // Another socket that was never served here holds nothing of the
      // turn without a count: all of it; with one, what follows it.
      {"another socket", &b, std::nullopt, range(0, 8)},
      {"another socket, with the client's count", &b, 1, range(2, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    auto s = m.Register(cfg("s"));
    auto old = std::make_shared<Puller>();
    s->SubscribePull(old, {std::nullopt, &a});
    for (int i = 0; i < 8; ++i) s->Publish(ev(i));
    EXPECT_EQ(old->Take(*s, 3), range(0, 3));
    auto inflight = s->Pull(old.get(), 3);  // 3, 4, 5 handed out, not yet written
    ASSERT_EQ(inflight.events.size(), 3u);
    int wakes = old->wakes;
    std::shared_ptr<Puller> next;
    for (int i = 0; i < c.resumes; ++i) {
      next = std::make_shared<Puller>();
      s->SubscribePull(next, {c.last_event_id, c.owner2});
    }
    EXPECT_GT(old->wakes, wakes);  // told at once, so its writer lets go
    // Only another socket takes over what the old one holds unwritten.
    EXPECT_EQ(old->replaced, c.owner2 != &a);
    EXPECT_FALSE(s->Ack(old.get(), 4));
    EXPECT_FALSE(s->Pull(old.get(), 10).current);
    EXPECT_EQ(next->Take(*s), c.want);
    s->Publish(ev(8));
    EXPECT_EQ(next->Take(*s), std::vector<int>{8});
  }
}

TEST(TaskStream, WriterWithoutACountThatGotNothingStartsAtTheFirstKeptEntry) {
  int a = 0, b = 0, c = 0;  // sockets
  struct Case {
    const char* name;
    size_t max_log_bytes;
    bool gap;  // the start is no longer kept
  } cases[] = {
      {"the whole turn is kept", kDefaultMaxLogBytes, false},
      {"the start was dropped", 200, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Manager m;
    auto conf = cfg("s");
    conf.MaxLogBytes = tc.max_log_bytes;
    auto s = m.Register(conf);
    // Socket a takes and confirms 0..19, then leaves with 20..29 unread.
    auto first = std::make_shared<Puller>();
    auto [ok, epoch] = s->SubscribePull(first, {std::nullopt, &a});
    ASSERT_TRUE(ok);
    for (int i = 0; i < 30; ++i) s->Publish(ev(i));
    first->Take(*s, 20);
    s->Unsubscribe(epoch);
    uint64_t kept = s->FirstID();
    EXPECT_EQ(kept > 0, tc.gap);

    // A new page on socket b says nothing: it gets every kept entry, after
    // a notice naming the ids it cannot have.
    auto fresh = std::make_shared<Puller>();
    s->SubscribePull(fresh, {std::nullopt, &b});
    auto got = s->Pull(fresh.get(), 100);
    ASSERT_FALSE(got.events.empty());
    size_t at = 0;
    if (tc.gap) {
      const json& notice = *got.events[0].Data;
      EXPECT_EQ(notice["error"], "too far behind");
      EXPECT_EQ(notice["missed_from"], 0);
      EXPECT_EQ(notice["missed_to"], kept - 1);
      at = 1;
    }
    std::vector<int> ns;
    for (size_t i = at; i < got.events.size(); ++i) {
      ns.push_back((*got.events[i].Data)["n"].get<int>());
      s->Ack(fresh.get(), got.events[i].ID + 1);
    }
    EXPECT_EQ(ns, range(static_cast<int>(kept), 30));

    // Socket b, having been served, resumes without a count after what it
    // got; a third socket still starts at the first kept entry.
    s->Publish(ev(30));
    auto again = std::make_shared<Puller>();
    s->SubscribePull(again, {std::nullopt, &b});
    EXPECT_EQ(again->Take(*s), std::vector<int>{30});
    auto third = std::make_shared<Puller>();
    s->SubscribePull(third, {std::nullopt, &c});
    auto all = third->Take(*s);
    EXPECT_EQ(all.front(), tc.gap ? -1 : 0);
    EXPECT_EQ(all.back(), 30);
  }
}

TEST(TaskStream, ResubscribingBeforeTheSocketWroteAnythingRepeatsNothing) {
  int a = 0;
  Manager m;
  auto s = m.Register(cfg("s"));
  auto first = std::make_shared<Puller>();
  s->SubscribePull(first, {std::nullopt, &a});
  for (int i = 0; i < 10; ++i) s->Publish(ev(i));
  EXPECT_EQ(first->Take(*s, 2), range(0, 2));
  ASSERT_EQ(s->Pull(first.get(), 4).events.size(), 4u);  // 2..5 queued, unwritten
  auto second = std::make_shared<Puller>();
  s->SubscribePull(second, {std::nullopt, &a});
  ASSERT_EQ(s->Pull(second.get(), 2).events.size(), 2u);  // 6, 7 queued behind them
  auto third = std::make_shared<Puller>();
  s->SubscribePull(third, {std::nullopt, &a});
  EXPECT_EQ(third->Take(*s), range(8, 10));
}

TEST(TaskStream, IdleOldPullerDoesNotHoldUpTheNewOne) {
  Manager m;
  auto s = m.Register(cfg("s"));
  auto old = std::make_shared<Puller>();
  s->SubscribePull(old);
  for (int i = 0; i < 3; ++i) s->Publish(ev(i));
  EXPECT_EQ(old->Take(*s), range(0, 3));
  s->Publish(ev(3));
  auto next = std::make_shared<Puller>();
  s->SubscribePull(next);
  EXPECT_EQ(next->Take(*s), std::vector<int>{3});
}

TEST(TaskStream, PendingStopIsShownAgainToANewSubscriber) {
  Manager m;
  auto s = m.Register(cfg("s"));
  auto p = std::make_shared<Puller>();
  auto [ok, epoch] = s->SubscribePull(p);
  s->Publish(ev(0));
  uint64_t seq = s->PublishInterrupt(json{{"type", "approval_required"}, {"message", "rm"}},
                                     InterruptKind::kApproval);
  EXPECT_EQ(p->Take(*s), (std::vector<int>{0, -1}));
  s->Unsubscribe(epoch);

  // Confirmed already, so the replay would skip it: it is sent again, once.
  auto q = std::make_shared<Puller>();
  s->SubscribePull(q);
  auto r = s->Pull(q.get(), 10);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ((*r.events[0].Data)["interrupt_seq"], seq);
  EXPECT_EQ((*r.events[0].Data)["type"], "approval_required");
  EXPECT_TRUE(s->Pull(q.get(), 10).events.empty());

  // A client that counts from before it gets it from the replay, not twice.
  auto z = std::make_shared<Puller>();
  s->SubscribePull(z, {0, nullptr});
  r = s->Pull(z.get(), 10);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ((*r.events[0].Data)[std::string(kEventIDKey)], 1);
  s->Ack(z.get(), 2);

  // Once answered it is not shown again.
  s->EndInterrupt();
  auto y = std::make_shared<Puller>();
  s->SubscribePull(y);
  EXPECT_TRUE(s->Pull(y.get(), 10).events.empty());
}

TEST(TaskStream, ByteCapDropsOldestKeepsIdsAndWarnsLateReplay) {
  Manager m;
  auto c = cfg("s");
  c.MaxLogBytes = 100;
  auto s = m.Register(c);
  for (int i = 0; i < 20; ++i) s->Publish(ev(i));  // ~25 bytes each
  EXPECT_EQ(s->EventCount(), 20u);
  EXPECT_LE(s->KeptBytes(), 100u);
  EXPECT_LT(s->KeptCount(), 20u);
  uint64_t first = s->FirstID();
  EXPECT_GT(first, 0u);
  auto since = s->EventsSince(first + 1);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->front().ID, first + 1);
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
  EXPECT_EQ(epoch, 0u);
  s->Publish(ev(1));  // still accepted
  EXPECT_EQ(s->EventCount(), 1u);
}

// Grace timers on a clock the test moves: each one started is kept here and
// fired when the test says its period has passed.
class GraceClock {
 public:
  GraceClock() {
    SetGraceTimersForTest([this](std::chrono::milliseconds d, std::function<void()> fire) {
      std::lock_guard lock(mu_);
      timers_.push_back({d, std::move(fire)});
    });
  }
  ~GraceClock() { SetGraceTimersForTest(nullptr); }
  size_t Started() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Every timer started so far reaches its deadline.
  void Pass() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      for (auto& t : timers_) due.push_back(std::move(t.second));
      timers_.clear();
    }
    for (auto& fire : due) fire();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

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
    GraceClock clock;
    Manager m;
    std::atomic<int> cancels{0};
    auto conf = cfg("g", [&] { cancels++; });
    conf.GracePeriod = c.grace;
    auto s = m.Register(conf);
    Recorder r;
    auto [ok, epoch] = s->Subscribe(r.Sub());
    s->Unsubscribe(epoch);
    EXPECT_EQ(clock.Started(), c.grace.count() > 0 ? 1u : 0u);
    if (c.resubscribe) s->Subscribe(r.Sub());
    clock.Pass();
    EXPECT_EQ(cancels.load(), c.cancelled ? 1 : 0);
    EXPECT_EQ(s->IsDone(), c.cancelled);
    EXPECT_EQ(m.Get("g") == nullptr, c.cancelled);
  }
}

// The same on the process's deadline thread: a grace period passes by itself.
TEST(TaskStream, GracePeriodExpiresOnTheDeadlineThread) {
  Manager m;
  std::atomic<int> cancels{0};
  auto conf = cfg("g", [&] { cancels++; });
  conf.GracePeriod = 20ms;
  auto s = m.Register(conf);
  Recorder r;
  auto [ok, epoch] = s->Subscribe(r.Sub());
  s->Unsubscribe(epoch);
  EXPECT_TRUE(vantrel::testing::WaitFor([&] { return m.Get("g") == nullptr; }));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(s->IsDone());
}

TEST(TaskStream, ManagerRegisterReplaceRemoveCancel) {
  Manager m;
  std::atomic<int> c1{0}, c2{0}, c3{0};
  auto conf = cfg("a", [&] { c1++; });
  conf.GracePeriod = 10s;
  auto first = m.Register(conf);
  auto [ok, epoch] = first->Subscribe(
      std::make_shared<FuncSubscriber>([](const json&) { return vantrel::Status{}; }));
  first->Unsubscribe(epoch);  // grace timer running
  auto second = m.Register(cfg("a", [&] { c2++; }));
  EXPECT_EQ(c1.load(), 1);
  EXPECT_FALSE(first->IsDone());  // only its own task marks it done
  EXPECT_EQ(m.Get("a"), second);
  EXPECT_EQ(second->Status(), "processing");

  m.RemoveIfMatch("a", first.get());
  EXPECT_EQ(m.Get("a"), second);
  m.Register(cfg("b", [&] { c3++; }));
  m.CancelAndRemove("a");
  m.CancelAndRemove("missing");
  EXPECT_EQ(c2.load(), 1);
  EXPECT_EQ(m.Get("a"), nullptr);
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
  m.CleanupOnce(s->DoneAt().Add(50ms));  // the TTL, not yet past it
  EXPECT_NE(m.Get("ttl"), nullptr);
  m.CleanupOnce(s->DoneAt().Add(51ms));
  EXPECT_EQ(m.Get("ttl"), nullptr);
  EXPECT_NE(m.Get("forever"), nullptr);
}

TEST(TaskStream, WatchersMergeNotifications) {
  Manager m;
  auto s = m.Register(cfg("w"));
  auto [ch, unwatch] = s->Watch();
  s->Publish(ev(1));
  s->Publish(ev(2));
  EXPECT_EQ(ch->Size(), 1u);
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
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(3), InterruptKind::kApproval, std::nullopt),
            Offer::kNotPending);
  uint64_t seq = s->PublishInterrupt(json{{"type", "approval_required"}}, InterruptKind::kApproval);
  EXPECT_EQ((*s->EventsSince(0)->back().Data)["interrupt_seq"], seq);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), InterruptKind::kApproval, seq + 1),
            Offer::kWrongSeq);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), InterruptKind::kApproval, seq), Offer::kAccepted);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(2), InterruptKind::kApproval, std::nullopt),
            Offer::kFull);
  auto got = s->InterruptCh()->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AsInt(), 1);
  s->EndInterrupt();
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), InterruptKind::kApproval, seq), Offer::kNotPending);

  // An answer that slipped into the slot is cleared by the next stop.
  uint64_t seq2 =
      s->PublishInterrupt(json{{"type", "approval_required"}}, InterruptKind::kApproval);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(3), InterruptKind::kApproval, std::nullopt),
            Offer::kAccepted);
  s->EndInterrupt();
  uint64_t seq3 =
      s->PublishInterrupt(json{{"type", "approval_required"}}, InterruptKind::kApproval);
  EXPECT_GT(seq3, seq2);
  EXPECT_FALSE(s->InterruptCh()->TryRecv());
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), InterruptKind::kApproval, seq2), Offer::kWrongSeq);

  // The next turn of the session numbers its stops after this one's: an
  // answer to this turn's stop never matches the next turn's.
  auto next = m.Register(cfg("i"));
  uint64_t seq4 =
      next->PublishInterrupt(json{{"type", "approval_required"}}, InterruptKind::kApproval);
  EXPECT_GT(seq4, seq3);
  EXPECT_EQ(next->OfferAnswer(ak::AnyValue::Of(1), InterruptKind::kApproval, seq3),
            Offer::kWrongSeq);
}

TEST(TaskStream, AnswersMustFitTheKindOfThePendingStopAndCountOnce) {
  namespace ak = platform::agentkit;
  constexpr auto kApproval = InterruptKind::kApproval;
  constexpr auto kAsk = InterruptKind::kAsk;
  Manager m;
  auto s = m.Register(cfg("k"));
  uint64_t ask = s->PublishInterrupt(json{{"type", "ask_questions"}}, kAsk);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), kApproval, std::nullopt), Offer::kWrongKind);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), kApproval, ask), Offer::kWrongKind);
  EXPECT_FALSE(s->InterruptCh()->TryRecv());
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(2), kAsk, ask), Offer::kAccepted);
  // Taken from the slot but not closed yet: a second answer still does not count.
  ASSERT_TRUE(s->InterruptCh()->TryRecv());
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(3), kAsk, std::nullopt), Offer::kFull);
  EXPECT_FALSE(s->InterruptCh()->TryRecv());
  s->EndInterrupt();
  uint64_t approval = s->PublishInterrupt(json{{"type", "approval_required"}}, kApproval);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), kAsk, std::nullopt), Offer::kWrongKind);
  EXPECT_EQ(s->OfferAnswer(ak::AnyValue::Of(1), kApproval, approval), Offer::kAccepted);

  // An answered stop is not shown again to a new subscriber.
  struct Quiet final : PullSubscriber {
    void Wake() override {}
  };
  auto q = std::make_shared<Quiet>();
  s->Publish(ev(1));
  s->SubscribePull(q, {s->NextID() - 1, nullptr});
  EXPECT_TRUE(s->Pull(q.get(), 10).events.empty());
}

TEST(TaskStream, RegisterIfNotProcessingLeavesARunningStreamAlone) {
  Manager m;
  std::atomic<int> cancelled{0};
  auto first = m.RegisterIfNotProcessing(cfg("r", [&] { cancelled++; }));
  ASSERT_TRUE(first);
  EXPECT_EQ(m.RegisterIfNotProcessing(cfg("r")), nullptr);
  EXPECT_EQ(m.Get("r"), first);
  EXPECT_EQ(cancelled, 0);
  first->SetStatus("completed");
  auto second = m.RegisterIfNotProcessing(cfg("r"));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(second->NextID(), 0u);

  // Of many racing starts exactly one registers.
  second->SetStatus("error");
  std::atomic<int> won{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < 16; i++) {
    starts.emplace_back([&] {
      if (m.RegisterIfNotProcessing(cfg("r"))) won++;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(won, 1);
}

TEST(TaskStream, CallbackWatchersAndBoundedReads) {
  Manager m;
  StreamConfig c = cfg("cb");
  c.MaxLogBytes = 200;
  auto s = m.Register(c);
  std::atomic<int> woken{0};
  auto unwatch = s->Watch([&] { woken++; });
  for (int i = 0; i < 20; i++) s->Publish(ev(i));
  s->Done();
  EXPECT_EQ(woken, 21);
  unwatch();
  unwatch();  // twice is harmless
  s->Publish(ev(20));
  EXPECT_EQ(woken, 21);

  // The cap dropped the oldest: a read from 0 starts at the first kept one.
  uint64_t first = s->FirstID();
  ASSERT_GT(first, 0u);
  auto some = s->EventsSince(0, 2);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->front().ID, first);
  EXPECT_EQ(s->EventsSince(first + 1, 100)->front().ID, first + 1);
  EXPECT_EQ(s->EventsSince(first, 100)->back().ID, 20u);
  EXPECT_FALSE(s->EventsSince(21, 5));
}

}  // namespace
}  // namespace vantrel::turn::taskstream
