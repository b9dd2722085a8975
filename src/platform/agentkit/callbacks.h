// Callback handlers around model calls. A model that reports its own calls
// (IsCallbacksEnabled) calls OnStart/OnEnd/OnError itself; for the others the
// ModelAgent reports on their behalf. Handlers are process-wide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/stream.h"

namespace vantrel::platform::agentkit {

struct RunInfo {
  std::string name;       // the component's name (may be empty)
  std::string type;       // GetType() of the model
  std::string component;  // "ChatModel"
};

struct CallbackInput {
  std::vector<ChatMessage> messages;
  std::optional<ModelCallOptions> options;
};

struct CallbackOutput {
  ChatMessage message;  // a whole reply, or one chunk of a streamed one
  std::optional<TokenUsage> usage;
};

class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;
  // Each may return a derived context that the call continues with.
  virtual Context OnStart(const Context& ctx, const RunInfo&, const CallbackInput&) { return ctx; }
  virtual Context OnEnd(const Context& ctx, const RunInfo&, const CallbackOutput&) { return ctx; }
  virtual Context OnError(const Context& ctx, const RunInfo&, const Error&) { return ctx; }
  // The handler owns its copy of the stream and must read it to the end or
  // close it.
  virtual Context OnEndWithStream(const Context& ctx, const RunInfo&, StreamReader<CallbackOutput> stream) {
    stream.Close();
    return ctx;
  }
};

// Adds a process-wide handler (at start-up); ClearGlobalHandlers is for tests.
void AddGlobalHandler(std::shared_ptr<CallbackHandler> handler);
void ClearGlobalHandlers();
bool HasGlobalHandlers();

// Puts the run info into ctx unless it already carries one.
Context EnsureRunInfo(const Context& ctx, RunInfo info);

// Report to every handler with the run info ctx carries; each is called once.
Context OnStart(const Context& ctx, const CallbackInput& input);
Context OnEnd(const Context& ctx, const CallbackOutput& output);
Context OnError(const Context& ctx, const Error& error);
// With N handlers the stream is copied N+1 times; the caller gets the last
// copy back and must read it.
std::pair<Context, StreamReader<CallbackOutput>> OnEndWithStream(const Context& ctx,
                                                                 StreamReader<CallbackOutput> stream);

// A reply or chunk as handlers see it: the message with its usage.
CallbackOutput CallbackOutputOf(ChatMessage message);

// The report of one call of a model that reports its own calls: the run info
// (unless ctx carries one), OnStart, the call with the context OnStart gave,
// then OnError with its error or OnEnd with its reply. The handlers' input
// is copied from `messages` and `options` only when one listens.
Result<ChatMessage> ObserveGenerate(const Context& ctx, const ToolChatModel& model,
                                    const std::vector<ChatMessage>& messages,
                                    const ModelCallOptions& options,
                                    const std::function<Result<ChatMessage>(const Context&)>& call);
// The same around opening a stream: an opening error goes to OnError, the
// opened stream to OnEndWithStream chunk by chunk, and the caller gets the
// copy to read (the stream itself when no handler listens).
Result<ChatStream> ObserveStream(const Context& ctx, const ToolChatModel& model,
                                 const std::vector<ChatMessage>& messages,
                                 const ModelCallOptions& options,
                                 const std::function<Result<ChatStream>(const Context&)>& open);
// ObserveStream for a model that reads its stream as callback outputs. With
// no handler the error of one chunk reaches the reader and the stream reads
// on; the copies handed out end at it, as every stream copy does.
Result<ChatStream> ObserveOutputStream(
    const Context& ctx, const ToolChatModel& model, const std::vector<ChatMessage>& messages,
    const ModelCallOptions& options,
    const std::function<Result<StreamReader<CallbackOutput>>(const Context&)>& open);

}  // namespace vantrel::platform::agentkit
