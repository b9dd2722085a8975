// ScriptedModel: a ToolChatModel that plays a script, for tests. Each call
// (Generate or Stream) takes the next step: a reply (whole, or streamed in
// chunks), an error, an error in the middle of a stream, or a stream that
// blocks until the call's context is cancelled. Inputs are recorded.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"

namespace vantrel::testing {

namespace ak = vantrel::platform::agentkit;

struct ScriptStep {
  ak::ChatMessage reply;  // the whole reply (Generate; concatenated chunks)
  // Streamed form; empty: derived from `reply` (content in up to three
  // pieces, each tool call's arguments in two indexed fragments, the
  // response meta on the last chunk).
  std::vector<ak::ChatMessage> chunks;
  std::optional<Error> error;         // the call fails with it
  std::optional<Error> stream_error;  // Stream: sent after the chunks
  bool block_until_cancelled = false; // Stream: sends the chunks, then waits for ctx
};

// Script helpers.
ScriptStep ReplyStep(std::string content);
ScriptStep ToolCallStep(std::vector<ak::MessageToolCall> calls, std::string content = {});
ak::MessageToolCall Call(std::string id, std::string name, std::string arguments);
ScriptStep ErrorStep(Error error);
ScriptStep ChunksStep(std::vector<ak::ChatMessage> chunks);
ScriptStep BlockingStep(std::vector<ak::ChatMessage> chunks_before = {});

// The chunks a reply is streamed as, when a step gives none.
std::vector<ak::ChatMessage> SplitIntoChunks(const ak::ChatMessage& reply);

class ScriptedModel : public ak::ToolChatModel {
 public:
  explicit ScriptedModel(std::vector<ScriptStep> script);

  Result<ak::ChatMessage> Generate(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                   const ak::ModelCallOptions& opts = {}) override;
  Result<ak::ChatStream> Stream(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                const ak::ModelCallOptions& opts = {}) override;
  // Shares the script and the records; remembers the tools.
  Result<std::shared_ptr<ak::ToolChatModel>> WithTools(std::vector<ak::ToolInfo> tools) const override;
  std::string GetType() const override { return "Scripted"; }

  // Appends steps to the shared script.
  void Push(ScriptStep step);
  // Every call's input, in call order (shared with models from WithTools).
  std::vector<std::vector<ak::ChatMessage>> Inputs() const;
  int Calls() const;
  // The tools of the last WithTools (shared).
  std::vector<ak::ToolInfo> BoundTools() const;
  // True once a blocking stream's writer saw the pipe closed.
  bool WriterSawClosed() const;

  struct State;

 private:
  ScriptedModel(std::shared_ptr<State> state, std::vector<ak::ToolInfo> tools);
  Result<ScriptStep> next(const std::vector<ak::ChatMessage>& input);

  std::shared_ptr<State> state_;
  std::vector<ak::ToolInfo> tools_;
};

}  // namespace vantrel::testing
