// The listing of the sessions folder, and the sweep of what cut-short writes
// leave in it.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "log/log.h"

namespace vantrel::eventlog {
namespace {

// A file as seen by stat: a rename over it or a write in place changes this.
struct FileKey {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// File times come from a coarse clock: a change made within a few
// milliseconds of the last one may leave them as they were. Only times at
// least this old say nothing changed.
constexpr int64_t kSettledNanos = 100'000'000;

bool settled(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t newest = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  return nanos(now) - newest > kSettledNanos;
}

FileKey keyOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The metadata files of the folders listed last, as last read. Listing many
// sessions is then one stat per session instead of a read and a parse.
class ListingIndex {
 public:
  struct Entry {
    FileKey key;
    std::optional<SessionSummary> summary;  // none: the file does not load
    bool settled = false;                   // kept only then
  };
  // The last listing, given again while the folder's own times and this
  // process's metadata writes say nothing changed, for at most a second
  // (a file changed in place by another program is seen after that).
  struct Snapshot {
    int64_t mtime_ns = 0, ctime_ns = 0;
    uint64_t writes = 0;
    std::chrono::steady_clock::time_point taken;
    SharedSessionList list;
  };
  struct Folder {
    uint64_t dev = 0, ino = 0;
    std::unordered_map<std::string, Entry> entries;
    std::optional<Snapshot> snapshot;
    // The list given last: a pass that finds the same sessions gives this
    // one again, so callers may keep what they made of it.
    SharedSessionList last;
    // A pass that only renews an aged snapshot is under way: the others take
    // the snapshot meanwhile instead of all reading the folder at once.
    bool renewing = false;
  };
  static constexpr std::chrono::seconds kSnapshotFor{1};

  std::shared_mutex mu;
  // A few folders at most (tests list several); the oldest goes first.
  std::vector<std::unique_ptr<Folder>> folders;
  static constexpr size_t kMaxFolders = 4;

  Folder* findLocked(uint64_t dev, uint64_t ino) {
    for (auto& f : folders) {
      if (f->dev == dev && f->ino == ino) return f.get();
    }
    return nullptr;
  }
  Folder& getLocked(uint64_t dev, uint64_t ino) {
    if (Folder* f = findLocked(dev, ino)) return *f;
    if (folders.size() >= kMaxFolders) folders.erase(folders.begin());
    folders.push_back(std::make_unique<Folder>());
    folders.back()->dev = dev;
    folders.back()->ino = ino;
    return *folders.back();
  }
};

ListingIndex& listingIndex() {
  static auto* index = new ListingIndex();
  return *index;
}

// Metadata files written by this process so far.
std::atomic<uint64_t> metadataWrites{0};

// Reads a metadata file and the key of what was read. nullopt: nothing that
// can be kept (gone, or a read that failed and may work next time).
std::optional<ListingIndex::Entry> readMetadata(int dir_fd, const std::string& rel) {
  int fd = ::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  size_t have = 0;
  while (true) {
    if (have == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  ListingIndex::Entry e;
  e.key = keyOf(st);
  e.settled = settled(st);
  if (auto m = detail::ParseMetadata(data)) {
    e.summary =
        SessionSummary{m->ID, m->Title, m->Status, m->CurrentAgent, m->CreatedAt, m->UpdatedAt};
  }
  return e;
}

// history.jsonl, metadata.json or artifacts.json + ".<pid>.<n>.<r>.tmp", the
// name fs::AtomicWriteFile writes under; the pid when it is one.
std::optional<long> tempFilePid(std::string_view name) {
  constexpr std::string_view kTargets[] = {"history.jsonl.", "metadata.json.", "artifacts.json."};
  constexpr std::string_view kSuffix = ".tmp";
  std::string_view rest;
  for (auto t : kTargets) {
    if (name.substr(0, t.size()) == t) rest = name.substr(t.size());
  }
  if (rest.size() <= kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  rest.remove_suffix(kSuffix.size());
  long pid = -1;
  int fields = 0;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') continue;
    if (i == start || (i < rest.size() && rest[i] != '.')) return std::nullopt;
    if (fields == 0) {
      if (i - start > 9) return std::nullopt;
      pid = std::stol(std::string(rest.substr(start, i - start)));
    }
    ++fields;
    start = i + 1;
  }
  if (fields != 3) return std::nullopt;
  return pid;
}

}  // namespace

void detail::ForgetListedMetadata(const std::string& session_dir) {
  std::filesystem::path dir = std::filesystem::path(session_dir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  std::string parent = dir.has_parent_path() ? dir.parent_path().string() : std::string(".");
  metadataWrites.fetch_add(1);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return;
  auto& index = listingIndex();
  std::unique_lock lock(index.mu);
  if (auto* f = index.findLocked(st.st_dev, st.st_ino)) f->entries.erase(dir.filename().string());
}

namespace {

Result<std::vector<SessionSummary>> listEverySession(const std::string& sessions_dir) {
  std::vector<SessionSummary> out;
  DIR* d = ::opendir(sessions_dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(Error(kIO, fmt::format("read dir {}: {}", sessions_dir, std::strerror(errno))));
  }
  int dir_fd = ::dirfd(d);
  struct stat dir_st {};
  if (::fstat(dir_fd, &dir_st) != 0) {
    Error e(kIO, fmt::format("read dir {}: {}", sessions_dir, std::strerror(errno)));
    ::closedir(d);
    return Fail(std::move(e));
  }
  // One pass over the folder: each entry that holds a metadata file, with
  // that file's key. An entry that is no folder, or whose metadata can't be
  // looked at, is no session.
  struct Seen {
    std::string name;
    FileKey key;
  };
  std::vector<Seen> seen;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) {
        Error e(kIO, fmt::format("read dir {}: {}", sessions_dir, std::strerror(errno)));
        ::closedir(d);
        return Fail(std::move(e));
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (ent->d_type != DT_DIR && ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    std::string rel = std::string(name) + "/metadata.json";
    if (::fstatat(dir_fd, rel.c_str(), &st, 0) != 0) continue;
    seen.push_back({std::string(name), keyOf(st)});
  }

  auto& index = listingIndex();
  std::vector<size_t> misses;
  std::vector<std::optional<SessionSummary>> found(seen.size());
  bool update = true;
  {
    std::shared_lock lock(index.mu);
    if (auto* folder = index.findLocked(dir_st.st_dev, dir_st.st_ino)) {
      for (size_t i = 0; i < seen.size(); ++i) {
        auto it = folder->entries.find(seen[i].name);
        if (it != folder->entries.end() && it->second.key == seen[i].key) {
          found[i] = it->second.summary;
        } else {
          misses.push_back(i);
        }
      }
      update = !misses.empty() || folder->entries.size() > seen.size();
    } else {
      for (size_t i = 0; i < seen.size(); ++i) misses.push_back(i);
    }
  }
  std::vector<std::pair<size_t, ListingIndex::Entry>> read;
  for (size_t i : misses) {
    auto e = readMetadata(dir_fd, seen[i].name + "/metadata.json");
    if (!e) continue;
    found[i] = e->summary;
    read.emplace_back(i, std::move(*e));
  }
  ::closedir(d);

  if (update) {
    std::unique_lock lock(index.mu);
    auto& folder = index.getLocked(dir_st.st_dev, dir_st.st_ino);
    for (auto& [i, e] : read) {
      if (e.settled) {
        folder.entries[seen[i].name] = std::move(e);
      } else {
        folder.entries.erase(seen[i].name);
      }
    }
    // Only what the folder holds now is kept.
    if (folder.entries.size() > seen.size()) {
      std::unordered_set<std::string_view> names;
      for (const auto& s : seen) names.insert(s.name);
      for (auto it = folder.entries.begin(); it != folder.entries.end();) {
        it = names.count(it->first) ? std::next(it) : folder.entries.erase(it);
      }
    }
  }

  out.reserve(seen.size());
  for (auto& f : found) {
    if (f) out.push_back(std::move(*f));
  }
  std::sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.UpdatedAt > b.UpdatedAt;
  });
  return out;
}

bool sameSummary(const SessionSummary& a, const SessionSummary& b) {
  return a.ID == b.ID && a.Title == b.Title && a.Status == b.Status &&
         a.CurrentAgent == b.CurrentAgent && a.CreatedAt.Identical(b.CreatedAt) &&
         a.UpdatedAt.Identical(b.UpdatedAt);
}

bool sameList(const std::vector<SessionSummary>& a, const std::vector<SessionSummary>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameSummary);
}

}  // namespace

Result<std::vector<SessionSummary>> ListSessionsFromDir(const std::string& sessions_dir) {
  ASSIGN_OR_RETURN(auto list, ListSharedSessionsFromDir(sessions_dir));
  return *list;
}

Result<SharedSessionList> ListSharedSessionsFromDir(const std::string& sessions_dir) {
  struct stat st {};
  if (::stat(sessions_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::make_shared<const std::vector<SessionSummary>>();
    return Fail(Error(kIO, fmt::format("read dir {}: {}", sessions_dir, std::strerror(errno))));
  }
  auto& index = listingIndex();
  const uint64_t writes = metadataWrites.load();
  const auto now = std::chrono::steady_clock::now();
  auto unchanged = [&](const ListingIndex::Snapshot& snap) {
    return snap.mtime_ns == nanos(st.st_mtim) && snap.ctime_ns == nanos(st.st_ctim) &&
           snap.writes == writes;
  };
  {
    std::shared_lock lock(index.mu);
    if (auto* f = index.findLocked(st.st_dev, st.st_ino); f && f->snapshot) {
      const auto& snap = *f->snapshot;
      if (unchanged(snap) && now - snap.taken < ListingIndex::kSnapshotFor) return snap.list;
    }
  }
  bool renewing = false;
  {
    std::unique_lock lock(index.mu);
    auto* f = index.findLocked(st.st_dev, st.st_ino);
    if (f && f->snapshot && unchanged(*f->snapshot)) {
      if (f->renewing) return f->snapshot->list;
      f->renewing = renewing = true;
    }
  }
  // Times and writes from before the pass: a change during it is seen by the
  // next call.
  auto list = listEverySession(sessions_dir);
  std::unique_lock lock(index.mu);
  auto& folder = index.getLocked(st.st_dev, st.st_ino);
  if (renewing) folder.renewing = false;
  if (!list) return Fail(std::move(list.error()));
  if (!folder.last || !sameList(*folder.last, *list)) {
    folder.last = std::make_shared<const std::vector<SessionSummary>>(std::move(*list));
  }
  if (settled(st)) {
    folder.snapshot =
        ListingIndex::Snapshot{nanos(st.st_mtim), nanos(st.st_ctim), writes, now, folder.last};
  } else {
    folder.snapshot.reset();
  }
  return folder.last;
}

int RemoveStaleTempFiles(const std::string& session_dir, bool all) {
  DIR* d = ::opendir(session_dir.c_str());
  if (!d) return 0;
  int fd = ::dirfd(d);
  const long self = static_cast<long>(::getpid());
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (struct dirent* ent = ::readdir(d)) {
    auto pid = tempFilePid(ent->d_name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (!all && (*pid == self || now - st.st_mtim.tv_sec < 60)) continue;
    if (::unlinkat(fd, ent->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

// The history of a turn the process died in ends where the turn was cut: a
// mark there says so, or the next turn would follow it as if it had ended.
void markCutHistory(const std::string& path, const std::string& session) {
  HistoryRecorder rec;
  auto loaded = rec.LoadFromFile(path);
  if (!loaded) {
    if (!loaded.error().Is(kNotFound)) {
      log::Warnf("[SessionManager] cut turn left unmarked: session={}, err={}", session,
                 loaded.error().Message());
    }
    return;
  }
  rec.AppendTurnMark(kActionTurnCut, kTurnCutText);
  if (auto saved = rec.SaveToFile(path); !saved) {
    log::Errorf("[SessionManager] failed to mark a cut turn's history: session={}, err={}", session,
                saved.error().Message());
  }
}

}  // namespace

Result<SweepCounts> SweepSessionsDir(const std::string& sessions_dir) {
  SweepCounts counts;
  DIR* d = ::opendir(sessions_dir.c_str());
  if (!d) {
    if (errno == ENOENT) return counts;
    return Fail(Error(kIO, fmt::format("read dir {}: {}", sessions_dir, std::strerror(errno))));
  }
  int fd = ::dirfd(d);
  std::vector<std::string> folders;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || !ValidSessionID(name)) continue;
    struct stat st {};
    // Folders themselves only: a link is never followed out of the folder.
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    folders.emplace_back(name);
  }
  for (const auto& name : folders) {
    counts.temp_files += RemoveStaleTempFiles(sessions_dir + "/" + name, true);
    // Removes the folder only when it holds nothing.
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) {
      ++counts.empty_folders;
      continue;
    }
    // No turn survives the process that ran it: one stored as running was cut
    // short. Its time stays that of the turn, so the listing keeps its order.
    bool cut = false;
    auto st =
        UpdateMetadataFile(sessions_dir + "/" + name,
                           [&](std::optional<SessionMetadata> m) -> std::optional<SessionMetadata> {
                             if (!m || m->Status != "processing") return std::nullopt;
                             m->Status = "error";
                             cut = true;
                             return m;
                           });
    if (!st) {
      log::Stderrf("[SessionManager] failed to mark a cut turn: session={}, err={}", name,
                   st.error());
    }
    if (!cut) continue;
    ++counts.cut_turns;
    markCutHistory(sessions_dir + "/" + name + "/history.jsonl", name);
  }
  ::closedir(d);
  if (counts.temp_files > 0 || counts.empty_folders > 0 || counts.cut_turns > 0) {
    log::Stderrf(
        "[SessionManager] removed {} unfinished temporary files and {} empty session "
        "folders from {}; {} sessions whose turn was cut short now show \"error\"",
        counts.temp_files, counts.empty_folders, sessions_dir, counts.cut_turns);
  }
  return counts;
}

}  // namespace vantrel::eventlog
