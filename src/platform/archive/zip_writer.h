#pragma once

// A ZIP (Deflate) written as it goes into a sink: nothing is staged in memory
// or on disk, so a folder of any size streams in constant memory.

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace vantrel::platform::archive {

class ZipStreamWriter {
 public:
  // Receives the archive's bytes in order; false stops the archive (the
  // reader went away) and every later call fails.
  using Sink = std::function<bool(std::string_view bytes)>;

  explicit ZipStreamWriter(Sink sink);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // `name` is the entry's path inside the archive ('/'-separated, relative).
  // The file's bytes are read in blocks while they are written.
  Status AddFile(std::string_view name, const std::filesystem::path& source, std::time_t mtime);
  Status AddBytes(std::string_view name, std::string_view bytes, std::time_t mtime);
  Status AddDirectory(std::string_view name, std::time_t mtime);
  // Writes the central directory. Without it the archive is incomplete.
  Status Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform::archive
