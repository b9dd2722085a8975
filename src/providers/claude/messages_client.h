// Our own client of the Anthropic Messages API over the shared HTTP client:
// POST "v1/messages" below a base URL, one JSON reply or a stream of typed
// server-sent events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::providers::claude {

inline constexpr const char* kAPIVersion = "2023-06-01";

// One event of a streamed reply: its type ("message_start",
// "content_block_delta", ...) and its data.
struct StreamEvent {
  std::string type;
  ojson data;
};

// The events of one streamed reply. Move-only; closing it (or destroying
// it) ends the transfer.
class EventStream {
 public:
  EventStream();
  explicit EventStream(platform::http::Response resp);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event; nullopt at the end, after message_stop (a body that ends
  // before it is a kIncompleteStream error). "ping" is skipped; an "error"
  // event ends the stream with the service's error.
  Result<std::optional<StreamEvent>> Next();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MessagesClient {
 public:
  // credentials: the headers every request carries (X-Api-Key,
  // Authorization), as chosen by the model's construction.
  MessagesClient(std::string base_url, platform::http::Headers credentials,
                 platform::http::Client http);

  // The base URL taken as a folder: "v1/messages" below it.
  std::string MessagesURL() const;
  const std::string& BaseURL() const { return base_url_; }
  const platform::http::Headers& Credentials() const { return credentials_; }

  // One request, one reply. A status other than 2xx is an error carrying
  // the status and the service's error record.
  Result<ojson> Create(const Context& ctx, const ojson& request) const;
  // The same request with "stream": true; returns once the head arrived.
  Result<EventStream> CreateStreaming(const Context& ctx, ojson request) const;

 private:
  Result<platform::http::Response> send(const Context& ctx, const ojson& request,
                                        bool stream) const;

  std::string base_url_;
  platform::http::Headers credentials_;
  platform::http::Client http_;
};

}  // namespace vantrel::providers::claude
