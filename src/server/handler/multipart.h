// A multipart/form-data reader over a body spooled to a file. It scans the
// file through a bounded window: values are read into memory (bounded, as are
// part headers), file parts stay in the file as a byte range, so a large
// upload is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::server::handler {

struct FormPart {
  std::string name;
  // Present for file parts (possibly empty).
  std::optional<std::string> filename;
  std::string content_type;
  // The content of a non-file part.
  std::string value;
  // Where the part's content lies in the body file.
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct MultipartForm {
  std::vector<FormPart> parts;
  // The first non-file part of that name.
  std::optional<std::string> Value(std::string_view name) const;
  // Every file part of that name, in order.
  std::vector<const FormPart*> Files(std::string_view name) const;
};

struct MultipartLimits {
  // The scanner's window onto the file (at least 4 KiB).
  size_t window_bytes = 256 << 10;
  // The headers of one part (less than the window).
  size_t max_part_header = 16 << 10;
  // What a form keeps in memory: values, names, file names and content types.
  size_t max_kept_bytes = 1 << 20;
};

// `content_type` is the request's Content-Type header (which carries the
// boundary); the body is the first `size` bytes of `fd`, read with pread.
Result<MultipartForm> ParseMultipartFile(std::string_view content_type, int fd, uint64_t size,
                                         const MultipartLimits& limits = {});

}  // namespace vantrel::server::handler
