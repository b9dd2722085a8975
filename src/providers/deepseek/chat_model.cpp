/*
 * Sends chat requests to the DeepSeek service and turns the JSON it answers with into messages.
 * Generate and Stream both build the request before the observer is called, so a request that
 * can't be built fails without reaching the client. A whole reply is converted once, inside the
 * observed call; a streamed one is handed on as a source that converts chunks as the reader asks
 * for them. Both paths read replies through the same small JSON helpers and take the bound tools
 * from bound(). A model made by WithTools shares the client and the configuration but holds tools
 * of its own.
 */
#include "providers/deepseek/chat_model.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/retry_rule.h"

namespace vantrel::providers::deepseek {

using agentkit::CallbackOutput;
using agentkit::ChatMessage;
using agentkit::Role;

namespace {

// Reply data is the service's to get wrong: every read checks the type and
// takes the field as absent when it is not what the protocol says.

const json* memberOf(const json& obj, const char* key) {
  // The result points into obj, so it must not be used after obj is changed or gone.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A JSON null counts as absent: "finish_reason": null reads as no finish reason.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// A value that isn't a string comes back as its JSON text instead of being dropped: arguments sent
// as the object {"a":1} give the text {"a":1}, and an id sent as 5 gives "5".
std::string textMember(const json& obj, const char* key) {
  const json* v = memberOf(obj, key);
  if (!v) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// Gives nothing for a missing or non-integer value, and for one that doesn't fit an int, so that
// the cast below can't change the number.
std::optional<int> intMember(const json& obj, const char* key) {
  const json* v = memberOf(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  int64_t i = UsageCount(obj, key);
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(i);
}

// A choice without an index is the first one.
bool isFirstChoice(const json& choice) {
  // Checked before the index is looked up: memberOf also gives null for a non-object, which would
  // then pass as a choice without an index.
  if (!choice.is_object()) return false;
  const json* v = memberOf(choice, "index");
  if (!v) return true;
  // An index that is present but no integer, such as "0" as text, leaves the optional empty, and
  // that never equals 0.
  return intMember(choice, "index") == 0;
}

// Goes by index, not by position: with indexes 1 and 0 in that order the second entry is returned.
// The pointer refers into choices; null means that no entry qualifies.
const json* firstChoice(const json& choices) {
  for (const auto& c : choices) {
    if (isFirstChoice(c)) return &c;
  }
  return nullptr;
}

agentkit::TokenUsage usageOf(const json& u) {
  agentkit::TokenUsage out;
  out.prompt_tokens = UsageCount(u, "prompt_tokens");
  out.cached_tokens = UsageCount(u, "prompt_cache_hit_tokens");
  out.completion_tokens = UsageCount(u, "completion_tokens");
  out.total_tokens = UsageCount(u, "total_tokens");
  return out;
}

// The cached count is not looked at. Only the stream path asks this; Generate keeps a usage of
// zeros.
bool zeroUsage(const agentkit::TokenUsage& u) {
  return u.prompt_tokens == 0 && u.completion_tokens == 0 && u.total_tokens == 0;
}

// The log-probability record: {"content": [{"token", "logprob", "bytes",
// "top_logprobs": [{"token", "logprob", "bytes"}]}]}. Checked only: messages
// have no place for it, and the model never asks for it.
Status checkLogProbEntry(const json& e, bool with_top) {
  if (!e.is_object()) return Fail("a log-probability entry is not an object");
  if (const json* t = memberOf(e, "token"); t && !t->is_string()) {
    return Fail("\"token\" is not a text");
  }
  if (const json* l = memberOf(e, "logprob"); l && !l->is_number()) {
    return Fail("\"logprob\" is not a number");
  }
  if (const json* b = memberOf(e, "bytes")) {
    if (!b->is_array()) return Fail("\"bytes\" is not a list");
    for (const auto& x : *b) {
      if (!x.is_number_integer()) return Fail("\"bytes\" holds a value that is not an integer");
    }
  }
  // The entries under "top_logprobs" are checked with with_top false, so the recursion ends one
  // level down.
  if (!with_top) return Ok();
  if (const json* top = memberOf(e, "top_logprobs")) {
    if (!top->is_array()) return Fail("\"top_logprobs\" is not a list");
    for (const auto& x : *top) TRY(checkLogProbEntry(x, false));
  }
  return Ok();
}

// Takes the pointer memberOf gives, so a choice without the record passes. A list in its place
// fails with "actually array", the type name being the JSON library's.
Status extractLogProbs(const json* v) {
  if (!v) return Ok();
  if (!v->is_object()) {
    return Fail(
        fmt::format("logprobs are expected to map[string]any, actually {}", v->type_name()));
  }
  if (const json* content = memberOf(*v, "content")) {
    if (!content->is_array()) return Fail("\"content\" of logprobs is not a list");
    for (const auto& e : *content) TRY(checkLogProbEntry(e, true));
  }
  return Ok();
}

// Entries that aren't objects are skipped and missing fields stay empty, because a stream sends a
// call in fragments: the first may carry id and name, a later one just more argument text.
std::vector<agentkit::MessageToolCall> toolCallsOf(const json& m) {
  std::vector<agentkit::MessageToolCall> out;
  const json* calls = memberOf(m, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& c : *calls) {
    if (!c.is_object()) continue;
    agentkit::MessageToolCall tc;
    // Left empty when absent, not set to 0: the index tells which call a fragment belongs to when
    // messages are joined.
    tc.index = intMember(c, "index");
    tc.id = textMember(c, "id");
    tc.type = textMember(c, "type");
    if (const json* fn = memberOf(c, "function"); fn && fn->is_object()) {
      tc.function.name = textMember(*fn, "name");
      tc.function.arguments = textMember(*fn, "arguments");
    }
    out.push_back(std::move(tc));
  }
  return out;
}

// A missing role stays Unset, as in stream deltas after the first one; Generate replaces it with
// Assistant. A role text that ParseRole doesn't know is read as Assistant.
Role roleOf(const json& m) {
  std::string r = textMember(m, "role");
  if (r.empty()) return Role::Unset;
  auto parsed = agentkit::ParseRole(r);
  return parsed ? *parsed : Role::Assistant;
}

// The parts a reply message and a stream delta share.
ChatMessage messageOf(const json& m) {
  ChatMessage out;
  out.role = roleOf(m);
  out.content = textMember(m, "content");
  out.tool_calls = toolCallsOf(m);
  std::string reasoning = textMember(m, "reasoning_content");
  // Set only when there is some, so a message without reasoning keeps its extras null.
  if (!reasoning.empty()) SetReasoningContent(out, reasoning);
  return out;
}

// Has three outcomes: a message, an empty optional for a chunk with neither a first choice nor
// usage, which the reader skips, or an error for a malformed log-probability record.
Result<std::optional<ChatMessage>> resolveStreamResponse(const json& chunk) {
  const json* choices = memberOf(chunk, "choices");
  const json* choice = choices && choices->is_array() ? firstChoice(*choices) : nullptr;
  const json* usage = memberOf(chunk, "usage");
  if (usage && !usage->is_object()) usage = nullptr;
  if (choice) {
    if (auto st = extractLogProbs(memberOf(*choice, "logprobs")); !st) {
      return FailWrap("failed to extract log probs", std::move(st).error());
    }
    const json* delta = memberOf(*choice, "delta");
    ChatMessage m = delta ? messageOf(*delta) : ChatMessage{};
    agentkit::ResponseMeta meta;
    meta.finish_reason = textMember(*choice, "finish_reason");
    if (usage) {
      auto u = usageOf(*usage);
      // Zero counts are left off, so the message carries a response_meta without usage.
      if (!zeroUsage(u)) meta.usage = u;
    }
    m.response_meta = std::move(meta);
    return std::optional<ChatMessage>(std::move(m));
  }
  // Reached when the chunk has no first choice, as in a closing chunk with "choices": [] and the
  // counts. The message has no content, so ChunkOutputs holds it back.
  if (usage) {
    ChatMessage m;
    agentkit::ResponseMeta meta;
    auto u = usageOf(*usage);
    if (!zeroUsage(u)) meta.usage = u;
    m.response_meta = std::move(meta);
    return std::optional<ChatMessage>(std::move(m));
  }
  return std::optional<ChatMessage>();
}

// The reply read on the caller's thread as it pulls: no thread hop per
// chunk. A chunk with nothing to show yet (a role, a finish reason, usage) is
// held and joined to the next one. An error of one chunk's conversion comes
// out as an error and the stream goes on after it; a receive or joining error
// ends it. Closing ends the transfer at once.
class ChunkOutputs final : public agentkit::detail::StreamSource<CallbackOutput> {
 public:
  explicit ChunkOutputs(std::unique_ptr<ChunkStream> stream) : stream_(std::move(stream)) {}
  // Dropping the reader without calling Close ends the transfer too.
  ~ChunkOutputs() override { finish(); }

  Result<std::optional<CallbackOutput>> Recv() override {
    // Set by the end of the stream, a fatal error or Close; from then on the underlying stream is
    // not read again.
    if (done_) return std::optional<CallbackOutput>();
    try {
      return next();
    } catch (const std::exception& e) {
      finish();
      return Fail(fmt::format("panic error: {}, \nstack: {}", e.what(), ""));
    }
  }

  void Close() override { finish(); }

 private:
  // Pulls chunks until one has something to show, the stream ends or an error comes up, so one
  // call may consume several chunks.
  Result<std::optional<CallbackOutput>> next() {
    for (;;) {
      auto r = stream_->Recv();
      if (!r) {
        finish();
        // A cut answer reads the same from every provider.
        if (r.error().Is(kIncompleteStream)) return Fail(std::move(r).error());
        return FailWrap("failed to receive stream chunk from DeepSeek", std::move(r).error());
      }
      if (!*r) {
        // Taken out before finish(), which clears held_. The held message goes out as the last
        // chunk, and the next Recv reports the end through done_.
        std::optional<ChatMessage> last = std::move(held_);
        finish();
        if (!last) return std::optional<CallbackOutput>();
        return std::optional<CallbackOutput>(agentkit::CallbackOutputOf(std::move(*last)));
      }
      auto msg = resolveStreamResponse(**r);
      // Returns without finish(), so the stream and the held message stay as they are and the next
      // Recv goes on with the following chunk.
      if (!msg) {
        return FailWrap("failed to resolve stream response from DeepSeek", std::move(msg).error());
      }
      if (!*msg) continue;
      ChatMessage cur = std::move(**msg);
      if (held_) {
        // The held message goes first to keep the order of arrival. The reset is needed because an
        // optional still counts as filled after its value has been moved out.
        std::vector<ChatMessage> pair{std::move(*held_), std::move(cur)};
        held_.reset();
        auto joined = agentkit::ConcatMessages(pair);
        if (!joined) {
          finish();
          return FailWrap("failed to concatenate stream messages", std::move(joined).error());
        }
        cur = std::move(*joined);
      }
      // An opening chunk with just the role is held here; when "Hi" follows, the joined message
      // has the role and the text, is no longer empty, and goes out.
      if (cur.content.empty() && cur.tool_calls.empty() &&
          GetReasoningContent(cur).value_or("").empty()) {
        held_ = std::move(cur);
        continue;
      }
      return std::optional<CallbackOutput>(agentkit::CallbackOutputOf(std::move(cur)));
    }
  }

  // Can run more than once, for instance on Close and again in the destructor, so the stream's
  // Close has to bear repeated calls.
  void finish() {
    done_ = true;
    held_.reset();
    if (stream_) stream_->Close();
  }

  std::unique_ptr<ChunkStream> stream_;
  // Chunks joined so far that have no text, tool call or reasoning between them.
  std::optional<ChatMessage> held_;
  bool done_ = false;
};

}  // namespace

// Converts before it assigns, so a failed bind leaves the earlier tools in place. tools_ and
// raw_tools_ hold the same list in two forms and must change together.
Status ChatModel::bind(std::vector<agentkit::ToolInfo> tools, agentkit::ToolChoice choice) {
  if (tools.empty()) return Fail(kInvalidArgument, "no tools to bind");
  ASSIGN_OR_RETURN(auto converted, ToTools(tools));
  tools_ = std::move(converted);
  raw_tools_ = std::move(tools);
  tool_choice_ = choice;
  return Ok();
}

Status ChatModel::BindTools(std::vector<agentkit::ToolInfo> tools) {
  return bind(std::move(tools), agentkit::ToolChoice::Auto);
}

Status ChatModel::BindForcedTools(std::vector<agentkit::ToolInfo> tools) {
  return bind(std::move(tools), agentkit::ToolChoice::Required);
}

// Builds a new model around the same client and configuration and leaves this one untouched. The
// copy's choice is Auto even when this model was bound with forced tools.
Result<std::shared_ptr<agentkit::ToolChatModel>> ChatModel::WithTools(
    std::vector<agentkit::ToolInfo> tools) const {
  if (tools.empty()) return Fail(kInvalidArgument, "no tools to bind");
  auto converted = ToTools(tools);
  if (!converted) return FailWrap("convert to deepseek tools fail", std::move(converted).error());
  auto copy = std::make_shared<ChatModel>(cli_, conf_);
  copy->tools_ = std::move(*converted);
  copy->raw_tools_ = std::move(tools);
  copy->tool_choice_ = agentkit::ToolChoice::Auto;
  return std::shared_ptr<agentkit::ToolChatModel>(std::move(copy));
}

Result<ChatMessage> ChatModel::Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                                        const agentkit::ModelCallOptions& opts) {
  auto built = GenerateRequest(*conf_, bound(), input, opts);
  if (!built) return FailWrap("failed to generate request", std::move(built).error());
  // The function passed in refers to built and opts by reference, so it has to run before this
  // method returns.
  return agentkit::ObserveGenerate(
      ctx, *this, built->input.messages, *built->input.options,
      [&](const Context& c) -> Result<ChatMessage> {
        auto reply = cli_->CreateChatCompletion(c, built->body);
        if (!reply) return FailWrap("failed to create chat completion", std::move(reply).error());
        const json* choices = memberOf(*reply, "choices");
        if (!choices || !choices->is_array() || choices->empty()) {
          return Fail("received empty choices from DeepSeek API response");
        }
        const json* choice = firstChoice(*choices);
        if (!choice) return Fail("invalid response format: choice with index 0 not found");
        if (auto st = extractLogProbs(memberOf(*choice, "logprobs")); !st) {
          return FailWrap("failed to extract log probs", std::move(st).error());
        }
        const json* m = memberOf(*choice, "message");
        ChatMessage msg = m ? messageOf(*m) : ChatMessage{};
        // A stream chunk keeps Unset here; a whole reply always leaves with a role.
        if (msg.role == Role::Unset) msg.role = Role::Assistant;
        agentkit::ResponseMeta meta;
        meta.finish_reason = textMember(*choice, "finish_reason");
        const json* usage = memberOf(*reply, "usage");
        // A reply without usage reports zeros, not an empty usage, so readers of a whole reply
        // find the field set.
        meta.usage = usage ? usageOf(*usage) : agentkit::TokenUsage{};
        msg.response_meta = std::move(meta);
        return msg;
      });
}

Result<agentkit::ChatStream> ChatModel::Stream(const Context& ctx,
                                               const std::vector<ChatMessage>& input,
                                               const agentkit::ModelCallOptions& opts) {
  // Errors in building the request or opening the stream come out of this call; those of single
  // chunks come later, from the reader's Recv.
  auto built = GenerateStreamRequest(*conf_, bound(), input, opts);
  if (!built) return FailWrap("failed to generate stream request", std::move(built).error());
  return agentkit::ObserveOutputStream(
      ctx, *this, built->input.messages, *built->input.options,
      [&](const Context& c) -> Result<agentkit::StreamReader<CallbackOutput>> {
        auto opened = cli_->CreateChatCompletionStream(c, built->body);
        if (!opened) {
          return FailWrap("failed to create chat stream completion", std::move(opened).error());
        }
        // The source takes ownership of the open stream, so the reader doesn't depend on this
        // model staying alive.
        return agentkit::StreamReader<CallbackOutput>(
            std::make_unique<ChunkOutputs>(std::move(*opened)));
      });
}

Result<std::shared_ptr<ChatModel>> NewChatModel(const Context&, ChatModelConfig conf) {
  if (conf.Model.empty()) return Fail(kInvalidArgument, "model is required");
  ClientOptions opts;
  // A timeout of zero or less leaves the client's default in force; the client and base URL below
  // are likewise passed on only when given.
  if (conf.Timeout.count() > 0) opts.timeout = conf.Timeout;
  if (conf.HTTPClient) opts.http_client = conf.HTTPClient;
  if (!conf.BaseURL.empty()) {
    opts.base_url = conf.BaseURL;
    if (opts.base_url.back() != '/') opts.base_url += "/";
  }
  opts.path = conf.Path;
  // Reads the key out of conf, so it has to come before conf is moved into the model.
  ASSIGN_OR_RETURN(Client cli, Client::New(conf.APIKey, std::move(opts)));
  return std::make_shared<ChatModel>(std::make_shared<const Client>(std::move(cli)),
                                     std::make_shared<const ChatModelConfig>(std::move(conf)));
}

Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  ChatModelConfig conf;
  conf.APIKey = cfg.APIKey;
  conf.BaseURL = cfg.BaseURL;
  conf.Model = cfg.Model;
  conf.Timeout = cfg.Timeout;
  // The headers travel with the HTTP client, not with the requests this model builds.
  conf.HTTPClient = HTTPClientWithHeaders(cfg.ExtraHeaders);
  ASSIGN_OR_RETURN(auto m, NewChatModel(ctx, std::move(conf)));
  return std::shared_ptr<agentkit::ToolChatModel>(std::move(m));
}

}  // namespace vantrel::providers::deepseek
