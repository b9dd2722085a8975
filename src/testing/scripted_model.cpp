/*
 * Plays a chat model from a queue of prepared steps, one taken per call. Generate and Stream both
 * go through next, which records the input and removes the front step; Stream then sends that
 * step's chunks from a spawned task. The queue and the records live in a State shared by the
 * model, those WithTools makes from it and the running stream tasks, so a test can look at its
 * first model and see what was done through the others.
 */
#include "testing/scripted_model.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include "platform/agentkit/tasks.h"

namespace vantrel::testing {

struct ScriptedModel::State {
  std::mutex mu;
  std::deque<ScriptStep> steps;
  std::vector<std::vector<ak::ChatMessage>> inputs;
  std::vector<ak::ToolInfo> bound;
  // Atomic because stream tasks set it without taking mu.
  std::atomic<bool> writer_saw_closed{false};
};

ScriptStep ReplyStep(std::string content) {
  ScriptStep s;
  s.reply = ak::AssistantMessage(std::move(content));
  return s;
}

ScriptStep ToolCallStep(std::vector<ak::MessageToolCall> calls, std::string content) {
  ScriptStep s;
  s.reply = ak::AssistantMessage(std::move(content), std::move(calls));
  return s;
}

ak::MessageToolCall Call(std::string id, std::string name, std::string arguments) {
  ak::MessageToolCall c;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(arguments);
  return c;
}

ScriptStep ErrorStep(Error error) {
  ScriptStep s;
  s.error = std::move(error);
  return s;
}

ScriptStep ChunksStep(std::vector<ak::ChatMessage> chunks) {
  ScriptStep s;
  // The joined chunks become the reply, so Generate can answer with the same message that Stream
  // sends in pieces. If they cannot be joined, the reply stays as a new step has it.
  auto whole = ak::ConcatMessages(chunks);
  if (whole) s.reply = *whole;
  s.chunks = std::move(chunks);
  return s;
}

ScriptStep BlockingStep(std::vector<ak::ChatMessage> chunks_before) {
  ScriptStep s;
  s.chunks = std::move(chunks_before);
  s.block_until_cancelled = true;
  return s;
}

namespace {
// Cuts text into up to n pieces without splitting a UTF-8 sequence.
std::vector<std::string> cut(const std::string& text, size_t n) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Rounded up so that no more than n pieces result: 10 ASCII bytes with n = 3 give a step of 4
  // and pieces of 4, 4 and 2.
  size_t step = std::max<size_t>(1, (text.size() + n - 1) / n);
  size_t pos = 0;
  while (pos < text.size()) {
    // The loop below moves end past UTF-8 continuation bytes (10xxxxxx), so a piece may be longer
    // than step and there may be fewer pieces than n.
    size_t end = std::min(text.size(), pos + step);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}
}  // namespace

// Reasoning comes first, then the content, then two chunks for each tool call, so a consumer has
// to join the pieces to get the reply back.
std::vector<ak::ChatMessage> SplitIntoChunks(const ak::ChatMessage& reply) {
  std::vector<ak::ChatMessage> chunks;
  auto chunk = [&] {
    ak::ChatMessage c;
    c.role = reply.role == ak::Role::Unset ? ak::Role::Assistant : reply.role;
    return c;
  };
  if (!reply.reasoning_content.empty()) {
    auto c = chunk();
    c.reasoning_content = reply.reasoning_content;
    chunks.push_back(std::move(c));
  }
  for (auto& piece : cut(reply.content, 3)) {
    auto c = chunk();
    c.content = std::move(piece);
    chunks.push_back(std::move(c));
  }
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    const std::string& args = call.function.arguments;
    // Arguments of 7 bytes are cut into 3 and 4. Empty arguments still give two chunks, both with
    // empty arguments.
    size_t half = args.size() / 2;
    auto first = chunk();
    ak::MessageToolCall f;
    // A call without an index gets its position in the list, because both halves need a number to
    // be matched by.
    f.index = call.index ? *call.index : static_cast<int>(i);
    f.id = call.id;
    f.type = call.type;
    f.function.name = call.function.name;
    f.function.arguments = args.substr(0, half);
    f.extra = call.extra;
    first.tool_calls.push_back(f);
    chunks.push_back(std::move(first));
    auto second = chunk();
    ak::MessageToolCall g;
    // The index is all that ties this half to the first; the id, type and name are not sent again.
    g.index = f.index;
    g.function.arguments = args.substr(half);
    second.tool_calls.push_back(g);
    chunks.push_back(std::move(second));
  }
  // An empty reply still gives one chunk, which front() and back() below rely on.
  if (chunks.empty()) chunks.push_back(chunk());
  chunks.front().name = reply.name;
  chunks.front().extra = reply.extra;
  chunks.back().response_meta = reply.response_meta;
  return chunks;
}

ScriptedModel::ScriptedModel(std::vector<ScriptStep> script) : state_(std::make_shared<State>()) {
  for (auto& s : script) state_->steps.push_back(std::move(s));
}

ScriptedModel::ScriptedModel(std::shared_ptr<State> state, std::vector<ak::ToolInfo> tools)
    : state_(std::move(state)), tools_(std::move(tools)) {}

void ScriptedModel::Push(ScriptStep step) {
  std::lock_guard lock(state_->mu);
  state_->steps.push_back(std::move(step));
}

// Both the input record and the step are handled under one lock, so concurrent calls each get a
// step of their own, and inputs stay in the order the steps were taken.
Result<ScriptStep> ScriptedModel::next(const std::vector<ak::ChatMessage>& input) {
  std::lock_guard lock(state_->mu);
  // Recorded before the check for an empty queue, so a call beyond the script's end fails but
  // still counts in Calls.
  state_->inputs.push_back(input);
  if (state_->steps.empty()) return Fail("scripted model: no more steps");
  ScriptStep s = std::move(state_->steps.front());
  state_->steps.pop_front();
  return s;
}

Result<ak::ChatMessage> ScriptedModel::Generate(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                                const ak::ModelCallOptions&) {
  ASSIGN_OR_RETURN(ScriptStep s, next(input));
  if (s.error) return tl::unexpected<Error>(*s.error);
  if (s.block_until_cancelled) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the context can end this wait; with one that never
    // ends, the call hangs.
    ctx.Wait(cv, lock, [] { return false; });
    return tl::unexpected<Error>(ctx.Err().value_or(CanceledError()));
  }
  return s.reply;
}

Result<ak::ChatStream> ScriptedModel::Stream(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                             const ak::ModelCallOptions&) {
  // The step is taken before the task is spawned, so the order of steps follows the calls to
  // Stream and not the scheduling of tasks.
  ASSIGN_OR_RETURN(ScriptStep s, next(input));
  if (s.error) return tl::unexpected<Error>(*s.error);
  auto [reader, writer] = ak::Pipe<ak::ChatMessage>(1, ctx);
  std::vector<ak::ChatMessage> chunks = s.chunks;
  // A blocking step without chunks is left without any, so its stream stays silent until the
  // context ends.
  if (chunks.empty() && !s.block_until_cancelled) chunks = SplitIntoChunks(s.reply);
  // The task holds its own share of the state, so it can still set the flag after the model is
  // destroyed.
  auto state = state_;
  ak::SpawnTask([w = std::make_shared<ak::StreamWriter<ak::ChatMessage>>(std::move(writer)), chunks, ctx,
                 stream_error = s.stream_error, block = s.block_until_cancelled, state]() mutable {
    for (auto& c : chunks) {
      // A true result means the stream was closed from the other side, so the remaining chunks are
      // dropped.
      if (w->Send(c)) {
        state->writer_saw_closed = true;
        return;
      }
    }
    if (block) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      ctx.Wait(cv, lock, [] { return false; });
      // The pipe is closed for us now; a provider would notice it here.
      if (w->Send(ak::AssistantMessage("late"))) state->writer_saw_closed = true;
      return;
    }
    // Reached after the chunks, so the reader gets the partial reply first and then the error.
    if (stream_error) {
      if (w->SendError(*stream_error)) state->writer_saw_closed = true;
      return;
    }
    w->Close();
  });
  return std::move(reader);
}

Result<std::shared_ptr<ak::ToolChatModel>> ScriptedModel::WithTools(std::vector<ak::ToolInfo> tools) const {
  {
    std::lock_guard lock(state_->mu);
    // The latest call to WithTools overwrites this for all models that share the state.
    state_->bound = tools;
  }
  return std::shared_ptr<ak::ToolChatModel>(new ScriptedModel(state_, std::move(tools)));
}

std::vector<std::vector<ak::ChatMessage>> ScriptedModel::Inputs() const {
  std::lock_guard lock(state_->mu);
  return state_->inputs;
}

int ScriptedModel::Calls() const {
  std::lock_guard lock(state_->mu);
  // Counts Generate and Stream together, including calls that ended in an error.
  return static_cast<int>(state_->inputs.size());
}

std::vector<ak::ToolInfo> ScriptedModel::BoundTools() const {
  std::lock_guard lock(state_->mu);
  return state_->bound;
}

bool ScriptedModel::WriterSawClosed() const { return state_->writer_saw_closed.load(); }

}  // namespace vantrel::testing
