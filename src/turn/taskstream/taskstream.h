// Task streams: the replayable event log of one chat turn that runs in the
// background, keyed by session id. The run publishes; whoever watches (the
// socket that started it, a socket that resumes it, event-stream readers,
// pollers) reads from here. The stream also holds the single-slot channel
// through which the user's answers reach a run stopped at an interrupt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/agentkit/value.h"

namespace vantrel::turn::taskstream {

// Default bound of a stream's log in bytes of encoded JSON. Large enough for
// any turn we expect; past it the oldest entries go.
inline constexpr size_t kDefaultMaxLogBytes = size_t{64} << 20;

// The error text of the notice a replay gets when entries it needs are gone.
inline constexpr std::string_view kTooFarBehind = "too far behind";

// One log entry. Ids are stable: 0, 1, 2, ... per stream; when the log drops
// its oldest entries the ids of the rest do not change, so look entries up by
// id (FirstID gives the oldest one kept).
struct IndexedEvent {
  uint64_t ID = 0;
  std::shared_ptr<const json> Data;
  // Data encoded once at publication (the house JSON writer), reused by writers.
  std::shared_ptr<const std::string> Text;
};
// {"id": ..., "data": ...}
void to_json(json& j, const IndexedEvent& ev);

struct StreamConfig {
  std::string SessionID;
  std::function<void()> Cancel;              // always set
  std::chrono::milliseconds GracePeriod{0};  // 0: no grace timer
  std::chrono::milliseconds CleanupTTL{0};   // 0: never cleaned up
  std::string Mode;
  std::string AgentName;
  size_t MaxLogBytes = kDefaultMaxLogBytes;
};

class Stream;

// The key under which every logged event carries its id; a client names the
// last one it got when it resumes.
inline constexpr std::string_view kEventIDKey = "stream_event_id";

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Takes one event; success counts it delivered. An error drops the
  // subscriber and leaves the event undelivered, so the next one gets it.
  virtual Status WriteEvent(const IndexedEvent& ev) = 0;
};

// A subscriber that takes entries itself (Stream::Pull) as fast as it can
// write them, and confirms each written one (Stream::Ack). The stream only
// wakes it; a backlog is never pushed at it in one go.
class PullSubscriber {
 public:
  virtual ~PullSubscriber() = default;
  // Something may be ready to pull. Called under the stream's lock: only
  // note it and return.
  virtual void Wake() = 0;
  // An entry was published: called in place of Wake on the publishing
  // thread once the stream's lock is released, so the subscriber may pull
  // and write it right here rather than hand it to another thread.
  virtual void Published() { Wake(); }
  // Another writer took the stream over: what this one was handed and has
  // not written yet is no longer its to write. Called under the stream's
  // lock, like Wake.
  virtual void Replaced() {}
};

// Where a new pull subscription starts.
struct PullStart {
  // The last id the client says it got. nullopt: from the first kept entry
  // when this writer was never handed one of the stream's entries, else after
  // the last confirmed one.
  std::optional<uint64_t> last_event_id;
  // The writer behind the subscriber (a socket). A re-subscription from the
  // same one continues after what it already wrote there.
  const void* owner = nullptr;
};

struct PullResult {
  bool current = true;  // false: a newer subscription replaced this one
  std::vector<IndexedEvent> events;
};

// Adapts a plain function to a Subscriber (writes count as done on success).
class FuncSubscriber final : public Subscriber {
 public:
  explicit FuncSubscriber(std::function<Status(const json&)> fn) : fn_(std::move(fn)) {}
  Status WriteEvent(const IndexedEvent& ev) override { return fn_(*ev.Data); }

 private:
  std::function<Status(const json&)> fn_;
};

using InterruptChannel = Channel<platform::agentkit::AnyValue>;

// What a run stopped for: a tool's approval or the user's answer to a question.
enum class InterruptKind { kApproval, kAsk };

// What became of an answer offered to a stopped run.
enum class Offer {
  kAccepted,
  kNotPending,  // the run is not waiting for an answer
  kWrongSeq,    // the answer names another stop than the pending one
  kWrongKind,   // the pending stop waits for the other kind of answer
  kFull,        // the pending stop was answered already
};

class Manager;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(StreamConfig config, Manager* manager);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends the event (a JSON object, given its id under kEventIDKey) and
  // hands it to the subscriber.
  void Publish(json event);
  // Makes `sub` the only subscriber and replays to it every entry no earlier
  // subscriber has confirmed. (false, 0) when the stream is done.
  std::pair<bool, uint64_t> Subscribe(std::shared_ptr<Subscriber> sub);
  // The same for a pull subscriber; its start is fixed at its first Pull.
  std::pair<bool, uint64_t> SubscribePull(std::shared_ptr<PullSubscriber> sub,
                                          PullStart start = {});
  // Up to `max` entries for `sub` from where it stands; the first pull also
  // gives the "too far behind" notice and the pending stop's notice when the
  // replay would not show them.
  PullResult Pull(const PullSubscriber* sub, size_t max);
  // `sub` wrote every entry before `next_id`. False once it was replaced.
  // A writer still writes what it was handed: a new subscription from the
  // same socket goes on after it.
  bool Ack(const PullSubscriber* sub, uint64_t next_id);
  // Ends the subscription of that epoch (a newer one is left alone) and arms
  // the grace timer.
  void Unsubscribe(uint64_t epoch);
  // A channel notified (merged, capacity 1) on every publish and on Done.
  std::pair<std::shared_ptr<Channel<bool>>, std::function<void()>> Watch();
  // The same as a callback, run under the stream's lock on every publish and
  // on Done: it may only note or post the wake-up. Returns the unwatch.
  std::function<void()> Watch(std::function<void()> notify);
  // The kept entries whose id is at least `first` (at most `max` of them);
  // nullopt when none. Below FirstID() it starts at FirstID().
  std::optional<std::vector<IndexedEvent>> EventsSince(uint64_t first, size_t max = SIZE_MAX) const;
  // Id of the oldest kept entry (equals NextID() when the log is empty).
  uint64_t FirstID() const;
  uint64_t NextID() const;
  void Done();
  void Cancel() const;
  bool IsDone() const;
  void SetStatus(std::string status);
  std::string Status() const;
  const std::string& Mode() const { return config_.Mode; }
  const std::string& AgentName() const { return config_.AgentName; }
  const std::string& SessionID() const { return config_.SessionID; }
  Time CreatedAt() const;
  Time DoneAt() const;
  // Entries published so far (dropped ones included, so it matches ids).
  size_t EventCount() const;
  // Entries and bytes currently kept.
  size_t KeptCount() const;
  size_t KeptBytes() const;

  // The run's side of an interrupt: PublishInterrupt empties the slot, opens
  // a new stop of that kind, gives the notice its number (unique per session
  // for the manager's life) under "interrupt_seq", publishes it and returns
  // the number; EndInterrupt closes it once the answer was taken or the wait
  // ended.
  uint64_t PublishInterrupt(json notice, InterruptKind kind);
  void EndInterrupt();
  // The client's side: offers an answer without waiting. It counts only for
  // a pending stop of its kind, once; with `seq` it must name that stop.
  Offer OfferAnswer(platform::agentkit::AnyValue value, InterruptKind kind,
                    std::optional<uint64_t> seq);
  // The slot the run's interrupt handler receives from.
  const std::shared_ptr<InterruptChannel>& InterruptCh() const { return interrupt_ch_; }

  // Internal: stops the grace timer (the manager's lock order needs it).
  void stopGraceTimer();
  std::chrono::milliseconds config_ttl() const { return config_.CleanupTTL; }

 private:
  struct Timer;
  void dropOldestLocked();
  void armGraceLocked(uint64_t epoch);
  void graceExpired(uint64_t epoch);
  void notifyWatchersLocked();

  // wake_puller false: the caller tells the puller itself once unlocked.
  uint64_t appendLocked(json event, const std::string& text, bool wake_puller = true);
  bool beginSubscriptionLocked();
  void retirePullerLocked(const void* next_owner);
  bool handedToLocked(const void* owner) const;
  void takeLocked(size_t max, PullResult& out);
  IndexedEvent behindNoticeLocked(uint64_t id) const;

  mutable std::mutex mu_;
  const StreamConfig config_;
  std::deque<IndexedEvent> events_;
  size_t bytes_ = 0;
  uint64_t first_id_ = 0;
  uint64_t next_id_ = 0;
  std::shared_ptr<Subscriber> sub_;
  uint64_t sub_epoch_ = 0;
  uint64_t pushed_id_ = 0;  // every entry before it was confirmed delivered
  uint64_t handed_id_ = 0;  // every entry before it was handed to the subscriber
  // The pull subscriber; its start is fixed at its first pull.
  std::shared_ptr<PullSubscriber> puller_;
  PullStart pull_start_;
  bool pull_started_ = false;
  uint64_t pull_from_ = 0;   // where it started
  uint64_t pull_acked_ = 0;  // every entry before it was written by it
  // The pull subscription it replaced: whose it was and what it was handed.
  struct Retired {
    const PullSubscriber* sub = nullptr;
    const void* owner = nullptr;
    uint64_t from = 0, cursor = 0;
  } retired_;
  // The writers that were ever handed an entry of this stream.
  std::vector<const void*> handed_owners_;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t watcher_next_ = 0;
  std::shared_ptr<Timer> grace_timer_;
  bool done_ = false;
  std::string status_;
  Time created_at_;
  Time done_at_;
  uint64_t interrupt_seq_ = 0;
  bool interrupt_pending_ = false;
  bool interrupt_answered_ = false;
  InterruptKind interrupt_kind_ = InterruptKind::kApproval;
  // The pending stop's notice: its log id, and itself without that id.
  uint64_t interrupt_event_id_ = 0;
  std::shared_ptr<const json> interrupt_data_;
  std::shared_ptr<const std::string> interrupt_text_;
  std::shared_ptr<InterruptChannel> interrupt_ch_;
  Manager* manager_;
};

struct UnsubscribeItem {
  std::shared_ptr<Stream> stream;
  uint64_t Epoch = 0;
};

class Manager {
 public:
  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces (and cancels) any stream of the session with a new one.
  std::shared_ptr<Stream> Register(StreamConfig config);
  // The same in one hold of the lock, unless the session's stream is still
  // "processing": then nullptr and nothing changes.
  std::shared_ptr<Stream> RegisterIfNotProcessing(StreamConfig config);
  std::shared_ptr<Stream> Get(const std::string& session_id) const;
  // The sessions that have a stream, sorted: one hold of the lock for a
  // question about many sessions.
  std::vector<std::string> SessionIDs() const;
  void RemoveIfMatch(const std::string& session_id, const Stream* stream);
  void CancelAndRemove(const std::string& session_id);
  void CancelAll();
  void UnsubscribeAll(const std::vector<UnsubscribeItem>& items);
  // Starts the clean-up task (once); it ends with the manager.
  void StartCleanup(std::chrono::milliseconds interval);
  // One clean-up pass now (what each tick does), as of `now`.
  void CleanupOnce(Time now = Time::Now());
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::jthread cleanup_;
};

// The process-wide manager; its clean-up runs every 60 s from first use.
Manager& StreamManager();

// Tests stand in for the clock of grace periods: while a hook is set, each
// grace timer started is handed to it (its period, and what firing it runs)
// instead of to the deadline thread. An empty hook gives the clock back.
using GraceTimerHook = std::function<void(std::chrono::milliseconds, std::function<void()> fire)>;
void SetGraceTimersForTest(GraceTimerHook hook);

}  // namespace vantrel::turn::taskstream
