#include "platform/ooxml/zip_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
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
// An entry up to this size is deflated whole, in one call (several times
// faster than deflating piece by piece); a larger one streams through zlib.
constexpr size_t kWholeEntry = size_t{4} << 20;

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

struct ZipWriter::Deflater {
  z_stream z{};
  bool on = false;  // streaming through zlib
  int level = 0;
  std::string whole;  // an entry's data while it may still be deflated whole
  std::string out;    // pending output of the file
  ~Deflater() {
    if (on) deflateEnd(&z);
  }
};

namespace {

// What one save needs that is costly to make afresh (a compressor's tables,
// buffers of a few hundred KiB, whose pages the kernel would fault in each
// time): kept between saves, one set for the process.
struct Spares {
  std::mutex mu;
  std::map<int, libdeflate_compressor*> compressors;
  std::string whole, out;
  ~Spares() {
    for (auto& [level, c] : compressors) libdeflate_free_compressor(c);
  }
};

Spares& spares() {
  static Spares s;
  return s;
}

constexpr size_t kKeptBuffer = size_t{8} << 20;

libdeflate_compressor* takeCompressor(int level) {
  Spares& s = spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto it = s.compressors.find(level); it != s.compressors.end() && it->second) {
      libdeflate_compressor* c = it->second;
      it->second = nullptr;
      return c;
    }
  }
  return libdeflate_alloc_compressor(level);
}

void giveCompressor(int level, libdeflate_compressor* c) {
  Spares& s = spares();
  std::lock_guard<std::mutex> lock(s.mu);
  libdeflate_compressor*& slot = s.compressors[level];
  if (slot) {
    libdeflate_free_compressor(c);
  } else {
    slot = c;
  }
}

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd), deflater_(std::make_unique<Deflater>()) {
  Spares& s = spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    deflater_->whole.swap(s.whole);
    deflater_->out.swap(s.out);
  }
  deflater_->whole.clear();
  deflater_->out.clear();
  deflater_->out.reserve(kOutBuffer + (size_t{1} << 16));
}

ZipWriter::~ZipWriter() {
  Spares& s = spares();
  std::lock_guard<std::mutex> lock(s.mu);
  if (deflater_->whole.capacity() <= kKeptBuffer &&
      deflater_->whole.capacity() > s.whole.capacity()) {
    deflater_->whole.swap(s.whole);
  }
  if (deflater_->out.capacity() <= kKeptBuffer && deflater_->out.capacity() > s.out.capacity()) {
    deflater_->out.swap(s.out);
  }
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
  Deflater& d = *deflater_;
  if (d.on) deflateEnd(&d.z);
  d.on = false;
  d.level = level;
  d.whole.clear();
  return {};
}

Status ZipWriter::deflateSome(std::string_view data, int flush) {
  Deflater& d = *deflater_;
  Entry& e = entries_.back();
  char buf[1 << 16];
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  int rc = Z_OK;
  do {
    const uInt step = static_cast<uInt>(std::min<size_t>(left, size_t{1} << 30));
    d.z.avail_in = step;
    left -= step;
    const int mode = left == 0 ? flush : Z_NO_FLUSH;
    do {
      d.z.next_out = reinterpret_cast<Bytef*>(buf);
      d.z.avail_out = sizeof buf;
      rc = deflate(&d.z, mode);
      if (rc == Z_STREAM_ERROR) return Fail("zip: deflate failed");
      const size_t made = sizeof buf - d.z.avail_out;
      e.compressed += made;
      TRY(put(std::string_view(buf, made)));
    } while (d.z.avail_in > 0 || d.z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  return {};
}

Status ZipWriter::Write(std::string_view data) {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  Entry& e = entries_.back();
  e.size += data.size();
  e.crc = libdeflate_crc32(e.crc, data.data(), data.size());
  if (e.method == 0) {
    e.compressed += data.size();
    return put(data);
  }
  Deflater& d = *deflater_;
  if (!d.on && d.whole.size() + data.size() <= kWholeEntry) {
    d.whole.append(data);
    return {};
  }
  if (!d.on) {
    d.z = z_stream{};
    d.on = deflateInit2(&d.z, d.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!d.on) return Fail("zip: deflate does not start");
    std::string held = std::move(d.whole);
    d.whole.clear();
    TRY(deflateSome(held, Z_NO_FLUSH));
  }
  return deflateSome(data, Z_NO_FLUSH);
}

Status ZipWriter::End() {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  Entry& e = entries_.back();
  Deflater& d = *deflater_;
  if (e.method != 0 && d.on) {
    TRY(deflateSome({}, Z_FINISH));
    deflateEnd(&d.z);
    d.on = false;
  } else if (e.method != 0) {
    const int level = d.level < 0 ? 6 : d.level;
    libdeflate_compressor* c = takeCompressor(level);
    if (!c) return Fail("zip: deflate does not start");
    // Deflated straight into the pending output.
    const size_t bound = libdeflate_deflate_compress_bound(c, d.whole.size());
    std::string& out = d.out;
    const size_t at = out.size();
    out.resize(at + bound);
    const size_t n =
        libdeflate_deflate_compress(c, d.whole.data(), d.whole.size(), out.data() + at, bound);
    giveCompressor(level, c);
    out.resize(at + n);
    if (n == 0) return Fail("zip: deflate failed");
    e.compressed += n;
    offset_ += n;
    if (out.size() >= kOutBuffer) {
      if (!fs::WriteAll(fd_, out)) return Fail(ioError("write"));
      out.clear();
    }
    d.whole.clear();
  }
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
