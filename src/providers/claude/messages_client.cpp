/*
 * Posts requests to the Messages API and gives back one JSON reply or a stream of events. Create
 * and CreateStreaming both go through send, which sets the headers and turns any status outside
 * 2xx into an error. A streamed response moves into an EventStream, whose Next hands out one
 * parsed event per call until the body ends. Error records, whether they come with a bad status,
 * in a 2xx body or as a stream event, are worded by serviceError.
 */
#include "providers/claude/messages_client.h"

#include "common/retry_rule.h"
#include "common/text.h"
#include "platform/http/sse.h"
#include "providers/stream_reply.h"

namespace vantrel::providers::claude {

namespace http = platform::http;

namespace {

// The error record's own words when there is one ("overloaded_error:
// Overloaded"), else the data as it came.
std::string serviceError(std::string_view data) {
  auto parsed = ParseJSON(data);
  if (parsed && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_object()) {
      std::string type = err->value("type", "");
      std::string message = err->contains("message") && (*err)["message"].is_string()
                                ? (*err)["message"].get<std::string>()
                                : std::string();
      if (!type.empty() || !message.empty()) {
        return type.empty() ? message : message.empty() ? type : type + ": " + message;
      }
    }
  }
  // Reached by text that is not JSON, such as a gateway's HTML page, and by records with neither
  // type nor message. The cut keeps a long page from filling the error.
  return std::string(text::TruncateUTF8(text::TrimSpace(data), 2000));
}

}  // namespace

// The reader's callback captures this, so an Impl must stay at one address; EventStream holds it
// by pointer and a move leaves it in place. resp is declared before reader, so it is destroyed
// after the reader that draws on it.
struct EventStream::Impl {
  explicit Impl(http::Response r)
      : resp(std::move(r)), reader([this](char* b, size_t n) { return resp.Read(b, n); }) {}
  http::Response resp;
  http::SSEReader reader;
  bool done = false;
  bool stopped = false;  // message_stop arrived
};

EventStream::EventStream() = default;
EventStream::EventStream(http::Response resp) : impl_(std::make_unique<Impl>(std::move(resp))) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  // A default-built or moved-from stream has nothing to close. Otherwise this may run twice, as
  // the destructor calls it again after Next has closed the stream.
  if (!impl_) return;
  impl_->done = true;
  impl_->resp.Close();
}

Result<std::optional<StreamEvent>> EventStream::Next() {
  // After the end or an error, further calls give nullopt; an error is reported once.
  if (!impl_ || impl_->done) return std::optional<StreamEvent>();
  // Each error below leaves through here, so the transfer is closed before the caller sees it.
  auto finish = [this](Error e) -> Result<std::optional<StreamEvent>> {
    Close();
    return Fail(std::move(e));
  };
  for (;;) {
    auto ev = impl_->reader.Next();
    if (!ev) return finish(IncompleteStream(std::move(ev).error()));
    if (!*ev) {
      // Without message_stop the answer broke off: a fragment.
      if (!impl_->stopped) return finish(IncompleteStream());
      Close();
      return std::optional<StreamEvent>();
    }
    std::string_view data = text::TrimSpace((*ev)->data);
    // Events are named on their "event:" line; one without a name says its
    // type in its data.
    std::string type = (*ev)->type;
    if (type == "ping") continue;
    if (type == "error") return finish(Error("stream error: " + serviceError(data)));
    if (data.empty()) continue;
    auto parsed = ParseOrderedJSON(data);
    if (!parsed) {
      // A last line that broke off mid-way is the cut, not bad data.
      if ((*ev)->unterminated) return finish(IncompleteStream());
      return finish(BadStreamData(data));
    }
    // "message" is the default type of a server-sent event without an "event:" line. The real type
    // is then read from the data, and the ping and error checks are made again for it.
    if (type == "message" && parsed->is_object()) {
      auto t = parsed->find("type");
      if (t != parsed->end() && t->is_string()) type = t->get<std::string>();
      if (type == "ping") continue;
      if (type == "error") return finish(Error("stream error: " + serviceError(data)));
    }
    // The event itself is still returned. The next call reads on to the end of the body, where
    // this flag tells a finished answer from a broken one.
    if (type == "message_stop") impl_->stopped = true;
    return std::optional<StreamEvent>(StreamEvent{std::move(type), std::move(*parsed)});
  }
}

MessagesClient::MessagesClient(std::string base_url, http::Headers credentials, http::Client http)
    : base_url_(std::move(base_url)),
      credentials_(std::move(credentials)),
      http_(std::move(http)) {}

std::string MessagesClient::MessagesURL() const {
  std::string base = base_url_;
  // "host/api" and "host/api/" both give "host/api/v1/messages".
  if (base.empty() || base.back() != '/') base += '/';
  return base + "v1/messages";
}

Result<http::Response> MessagesClient::send(const Context& ctx, const ojson& request,
                                            bool stream) const {
  http::Request req;
  req.method = "POST";
  req.url = MessagesURL();
  for (const auto& [name, value] : credentials_.Entries()) req.headers.Set(name, value);
  req.headers.Set("Anthropic-Version", kAPIVersion);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw.
  req.body = request.dump(-1, ' ', false, ojson::error_handler_t::replace);
  // Copied because req is moved into Send and the error text below names the URL.
  std::string url = req.url;
  ASSIGN_OR_RETURN(auto resp, http_.Send(ctx, std::move(req)));
  if (resp.StatusCode() < 200 || resp.StatusCode() >= 300) {
    auto body = resp.ReadAll();
    if (!body) return Fail(std::move(body).error());
    // The status stays in the text in the form the retry rule reads.
    return Fail(fmt::format("POST \"{}\": error, status code: {}, status: {}, message: {}", url,
                            resp.StatusCode(), resp.Status(), serviceError(*body)));
  }
  return resp;
}

Result<ojson> MessagesClient::Create(const Context& ctx, const ojson& request) const {
  ASSIGN_OR_RETURN(auto resp, send(ctx, request, false));
  ASSIGN_OR_RETURN(std::string body, resp.ReadAll());
  auto parsed = ParseOrderedJSON(body);
  if (!parsed) return FailWrap("invalid message reply", std::move(parsed).error());
  if (!parsed->is_object()) return Fail("invalid message reply: not a JSON object");
  // A 2xx status does not settle it: a body whose type is "error" fails as well.
  if (parsed->value("type", "") == "error") return Fail(serviceError(body));
  return std::move(*parsed);
}

// The request is taken by value, so setting "stream" leaves the caller's object unchanged. Errors
// that arrive as events come later, from EventStream::Next.
Result<EventStream> MessagesClient::CreateStreaming(const Context& ctx, ojson request) const {
  request["stream"] = true;
  ASSIGN_OR_RETURN(auto resp, send(ctx, request, true));
  TRY(CheckStreamReply(resp));
  return EventStream(std::move(resp));
}

}  // namespace vantrel::providers::claude
