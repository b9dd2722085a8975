/*
 * Lists, reads and removes the skills installed on disk, and holds the slug check and the lock
 * that installs use too. Reads guard their paths in two stages: the requested path is first
 * cleaned as text and refused if it climbs out, then resolved through links and compared with the
 * skill's folder. Listing and reading take no lock; removal does, so it can't run in the middle of
 * an install of the same slug.
 */
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "commands/skill/internal.h"
#include "commands/skill/skill.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "skillmeta/skillmeta.h"

namespace vantrel::commands::skill {

namespace {

namespace stdfs = std::filesystem;

Error invalidPath() { return Error(kInvalidArgument, "invalid path"); }

Error notInstalled(const std::string& slug) {
  return Error(kNotFound, fmt::format("skill {} is not installed", slug));
}

// Lexical clean of a "/"-separated relative path: "" and "." give ".", a
// path that climbs out keeps its leading "..".
std::string cleanRelative(std::string p) {
  // Backslashes count as separators, so "a\b/../c" becomes "a/c". Empty parts are dropped, which
  // turns "/etc" into "etc"; that matters because joining an absolute path to the skill folder
  // would replace the folder altogether.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // A ".." with nothing left to cancel is kept, so "a/../../b" gives "../b" and the callers can
    // see the climb.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// Compares whole path components, so /s/ab is not within /s/a as it would be by string prefix. It
// doesn't resolve anything itself: links and ".." must be gone from inner beforehand. With
// strictly set, the outer folder itself doesn't count.
bool within(const stdfs::path& inner, const stdfs::path& outer, bool strictly) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return !strictly || i != inner.end();
}

// The skill folder as it is really reached: the skills folder resolved
// (links included) and the slug below it, unresolved.
Result<stdfs::path> resolvedSkillDir(const std::string& slug) {
  std::error_code ec;
  stdfs::path skills = stdfs::canonical(SkillsDir(), ec);
  if (ec) return tl::unexpected(notInstalled(slug));
  // The slug stays unresolved on purpose: if the skill folder is a link to somewhere else, the
  // resolved path falls outside this base and the callers refuse it.
  return skills / slug;
}

}  // namespace

namespace internal {

Status CheckSlug(const std::string& slug) {
  if (slug.empty() || slug.front() == '.' || slug.find('/') != std::string::npos ||
      slug.find('\\') != std::string::npos || slug.find('\0') != std::string::npos) {
    return tl::unexpected(invalidPath());
  }
  // Refuses a drive prefix such as "c:". The cast is needed because isalpha is undefined for
  // negative char values.
  if (slug.size() >= 2 && std::isalpha(static_cast<unsigned char>(slug[0])) && slug[1] == ':') {
    return tl::unexpected(invalidPath());
  }
  return {};
}

namespace {
// The int counts holders and waiters together, so an entry lives as long as anyone still needs its
// mutex. mu guards the map and the counts, not the skills.
struct SlugLocks {
  std::mutex mu;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> held;
};
SlugLocks& slugLocks() {
  static SlugLocks locks;
  return locks;
}
}  // namespace

SlugLock::SlugLock(const std::string& slug) : slug_(slug) {
  auto& locks = slugLocks();
  {
    std::lock_guard g(locks.mu);
    auto& slot = locks.held[slug];
    if (!slot.first) slot.first = std::make_shared<std::mutex>();
    ++slot.second;
    mutex_ = slot.first;
  }
  // Taken after mu is released. Waiting here with mu held would block every other slug, and the
  // current holder could never finish, since its destructor needs mu as well.
  mutex_->lock();
}

SlugLock::~SlugLock() {
  mutex_->unlock();
  auto& locks = slugLocks();
  std::lock_guard g(locks.mu);
  auto it = locks.held.find(slug_);
  // With one holder and one waiter the count is 2; the first to leave makes it 1 and the entry
  // stays, the second makes it 0 and erases it. Erasing earlier would let a newcomer create a
  // second mutex for the same slug while the first was still in use.
  if (it != locks.held.end() && --it->second.second == 0) locks.held.erase(it);
}

}  // namespace internal

std::string SkillsDir() { return (stdfs::path(AppDir()) / "skills").string(); }

void to_json(ojson& j, const LocalSkillInfo& s) {
  j = ojson{
      {"slug", s.slug}, {"name", s.name}, {"version", s.version}, {"description", s.description}};
}

void to_json(ojson& j, const SkillFileEntry& e) {
  j = ojson{{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"size", e.size}};
}

Result<std::vector<LocalSkillInfo>> ListLocalSkills() {
  std::vector<LocalSkillInfo> out;
  std::error_code ec;
  stdfs::directory_iterator it(SkillsDir(), ec);
  // Before the first install there is no skills folder; that is an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Fail(fmt::format("read skills dir: {}", ec.message()));
  std::vector<stdfs::directory_entry> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("read skills dir: {}", ec.message()));
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so sorting keeps the result stable between calls.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string slug = e.path().filename().string();
    std::error_code dir_ec;
    // Dot folders are staging areas of installs still running.
    if (slug.starts_with(".") || !e.is_directory(dir_ec)) continue;
    auto meta = skillmeta::ReadDir(e.path().string(), slug);
    // A folder whose metadata can't be read is left out instead of failing the whole list.
    if (!meta) continue;
    out.push_back({slug, meta->Name, meta->Version.empty() ? meta->MetadataVersion : meta->Version,
                   meta->Description});
  }
  return out;
}

// Lists one level only; a caller goes deeper by passing an entry's path back as sub_path.
Result<std::vector<SkillFileEntry>> ListSkillFiles(const std::string& slug,
                                                   const std::string& sub_path) {
  TRY(internal::CheckSlug(slug));
  std::string sub = cleanRelative(sub_path);
  if (sub.starts_with("..")) return tl::unexpected(invalidPath());
  ASSIGN_OR_RETURN(stdfs::path base, resolvedSkillDir(slug));
  stdfs::path joined = sub == "." ? base : base / sub;
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(base, ec))) {
    return tl::unexpected(notInstalled(slug));
  }
  stdfs::path real = stdfs::canonical(joined, ec);
  if (ec) return tl::unexpected(notInstalled(slug));
  // Catches what the text check can't see: a link inside the skill that leads out of it. The
  // folder itself is allowed, hence false.
  if (!within(real, base, false)) return tl::unexpected(invalidPath());

  stdfs::directory_iterator it(real, ec);
  if (ec == std::errc::no_such_file_or_directory) return tl::unexpected(notInstalled(slug));
  if (ec) return Fail(fmt::format("open {}: {}", real.string(), ec.message()));
  std::vector<stdfs::directory_entry> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(fmt::format("read {}: {}", real.string(), ec.message()));
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<SkillFileEntry> out;
  for (const auto& e : entries) {
    std::error_code info_ec;
    // Looks at the entry itself, so a link is reported with is_dir false and the link's own size,
    // even when it points to a directory. Entries that vanish during the listing are skipped.
    auto status = e.symlink_status(info_ec);
    if (info_ec) continue;
    SkillFileEntry f;
    f.name = e.path().filename().string();
    // Relative to the skill's root, not to sub: a.md listed under docs gives "docs/a.md", which
    // ReadSkillFile accepts as it is.
    f.path = sub == "." ? f.name : sub + "/" + f.name;
    f.is_dir = stdfs::is_directory(status);
    if (stdfs::is_regular_file(status)) {
      auto size = e.file_size(info_ec);
      if (info_ec) continue;
      f.size = static_cast<int64_t>(size);
    } else {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      f.size = st.st_size;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> ReadSkillFile(const std::string& slug, const std::string& path) {
  TRY(internal::CheckSlug(slug));
  std::string rel = cleanRelative(path);
  if (rel == "." || rel == ".." || rel.starts_with("../")) return tl::unexpected(invalidPath());
  ASSIGN_OR_RETURN(stdfs::path base, resolvedSkillDir(slug));
  stdfs::path joined = base / rel;
  std::error_code ec;
  stdfs::path real = stdfs::canonical(joined, ec);
  // A file that isn't there gives the read's own error.
  if (ec) return fs::ReadFile(joined);
  // Strict, because the skill folder itself is not a file to read.
  if (!within(real, base, true)) return tl::unexpected(invalidPath());
  // Reads the resolved path, the one that was just checked, rather than following the links in
  // joined again.
  return fs::ReadFile(real);
}

Status RemoveLocalSkill(const std::string& slug) {
  TRY(internal::CheckSlug(slug));
  // The same lock as InstallSkill takes, so a removal waits for a running install of this slug and
  // the other way round.
  internal::SlugLock lock(slug);
  stdfs::path dir = stdfs::path(SkillsDir()) / slug;
  std::error_code ec;
  auto status = stdfs::symlink_status(dir, ec);
  if (ec || !stdfs::exists(status)) return tl::unexpected(notInstalled(slug));
  // A link is removed as the link: nothing it points to is touched.
  stdfs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace vantrel::commands::skill
