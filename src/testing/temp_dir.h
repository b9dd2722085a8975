// A fresh temporary folder for one test, removed with everything in it when
// the object goes. Header-only and standard library alone, so the test
// programs of the lowest packages can use it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::testing {

class TempDir {
 public:
  // <tmp>/vantrel-<name>-XXXXXX. A folder that cannot be made throws: the
  // test fails there rather than writing to a path nobody made.
  explicit TempDir(std::string_view name = "test")
      : TempDir(name, std::filesystem::temp_directory_path()) {}
  // The same below `base` (see OutsideTempRoot).
  TempDir(std::string_view name, const std::filesystem::path& base) {
    std::string tmpl = (base / ("vantrel-" + std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
      throw std::system_error(errno, std::generic_category(), "create " + tmpl);
    }
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // A test left a folder without write access: give it back and try again.
    namespace stdfs = std::filesystem;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
      }
    }
    stdfs::remove_all(path_, ec);
  }

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `data` to `rel` (its folders made); the file's path.
  std::string Write(const std::filesystem::path& rel, std::string_view data) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// A folder outside the system temporary folder (and TMPDIR), for what stands
// outside the workspace in tests of confined commands: the temporary folder
// is writable inside the confinement, and so is a build folder that lies
// below it (a checkout under /tmp). /var/tmp when it is writable and
// outside both, else the working folder.
inline std::filesystem::path OutsideTempRoot() {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  auto below = [&](const stdfs::path& base, const stdfs::path& p) {
    if (base.empty()) return false;
    auto rel = stdfs::weakly_canonical(p, ec).lexically_relative(stdfs::weakly_canonical(base, ec));
    return !rel.empty() && *rel.begin() != "..";
  };
  const char* tmpdir = getenv("TMPDIR");
  const stdfs::path tmps[] = {"/tmp", tmpdir != nullptr ? stdfs::path(tmpdir) : stdfs::path()};
  auto outside = [&](const stdfs::path& p) {
    for (const auto& t : tmps) {
      if (below(t, p)) return false;
    }
    return true;
  };
  const stdfs::path var_tmp = "/var/tmp";
  if (stdfs::is_directory(var_tmp, ec) && access(var_tmp.c_str(), W_OK) == 0 && outside(var_tmp))
    return var_tmp;
  return stdfs::current_path();
}

}  // namespace vantrel::testing
