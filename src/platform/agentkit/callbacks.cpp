/*
 * Reports model calls to a process-wide list of handlers. The Observe functions share one path:
 * startCall fixes the run info and calls OnStart, run makes the call and reports a failure, and a
 * success goes to OnEnd or, for streams, to OnEndWithStream. Each report works on its own snapshot
 * of the list, so a handler added during a call can see its end without its start.
 */
#include "platform/agentkit/callbacks.h"

#include <mutex>

namespace vantrel::platform::agentkit {

namespace {

struct Handlers {
  std::mutex mu;
  std::vector<std::shared_ptr<CallbackHandler>> list;
};

Handlers& handlers() {
  // Allocated once and not destroyed, so threads still running at process exit can use the list.
  static Handlers* h = new Handlers();
  return *h;
}

// Copies the list so that handlers run without the mutex held; a handler may then add or clear
// handlers without deadlocking. The shared pointers keep each one alive through the report even if
// the list is cleared meanwhile.
std::vector<std::shared_ptr<CallbackHandler>> snapshot() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  return h.list;
}

const ContextKey<RunInfo> kRunInfoKey{"agentkit run info"};

RunInfo runInfo(const Context& ctx) {
  if (const RunInfo* ri = ctx.Value(kRunInfoKey)) return *ri;
  return RunInfo{};
}

}  // namespace

void AddGlobalHandler(std::shared_ptr<CallbackHandler> handler) {
  if (!handler) return;
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  h.list.push_back(std::move(handler));
}

void ClearGlobalHandlers() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  h.list.clear();
}

bool HasGlobalHandlers() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  return !h.list.empty();
}

Context EnsureRunInfo(const Context& ctx, RunInfo info) {
  // The first run info wins: what an outer caller put in is kept over the model's own.
  if (ctx.Value(kRunInfoKey)) return ctx;
  return ctx.WithValue(kRunInfoKey, std::move(info));
}

Context OnStart(const Context& ctx, const CallbackInput& input) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  // Contexts chain: each handler receives the one the previous handler returned. The run info was
  // read before the loop, so all of them see the same.
  for (const auto& h : snapshot()) out = h->OnStart(out, ri, input);
  return out;
}

Context OnEnd(const Context& ctx, const CallbackOutput& output) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (const auto& h : snapshot()) out = h->OnEnd(out, ri, output);
  return out;
}

Context OnError(const Context& ctx, const Error& error) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (const auto& h : snapshot()) out = h->OnError(out, ri, error);
  return out;
}

std::pair<Context, StreamReader<CallbackOutput>> OnEndWithStream(const Context& ctx,
                                                                 StreamReader<CallbackOutput> stream) {
  auto hs = snapshot();
  if (hs.empty()) return {ctx, std::move(stream)};
  // With 2 handlers there are 3 copies: 0 and 1 go to the handlers, 2 goes back to the caller.
  auto copies = std::move(stream).Copy(hs.size() + 1);
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  // Handlers run one after another on this thread, so one that reads its copy to the end here
  // delays the caller's stream until then.
  for (size_t i = 0; i < hs.size(); ++i) out = hs[i]->OnEndWithStream(out, ri, std::move(copies[i]));
  return {out, std::move(copies.back())};
}

CallbackOutput CallbackOutputOf(ChatMessage message) {
  CallbackOutput out;
  // Usage is taken out first, because the next statement moves the message away.
  if (message.response_meta) out.usage = message.response_meta->usage;
  out.message = std::move(message);
  return out;
}

namespace {

// The messages of a stream of callback outputs, errors passed on one by one.
class OutputMessages final : public detail::StreamSource<ChatMessage> {
 public:
  explicit OutputMessages(StreamReader<CallbackOutput> in) : in_(std::move(in)) {}
  Result<std::optional<ChatMessage>> Recv() override {
    auto r = in_.Recv();
    if (!r) return Fail(std::move(r).error());
    // An empty optional marks the end of the stream and is passed on as such, distinct from an
    // error.
    if (!*r) return std::optional<ChatMessage>();
    return std::optional<ChatMessage>(std::move((*r)->message));
  }
  void Close() override { in_.Close(); }

 private:
  StreamReader<CallbackOutput> in_;
};

Context startCall(const Context& ctx, const ToolChatModel& model,
                  const std::vector<ChatMessage>& messages, const ModelCallOptions& options) {
  Context c = EnsureRunInfo(ctx, RunInfo{"", model.GetType(), "ChatModel"});
  if (!HasGlobalHandlers()) return c;
  return OnStart(c, CallbackInput{messages, options});
}

// The call with the context OnStart gave; its error goes to OnError.
template <class T>
Result<T> run(const Context& c, const std::function<Result<T>(const Context&)>& call) {
  auto r = call(c);
  // The context OnError returns is dropped, as the call is already over.
  if (!r) OnError(c, r.error());
  return r;
}

}  // namespace

Result<ChatMessage> ObserveGenerate(
    const Context& ctx, const ToolChatModel& model, const std::vector<ChatMessage>& messages,
    const ModelCallOptions& options,
    const std::function<Result<ChatMessage>(const Context&)>& call) {
  Context c = startCall(ctx, model, messages, options);
  auto r = run(c, call);
  // *r is copied for the handlers, so the reply itself is returned intact.
  if (r) OnEnd(c, CallbackOutputOf(*r));
  return r;
}

Result<ChatStream> ObserveStream(const Context& ctx, const ToolChatModel& model,
                                 const std::vector<ChatMessage>& messages,
                                 const ModelCallOptions& options,
                                 const std::function<Result<ChatStream>(const Context&)>& open) {
  Context c = startCall(ctx, model, messages, options);
  auto r = run(c, open);
  // A failure was already reported by run. Without handlers the opened stream goes back unwrapped.
  if (!r || !HasGlobalHandlers()) return r;
  // Handlers take callback outputs, so each chunk is wrapped with its usage on the way in and
  // unwrapped to a plain message on the way back.
  auto outputs = ConvertStream<ChatMessage, CallbackOutput>(
      std::move(*r), [](ChatMessage m) -> Result<std::optional<CallbackOutput>> {
        return std::optional<CallbackOutput>(CallbackOutputOf(std::move(m)));
      });
  auto back = OnEndWithStream(c, std::move(outputs)).second;
  return ConvertStream<CallbackOutput, ChatMessage>(
      std::move(back), [](CallbackOutput o) -> Result<std::optional<ChatMessage>> {
        return std::optional<ChatMessage>(std::move(o.message));
      });
}

Result<ChatStream> ObserveOutputStream(
    const Context& ctx, const ToolChatModel& model, const std::vector<ChatMessage>& messages,
    const ModelCallOptions& options,
    const std::function<Result<StreamReader<CallbackOutput>>(const Context&)>& open) {
  Context c = startCall(ctx, model, messages, options);
  auto r = run(c, open);
  // The error is rewrapped because the opened stream and the returned one have different element
  // types.
  if (!r) return Fail(std::move(r).error());
  StreamReader<CallbackOutput> outputs = std::move(*r);
  if (HasGlobalHandlers()) outputs = OnEndWithStream(c, std::move(outputs)).second;
  // The adapter is needed with or without handlers, since the model's stream carries callback
  // outputs while the caller reads messages.
  return ChatStream(std::make_unique<OutputMessages>(std::move(outputs)));
}

}  // namespace vantrel::platform::agentkit
