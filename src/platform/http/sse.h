// Server-sent events: an incremental parser and a pull reader over a body.
// Lines end in "\n", "\r\n" or "\r"; "data" lines of one event are joined
// with "\n"; comment lines (":") are skipped; a blank line ends an event.
// A line or an event's data over its limit is a kTooLarge error, and the
// stream ends there: a peer sending without end can't grow the buffers.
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
  // Ended by the end of the stream rather than a blank line: its last line
  // may have been cut off mid-way.
  bool unterminated = false;
};

// Large enough for a whole image sent base64 in one data line.
inline constexpr size_t kMaxSSELineBytes = size_t{16} << 20;
inline constexpr size_t kMaxSSEEventBytes = size_t{32} << 20;

class SSEParser {
 public:
  using Sink = std::function<void(SSEEvent&&)>;

  struct Limits {
    size_t max_line = kMaxSSELineBytes;
    size_t max_event = kMaxSSEEventBytes;
  };

  SSEParser() = default;
  explicit SSEParser(Limits limits) : limits_(limits) {}

  // Parses a piece of the stream; calls sink for every event it completes.
  // After an error every further call returns it again.
  Status Feed(std::string_view chunk, const Sink& sink);
  // The stream ended: a last event without its blank line still counts.
  Status Finish(const Sink& sink);

 private:
  void feedLines(std::string_view chunk, const Sink& sink);
  void line(std::string_view line, const Sink& sink);
  void dispatch(const Sink& sink);
  void tooLarge(const char* what, size_t limit);

  Limits limits_;
  std::optional<Error> error_;
  std::string head_;
  std::string partial_;
  bool started_ = false;
  bool after_cr_ = false;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long> retry_;
  bool at_end_ = false;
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
