/*
 * Sends chat-completion requests over HTTP and hands back the whole JSON reply or a stream of JSON
 * chunks that the caller pulls. Both calls go through send(), which starts the time limit, turns a
 * status outside 200-299 into an error and otherwise returns the response with its cancel
 * function. The whole call reads the body and then cancels; the streamed call moves both into a
 * ChunkStream, which holds them until Recv() meets an end or an error, or Close() runs. Cancelling
 * must come after the last read, because the body is read under the same context.
 */
#include "providers/deepseek/client.h"

#include "common/retry_rule.h"
#include "common/text.h"
#include "platform/http/sse.h"
#include "providers/config.h"
#include "providers/stream_reply.h"

namespace vantrel::providers::deepseek {

namespace http = platform::http;

namespace {

// The service's message from an error reply, else the start of the body.
std::string errorMessage(const std::string& body, const std::string& status) {
  // Tries error.message, then error as a plain string, then a top-level message:
  // {"error":{"message":"bad key"}} gives "bad key". Any other body is trimmed and cut at 2000,
  // and a blank one falls back to the status.
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) return m->get<std::string>();
    }
    if (err != parsed->end() && err->is_string()) return err->get<std::string>();
    auto m = parsed->find("message");
    if (m != parsed->end() && m->is_string()) return m->get<std::string>();
  }
  std::string text(text::TruncateUTF8(text::TrimSpace(body), 2000));
  return text.empty() ? status : text;
}

}  // namespace

struct ChunkStream::Impl {
  http::Response resp;
  CancelFunc cancel;
  http::SSEReader reader;
  // Set once by finish(); from then on Recv() returns nullopt without touching the reader.
  bool done = false;
  bool ended = false;  // the end marker arrived

  // The reader's callback captures this and reads through resp, so an Impl must stay at one
  // address. ChunkStream keeps it behind a unique_ptr for that.
  Impl(http::Response r, CancelFunc c)
      : resp(std::move(r)),
        cancel(std::move(c)),
        reader([this](char* b, size_t n) { return resp.Read(b, n); }) {}

  // Recv(), Close() and the destructor can each get here, so only the first call closes the
  // response and cancels.
  void finish() {
    if (done) return;
    done = true;
    resp.Close();
    if (cancel) cancel();
  }
};

ChunkStream::ChunkStream(http::Response resp, CancelFunc cancel)
    : impl_(std::make_unique<Impl>(std::move(resp), std::move(cancel))) {}

ChunkStream::~ChunkStream() { Close(); }

void ChunkStream::Close() {
  if (impl_) impl_->finish();
}

namespace {

// Whether a chunk closes the answer: a choice with its finish reason.
bool finishesAnswer(const json& chunk) {
  // A null or empty finish_reason means the choice is still being written; "stop" counts as
  // finished. One finished choice is enough.
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return false;
  for (const auto& c : *choices) {
    if (!c.is_object()) continue;
    auto fr = c.find("finish_reason");
    if (fr != c.end() && fr->is_string() && !fr->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<json>> ChunkStream::Recv() {
  auto& s = *impl_;
  if (s.done) return std::optional<json>();
  for (;;) {
    auto ev = s.reader.Next();
    if (!ev) {
      s.finish();
      return Fail(IncompleteStream(std::move(ev).error()));
    }
    // No event means the body ended; whether that was a proper end is decided after the loop from
    // ended.
    if (!*ev) break;
    std::string_view data = text::TrimSpace((*ev)->data);
    if (data == "[DONE]") {
      s.ended = true;
      break;
    }
    if (data.empty()) continue;
    auto parsed = ParseJSON(data);
    if (!parsed || !parsed->is_object()) {
      s.finish();
      // A last line that broke off mid-way is the cut, not bad data.
      if (!parsed && (*ev)->unterminated) return Fail(IncompleteStream());
      if (!parsed) return Fail(BadStreamData(data));
      return Fail("invalid stream chunk: not a JSON object");
    }
    // The finishing chunk is still returned and reading goes on, so later chunks get through. The
    // flag only lets a body that ends without [DONE] pass as complete.
    if (finishesAnswer(*parsed)) s.ended = true;
    return std::optional<json>(std::move(*parsed));
  }
  s.finish();
  // Without a finish reason or [DONE] the answer broke off: a fragment.
  if (!s.ended) return Fail(IncompleteStream());
  return std::optional<json>();
}

Result<Client> Client::New(std::string api_key, ClientOptions opts) {
  if (api_key.empty()) return Fail(kInvalidArgument, "deepseek: API key is required");
  // The slash is added to the built-in root alone. A caller's base is joined as it stands:
  // "host/v1/" gives "host/v1/chat/completions", while "host/v1" would give
  // "host/v1chat/completions".
  std::string base =
      opts.base_url.empty() ? std::string(endpoints::kDeepSeek) + "/" : opts.base_url;
  std::string path = opts.path.empty() ? kDefaultPath : opts.path;
  auto timeout = opts.timeout.count() > 0
                     ? opts.timeout
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultRequestTimeout);
  http::Client h = opts.http_client ? *opts.http_client : NewHTTPClient();
  return Client(std::move(api_key), base + path, timeout, std::move(h));
}

Result<std::pair<http::Response, CancelFunc>> Client::send(const Context& ctx,
                                                           const json& request) const {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Authorization", "Bearer " + api_key_);
  req.headers.Set("Content-Type", "application/json");
  if (request.value("stream", false)) req.headers.Set("Accept", "text/event-stream");
  // Invalid UTF-8 in a message is replaced in the output; the default handler would throw from
  // dump().
  req.body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit keeps running after send() returns, so it covers reading the body too. Each failure
  // below cancels; on success that duty passes to the caller.
  auto [c, cancel] = WithTimeout(ctx, timeout_);
  auto resp = http_.Send(c, std::move(req));
  if (!resp) {
    cancel();
    return Fail(std::move(resp).error());
  }
  if (resp->StatusCode() < 200 || resp->StatusCode() >= 300) {
    // The error body has to be read before cancel() ends the context it is read under.
    auto body = resp->ReadAll();
    cancel();
    if (!body) return Fail(std::move(body).error());
    // The shape the retry rule reads ("status code: 429").
    return Fail(fmt::format("error, status code: {}, status: {}, message: {}", resp->StatusCode(),
                            resp->Status(), errorMessage(*body, resp->Status())));
  }
  return std::make_pair(std::move(*resp), std::move(cancel));
}

Result<json> Client::CreateChatCompletion(const Context& ctx, const json& request) const {
  ASSIGN_OR_RETURN(auto sent, send(ctx, request));
  auto body = sent.first.ReadAll();
  // Cancelled before the result is looked at, so a failed read releases the context as well.
  sent.second();
  if (!body) return Fail(std::move(body).error());
  auto parsed = ParseJSON(*body);
  if (!parsed) return FailWrap("invalid chat completion reply", std::move(parsed).error());
  if (!parsed->is_object()) return Fail("invalid chat completion reply: not a JSON object");
  return std::move(*parsed);
}

Result<std::unique_ptr<ChunkStream>> Client::CreateChatCompletionStream(const Context& ctx,
                                                                        const json& request) const {
  ASSIGN_OR_RETURN(auto sent, send(ctx, request));
  // No ChunkStream owns the cancel function yet, so a refused reply must cancel here.
  if (auto checked = CheckStreamReply(sent.first); !checked) {
    sent.second();
    return Fail(std::move(checked).error());
  }
  return std::make_unique<ChunkStream>(std::move(sent.first), std::move(sent.second));
}

}  // namespace vantrel::providers::deepseek
