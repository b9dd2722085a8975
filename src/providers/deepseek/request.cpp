/*
 * Builds the JSON body of a chat-completion request from the model's configuration, the bound
 * tools, the messages and the options of one call. GenerateRequest() settles each value first, the
 * call's option before the configured one, then adds tools, tool choice and messages in that
 * order, since the choice is checked against the tools already in the body. Beside the body it
 * returns a record of the messages and the settings it settled on. GenerateStreamRequest() takes
 * that result and switches streaming on. A tool or message that can't be converted fails the whole
 * request, so no partial body comes back.
 */
#include "providers/deepseek/request.h"

#include <algorithm>

namespace vantrel::providers::deepseek {

using agentkit::ChatMessage;
using agentkit::Role;
using agentkit::ToolChoice;

bool HasPrefix(const ChatMessage& m) {
  if (!m.extra.is_object()) return false;
  auto it = m.extra.find(kPrefixKey);
  return it != m.extra.end() && it->is_boolean();
}

// A missing key and a value that isn't a string both give nullopt; an empty string comes back as a
// value.
std::optional<std::string> GetReasoningContent(const ChatMessage& m) {
  if (!m.extra.is_object()) return std::nullopt;
  auto it = m.extra.find(kReasoningContentKey);
  if (it == m.extra.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Writes the text to both places it can be read from, so GetReasoningContent() and the
// reasoning_content field agree. An extra that isn't an object is replaced by a new one, and its
// old value is lost.
void SetReasoningContent(ChatMessage& m, const std::string& reasoning) {
  if (!m.extra.is_object()) m.extra = json::object();
  m.extra[kReasoningContentKey] = reasoning;
  m.reasoning_content = reasoning;
}

namespace {

// Only what the service reads of a schema: its type, properties and
// required list.
Result<std::optional<json>> toToolParam(const std::optional<ojson>& params) {
  // Absent or null parameters give nullopt, and ToTools() then leaves "parameters" out; an empty
  // object gives {} and is sent.
  if (!params || params->is_null()) return std::optional<json>();
  if (!params->is_object()) {
    return FailWrap(
        "failed to convert tool parameters to JSONSchema",
        Error(fmt::format("the parameters are a JSON {}, not an object", params->type_name())));
  }
  json out = json::object();
  // ojson and json are separate types, so values cross over as text. Other keys are dropped, as
  // are properties that aren't an object and a required that isn't an array.
  if (auto t = params->find("type"); t != params->end()) out["type"] = json::parse(t->dump());
  if (auto p = params->find("properties"); p != params->end() && p->is_object()) {
    json props = json::object();
    for (auto it = p->begin(); it != p->end(); ++it) props[it.key()] = json::parse(it->dump());
    out["properties"] = std::move(props);
  }
  if (auto r = params->find("required"); r != params->end() && r->is_array()) {
    out["required"] = json::parse(r->dump());
  }
  return std::optional<json>(std::move(out));
}

json functionChoice(const std::string& name) {
  return json{{"type", "function"}, {"function", {{"name", name}}}};
}

// A tool choice needs tools to choose from: the service refuses "auto" or
// "none" in a request without any, so then none is sent.
Status populateToolChoice(json& req, std::optional<ToolChoice> choice,
                          const std::vector<std::string>& allowed) {
  if (!choice) return Ok();
  // contains() comes first because operator[] on this non-const object would insert a null "tools"
  // into the request.
  const bool has_tools = req.contains("tools") && !req["tools"].empty();
  switch (*choice) {
    case ToolChoice::Auto:
      if (has_tools) req["tool_choice"] = "auto";
      return Ok();
    case ToolChoice::None:
      if (has_tools) req["tool_choice"] = "none";
      return Ok();
    // Only this case reads the allowed names. Two or more are refused; a single one must match a
    // tool and is sent as a named function. With no names, a lone tool is named outright and
    // several tools give "required", leaving the pick to the model.
    case ToolChoice::Required: {
      if (!has_tools) return Fail("tool choice is forced but tool is not provided");
      const json& tools = req["tools"];
      if (allowed.size() > 1) return Fail("only one allowed tool name can be configured");
      if (allowed.size() == 1) {
        for (const auto& t : tools) {
          if (t["function"].value("name", "") == allowed[0]) {
            req["tool_choice"] = functionChoice(allowed[0]);
            return Ok();
          }
        }
        return Fail(fmt::format("allowed tool name '{}' not found in tools list", allowed[0]));
      }
      if (tools.size() == 1) {
        req["tool_choice"] = functionChoice(tools[0]["function"].value("name", ""));
      } else {
        req["tool_choice"] = "required";
      }
      return Ok();
    }
  }
  return Fail(fmt::format("tool choice={} not support", static_cast<int>(*choice)));
}

}  // namespace

// Keeps the order of the tools and stops at the first whose parameters can't be converted.
Result<std::vector<json>> ToTools(const std::vector<agentkit::ToolInfo>& tools) {
  std::vector<json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    ASSIGN_OR_RETURN(auto params, toToolParam(t.params));
    json fn = {{"name", t.name}, {"description", t.desc}};
    if (params) fn["parameters"] = std::move(*params);
    out.push_back(json{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

Result<json> ToDeepSeekMessage(const ChatMessage& m) {
  // Only the plain content string is sent, so a message carrying parts is refused; otherwise those
  // parts would be lost silently.
  if (!m.multi_content.empty()) return Fail("multi content is not supported in deepseek");
  if (!m.user_input_multi_content.empty()) {
    return Fail("user input multi content is not supported in deepseek");
  }
  if (!m.assistant_gen_multi_content.empty()) {
    return Fail("assistan gen multi content is not supported in deepseek");
  }
  if (m.role == Role::Unset) {
    return Fail(fmt::format("unknown role type: {}", agentkit::RoleName(m.role)));
  }
  json out = {{"role", std::string(agentkit::RoleName(m.role))}, {"content", m.content}};
  if (HasPrefix(m)) {
    if (m.role != Role::Assistant) return Fail("prefix only supported for assistant message");
    out["prefix"] = true;
  }
  // The message's own field wins, and the copy in extra is used only when that field is empty.
  // With both empty the key is left out.
  std::string reasoning = m.reasoning_content;
  if (reasoning.empty()) reasoning = GetReasoningContent(m).value_or("");
  if (!reasoning.empty()) out["reasoning_content"] = reasoning;
  if (m.role == Role::Tool && !m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : m.tool_calls) {
      // A call with no type goes out as "function".
      calls.push_back(
          json{{"index", c.index.value_or(0)},
               {"id", c.id},
               {"type", c.type.empty() ? "function" : c.type},
               {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

Result<BuiltRequest> GenerateRequest(const ChatModelConfig& conf, const BoundTools& bound,
                                     const std::vector<ChatMessage>& messages,
                                     const agentkit::ModelCallOptions& opts) {
  // An option that is set wins even when it is 0: a configured MaxTokens of 4096 with a call's
  // max_tokens of 0 settles on 0, and the key then stays out of the body.
  std::string model = opts.model.value_or(conf.Model);
  float temperature = opts.temperature.value_or(conf.Temperature);
  int max_tokens = opts.max_tokens.value_or(conf.MaxTokens);
  float top_p = opts.top_p.value_or(conf.TopP);
  // An empty list counts as not given, so a call can replace the configured stop strings but can't
  // clear them.
  const std::vector<std::string>& stop = opts.stop.empty() ? conf.Stop : opts.stop;
  std::optional<ToolChoice> choice = opts.tool_choice ? opts.tool_choice : bound.choice;

  json req = json::object();
  req["model"] = model;
  if (max_tokens != 0) req["max_tokens"] = max_tokens;
  if (temperature != 0) req["temperature"] = temperature;
  if (top_p != 0) req["top_p"] = top_p;
  if (!stop.empty()) req["stop"] = stop;
  if (conf.PresencePenalty != 0) req["presence_penalty"] = conf.PresencePenalty;
  if (conf.FrequencyPenalty != 0) req["frequency_penalty"] = conf.FrequencyPenalty;
  if (conf.LogProbs) req["logprobs"] = true;
  if (conf.TopLogProbs != 0) req["top_logprobs"] = conf.TopLogProbs;

  BuiltRequest out;
  out.input.messages = messages;
  // Records the settled values, not the raw options, and leaves numbers unset where the body omits
  // them. The tool choice is recorded as asked for, even if the body drops it for lack of tools.
  agentkit::ModelCallOptions reported;
  reported.model = model;
  if (max_tokens != 0) reported.max_tokens = max_tokens;
  if (temperature != 0) reported.temperature = temperature;
  if (top_p != 0) reported.top_p = top_p;
  reported.stop = stop;
  reported.tool_choice = choice;
  reported.allowed_tool_names = opts.allowed_tool_names;

  std::vector<json> tools;
  // The call's tools replace the bound ones entirely, with no merging; an empty list therefore
  // sends no tools.
  if (opts.tools) {
    ASSIGN_OR_RETURN(tools, ToTools(*opts.tools));
    reported.tools = *opts.tools;
  } else {
    // Bound tools come in two forms: JSON ready for the body, and the original descriptions for
    // the record. Both must describe the same set, or the record will differ from what was sent.
    if (bound.tools) tools = *bound.tools;
    if (bound.raw) reported.tools = *bound.raw;
  }
  if (!tools.empty()) req["tools"] = std::move(tools);
  // Must follow the line that stores the tools: run earlier, it would find none, drop "auto" and
  // "none" and fail a forced choice.
  TRY(populateToolChoice(req, choice, opts.allowed_tool_names));

  json msgs = json::array();
  for (const auto& m : messages) {
    ASSIGN_OR_RETURN(json mj, ToDeepSeekMessage(m));
    msgs.push_back(std::move(mj));
  }
  req["messages"] = std::move(msgs);
  if (!conf.ResponseFormatType.empty()) {
    req["response_format"] = {{"type", conf.ResponseFormatType}};
  }
  out.body = std::move(req);
  out.input.options = std::move(reported);
  return out;
}

// The stream flag set here is also what makes Client::send() ask for an event stream, so this body
// belongs with CreateChatCompletionStream(). The recorded input is the same as for a whole reply.
Result<BuiltRequest> GenerateStreamRequest(const ChatModelConfig& conf, const BoundTools& bound,
                                           const std::vector<ChatMessage>& messages,
                                           const agentkit::ModelCallOptions& opts) {
  ASSIGN_OR_RETURN(BuiltRequest out, GenerateRequest(conf, bound, messages, opts));
  // The tool choice stays: a streamed call that forbids tools must forbid
  // them as the whole one does.
  out.body["stream"] = true;
  out.body["stream_options"] = {{"include_usage", false}};
  return out;
}

}  // namespace vantrel::providers::deepseek
