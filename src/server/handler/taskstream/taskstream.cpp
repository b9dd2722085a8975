/*
 * Keeps a numbered event log for each turn and feeds it to one live subscriber, so that a reader
 * who drops off can resume. Publish appends an event and pushes it on, Subscribe replays what was
 * not confirmed, and Unsubscribe can start a grace period that ends in cancelling the turn. The
 * Manager holds one stream per session id and drops finished ones after their TTL. Where both
 * locks are held, the Manager's is taken before the stream's.
 */
#include "server/handler/taskstream/taskstream.h"

#include <condition_variable>

#include "log/log.h"

namespace vantrel::server::handler::taskstream {

void to_json(json& j, const IndexedEvent& ev) {
  j = json::object();
  j["id"] = ev.ID;
  j["data"] = ev.Data ? *ev.Data : json();
}

// A one-shot timer on a thread of its own. Stopping never waits for the
// thread, so it may be done while holding the stream lock the callback takes.
struct Stream::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  static std::shared_ptr<Timer> Start(std::chrono::milliseconds d, std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    // The thread shares ownership of the Timer, so the mutex and condition variable outlive a
    // stream destroyed during the wait.
    std::thread([t, d, fn = std::move(fn)] {
      std::unique_lock lock(t->mu);
      // The predicate also catches a Stop made before the wait began; true means stopped, so fn is
      // not called.
      if (t->cv.wait_for(lock, d, [&] { return t->stopped; })) return;
      t->stopped = true;
      // fn takes the stream lock, and a caller of Stop may hold that lock while waiting for this
      // one; keeping both here would deadlock.
      lock.unlock();
      fn();
    }).detach();
    return t;
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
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

// Needs mu_ held. With a cap of 100 and entries of 60, 30 and 40 bytes, the first is dropped,
// bytes_ goes from 130 to 70 and first_id_ moves to the second entry.
void Stream::dropOldestLocked() {
  // Keep at least the newest entry, whatever its size.
  while (bytes_ > config_.MaxLogBytes && events_.size() > 1) {
    bytes_ -= events_.front().Text->size();
    events_.pop_front();
    first_id_ = events_.front().ID;
  }
}

void Stream::notifyWatchersLocked() {
  // A watcher's channel holds one notice, which is enough: it only says that the log is worth
  // reading again.
  for (auto& [id, ch] : watchers_) ch->TrySend(true);
}

void Stream::Publish(json event) {
  IndexedEvent ev;
  // The text is made first, because the next line moves the event away.
  ev.Text = std::make_shared<const std::string>(ToJSON(event));
  ev.Data = std::make_shared<const json>(std::move(event));
  std::lock_guard lock(mu_);
  ev.ID = next_id_++;
  if (events_.empty()) first_id_ = ev.ID;
  bytes_ += ev.Text->size();
  events_.push_back(ev);
  dropOldestLocked();
  if (sub_) {
    // Equal ids mean the subscriber was handed everything before this event, so there is no gap.
    // If the write fails, it is dropped and the position returns to the first unconfirmed event,
    // where the next Subscribe starts.
    if (handed_id_ == ev.ID && sub_->WriteEvent(ev)) {
      handed_id_ = next_id_;
      if (!sub_->ConfirmsLater()) pushed_id_ = next_id_;
    } else {
      sub_.reset();
      handed_id_ = pushed_id_;
    }
  }
  notifyWatchersLocked();
}

// Holding mu_ through the replay keeps Publish out, so no event falls between the replay and live
// delivery. The returned epoch is what Unsubscribe needs.
std::pair<bool, uint64_t> Stream::Subscribe(std::shared_ptr<Subscriber> sub) {
  std::lock_guard lock(mu_);
  if (done_) return {false, 0};
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  // A new epoch makes a late Unsubscribe by the previous reader do nothing.
  sub_epoch_++;
  uint64_t from = pushed_id_;
  // With pushed_id_ 3 and first_id_ 7, events 3 to 6 are gone: the reader gets a notice with ID 3,
  // then the log from 7.
  if (from < first_id_ && !events_.empty()) {
    IndexedEvent notice;
    notice.ID = from;
    json j = {{"type", "error"}, {"session_id", config_.SessionID}, {"error", kTooFarBehind}};
    notice.Text = std::make_shared<const std::string>(ToJSON(j));
    notice.Data = std::make_shared<const json>(std::move(j));
    (void)sub->WriteEvent(notice);
    from = first_id_;
  }
  for (const auto& ev : events_) {
    if (ev.ID >= from) (void)sub->WriteEvent(ev);
  }
  handed_id_ = next_id_;
  if (!sub->ConfirmsLater()) pushed_id_ = next_id_;
  sub_ = std::move(sub);
  return {true, sub_epoch_};
}

// next_id is one past the last confirmed event. With pushed_id_ 4 and handed_id_ 9, an ack of 12
// counts as 9 and one of 2 changes nothing; a replaced subscriber is ignored.
void Stream::Ack(const Subscriber* sub, uint64_t next_id) {
  std::lock_guard lock(mu_);
  if (sub_.get() != sub) return;
  if (next_id > handed_id_) next_id = handed_id_;
  if (next_id > pushed_id_) pushed_id_ = next_id;
}

void Stream::Unsubscribe(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch != sub_epoch_) return;
  sub_.reset();
  // Events handed out but not confirmed count as unsent again.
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
    // Stop cannot recall a callback already under way, so a reader who came back in the meantime
    // is looked for again here.
    if (sub_epoch_ != epoch || sub_) return;
    done_ = true;
    done_at_ = Time::Now();
  }
  log::Stderrf("[taskstream] grace period expired, cancelling: session={}", config_.SessionID);
  // Done without mu_, as RemoveIfMatch takes the Manager's lock, which must come before a
  // stream's.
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
  std::lock_guard lock(mu_);
  uint64_t id = watcher_next_++;
  watchers_[id] = ch;
  std::weak_ptr<Stream> weak = weak_from_this();
  return {ch, [weak, id] {
            if (auto s = weak.lock()) {
              std::lock_guard l(s->mu_);
              s->watchers_.erase(id);
            }
          }};
}

std::optional<std::vector<IndexedEvent>> Stream::EventsSince(uint64_t first) const {
  std::lock_guard lock(mu_);
  if (events_.empty() || first >= next_id_) return std::nullopt;
  // IDs have no gaps, so an index is the ID minus first_id_: with first_id_ 7, asking from 9 skips
  // 2 entries, and asking from 5 starts at the oldest kept.
  size_t skip = first > first_id_ ? static_cast<size_t>(first - first_id_) : 0;
  return std::vector<IndexedEvent>(events_.begin() + static_cast<std::ptrdiff_t>(skip),
                                   events_.end());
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
  // Taken from the next ID, so entries dropped by the cap still count.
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

uint64_t Stream::BeginInterrupt() {
  std::lock_guard lock(mu_);
  // An answer left over from before this stop must not decide it.
  while (interrupt_ch_->TryRecv()) {
  }
  interrupt_pending_ = true;
  // The number names this stop; an answer carrying a different one is refused.
  return ++interrupt_seq_;
}

void Stream::EndInterrupt() {
  std::lock_guard lock(mu_);
  interrupt_pending_ = false;
}

Offer Stream::OfferAnswer(platform::agentkit::AnyValue value, std::optional<uint64_t> seq) {
  std::lock_guard lock(mu_);
  // Checked before the pending flag, so an answer to an older stop gets kWrongSeq even when
  // nothing is pending. An answer without a number goes to whichever stop is pending.
  if (seq && *seq != interrupt_seq_) return Offer::kWrongSeq;
  if (!interrupt_pending_) return Offer::kNotPending;
  if (!interrupt_ch_->TrySend(std::move(value))) return Offer::kFull;
  return Offer::kAccepted;
}

Manager::~Manager() {
  // Joined before the members go away, as the thread uses the map and its lock.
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

std::shared_ptr<Stream> Manager::Get(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  return it == streams_.end() ? nullptr : it->second;
}

void Manager::RemoveIfMatch(const std::string& session_id, const Stream* stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  // The pointer is compared so that an old stream cannot remove the one that replaced it under the
  // same id.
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
    // Emptied under the lock but cancelled after it, so a cancel function may call back into the
    // Manager.
    all.swap(streams_);
  }
  for (auto& [id, s] : all) s->Cancel();
}

void Manager::UnsubscribeAll(const std::vector<UnsubscribeItem>& items) {
  for (const auto& item : items) {
    if (item.stream) item.stream->Unsubscribe(item.Epoch);
  }
}

void Manager::CleanupOnce() {
  std::lock_guard lock(mu_);
  auto now = Time::Now();
  for (auto it = streams_.begin(); it != streams_.end();) {
    const auto& s = it->second;
    bool expired = false;
    auto ttl = s->config_ttl();
    // Without a positive TTL a finished stream is not expired here.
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
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      std::unique_lock lock(m);
      // The predicate is never true, so the wait ends at the interval or at once on a stop
      // request, which keeps the destructor's join short.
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

}  // namespace vantrel::server::handler::taskstream
