// Our client of the DeepSeek chat-completions API: sends one request, whole
// or streamed, through the shared HTTP client and splits a streamed reply
// into its chunks. What goes into a request is the chat model's business.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::providers::deepseek {

inline constexpr const char* kDefaultPath = "chat/completions";
// Bounds each request, the reading of a whole streamed reply included.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{300};

struct ClientOptions {
  // 0 or less: kDefaultRequestTimeout.
  std::chrono::nanoseconds timeout{0};
  std::optional<platform::http::Client> http_client;
  // Empty: the service's root. Requests go to base_url + path, so a base
  // given here ends in "/".
  std::string base_url;
  std::string path;
};

// The chunks of one streamed reply, pulled on the reader's thread.
class ChunkStream {
 public:
  ChunkStream(platform::http::Response resp, CancelFunc cancel);
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next chunk as JSON; nullopt at the end ("[DONE]", or the end of the
  // body after a finish reason). A body that ends before either is a
  // kIncompleteStream error. After an error only nullopt follows.
  Result<std::optional<json>> Recv();
  // Ends the transfer; safe to call more than once.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // An empty key is refused: every request would be turned away.
  static Result<Client> New(std::string api_key, ClientOptions opts);

  Result<json> CreateChatCompletion(const Context& ctx, const json& request) const;
  // Returns once the reply's head arrived; an error status is an error here.
  Result<std::unique_ptr<ChunkStream>> CreateChatCompletionStream(const Context& ctx,
                                                                  const json& request) const;

  // Where the requests go.
  const std::string& URL() const { return url_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  Client(std::string api_key, std::string url, std::chrono::nanoseconds timeout,
         platform::http::Client http)
      : api_key_(std::move(api_key)),
        url_(std::move(url)),
        timeout_(timeout),
        http_(std::move(http)) {}

  // The reply whose head arrived, under a context bound by the time limit;
  // the cancel function ends that context.
  Result<std::pair<platform::http::Response, CancelFunc>> send(const Context& ctx,
                                                               const json& request) const;

  std::string api_key_;
  std::string url_;
  std::chrono::nanoseconds timeout_;
  platform::http::Client http_;
};

}  // namespace vantrel::providers::deepseek
