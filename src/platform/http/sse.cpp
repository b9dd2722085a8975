/*
 * Turns a stream of server-sent event bytes, cut at arbitrary points, into whole events. Feed
 * passes bytes to feedLines, which cuts them into lines; line collects the fields, and a blank
 * line makes dispatch hand the event to the sink. SSEReader drives the parser from a read function
 * and queues the events, so that Next can return them singly. Once a size limit is exceeded, the
 * parser keeps that error and returns it from later calls.
 */
#include "platform/http/sse.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "platform/http/client.h"

namespace vantrel::platform::http {

Status SSEParser::Feed(std::string_view chunk, const Sink& sink) {
  if (error_) return Fail(*error_);
  if (started_) {
    feedLines(chunk, sink);
  } else {
    // A byte-order mark may open the stream, possibly split across feeds.
    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    head_.append(chunk);
    // Waits only while the bytes so far are a proper prefix of the mark: EF BB is held back, but
    // "da" goes straight on.
    if (head_.size() < kBOM.size() && kBOM.substr(0, head_.size()) == head_) return Ok();
    started_ = true;
    std::string first = std::move(head_);
    head_.clear();
    std::string_view v = first;
    if (v.substr(0, kBOM.size()) == kBOM) v.remove_prefix(kBOM.size());
    feedLines(v, sink);
  }
  if (error_) return Fail(*error_);
  return Ok();
}

// Frees partial_, which the view held by line may point into, so callers must return without
// touching their text again.
void SSEParser::tooLarge(const char* what, size_t limit) {
  if (!error_) error_ = Error(kTooLarge, fmt::format("sse: {} longer than {} bytes", what, limit));
  partial_.clear();
  partial_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
}

void SSEParser::feedLines(std::string_view chunk, const Sink& sink) {
  size_t start = 0;
  size_t i = 0;
  // The last chunk ended in CR and its line is already delivered. An LF here belongs to that line
  // end; read as a new one, it would look like a blank line and dispatch too early.
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk[0] == '\n') start = i = 1;
  }
  while (i < chunk.size() && !error_) {
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) break;
    // Checked before the append, so partial_ never grows past max_line.
    if (partial_.size() + (end - start) > limits_.max_line) {
      tooLarge("line", limits_.max_line);
      return;
    }
    if (partial_.empty()) {
      line(chunk.substr(start, end - start), sink);
    } else {
      partial_.append(chunk.substr(start, end - start));
      line(partial_, sink);
      partial_.clear();
    }
    i = end + 1;
    if (chunk[end] == '\r') {
      if (i < chunk.size()) {
        if (chunk[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
    start = i;
  }
  if (error_ || start >= chunk.size()) return;
  if (partial_.size() + (chunk.size() - start) > limits_.max_line) {
    tooLarge("line", limits_.max_line);
    return;
  }
  partial_.append(chunk.substr(start));
}

Status SSEParser::Finish(const Sink& sink) {
  if (error_) return Fail(*error_);
  if (!started_) {
    started_ = true;
    std::string first = std::move(head_);
    head_.clear();
    // Held bytes that never became a full mark are parsed as ordinary text.
    feedLines(first, sink);
  }
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last, sink);
  }
  if (error_) return Fail(*error_);
  // Set after the last line is parsed, so only an event that no blank line closed is marked
  // unterminated.
  at_end_ = true;
  dispatch(sink);
  return Ok();
}

void SSEParser::line(std::string_view l, const Sink& sink) {
  if (l.empty()) {
    dispatch(sink);
    return;
  }
  if (l.front() == ':') return;
  std::string_view field = l;
  std::string_view value;
  auto colon = l.find(':');
  if (colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Just one space is dropped: "data:  x" yields " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The extra 1 counts a newline even for the first line, so with max_event 10 a single value
    // may have at most 9 bytes.
    if (data_.size() + value.size() + 1 > limits_.max_event) {
      tooLarge("event", limits_.max_event);
      return;
    }
    // Tests the flag, not data_, because the first line may be empty: "data:" then "data: x" gives
    // "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    type_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) retry_ = std::strtol(std::string(value).c_str(), nullptr, 10);
  }
}

void SSEParser::dispatch(const Sink& sink) {
  // An event without data is dropped with its type, but an id or retry it set stays for later
  // events.
  if (!has_data_) {
    type_.clear();
    return;
  }
  SSEEvent ev;
  if (!type_.empty()) ev.type = std::move(type_);
  ev.data = std::move(data_);
  ev.id = last_id_;
  ev.retry_ms = retry_;
  ev.unterminated = at_end_;
  type_.clear();
  data_.clear();
  has_data_ = false;
  sink(std::move(ev));
}

SSEReader::SSEReader(ReadFn read) : read_(std::move(read)) {}

// Holds the response by reference, so it must outlive the reader.
SSEReader::SSEReader(Response& body)
    : read_([&body](char* buf, size_t n) { return body.Read(buf, n); }) {}

Result<std::optional<SSEEvent>> SSEReader::Next() {
  auto sink = [this](SSEEvent&& ev) { ready_.push_back(std::move(ev)); };
  std::array<char, 16384> buf;
  // One read may complete several events or none, so this reads only when the queue is used up.
  // After Finish the test runs again, since that call may have queued a last event.
  while (next_ >= ready_.size()) {
    ready_.clear();
    next_ = 0;
    if (ended_) return std::optional<SSEEvent>();
    ASSIGN_OR_RETURN(size_t n, read_(buf.data(), buf.size()));
    if (n == 0) {
      ended_ = true;
      TRY(parser_.Finish(sink));
    } else {
      TRY(parser_.Feed(std::string_view(buf.data(), n), sink));
    }
  }
  return std::optional<SSEEvent>(std::move(ready_[next_++]));
}

}  // namespace vantrel::platform::http
