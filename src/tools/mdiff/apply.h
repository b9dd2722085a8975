// Tolerant application of parsed diffs. Each file is tried with three
// strategies, strict to loose: all hunks at their stated lines with exact
// context, the same ignoring trailing blanks, then each hunk on its own,
// searched near its stated line with exact, loose and normalized comparison.
// A file where only some hunks apply is written with those and warned about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/mdiff/diff.h"

namespace vantrel::tools::mdiff {

// The applier touches files only through this interface. Texts are the
// files' bytes: line endings (LF or CRLF, per line) are kept as they are.
class FileAccessor {
 public:
  virtual ~FileAccessor() = default;
  virtual Status DeleteFile(const std::string& path) = 0;
  // A missing file fails with kNotFound.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or replaces the file.
  virtual Status WriteFile(const std::string& path, const std::string& content) = 0;
};

struct FileResult {
  std::string Path;
  bool Success = false;
  std::string Error;
  std::string Warning;
};

struct PatchResult {
  std::vector<FileResult> Results;
  int TotalFiles = 0;
  int Succeeded = 0;
  int Failed = 0;
};

struct ApplyError {
  std::string File;
  int HunkIdx = 0;  // from 0, in the order of old starts
  std::string Message;
  std::string Text() const;
};

struct PartialApplyError {
  std::string File;
  int Applied = 0;
  int Total = 0;
  std::vector<ApplyError> Errors;  // in the order they failed
  std::string Text() const;
};

// Outcome of one file or one list of hunks: no error, a partial apply (the
// result is the partly patched text, to be written) or a failure (the result
// is empty).
template <class T>
struct ApplyOutcome {
  T value{};
  std::optional<PartialApplyError> partial;
  std::optional<ApplyError> failure;
  bool ok() const { return !partial && !failure; }
};

inline constexpr int kSearchWindow = 100;

// Never fails as a whole: every file gets an entry.
PatchResult ApplyMultiFileDiff(const MultiFileDiff& diff, FileAccessor& accessor);
ApplyOutcome<std::string> ApplyFileDiff(std::string_view text, const FileDiff& file_diff);
ApplyOutcome<std::vector<std::string>> ApplyHunks(std::vector<std::string> lines,
                                                  std::vector<Hunk> hunks);

std::vector<std::string> splitLines(std::string_view text);

}  // namespace vantrel::tools::mdiff
