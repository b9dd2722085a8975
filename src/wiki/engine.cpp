/*
 * Creates a wiki's folders and starting files and later measures what its pages hold. InitWiki
 * checks the name and location before it touches the disk, then adds only what is missing and
 * returns the cleaned location without storing it. SyncWiki starts from a stored configuration,
 * walks the pages folder, runs each page through its own TagScanner and hands the page count,
 * distinct tag count and newest page time to the store. Both find the wiki by joining a vault with
 * a sub folder, where an empty vault means the workspace.
 */
#include "wiki/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "wiki/walk.h"

namespace vantrel::wiki {

namespace {

namespace stdfs = std::filesystem;

// Vertical tab is not in the set, so "\v#no" starts no tag.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isTagChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '/';
}

std::string localDate() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Creates path with data unless something (a file, a link) already has the
// name; never replaces what is there.
Status createNew(const stdfs::path& path, std::string_view data) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as taken.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Ok();
  // O_EXCL covers the moment between the look-up and the open: if another process makes the file
  // first, the open fails with EEXIST and that file is kept.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail(Error(kIO, fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
  bool ok = fs::WriteAll(fd, data);
  // close may overwrite errno, so the write's error is kept first.
  int err = errno;
  // close can report a write error of its own; it counts only when the write went well, so the
  // first error is the one returned.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Fail(Error(kIO, fmt::format("{}: {}", path.string(), std::strerror(err))));
  return Ok();
}

// With no tags given, three default ones are listed. Each line ends in a line break, which
// schemaText relies on for the blank line before its note.
std::string tagLines(const std::vector<std::string>& tags) {
  if (tags.empty()) return "- #concept\n- #entity\n- #research\n";
  std::string out;
  for (const auto& t : tags) {
    std::string_view v = t;
    // Only one "#" is taken off, as the format adds one back: "#Ideas" and "Ideas" both give "-
    // #Ideas", while "##x" gives "- ##x".
    if (!v.empty() && v[0] == '#') v.remove_prefix(1);
    out += fmt::format("- #{}\n", v);
  }
  return out;
}

std::string schemaText(const std::string& name, const std::vector<std::string>& tags) {
  return fmt::format(
      "# Wiki Schema: {}\n"
      "\n"
      "This file guides the LLM agent on how to structure, compile, and index this LLM Wiki.\n"
      "\n"
      "## Directory Structure\n"
      "- /sources/ — Immutable raw materials (PDFs, text files, logs, articles).\n"
      "- /pages/ — LLM compiled/synthesized conceptual markdown pages.\n"
      "- SCHEMA.md — This instructions file.\n"
      "- index.md — Index catalog file showing categories and page links.\n"
      "- log.md — chronological change log.\n"
      "\n"
      "## Taxonomy Tags\n"
      "The allowed taxonomy tags for pages are:\n"
      "{}"
      "\n"
      "*Note: Always prepend tags with # in markdown content, or list them as YAML tags.*\n"
      "\n"
      "## Page Compilation Guidelines\n"
      "- **Frontmatter**: Every compiled note in /pages/ MUST contain frontmatter:\n"
      "  ```yaml\n"
      "  title: \"Page Title\"\n"
      "  tags: [tag1, tag2]\n"
      "  created: YYYY-MM-DD\n"
      "  updated: YYYY-MM-DD\n"
      "  sources: [SourceFile1.pdf]\n"
      "  ```\n"
      "- **Length**: Keep pages clear and concise. If a page exceeds 200 lines, split it into "
      "sub-pages.\n"
      "- **Cross-Links**: Actively interlink concepts using Obsidian bracket syntax: [[Target Page "
      "Name]].\n",
      name, tagLines(tags));
}

std::string indexText(const std::string& name) {
  return fmt::format(
      "# Wiki Index: {}\n"
      "\n"
      "Welcome to your LLM Wiki! This file contains the catalog of your compiled pages.\n"
      "\n"
      "## Concepts\n"
      "*(No compiled concept pages yet)*\n"
      "\n"
      "## Entities\n"
      "*(No compiled entity pages yet)*\n"
      "\n"
      "## Sources\n"
      "*(No ingested source files yet)*\n",
      name);
}

std::string logText(const std::string& name) {
  return fmt::format(
      "# Wiki Activity Log: {}\n"
      "\n"
      "## [{}] system\n"
      "- Wiki initialized successfully.\n",
      name, localDate());
}

bool defaultSleep(const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); }

}  // namespace

Engine::Engine(std::shared_ptr<Store> store, EngineOptions opts)
    : Configs(std::move(store)), opts_(std::move(opts)) {
  // Only look-ups the caller left empty get a default, so tests can put their own folders in
  // place.
  if (!opts_.workspace_dir) opts_.workspace_dir = [] { return WorkspaceDir(); };
  if (!opts_.app_dir) opts_.app_dir = [] { return AppDir(); };
  if (!opts_.sleep) opts_.sleep = defaultSleep;
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<Store> store, EngineOptions opts) {
  return std::make_shared<Engine>(std::move(store), std::move(opts));
}

// Joins without cleaning or checking; InitWiki calls CheckLocation for that before it creates
// anything.
std::string Engine::RootOf(const std::string& vault_path, const std::string& sub_dir) const {
  std::string vault = vault_path.empty() ? opts_.workspace_dir() : vault_path;
  return (stdfs::path(vault) / sub_dir).string();
}

// Empty arguments pass, as they stand for the defaults. Nothing is created here.
Status Engine::CheckLocation(const std::string& vault_path, const std::string& sub_dir) const {
  if (!vault_path.empty()) {
    stdfs::path vault(vault_path);
    if (!vault.is_absolute()) return Fail(kInvalidArgument, "vault_path must be an absolute path");
    auto real = resolved(vault);
    // The workspace may itself lie in the application folder, hence two tests: with /app and
    // /app/workspace, the vault /app/wikis is refused and /app/workspace/v is accepted.
    if (within(real, resolved(opts_.app_dir())) && !within(real, resolved(opts_.workspace_dir()))) {
      return Fail(kInvalidArgument,
                  "vault_path must not lie inside the application folder (its workspace "
                  "excepted)");
    }
  }
  if (!sub_dir.empty()) {
    stdfs::path sub(sub_dir);
    std::string clean = cleanPath(sub_dir);
    // An absolute path would replace the vault in the join below. The others climb out of it:
    // "a/../../x" cleans to "../x". A folder named "..x" passes, because the prefix tested
    // includes the slash.
    if (sub.is_absolute() || clean == ".." || text::StartsWith(clean, "../")) {
      return Fail(kInvalidArgument, "sub_dir must be a relative folder inside the vault");
    }
    stdfs::path vault(vault_path.empty() ? opts_.workspace_dir() : vault_path);
    // Cleaning works on the text alone and cannot see links, so the resolved folders are compared
    // as well.
    if (!within(resolved(vault / clean), resolved(vault))) {
      return Fail(kInvalidArgument, "sub_dir must be a relative folder inside the vault");
    }
  }
  return Ok();
}

// A failure part way leaves what was already made. A repeated call completes the layout, since
// existing files are kept.
Result<std::pair<std::string, std::string>> Engine::InitWiki(const Context&,
                                                             const std::string& name,
                                                             const std::string& vault_path,
                                                             const std::string& sub_dir,
                                                             const std::vector<std::string>& tags) {
  TRY(CheckName(name));
  TRY(CheckLocation(vault_path, sub_dir));
  std::string vault = cleanPath(vault_path.empty() ? opts_.workspace_dir() : vault_path);
  // Without a sub folder the wiki goes to wikis/<name>, so wikis sharing a vault stay apart.
  std::string sub = cleanPath(sub_dir.empty() ? (stdfs::path("wikis") / name).string() : sub_dir);
  stdfs::path root = stdfs::path(vault) / sub;
  // The folders come first: making sources also makes the wiki folder that the three files are
  // opened in.
  if (auto st = fs::MkdirAll(root / "sources"); !st) {
    return FailWrap("create sources dir", st.error());
  }
  if (auto st = fs::MkdirAll(root / "pages"); !st) return FailWrap("create pages dir", st.error());
  if (auto st = createNew(root / "SCHEMA.md", schemaText(name, tags)); !st) {
    return FailWrap("create SCHEMA.md", st.error());
  }
  if (auto st = createNew(root / "index.md", indexText(name)); !st) {
    return FailWrap("create index.md", st.error());
  }
  if (auto st = createNew(root / "log.md", logText(name)); !st) {
    return FailWrap("create log.md", st.error());
  }
  return std::make_pair(vault, sub);
}

// True for an empty string too. "2024", "1-2" and "-" are numeric, "x-1" and "2024q1" are not.
bool isNumeric(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Lower-casing makes "#Plan" and "#plan" one entry in the set. The state is reset even when the
// tag is dropped, so the next one starts empty.
void TagScanner::take() {
  if (!isNumeric(tag_)) tags_.insert(text::ToLower(tag_));
  tag_.clear();
  in_tag_ = false;
}

// Each byte meets one of three states: inside a tag, just after a "#" that may open one, or
// outside. The state lives in the members, so a piece may end anywhere. In "#a#b" the second "#"
// ends "a" but follows no white space, so only "a" is found.
void TagScanner::Feed(std::string_view piece) {
  for (unsigned char c : piece) {
    if (in_tag_) {
      if (isTagChar(c)) {
        tag_.push_back(static_cast<char>(c));
        continue;
      }
      // No continue here: the byte that ended the tag still has to reach the white space test
      // below, or the second tag of "#a #b" would be missed.
      take();
    } else if (hash_) {
      // A "#" followed by anything but a tag character opens nothing, which keeps headings such as
      // "# Title" and "## Concepts" out.
      hash_ = false;
      if (isTagChar(c)) {
        in_tag_ = true;
        tag_.push_back(static_cast<char>(c));
        continue;
      }
    } else if (c == '#' && after_space_) {
      hash_ = true;
      after_space_ = false;
      continue;
    }
    after_space_ = isSpace(c);
  }
}

// Call it once after the last piece. It also restores the starting state, so the next text begins
// as if after white space.
void TagScanner::Finish() {
  if (in_tag_) take();
  hash_ = false;
  after_space_ = true;
}

Status Engine::SyncWiki(const Context& ctx, const std::string& name) {
  auto config = Configs->Load(ctx, name);
  if (!config) return FailWrap("load config for sync", config.error());
  stdfs::path root = RootOf(config->VaultPath, config->SubDir);
  std::vector<PageFile> pages;
  (void)walkPages(root / "pages", pages);  // a failing walk shortens the count

  std::unordered_set<std::string> tags;
  // One buffer serves all pages, so memory use does not grow with page size.
  std::string buf(kReadPiece, '\0');
  int64_t count = 0;
  struct timespec latest {};
  // Tells "no time yet" from a real time of zero, so the first page with a readable time is taken
  // whatever its value.
  bool have_time = false;
  for (const auto& page : pages) {
    // Ended (the backend stops): nothing half counted is recorded.
    if (auto err = ctx.Err()) return Fail(*err);
    // A link that leads out of the wiki folder is neither counted nor read; one that stays inside,
    // for example into sources, is a page.
    if (page.link && !resolvesInside(page.path, root)) continue;
    // Counted before reading, so a page whose text cannot be read still adds to the number of
    // pages.
    ++count;
    struct stat st {};
    // Keeps the newest modification time; nanoseconds decide only between equal seconds. stat
    // follows links, so a linked page brings its target's time.
    if (::stat(page.path.c_str(), &st) == 0 &&
        (!have_time || st.st_mtim.tv_sec > latest.tv_sec ||
         (st.st_mtim.tv_sec == latest.tv_sec && st.st_mtim.tv_nsec > latest.tv_nsec))) {
      latest = st.st_mtim;
      have_time = true;
    }
    // A page that cannot be read to its end adds no tags.
    std::unordered_set<std::string> page_tags;
    // A new scanner and set for each page: no tag can run from one page into the next, and a read
    // that breaks off can be discarded whole.
    TagScanner scan(page_tags);
    if (readPieces(page.path, buf, [&](std::string_view piece) { scan.Feed(piece); })) {
      scan.Finish();
      // merge moves over only tags not yet present, so the size of the set is the number of
      // distinct tags.
      tags.merge(page_tags);
    }
  }
  // Without a page time the configuration's own update time stands in. Fractions of a second are
  // dropped.
  std::string last_active = have_time && count > 0
                                ? Time::FromUnix(latest.tv_sec).Local().FormatRFC3339()
                                : config->Updated;
  // The store can still refuse, for instance when the wiki has a configuration but no index entry;
  // that error goes to the caller.
  return Configs->UpdateStats(ctx, name, count, static_cast<int64_t>(tags.size()), last_active);
}

}  // namespace vantrel::wiki
