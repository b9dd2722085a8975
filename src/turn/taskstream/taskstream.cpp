#include "turn/taskstream/taskstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <stop_token>

#include "common/context.h"
#include "common/thread_name.h"
#include "log/log.h"

namespace vantrel::turn::taskstream {

void to_json(json& j, const IndexedEvent& ev) {
  j = json::object();
  j["id"] = ev.ID;
  j["data"] = ev.Data ? *ev.Data : json();
}

namespace {
std::atomic<std::shared_ptr<const GraceTimerHook>> g_grace_hook;
}  // namespace

void SetGraceTimersForTest(GraceTimerHook hook) {
  g_grace_hook.store(hook ? std::make_shared<const GraceTimerHook>(std::move(hook)) : nullptr);
}

// A one-shot timer on the process's deadline thread (one thread for every
// deadline: idle streams hold none of their own). Stopping never waits, so
// it may be done while holding the stream lock the callback takes.
struct Stream::Timer {
  std::atomic<bool> stopped{false};
  Context ctx;  // holds the deadline
  CancelFunc cancel;
  std::optional<std::stop_callback<std::function<void()>>> fire;

  static std::shared_ptr<Timer> Start(std::chrono::milliseconds d, std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    std::weak_ptr<Timer> weak = t;
    // Runs once the deadline passes, or at once in Stop (then it does nothing).
    std::function<void()> run = [weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self || self->stopped.exchange(true)) return;
      fn();
    };
    if (auto hook = g_grace_hook.load()) {
      (*hook)(d, std::move(run));
      return t;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    t->ctx = ctx;
    t->cancel = cancel;
    t->fire.emplace(ctx.StopToken(), std::move(run));
    return t;
  }
  void Stop() {
    if (stopped.exchange(true)) return;
    if (cancel) cancel();
  }
};

Stream::Stream(StreamConfig config, Manager* manager)
    : config_(std::move(config)),
      status_("processing"),
      created_at_(Time::Now()),
      interrupt_ch_(std::make_shared<InterruptChannel>(1)),
      manager_(manager) {}

Stream::~Stream() {
  if (grace_timer_) grace_timer_->Stop();
}

void Stream::dropOldestLocked() {
  // Keep at least the newest entry, whatever its size.
  while (bytes_ > config_.MaxLogBytes && events_.size() > 1) {
    bytes_ -= events_.front().Text->size();
    events_.pop_front();
    first_id_ = events_.front().ID;
  }
}

void Stream::notifyWatchersLocked() {
  for (auto& [id, notify] : watchers_) notify();
}

namespace {

// Stops are numbered across every stream of the process, so an answer to a
// stop of an earlier turn can never match a stop of a later one.
std::atomic<uint64_t> g_interrupt_seq{0};

// The encoded object with the id as its first key (the rest stays as is).
std::shared_ptr<const std::string> withID(const std::string& text, uint64_t id) {
  std::string out = fmt::format("{{\"{}\":{}", kEventIDKey, id);
  if (text.size() > 2) out += ',';
  out.append(text, 1, std::string::npos);
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

uint64_t Stream::appendLocked(json event, const std::string& text, bool wake_puller) {
  IndexedEvent ev;
  ev.ID = next_id_++;
  if (event.is_object() && text.starts_with('{')) {
    event[std::string(kEventIDKey)] = ev.ID;
    ev.Text = withID(text, ev.ID);
  } else {
    ev.Text = std::make_shared<const std::string>(text);
  }
  ev.Data = std::make_shared<const json>(std::move(event));
  if (events_.empty()) first_id_ = ev.ID;
  bytes_ += ev.Text->size();
  events_.push_back(ev);
  dropOldestLocked();
  if (sub_) {
    if (handed_id_ == ev.ID && sub_->WriteEvent(ev)) {
      handed_id_ = next_id_;
      pushed_id_ = next_id_;
    } else {
      sub_.reset();
      handed_id_ = pushed_id_;
    }
  }
  if (puller_ && wake_puller) puller_->Wake();
  notifyWatchersLocked();
  return ev.ID;
}

void Stream::Publish(json event) {
  std::string text = ToJSON(event);  // encoded before the lock is taken
  std::shared_ptr<PullSubscriber> puller;
  {
    std::lock_guard lock(mu_);
    appendLocked(std::move(event), text, false);
    puller = puller_;
  }
  if (puller) puller->Published();
}

IndexedEvent Stream::behindNoticeLocked(uint64_t id) const {
  IndexedEvent notice;
  notice.ID = id;
  // It names the gap: the ids from `id` to missed_to are gone.
  json j = {{"type", "error"},
            {"session_id", config_.SessionID},
            {"error", kTooFarBehind},
            {"missed_from", id},
            {"missed_to", first_id_ - 1}};
  notice.Text = std::make_shared<const std::string>(ToJSON(j));
  notice.Data = std::make_shared<const json>(std::move(j));
  return notice;
}

bool Stream::handedToLocked(const void* owner) const {
  return std::find(handed_owners_.begin(), handed_owners_.end(), owner) != handed_owners_.end();
}

void Stream::retirePullerLocked(const void* next_owner) {
  if (!puller_) return;
  // Another writer takes over: the old one writes nothing more.
  if (!next_owner || pull_start_.owner != next_owner) puller_->Replaced();
  // Replaced before its first pull, it took nothing: what it would have gone
  // on after (the feed it replaced on the same socket) stays the one to
  // follow, or back-to-back resumes would restart at the last written entry.
  bool inherits =
      !pull_started_ && retired_.sub && pull_start_.owner && retired_.owner == pull_start_.owner;
  if (inherits) {
    puller_->Wake();
    puller_.reset();
    return;
  }
  retired_.sub = puller_.get();
  retired_.owner = pull_start_.owner;
  retired_.from = pull_from_;
  retired_.cursor = pull_started_ ? handed_id_ : pull_from_;
  puller_->Wake();  // so its writer learns at once that it was replaced
  puller_.reset();
  pull_started_ = false;
}

// A new subscriber of a running stream: the grace timer of the last one's
// leaving stops, and answers of earlier subscriptions no longer count.
bool Stream::beginSubscriptionLocked() {
  if (done_) return false;
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  sub_epoch_++;
  return true;
}

std::pair<bool, uint64_t> Stream::Subscribe(std::shared_ptr<Subscriber> sub) {
  std::lock_guard lock(mu_);
  if (!beginSubscriptionLocked()) return {false, 0};
  retirePullerLocked(nullptr);
  retired_ = {};
  uint64_t from = pushed_id_;
  if (from < first_id_ && !events_.empty()) {
    (void)sub->WriteEvent(behindNoticeLocked(from));
    from = first_id_;
  }
  for (const auto& ev : events_) {
    if (ev.ID >= from) (void)sub->WriteEvent(ev);
  }
  handed_id_ = next_id_;
  pushed_id_ = next_id_;
  sub_ = std::move(sub);
  return {true, sub_epoch_};
}

std::pair<bool, uint64_t> Stream::SubscribePull(std::shared_ptr<PullSubscriber> sub,
                                                PullStart start) {
  std::lock_guard lock(mu_);
  if (!beginSubscriptionLocked()) return {false, 0};
  sub_.reset();
  retirePullerLocked(start.owner);
  puller_ = std::move(sub);
  pull_start_ = start;
  pull_started_ = false;
  pull_from_ = pushed_id_;
  handed_id_ = pushed_id_;
  puller_->Wake();
  return {true, sub_epoch_};
}

void Stream::takeLocked(size_t max, PullResult& out) {
  if (handed_id_ < first_id_ && !events_.empty()) {
    // The byte cap dropped entries this subscriber had not taken yet.
    out.events.push_back(behindNoticeLocked(handed_id_));
    handed_id_ = first_id_;
  }
  while (out.events.size() < max && handed_id_ < next_id_) {
    out.events.push_back(events_[static_cast<size_t>(handed_id_ - first_id_)]);
    handed_id_++;
  }
}

PullResult Stream::Pull(const PullSubscriber* sub, size_t max) {
  std::lock_guard lock(mu_);
  PullResult out;
  if (!sub || puller_.get() != sub) {
    out.current = false;
    return out;
  }
  if (!pull_started_) {
    bool same_writer = retired_.sub && pull_start_.owner && retired_.owner == pull_start_.owner;
    const auto& last = pull_start_.last_event_id;
    uint64_t from = pushed_id_;
    // An id this stream never gave belongs to another turn: the usual rule.
    bool counted = last && *last < next_id_;
    // A client without a count that this writer never served holds none of
    // the turn: it gets all of it, from the first entry kept.
    bool fresh = !last && pull_start_.owner && !handedToLocked(pull_start_.owner);
    if (counted) {
      from = *last + 1;
      pushed_id_ = from;  // the client's count is the one that holds
    } else if (fresh) {
      from = 0;
    }
    // What the replaced subscription handed to this very socket goes out on
    // it ahead of anything new, so the client gets it there. Without the
    // client's count the confirmed position may lag behind where it started
    // (nothing of it written yet); it still goes on after what it took.
    if (!fresh && same_writer && (!counted || retired_.from <= from))
      from = std::max(from, retired_.cursor);
    retired_ = {};
    pull_started_ = true;
    pull_from_ = from;
    pull_acked_ = from;
    handed_id_ = from;
    if (handed_id_ < first_id_ && !events_.empty()) {
      out.events.push_back(behindNoticeLocked(handed_id_));
      handed_id_ = first_id_;
    }
    // A stop the replay will not show again is shown once more.
    if (interrupt_pending_ && !interrupt_answered_ && interrupt_text_ &&
        interrupt_event_id_ < handed_id_) {
      IndexedEvent n;
      n.ID = interrupt_event_id_;
      n.Data = interrupt_data_;
      n.Text = interrupt_text_;
      out.events.push_back(std::move(n));
    }
  }
  takeLocked(max, out);
  if (!out.events.empty() && pull_start_.owner && !handedToLocked(pull_start_.owner))
    handed_owners_.push_back(pull_start_.owner);
  return out;
}

bool Stream::Ack(const PullSubscriber* sub, uint64_t next_id) {
  std::lock_guard lock(mu_);
  if (!sub) return false;
  if (puller_.get() == sub) {
    if (pull_started_) {
      pull_acked_ = std::max(pull_acked_, std::min(next_id, handed_id_));
      pushed_id_ = std::max(pushed_id_, pull_acked_);
    }
    return true;
  }
  if (retired_.sub == sub && !pull_started_)
    pushed_id_ = std::max(pushed_id_, std::min(next_id, retired_.cursor));
  return false;
}

void Stream::Unsubscribe(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch != sub_epoch_) return;
  sub_.reset();
  puller_.reset();
  pull_started_ = false;
  retired_ = {};
  handed_id_ = pushed_id_;
  if (done_) return;
  if (config_.GracePeriod.count() > 0) armGraceLocked(epoch);
}

void Stream::armGraceLocked(uint64_t epoch) {
  if (grace_timer_) grace_timer_->Stop();
  std::weak_ptr<Stream> weak = weak_from_this();
  grace_timer_ = Timer::Start(config_.GracePeriod, [weak, epoch] {
    if (auto s = weak.lock()) s->graceExpired(epoch);
  });
}

void Stream::graceExpired(uint64_t epoch) {
  {
    std::lock_guard lock(mu_);
    if (sub_epoch_ != epoch || sub_ || puller_) return;
    done_ = true;
    done_at_ = Time::Now();
  }
  log::Stderrf("[taskstream] grace period expired, cancelling: session={}", config_.SessionID);
  Cancel();
  if (manager_) manager_->RemoveIfMatch(config_.SessionID, this);
}

void Stream::stopGraceTimer() {
  std::lock_guard lock(mu_);
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
}

std::pair<std::shared_ptr<Channel<bool>>, std::function<void()>> Stream::Watch() {
  auto ch = std::make_shared<Channel<bool>>(1);
  auto unwatch = Watch([ch] { ch->TrySend(true); });
  return {ch, std::move(unwatch)};
}

std::function<void()> Stream::Watch(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  uint64_t id = watcher_next_++;
  watchers_[id] = std::move(notify);
  std::weak_ptr<Stream> weak = weak_from_this();
  return [weak, id] {
    if (auto s = weak.lock()) {
      std::function<void()> gone;  // released after the lock: it may hold its watcher
      std::lock_guard l(s->mu_);
      if (auto it = s->watchers_.find(id); it != s->watchers_.end()) {
        gone = std::move(it->second);
        s->watchers_.erase(it);
      }
    }
  };
}

std::optional<std::vector<IndexedEvent>> Stream::EventsSince(uint64_t first, size_t max) const {
  std::lock_guard lock(mu_);
  if (events_.empty() || first >= next_id_ || max == 0) return std::nullopt;
  size_t skip = first > first_id_ ? static_cast<size_t>(first - first_id_) : 0;
  size_t n = std::min(max, events_.size() - skip);
  auto from = events_.begin() + static_cast<std::ptrdiff_t>(skip);
  return std::vector<IndexedEvent>(from, from + static_cast<std::ptrdiff_t>(n));
}

uint64_t Stream::FirstID() const {
  std::lock_guard lock(mu_);
  return events_.empty() ? next_id_ : first_id_;
}

uint64_t Stream::NextID() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

void Stream::Done() {
  std::lock_guard lock(mu_);
  done_ = true;
  done_at_ = Time::Now();
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  notifyWatchersLocked();
}

void Stream::Cancel() const {
  if (config_.Cancel) config_.Cancel();
}

bool Stream::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Stream::SetStatus(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

std::string Stream::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Time Stream::CreatedAt() const {
  std::lock_guard lock(mu_);
  return created_at_;
}

Time Stream::DoneAt() const {
  std::lock_guard lock(mu_);
  return done_at_;
}

size_t Stream::EventCount() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(next_id_);
}

size_t Stream::KeptCount() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

size_t Stream::KeptBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t Stream::PublishInterrupt(json notice, InterruptKind kind) {
  uint64_t seq = ++g_interrupt_seq;
  notice["interrupt_seq"] = seq;
  std::string text = ToJSON(notice);
  auto data = std::make_shared<const json>(notice);
  std::lock_guard lock(mu_);
  // An answer left over from before this stop must not decide it.
  while (interrupt_ch_->TryRecv()) {
  }
  interrupt_pending_ = true;
  interrupt_answered_ = false;
  interrupt_kind_ = kind;
  interrupt_seq_ = seq;
  interrupt_data_ = std::move(data);
  interrupt_text_ = std::make_shared<const std::string>(text);
  interrupt_event_id_ = appendLocked(std::move(notice), text);
  return seq;
}

void Stream::EndInterrupt() {
  std::lock_guard lock(mu_);
  interrupt_pending_ = false;
  interrupt_data_.reset();
  interrupt_text_.reset();
}

Offer Stream::OfferAnswer(platform::agentkit::AnyValue value, InterruptKind kind,
                          std::optional<uint64_t> seq) {
  std::lock_guard lock(mu_);
  if (seq && *seq != interrupt_seq_) return Offer::kWrongSeq;
  if (!interrupt_pending_) return Offer::kNotPending;
  // A value of the other kind would be read as this stop's answer.
  if (kind != interrupt_kind_) return Offer::kWrongKind;
  // One answer per stop, also after the run took it from the slot.
  if (interrupt_answered_ || !interrupt_ch_->TrySend(std::move(value))) return Offer::kFull;
  interrupt_answered_ = true;
  return Offer::kAccepted;
}

Manager::~Manager() {
  if (cleanup_.joinable()) {
    cleanup_.request_stop();
    cleanup_.join();
  }
}

std::shared_ptr<Stream> Manager::Register(StreamConfig config) {
  std::lock_guard lock(mu_);
  std::string id = config.SessionID;
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second->stopGraceTimer();
    it->second->Cancel();
  }
  auto s = std::make_shared<Stream>(std::move(config), this);
  streams_[id] = s;
  return s;
}

std::shared_ptr<Stream> Manager::RegisterIfNotProcessing(StreamConfig config) {
  std::lock_guard lock(mu_);
  std::string id = config.SessionID;
  if (auto it = streams_.find(id); it != streams_.end()) {
    if (it->second->Status() == "processing") return nullptr;
    it->second->stopGraceTimer();
    it->second->Cancel();
  }
  auto s = std::make_shared<Stream>(std::move(config), this);
  streams_[id] = s;
  return s;
}

std::shared_ptr<Stream> Manager::Get(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  return it == streams_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::SessionIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  return ids;
}

void Manager::RemoveIfMatch(const std::string& session_id, const Stream* stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

void Manager::CancelAndRemove(const std::string& session_id) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(session_id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  s->stopGraceTimer();
  s->Cancel();
}

void Manager::CancelAll() {
  std::map<std::string, std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(streams_);
  }
  for (auto& [id, s] : all) s->Cancel();
}

void Manager::UnsubscribeAll(const std::vector<UnsubscribeItem>& items) {
  for (const auto& item : items) {
    if (item.stream) item.stream->Unsubscribe(item.Epoch);
  }
}

void Manager::CleanupOnce(Time now) {
  std::lock_guard lock(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    const auto& s = it->second;
    bool expired = false;
    auto ttl = s->config_ttl();
    if (ttl.count() > 0 && s->IsDone()) {
      expired = now.Sub(s->DoneAt()) > std::chrono::duration_cast<std::chrono::nanoseconds>(ttl);
    }
    if (expired) {
      log::Stderrf("[taskstream] cleanup expired stream: session={}", it->first);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::StartCleanup(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  if (cleanup_.joinable()) return;
  cleanup_ = std::jthread([this, interval](std::stop_token st) {
    SetThreadName("~stream-cleanup");
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, st, interval, [] { return false; }), st.stop_requested()) return;
      lock.unlock();
      CleanupOnce();
    }
  });
}

size_t Manager::Size() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Manager& StreamManager() {
  static Manager* m = [] {
    auto* mgr = new Manager();  // lives for the process; turns may outlast main
    mgr->StartCleanup(std::chrono::seconds(60));
    return mgr;
  }();
  return *m;
}

}  // namespace vantrel::turn::taskstream
