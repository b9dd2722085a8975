#pragma once

// Unpacking a ZIP or a gzip-compressed tar from outside (a downloaded skill,
// an SDK, a tool's release) into a folder without letting it reach past that
// folder or fill the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace vantrel::platform::archive {

// What becomes of a link entry (symbolic or hard).
enum class LinkPolicy {
  // A regular file holding the link's target text.
  kAsFile,
  // The extraction fails: "<zip|tar> symlink is not allowed: "<name>"".
  kRefuse,
};

// How a refused entry name reads.
enum class PathErrors {
  // "非法路径: <name>".
  kShort,
  // "unsafe archive path "<name>"" for a name that is absolute, carries a
  // drive or names the destination itself; "archive path escapes
  // destination: "<name>"" for one that climbs out.
  kQuoted,
};

struct ExtractOptions {
  // Bytes actually written, whatever the entries declare.
  uint64_t max_bytes = uint64_t{256} << 20;
  size_t max_entries = 10'000;
  LinkPolicy links = LinkPolicy::kAsFile;
  PathErrors path_errors = PathErrors::kShort;
};

// For SDKs and tool releases: 1 GiB, 50,000 entries, links refused.
ExtractOptions ToolchainExtractOptions();

// Unpacks every entry of the ZIP at `archive` into `dest` (created when
// missing), in the archive's order. Refused, and the extraction ends there:
// an entry whose name leaves `dest` or is absolute or carries a drive, an
// entry that is neither a file, a folder nor a link, a link under
// LinkPolicy::kRefuse, and an archive past either cap. Files get 0755 when
// any execute bit is set, else 0644 (never setuid, setgid or sticky);
// folders 0755. What was unpacked before a failure stays.
Status ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                  const ExtractOptions& options = {});

// The same for a gzip-compressed tar.
Status ExtractTarGz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                    const ExtractOptions& options = {});

enum class Kind { kZip, kTarGz };

// Writes the first regular file of the archive whose last name component is
// `name` (in any sub-folder; the entry names pass the same checks) to
// `dest_file`: first to "<dest_file>.part-*" made exclusively, renamed over
// `dest_file` once whole, mode 0755. Nothing is written when the archive has
// no such file ("archive has no <name>") or fails before it.
Status ExtractExecutable(const std::filesystem::path& archive, Kind kind, const std::string& name,
                         const std::filesystem::path& dest_file,
                         const ExtractOptions& options = ToolchainExtractOptions());

}  // namespace vantrel::platform::archive
