// Parsed unified diffs. The parser is lenient with what models write: junk
// lines between sections are skipped, a/ and b/ prefixes and time stamps are
// dropped, a context line that lost its leading blank is still understood, and
// each hunk's extent comes from the counts in its header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::tools::mdiff {

enum OpKind : int {
  OpContext = 0,  // both sides
  OpAdd = 1,      // new side only
  OpDelete = 2,   // old side only
};

struct DiffLine {
  OpKind Kind = OpContext;
  std::string Text;  // without the one-character prefix
};

struct Hunk {
  int OldStart = 0;
  int OldLines = 0;
  int NewStart = 0;
  int NewLines = 0;
  std::vector<DiffLine> Lines;
  // Set when the body does not match the header's counts (cut short, running
  // past them, or missing): the hunk cannot be trusted and its file is not
  // touched. Names the header.
  std::string Malformed;
};

struct FileDiff {
  std::string OldName;  // "/dev/null" for a created file
  std::string NewName;  // "/dev/null" for a deleted file
  std::vector<Hunk> Hunks;
  // A git "rename from"/"rename to" section: OldName is moved to NewName,
  // with the hunks (if any) applied on the way.
  bool Rename = false;
};

struct MultiFileDiff {
  std::vector<FileDiff> Files;
};

// Stops at the first malformed hunk header and returns no partial result; a
// text without any file header gives an empty diff and no error.
Result<MultiFileDiff> ParseMultiFileDiff(std::string_view text);

namespace detail {
struct Range {
  int start = 0;
  int count = 0;
};
struct HunkHeader {
  Range old_range, new_range;
};
Result<HunkHeader> parseHunkHeader(std::string_view line);
std::string parseFileName(std::string_view line, std::string_view prefix);
}  // namespace detail

}  // namespace vantrel::tools::mdiff
