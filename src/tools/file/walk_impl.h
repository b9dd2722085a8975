// The tree walk behind glob and grep (included from internal.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace vantrel::tools::file {
namespace detail {

inline std::string joinDisplay(const std::string& parent, const std::string& name) {
  if (parent == ".") return name;
  if (!parent.empty() && parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

// Returns false when the walk must end (stopped or unreadable folder).
template <class F>
bool walkDir(const std::string& display, const stdfs::path& real, F& visit) {
  DIR* d = ::opendir(real.c_str());
  if (!d) return false;
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
      continue;
    }
    items.push_back({e->d_name, e->d_type});
  }
  ::closedir(d);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (auto& it : items) {
    stdfs::path child = real / it.name;
    unsigned char type = it.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return false;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    std::string walked = joinDisplay(display, it.name);
    if (type == DT_DIR) {
      if (!walkDir(walked, child, visit)) return false;
      continue;
    }
    WalkEntry entry{std::move(walked), std::move(child), std::move(it.name), type == DT_LNK};
    if (!visit(entry)) return false;
  }
  return true;
}

}  // namespace detail

template <class F>
void walkTree(const std::string& root_display, const stdfs::path& root_real, F&& visit) {
  detail::walkDir(root_display, root_real, visit);
}

}  // namespace vantrel::tools::file
