// Server-sent events: an incremental parser and a pull reader over a body.
// Lines end in "\n", "\r\n" or "\r"; "data" lines of one event are joined
// with "\n"; comment lines (":") are skipped; a blank line ends an event.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::http {

class Response;

struct SSEEvent {
  std::string type = "message";
  std::string data;
  std::string id;  // the last event id seen so far on the stream
  std::optional<long> retry_ms;
};

class SSEParser {
 public:
  using Sink = std::function<void(SSEEvent&&)>;

  // Parses a piece of the stream; calls sink for every event it completes.
  void Feed(std::string_view chunk, const Sink& sink);
  // The stream ended: a last event without its blank line still counts.
  void Finish(const Sink& sink);

 private:
  void feedLines(std::string_view chunk, const Sink& sink);
  void line(std::string_view line, const Sink& sink);
  void dispatch(const Sink& sink);

  std::string head_;
  std::string partial_;
  bool started_ = false;
  bool after_cr_ = false;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long> retry_;
};

// Pulls events from a source of bytes (usually a Response body).
class SSEReader {
 public:
  // read fills up to n bytes and returns how many; 0 at the end.
  using ReadFn = std::function<Result<size_t>(char*, size_t)>;

  explicit SSEReader(ReadFn read);
  explicit SSEReader(Response& body);

  // The next event; nullopt at the end of the stream.
  Result<std::optional<SSEEvent>> Next();

 private:
  ReadFn read_;
  SSEParser parser_;
  std::vector<SSEEvent> ready_;
  size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace vantrel::platform::http
