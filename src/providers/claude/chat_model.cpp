#include "providers/claude/chat_model.h"

#include <cstdlib>

#include "platform/agentkit/callbacks.h"
#include "providers/claude/convert.h"

namespace vantrel::providers::claude {

namespace http = platform::http;
using agentkit::ChatMessage;
using agentkit::Role;
using agentkit::ToolChoice;

namespace {

// A variable that is set to a non-empty value.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

ojson cacheMark() { return ojson{{"type", "ephemeral"}, {"ttl", kCacheTTL}}; }

// The last block of the conversation takes the mark when it is one of the
// kinds the cache accepts (not a thinking block).
void markLastBlock(ojson& messages) {
  if (messages.empty()) return;
  ojson& content = messages.back()["content"];
  if (!content.is_array() || content.empty()) return;
  ojson& last = content.back();
  const std::string type = last.value("type", "");
  if (type == "text" || type == "image" || type == "tool_result" || type == "tool_use") {
    last["cache_control"] = cacheMark();
  }
}

Result<std::optional<ojson>> toolChoiceOf(const std::optional<ToolChoice>& policy,
                                          const std::vector<std::string>& allowed,
                                          const std::vector<ojson>& tools) {
  if (!policy) return std::optional<ojson>();
  switch (*policy) {
    case ToolChoice::Auto:
      if (!allowed.empty()) {
        return Fail("tool_choice 'allowed' is not supported when allowed tool names are present");
      }
      return std::optional<ojson>(ojson{{"type", "auto"}});
    case ToolChoice::None:
      return std::optional<ojson>(ojson{{"type", "none"}});
    case ToolChoice::Required: {
      if (tools.empty()) return Fail("tool choice is forced but tool is not provided");
      if (allowed.size() > 1) return Fail("only one allowed tool name can be configured");
      if (allowed.size() == 1) {
        for (const auto& t : tools) {
          if (t.value("name", "") == allowed[0]) {
            return std::optional<ojson>(ojson{{"type", "tool"}, {"name", allowed[0]}});
          }
        }
        return Fail(fmt::format("allowed tool name '{}' not found in tools list", allowed[0]));
      }
      if (tools.size() == 1) {
        return std::optional<ojson>(ojson{{"type", "tool"}, {"name", tools[0].value("name", "")}});
      }
      return std::optional<ojson>(ojson{{"type", "any"}});
    }
  }
  return Fail(fmt::format("tool choice={} not support", static_cast<int>(*policy)));
}

// The chunks of one streamed reply, read from the event stream as the
// reader pulls: the next event is read only once the previous chunk was
// taken, and closing the reader ends the transfer.
class ChunkSource final : public agentkit::detail::StreamSource<ChatMessage> {
 public:
  explicit ChunkSource(EventStream events) : events_(std::move(events)) {}

  Result<std::optional<ChatMessage>> Recv() override {
    if (done_) {
      if (tail_error_) {
        Error e = std::move(*tail_error_);
        tail_error_.reset();
        return Fail(std::move(e));
      }
      return std::optional<ChatMessage>();
    }
    try {
      return next();
    } catch (const std::exception& e) {
      return finish(Error(fmt::format("panic error: {}, \nstack: {}", e.what(), "")));
    } catch (...) {
      return finish(Error("panic error: unknown exception, \nstack: "));
    }
  }

  void Close() override {
    done_ = true;
    tail_error_.reset();
    pending_.clear();
    events_.Close();
  }

 private:
  Result<std::optional<ChatMessage>> next() {
    for (;;) {
      auto ev = events_.Next();
      if (!ev || !*ev) {
        // The end, or the break-off: what is pending goes out first.
        std::optional<Error> err;
        if (!ev) err = std::move(ev).error();
        done_ = true;
        events_.Close();
        if (pending_.empty()) {
          if (err) return Fail(std::move(*err));
          return std::optional<ChatMessage>();
        }
        auto joined = joinPending();
        if (!joined) return Fail(std::move(joined).error());
        tail_error_ = std::move(err);
        return std::optional<ChatMessage>(std::move(*joined));
      }
      auto chunk = ConvStreamEvent(counter_, (*ev)->type, (*ev)->data);
      if (!chunk) {
        return finish(
            Error::Wrap("convert response chunk to schema message fail", std::move(chunk).error()));
      }
      if (!*chunk) continue;
      if (IsMessageEmpty(**chunk)) {
        pending_.push_back(std::move(**chunk));
        continue;
      }
      if (pending_.empty()) return std::move(*chunk);
      pending_.push_back(std::move(**chunk));
      auto joined = joinPending();
      if (!joined) return finish(std::move(joined).error());
      return std::optional<ChatMessage>(std::move(*joined));
    }
  }

  Result<ChatMessage> joinPending() {
    auto joined = agentkit::ConcatMessages(pending_);
    pending_.clear();
    if (!joined) return FailWrap("concat empty message fail", std::move(joined).error());
    return joined;
  }

  Result<std::optional<ChatMessage>> finish(Error e) {
    done_ = true;
    pending_.clear();
    events_.Close();
    return Fail(std::move(e));
  }

  EventStream events_;
  ToolCallCounter counter_;
  std::vector<ChatMessage> pending_;
  std::optional<Error> tail_error_;
  bool done_ = false;
};

}  // namespace

Result<std::vector<ojson>> ToAnthropicToolParam(const std::vector<agentkit::ToolInfo>& tools) {
  std::vector<ojson> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    ojson schema = {{"type", "object"}};
    if (t.params) {
      if (!t.params->is_object()) {
        return FailWrap(
            "convert to json schema fail",
            Error(fmt::format("the parameters of tool {} are not a JSON object", t.name)));
      }
      if (auto p = t.params->find("properties"); p != t.params->end() && !p->is_null()) {
        schema["properties"] = *p;
      }
      if (auto r = t.params->find("required");
          r != t.params->end() && r->is_array() && !r->empty()) {
        schema["required"] = *r;
      }
    }
    out.push_back(ojson{{"name", t.name}, {"description", t.desc}, {"input_schema", schema}});
  }
  return out;
}

ChatModel::ChatModel(std::shared_ptr<const MessagesClient> cli, std::string model,
                     int64_t max_tokens)
    : cli_(std::move(cli)), max_tokens_(max_tokens), model_(std::move(model)) {}

ChatModel::ChatModel(const ChatModel& other)
    : cli_(other.cli_),
      max_tokens_(other.max_tokens_),
      model_(other.model_),
      bound_(other.bound()) {}

ChatModel::Bound ChatModel::bound() const {
  std::lock_guard lock(mu_);
  return bound_;
}

Result<ojson> ChatModel::BuildRequest(const std::vector<ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts) const {
  if (input.empty()) return Fail("input is empty");
  size_t first = 0;
  while (first < input.size() && input[first].role == Role::System) ++first;
  if (first == input.size()) {
    return Fail("only system message in input, require at least 1 user message");
  }
  if (input[first].role != Role::User)
    return Fail("first non-system message should be user message");

  const Bound b = bound();
  ojson req = ojson::object();
  req["model"] = opts.model ? *opts.model : model_;
  int64_t max_tokens = opts.max_tokens && *opts.max_tokens > 0 ? *opts.max_tokens
                       : max_tokens_ > 0                       ? max_tokens_
                                                               : kDefaultMaxTokens;
  req["max_tokens"] = max_tokens;
  // The 32-bit values widened as they are: 0.7f goes out as 0.699999988079071.
  if (opts.temperature) req["temperature"] = static_cast<double>(*opts.temperature);
  if (opts.top_p) req["top_p"] = static_cast<double>(*opts.top_p);
  if (!opts.stop.empty()) req["stop_sequences"] = opts.stop;

  // Tools before messages, so their failures are the ones reported.
  std::vector<ojson> tools;
  if (opts.tools) {
    ASSIGN_OR_RETURN(tools, ToAnthropicToolParam(*opts.tools));
  } else {
    tools = b.tools;
  }
  const auto choice = opts.tool_choice ? opts.tool_choice : b.tool_choice;
  ASSIGN_OR_RETURN(auto tool_choice, toolChoiceOf(choice, opts.allowed_tool_names, tools));
  if (!tools.empty()) {
    tools.back()["cache_control"] = cacheMark();
    req["tools"] = tools;
  }
  if (tool_choice) req["tool_choice"] = std::move(*tool_choice);

  if (first > 0) {
    ojson system = ojson::array();
    for (size_t i = 0; i < first; ++i) {
      system.push_back(ojson{{"type", "text"}, {"text", input[i].content}});
    }
    system.back()["cache_control"] = cacheMark();
    req["system"] = std::move(system);
  }
  ojson messages = ojson::array();
  for (size_t i = first; i < input.size(); ++i) {
    auto m = ConvSchemaMessage(input[i]);
    if (!m) return FailWrap("convert schema message fail", std::move(m).error());
    if (*m) messages.push_back(std::move(**m));
  }
  markLastBlock(messages);
  req["messages"] = std::move(messages);
  return req;
}

agentkit::ModelCallOptions ChatModel::callbackOptions(
    const agentkit::ModelCallOptions& opts) const {
  const Bound b = bound();
  agentkit::ModelCallOptions cfg;
  cfg.model = model_;
  if (max_tokens_ > 0) cfg.max_tokens = static_cast<int>(std::min<int64_t>(max_tokens_, INT32_MAX));
  cfg.tools = opts.tools ? *opts.tools : b.orig_tools;
  cfg.tool_choice = opts.tool_choice ? opts.tool_choice : b.tool_choice;
  return cfg;
}

Result<ChatMessage> ChatModel::Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                                        const agentkit::ModelCallOptions& opts) {
  return agentkit::ObserveGenerate(
      ctx, *this, input, callbackOptions(opts), [&](const Context& c) -> Result<ChatMessage> {
        auto req = BuildRequest(input, opts);
        if (!req) return Fail(std::move(req).error());
        auto reply = cli_->Create(c, *req);
        if (!reply) return FailWrap("create new message fail", std::move(reply).error());
        auto msg = ConvOutputMessage(*reply);
        if (!msg) {
          return FailWrap("convert response to schema message fail", std::move(msg).error());
        }
        return msg;
      });
}

Result<agentkit::ChatStream> ChatModel::Stream(const Context& ctx,
                                               const std::vector<ChatMessage>& input,
                                               const agentkit::ModelCallOptions& opts) {
  return agentkit::ObserveStream(
      ctx, *this, input, callbackOptions(opts),
      [&](const Context& c) -> Result<agentkit::ChatStream> {
        auto req = BuildRequest(input, opts);
        if (!req) return Fail(std::move(req).error());
        auto events = cli_->CreateStreaming(c, std::move(*req));
        if (!events) {
          return FailWrap("create new streaming message fail", std::move(events).error());
        }
        return agentkit::ChatStream(std::make_unique<ChunkSource>(std::move(*events)));
      });
}

Status ChatModel::bind(std::vector<agentkit::ToolInfo> tools, ToolChoice choice) {
  if (tools.empty()) return Fail("no tools to bind");
  ASSIGN_OR_RETURN(auto converted, ToAnthropicToolParam(tools));
  std::lock_guard lock(mu_);
  bound_.tools = std::move(converted);
  bound_.orig_tools = std::move(tools);
  bound_.tool_choice = choice;
  return Ok();
}

Status ChatModel::BindTools(std::vector<agentkit::ToolInfo> tools) {
  return bind(std::move(tools), ToolChoice::Auto);
}

Status ChatModel::BindForcedTools(std::vector<agentkit::ToolInfo> tools) {
  return bind(std::move(tools), ToolChoice::Required);
}

Result<std::shared_ptr<agentkit::ToolChatModel>> ChatModel::WithTools(
    std::vector<agentkit::ToolInfo> tools) const {
  if (tools.empty()) return Fail("no tools to bind");
  auto converted = ToAnthropicToolParam(tools);
  if (!converted) return FailWrap("to anthropic tool param fail", std::move(converted).error());
  auto copy = std::make_shared<ChatModel>(*this);
  copy->bound_.tools = std::move(*converted);
  copy->bound_.orig_tools = std::move(tools);
  copy->bound_.tool_choice = ToolChoice::Auto;
  return std::shared_ptr<agentkit::ToolChatModel>(std::move(copy));
}

Result<std::shared_ptr<ChatModel>> NewChatModel(const Context&, ClaudeConfig cfg) {
  const auto env_base = envValue("ANTHROPIC_BASE_URL");
  std::string base = env_base ? *env_base : std::string(endpoints::kAnthropic);
  http::Headers creds;
  if (cfg.APIKey.empty()) {
    // Credentials of the environment belong to the addresses the
    // environment names: none of them goes to a base URL of the entry's own.
    bool env_host = !cfg.BaseURL;
    if (cfg.BaseURL) {
      std::string own = withoutTrailingSlashes(*cfg.BaseURL);
      env_host = own == withoutTrailingSlashes(endpoints::kAnthropic) ||
                 (env_base && own == withoutTrailingSlashes(*env_base));
    }
    if (env_host) {
      if (auto key = envValue("ANTHROPIC_API_KEY")) creds.Set("X-Api-Key", *key);
      if (auto token = envValue("ANTHROPIC_AUTH_TOKEN"))
        creds.Set("Authorization", "Bearer " + *token);
    }
  } else {
    creds.Set("X-Api-Key", cfg.APIKey);
  }
  if (cfg.BaseURL) base = *cfg.BaseURL;
  http::Client client = cfg.HTTPClient ? *cfg.HTTPClient : NewHTTPClient();

  std::string model = cfg.Model;
  if (model.empty()) model = envValue("ANTHROPIC_MODEL").value_or("");
  if (model.empty()) {
    return Fail("no model specified; set Model config or ANTHROPIC_MODEL environment variable");
  }
  auto cli =
      std::make_shared<const MessagesClient>(std::move(base), std::move(creds), std::move(client));
  return std::make_shared<ChatModel>(std::move(cli), std::move(model), cfg.MaxTokens);
}

Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  ClaudeConfig c;
  c.APIKey = cfg.APIKey;
  c.Model = cfg.Model;
  c.MaxTokens = cfg.MaxTokens;
  c.HTTPClient = HTTPClientWithHeaders(cfg.ExtraHeaders);
  if (!cfg.BaseURL.empty()) c.BaseURL = cfg.BaseURL;
  ASSIGN_OR_RETURN(auto m, NewChatModel(ctx, std::move(c)));
  return std::shared_ptr<agentkit::ToolChatModel>(std::move(m));
}

}  // namespace vantrel::providers::claude
