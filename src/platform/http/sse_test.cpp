/*
 * Feeds the event parser fixed streams cut into pieces of several sizes and compares the events
 * that come out, since the place where a network read happens to end must not change the result.
 * Further tests pin the retry field, the byte limits and the failed state that follows a limit
 * error. The last test drives the pull reader with a scripted source whose third read fails.
 */
#include "platform/http/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/client.h"

namespace vantrel::platform::http {
namespace {

// Cuts the stream into pieces of the given size, feeds them in order and then ends the stream.
// piece must be above zero or the loop would not advance. The statuses are dropped, so a parse
// error would show up here only as missing events.
std::vector<SSEEvent> parseWhole(std::string_view stream, size_t piece) {
  SSEParser p;
  std::vector<SSEEvent> out;
  auto sink = [&](SSEEvent&& e) { out.push_back(std::move(e)); };
  for (size_t i = 0; i < stream.size(); i += piece) p.Feed(stream.substr(i, piece), sink);
  p.Finish(sink);
  return out;
}

struct Want {
  std::string type;
  std::string data;
  std::string id;
  bool unterminated = false;
};

TEST(SSEParserTest, EventsSurviveEverySplitOfTheStream) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {{"message", "a", ""}, {"message", "b", ""}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
      {"cr only", "data: a\r\rdata: b\r\r", {{"message", "a", ""}, {"message", "b", ""}}},
      {"multi-line data joined with newline",
       "data: one\ndata:two\ndata\n\n",
       {{"message", "one\ntwo\n", ""}}},
      {"event type, id and comments",
       ": hello\nevent: endpoint\nid: 7\ndata: /msg?s=1\n\n",
       {{"endpoint", "/msg?s=1", "7"}}},
      {"id carries over to later events",
       "id: 3\ndata: x\n\ndata: y\n\n",
       {{"message", "x", "3"}, {"message", "y", "3"}}},
      {"event without data is dropped, type reset",
       "event: ping\n\ndata: z\n\n",
       {{"message", "z", ""}}},
      {"only the first space is stripped",
       "data:  two spaces\n\n",
       {{"message", " two spaces", ""}}},
      {"byte order mark at start",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom", ""}}},
      {"last event without blank line",
       "data: first\n\ndata: tail",
       {{"message", "first", ""}, {"message", "tail", "", true}}},
      {"last event without blank line after its line end",
       "data: first\n\ndata: tail\n",
       {{"message", "first", ""}, {"message", "tail", "", true}}},
      {"json with colons", "data: {\"a\":\"b:c\"}\n\n", {{"message", "{\"a\":\"b:c\"}", ""}}},
  };
  for (const auto& c : cases) {
    // One byte at a time separates "\r" from its "\n" and cuts the byte order mark apart; the last
    // size passes the whole stream in one call.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      auto got = parseWhole(c.stream, piece);
      // A fatal check, because with too many events the loop below would index past the end of
      // want.
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, c.want[i].type);
        EXPECT_EQ(got[i].data, c.want[i].data);
        EXPECT_EQ(got[i].id, c.want[i].id);
        EXPECT_EQ(got[i].unterminated, c.want[i].unterminated);
      }
    }
  }
}

TEST(SSEParserTest, RetryFieldOnlyTakesDigits) {
  auto got = parseWhole("retry: 1500\ndata: a\n\nretry: soon\ndata: b\n\n", 4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].retry_ms, 1500);
  // A value that is not a number leaves the earlier one in place, and the retry time carries over
  // between events, so the second still reports 1500.
  EXPECT_EQ(got[1].retry_ms, 1500);
}

// "data: 0123456789" is 6 + 10 = 16 bytes and just fits a line; one more character fails. Three
// such lines in one event give 10 + 1 + 10 + 1 + 10 = 32 bytes of data, over 24 though no single
// line is too long.
TEST(SSEParserTest, LimitsEndTheStreamWithAnError) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want_error;  // "" for none
    size_t events_before;
  };
  // max_line 16, max_event 24.
  const std::vector<Case> cases = {
      {"line at the limit", "data: 0123456789\n\n", "", 1},
      {"line over the limit", "data: 0123456789a\n\n", "sse: line longer than 16 bytes", 0},
      {"unended line over the limit", "data: ok\n\ndata: 0123456789abcdef", "sse: line longer", 1},
      {"comment lines count too", ": 0123456789abcdefgh\n", "sse: line longer", 0},
      {"event over the limit", "data: 0123456789\ndata: 0123456789\ndata: 0123456789\n\n",
       "sse: event longer than 24 bytes", 0},
      {"each event on its own", "data: 0123456789\n\ndata: 0123456789\n\n", "", 2},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece));
      SSEParser p(SSEParser::Limits{.max_line = 16, .max_event = 24});
      size_t events = 0;
      auto sink = [&](SSEEvent&&) { ++events; };
      Status st = Ok();
      for (size_t i = 0; i < c.stream.size() && st; i += piece) {
        st = p.Feed(std::string_view(c.stream).substr(i, piece), sink);
      }
      if (st) st = p.Finish(sink);
      // Events completed before the error still reach the sink, the same number for each piece
      // size.
      EXPECT_EQ(events, c.events_before);
      if (c.want_error.empty()) {
        EXPECT_TRUE(st) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kTooLarge));
      // rfind from position 0 is a prefix test, so a case may give just the start of the message.
      EXPECT_EQ(st.error().Message().rfind(c.want_error, 0), 0u) << st.error().Message();
      // The parser stays failed.
      EXPECT_FALSE(p.Feed("data: x\n\n", sink));
      EXPECT_EQ(events, c.events_before);
    }
  }
}

// The second read completes both events at once, so "b" has to be handed out before the failure of
// the third read is reported.
TEST(SSEReaderTest, PullsEventsAndReportsTheSourceError) {
  std::vector<std::string> pieces = {"data: a\n", "\ndata: b\n\n"};
  size_t next = 0;
  SSEReader r([&](char* buf, size_t n) -> Result<size_t> {
    if (next == pieces.size()) return Fail(kNetwork, "connection reset by peer");
    std::string& p = pieces[next++];
    size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, buf);
    return k;
  });
  auto a = r.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->data, "a");
  auto b = r.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->data, "b");
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kNetwork));
}

}  // namespace
}  // namespace vantrel::platform::http
