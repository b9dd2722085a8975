// A loopback model server speaking the OpenAI chat-completions protocol, for
// tests and benchmarks. Each test scripts its replies: a queue taken in order,
// or a handler that answers from the request. It also serves as a plain HTTP
// proxy target: requests in absolute form are answered the same way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/json.h"

namespace vantrel::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The path without query, also for absolute-form targets.
  std::string Path() const;
  // The body as JSON; null when it isn't.
  json JSON() const;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Holding the head back this long (tests of time limits and cancellation).
  std::chrono::milliseconds delay{0};
  // An event stream: each entry goes out as "data: <entry>\n\n" in a chunk
  // of its own, then "data: [DONE]\n\n" when done_marker holds.
  std::optional<std::vector<std::string>> events;
  // The event names of the entries, by position: a non-empty one goes out as
  // "event: <name>\n" before the entry's data line (the Messages protocol
  // names its events). Entries past its end have none.
  std::vector<std::string> event_names;
  bool done_marker = true;
  // Raw bytes written after the events and the [DONE] (a line broken off
  // mid-way, say).
  std::string tail;
  // The body's last chunk is never sent: the transfer breaks off after the
  // events and the tail, as when the peer goes away mid-reply.
  bool cut = false;
  std::chrono::milliseconds event_gap{0};
  // A stream fed while it runs: each piece received goes out as one chunk,
  // unchanged, until the channel is closed.
  std::shared_ptr<Channel<std::string>> live;
  // Called on the server's thread just before each live piece is written.
  std::function<void()> on_live_write;
  // Close the connection without answering.
  bool drop = false;
};

class FakeOpenAIServer {
 public:
  using Handler = std::function<std::optional<FakeReply>(const FakeRequest&)>;

  // Listens on 127.0.0.1 with a port of the system's choosing.
  FakeOpenAIServer();
  ~FakeOpenAIServer();
  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // URL() + "/v1", the base URL an OpenAI client is given.
  std::string BaseURL() const;

  // Replies handed out in order; once empty, a 500 error record.
  void Enqueue(FakeReply reply);
  // Asked first for every request; nullopt falls back to the queue.
  void SetHandler(Handler handler);

  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;

  // Ready-made replies.
  static FakeReply JSONReply(const json& body, int status = 200);
  static FakeReply Error(int status, const std::string& message, const std::string& type = "",
                         const json& code = nullptr);
  static FakeReply Stream(const std::vector<json>& chunks);
  // An event stream whose pieces the test writes to live as it goes.
  static FakeReply LiveStream(std::shared_ptr<Channel<std::string>> live);
  // A stream of named events ("event: <name>" then the data), no [DONE].
  static FakeReply NamedStream(const std::vector<std::pair<std::string, json>>& events);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Builders of the wire format's records.
namespace fake_openai {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// A non-streamed chat completion with one choice.
json Completion(const std::string& content, const std::string& reasoning = "",
                const std::vector<ToolCall>& tool_calls = {},
                const std::string& finish_reason = "stop", int prompt_tokens = 0,
                int completion_tokens = 0);

// Stream chunks with one choice whose delta holds the given part.
json ContentChunk(const std::string& content);
json ReasoningChunk(const std::string& reasoning);
// A tool-call fragment: id and name usually come only with the first.
json ToolCallChunk(int index, const std::string& id, const std::string& name,
                   const std::string& arguments);
json FinishChunk(const std::string& finish_reason);
// The closing chunk with no choices and the token counts.
json UsageChunk(int prompt_tokens, int completion_tokens);

// One SSE event as it goes on the wire.
std::string Event(const json& chunk);

}  // namespace fake_openai

}  // namespace vantrel::testing
