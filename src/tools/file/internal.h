// Helpers shared by the file tools' sources.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "tools/file/file.h"

namespace vantrel::tools::file {

Error osError(std::string_view op, const stdfs::path& path, int err);
// The whole file, refused above the size limit.
Result<std::string> readLimited(const stdfs::path& path);
Error lineTooLong();
Status makeParents(const stdfs::path& file);

// Lines of an in-memory text with the tools' rules: LF ends a line, a CR
// before it or at the very end is dropped, the last line needs no LF, and a
// line above 1 MiB stops the scan (Failed()).
class LineScanner {
 public:
  explicit LineScanner(std::string_view data) : data_(data) {}
  bool Next(std::string_view* line);
  bool Failed() const { return failed_; }
  size_t Offset() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Visits a folder tree depth first, entries of each folder in byte order,
// links not followed; the callback sees every entry that is not a folder and
// returns false to stop. A folder that cannot be read ends the walk.
struct WalkEntry {
  std::string walked;  // the display path: root joined with the names
  stdfs::path real;
  std::string name;
  bool is_symlink = false;
};
template <class F>
void walkTree(const std::string& root_display, const stdfs::path& root_real, F&& visit);

}  // namespace vantrel::tools::file

#include "tools/file/walk_impl.h"
