#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/glob/glob.h"
#include "tools/file/file.h"
#include "tools/file/internal.h"
#include "tools/mdiff/apply.h"
#include "tools/mdiff/diff.h"

namespace vantrel::tools::file {

namespace agentkit = vantrel::platform::agentkit;

namespace {

// Bytes from the most to the least common in code and text; others count
// as rarest.
constexpr std::string_view kCommonBytes =
    " etaoinsrlcdhu\npmf_ygbw(),.;=\tvkx-TSEARCINOLD*/>\"'<{}:0[]1&P2#FM!3|+";

// A byte's place in kCommonBytes: the higher, the rarer.
size_t byteRank(char c) {
  const size_t at = kCommonBytes.find(c);
  return at == std::string_view::npos ? kCommonBytes.size() : at;
}

#if defined(__x86_64__) && defined(__SSE2__)
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Finds a fixed text in a buffer. Two of the text's bytes, the rarest in
// source and prose, are looked for 16 or 32 positions at a time, and only
// where both sit at their offsets is the whole text compared: most of the
// buffer is passed over without a call per byte.
class LiteralFinder {
 public:
  LiteralFinder() = default;
  explicit LiteralFinder(std::string needle) : needle_(std::move(needle)) {
    if (needle_.size() < 2) return;
    auto rank = byteRank;
    size_t a = 0, b = 1;
    if (rank(needle_[b]) > rank(needle_[a])) std::swap(a, b);
    for (size_t i = 2; i < needle_.size(); ++i) {
      if (rank(needle_[i]) > rank(needle_[a])) {
        b = a;
        a = i;
      } else if (rank(needle_[i]) > rank(needle_[b])) {
        b = i;
      }
    }
    first_ = std::min(a, b);
    second_ = std::max(a, b);
  }

  // Offset of the first occurrence at or after pos, npos when none.
  size_t find(std::string_view data, size_t pos) const {
    const size_t n = needle_.size();
    if (pos > data.size() || data.size() - pos < n) return std::string_view::npos;
#if defined(__x86_64__) && defined(__SSE2__)
    if (n >= 2) {
      probeResult r = haveAvx2() ? probe32(data, pos) : probe16(data, pos);
      if (r.found) return r.at;
      pos = r.at;
      if (data.size() - pos < n) return std::string_view::npos;
    }
#endif
    const void* hit = ::memmem(data.data() + pos, data.size() - pos, needle_.data(), n);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data())
               : std::string_view::npos;
  }

 private:
#if defined(__x86_64__) && defined(__SSE2__)
  // A hit, or where the blocks ended with none (the rest is left).
  struct probeResult {
    bool found;
    size_t at;
  };

  // Candidate starts in the bits of mask, from p: the first that holds the text.
  probeResult confirm(std::string_view data, const char* p, unsigned mask, bool& past) const {
    const size_t n = needle_.size();
    while (mask != 0) {
      const size_t at = static_cast<size_t>(p - data.data()) + __builtin_ctz(mask);
      if (at + n > data.size()) {
        past = true;
        return {false, 0};
      }
      if (std::memcmp(data.data() + at, needle_.data(), n) == 0) return {true, at};
      mask &= mask - 1;
    }
    return {false, 0};
  }

  probeResult probe16(std::string_view data, size_t pos) const {
    const __m128i b1 = _mm_set1_epi8(needle_[first_]);
    const __m128i b2 = _mm_set1_epi8(needle_[second_]);
    const char* p = data.data() + pos;
    for (; pos + second_ + 16 <= data.size(); pos += 16, p += 16) {
      const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first_));
      const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second_));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(c1, b1), _mm_cmpeq_epi8(c2, b2))));
      if (mask == 0) continue;
      bool past = false;
      probeResult r = confirm(data, p, mask, past);
      if (r.found || past) return {r.found, r.found ? r.at : data.size()};
    }
    return {false, pos};
  }

  __attribute__((target("avx2"))) probeResult probe32(std::string_view data, size_t pos) const {
    const __m256i b1 = _mm256_set1_epi8(needle_[first_]);
    const __m256i b2 = _mm256_set1_epi8(needle_[second_]);
    const char* p = data.data() + pos;
    for (; pos + second_ + 32 <= data.size(); pos += 32, p += 32) {
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first_));
      const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + second_));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(c1, b1), _mm256_cmpeq_epi8(c2, b2))));
      if (mask == 0) continue;
      bool past = false;
      probeResult r = confirm(data, p, mask, past);
      if (r.found || past) return {r.found, r.found ? r.at : data.size()};
    }
    return probe16(data, pos);
  }
#endif

  std::string needle_;
  size_t first_ = 0, second_ = 0;  // offsets of the two probed bytes
};

// Finds a byte of a set in a buffer, 32 bytes at a time where the CPU has
// AVX2: a byte's top bit picks one of two tables, its low four bits a row
// of it, and the three bits between the bit of that row that says whether
// it belongs.
class ByteSetFinder {
 public:
  explicit ByteSetFinder(const std::bitset<256>& set) : set_(set) {
    for (int b = 0; b < 256; ++b) {
      if (set[b]) (b & 0x80 ? high_ : low_)[b & 15] |= static_cast<uint8_t>(1u << ((b >> 4) & 7));
    }
  }

  // Offset of the first byte of the set at or after pos, npos when none.
  size_t find(std::string_view data, size_t pos) const {
#if defined(__x86_64__) && defined(__SSE2__)
    if (haveAvx2()) {
      if (size_t at = find32(data, pos); at != std::string_view::npos) return at;
      pos += (data.size() - std::min(pos, data.size())) / 32 * 32;
    }
#endif
    for (; pos < data.size(); ++pos) {
      if (set_[static_cast<unsigned char>(data[pos])]) return pos;
    }
    return std::string_view::npos;
  }

 private:
#if defined(__x86_64__) && defined(__SSE2__)
  // In the whole 32-byte blocks from pos.
  __attribute__((target("avx2"))) size_t find32(std::string_view data, size_t pos) const {
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low_)));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_)));
    const __m256i bits =
        _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                         32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
    for (; pos + 32 <= data.size(); pos += 32) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data.data() + pos));
      // A shuffle gives 0 for an index whose top bit is set: each table
      // answers for its half of the bytes.
      const __m256i row = _mm256_or_si256(_mm256_shuffle_epi8(low, c),
                                          _mm256_shuffle_epi8(high, _mm256_xor_si256(c, top)));
      const __m256i bit =
          _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
      const __m256i in = _mm256_and_si256(row, bit);
      const auto mask = ~static_cast<unsigned>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(in, _mm256_setzero_si256())));
      if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    }
    return std::string_view::npos;
  }
#endif

  std::bitset<256> set_;
  uint8_t low_[16] = {}, high_[16] = {};  // rows for bytes below 0x80 and from it
};

struct LineMatcher {
  std::string literal;   // the text searched for, or one every match of `re` holds
  LiteralFinder finder;  // of literal
  std::unique_ptr<re2::RE2> re;
  // The same regex searched over a whole file with ^ and $ at line ends and
  // no match across a line feed: one pass finds the next line that may
  // match, which `re` then confirms.
  std::unique_ptr<re2::RE2> whole;
  bool dollar = false;  // the regex has a $
  // Sets of bytes each match holds one of, the rarest first; for a regex
  // without a literal to look for.
  std::vector<ByteSetFinder> needs;

  bool matches(std::string_view line) const {
    if (re) return re2::RE2::PartialMatch(line, *re);
    return line.find(literal) != std::string_view::npos;
  }
  // Offset of the next possible hit at or after pos (a line start), npos
  // when none; lets a search skip lines that cannot match. `per_line` asks
  // for every line (a file with CRs, whose lines drop them before matching).
  size_t nextCandidate(std::string_view data, size_t pos, bool per_line) const {
    if (pos >= data.size()) return std::string_view::npos;
    if (re && literal.empty()) {
      // A matching line holds a byte of each set: none lies before the
      // line where the last of them first turns up, and none is left when
      // a set has no byte left.
      size_t latest = pos;
      for (const auto& f : needs) {
        const size_t at = f.find(data, pos);
        if (at == std::string_view::npos) return at;
        latest = std::max(latest, at);
      }
      if (latest > pos) {
        if (const void* nl = ::memrchr(data.data() + pos, '\n', latest - pos)) {
          pos = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
        }
      }
      if (!whole || per_line) return pos;
      re2::StringPiece hit;
      if (!whole->Match(re2::StringPiece(data.data(), data.size()), pos, data.size(),
                        re2::RE2::UNANCHORED, &hit, 1)) {
        return std::string_view::npos;
      }
      return static_cast<size_t>(hit.data() - data.data());
    }
    return finder.find(data, pos);
  }
};

struct ringEntry {
  int line = 0;
  std::string_view text;
};

std::string contextLine(int n, std::string_view text) { return fmt::format(" {}: {}", n, text); }

// One buffer for all the files of a search: no zero filling, no fresh
// pages per file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;

  // Room for at least want bytes, the first keep of them kept.
  void reserve(size_t want, size_t keep) {
    if (want <= cap) return;
    const size_t grown = std::max(want, std::min<size_t>(cap * 2, kMaxFileSize + 1));
    auto fresh = std::make_unique_for_overwrite<char[]>(grown);
    if (keep > 0) std::memcpy(fresh.get(), data.get(), keep);
    data = std::move(fresh);
    cap = grown;
  }

  // The whole file at fd, whose stat is st; nullopt when it can't be read
  // or is above the limit. Read up to the size st gives, in one call mostly.
  std::optional<std::string_view> read(int fd, const struct stat& st) {
    if (st.st_size > kMaxFileSize) return std::nullopt;
    const size_t known = static_cast<size_t>(st.st_size);
    // One byte more than the size tells a file that grew past it when the
    // size is not known (0, as in /proc).
    reserve(known + 1, 0);
    size_t got = 0;
    while (got < cap) {
      ssize_t n = ::read(fd, data.get() + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (known > 0 && got >= known) break;
    }
    if (got > static_cast<size_t>(kMaxFileSize)) return std::nullopt;
    return std::string_view(data.get(), got);
  }
};

#if defined(__x86_64__) && defined(__SSE2__)
// Line feeds in the whole 32-byte blocks from `from`, which moves past them.
__attribute__((target("avx2"))) size_t countLineFeeds32(const char*& from, const char* to) {
  // Per-byte counts, summed before any can pass 255.
  const __m256i lf = _mm256_set1_epi8('\n');
  size_t n = 0;
  while (to - from >= 32) {
    __m256i counts = _mm256_setzero_si256();
    for (int rounds = 0; rounds < 255 && to - from >= 32; ++rounds, from += 32) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(c, lf));
    }
    const __m256i s = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    n += static_cast<size_t>(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) +
                             _mm256_extract_epi64(s, 2) + _mm256_extract_epi64(s, 3));
  }
  return n;
}
#endif

// Line feeds in [from, to).
size_t countLineFeeds(const char* from, const char* to) {
  size_t n = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  if (haveAvx2()) n += countLineFeeds32(from, to);
  // Per-byte counts, summed before any can pass 255.
  const __m128i lf = _mm_set1_epi8('\n');
  auto sum = [](__m128i counts) {
    const __m128i s = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<size_t>(_mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  };
  __m128i counts = _mm_setzero_si128();
  int rounds = 0;
  for (; to - from >= 16; from += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(c, lf));
    if (++rounds == 255) {
      n += sum(counts);
      counts = _mm_setzero_si128();
      rounds = 0;
    }
  }
  n += sum(counts);
#endif
  for (; from < to; ++from) n += *from == '\n';
  return n;
}

// Without context lines a file is read and searched a block at a time: the
// buffer stays small and in cache however large the file, and a process
// that has just started does not fault in a file's size of fresh pages on
// every thread. Blocks of 32 to 48 KiB measured fastest; the kernel's copy
// into a buffer of megabytes took three times as long.
constexpr size_t kReadBlock = 32 << 10;

// Searches whole lines, no longer than the line limit, from one possible
// hit to the next; the lines between are counted, not visited one by one.
// lines is the count before data and comes back as the count before the
// offset returned, past the last line looked at.
size_t grepLines(std::string_view data, const std::string& shown, const LineMatcher& m, int limit,
                 int& lines, std::vector<GrepMatch>& out) {
  // Only $ tells a line's end apart from the CR before it.
  const bool per_line = m.re && m.literal.empty() && m.dollar &&
                        std::memchr(data.data(), '\r', data.size()) != nullptr;
  // After a final line feed no line starts, though ^ and $ match there.
  const size_t last = data.empty() || data.back() == '\n' ? data.size() : data.size() + 1;
  size_t pos = 0;  // a line start
  int n = lines;   // lines before pos
  for (size_t candidate = m.nextCandidate(data, 0, per_line); candidate < last;
       candidate = m.nextCandidate(data, pos, per_line)) {
    const char* begin = data.data() + pos;
    const char* at = data.data() + candidate;
    const void* before =
        at > begin ? ::memrchr(begin, '\n', static_cast<size_t>(at - begin)) : nullptr;
    const char* start = before ? static_cast<const char*>(before) + 1 : begin;
    n += static_cast<int>(countLineFeeds(begin, start)) + 1;
    const void* nl = std::memchr(at, '\n', data.size() - candidate);
    const char* end = nl ? static_cast<const char*>(nl) : data.data() + data.size();
    std::string_view line(start, static_cast<size_t>(end - start));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = static_cast<size_t>(end - data.data()) + (nl ? 1 : 0);
    if (m.matches(line)) {
      out.push_back({shown, n, std::string(line), {}});
      if (static_cast<int>(out.size()) >= limit) break;
    }
  }
  lines = n;
  return pos;
}

// grepFile without context lines. Each block searched ends at a line feed
// (or the file's end); the unfinished line after it moves to the buffer's
// start and the next read goes behind it. A line longer than the limit
// ends the search there, as it does with context lines.
std::vector<GrepMatch> grepBlocks(int fd, const struct stat& st, const std::string& shown,
                                  const LineMatcher& m, int limit, ReadBuffer& buf) {
  std::vector<GrepMatch> out;
  const size_t known = static_cast<size_t>(st.st_size);
  size_t carry = 0;  // the unfinished line at the buffer's start
  size_t total = 0;  // bytes read
  int lines = 0;     // lines before the buffer's start
  bool end = false;
  while (!end) {
    // A block at most, so that only the first line can be longer than one.
    buf.reserve(carry + kReadBlock, carry);
    ssize_t n = ::read(fd, buf.data.get() + carry, kReadBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    total += static_cast<size_t>(n);
    // A file larger than the limit is not searched, even one that grew.
    if (total > static_cast<size_t>(kMaxFileSize)) return {};
    end = n == 0 || (known > 0 && total >= known);
    const std::string_view data(buf.data.get(), carry + static_cast<size_t>(n));
    const void* first = std::memchr(data.data() + carry, '\n', data.size() - carry);
    const size_t first_len = first ? static_cast<const char*>(first) - data.data() : data.size();
    if (first_len > kMaxLineLength) break;
    size_t searched = data.size();
    if (!end) {
      if (!first) {
        carry = data.size();
        continue;
      }
      searched =
          static_cast<const char*>(::memrchr(data.data(), '\n', data.size())) - data.data() + 1;
    }
    const std::string_view block = data.substr(0, searched);
    const size_t at = grepLines(block, shown, m, limit, lines, out);
    if (static_cast<int>(out.size()) >= limit) break;
    if (end) break;
    lines += static_cast<int>(countLineFeeds(block.data() + at, block.data() + block.size()));
    carry = data.size() - searched;
    std::memmove(buf.data.get(), data.data() + searched, carry);
  }
  return out;
}

std::vector<GrepMatch> grepFile(int fd, const struct stat& st, const std::string& shown,
                                const LineMatcher& m, int context, int limit, ReadBuffer& buf) {
  if (context == 0) return grepBlocks(fd, st, shown, m, limit, buf);
  // Lines around matches need the file whole; most files have none, and
  // are only read in blocks.
  std::vector<GrepMatch> out = grepBlocks(fd, st, shown, m, 1, buf);
  if (out.empty() || ::lseek(fd, 0, SEEK_SET) != 0) return {};
  out.clear();
  auto data_or = buf.read(fd, st);
  if (!data_or) return out;
  const std::string_view data(*data_or);
  // Only $ tells a line's end apart from the CR before it.
  const bool per_line = m.re && m.literal.empty() && m.dollar &&
                        std::memchr(data.data(), '\r', data.size()) != nullptr;

  std::deque<ringEntry> ring;  // the last `context` lines before the current one
  struct Pending {
    size_t index;
    int left;
  };
  std::vector<Pending> pending;  // matches still collecting lines after them
  LineScanner sc(data);
  std::string_view line;
  int n = 0;
  size_t candidate = m.nextCandidate(data, 0, per_line);
  bool done = false;
  while (true) {
    if (pending.empty() && (done || candidate == std::string_view::npos)) break;
    if (!sc.Next(&line)) break;
    ++n;
    for (auto& p : pending) {
      out[p.index].context += (out[p.index].context.empty() ? "" : "\n") + contextLine(n, line);
      --p.left;
    }
    std::erase_if(pending, [](const Pending& p) { return p.left <= 0; });

    bool hit = false;
    if (!done && candidate != std::string_view::npos && candidate < sc.Offset()) {
      hit = m.matches(line);
      candidate = m.nextCandidate(data, sc.Offset(), per_line);
    }
    if (hit) {
      GrepMatch g{shown, n, std::string(line), {}};
      for (const auto& r : ring) {
        g.context += (g.context.empty() ? "" : "\n") + contextLine(r.line, r.text);
      }
      out.push_back(std::move(g));
      if (context > 0) pending.push_back({out.size() - 1, context});
      if (static_cast<int>(out.size()) >= limit) done = true;
    }
    if (context > 0) {
      ring.push_back({n, line});
      if (static_cast<int>(ring.size()) > context) ring.pop_front();
    }
  }
  return out;
}

// Threads that search folders, over all searches at once; each search's own
// thread works beside them.
constexpr unsigned kMaxGrepThreads = 8;
std::atomic<unsigned> grep_helpers{0};

unsigned grepHelperBudget() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kMaxGrepThreads) - 1;
}

// What a folder search needs besides the matcher: which files it takes and
// where links may lead.
struct FolderScope {
  const FileTools& ft;
  const platform::glob::Pattern* include;  // names of the files searched, or all
  stdfs::path fence;                       // a link is followed only to inside it
  bool approved;                           // files with more than one name too
};

// A folder search on several threads: folders are read and files searched
// wherever a thread is free, and the matches are taken in walk order (each
// folder's entries by name, a subfolder's before the entries after it), as
// walkTree visits them. A file is searched for as many matches as were
// still missing when its folder was read; taking them in order trims that
// to what searching one file after another gives. Most files are small, so
// threads take work in batches: a lock per file would cost more than the
// file.
class FolderSearch {
 public:
  FolderSearch(const LineMatcher& m, int context, int limit, FolderScope scope)
      : m_(m), context_(context), limit_(limit), scope_(std::move(scope)) {}
  FolderSearch(const FolderSearch&) = delete;
  FolderSearch& operator=(const FolderSearch&) = delete;
  ~FolderSearch() { stopHelpers(); }

  // The matches in the folder open at fd, whose display path is shown and
  // real path real, in walk order.
  std::vector<GrepMatch> Run(const std::string& shown, const stdfs::path& real, UniqueFd fd) {
    root_ = std::make_unique<Node>();
    root_->folder = true;
    root_->shown = shown;
    root_->real = real;
    root_->fd = std::move(fd);
    folders_.push_back(root_.get());
    take();
    stopHelpers();
    if (failure_) std::rethrow_exception(failure_);
    if (static_cast<int>(out_.size()) > limit_) out_.erase(out_.begin() + limit_, out_.end());
    return std::move(out_);
  }

 private:
  // Entries made and not yet taken, past which only the taking thread reads
  // folders: what waits to be taken stays bounded.
  static constexpr long kInFlight = 4096;
  static constexpr size_t kBatch = 16;

  struct Node {
    bool folder = false;
    std::string shown;            // display path; its last part is the name
    std::shared_ptr<DIR> parent;  // the open folder holding it
    UniqueFd fd;                  // already open (the root, a link's target)
    stdfs::path real;             // a folder's real path, for its links
    int limit = 0;                // a file's matches wanted when it was met
    std::atomic<bool> done{false};
    std::vector<GrepMatch> found;                 // a file's
    std::vector<std::unique_ptr<Node>> children;  // a folder's, in walk order
    bool ends_walk = false;  // a folder that could not be read whole: nothing after it
    std::exception_ptr failure;

    std::string_view name() const {
      size_t slash = shown.rfind('/');
      return std::string_view(shown).substr(slash == std::string::npos ? 0 : slash + 1);
    }
  };

  bool reached() const { return static_cast<int>(out_.size()) >= limit_ || failure_; }

  // Takes the entries depth first, helping while the next is not done.
  void take() {
    struct Frame {
      Node* node;
      size_t next = 0;
    };
    std::vector<Frame> stack{{root_.get()}};
    while (!stack.empty() && !reached()) {
      Frame& f = stack.back();
      Node& n = *f.node;
      if (!n.done.load(std::memory_order_acquire)) {
        help(n);
        continue;
      }
      if (n.failure && !failure_) failure_ = n.failure;
      if (failure_) break;
      if (f.next < n.children.size()) {
        Node& c = *n.children[f.next];
        if (c.folder) {
          ++f.next;
          stack.push_back({&c});
          continue;
        }
        if (!c.done.load(std::memory_order_acquire)) {
          help(c);
          continue;
        }
        if (c.failure && !failure_) failure_ = c.failure;
        for (auto& g : c.found) out_.push_back(std::move(g));
        taken_.store(static_cast<int>(out_.size()), std::memory_order_relaxed);
        n.children[f.next++].reset();
        leave();
        continue;
      }
      const bool ends = n.ends_walk;
      stack.pop_back();
      if (!stack.empty()) stack.back().node->children[stack.back().next - 1].reset();
      leave();
      if (ends) break;
    }
    // What is still waiting can't add to the result.
    stop_.store(true);
  }

  // One entry fewer waits to be taken; helpers held back by the bound go on.
  void leave() {
    if (live_.fetch_sub(1) == kInFlight && idle_.load() > 0) {
      std::lock_guard lock(mu_);
      work_.notify_all();
    }
  }

  // Works on what waits until `want` is done, or waits for it.
  void help(Node& want) {
    std::vector<Node*> batch;
    size_t queued = 0;
    {
      std::unique_lock lock(mu_);
      queued = files_.size() + folders_.size();
      if (queued > 0) {
        batch = takeBatchLocked(2, true);
      } else {
        taker_waits_.store(true);
        done_.wait(lock, [&] { return want.done.load(); });
        taker_waits_.store(false);
        return;
      }
    }
    // A thread more for each entry waiting beyond the first, within the budget.
    if (idle_.load() == 0) {
      for (size_t i = helpers_.size(); i + 1 < queued && startHelper(); ++i) {
      }
    }
    for (Node* j : batch) run(*j, buf_);
  }

  // Some of the waiting entries: a share of them, to leave some for others.
  // A folder goes first when folders may be read.
  std::vector<Node*> takeBatchLocked(size_t share, bool folders) {
    std::vector<Node*> batch;
    if (folders && !folders_.empty()) {
      batch.push_back(folders_.front());
      folders_.pop_front();
    }
    if (files_.empty()) return batch;
    size_t n = std::clamp<size_t>(files_.size() / share, 1, kBatch);
    batch.insert(batch.end(), files_.begin(), files_.begin() + static_cast<ptrdiff_t>(n));
    files_.erase(files_.begin(), files_.begin() + static_cast<ptrdiff_t>(n));
    return batch;
  }

  void run(Node& j, ReadBuffer& buf) {
    if (!stop_.load(std::memory_order_relaxed)) {
      try {
        if (j.folder) {
          readFolder(j);
        } else {
          searchFile(j, buf);
        }
      } catch (...) {
        j.failure = std::current_exception();
      }
    }
    j.fd.reset();
    j.parent.reset();
    j.done.store(true, std::memory_order_release);
    if (taker_waits_.load()) {
      std::lock_guard lock(mu_);
      done_.notify_one();
    }
  }

  void searchFile(Node& j, ReadBuffer& buf) {
    if (!j.fd) {
      j.fd = UniqueFd(::openat(::dirfd(j.parent.get()), std::string(j.name()).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat st;
    // Files with more than one name are skipped unless approved: their
    // other names may lie outside the searched area.
    if (j.fd && ::fstat(j.fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size <= kMaxFileSize && (st.st_nlink <= 1 || scope_.approved)) {
      j.found = grepFile(j.fd.get(), st, j.shown, m_, context_, j.limit, buf);
    }
  }

  // Lists a folder as walkTree does: entries by name, links followed only
  // to files inside the fence; a folder that can't be opened or an entry
  // whose kind can't be told ends the walk there.
  void readFolder(Node& j) {
    UniqueFd fd = std::move(j.fd);
    if (!fd) {
      fd = UniqueFd(::openat(::dirfd(j.parent.get()), std::string(j.name()).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const int raw = fd.release();
    DIR* d = raw < 0 ? nullptr : ::fdopendir(raw);
    if (!d) {
      if (raw >= 0) ::close(raw);
      j.ends_walk = true;
      return;
    }
    std::shared_ptr<DIR> dir(d, ::closedir);
    struct Item {
      std::string name;
      unsigned char type;
    };
    std::vector<Item> items;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' &&
          (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
        continue;
      }
      items.push_back({e->d_name, e->d_type});
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    const int limit = limit_ - taken_.load(std::memory_order_relaxed);
    std::vector<std::unique_ptr<Node>> kids;
    kids.reserve(items.size());
    for (auto& it : items) {
      unsigned char type = it.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          j.ends_walk = true;
          break;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type != DT_DIR && scope_.include && !scope_.include->Match(it.name)) continue;
      auto kid = std::make_unique<Node>();
      kid->shown = detail::joinDisplay(j.shown, it.name);
      if (type == DT_DIR) {
        kid->folder = true;
        kid->parent = dir;
        kid->real = j.real / it.name;
      } else if (type == DT_LNK) {
        std::error_code ec;
        stdfs::path target = stdfs::canonical(j.real / it.name, ec);
        if (ec || !withinDir(scope_.fence, target)) continue;
        auto f = openRegular(scope_.ft, target, O_RDONLY);
        if (!f) continue;
        kid->fd = std::move(f->fd);
      } else {
        kid->parent = dir;
      }
      kid->limit = limit;
      kids.push_back(std::move(kid));
    }
    if (kids.empty()) return;
    // Queued at the front, in order: the work stays near what is taken next.
    {
      std::lock_guard lock(mu_);
      live_.fetch_add(static_cast<long>(kids.size()));
      // Each kind keeps the walk's order: these before what was queued.
      size_t nfolders = 0;
      for (const auto& k : kids) nfolders += k->folder;
      folders_.insert(folders_.begin(), nfolders, nullptr);
      files_.insert(files_.begin(), kids.size() - nfolders, nullptr);
      size_t fo = 0, fi = 0;
      for (const auto& k : kids) (k->folder ? folders_[fo++] : files_[fi++]) = k.get();
    }
    j.children = std::move(kids);
    if (idle_.load() > 0) work_.notify_one();
  }

  // False when no thread more can be had.
  bool startHelper() {
    if (grep_helpers.fetch_add(1) >= grepHelperBudget()) {
      grep_helpers.fetch_sub(1);
      return false;
    }
    try {
      helpers_.emplace_back([this] { helperLoop(); });
    } catch (...) {
      grep_helpers.fetch_sub(1);  // searched with fewer threads
      return false;
    }
    return true;
  }

  void helperLoop() {
    ReadBuffer buf;
    while (true) {
      std::vector<Node*> batch;
      {
        std::unique_lock lock(mu_);
        // Files can always be searched; folders are read while what waits
        // to be taken stays within the bound.
        auto foldersAllowed = [&] { return live_.load() < kInFlight; };
        auto ready = [&] { return !files_.empty() || (!folders_.empty() && foldersAllowed()); };
        if (!ready()) {
          if (closing_) return;
          ++idle_;
          work_.wait(lock, [&] { return closing_ || ready(); });
          --idle_;
          if (closing_) return;
        }
        batch = takeBatchLocked(2, foldersAllowed());
        if (ready() && idle_.load() > 0) work_.notify_one();
      }
      for (Node* j : batch) run(*j, buf);
    }
  }

  void stopHelpers() {
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
    grep_helpers.fetch_sub(static_cast<unsigned>(helpers_.size()));
    helpers_.clear();
  }

  const LineMatcher& m_;
  const int context_;
  const int limit_;
  const FolderScope scope_;
  // The taking thread's own.
  ReadBuffer buf_;
  std::vector<GrepMatch> out_;
  std::exception_ptr failure_;
  std::vector<std::thread> helpers_;
  // Shared with the helpers. The entries live in the tree under root_ until
  // taken; helpers are joined before it goes.
  std::unique_ptr<Node> root_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  // Entries no thread has begun, under mu_.
  std::deque<Node*> files_, folders_;
  bool closing_ = false;  // under mu_
  std::atomic<int> idle_{0};
  std::atomic<long> live_{1};             // entries made and not taken
  std::atomic<int> taken_{0};             // matches taken so far
  std::atomic<bool> taker_waits_{false};  // the taking thread waits for an entry
  std::atomic<bool> stop_{false};
};

}  // namespace

namespace {

// Where the escape at p[i] (a backslash) ends: past what it takes after its
// letter (\x41, \x{263a}, \pL, \p{Greek}, octal digits, \Q...\E).
size_t escapeEnd(std::string_view p, size_t i) {
  if (i + 1 >= p.size()) return p.size();
  const char e = p[i + 1];
  size_t j = i + 2;
  auto braced = [&] {
    const size_t close = p.find('}', j);
    return close == std::string_view::npos ? p.size() : close + 1;
  };
  switch (e) {
    case 'x':
      return j < p.size() && p[j] == '{' ? braced() : std::min(p.size(), j + 2);
    case 'p':
    case 'P':
      return j < p.size() && p[j] == '{' ? braced() : std::min(p.size(), j + 1);
    case 'Q': {
      const size_t close = p.find("\\E", j);
      return close == std::string_view::npos ? p.size() : close + 2;
    }
    default:
      break;
  }
  if (e >= '0' && e <= '7') {
    while (j < p.size() && j < i + 4 && p[j] >= '0' && p[j] <= '7') ++j;
  }
  return j;
}

bool isAsciiPunct(char c) {
  return c > ' ' && c < 0x7f && !std::isalnum(static_cast<unsigned char>(c));
}

std::bitset<256> digitSet() {
  std::bitset<256> set;
  for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// The bracketed class at p[i] ('['): where it ends, past its ']', and the
// bytes it stands for when they can be told (ASCII members and ranges, \d,
// [:digit:], escaped punctuation); none for a negated class or another
// member.
struct classAtom {
  size_t end;
  std::optional<std::bitset<256>> set;
};
classAtom parseClass(std::string_view p, size_t i) {
  size_t j = i + 1;
  bool known = true;
  std::bitset<256> set;
  if (j < p.size() && p[j] == '^') {
    known = false;
    ++j;
  }
  // One member byte at j, moving past it; -1 for another kind of member.
  auto member = [&]() -> int {
    if (p[j] == '\\') {
      const char e = j + 1 < p.size() ? p[j + 1] : 0;
      j = escapeEnd(p, j);
      if (e == 'd') {
        set |= digitSet();
        return -1;
      }
      if (isAsciiPunct(e)) return static_cast<unsigned char>(e);
      known = false;
      return -1;
    }
    const auto c = static_cast<unsigned char>(p[j++]);
    if (c >= 0x80) known = false;
    return c >= 0x80 ? -1 : c;
  };
  for (bool first = true; j < p.size() && (p[j] != ']' || first); first = false) {
    if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return {p.size(), std::nullopt};
      if (p.substr(j, close + 2 - j) == "[:digit:]") {
        set |= digitSet();
      } else {
        known = false;
      }
      j = close + 2;
      continue;
    }
    const int lo = member();
    if (lo < 0) continue;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      const int hi = member();
      if (hi < lo) {
        known = false;
        continue;
      }
      for (int c = lo; c <= hi; ++c) set[c] = true;
      continue;
    }
    set[lo] = true;
  }
  if (j >= p.size()) return {p.size(), std::nullopt};
  return {j + 1, known ? std::optional(set) : std::nullopt};
}

// Where the repeat {n}, {n,} or {n,m} at p[i] ends, npos when the brace
// starts none (it is then a literal brace); zero says whether n is 0.
size_t repeatEnd(std::string_view p, size_t i, bool* zero) {
  size_t j = i + 1;
  const size_t digits = j;
  while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  if (j == digits) return std::string_view::npos;
  *zero = p.substr(digits, j - digits).find_first_not_of('0') == std::string_view::npos;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  }
  return j < p.size() && p[j] == '}' ? j + 1 : std::string_view::npos;
}

}  // namespace

std::vector<std::bitset<256>> requiredByteSets(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos || pattern.find("(?") != std::string_view::npos ||
      pattern.find("\\Q") != std::string_view::npos) {
    return {};
  }
  std::vector<std::bitset<256>> sets;
  int depth = 0;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    std::optional<std::bitset<256>> atom;
    size_t next = i + 1;
    switch (c) {
      case '\\': {
        next = escapeEnd(pattern, i);
        const char e = i + 1 < pattern.size() ? pattern[i + 1] : 0;
        if (e == 'd') {
          atom = digitSet();
        } else if (isAsciiPunct(e)) {
          atom.emplace();
          (*atom)[static_cast<unsigned char>(e)] = true;
        }
        break;
      }
      case '[': {
        classAtom ca = parseClass(pattern, i);
        next = ca.end;
        atom = ca.set;
        break;
      }
      case '(':
      case ')':
        depth += c == '(' ? 1 : -1;
        ++i;
        continue;
      case '*':
      case '+':
      case '?':
        ++i;  // after a group, or making one lazy
        continue;
      case '{': {  // a group's repeat, or a literal brace (left out)
        bool zero = false;
        const size_t end = repeatEnd(pattern, i, &zero);
        i = end == std::string_view::npos ? i + 1 : end;
        continue;
      }
      case '^':
      case '$':
      case '.':
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          atom.emplace();
          (*atom)[static_cast<unsigned char>(c)] = true;
        }
    }
    // What repeats the atom: zero times allowed takes it out.
    bool optional = false, repeated = false;
    if (next < pattern.size()) {
      const char q = pattern[next];
      if (q == '*' || q == '?' || q == '+') {
        optional = q != '+';
        repeated = true;
        ++next;
      } else if (q == '{') {
        if (size_t end = repeatEnd(pattern, next, &optional); end != std::string_view::npos) {
          repeated = true;
          next = end;
        }
      }
      if (repeated && next < pattern.size() && pattern[next] == '?') ++next;  // lazy
    }
    if (depth == 0 && atom && !optional &&
        std::find(sets.begin(), sets.end(), *atom) == sets.end()) {
      sets.push_back(*atom);
    }
    i = next;
  }
  // The rarest first, by the bytes' places among the common ones.
  auto weight = [](const std::bitset<256>& set) {
    size_t w = 0;
    for (int b = 0; b < 256; ++b) {
      if (set[b]) w += kCommonBytes.size() + 1 - byteRank(static_cast<char>(b));
    }
    return w;
  };
  std::stable_sort(sets.begin(), sets.end(),
                   [&](const auto& a, const auto& b) { return weight(a) < weight(b); });
  if (sets.size() > 3) sets.resize(3);
  return sets;
}

std::string requiredLiteral(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos || pattern.find("(?") != std::string_view::npos) {
    return "";
  }
  // Of the runs every match holds, the one fewest lines hold filters best:
  // one of 3 bytes or more (shorter ones are not used to filter), then the
  // one whose rarest byte is rarest (letters and spaces fill most lines:
  // "struct " is on nearly every line of C, "_ops {" is not), then the
  // longest; the first on a tie.
  auto commonness = [](unsigned char c) {
    if (c == ' ' || (c >= 'a' && c <= 'z')) return 2;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return 1;
    return 0;
  };
  auto rank = [&](const std::string& r) {
    int rarest = 2;
    for (unsigned char c : r) rarest = std::min(rarest, commonness(c));
    return std::make_tuple(r.size() >= 3, -rarest, r.size());
  };
  std::string best, run;
  auto endRun = [&] {
    if (!run.empty() && (best.empty() || rank(run) > rank(best))) best = run;
    run.clear();
  };
  // A quantifier that allows zero takes the character before it out.
  auto dropLast = [&] {
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i >= pattern.size()) return "";
      char e = pattern[i];
      if (depth == 0 && !std::isalnum(static_cast<unsigned char>(e))) {
        run += e;
      } else {
        // A class (\d, \w...), an anchor or a code, with what it takes.
        if (e == 'Q') return "";
        endRun();
        i = escapeEnd(pattern, i - 1) - 1;
      }
      continue;
    }
    if (c == '[') {
      endRun();
      i = parseClass(pattern, i).end - 1;
      continue;
    }
    if (c == '(') {
      endRun();
      ++depth;
      continue;
    }
    if (c == ')') {
      endRun();
      --depth;
      continue;
    }
    if (depth > 0) continue;
    switch (c) {
      case '*':
      case '?':
      case '{':
        dropLast();
        endRun();
        if (c == '{') {
          while (i < pattern.size() && pattern[i] != '}') ++i;
        }
        break;
      case '+':
      case '.':
      case '^':
      case '$':
        endRun();
        break;
      default:
        run += c;
    }
  }
  endRun();
  return best;
}

agentkit::ToolReply<GrepResponse> FileTools::Grep(const Context& ctx,
                                                  const GrepRequest& req) const {
  TRY(agentkit::Require(!req.pattern.empty(), "pattern is required"));
  const std::string path = req.path.empty() ? "." : req.path;
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, path));
  LineMatcher m;
  if (req.use_regex) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    m.re = std::make_unique<re2::RE2>(req.pattern, opts);
    if (!m.re->ok()) return Fail(fmt::format("invalid regex: {}", m.re->error()));
    // Lines without a literal every match needs are not looked at; the
    // shortest literals are left to the regex, which finds them as fast.
    if (std::string lit = requiredLiteral(req.pattern); lit.size() >= 3) {
      m.literal = lit;
      m.finder = LiteralFinder(std::move(lit));
    } else {
      for (const auto& set : requiredByteSets(req.pattern)) m.needs.emplace_back(set);
    }
    // \A and \z mean a line's ends only when lines are matched one by one.
    if (req.pattern.find("\\A") == std::string::npos &&
        req.pattern.find("\\z") == std::string::npos) {
      m.dollar = req.pattern.find('$') != std::string::npos;
      opts.set_never_nl(true);
      m.whole = std::make_unique<re2::RE2>("(?m)" + req.pattern, opts);
      if (!m.whole->ok()) m.whole.reset();
    }
  } else {
    m.literal = req.pattern;
    m.finder = LiteralFinder(req.pattern);
  }
  const int limit = req.max_count > 0 ? req.max_count : kDefaultGrepLimit;
  const int context = std::max(req.context, 0);
  ReadBuffer buf;

  struct stat st;
  if (::stat(rp.real.c_str(), &st) != 0) {
    return tl::unexpected(Error::Wrap("路径不存在", osError("stat", rp.real, errno)));
  }
  GrepResponse resp;
  if (S_ISDIR(st.st_mode)) {
    std::optional<platform::glob::Pattern> include;
    if (!req.include.empty()) {
      ASSIGN_OR_RETURN(include, platform::glob::Pattern::Compile(req.include));
    }
    // Links are searched only when they resolve inside the searched area;
    // files with more than one name are skipped, as their other names may
    // lie outside it (a single file asks instead).
    const stdfs::path fence = rp.secured ? canonicalBase() : rp.real;
    if (auto fd = openResolved(*this, rp.real, O_RDONLY | O_DIRECTORY)) {
      FolderSearch search(m, context, limit,
                          FolderScope{*this, include ? &*include : nullptr, fence, rp.approved});
      resp.matches = search.Run(rp.rel, rp.real, std::move(*fd));
    }
  } else {
    auto f = openRegular(*this, rp.real, O_RDONLY);
    if (f && f->st.st_size <= kMaxFileSize) {
      TRY(requireSingleName(ctx, *this, rp, f->st).map_error(agentkit::CallFailure));
      resp.matches = grepFile(f->fd.get(), f->st, path, m, context, limit, buf);
    }
  }
  resp.total_matches = static_cast<int>(resp.matches.size());
  return resp;
}

namespace {

// Writes `updated` (the line-feed text with [first, first + old_len) replaced
// by `replacement`) with each line's ending as the file had it: breaks before
// and after the edit keep their own, the k-th break of the replacement takes
// the k-th break it replaced, and any further ones that of the line the edit
// ends in. A final carriage return without a line feed is kept too.
std::string withLineEndings(std::string_view original, std::string_view text, size_t first,
                            size_t old_len, std::string_view replacement) {
  std::vector<bool> crlf;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original[i] == '\n') crlf.push_back(i > 0 && original[i - 1] == '\r');
  }
  auto breaks = [](std::string_view s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  };
  const std::string_view prefix = text.substr(0, first);
  const std::string_view suffix = text.substr(first + old_len);
  const size_t before = breaks(prefix);
  const size_t replaced = breaks(text.substr(first, old_len));
  const size_t after = before + replaced;
  const bool fill = after < crlf.size() ? crlf[after] : !crlf.empty() && crlf.back();
  std::string out;
  out.reserve(original.size() + replacement.size());
  auto emit = [&](std::string_view part, auto endingOf) {
    size_t k = 0;
    for (char c : part) {
      if (c == '\n' && endingOf(k++)) out += '\r';
      out += c;
    }
  };
  emit(prefix, [&](size_t k) { return crlf[k]; });
  emit(replacement, [&](size_t k) { return k < replaced ? crlf[before + k] : fill; });
  emit(suffix, [&](size_t k) { return crlf[after + k]; });
  if (!original.empty() && original.back() == '\r') out += '\r';
  return out;
}

std::string joinText(const FileLines& fl) {
  std::string text;
  for (size_t i = 0; i < fl.lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += fl.lines[i];
  }
  if (fl.trailing_newline) text += '\n';
  return text;
}

}  // namespace

agentkit::ToolReply<FileEditResponse> FileTools::FileEdit(const Context& ctx,
                                                          const FileEditRequest& req) const {
  TRY(agentkit::Require(!req.filepath.empty(), "filepath is required"));
  TRY(agentkit::Require(!req.old_string.empty(), "old_string is required"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp).map_error(agentkit::CallFailure));
  ASSIGN_OR_RETURN(ReadText raw, readText(ctx, *this, rp));
  if (!raw.error.empty()) return Fail(fmt::format("读取文件失败: {}", raw.error));
  ASSIGN_OR_RETURN(FileLines fl,
                   splitFileLines(raw.data).map_error(agentkit::WrapError("读取文件失败")));
  const std::string text = joinText(fl);
  const int lines = static_cast<int>(fl.lines.size());
  FileEditResponse resp;
  int count = 0;
  size_t first = std::string::npos;
  for (size_t pos = text.find(req.old_string); pos != std::string::npos;
       pos = text.find(req.old_string, pos + req.old_string.size())) {
    if (count++ == 0) first = pos;
  }
  resp.total_lines = lines;
  if (count == 0) {
    return agentkit::PartialReply(
        std::move(resp),
        Error(fmt::format(
            "未找到匹配文本。请先用 file_read 确认文件内容，确保 old_string 的缩进和空白完全一致 "
            "(文件共 {} 行)",
            lines)));
  }
  if (count > 1) {
    return agentkit::PartialReply(
        std::move(resp),
        Error(fmt::format(
            "找到 {} 处匹配，old_string 不唯一。请包含更多上下文行使其唯一 (文件共 {} 行)", count,
            lines)));
  }
  std::string updated =
      text.substr(0, first) + req.new_string + text.substr(first + req.old_string.size());
  TRY(writeResolved(*this, rp.real,
                    withLineEndings(raw.data, text, first, req.old_string.size(), req.new_string),
                    false)
          .map_error(agentkit::WrapError("写入文件失败")));
  resp.total_lines = countLines(updated);
  resp.message = fmt::format("已编辑 {} ({} 行)", req.filepath, resp.total_lines);
  return resp;
}

namespace {

// The patcher's view of the workspace: confined to it, never asking for
// approval, so a file with a second name (which may lie outside) is refused.
// Texts go both ways as they are on disk; the patcher keeps line endings.
class fsAccessor final : public mdiff::FileAccessor {
 public:
  explicit fsAccessor(const FileTools& ft) : ft_(ft) {}

  Result<std::string> ReadFile(const std::string& path) override {
    auto rel = ft_.workspacePath(path);
    if (!rel) return tl::unexpected(std::move(rel).error());
    const stdfs::path real = ft_.workspaceReal(*rel);
    ASSIGN_OR_RETURN(OpenFile f, openRegular(ft_, real, O_RDONLY));
    if (f.st.st_nlink > 1) {
      return Fail(
          fmt::format("{} has {} hard links, which may lie outside the workspace; use "
                      "file_read and file_write for it",
                      real.string(), static_cast<uint64_t>(f.st.st_nlink)));
    }
    ASSIGN_OR_RETURN(std::string data, readLimited(f.fd.get(), real));
    TRY(splitFileLines(data));  // the line length limit
    return data;
  }
  Status WriteFile(const std::string& path, const std::string& content) override {
    auto rel = ft_.workspacePath(path);
    if (!rel) return tl::unexpected(std::move(rel).error());
    const stdfs::path real = ft_.workspaceReal(*rel);
    TRY(refuseControlFile(real));
    return writeResolved(ft_, real, content, true);
  }
  Status DeleteFile(const std::string& path) override {
    // Removes the entry itself (a link, not what it points to), inside the
    // workspace's resolved folder.
    const stdfs::path norm = stdfs::path(path).lexically_normal();
    const std::string name = norm.filename().string();
    if (name.empty() || name == "." || name == "..") return Fail(fmt::format("路径 {} 无效", path));
    ASSIGN_OR_RETURN(std::string parent_rel,
                     ft_.workspacePath(norm.has_parent_path() ? norm.parent_path().string() : "."));
    const stdfs::path real = ft_.workspaceReal(parent_rel) / name;
    TRY(refuseControlFile(real));
    std::string last;
    ASSIGN_OR_RETURN(UniqueFd dir, openParentDir(ft_, real, false, &last));
    if (::unlinkat(dir.get(), last.c_str(), 0) != 0) {
      if (errno != EISDIR || ::unlinkat(dir.get(), last.c_str(), AT_REMOVEDIR) != 0) {
        return tl::unexpected(osError("remove", real, errno));
      }
    }
    return {};
  }

 private:
  // A git control file is changed only by a tool that asks the user.
  static Status refuseControlFile(const stdfs::path& real) {
    if (!repoControlPath(real)) return {};
    return Fail(fmt::format(
        "{} 是 git 仓库的控制文件，file_patch 不修改它；请用 file_write（需要用户审批）",
        real.string()));
  }

  const FileTools& ft_;
};

}  // namespace

agentkit::ToolReply<FilePatchResponse> FileTools::FilePatch(const Context&,
                                                            const FilePatchRequest& req) const {
  TRY(agentkit::Require(!req.patch.empty(), "patch is required"));
  ASSIGN_OR_RETURN(auto diff, mdiff::ParseMultiFileDiff(req.patch).map_error(
                                  agentkit::WrapError("failed to parse patch")));
  TRY(agentkit::Require(!diff.Files.empty(), "no file changes found in patch"));
  fsAccessor accessor(*this);
  mdiff::PatchResult pr = mdiff::ApplyMultiFileDiff(diff, accessor);
  FilePatchResponse resp;
  resp.total_files = pr.TotalFiles;
  resp.succeeded = pr.Succeeded;
  resp.failed = pr.Failed;
  bool warned = false;
  for (const auto& r : pr.Results) {
    resp.results.push_back({r.Path, r.Success, r.Error, r.Warning});
    warned = warned || !r.Warning.empty();
  }
  if (resp.failed > 0) {
    resp.message = fmt::format("patch 完成: {}/{} 文件成功, {} 文件失败", resp.succeeded,
                               resp.total_files, resp.failed);
  } else if (warned) {
    resp.message = fmt::format("patch 完成: {} 个文件已更新(部分 hunk 应用失败，请检查 warning)",
                               resp.succeeded);
  } else {
    resp.message = fmt::format("patch 成功: {} 个文件已更新", resp.succeeded);
  }
  return resp;
}

}  // namespace vantrel::tools::file
