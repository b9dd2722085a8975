/*
 * Turns the folders below one base folder into skills. newLocalBackend fixes the absolute path and
 * creates the folder; after that List and Get each run load(), which scans the disk, drops
 * duplicates and sorts by name, so no skill data is kept between calls. foldCase decides both
 * which names count as duplicates and what Get accepts as a match.
 */
#include "agents/middlewares/skills/backend.h"

#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/text.h"
#include "log/log.h"
#include "skillmeta/skillmeta.h"

namespace vantrel::agents::middlewares::skills {

namespace {

namespace stdfs = std::filesystem;

// Each code point mapped to its lower case (after upper-casing, so that
// letters with several lower forms meet).
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte stays as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    // For example, the Greek letters σ and ς both become Σ and then σ; lower-casing alone would
    // keep them apart.
    cp = utf8proc_tolower(utf8proc_toupper(cp));
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // Moves on by the bytes read, not the bytes written, as the two forms of a letter may differ
    // in length.
    p += n;
    left -= n;
  }
  return out;
}

bool isDir(const stdfs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_directory(ec)) return true;  // follows links
  // An error here also yields false, so a dangling link is skipped and does not fail the whole
  // listing.
  return stdfs::is_directory(entry.path(), ec);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

Result<ak::Ptr<localBackend>> newLocalBackend(const std::string& dir) {
  std::error_code ec;
  // Resolved once, so a later change of the working directory does not move the store.
  stdfs::path abs = stdfs::absolute(dir, ec);
  if (ec) return FailWrap("resolve skills dir", Error(ec.message()));
  if (auto st = fs::MkdirAll(abs); !st) return FailWrap("create skills dir", std::move(st).error());
  return std::make_shared<localBackend>(abs.lexically_normal().string());
}

Result<std::vector<localBackend::loadedSkill>> localBackend::load() const {
  std::vector<loadedSkill> out;
  std::vector<stdfs::directory_entry> entries;
  std::error_code ec;
  stdfs::directory_iterator it(baseDir_, ec);
  // Iterating may fail part-way too; the increment reports it.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // A folder that has gone missing means no skills; any other error, even part-way through, fails
  // the call instead of returning a partial list.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) {
    log::Stderrf("list skills dir {}: {}", baseDir_, ec.message());
    return Fail(Error(kIO, fmt::format("list skills dir {}: {}", baseDir_, ec.message())));
  }
  // Directory order is unspecified. Sorting by folder name settles which duplicate wins:
  // a-report's "report" is kept over b-report's "Report".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  std::vector<std::string> taken;
  for (const auto& e : entries) {
    std::string dir_name = e.path().filename().string();
    if (text::StartsWith(dir_name, ".") || !isDir(e)) continue;
    auto meta = skillmeta::ReadDir(e.path().string(), dir_name);
    if (!meta) {
      // A folder without a skill file is passed over silently; other read errors are logged, and
      // either way only this folder is lost.
      if (!meta.error().Is(kNotFound)) {
        log::Stderrf("skip unreadable skill {}: {}", dir_name, meta.error().Message());
      }
      continue;
    }
    std::string folded = foldCase(meta->Name);
    if (std::find(taken.begin(), taken.end(), folded) != taken.end()) continue;
    taken.push_back(std::move(folded));
    loadedSkill s;
    s.dirName = dir_name;
    s.skill.front_matter = {meta->Name, meta->Description, meta->Context, meta->Agent, meta->Model};
    s.skill.content = std::move(meta->Body);
    s.skill.base_directory = (stdfs::path(baseDir_) / dir_name).string();
    out.push_back(std::move(s));
  }
  // Plain byte order, so capitals come first: "Linked" stands before "report".
  std::stable_sort(out.begin(), out.end(), [](const loadedSkill& a, const loadedSkill& b) {
    return a.skill.front_matter.name < b.skill.front_matter.name;
  });
  return out;
}

Result<std::vector<ak::SkillFrontMatter>> localBackend::List(const Context&) {
  ASSIGN_OR_RETURN(auto skills, load());
  std::vector<ak::SkillFrontMatter> out;
  for (auto& s : skills) out.push_back(std::move(s.skill.front_matter));
  return out;
}

Result<ak::Skill> localBackend::Get(const Context&, const std::string& name) {
  std::string want(text::TrimSpace(name));
  if (want.empty()) return Fail("skill name is empty");
  ASSIGN_OR_RETURN(auto skills, load());
  // An exact name is sought through the whole list first, so a looser match on an earlier skill
  // cannot take its place.
  for (auto& s : skills) {
    if (s.skill.front_matter.name == want) return std::move(s.skill);
  }
  // The first skill in name order wins here, by its name or its folder: "a-report" finds the skill
  // named "report".
  for (auto& s : skills) {
    if (equalFold(s.skill.front_matter.name, want) || equalFold(s.dirName, want)) {
      return std::move(s.skill);
    }
  }
  return Fail(fmt::format("skill not found: {}", want));
}

}  // namespace vantrel::agents::middlewares::skills
