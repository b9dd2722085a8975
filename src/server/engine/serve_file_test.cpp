/*
 * Exercises ServeFile through an Engine with a GET and a HEAD route, and the HTTP date functions
 * directly. The fixture writes files with a fixed modification time into a temporary folder, so
 * date headers can be compared with literal text. Each request goes through get(), which builds a
 * Request and hands it to the engine's Do, and the tests then compare status, body and headers.
 */
#include "server/engine/serve_file.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vantrel::server::engine {
namespace {

namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and
// engine.
class ServeFileTest : public ::testing::Test {
 protected:
  // Both methods share one handler, which leaves the GET and HEAD difference to ServeFile.
  void SetUp() override {
    SetReleaseMode(true);
    dir_ = tmp_.Path();
    e_.GET("/f/*filepath", handler());
    e_.HEAD("/f/*filepath", handler());
  }

  HandlerFunc handler() {
    return [this](Ctx& c) {
      // The first character, the wildcard's leading slash, is dropped because joining an absolute
      // path with operator/ would discard dir_. A failed Status becomes a 500 with "bad", which
      // the last fixture test looks for.
      if (!ServeFile(c, dir_ / c.Param("filepath").substr(1))) c.String(500, "text/plain", "bad");
    };
  }

  // A file with a fixed modification time.
  void put(const std::string& name, const std::string& bytes, std::time_t mtime = kWhen) {
    stdfs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement. The bytes are therefore on file
    // before utimensat runs; a later flush would move the modification time again.
    std::ofstream(p, std::ios::binary) << bytes;
    // The first entry is the access time, the second the modification time that ServeFile reports.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  Engine::Reply get(const std::string& name,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.target = "/f/" + name;
    r.headers = std::move(headers);
    return e_.Do(std::move(r));
  }

  static constexpr std::time_t kWhen = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  testing::TempDir tmp_{"servefile"};
  stdfs::path dir_;
  Engine e_;
};

TEST_F(ServeFileTest, RangesAndConditionsFollowTheHeaders) {
  put("digits.txt", "0123456789");
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  // Every case runs against the same ten bytes, so each digit equals its own offset and the
  // expected bodies can be read off the ranges.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      // Not honoured: the whole body.
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"Range", "items=0-1"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=4-2"}}, 200, "0123456789", ""},
      // Not modified since the file's own time or later; modified before.
      {{{"If-Modified-Since", date}}, 304, "", ""},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
      // If-Range: the range only while the client's copy is current.
      {{{"Range", "bytes=0-0"}, {"If-Range", date}}, 206, "0", "bytes 0-0/10"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "0123456789",
       ""},
  };
  for (const auto& tc : cases) {
    std::string trace;
    // Names the failing case by its request headers, since the cases have no title.
    for (const auto& [k, v] : tc.headers) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    auto r = get("digits.txt", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Range"), tc.content_range);
    // Expected on the 304 and 416 replies as well, because ServeFile sets both headers before it
    // looks at the conditions and ranges.
    EXPECT_EQ(r.Header("Last-Modified"), date);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ServeFileTest, LargeFilesStreamWholeAndInRanges) {
  std::string big;
  // The counting numbers make the content differ along the file, so a block that is repeated, lost
  // or out of place breaks the comparison. At 3 MiB it is far over the 256 KiB limit for one-piece
  // bodies.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  put("big.csv", big);
  auto whole = get("big.csv");
  EXPECT_EQ(whole.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(whole.body == big);
  // The range covers 1600001 bytes, so it is streamed too: six full blocks of 262144 and a last
  // one of 27137. Neither end falls on a block boundary, which tests the starting offset and the
  // shortened last read.
  const int64_t first = 1000000, last = 2600000;
  auto part = get("big.csv", {{"Range", fmt::format("bytes={}-{}", first, last)}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(first, last - first + 1));
  EXPECT_EQ(part.Header("Content-Range"), fmt::format("bytes {}-{}/{}", first, last, big.size()));

  auto head = get("big.csv", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length describes the body that GET would send, though none is sent here.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.Header("Content-Type"), "text/csv; charset=utf-8");
}

TEST_F(ServeFileTest, TypesComeFromTheNameOrTheBytesAndActiveOnesAreSandboxed) {
  // The bytes of some named files would sniff as another type: "x" in PAGE.HTM is plain text, yet
  // the name wins. Strings with embedded zero bytes are built with an explicit length, as a
  // literal would otherwise end at the first zero.
  struct Case {
    std::string name, bytes, type;
    bool sandboxed;
  } cases[] = {
      {"page.html", "<p>hi</p>", "text/html; charset=utf-8", true},
      {"PAGE.HTM", "x", "text/html; charset=utf-8", true},
      {"pic.svg", "<svg/>", "image/svg+xml", true},
      {"feed.xml", "<?xml version='1.0'?><a/>", "text/xml; charset=utf-8", true},
      {"style.css", "a{}", "text/css; charset=utf-8", false},
      {"photo.png", "\x89PNG\r\n\x1a\n....", "image/png", false},
      {"doc.pdf", "%PDF-1.4", "application/pdf", false},
      // No known extension: the first bytes decide.
      {"noext-html", "\n  <!DOCTYPE html><html></html>", "text/html; charset=utf-8", true},
      {"noext-png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png", false},
      {"README", "plain words\n\xe4\xb8\xad\xe6\x96\x87\n", "text/plain; charset=utf-8", false},
      {"blob.bin", std::string("\x00\x01\x02\xff", 4), "application/octet-stream", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    put(tc.name, tc.bytes);
    auto r = get(tc.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), tc.type);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    // A header that was not set is expected to read as an empty string.
    EXPECT_EQ(r.Header("Content-Security-Policy"), tc.sandboxed ? kSandboxPolicy : "");
    EXPECT_EQ(r.Header("Referrer-Policy"), tc.sandboxed ? "no-referrer" : "");
  }
}

TEST_F(ServeFileTest, MissingFilesAndFoldersAreTheCallersToAnswer) {
  stdfs::create_directory(dir_ / "sub");
  // The two names fail at different points: the missing file at open, the folder at the
  // regular-file check after a successful open.
  for (std::string name : {"missing.txt", "sub"}) {
    SCOPED_TRACE(name);
    auto r = get(name);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "bad");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "") << "nothing written before the failure";
  }
}

TEST(HTTPDateTest, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  // Each text fails for its own reason: no fields at all, no GMT, an unknown month, a one-digit
  // hour, and a day beyond 31.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vantrel::server::engine
