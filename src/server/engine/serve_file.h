// Serving a file from disk: single byte ranges, If-Modified-Since and If-Range
// on the modification time, a content type from the name or the first bytes,
// and large bodies streamed in blocks instead of read whole.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::engine {

struct ServeFileOptions {
  // Honour Range (206/416). Off: the whole file, always 200.
  bool ranges = true;
  // Honour If-Modified-Since / If-Range.
  bool conditional = true;
  // Pages and images that can run script (HTML, SVG, XML) are confined to an
  // opaque origin of their own, so their scripts never act as this site.
  bool sandbox_active_content = true;
  // Replaces the detected content type when not empty.
  std::string content_type;
  // Set on the reply once the file is open (Content-Disposition, ...).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves the file at `path` (opened and read now) as the reply of c: GET
// with a body, HEAD with the headers alone. Every reply carries
// X-Content-Type-Options: nosniff. Fails, writing nothing, when the file
// cannot be opened or is not a regular file; the caller answers then.
Status ServeFile(Ctx& c, const std::filesystem::path& path, const ServeFileOptions& options = {});

// The content type for a file name by its extension; empty when unknown.
std::string ContentTypeByName(std::string_view name);
// The content type of bytes that begin a file (at most 512 are looked at).
std::string SniffContentType(std::string_view head);
// The content type ServeFile would send for the file: by name, else from
// its first bytes.
std::string ContentTypeOfFile(const std::filesystem::path& path);
// True for the types a browser runs scripts in when they are opened.
bool IsActiveContent(std::string_view content_type);

// The policy that confines active content to an opaque origin.
inline constexpr const char* kSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-modals";

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(std::time_t t);
// The three date forms HTTP allows; nullopt when none fits.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// A Range header against a body of `size` bytes: the one range it asks for
// (first and last byte, inclusive).
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};
enum class RangeResult { kNone, kOne, kUnsatisfiable };
// kNone also for a header this server does not honour (several ranges, other
// units, bad syntax): the whole body is sent then.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange& out);

}  // namespace vantrel::server::engine
