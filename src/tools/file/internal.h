// Helpers shared by the file tools' sources.
#pragma once

#include <sys/stat.h>

#include <bitset>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tools/file/file.h"

namespace vantrel::tools::file {

Error osError(std::string_view op, const stdfs::path& path, int err);
// The whole of an open file, refused above the size limit; path is for messages.
Result<std::string> readLimited(int fd, const stdfs::path& path);
Error lineTooLong();
// Lines of a file's text with the tools' rules (see FileLines).
Result<FileLines> splitFileLines(std::string_view data);

// A descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a resolved path (links already resolved, see resolvePath) from the
// workspace folder when it lies inside, else from "/", one component at a
// time and never through a link (openat2 with RESOLVE_BENEATH where the
// kernel has it). A link met here was put there after the path was checked,
// or dangles, and fails the open with ELOOP.
Result<UniqueFd> openResolved(const FileTools& ft, const stdfs::path& real, int flags,
                              unsigned mode = 0);
// Takes the path of kernels without openat2 (true) or back (false).
void useComponentWalkForTest(bool on);
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
};
// The same for a file the tools read or append to: opened non-blocking and
// refused unless it is a regular file.
Result<OpenFile> openRegular(const FileTools& ft, const stdfs::path& real, int flags,
                             unsigned mode = 0);
// Asks for the file approval when the opened file has more than one name and
// the path was not approved already. Fails with the approval's error.
Status requireSingleName(const Context& ctx, const FileTools& ft, const resolvedPath& rp,
                         const struct stat& st);
// True for a file git reads as its own control data (a ".git" folder or file
// anywhere on the path, or a bare repository's folder): a hook or a
// configuration planted there runs with the next git command.
bool repoControlPath(const stdfs::path& real);
// Asks on every write to such a file, whatever was approved before in the
// run: decisions 2 and 3 allow that one write.
Status requireControlWrite(const Context& ctx, const FileTools& ft, const resolvedPath& rp);
// The folder holding real, opened as above (missing folders made when
// mkdirs); *name gets the last component.
Result<UniqueFd> openParentDir(const FileTools& ft, const stdfs::path& real, bool mkdirs,
                               std::string* name);
// Writes a temporary file in the opened parent folder and renames it over
// the name there: a failed write never truncates the file, the target's mode
// is kept, and only a regular file (or a dangling link) is replaced.
Status writeResolved(const FileTools& ft, const stdfs::path& real, std::string_view content,
                     bool mkdirs);
// The same with the content written by fill into the new file's descriptor
// (a download); a failure of fill leaves the target as it was.
Status writeResolvedWith(const FileTools& ft, const stdfs::path& real, bool mkdirs,
                         const std::function<Status(int fd)>& fill);

// The text of a file a tool reads (regular files only, a second name asked
// for first). A failure to read is `error`, for the tool's error_message; the
// Result fails only with the approval's interrupt or rejection.
struct ReadText {
  std::string data;
  std::string error;
};
// resolvePath as the file tools call it: a refusal (a path outside the
// workspace, an access the user declined) is the call's failure, not the
// tool's answer. Other tools that resolve paths fold it into their text.
Result<resolvedPath> resolveForCall(const Context& ctx, const FileTools& ft,
                                    const std::string& path);
Result<ReadText> readText(const Context& ctx, const FileTools& ft, const resolvedPath& rp);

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

// A run of text every match of a regex must contain (RE2 syntax,
// case-sensitive), the one likely on fewest lines: at least 3 bytes when
// there is one, then the rarest kind of byte, then the longest; "" when none
// can be told (alternation, flags).
std::string requiredLiteral(std::string_view pattern);

// Sets of bytes every match of a regex holds one of (RE2 syntax,
// case-sensitive): one per character, class or escape outside groups that
// must be there once at least, when the bytes it stands for can be told;
// the three rarest, the rarest first. None for alternation or flags.
std::vector<std::bitset<256>> requiredByteSets(std::string_view pattern);

// Visits a folder tree depth first, entries of each folder in byte order,
// links not followed; the callback sees every entry that is not a folder and
// returns false to stop. A folder that cannot be read ends the walk. Folders
// are opened by descriptor from the one above, never through a link.
struct WalkEntry {
  std::string walked;  // the display path: root joined with the names
  stdfs::path real;
  std::string name;
  bool is_symlink = false;
  int dirfd = -1;  // the open folder holding the entry, for openat
};
template <class F>
void walkTree(const FileTools& ft, const std::string& root_display, const stdfs::path& root_real,
              F&& visit);

}  // namespace vantrel::tools::file

#include "tools/file/walk_impl.h"
