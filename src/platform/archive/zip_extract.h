#pragma once

// Unpacking a ZIP from outside (a downloaded skill, an SDK) into a folder
// without letting it reach past that folder or fill the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace vantrel::platform::archive {

struct ExtractOptions {
  // Bytes actually written, whatever the entries declare.
  uint64_t max_bytes = uint64_t{256} << 20;
  size_t max_entries = 10'000;
};

// Unpacks every entry of the ZIP at `archive` into `dest` (created when
// missing), in the archive's order. Refused, and the extraction ends there:
// an entry whose name leaves `dest` or is absolute or carries a drive
// ("非法路径: <name>"), an entry that is neither a file, a folder nor a link,
// and an archive past either cap. Files get 0755 when any execute bit is set,
// else 0644; folders 0755. A link entry becomes a regular file holding its
// target text. What was unpacked before a failure stays.
Status ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                  const ExtractOptions& options = {});

}  // namespace vantrel::platform::archive
