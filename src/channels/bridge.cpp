/*
 * Takes messages from chat channels, runs them through an agent in batches and sends the run's
 * events back as chat text. HandleMessage picks the session's queue and starts a detached worker
 * together with a new queue; the worker gathers a batch and gives it to processBatch, which opens
 * a turn and runs it with a replySink. The sink feeds a replyCollector that buffers streamed text
 * and tool results until an event, or the end of the run, sends them through the manager. Queues
 * are guarded by queue_mu_ and the process-wide worker count by its own mutex, which HandleMessage
 * takes while it holds queue_mu_.
 */
#include "channels/bridge.h"

#include <condition_variable>
#include <thread>

#include "agents/registry.h"
#include "common/text.h"
#include "log/log.h"
#include "runner/runner.h"
#include "tools/approval/approval.h"
#include "turn/chat.h"

namespace vantrel::channels {

namespace {

// Every bridge worker of the process. Their context never ends outside
// tests, where StopWorkersForTest ends it so no worker outlives its test.
struct Workers {
  // Guards running, ctx and cancel.
  std::mutex mu;
  std::condition_variable cv;
  // Threads started and not yet ended: the starter counts up, the thread counts down as its last
  // step.
  int running = 0;
  Context ctx;
  CancelFunc cancel;

  Workers() { std::tie(ctx, cancel) = WithCancel(Context::Background()); }
  // Returns a copy made under the lock, because StopWorkersForTest replaces ctx. Workers ask again
  // for each wait and each batch instead of keeping one.
  Context Current() {
    std::lock_guard lock(mu);
    return ctx;
  }
};

Workers& workers() {
  static Workers* w = new Workers();  // never destroyed: detached workers may still use it
  return *w;
}

// One lock per session id for the whole process: after a restart an old and
// a new bridge may both hold a batch of one session, and only one of them
// may run and save it at a time.
std::shared_ptr<std::mutex> sessionLock(const std::string& session_id) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  // A new id gets an empty weak_ptr here, so new and expired entries both fail lock() and take the
  // same path below.
  auto& slot = locks[session_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  // Entries are swept only once the map has grown past 1024. An expired entry has no owner left,
  // so erasing it cannot give two holders different locks, and the entry just handed out stays
  // because held owns it.
  if (locks.size() > 1024) {
    for (auto it = locks.begin(); it != locks.end();) {
      it = it->second.expired() ? locks.erase(it) : std::next(it);
    }
  }
  return held;
}

// The byte offset of each code point of s, and s.size() at the end; a byte
// that starts no valid sequence counts as one character.
std::vector<size_t> runeOffsets(std::string_view s) {
  // For "aé" the result is 0, 1, 3: two characters, the second of two bytes. The character count
  // is thus size() - 1, and an empty text gives just {0}.
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    size_t n = text::RunePrefixBytes(s.substr(i), 1);
    // Moving on by at least one byte keeps the loop from standing still on a broken sequence.
    i += n == 0 ? 1 : n;
  }
  out.push_back(s.size());
  return out;
}

// The stream a chunk belongs to: its id up to the segment ("<base>|seg:…").
std::string_view streamBase(std::string_view stream_id) {
  // An id without the marker gives an empty base. Such text cannot be taken back by a retry, since
  // handleEvent ignores a retry that has no stream id.
  size_t seg = stream_id.find("|seg:");
  return seg == std::string_view::npos ? std::string_view() : stream_id.substr(0, seg);
}

// Multiplication wraps modulo 2^64, which unsigned arithmetic defines, and bytes are read as
// unsigned so the result does not depend on the sign of char. The value ends up in session ids:
// other constants would give the chats concerned new sessions.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// What a batch's run sends to the chat, and its last word when the run said
// nothing.
class replySink : public turn::ReplySink {
 public:
  replySink(std::shared_ptr<Manager> manager, std::shared_ptr<replyCollector> collector,
            std::string channel, std::string chat_id)
      : manager_(std::move(manager)),
        collector_(std::move(collector)),
        channel_(std::move(channel)),
        chat_id_(std::move(chat_id)) {}

  Status Event(const qlevent::Event& ev) override { return collector_->handleEvent(ev); }
  // Asked only of a run that failed: the failure is kept for the chat's
  // last line, and the turn is saved as any other.
  bool ReaderLeft(const Context&, const Error& err) override {
    collector_->noteFailure(err.Message());
    return false;
  }
  void Finished(const Context& run, const Status& saved) override {
    // noteFailure keeps the first reason, so an error seen during the run wins over a failed save.
    if (!saved) collector_->noteFailure(saved.error().Message());
    // Flushed before the checks below: leftover text has to come before the failure line, and it
    // counts as a reply, which keeps the dots away.
    collector_->flush();
    // A failed turn says so and why, instead of ending as if it had
    // nothing to say.
    if (std::string why = collector_->Failure(); !why.empty()) {
      collector_->send(fmt::format("{}{}", kTurnFailedPrefix, why));
    } else if (!collector_->Replied()) {
      (void)manager_->SendText(run, channel_, chat_id_, "...");
    }
  }

 private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<replyCollector> collector_;
  std::string channel_, chat_id_;
};

}  // namespace

namespace detail {
// Cancelling ends the workers' idle waits. The wait gives up w.mu while it sleeps, so that ending
// threads can count themselves down, and the fresh context is in place before the lock is
// released, so bridges made later start with a live one.
void StopWorkersForTest() {
  auto& w = workers();
  std::unique_lock lock(w.mu);
  w.cancel();
  w.cv.wait(lock, [&] { return w.running == 0; });
  std::tie(w.ctx, w.cancel) = WithCancel(Context::Background());
}
}  // namespace detail

std::string ChannelSessionID(const std::string& channel, const std::string& chat_id) {
  std::string id = fmt::format("channel_{}_{}", channel, chat_id);
  if (turn::validateSessionID(id)) return id;
  // Each character that may not name a folder becomes "_" (dots too, so
  // no "." or ".." is left); the hash keeps chats whose ids differ only
  // there apart.
  std::string safe;
  // The cast matters: isalnum is undefined for a negative char. The loop goes by bytes, so one
  // multi-byte character may become several underscores.
  for (char c : id) {
    bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '@' || c == '-';
    safe += ok ? c : '_';
  }
  // The hash is taken of the original id, not of the cleaned one, or "a/b" and "a b" would both
  // end as the same "a_b" session.
  std::string suffix = fmt::format("_{:016x}", fnv1a(id));
  // The suffix is 17 characters, so the cleaned part keeps at most 183 and the whole at most 200.
  // A chat id of 300 letters on weixin makes 315 characters, cut to 183 before the suffix.
  if (safe.size() > 200 - suffix.size()) safe.resize(200 - suffix.size());
  return safe + suffix;
}

// Puts the content first and then one line per attachment, with no leading newline when the
// content is empty. The result is empty only without content and attachments, and that is what
// HandleMessage skips.
std::string buildUserInput(const Message& msg) {
  std::string input = msg.Content;
  for (const auto& a : msg.Attachments) {
    std::string line = a.FileName.empty()
                           ? fmt::format("[{}: {}]", a.TypeName(), a.URL)
                           : fmt::format("[{} ({}): {}]", a.TypeName(), a.FileName, a.URL);
    if (!input.empty()) input += "\n";
    input += line;
  }
  return input;
}

// Trimming comes first, so outer blanks do not use up the limit. The dots come on top of n: "  abc
// " with n = 2 gives "ab...".
std::string truncateText(std::string_view text, size_t n) {
  return text::TruncateRunes(text::TrimSpace(text), n);
}

std::vector<std::string> splitMessage(std::string_view text, size_t n) {
  // A window of zero characters would never move start forward, so 0 means no cutting.
  if (n == 0) return {std::string(text)};
  auto offs = runeOffsets(text);
  size_t total = offs.size() - 1;
  if (total <= n) return {std::string(text)};
  std::vector<std::string> pieces;
  size_t start = 0;  // in characters
  while (start < total) {
    size_t window = std::min(n, total - start);
    size_t len = window;
    // Only a window with more text after it looks for a newline; the last piece goes whole.
    if (start + window < total) {
      // Runs from window - 1 down to window / 2. With n = 2000 those are the indexes 1999 to 1000:
      // a newline at 1799 cuts after 1800 characters, one at 999 is not seen.
      for (size_t i = window; i-- > window / 2;) {
        if (text[offs[start + i]] == '\n') {
          // The newline stays at the end of its piece, so the pieces joined together give the text
          // back unchanged.
          len = i + 1;
          break;
        }
      }
    }
    pieces.emplace_back(text.substr(offs[start], offs[start + len] - offs[start]));
    start += len;
  }
  return pieces;
}

Bridge::Bridge(std::shared_ptr<Manager> manager, std::string mode, std::string default_agent)
    : manager_(std::move(manager)),
      mode_(mode.empty() ? "team" : std::move(mode)),
      default_agent_(std::move(default_agent)) {}

std::shared_ptr<Bridge> NewBridge(std::shared_ptr<Manager> manager, std::string mode,
                                  std::string default_agent) {
  // HandleMessage calls shared_from_this, which throws unless a shared_ptr owns the bridge, so
  // bridges are to be made here and not on the stack.
  return std::make_shared<Bridge>(std::move(manager), std::move(mode), std::move(default_agent));
}

void Bridge::HandleMessage(const Context& ctx, const std::string& chat_id,
                           const std::string& sender_id, const Message& msg, bool is_group) {
  std::string channel = ChannelNameOf(ctx);
  std::string input = buildUserInput(msg);
  if (input.empty()) {
    log::Printf("[bridge] empty message from sender={} on channel={}, skipping", sender_id,
                channel);
    return;
  }
  std::string sid = ChannelSessionID(channel, chat_id);
  log::Printf("[bridge] message queued: channel={}, session={}, sender={}, input_len={}", channel,
              sid, sender_id, input.size());
  queuedMessage qm{ctx, channel, chat_id, sender_id, msg, is_group, std::move(input)};
  int32_t pos = 0;
  bool placed = false;
  {
    // Held from the lookup until the message is placed. A worker retires only after checking its
    // queue once more under this lock, so a message cannot land in a queue whose worker has just
    // left.
    std::lock_guard lock(queue_mu_);
    auto& queue = queues_[sid];
    if (!queue) {
      queue = std::make_shared<sessionQueue>();
      auto& w = workers();
      // Held until running has been raised: a thread that ended at once would otherwise count down
      // before it was counted.
      std::unique_lock wl(w.mu);
      try {
        // The captured self keeps the bridge alive for as long as the worker runs, even after its
        // owner has let go of it.
        std::thread([self = shared_from_this(), sid, queue] {
          try {
            self->sessionWorker(sid, queue);
          } catch (const std::exception& e) {
            log::Printf("[bridge] session worker error: session={}, err={}", sid, e.what());
          }
          auto& w = workers();
          std::lock_guard l(w.mu);
          w.running--;
          w.cv.notify_all();
        }).detach();
        w.running++;
      } catch (const std::exception& e) {
        log::Printf("[bridge] start session worker failed: session={}, err={}", sid, e.what());
        // Without this the next message would find a queue that no worker empties. The current
        // message is dropped, but a later one tries to start a worker again.
        queues_.erase(sid);
        return;
      }
    }
    // Counted before it is placed, so the worker's count after a batch
    // never runs ahead of this one's.
    pos = queue->pending.fetch_add(1) + 1;
    // TrySend does not wait for room, so a full queue shows at once and the count is taken back.
    placed = queue->ch.TrySend(std::move(qm));
    if (!placed) queue->pending.fetch_sub(1);
  }
  // The chat is answered after queue_mu_ is released, so a slow send does not hold up other
  // sessions.
  if (!placed) {
    log::Printf("[bridge] session queue full, dropping message: session={}", sid);
    (void)manager_->SendText(ctx, channel, chat_id, "消息队列已满，请稍后再试");
    return;
  }
  // Position 1 had nothing before it and gets no notice. Position 12 is told batch (12 - 1) / 10 +
  // 1 = 2 with 11 messages ahead. The 10 is kMaxBatch written out, so the two have to change
  // together.
  if (pos > 1) {
    (void)manager_->SendText(
        ctx, channel, chat_id,
        fmt::format("消息已加入队列（第 {} 位），预计在第 {} 批执行，前面还有 {} 条消息在处理中",
                    pos, (pos - 1) / 10 + 1, pos - 1));
  }
}

void Bridge::sessionWorker(std::string session_id, std::shared_ptr<sessionQueue> queue) {
  for (;;) {
    // The wait ends at a message, after kWorkerIdle, or when the workers' context is cancelled.
    auto [idle, cancel] = WithTimeout(workers().Current(), kWorkerIdle);
    auto first = queue->ch.Recv(idle);
    cancel();
    if (!first) {
      // A message may have been placed between the end of the wait and this lock. Looking again
      // under queue_mu_ either finds it, and the worker goes on, or proves the queue empty while
      // HandleMessage is kept out.
      std::lock_guard lock(queue_mu_);
      first = queue->ch.TryRecv();
      if (!first) {
        if (auto it = queues_.find(session_id); it != queues_.end() && it->second == queue)
          queues_.erase(it);
        return;
      }
    }
    std::vector<queuedMessage> batch;
    batch.push_back(std::move(*first));
    // The window runs from the first message and is not extended by later ones, so a steady stream
    // cannot put off the run. Messages already waiting are taken without delay, up to kMaxBatch.
    auto until = std::chrono::steady_clock::now() + kBatchWindow;
    while (batch.size() < kMaxBatch) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto next = queue->ch.RecvFor(left);
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    processBatch(session_id, batch);
    // Lowered only after the run, so messages being worked on still count in the positions told to
    // new senders.
    queue->pending.fetch_sub(static_cast<int32_t>(batch.size()));
  }
}

Result<Bridge::RunnerPtr> Bridge::getRunner(const Context& ctx) {
  // Held during the build too: a second session's batch waits for the runner instead of building
  // another.
  std::lock_guard lock(runner_mu_);
  if (runner_built_) {
    if (runner_err_) return Fail(*runner_err_);
    return runner_;
  }
  auto build = [&]() -> Result<RunnerPtr> {
    auto agentRunner = [&](const agents::AgentInfoPtr& info) -> Result<RunnerPtr> {
      auto agent = info->Creator ? info->Creator(ctx) : nullptr;
      if (!agent) return Fail(fmt::format("agent {} could not be built", info->Name));
      return runner::CreateAgentRunner(std::move(agent));
    };
    // A default agent goes before the mode. If it is registered but cannot be built, that error is
    // returned; only an unknown name falls back to the mode.
    if (!default_agent_.empty()) {
      if (auto info = agents::GetAgentByName(default_agent_)) return agentRunner(info);
      log::Printf("[bridge] default_agent {} not found in registry, falling back to mode {}",
                  text::Quote(default_agent_), text::Quote(mode_));
    }
    if (mode_ == "deep") return runner::CreateDeepAgentsRunner(ctx);
    if (mode_ == "team") return runner::CreateTeamRunner(ctx);
    if (mode_ == "custom") return runner::CreateCustomRunner(ctx);
    if (mode_ == "roundtable") return runner::CreateLoopAgentRunner(ctx);
    // Reached only when the mode is none of the four fixed names, so an agent registered under one
    // of those is not chosen by mode.
    if (auto info = agents::GetAgentByName(mode_)) return agentRunner(info);
    return Fail(fmt::format("unknown mode or agent: {}", mode_));
  };
  auto built = build();
  // Set before the result is looked at, so a failed build is remembered as well and later batches
  // get the same error without a new try.
  runner_built_ = true;
  if (!built) {
    runner_err_ = built.error();
    return Fail(built.error());
  }
  runner_ = *built;
  return runner_;
}

void Bridge::processBatch(const std::string& session_id, const std::vector<queuedMessage>& batch) {
  // The batch must not be empty. Its messages share one session, so the head's channel and chat
  // stand for the whole batch.
  const auto& head = batch.front();
  const std::string channel = head.channelName;
  const std::string chat_id = head.chatID;
  // The run answers to no inbound context: it lives as long as it needs.
  Context ctx = WithChannelName(workers().Current(), channel);
  auto runner = getRunner(ctx);
  if (!runner) {
    log::Printf("[bridge] create runner failed: {}", runner.error());
    (void)manager_->SendText(ctx, channel, chat_id, "internal error: " + runner.error().Message());
    return;
  }
  std::string input;
  // A single message reaches the agent unchanged. Several are numbered from 1: the chat gets an
  // acknowledgement with each cut to 50 characters, the model gets them in full.
  if (batch.size() == 1) {
    input = head.userInput;
  } else {
    std::string ack = fmt::format("收到 {} 条消息，将依次处理：", batch.size());
    input = "以下是用户连续发送的多条消息，请依次处理每一条：\n\n";
    for (size_t i = 0; i < batch.size(); ++i) {
      ack += fmt::format("\n{}. {}", i + 1, text::TruncateRunes(batch[i].userInput, 50));
      input += fmt::format("--- 消息 {} ---\n{}\n\n", i + 1, batch[i].userInput);
    }
    (void)manager_->SendText(ctx, channel, chat_id, std::move(ack));
  }

  // The turn runs and is saved as a desktop chat's, one batch of a session
  // at a time.
  auto lock_of_session = sessionLock(session_id);
  // The lock map holds only a weak reference, so lock_of_session must outlive this guard; being
  // declared first, it is destroyed after the guard has unlocked.
  std::lock_guard session_lock(*lock_of_session);
  turn::ChatRequest request;
  request.SessionID = session_id;
  request.Message = std::move(input);
  auto turn = turn::openTurn(request);
  if (!turn) {
    log::Printf("[bridge] open session failed: session={}, err={}", session_id, turn.error());
    (void)manager_->SendText(ctx, channel, chat_id, "internal error: " + turn.error().Message());
    return;
  }
  // A new collector for each run, so no failure, buffered text or replied flag carries over from
  // the batch before.
  replySink sink(manager_, std::make_shared<replyCollector>(manager_, channel, chat_id), channel,
                 chat_id);
  // No one is asked and nothing is approved in advance: whatever needs an
  // approval is refused, so a chat's sender cannot run commands unasked.
  turn::ReplyTurnOptions options;
  options.non_interactive = true;
  options.approvals = tools::approval::NewRegistry();
  turn::RunReplyTurn(ctx, *runner, session_id, std::move(*turn), sink, options);
}

// The arguments were already cut when the call was recorded; only the result is cut here.
std::string replyCollector::toolLine(const pendingToolCall& call, std::string_view result) const {
  return "[" + call.name + "] " + call.args + "\n-> " + truncateText(result, 200);
}

// Text and tool results are buffered and sent in the order a reader expects. mu_ is not recursive
// and flush, send and noteFailure run without it held, so each branch locks only around its own
// access to the fields. Unknown event types are ignored, and each path returns Ok.
Status replyCollector::handleEvent(const qlevent::Event& ev) {
  const std::string& type = ev.Type;
  if (type == qlevent::kEventStreamChunk) {
    flushToolResultChunks();
    bool other_agent;
    {
      std::lock_guard lock(mu_);
      // An empty current_agent_ means no text has been streamed yet, so there is no change of
      // speaker.
      other_agent = !current_agent_.empty() && ev.AgentName != current_agent_;
    }
    if (other_agent) flush();
    std::lock_guard lock(mu_);
    current_agent_ = ev.AgentName;
    if (!ev.Content.empty())
      pending_parts_.push_back({std::string(streamBase(ev.StreamID)), ev.Content});
  } else if (type == qlevent::kEventMessage) {
    flushToolResultChunks();
    flush();
    send(ev.Content);
  } else if (type == qlevent::kEventToolCallsPreparing) {
    // Sends the text before the tool's line. From here on a retry can no longer take it back.
    flush();
  } else if (type == qlevent::kEventToolCalls) {
    flush();
    std::lock_guard lock(mu_);
    for (const auto& call : ev.ToolCalls)
      pending_calls_[call.id] = {call.function.name, truncateText(call.function.arguments, 200)};
  } else if (type == qlevent::kEventToolResultChunk) {
    if (ev.ToolCallID.empty()) return Ok();
    std::lock_guard lock(mu_);
    result_chunks_[ev.ToolCallID] += ev.Content;
  } else if (type == qlevent::kEventToolResult) {
    std::optional<pendingToolCall> call;
    std::string result;
    {
      std::lock_guard lock(mu_);
      // Call and chunks are moved out under the lock, which is released before the slow send
      // below.
      if (auto it = pending_calls_.find(ev.ToolCallID); it != pending_calls_.end()) {
        call = std::move(it->second);
        pending_calls_.erase(it);
      }
      if (auto it = result_chunks_.find(ev.ToolCallID); it != result_chunks_.end()) {
        result = std::move(it->second);
        result_chunks_.erase(it);
        // The final content may be the rest or the whole again: "part" then "tail" gives
        // "parttail", while "whole" then "whole" stays "whole".
        if (!ev.Content.empty() && !text::Contains(result, ev.Content)) result += ev.Content;
      } else {
        result = ev.Content;
      }
    }
    // A result whose call was never announced is dropped along with its chunks.
    if (call) send(toolLine(*call, result));
  } else if (type == qlevent::kEventAction && ev.ActionType == qlevent::kActionTransfer) {
    flush();
  } else if (type == qlevent::kEventAction && ev.ActionType == qlevent::kActionRetry) {
    // The try is asked for again: its text goes, as the web page drops it.
    if (ev.StreamID.empty()) return Ok();
    std::lock_guard lock(mu_);
    // Parts carry the base of their stream id, which is what a retry names. Text already flushed
    // is out of reach.
    std::erase_if(pending_parts_, [&](const pendingPart& p) { return p.stream == ev.StreamID; });
  } else if (type == qlevent::kEventError) {
    noteFailure(ev.Error.empty() ? ev.Content : ev.Error);
  }
  return Ok();
}

std::string replyCollector::Failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

void replyCollector::noteFailure(std::string why) {
  // Line breaks go before trimming, so a reason of blanks and newlines becomes empty and is
  // replaced by kUnknownFailure.
  for (char& c : why) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string line = truncateText(why, kFailureChars);
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return;
  failure_ = line.empty() ? std::string(kUnknownFailure) : std::move(line);
}

void replyCollector::flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : pending_parts_) text += p.text;
    pending_parts_.clear();
  }
  // Sent after the lock is released; with nothing buffered, send drops the empty text.
  send(text);
}

void replyCollector::flushToolResultChunks() {
  std::vector<std::pair<pendingToolCall, std::string>> lines;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, chunk] : result_chunks_) {
      auto it = pending_calls_.find(id);
      // Chunks without a known call are skipped here and removed by the clear below. Lines come
      // out in order of call id, since result_chunks_ is a sorted map.
      if (it == pending_calls_.end()) continue;
      lines.emplace_back(std::move(it->second), std::move(chunk));
      pending_calls_.erase(it);
    }
    result_chunks_.clear();
  }
  for (const auto& [call, result] : lines) send(toolLine(call, result));
}

void replyCollector::send(std::string_view text) {
  auto trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return;
  // Set before sending, so a reply the channel refused still counts and Finished adds no dots.
  replied_ = true;
  for (auto& piece : splitMessage(trimmed, kReplyPieceChars)) {
    auto st = manager_->SendText(Context::Background(), channel_, chat_id_, std::move(piece));
    if (!st) {
      log::Printf("[bridge] send reply failed: channel={}, chat={}, err={}", channel_, chat_id_,
                  st.error());
      // Stops at the first piece that fails, so the chat never gets a later piece after a gap.
      return;
    }
  }
}

}  // namespace vantrel::channels
