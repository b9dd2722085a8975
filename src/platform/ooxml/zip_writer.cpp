#include "platform/ooxml/zip_writer.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/fs.h"
#include "platform/ooxml/helpers.h"

namespace vantrel::platform::ooxml {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50, kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr uint16_t kVersion = 20;    // 2.0: deflate
constexpr uint16_t kVersion64 = 45;  // 4.5: ZIP64 fields
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kUtf8Name = 1 << 11, kDescriptor = 1 << 3;
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kOutBuffer = size_t{1} << 18;
// An entry past one block is deflated a block at a time on helper threads
// while the caller makes the rest; each block is primed with the bytes
// before it, so the archive hardly grows (the repeats in a sheet's markup
// lie close together: a few KiB of them prime as well as the whole window,
// at a quarter of the cost). Small blocks keep the wait for the last one
// short; past its first MiB an entry takes larger blocks: priming costs
// less there, and that wait counts for little.
constexpr size_t kBlock = size_t{32} << 10;
constexpr size_t kLargeBlock = size_t{256} << 10;
constexpr size_t kSmallBlocks = 32;
constexpr size_t kWindow = size_t{4} << 10;

void le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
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
  // Its local header holds 64-bit sizes (a copied entry known to be large
  // from the start), or they follow its data in a descriptor.
  bool local64 = false, descriptor = false;
};

// A raw deflate stream, made once and reset for each entry.
struct DeflateStream {
  z_stream z{};
  bool ready = false;
  int level = 0;
  DeflateStream() = default;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (ready) deflateEnd(&z);
  }
  // Ready for a new entry at `level`.
  bool Reset(int lvl) {
    if (!ready) {
      if (deflateInit2(&z, lvl, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
      ready = true;
      level = lvl;
      return true;
    }
    if (deflateReset(&z) != Z_OK) return false;
    if (lvl != level) {
      if (deflateParams(&z, lvl, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      level = lvl;
    }
    return true;
  }
};

namespace {

// One block of an entry: its bytes after `dict` bytes of what came before.
// Every block but the last ends on a byte boundary with no final mark (a
// sync flush), so the blocks' outputs joined make one deflate stream.
struct Block {
  std::string in;
  size_t dict = 0;
  int level = 1;
  bool last = false;
  std::string out;
  uint32_t crc = 0;
  bool ok = false;
  internal::Helpers::Job job;
};

// What one save needs that is costly to make afresh (the compressors' state,
// the output buffer: a few hundred KiB whose pages the kernel would fault in
// each time): kept between saves, one set for the process.
struct Spares {
  std::mutex mu;
  std::unique_ptr<DeflateStream> z;
  std::vector<std::unique_ptr<DeflateStream>> helpers;
  std::vector<std::unique_ptr<Block>> blocks;
  std::string out;
};

Spares& spares() {
  static Spares s;
  return s;
}

constexpr size_t kKeptBuffer = size_t{8} << 20;

void deflateBlock(DeflateStream& s, Block& b) {
  b.ok = false;
  const auto* in = reinterpret_cast<const Bytef*>(b.in.data());
  const size_t n = b.in.size() - b.dict;
  b.crc = static_cast<uint32_t>(crc32_z(0, in + b.dict, n));
  if (!s.Reset(b.level)) return;
  z_stream& z = s.z;
  if (b.dict > 0 && deflateSetDictionary(&z, in, static_cast<uInt>(b.dict)) != Z_OK) return;
  z.next_in = const_cast<Bytef*>(in + b.dict);
  z.avail_in = static_cast<uInt>(n);
  // Room for all of it as a rule: the flush marker needs a few bytes more
  // than the bound.
  b.out.resize(deflateBound(&z, n) + 16);
  size_t made = 0;
  const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(b.out.data() + made);
    z.avail_out = static_cast<uInt>(b.out.size() - made);
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return;
    made = b.out.size() - z.avail_out;
    if (b.last ? rc == Z_STREAM_END : z.avail_out > 0) break;
    b.out.resize(b.out.size() * 2);
  }
  b.out.resize(made);
  b.ok = true;
}

// A compressor for a helper, from the spares, and back.
std::unique_ptr<DeflateStream> takeStream() {
  Spares& sp = spares();
  std::lock_guard<std::mutex> lock(sp.mu);
  if (sp.helpers.empty()) return std::make_unique<DeflateStream>();
  auto s = std::move(sp.helpers.back());
  sp.helpers.pop_back();
  return s;
}

void giveStream(std::unique_ptr<DeflateStream> s) {
  Spares& sp = spares();
  std::lock_guard<std::mutex> lock(sp.mu);
  sp.helpers.push_back(std::move(s));
}

}  // namespace

// The deflate stream of one entry at a time.
struct ZipWriter::Deflater {
  std::unique_ptr<DeflateStream> z;
  std::string out;  // pending output of the file
  int level = 0;
  // The block being filled, those handed out (oldest first) and those done
  // with, kept for their buffers.
  std::unique_ptr<Block> cur;
  std::deque<std::unique_ptr<Block>> busy;
  std::vector<std::unique_ptr<Block>> free;
  size_t blocks = 0;  // of this entry
  internal::Helpers* pool = nullptr;

  std::unique_ptr<Block> take() {
    if (free.empty()) {
      auto b = std::make_unique<Block>();
      b->in.reserve(kWindow + kLargeBlock);
      b->job.run = [blk = b.get()] {
        auto s = takeStream();
        deflateBlock(*s, *blk);
        giveStream(std::move(s));
      };
      return b;
    }
    auto b = std::move(free.back());
    free.pop_back();
    return b;
  }
};

ZipWriter::ZipWriter(int fd, uint64_t zip64From)
    : fd_(fd), zip64From_(std::min(zip64From, kMax32)), deflater_(std::make_unique<Deflater>()) {
  Deflater& d = *deflater_;
  Spares& s = spares();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    d.z = std::move(s.z);
    d.out.swap(s.out);
    d.free.swap(s.blocks);
  }
  if (!d.z) d.z = std::make_unique<DeflateStream>();
  d.out.clear();
  d.out.reserve(kOutBuffer + (size_t{1} << 16));
}

ZipWriter::~ZipWriter() {
  Deflater& d = *deflater_;
  // No helper may still hold a block.
  for (auto& b : d.busy) d.pool->Wait(&b->job);
  Spares& s = spares();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.z) s.z = std::move(d.z);
  // The blocks of one save at most: their number has a bound.
  if (d.cur) d.free.push_back(std::move(d.cur));
  for (auto& b : d.busy) d.free.push_back(std::move(b));
  if (d.free.size() > s.blocks.size()) d.free.swap(s.blocks);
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

Status ZipWriter::begin(std::string_view name, uint16_t method, std::time_t mtime,
                        const RawEntry* raw) {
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
  e.local64 = raw && (raw->size >= zip64From_ || raw->compressedSize >= zip64From_);
  // Sizes and checksum are filled in once the data is through, except for a
  // large copied entry, whose header says all at once.
  std::string h;
  le32(h, kLocalSig);
  le16(h, e.local64 ? kVersion64 : kVersion);
  le16(h, e.flags);
  le16(h, e.method);
  le16(h, e.time);
  le16(h, e.date);
  le32(h, e.local64 ? raw->crc : 0);
  le32(h, e.local64 ? static_cast<uint32_t>(kMax32) : 0);
  le32(h, e.local64 ? static_cast<uint32_t>(kMax32) : 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, e.local64 ? 20 : 0);
  h.append(name);
  if (e.local64) {
    le16(h, kZip64Extra);
    le16(h, 16);
    le64(h, raw->size);
    le64(h, raw->compressedSize);
  }
  entries_.push_back(std::move(e));
  open_ = true;
  return put(h);
}

Status ZipWriter::patchHeader() {
  Entry& e = entries_.back();
  if (e.local64) return {};
  std::string h;
  uint64_t at = e.offset + 14;
  if (e.compressed >= zip64From_ || e.size >= zip64From_) {
    // The header has no room for 64-bit sizes: they follow the data in a
    // descriptor, and the header says so (its checksum and sizes then 0).
    e.descriptor = true;
    e.flags |= kDescriptor;
    std::string d;
    le32(d, kDescriptorSig);
    le32(d, e.crc);
    le64(d, e.compressed);
    le64(d, e.size);
    TRY(put(d));
    at = e.offset + 4;
    le16(h, kVersion64);
    le16(h, e.flags);
    le16(h, e.method);
    le16(h, e.time);
    le16(h, e.date);
    le32(h, 0);
    le32(h, 0);
    le32(h, 0);
  } else {
    le32(h, e.crc);
    le32(h, static_cast<uint32_t>(e.compressed));
    le32(h, static_cast<uint32_t>(e.size));
  }
  std::string& out = deflater_->out;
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
  d.level = level < 0 || level > 9 ? Z_DEFAULT_COMPRESSION : level;
  d.blocks = 0;
  if (!d.cur) d.cur = d.take();
  d.cur->in.clear();
  d.cur->dict = 0;
  return {};
}

Status ZipWriter::deflateSome(std::string_view data, bool last) {
  z_stream& z = deflater_->z->z;
  Entry& e = entries_.back();
  uint8_t buf[1 << 16];
  size_t left = data.size();
  const char* next = data.data();
  do {
    const uInt step = static_cast<uInt>(std::min<size_t>(left, size_t{1} << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    z.avail_in = step;
    next += step;
    left -= step;
    const int flush = last && left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail("zip: deflate failed");
      const size_t made = sizeof buf - z.avail_out;
      e.compressed += made;
      TRY(put(std::string_view(reinterpret_cast<const char*>(buf), made)));
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  return {};
}

Status ZipWriter::sendBlock(bool last) {
  Deflater& d = *deflater_;
  if (!d.pool) d.pool = &internal::Helpers::Shared();
  // A few blocks in flight at most: the oldest goes out first.
  while (d.busy.size() > d.pool->Count() + 1) TRY(emitOldest());
  std::unique_ptr<Block> next;
  if (!last) {
    next = d.take();
    const std::string& in = d.cur->in;
    next->in.assign(in, in.size() - std::min(in.size(), kWindow));
    next->dict = next->in.size();
  }
  d.cur->level = d.level;
  d.cur->last = last;
  d.pool->Submit(&d.cur->job);
  d.busy.push_back(std::move(d.cur));
  d.cur = std::move(next);
  ++d.blocks;
  return {};
}

Status ZipWriter::emitOldest() {
  Deflater& d = *deflater_;
  std::unique_ptr<Block> b = std::move(d.busy.front());
  d.busy.pop_front();
  d.pool->Wait(&b->job);
  Status st;
  if (b->ok && !b->job.failed) {
    Entry& e = entries_.back();
    e.crc = static_cast<uint32_t>(
        crc32_combine(e.crc, b->crc, static_cast<z_off_t>(b->in.size() - b->dict)));
    e.compressed += b->out.size();
    st = put(b->out);
  } else {
    st = Fail("zip: deflate failed");
  }
  d.free.push_back(std::move(b));
  return st;
}

Status ZipWriter::Write(std::string_view data) {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  Entry& e = entries_.back();
  e.size += data.size();
  if (e.method == 0) {
    e.crc = static_cast<uint32_t>(
        crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    e.compressed += data.size();
    return put(data);
  }
  Deflater& d = *deflater_;
  while (!data.empty()) {
    std::string& in = d.cur->in;
    const size_t block = d.blocks < kSmallBlocks ? kBlock : kLargeBlock;
    const size_t n = std::min(block - (in.size() - d.cur->dict), data.size());
    in.append(data.substr(0, n));
    data.remove_prefix(n);
    if (in.size() - d.cur->dict == block) TRY(sendBlock(false));
  }
  return {};
}

Status ZipWriter::End() {
  if (!open_ || raw_) return Fail("zip: no entry is open");
  Entry& e = entries_.back();
  if (e.method != 0) {
    Deflater& d = *deflater_;
    if (d.blocks == 0) {
      // Within one block: deflated here, as one piece.
      const std::string& in = d.cur->in;
      e.crc =
          static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), in.size()));
      if (!d.z->Reset(d.level)) return Fail("zip: deflate could not start");
      TRY(deflateSome(in, true));
    } else {
      TRY(sendBlock(true));
      while (!d.busy.empty()) TRY(emitOldest());
    }
  }
  open_ = false;
  return patchHeader();
}

Status ZipWriter::BeginRaw(std::string_view name, const RawEntry& entry) {
  TRY(begin(name, entry.method, entry.mtime, &entry));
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
    // What passes the 32-bit fields goes into a ZIP64 extra field, in the
    // order the format fixes; the field itself then reads all ones.
    const bool sizes64 = e.local64 || e.descriptor;
    const bool offset64 = e.offset >= zip64From_;
    std::string extra;
    if (sizes64 || offset64) {
      le16(extra, kZip64Extra);
      le16(extra, static_cast<uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
      if (sizes64) {
        le64(extra, e.size);
        le64(extra, e.compressed);
      }
      if (offset64) le64(extra, e.offset);
    }
    const uint16_t version = extra.empty() ? kVersion : kVersion64;
    le32(cd, kCentralSig);
    le16(cd, version | (3 << 8));  // made by: Unix
    le16(cd, version);
    le16(cd, e.flags);
    le16(cd, e.method);
    le16(cd, e.time);
    le16(cd, e.date);
    le32(cd, e.crc);
    le32(cd, sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.compressed));
    le32(cd, sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.size));
    le16(cd, static_cast<uint16_t>(e.name.size()));
    le16(cd, static_cast<uint16_t>(extra.size()));
    le16(cd, 0);  // comment
    le16(cd, 0);  // disk
    le16(cd, 0);  // internal attributes
    le32(cd, 0100644u << 16);
    le32(cd, offset64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.offset));
    cd.append(e.name);
    cd.append(extra);
  }
  const uint64_t cdSize = cd.size();
  if (entries_.size() > 0xffff) return Fail("zip: the archive has too many entries");
  // A directory that starts or ends past the 32-bit offsets is found through
  // the ZIP64 end record and its locator, before the plain end record.
  const bool end64 = start >= zip64From_ || start + cdSize >= zip64From_;
  if (end64) {
    const uint64_t at = start + cdSize;
    le32(cd, kEnd64Sig);
    le64(cd, 44);  // the record's size after this field
    le16(cd, kVersion64 | (3 << 8));
    le16(cd, kVersion64);
    le32(cd, 0);
    le32(cd, 0);
    le64(cd, entries_.size());
    le64(cd, entries_.size());
    le64(cd, cdSize);
    le64(cd, start);
    le32(cd, kLocator64Sig);
    le32(cd, 0);
    le64(cd, at);
    le32(cd, 1);
  }
  le32(cd, kEndSig);
  le16(cd, 0);
  le16(cd, 0);
  le16(cd, static_cast<uint16_t>(entries_.size()));
  le16(cd, static_cast<uint16_t>(entries_.size()));
  le32(cd, cdSize >= zip64From_ ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(cdSize));
  le32(cd, end64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(start));
  le16(cd, 0);
  TRY(put(cd));
  std::string& out = deflater_->out;
  if (!out.empty() && !fs::WriteAll(fd_, out)) return Fail(ioError("write"));
  out.clear();
  return {};
}

}  // namespace vantrel::platform::ooxml
