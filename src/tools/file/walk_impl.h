// The tree walk behind glob and grep (included from internal.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace vantrel::tools::file {
namespace detail {

// Keeps displayed paths short: "." and "a" give "a", "src" and "a" give "src/a", and a parent
// ending in a slash gets no second one.
inline std::string joinDisplay(const std::string& parent, const std::string& name) {
  if (parent == ".") return name;
  if (!parent.empty() && parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

// Reads and closes the folder open at fd. Returns false when the walk must
// end (stopped or unreadable folder).
template <class F>
bool walkDir(const std::string& display, const stdfs::path& real, int fd, F& visit) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  struct Item {
    std::string name;
    unsigned char type;
  };
  // The folder is read in full and sorted first, so visits follow name order instead of readdir's,
  // and a capped search stops at a predictable place.
  std::vector<Item> items;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
      continue;
    }
    items.push_back({e->d_name, e->d_type});
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  const int dfd = ::dirfd(d);
  bool go_on = true;
  for (auto& it : items) {
    stdfs::path child = real / it.name;
    unsigned char type = it.type;
    // Some filesystems leave d_type unset; then the type comes from lstat-style data, with
    // anything but a folder or link treated as a regular file.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        go_on = false;
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    std::string walked = joinDisplay(display, it.name);
    // Folders are entered but not passed to visit, so visitors see only files, links and other
    // non-folders.
    if (type == DT_DIR) {
      // Opening relative to dfd with O_NOFOLLOW makes the open fail if the folder has been swapped
      // for a link since it was listed.
      int sub = ::openat(dfd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !walkDir(walked, child, sub, visit)) {
        go_on = false;
        break;
      }
      continue;
    }
    // dfd is lent to the visitor: closedir below closes it, so an entry must not be kept for later
    // use.
    WalkEntry entry{std::move(walked), std::move(child), std::move(it.name), type == DT_LNK, dfd};
    if (!visit(entry)) {
      go_on = false;
      break;
    }
  }
  ::closedir(d);
  return go_on;
}

}  // namespace detail

template <class F>
void walkTree(const FileTools& ft, const std::string& root_display, const stdfs::path& root_real,
              F&& visit) {
  auto fd = openResolved(ft, root_real, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  // release hands the descriptor to walkDir, which closes it on every path.
  detail::walkDir(root_display, root_real, fd->release(), visit);
}

}  // namespace vantrel::tools::file
