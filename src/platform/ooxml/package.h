// An OOXML package: the ZIP archive as a map of part names to bytes. Parts are
// inflated on demand under size bounds; a part that is replaced is held in
// memory, every other part is copied into a saved archive as it was stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct zip;

namespace vantrel::platform::ooxml {

// What a hostile archive may cost: a file past maxFileBytes, a part read
// whole inflating past maxPartBytes, a part streamed piece by piece (never
// held whole) past maxStreamBytes or, once past ratioCheckBytes, any part
// inflating more than maxRatio times its compressed size fails with kTooLarge.
struct Limits {
  int64_t maxFileBytes = int64_t{512} << 20;
  int64_t maxPartBytes = int64_t{256} << 20;
  int64_t maxStreamBytes = int64_t{4} << 30;
  int64_t ratioCheckBytes = int64_t{16} << 20;
  int64_t maxRatio = 100;
};

// Reads a part piece by piece: fills buf with up to cap bytes, 0 at the end.
using ChunkSource = std::function<Result<size_t>(char* buf, size_t cap)>;
// Makes a fresh reader of a part's content each time it is called.
using SourceFactory = std::function<Result<ChunkSource>()>;

class Package {
 public:
  static Result<std::unique_ptr<Package>> Open(const std::string& path, const Limits& limits = {});
  static std::unique_ptr<Package> New();
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Part names in archive order, then the parts added since opening.
  std::vector<std::string> Names() const;
  bool Has(std::string_view name) const;
  Result<std::string> Read(std::string_view name) const;
  // A streaming reader of the part; the package must outlive it. heldWhole:
  // the caller keeps what it reads, so the part gets maxPartBytes.
  Result<ChunkSource> Stream(std::string_view name, bool heldWhole = false) const {
    return stream(name, heldWhole);
  }

  void Set(const std::string& name, std::string data);
  void Remove(std::string_view name);
  // The part's present content as a maker of readers, and a part whose
  // content is made by one: it is produced piece by piece when read or
  // saved, never held whole (the maker may read what Source gave before).
  Result<SourceFactory> Source(std::string_view name) const;
  void SetSource(const std::string& name, SourceFactory make);

  // The whole archive, written to a sibling temporary file, flushed and
  // renamed over path.
  Status SaveTo(const std::string& path) const;

 private:
  Package() = default;
  std::optional<int64_t> indexOf(std::string_view name) const;
  // whole: the part is being read into memory, under maxPartBytes.
  Result<ChunkSource> stream(std::string_view name, bool whole) const;
  Result<ChunkSource> storedStream(int64_t index, std::string_view name, bool whole) const;
  void noteAdded(const std::string& name);

  Limits limits_;
  std::string data_;
  ::zip* zip_ = nullptr;
  std::vector<std::string> names_;  // archive order
  std::map<std::string, std::string, std::less<>> changed_;
  std::map<std::string, SourceFactory, std::less<>> sources_;
  std::vector<std::string> added_;  // names of changed_ not in the archive, in order
  std::set<std::string, std::less<>> removed_;
};

}  // namespace vantrel::platform::ooxml
