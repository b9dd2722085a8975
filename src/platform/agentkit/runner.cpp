/*
 * Runs an agent and turns its interrupts into checkpoints that a later call can resume. Run and
 * Resume both pass the agent's events through wrap, which saves the state when an interrupt event
 * comes by. Resume loads that state by id, checks its format and starts the agent again with it.
 * The in-memory store guards its map with one mutex.
 */
#include "platform/agentkit/runner.h"

#include <deque>

namespace vantrel::platform::agentkit {

Result<std::pair<std::string, bool>> InMemoryCheckpointStore::Get(const Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = mem_.find(id);
  // The flag tells a missing id from one stored with empty bytes.
  if (it == mem_.end()) return std::pair<std::string, bool>{std::string(), false};
  return std::pair<std::string, bool>{it->second, true};
}

Status InMemoryCheckpointStore::Set(const Context&, const std::string& id, std::string bytes) {
  std::lock_guard lock(mu_);
  mem_[id] = std::move(bytes);
  return {};
}

Status InMemoryCheckpointStore::Delete(const Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  mem_.erase(id);
  return {};
}

size_t InMemoryCheckpointStore::Size() const {
  std::lock_guard lock(mu_);
  return mem_.size();
}

AgentRunner::AgentRunner(RunnerConfig config) : config_(std::move(config)) {}

namespace {
constexpr const char* kEncodeErrorKey = "$encode_error";

Status saveCheckpoint(const Context& ctx, CheckpointStore& store, const std::string& id,
                      const InterruptInfo& info) {
  // A state holding this key carries the text of an encoding failure instead of usable data, so it
  // is reported and nothing is stored.
  if (info.state.is_object() && info.state.contains(kEncodeErrorKey)) {
    return Fail(info.state[kEncodeErrorKey].get<std::string>());
  }
  ASSIGN_OR_RETURN(json points, EncodeInterruptPoints(info.points));
  // The version must match the one Resume accepts; change both together.
  json doc = json{{"v", 1}, {"state", info.state}, {"points", std::move(points)}};
  return store.Set(ctx, id, ToJSON(doc));
}
}  // namespace

EventIterator AgentRunner::wrap(EventIterator inner, const Context& ctx, std::string checkpoint_id) {
  if (checkpoint_id.empty() || !config_.store) return inner;
  // Runs in the consumer's thread: the checkpoint is stored before the
  // interrupt event is handed on, so a handler can resume at once.
  struct Wrap {
    EventIterator inner;
    Context ctx;
    std::string id;
    Ptr<CheckpointStore> store;
    std::string agent;
    std::deque<Ptr<RawAgentEvent>> queued;
  };
  // The iterator's function holds this shared state and not the runner, so saving does not depend
  // on the runner's lifetime.
  auto w = std::make_shared<Wrap>();
  w->inner = std::move(inner);
  w->ctx = ctx;
  w->id = std::move(checkpoint_id);
  w->store = config_.store;
  return EventIterator::FromFunction([w]() -> std::optional<Ptr<RawAgentEvent>> {
    // A queued save error goes out before the next event is pulled, so it directly follows its
    // interrupt.
    if (!w->queued.empty()) {
      auto ev = std::move(w->queued.front());
      w->queued.pop_front();
      return ev;
    }
    auto ev = w->inner.Next();
    if (!ev) return std::nullopt;
    auto& e = *ev;
    if (e->action && e->action->interrupted) {
      auto st = saveCheckpoint(w->ctx, *w->store, w->id, *e->action->interrupted);
      if (!st) {
        // The interrupt event itself is still returned first. After a failed save, the consumer
        // must not count on the id being resumable.
        w->queued.push_back(
            ErrorEvent(e->agent_name, Error::Wrap("save checkpoint", std::move(st).error())));
      }
    }
    return ev;
  });
}

EventIterator AgentRunner::Run(const Context& ctx, std::vector<ChatMessage> messages, std::string checkpoint_id) {
  AgentInput in;
  in.messages = std::move(messages);
  in.enable_streaming = config_.enable_streaming;
  if (!config_.agent) {
    // Run has no error result, so the failure arrives as a single event, after which the iterator
    // ends.
    auto [it, gen] = NewEventPipe();
    gen.Send(ErrorEvent("", Error("runner has no agent")));
    gen.Close();
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(it);
  }
  return wrap(config_.agent->Run(ctx, std::move(in), RunOptions{}), ctx, std::move(checkpoint_id));
}

Result<EventIterator> AgentRunner::Resume(const Context& ctx, const std::string& checkpoint_id,
                                          std::map<std::string, AnyValue> targets) {
  if (!config_.agent) return Fail("runner has no agent");
  // Without a store nothing can have been saved, so the caller gets the same error as for an
  // unknown id.
  if (!config_.store) return Fail(kNotFound, fmt::format("checkpoint {} not found", checkpoint_id));
  ASSIGN_OR_RETURN(auto got, config_.store->Get(ctx, checkpoint_id));
  if (!got.second) return Fail(kNotFound, fmt::format("checkpoint {} not found", checkpoint_id));
  auto doc = ParseJSON(got.first);
  if (!doc) return FailWrap("decode checkpoint", std::move(doc).error());
  // The object check comes first because value() throws on other JSON types. A missing version
  // reads as 0 and is rejected.
  if (!doc->is_object() || doc->value("v", 0) != 1 || !doc->contains("state")) {
    return FailWrap("decode checkpoint", Error("unsupported checkpoint format"));
  }
  ResumeInfo ri;
  ri.state = (*doc)["state"];
  ri.targets = std::make_shared<const ResumeTargets>(std::move(targets));
  // No messages are passed: the agent continues from the saved state.
  AgentInput in;
  in.enable_streaming = config_.enable_streaming;
  RunOptions opts;
  opts.resume = std::move(ri);
  // Wrapped under the same id, so another interrupt replaces the checkpoint. Resuming does not
  // delete it; that takes DeleteCheckpoint.
  return wrap(config_.agent->Run(ctx, std::move(in), std::move(opts)), ctx, checkpoint_id);
}

Status AgentRunner::DeleteCheckpoint(const Context& ctx, const std::string& checkpoint_id) {
  // wrap never saves under an empty id, so there is nothing to delete for one.
  if (!config_.store || checkpoint_id.empty()) return {};
  return config_.store->Delete(ctx, checkpoint_id);
}

}  // namespace vantrel::platform::agentkit
