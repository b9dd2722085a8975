/*
 * Builds multipart bodies by hand, spools them to a file and checks what the parser makes of them.
 * Small helpers produce single parts that can be strung together, and the tests add the closing
 * delimiter. Values are compared as parsed, while file contents are read back from the spool file
 * through the offset and length of each part. The cases cover well-formed forms, the exact error
 * for broken or oversized ones, and delimiters near the edge of the scanner's window.
 */
#include "server/handler/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/engine/spool_file.h"

namespace vantrel::server::handler {
namespace {

// The part helpers write the delimiter "--XyZ" literally, so this boundary and theirs have to
// change together.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// A body in an unnamed file, as the server spools it.
class BodyFile {
 public:
  // A constructor cannot use ASSERT, so a failed open is recorded, fd_ becomes -1 and the write
  // check fails as well.
  explicit BodyFile(std::string_view bytes) {
    auto fd = engine::OpenSpoolFile(std::filesystem::temp_directory_path().string());
    EXPECT_TRUE(fd);
    fd_ = fd ? *fd : -1;
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    size_ = bytes.size();
  }
  ~BodyFile() { ::close(fd_); }
  // The returned form owns its strings and holds only offsets into the file, so it may outlive
  // this object; reading a file part with Content may not.
  Result<MultipartForm> Parse(std::string_view type = kType, MultipartLimits limits = {}) const {
    return ParseMultipartFile(type, fd_, size_, limits);
  }
  std::string Content(const FormPart& part) const {
    std::string out(part.length, '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), static_cast<off_t>(part.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Ends with the CRLF that belongs to the next delimiter, so parts can be joined directly, but a
// body still needs "--XyZ--" at its end. The filename is not escaped.
std::string filePart(std::string_view name, std::string_view filename, std::string_view bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n" + std::string(bytes) + "\r\n";
}

std::string valuePart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The bytes run from seed to seed + 60, so with the letters used here no CR, LF or dash occurs and
// no delimiter can arise by chance. The cycle of 61 does not divide 4096, so content shifted by a
// whole window would not compare equal.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 61);
  return s;
}

TEST(MultipartTest, ReadsValuesAndFilesWithTheirNames) {
  // The "--XyZnot" line stays content because neither "--" nor a line end follows the boundary.
  // The last part has no content: its blank line is followed at once by the CRLF of the closing
  // delimiter.
  BodyFile body(
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
      "docs/in\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\" b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line one\r\n--XyZnot a delimiter\r\nline two\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue");
  auto form = body.Parse();
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("path"), "docs/in");
  EXPECT_EQ(form->Value("file"), std::nullopt) << "file parts are no values";
  auto files = form->Files("file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*files[0]->filename, "a \"q\" b.txt");
  EXPECT_EQ(files[0]->content_type, "text/plain");
  EXPECT_EQ(body.Content(*files[0]), "line one\r\n--XyZnot a delimiter\r\nline two");
  EXPECT_TRUE(files[0]->value.empty()) << "file contents stay in the file";
  // An empty filename still makes a file part; only a missing one makes a value.
  EXPECT_EQ(*files[1]->filename, "");
  EXPECT_EQ(files[1]->length, 0u);
}

TEST(MultipartTest, RefusesBodiesItCannotDelimitOrThatExceedTheBounds) {
  // A valid body that the "cut" cases shorten. Dropping the last 2 bytes leaves "--XyZ" with
  // nothing after it, which does not count as a delimiter, so the file part never ends.
  const std::string whole = valuePart("path", "p") + filePart("file", "f", "content") + "--XyZ--";
  std::string many;
  // One part more than the parser's 10000. Each adds only its one-byte name to the kept total,
  // about 10 KB, so the 1 MiB bound is not what stops it.
  for (int i = 0; i < 10001; ++i) many += valuePart("a", "");
  many += "--XyZ--";
  // The size cases use the default limits: a 20000-byte name exceeds the 16384 bytes for headers,
  // and two values of 614400 bytes pass 1048576 together though one alone fits.
  struct Case {
    std::string name, type, body, error;
  } cases[] = {
      {"not a form", "application/json", "{}", "not a multipart/form-data body"},
      {"no boundary", "multipart/form-data", "--\r\n", "multipart: no boundary"},
      {"no delimiter", kType, "no delimiter at all", "multipart: no delimiter"},
      {"empty body", kType, "", "multipart: no delimiter"},
      {"unterminated part", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
       "multipart: unterminated part"},
      {"unterminated header", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
       "multipart: unterminated part header"},
      {"bad delimiter line", kType, "--XyZgarbage\r\n", "multipart: bad delimiter line"},
      {"cut in a header", kType, whole.substr(0, 20), "multipart: unterminated part header"},
      {"cut in a value", kType, whole.substr(0, whole.find("\r\n\r\n") + 5),
       "multipart: unterminated part"},
      {"cut in file content", kType, whole.substr(0, whole.find("content") + 3),
       "multipart: unterminated part"},
      {"cut in the last delimiter", kType, whole.substr(0, whole.size() - 4),
       "multipart: unterminated part"},
      {"missing end", kType, whole.substr(0, whole.size() - 2), "multipart: unterminated part"},
      {"a header past its bound", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(20000, 'n') +
           "\"\r\n\r\nv\r\n--XyZ--",
       "multipart: part header too large"},
      {"values past their bound", kType,
       valuePart("a", std::string(600 << 10, 'v')) + valuePart("b", std::string(600 << 10, 'v')) +
           "--XyZ--",
       "multipart: form fields too large"},
      {"too many parts", kType, many, "multipart: too many parts"},
  };
  for (const auto& tc : cases) {
    auto form = BodyFile(tc.body).Parse(tc.type);
    ASSERT_FALSE(form) << tc.name;
    EXPECT_EQ(form.error().Message(), tc.error) << tc.name;
  }
  // The uncut body parses, so the failures above come from the cuts.
  ASSERT_TRUE(BodyFile(whole).Parse());
  // A quoted boundary, and a form of no parts at all.
  auto empty = BodyFile("--a b--\r\n").Parse("multipart/form-data; boundary=\"a b\"");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
  // A body that cannot be read is not taken for a malformed one.
  auto unreadable = ParseMultipartFile(kType, -1, 100);
  // The failed read also shrinks the window's data to nothing, and the scan alone would report a
  // missing delimiter; the parser checks for a read error first.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "multipart: read: Bad file descriptor");
}

// Every split of a delimiter (and of what follows it) across the scanner's
// window gives the same parts, and lookalikes at the edge stay content.
TEST(MultipartTest, DelimitersSplitAcrossTheWindowAreFound) {
  MultipartLimits limits;
  limits.window_bytes = 4096;
  // Without the final CRLF, head stops exactly where the file content begins.
  const std::string head =
      filePart("file", "a.bin", "").substr(0, filePart("file", "a.bin", "").size() - 2);
  const std::string tail = pattern(3 * 4096 + 5, 'b');
  // The first part's content ends at bytes 4080 to 4100. Reading the part header moves the window
  // to start at byte 7, so it ends before byte 4103; with end at 4100, only the first 3 of the
  // delimiter's 7 bytes lie inside, and the next load has to overlap to find it.
  for (size_t end = 4096 - 16; end <= 4096 + 4; ++end) {
    for (bool lookalike : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "first part ends at " << end << (lookalike ? " after a lookalike" : ""));
      std::string first = pattern(end - head.size(), 'a');
      // Replaces 9 bytes with 9, so the content still ends at the same place. A single dash after
      // the boundary neither closes the form nor ends the line, and the real delimiter follows
      // directly.
      if (lookalike) first.replace(first.size() - 9, 9, "\r\n--XyZ-x");
      std::string bytes = head + first + "\r\n" + valuePart("path", "in") +
                          filePart("file", "b.bin", tail) + "--XyZ--\r\n";
      BodyFile body(bytes);
      auto form = body.Parse(kType, limits);
      ASSERT_TRUE(form) << form.error().Message();
      auto files = form->Files("file");
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0]->offset, head.size());
      // A plain comparison keeps a failure from printing thousands of bytes.
      EXPECT_TRUE(body.Content(*files[0]) == first);
      EXPECT_TRUE(body.Content(*files[1]) == tail);
      EXPECT_EQ(form->Value("path"), "in");
    }
  }
}

}  // namespace
}  // namespace vantrel::server::handler
