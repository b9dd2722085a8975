// Writes a ZIP archive straight into a file as its entries arrive: an entry
// is deflated piece by piece as it is written (a large one a block at a time
// on helper threads), or copied as already compressed bytes, so no entry and
// no archive is ever held whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::ooxml {

class ZipWriter {
 public:
  // Writes to the open descriptor fd from its start; the caller keeps it.
  // Sizes and offsets from zip64From on are written in their 64-bit forms
  // (tests lower it to see those forms without writing 4 GiB).
  explicit ZipWriter(int fd, uint64_t zip64From = 0xffffffffu);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry whose bytes follow through Write, deflated at zlib's level (0
  // stores, 1 the fastest, 9 the smallest; outside 0-9 zlib's default, 6).
  Status Begin(std::string_view name, int level, std::time_t mtime);
  Status Write(std::string_view data);
  Status End();

  // An entry whose compressed bytes follow through WriteRaw as they are,
  // with what its old central directory said of them.
  struct RawEntry {
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0, size = 0;
    std::time_t mtime = 0;
  };
  Status BeginRaw(std::string_view name, const RawEntry& entry);
  Status WriteRaw(std::string_view data);
  Status EndRaw();

  // The central directory; the archive is then complete.
  Status Finish();

 private:
  struct Entry;
  struct Deflater;
  Status put(std::string_view data);
  Status begin(std::string_view name, uint16_t method, std::time_t mtime,
               const RawEntry* raw = nullptr);
  Status patchHeader();
  Status deflateSome(std::string_view data, bool last);
  Status sendBlock(bool last);
  Status emitOldest();

  int fd_;
  uint64_t zip64From_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> deflater_;
  bool open_ = false, raw_ = false;
  uint64_t rawLeft_ = 0;
};

}  // namespace vantrel::platform::ooxml
