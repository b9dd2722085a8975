/*
 * Sends chat messages to a chat completions endpoint and turns the answer back into ChatMessage
 * values, either whole (Generate) or chunk by chunk (Stream). Both build a JSON document with
 * buildRequest and hand it to send, which writes it out as text, posts it and turns a non-2xx
 * reply into an error. Long message texts travel beside the document as HeldText entries that
 * point into the caller's messages, so those must stay alive until send has written the body. The
 * bound tools and tool choice are shared between threads and guarded by mu_.
 */
#include "providers/openai/client.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/retry_rule.h"
#include "common/text.h"
#include "platform/agentkit/scope.h"
#include "platform/http/sse.h"
#include "providers/config.h"
#include "providers/stream_reply.h"

namespace vantrel::providers::openai {

namespace http = platform::http;
using agentkit::ChatMessage;
using agentkit::MessageToolCall;
using agentkit::Role;

// The status part is written for a positive HTTP status code; otherwise the message stands alone.
std::string APIError::Error() const {
  if (HTTPStatusCode > 0) {
    return fmt::format("error, status code: {}, status: {}, message: {}", HTTPStatusCode,
                       HTTPStatus, Message);
  }
  return Message;
}

// The code and param are left out when unset, while message and type are written even when empty.
// Code goes through its text form because it is a json value and the result is an ojson; a code of
// 429 stays a number.
ojson APIError::ToJSON() const {
  ojson j = ojson::object();
  if (!Code.is_null()) j["code"] = ojson::parse(Code.dump());
  j["message"] = Message;
  if (Param) j["param"] = *Param;
  j["type"] = Type;
  return j;
}

// What survives is the text from Error(): the record's code, param and type are not carried over.
vantrel::Error MakeError(const APIError& e) { return vantrel::Error(kAPIError, e.Error()); }

namespace {

// Strings come back without quotes, null as "", and anything else as compact JSON, so the number
// 42 gives "42".
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Fields missing from the record leave e as it was. A message given as a list is joined, so ["a",
// "b"] becomes "a, b"; a param that is not a string is ignored.
void fillFromRecord(APIError& e, const json& rec) {
  if (auto it = rec.find("code"); it != rec.end()) e.Code = *it;
  if (auto it = rec.find("message"); it != rec.end()) {
    if (it->is_array()) {
      std::vector<std::string> parts;
      for (const auto& p : *it) parts.push_back(textOf(p));
      e.Message = text::Join(parts, ", ");
    } else {
      e.Message = textOf(*it);
    }
  }
  if (auto it = rec.find("param"); it != rec.end() && it->is_string())
    e.Param = it->get<std::string>();
  if (auto it = rec.find("type"); it != rec.end()) e.Type = textOf(*it);
}

}  // namespace

// Tries the known shapes in order: an "error" object, an "error" string, then a record with
// "message" at the top level. An "error" of another type, such as null, falls through to the later
// checks. The HTTP status is set first, so each way out keeps it.
APIError ParseAPIError(int status_code, const std::string& status, const std::string& body) {
  APIError e;
  e.HTTPStatusCode = status_code;
  e.HTTPStatus = status;
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const json& doc = *parsed;
    auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      fillFromRecord(e, *err);
      return e;
    }
    if (err != doc.end() && err->is_string()) {
      e.Message = err->get<std::string>();
      return e;
    }
    if (doc.contains("message")) {
      fillFromRecord(e, doc);
      return e;
    }
  }
  // Not an error record (a proxy's page, an empty body): its text is all
  // there is to tell.
  e.Message = std::string(text::TruncateUTF8(text::TrimSpace(body), 2000));
  // A blank body says nothing, so the status text stands in for the message.
  if (e.Message.empty()) e.Message = status;
  return e;
}

namespace {

std::string roleName(Role r) { return std::string(agentkit::RoleName(r)); }

// A non-empty URL wins over inline data. Inline data becomes a data URL: type "image/png" with
// data "AAAA" gives "data:image/png;base64,AAAA". With neither, the result is "".
std::string mediaURL(const agentkit::MediaRef& m) {
  if (m.url && !m.url->empty()) return *m.url;
  if (m.base64_data) {
    std::string mime = m.mime_type.empty() ? "application/octet-stream" : m.mime_type;
    return "data:" + mime + ";base64," + *m.base64_data;
  }
  return "";
}

// The input_audio format names the codec, not the MIME subtype.
std::string audioFormat(const std::string& mime_type) {
  // For example "Audio/X-WAV; rate=16000" is lowered, cut to "x-wav; rate=16000", then to "x-wav",
  // and comes out as "wav". A subtype not listed below passes through, so "audio/flac" gives
  // "flac".
  std::string sub = text::ToLower(mime_type);
  if (auto slash = sub.find('/'); slash != std::string::npos) sub = sub.substr(slash + 1);
  if (auto semi = sub.find(';'); semi != std::string::npos) sub = sub.substr(0, semi);
  sub = std::string(text::TrimSpace(sub));
  if (sub == "mpeg" || sub == "mp3" || sub == "mpeg3" || sub == "x-mpeg" || sub == "x-mp3")
    return "mp3";
  if (sub == "wav" || sub == "x-wav" || sub == "wave" || sub == "vnd.wave") return "wav";
  return sub;
}

// Returns JSON null for a part that cannot be expressed; messageJSON drops such parts, so one of
// them does not fail the whole message.
json partJSON(const agentkit::ChatInputPart& p) {
  using agentkit::PartType;
  switch (p.type) {
    case PartType::Text:
      return json{{"type", "text"}, {"text", p.text}};
    case PartType::ImageURL: {
      if (!p.image) return nullptr;
      json img = {{"url", mediaURL(*p.image)}};
      if (!p.image->detail.empty()) img["detail"] = p.image->detail;
      return json{{"type", "image_url"}, {"image_url", img}};
    }
    case PartType::AudioURL: {
      if (!p.audio) return nullptr;
      // Audio can go out as inline data alone. A part that has just a URL gives null and is
      // dropped.
      if (p.audio->base64_data) {
        return json{
            {"type", "input_audio"},
            {"input_audio",
             {{"data", *p.audio->base64_data}, {"format", audioFormat(p.audio->mime_type)}}}};
      }
      return nullptr;
    }
    case PartType::FileURL: {
      if (!p.file) return nullptr;
      if (p.file->base64_data) {
        return json{{"type", "file"}, {"file", {{"file_data", mediaURL(*p.file)}}}};
      }
      if (!p.file->url || p.file->url->empty()) return nullptr;
      const std::string& url = *p.file->url;
      // A data URL already holds the file's bytes, so it can go into file_data as it is.
      if (text::StartsWith(url, "data:")) {
        return json{{"type", "file"}, {"file", {{"file_data", url}}}};
      }
      // A link is no uploaded file's id, and the protocol has no field for
      // one: the model is told where the file is.
      return json{{"type", "text"}, {"text", "file: " + url}};
    }
    case PartType::VideoURL:
      if (!p.video) return nullptr;
      return json{{"type", "video_url"}, {"video_url", {{"url", mediaURL(*p.video)}}}};
  }
  return nullptr;
}

// The first non-empty list wins; the lists are not merged. The result refers into m and is valid
// as long as m is.
const std::vector<agentkit::ChatInputPart>& partsOf(const ChatMessage& m) {
  return !m.user_input_multi_content.empty()      ? m.user_input_multi_content
         : !m.assistant_gen_multi_content.empty() ? m.assistant_gen_multi_content
                                                  : m.multi_content;
}

// A tool message carries text only: its content and its text parts.
std::string toolText(const ChatMessage& m) {
  // With content "a" and text parts "b" and "", the result is "a\nb". Media parts are passed over
  // here; buildRequest collects them for a user message that follows.
  std::string out = m.content;
  for (const auto& p : partsOf(m)) {
    if (p.type != agentkit::PartType::Text || p.text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += p.text;
  }
  return out;
}

// Message texts at least this long stay out of the request document: a
// placeholder stands in their place, and the text goes into the request
// body as the document's own dump would write it.
constexpr size_t kHeldTextBytes = 64 << 10;

// A null held list keeps every text inline. Otherwise a long plain content is replaced by a
// placeholder and the entry added to held points at m.content, so m must outlive the list's use.
// Content that goes out as parts, or in a tool message, stays inline whatever its length.
Result<json> messageJSON(const ChatMessage& m, std::vector<HeldText>* held) {
  if (m.role == Role::Unset) return Fail(kInvalidArgument, "message without a role");
  json j = {{"role", roleName(m.role)}};
  const auto& parts = partsOf(m);
  if (m.role == Role::Tool) {
    j["content"] = toolText(m);
  } else if (!parts.empty()) {
    json arr = json::array();
    // Once "content" is an array, the plain text has no field of its own, so it leads the array as
    // a text part.
    if (!m.content.empty()) arr.push_back(json{{"type", "text"}, {"text", m.content}});
    for (const auto& p : parts) {
      json pj = partJSON(p);
      if (!pj.is_null()) arr.push_back(std::move(pj));
    }
    j["content"] = std::move(arr);
  } else if (m.role == Role::Assistant && m.content.empty() && !m.tool_calls.empty()) {
    // An assistant turn made up of tool calls alone gets a null content rather than an empty
    // string.
    j["content"] = nullptr;
  } else if (held && m.content.size() >= kHeldTextBytes) {
    // The UUID keeps the placeholder from matching other text in the document, and it holds no
    // character that JSON escapes, so dumpWithHeld can find it literally in the dump.
    held->push_back({"held-" + agentkit::detail::NewUUID(), &m.content});
    j["content"] = held->back().placeholder;
  } else {
    j["content"] = m.content;
  }
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : m.tool_calls) {
      json cj = {{"id", c.id},
                 {"type", c.type.empty() ? "function" : c.type},
                 {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}};
      // What the service added to the call (a signature, say) goes back as it came.
      if (c.extra.is_object()) {
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
          // The fields written above win over extras of the same name, and "index" is held back
          // because it belongs to the streamed form of a call.
          if (!cj.contains(it.key()) && it.key() != "index") cj[it.key()] = *it;
        }
      }
      calls.push_back(std::move(cj));
    }
    j["tool_calls"] = std::move(calls);
  }
  if (m.role == Role::Tool) j["tool_call_id"] = m.tool_call_id;
  return j;
}

// A tool without parameters is sent with the schema of an object that has no properties, so
// "parameters" is present either way. An empty description is left out.
json toolJSON(const agentkit::ToolInfo& t) {
  json params = t.params ? json::parse(t.params->dump())
                         : json{{"type", "object"}, {"properties", json::object()}};
  json fn = {{"name", t.name}};
  if (!t.desc.empty()) fn["description"] = t.desc;
  fn["parameters"] = std::move(params);
  return json{{"type", "function"}, {"function", std::move(fn)}};
}

// Reply data is the service's to get wrong: every read below checks the type
// and takes the field as absent when it is not what the protocol says.

const json* fieldOf(const json& obj, const char* key) {
  // Accepts a value of any JSON type, so callers can chain lookups without checking first. The
  // pointer refers into obj and is valid while obj stays unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text field; numbers and other values in their JSON form, "" when absent.
std::string textAt(const json& obj, const char* key) {
  const json* v = fieldOf(obj, key);
  return v ? textOf(*v) : std::string();
}

// An integer that fits an int; none when absent, null, a text or too large.
std::optional<int> intAt(const json& obj, const char* key) {
  const json* v = fieldOf(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The unsigned case is checked apart, before any signed read: 18446744073709551615 read as
  // int64_t would turn into -1 and pass the range check below.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(u);
  }
  int64_t i = v->get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(i);
}

// A choice's position; one without a usable index counts as the first.
int choiceIndex(const json& choice) {
  const json* v = fieldOf(choice, "index");
  if (!v || !v->is_number_integer()) return 0;
  // An integer too large for an int becomes -1, so that choice is not mistaken for the first one.
  return intAt(choice, "index").value_or(-1);
}

// The total is taken as the service reports it, not added up here. Cached tokens are read just
// when the details object is there.
agentkit::TokenUsage usageOf(const json& u) {
  agentkit::TokenUsage out;
  out.prompt_tokens = UsageCount(u, "prompt_tokens");
  out.completion_tokens = UsageCount(u, "completion_tokens");
  out.total_tokens = UsageCount(u, "total_tokens");
  if (const json* d = fieldOf(u, "prompt_tokens_details"))
    out.cached_tokens = UsageCount(*d, "cached_tokens");
  return out;
}

// Reasoning text comes as "reasoning_content" from most services and as
// "reasoning" from others.
std::string reasoningOf(const json& m) {
  // The test is for a string, not for text: a null "reasoning_content" lets "reasoning" be tried,
  // while an empty string ends the search.
  if (auto it = m.find("reasoning_content"); it != m.end() && it->is_string()) return *it;
  if (auto it = m.find("reasoning"); it != m.end() && it->is_string()) return *it;
  return "";
}

// indexed is true for stream deltas, where a call arrives in pieces and its index tells which call
// a piece belongs to. In a whole reply the index is not read. Entries that are not objects are
// skipped.
std::vector<MessageToolCall> toolCallsOf(const json& m, bool indexed) {
  std::vector<MessageToolCall> out;
  auto it = m.find("tool_calls");
  if (it == m.end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    MessageToolCall tc;
    if (indexed) {
      if (auto i = intAt(c, "index")) tc.index = *i;
    }
    tc.id = textAt(c, "id");
    tc.type = textAt(c, "type");
    if (const json* fn = fieldOf(c, "function"); fn && fn->is_object()) {
      tc.function.name = textAt(*fn, "name");
      tc.function.arguments = textAt(*fn, "arguments");
    }
    // Fields the protocol does not name are the service's own (a signature
    // on the call, say); they are sent back with the call.
    for (auto f = c.begin(); f != c.end(); ++f) {
      const std::string& k = f.key();
      if (k == "index" || k == "id" || k == "type" || k == "function") continue;
      // extra turns into an object with the first unknown field; messageJSON tests for an object
      // before it sends anything back.
      if (!tc.extra.is_object()) tc.extra = json::object();
      tc.extra[k] = *f;
    }
    out.push_back(std::move(tc));
  }
  return out;
}

// Callers may rely on the result being a JSON object.
Result<json> parseBody(const std::string& body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return FailWrap("invalid chat completion reply", std::move(parsed).error());
  if (!parsed->is_object()) return Fail("invalid chat completion reply: not a JSON object");
  return std::move(*parsed);
}

// One stream chunk as a message; nullopt for a chunk that carries nothing.
Result<std::optional<ChatMessage>> chunkMessage(const json& chunk) {
  // A null "error" counts as no error. On a chunk that is not an object, find gives end, so such a
  // chunk passes through all the lookups here and comes out as nullopt.
  if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
    APIError e;
    if (err->is_object()) {
      fillFromRecord(e, *err);
    } else {
      e.Message = textOf(*err);
    }
    return Fail(MakeError(e));
  }
  ChatMessage msg;
  msg.role = Role::Assistant;
  bool has = false;
  auto choices = chunk.find("choices");
  if (choices != chunk.end() && choices->is_array()) {
    for (const auto& ch : *choices) {
      // One answer is followed: the first entry with index 0 is read and the loop stops there.
      // Entries for other choices are passed over.
      if (!ch.is_object() || choiceIndex(ch) != 0) continue;
      if (const json* d = fieldOf(ch, "delta"); d && d->is_object()) {
        msg.content = textAt(*d, "content");
        msg.reasoning_content = reasoningOf(*d);
        msg.tool_calls = toolCallsOf(*d, true);
        // A delta such as {"role": "assistant", "content": ""} carries nothing, so it does not
        // make a message by itself.
        has = !msg.content.empty() || !msg.reasoning_content.empty() || !msg.tool_calls.empty();
      }
      if (const json* fr = fieldOf(ch, "finish_reason"); fr && fr->is_string()) {
        msg.response_meta = agentkit::ResponseMeta{fr->get<std::string>(), std::nullopt};
        has = true;
      }
      break;
    }
  }
  // Usage is read outside the choices loop because the chunk that reports it can have an empty
  // choices list. The message then has a response_meta with no finish reason, which next() does
  // not take as the end marker.
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    if (!msg.response_meta) msg.response_meta = agentkit::ResponseMeta{};
    msg.response_meta->usage = usageOf(*u);
    has = true;
  }
  if (!has) return std::optional<ChatMessage>();
  return std::optional<ChatMessage>(std::move(msg));
}

// Reads an event stream of chunks on the caller's thread as it pulls.
class SSEChatSource final : public agentkit::detail::StreamSource<ChatMessage> {
 public:
  // The reader's callback captures this and pulls bytes from resp_, so the object must stay at one
  // address; Stream creates it on the heap for that.
  explicit SSEChatSource(http::Response resp)
      : resp_(std::move(resp)), reader_([this](char* b, size_t n) { return resp_.Read(b, n); }) {}

  // An error is reported once: finish sets done_, and later calls return the plain end of the
  // stream. Exceptions thrown while reading or parsing are turned into the same kind of failure.
  Result<std::optional<ChatMessage>> Recv() override {
    if (done_) return std::optional<ChatMessage>();
    try {
      return next();
    } catch (const std::exception& e) {
      return finish(Error(fmt::format("read chat completion stream: {}", e.what())));
    }
  }

  void Close() override {
    done_ = true;
    resp_.Close();
  }

 private:
  // Pulls events until one gives a message, skipping those that carry nothing. Leaving the loop
  // means the input is over, and the checks after it decide whether that was a proper end, a cut
  // or an empty reply.
  Result<std::optional<ChatMessage>> next() {
    while (!done_) {
      auto ev = reader_.Next();
      if (!ev) return finish(IncompleteStream(std::move(ev).error()));
      // The input closed without [DONE]. That is still a proper end if a finish reason came
      // earlier, which ended_ records.
      if (!*ev) break;
      std::string_view data = text::TrimSpace((*ev)->data);
      if (data == "[DONE]") {
        ended_ = true;
        break;
      }
      if (data.empty()) continue;
      auto parsed = ParseJSON(data);
      if (!parsed) {
        // A last line that broke off mid-way is the cut, not bad data.
        if ((*ev)->unterminated) return finish(IncompleteStream());
        return finish(providers::BadStreamData(data));
      }
      auto msg = chunkMessage(*parsed);
      if (!msg) return finish(std::move(msg).error());
      if (*msg) {
        // A finish reason marks the answer as complete, but reading goes on, since the usage chunk
        // may come after it.
        if ((*msg)->response_meta && !(*msg)->response_meta->finish_reason.empty()) ended_ = true;
        sent_any_ = true;
        return msg;
      }
    }
    // Without a finish reason or [DONE] the answer broke off: a fragment.
    if (!ended_) return finish(IncompleteStream());
    // A stream of nothing but empty choices is a reply without a message.
    if (!sent_any_) return finish(Error("received empty choices from the chat completion stream"));
    done_ = true;
    resp_.Close();
    return std::optional<ChatMessage>();
  }

  // Failures leave through here, so the response is closed and done_ is set before the caller sees
  // the error.
  Result<std::optional<ChatMessage>> finish(Error e) {
    done_ = true;
    resp_.Close();
    return Fail(std::move(e));
  }

  // Declared before reader_, so it is built first and destroyed last: the reader's callback uses
  // it.
  http::Response resp_;
  http::SSEReader reader_;
  bool done_ = false;
  // Set once a message has gone to the caller; it tells a normal end from a stream that finished
  // without any message.
  bool sent_any_ = false;
  bool ended_ = false;  // the end marker arrived
};

}  // namespace

// http_ is built from settings_ because the parameter has been moved from by then, so settings_
// must be declared before http_ in the class. The timeout setting applies to the client made here,
// not to one supplied in the settings.
ChatClient::ChatClient(OpenAIChatSettings settings)
    : settings_(std::move(settings)),
      http_(settings_.HTTPClient
                ? *settings_.HTTPClient
                : http::Client(http::ClientOptions{.timeout = settings_.Timeout})) {}

// The default handler throws on invalid UTF-8; this one writes a replacement character instead.
// The document and the held texts must use the same handler to come out alike.
constexpr auto kOnBadUTF8 = json::error_handler_t::replace;

// Appends text as the dump of a document holding it writes it (its quotes
// left out), a piece at a time. Pieces are cut before a byte that is no
// UTF-8 continuation byte: the dump starts a character afresh there whether
// or not one was left unfinished, so bad sequences come out as in one piece.
void appendDumped(std::string& out, std::string_view text) {
  // Limits the temporary copy and its dump to about this many input bytes at a time, however long
  // the text is.
  constexpr size_t kPiece = 64 << 10;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + kPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string piece =
        json(std::string(text.substr(at, end - at))).dump(-1, ' ', false, kOnBadUTF8);
    // The dump of a string starts and ends with a quote, and both are cut off here: ab is dumped
    // as 4 characters, of which the middle 2 are kept.
    out.append(piece, 1, piece.size() - 2);
    at = end;
  }
}

// The dump of body with each held text written in place of its placeholder.
// Fails when a placeholder is missing (never for a document made with them).
Result<std::string> dumpWithHeld(const json& body, const std::vector<HeldText>& held) {
  std::string doc = body.dump(-1, ' ', false, kOnBadUTF8);
  if (held.empty()) return doc;
  size_t texts = 0;
  for (const auto& h : held) texts += h.text->size();
  std::string out;
  // Leaves a sixteenth of the text size spare for escapes, so 160000 bytes of text get 10000
  // extra. If more is needed, the string just grows.
  out.reserve(doc.size() + texts + texts / 16 + 64);
  size_t at = 0;
  for (const auto& h : held) {
    const std::string quoted = "\"" + h.placeholder + "\"";
    // The search goes on from the last match, so held must list the texts in document order;
    // buildRequest fills it while appending the messages in that order. The quotes are part of the
    // match, so a whole string value is replaced.
    size_t pos = doc.find(quoted, at);
    if (pos == std::string::npos) return Fail("request body: a held message text has no place");
    out.append(doc, at, pos - at);
    out += '"';
    appendDumped(out, *h.text);
    out += '"';
    at = pos + quoted.size();
  }
  out.append(doc, at, std::string::npos);
  return out;
}

// Passing null for the held list gives a complete document with no placeholders in it.
Result<json> ChatClient::BuildRequest(const std::vector<ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts, bool stream) const {
  return buildRequest(input, opts, stream, nullptr);
}

// Where both exist, a call's option wins over the client's setting. When held_texts is given, the
// result is not complete by itself: it has to go through dumpWithHeld with the same list while
// input is still alive.
Result<json> ChatClient::buildRequest(const std::vector<ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts, bool stream,
                                      std::vector<HeldText>* held_texts) const {
  const auto& s = settings_;
  json body = json::object();
  body["model"] = opts.model ? *opts.model : s.Model;
  json messages = json::array();
  // Media of tool results: tool messages carry text only, so the images (and
  // other parts) of a run of results follow it in one user message.
  std::vector<agentkit::ChatInputPart> held;
  // Input of tool, tool, user becomes tool, tool, user with the media, user. Putting the media
  // right after each result would split the run, and the protocol expects the results of one
  // turn's calls to follow each other.
  auto flushHeld = [&]() -> Status {
    if (held.empty()) return Ok();
    ChatMessage u;
    u.role = Role::User;
    u.user_input_multi_content = std::move(held);
    // A moved-from vector has no specified content; clearing it makes it ready for the next run of
    // results.
    held.clear();
    // Nothing may be held from u: it is a local, and a pointer to its content would dangle after
    // the return.
    ASSIGN_OR_RETURN(json uj, messageJSON(u, nullptr));
    messages.push_back(std::move(uj));
    return Ok();
  };
  for (const auto& m : input) {
    if (m.role != Role::Tool) TRY(flushHeld());
    ASSIGN_OR_RETURN(json mj, messageJSON(m, held_texts));
    messages.push_back(std::move(mj));
    if (m.role == Role::Tool) {
      for (const auto& p : partsOf(m)) {
        if (p.type != agentkit::PartType::Text) held.push_back(p);
      }
    }
  }
  // The input can end in tool results, with no later message to trigger the flush.
  TRY(flushHeld());
  body["messages"] = std::move(messages);
  if (stream) {
    body["stream"] = true;
    // Asks the service to report token usage in the stream, which chunkMessage picks up.
    body["stream_options"] = {{"include_usage", true}};
  }
  if (opts.max_tokens) {
    body["max_tokens"] = *opts.max_tokens;
  } else if (s.MaxTokens) {
    body["max_tokens"] = *s.MaxTokens;
  }
  if (s.MaxCompletionTokens) body["max_completion_tokens"] = *s.MaxCompletionTokens;
  // The tests here and for top_p ask whether a value is set, not whether it is non-zero, so a
  // temperature of 0 is sent.
  if (auto t = opts.temperature ? opts.temperature : s.Temperature) body["temperature"] = *t;
  if (auto p = opts.top_p ? opts.top_p : s.TopP) body["top_p"] = *p;
  // An empty list in the call means "not given", so a call cannot clear the stop words from the
  // settings.
  const auto& stop = opts.stop.empty() ? s.Stop : opts.stop;
  if (!stop.empty()) body["stop"] = stop;
  if (s.PresencePenalty) body["presence_penalty"] = *s.PresencePenalty;
  if (s.ResponseFormat) body["response_format"] = *s.ResponseFormat;
  if (s.Seed) body["seed"] = *s.Seed;
  if (s.FrequencyPenalty) body["frequency_penalty"] = *s.FrequencyPenalty;
  if (!s.LogitBias.empty()) body["logit_bias"] = s.LogitBias;
  if (s.User) body["user"] = *s.User;
  if (!s.ReasoningEffort.empty()) body["reasoning_effort"] = s.ReasoningEffort;
  if (!s.Modalities.empty()) body["modalities"] = s.Modalities;
  if (s.Audio) body["audio"] = {{"format", s.Audio->format}, {"voice", s.Audio->voice}};

  std::vector<agentkit::ToolInfo> tools;
  std::optional<agentkit::ToolChoice> choice;
  {
    // Tools and choice are copied under one lock, so they come from the same binding and the rest
    // runs without holding it. Each falls back on its own: a call that brings just its tools still
    // gets the bound choice.
    std::lock_guard lock(mu_);
    tools = opts.tools ? *opts.tools : tools_;
    choice = opts.tool_choice ? opts.tool_choice : tool_choice_;
  }
  if (!opts.allowed_tool_names.empty()) {
    // With tools a, b, c and allowed names b, x, what remains is b; the unknown name is ignored.
    // If nothing remains, a Required choice fails below.
    std::erase_if(tools, [&](const agentkit::ToolInfo& t) {
      return std::find(opts.allowed_tool_names.begin(), opts.allowed_tool_names.end(), t.name) ==
             opts.allowed_tool_names.end();
    });
  }
  if (!tools.empty()) {
    json arr = json::array();
    for (const auto& t : tools) arr.push_back(toolJSON(t));
    body["tools"] = std::move(arr);
  }
  if (choice) {
    switch (*choice) {
      case agentkit::ToolChoice::Auto:
        // Without tools there is nothing to choose from, so "auto" is left out.
        if (!tools.empty()) body["tool_choice"] = "auto";
        break;
      case agentkit::ToolChoice::None:
        body["tool_choice"] = "none";
        break;
      case agentkit::ToolChoice::Required:
        if (tools.empty())
          return Fail(kInvalidArgument, "tool choice is forced but no tool is given");
        // A single tool is forced by its name; with two or more, "required" leaves the pick to the
        // model.
        if (tools.size() == 1) {
          body["tool_choice"] = {{"type", "function"}, {"function", {{"name", tools[0].name}}}};
        } else {
          body["tool_choice"] = "required";
        }
        break;
    }
  }
  // Written last, so an extra field replaces one of the same name built above. That includes
  // "model", which send reads back for the URL.
  for (const auto& [k, v] : s.ExtraFields) body[k] = v;
  return body;
}

// Trailing slashes are dropped first, so a base ending in "/v1//" gives "/v1/chat/completions". On
// Azure the path names a deployment instead: the mapper's result for the model, or the model name
// itself when there is no mapper.
std::string ChatClient::EndpointURL(const std::string& model) const {
  const auto& s = settings_;
  std::string base = s.BaseURL.empty() ? s.DefaultBaseURL : s.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (s.ByAzure) {
    std::string deployment = s.AzureModelMapperFunc ? s.AzureModelMapperFunc(model) : model;
    return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", base, deployment,
                       s.APIVersion);
  }
  return base + "/chat/completions";
}

// Takes the document by value so that it can be freed before the wait for the reply. The held
// texts are needed until dumpWithHeld returns. A reply outside 2xx is read in full and becomes an
// error, so callers get a response they can read as an answer.
Result<http::Response> ChatClient::send(const Context& ctx, json body,
                                        const std::vector<HeldText>& held) const {
  const auto& s = settings_;
  http::Request req;
  req.method = "POST";
  // The model is taken from the finished document, so the URL agrees with what the body says.
  req.url = EndpointURL(body.value("model", std::string()));
  if (!s.APIKey.empty()) {
    // Azure expects the key in its own header, the others as a bearer token. With an empty key
    // neither header is set.
    if (s.ByAzure) {
      req.headers.Set("api-key", s.APIKey);
    } else {
      req.headers.Set("Authorization", "Bearer " + s.APIKey);
    }
  }
  req.headers.Set("Content-Type", "application/json");
  if (body.value("stream", false)) req.headers.Set("Accept", "text/event-stream");
  ASSIGN_OR_RETURN(req.body, dumpWithHeld(body, held));
  body = json();  // the text is what goes out: the document need not wait for the reply
  ASSIGN_OR_RETURN(auto resp, http_.Send(ctx, std::move(req)));
  if (resp.StatusCode() < 200 || resp.StatusCode() >= 300) {
    auto text = resp.ReadAll();
    // If the error body cannot be read, that failure is returned in place of the API error.
    if (!text) return Fail(std::move(text).error());
    return Fail(MakeError(ParseAPIError(resp.StatusCode(), resp.Status(), *text)));
  }
  return resp;
}

// Uses the first entry of "choices" by position, without looking at its index. A choice without a
// message object still gives an assistant message, with empty content and the reply's meta data.
Result<ChatMessage> ChatClient::Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                                         const agentkit::ModelCallOptions& opts) const {
  std::vector<HeldText> held;
  ASSIGN_OR_RETURN(json body, buildRequest(input, opts, false, &held));
  ASSIGN_OR_RETURN(auto resp, send(ctx, std::move(body), held));
  ASSIGN_OR_RETURN(std::string text, resp.ReadAll());
  ASSIGN_OR_RETURN(json doc, parseBody(text));
  // An error object can arrive with a 2xx status, which send lets through, so it is checked before
  // the choices.
  if (auto err = doc.find("error"); err != doc.end() && err->is_object()) {
    APIError e;
    fillFromRecord(e, *err);
    return Fail(MakeError(e));
  }
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) {
    return Fail("received empty choices from the chat completion reply");
  }
  const json& choice = (*choices)[0];
  if (!choice.is_object())
    return Fail("invalid chat completion reply: the choice is not an object");
  ChatMessage msg;
  msg.role = Role::Assistant;
  if (const json* m = fieldOf(choice, "message"); m && m->is_object()) {
    msg.content = textAt(*m, "content");
    msg.reasoning_content = reasoningOf(*m);
    msg.tool_calls = toolCallsOf(*m, false);
  }
  agentkit::ResponseMeta meta;
  meta.finish_reason = textAt(choice, "finish_reason");
  if (const json* u = fieldOf(doc, "usage"); u && u->is_object()) meta.usage = usageOf(*u);
  msg.response_meta = std::move(meta);
  return msg;
}

// By the time this returns, the long texts have been copied into the request body, so input need
// not outlive the stream. The stream source takes over the response and closes it at the end, on
// an error or on Close.
Result<agentkit::ChatStream> ChatClient::Stream(const Context& ctx,
                                                const std::vector<ChatMessage>& input,
                                                const agentkit::ModelCallOptions& opts) const {
  std::vector<HeldText> held;
  ASSIGN_OR_RETURN(json body, buildRequest(input, opts, true, &held));
  ASSIGN_OR_RETURN(auto resp, send(ctx, std::move(body), held));
  TRY(providers::CheckStreamReply(resp));
  return agentkit::ChatStream(std::make_unique<SSEChatSource>(std::move(resp)));
}

// Leaves this client's own binding untouched and returns a new one with the same settings and HTTP
// client. The new client's fields are set without a lock because no other thread can see it yet.
Result<std::shared_ptr<ChatClient>> ChatClient::WithTools(
    std::vector<agentkit::ToolInfo> tools) const {
  if (tools.empty()) return Fail(kInvalidArgument, "no tools to bind");
  auto copy = std::make_shared<ChatClient>(settings_);
  copy->http_ = http_;
  copy->tools_ = std::move(tools);
  copy->tool_choice_ = agentkit::ToolChoice::Auto;
  return copy;
}

// Changes this client for requests built from now on; a request being built has already copied the
// old pair or will see the new one, not a mix. An empty list is refused and the earlier binding
// stays.
Status ChatClient::BindTools(std::vector<agentkit::ToolInfo> tools) {
  if (tools.empty()) return Fail(kInvalidArgument, "no tools to bind");
  std::lock_guard lock(mu_);
  tools_ = std::move(tools);
  tool_choice_ = agentkit::ToolChoice::Auto;
  return Ok();
}

// Like BindTools, but the model has to call a tool, unless a call's options carry their own tool
// choice.
Status ChatClient::BindForcedTools(std::vector<agentkit::ToolInfo> tools) {
  if (tools.empty()) return Fail(kInvalidArgument, "no tools to bind");
  std::lock_guard lock(mu_);
  tools_ = std::move(tools);
  tool_choice_ = agentkit::ToolChoice::Required;
  return Ok();
}

}  // namespace vantrel::providers::openai
