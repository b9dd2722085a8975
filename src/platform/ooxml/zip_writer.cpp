#include "platform/ooxml/zip_writer.h"

#include <fmt/format.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include "common/fs.h"

namespace vantrel::platform::ooxml {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint16_t kVersion = 20;  // 2.0: deflate
constexpr uint16_t kUtf8Name = 1 << 11;
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kOutBuffer = size_t{1} << 18;

void le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The MS-DOS time and date of a moment, in local time as ZIP tools read them.
std::pair<uint16_t, uint16_t> dosTime(std::time_t t) {
  std::tm tm{};
  if (t <= 0 || !::localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
  const auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date =
      static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

Error ioError(std::string_view what) {
  return Error(fmt::format("zip: {}: {}", what, std::strerror(errno)));
}

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  uint16_t flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, size = 0, offset = 0;
};

// The deflate stream of one entry at a time (ISA-L: several times faster
// than zlib at the fastest levels, which large sheets take).
struct ZipWriter::Deflater {
  std::unique_ptr<isal_zstream> z;
  std::unique_ptr<uint8_t[]> levelBuf;
  uint32_t levelBufSize = 0;
  std::string out;  // pending output of the file
};

namespace {

// What one save needs that is costly to make afresh (the compressor's state
// and level buffer, the output buffer: a few hundred KiB whose pages the
// kernel would fault in each time): kept between saves, one set for the
// process.
struct Spares {
  std::mutex mu;
  std::unique_ptr<isal_zstream> z;
  std::unique_ptr<uint8_t[]> levelBuf;
  std::string out;
};

Spares& spares() {
  static Spares s;
  return s;
}

constexpr size_t kKeptBuffer = size_t{8} << 20;
// The largest level buffer any level used here needs.
constexpr uint32_t kLevelBuf = std::max(ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL3_DEFAULT);

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd), deflater_(std::make_unique<Deflater>()) {
  Deflater& d = *deflater_;
  Spares& s = spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    d.z = std::move(s.z);
    d.levelBuf = std::move(s.levelBuf);
    d.out.swap(s.out);
  }
  if (!d.z) d.z = std::make_unique<isal_zstream>();
  if (!d.levelBuf) d.levelBuf.reset(new uint8_t[kLevelBuf]);
  d.levelBufSize = kLevelBuf;
  d.out.clear();
  d.out.reserve(kOutBuffer + (size_t{1} << 16));
}

ZipWriter::~ZipWriter() {
  Deflater& d = *deflater_;
  Spares& s = spares();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.z) s.z = std::move(d.z);
  if (!s.levelBuf) s.levelBuf = std::move(d.levelBuf);
  if (d.out.capacity() <= kKeptBuffer && d.out.capacity() > s.out.capacity()) d.out.swap(s.out);
}

// Output is gathered and written in large pieces.
Status ZipWriter::put(std::string_view data) {
  std::string& out = deflater_->out;
  out.append(data);
  offset_ += data.size();
  if (out.size() >= kOutBuffer) {
    if (!fs::WriteAll(fd_, out)) return Fail(ioError("write"));
    out.clear();
  }
  return {};
}

Status ZipWriter::begin(std::string_view name, uint16_t method, std::time_t mtime) {
  if (open_) return Fail("zip: an entry is still open");
  if (name.size() > 0xffff || entries_.size() >= 0xffff) {
    return Fail("zip: the archive has too many entries or too long a name");
  }
  Entry e;
  e.name = std::string(name);
  e.method = method;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) e.flags |= kUtf8Name;
  }
  std::tie(e.time, e.date) = dosTime(mtime);
  e.offset = offset_;
  // Sizes and checksum are filled in once the data is through.
  std::string h;
  le32(h, kLocalSig);
  le16(h, kVersion);
  le16(h, e.flags);
  le16(h, e.method);
  le16(h, e.time);
  le16(h, e.date);
  le32(h, 0);
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h.append(name);
  entries_.push_back(std::move(e));
  open_ = true;
  return put(h);
}

Status ZipWriter::patchHeader() {
  Entry& e = entries_.back();
  if (e.compressed >= kMax32 || e.size >= kMax32 || offset_ >= kMax32) {
    return Fail(fmt::format("zip: entry {} is too large for the archive", e.name));
  }
  std::string h;
  le32(h, e.crc);
  le32(h, static_cast<uint32_t>(e.compressed));
  le32(h, static_cast<uint32_t>(e.size));
  std::string& out = deflater_->out;
  const uint64_t at = e.offset + 14;
  const uint64_t buffered = offset_ - out.size();
  if (at >= buffered) {
    std::memcpy(out.data() + (at - buffered), h.data(), h.size());
    return {};
  }
  // The header already went out; the pending data must not overtake it.
  if (!fs::WriteAll(fd_, out)) return Fail(ioError("write"));
  out.clear();
  if (::pwrite(fd_, h.data(), h.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(h.size())) {
    return Fail(ioError("write"));
  }
  return {};
}

Status ZipWriter::Begin(std::string_view name, int level, std::time_t mtime) {
  TRY(begin(name, level == 0 ? 0 : 8, mtime));
  raw_ = false;
  if (level != 0) {
    Deflater& d = *deflater_;
    isal_deflate_init(d.z.get());
    // Levels 1 to 3 of ISA-L: the quick ones for the quick zlib levels.
    d.z->level = level < 0 || level > 3 ? 3 : static_cast<uint32_t>(level);
    d.z->level_buf = d.levelBuf.get();
    d.z->level_buf_size = d.levelBufSize;
    d.z->end_of_stream = 0;
    d.z->flush = NO_FLUSH;
    d.z->gzip_flag = IGZIP_DEFLATE;
  }
  return {};
}

Status ZipWriter::deflateSome(std::string_view data, bool last) {
  Deflater& d = *deflater_;
  isal_zstream& z = *d.z;
  Entry& e = entries_.back();
  uint8_t buf[1 << 16];
  size_t left = data.size();
  const char* next = data.data();
  do {
    const uint32_t step = static_cast<uint32_t>(std::min<size_t>(left, size_t{1} << 30));
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(next));
    z.avail_in = step;
    next += step;
    left -= step;
    z.end_of_stream = last && left == 0 ? 1 : 0;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      if (isal_deflate(&z) != COMP_OK) return Fail("zip: deflate failed");
      const size_t made = sizeof buf - z.avail_out;
      e.compressed += made;
      TRY(put(std::string_view(reinterpret_cast<const char*>(buf), made)));
    } while (z.avail_in > 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
  } while (left > 0);
  return {};
}

Status ZipWriter::Write(std::string_view data) {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  Entry& e = entries_.back();
  e.size += data.size();
  e.crc = crc32_gzip_refl(e.crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (e.method == 0) {
    e.compressed += data.size();
    return put(data);
  }
  return data.empty() ? Status{} : deflateSome(data, false);
}

Status ZipWriter::End() {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  if (entries_.back().method != 0) TRY(deflateSome({}, true));
  open_ = false;
  return patchHeader();
}

Status ZipWriter::BeginRaw(std::string_view name, const RawEntry& entry) {
  TRY(begin(name, entry.method, entry.mtime));
  raw_ = true;
  Entry& e = entries_.back();
  e.crc = entry.crc;
  e.size = entry.size;
  rawLeft_ = entry.compressedSize;
  return {};
}

Status ZipWriter::WriteRaw(std::string_view data) {
  if (!open_ || !raw_) return Fail("zip: no entry is open");
  if (data.size() > rawLeft_) return Fail("zip: more compressed data than the entry holds");
  rawLeft_ -= data.size();
  entries_.back().compressed += data.size();
  return put(data);
}

Status ZipWriter::EndRaw() {
  if (!open_ || !raw_) return Fail("zip: no entry is open");
  if (rawLeft_ != 0) return Fail("zip: the compressed data ended early");
  open_ = false;
  return patchHeader();
}

Status ZipWriter::Finish() {
  if (open_) return Fail("zip: an entry is still open");
  const uint64_t start = offset_;
  std::string cd;
  for (const Entry& e : entries_) {
    le32(cd, kCentralSig);
    le16(cd, kVersion | (3 << 8));  // made by: Unix
    le16(cd, kVersion);
    le16(cd, e.flags);
    le16(cd, e.method);
    le16(cd, e.time);
    le16(cd, e.date);
    le32(cd, e.crc);
    le32(cd, static_cast<uint32_t>(e.compressed));
    le32(cd, static_cast<uint32_t>(e.size));
    le16(cd, static_cast<uint16_t>(e.name.size()));
    le16(cd, 0);  // extra
    le16(cd, 0);  // comment
    le16(cd, 0);  // disk
    le16(cd, 0);  // internal attributes
    le32(cd, 0100644u << 16);
    le32(cd, static_cast<uint32_t>(e.offset));
    cd.append(e.name);
  }
  const uint64_t cdSize = cd.size();
  if (start + cdSize >= kMax32) return Fail("zip: the archive is too large");
  le32(cd, kEndSig);
  le16(cd, 0);
  le16(cd, 0);
  le16(cd, static_cast<uint16_t>(entries_.size()));
  le16(cd, static_cast<uint16_t>(entries_.size()));
  le32(cd, static_cast<uint32_t>(cdSize));
  le32(cd, static_cast<uint32_t>(start));
  le16(cd, 0);
  TRY(put(cd));
  std::string& out = deflater_->out;
  if (!out.empty() && !fs::WriteAll(fd_, out)) return Fail(ioError("write"));
  out.clear();
  return {};
}

}  // namespace vantrel::platform::ooxml
