// A history.jsonl read by message positions, without decoding the whole
// file: where each message starts is found by one pass over a version of the
// file and kept for the readers after it (by path, checked against the
// file's identity, size and times), so a page of the last messages costs
// what those messages cost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "eventlog/recorder.h"

namespace vantrel::eventlog {

class HistoryPages {
 public:
  struct Index;

  // Opens the file and finds (or builds) its index. A missing file fails
  // with kNotFound.
  static Result<HistoryPages> Open(const std::string& path);
  HistoryPages(HistoryPages&& other) noexcept;
  HistoryPages& operator=(HistoryPages&& other) noexcept;
  HistoryPages(const HistoryPages&) = delete;
  HistoryPages& operator=(const HistoryPages&) = delete;
  ~HistoryPages();

  // False when reading pieces could give other messages than a whole load
  // (ids that do not follow the positions, a record that does not decode):
  // such a file is loaded whole.
  bool Indexed() const;
  // The messages a whole load gives (when Indexed).
  size_t Messages() const;
  // Messages [start, end), exactly as a whole load has them there.
  Result<std::vector<AgentMessage>> Read(size_t start, size_t end) const;
  // The end of a piece of [start, end) that starts at start and holds about
  // `bytes` of the file, at least one message: for reading a long range in
  // pieces.
  size_t PieceEnd(size_t start, size_t end, uint64_t bytes) const;

 private:
  HistoryPages(int fd, std::string path, std::shared_ptr<const Index> index);
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<const Index> index_;
};

namespace detail {
// Indexes kept at most (the least recently used go first), and the count.
inline constexpr size_t kHistoryIndexesKept = 64;
size_t HistoryIndexesKeptForTest();
}  // namespace detail

}  // namespace vantrel::eventlog
