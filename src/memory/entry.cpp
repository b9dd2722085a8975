/*
 * Maps memory types to their heading, section and layer through one table, and supplies the
 * helpers for storing entries: JSON conversion, file replacement by rename, line flattening and
 * unique timestamps. The type lookups share that table and fall back to fixed values for unknown
 * types. The mutable state shared between calls is the atomic counter behind UniqueNanos.
 */
#include "memory/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fs.h"

namespace vantrel::memory {

namespace {

struct TypeRow {
  std::string_view type, heading, section;
  Layer layer;
};

// Row order matters: ValidTypes copies it, and BuildMemoryContext prints its groups in that order.
// Type and section values must stay unique, since lookups stop at the first match.
constexpr TypeRow kTypes[] = {
    {kPreference, "用户偏好", "preferences", kL2}, {kFact, "个人信息", "facts", kL2},
    {kFeedback, "行为反馈", "feedback", kL0},      {kLesson, "避坑记录", "lessons", kL3},
    {kDecision, "已确定方案", "decisions", kL4},   {kInsight, "认知洞察", "insights", kL3},
    {kExperience, "操作经验", "experiences", kL4},
};

const TypeRow* findType(std::string_view t) {
  for (const auto& r : kTypes) {
    if (r.type == t) return &r;
  }
  return nullptr;
}

// Call it before anything that may overwrite errno, such as unlink or close.
Error errnoError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string LayerString(Layer l) {
  if (l >= kL0 && l <= kL4) return "L" + std::to_string(l);
  return "Layer(" + std::to_string(l) + ")";
}

ojson EntryToJSON(const MemoryEntry& e) {
  ojson j;
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["summary"] = e.Summary;
  j["detail"] = e.Detail;
  // An entry without tags gets null, not an empty array; the optional fields further down are left
  // out entirely when unset.
  j["tags"] = e.Tags.empty() ? ojson(nullptr) : ojson(e.Tags);
  j["session_id"] = e.SessionID;
  j["created_at"] = e.CreatedAt.FormatRFC3339Nano();
  j["hit_count"] = e.HitCount;
  if (e.LastHitAt) j["last_hit_at"] = e.LastHitAt->FormatRFC3339Nano();
  j["layer"] = e.layer;
  if (!e.ParentID.empty()) j["parent_id"] = e.ParentID;
  j["verified"] = e.Verified;
  if (!e.SourceToolCallID.empty()) j["source_tool_call_id"] = e.SourceToolCallID;
  return j;
}

const std::vector<std::string>& ValidTypes() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const auto& r : kTypes) out.emplace_back(r.type);
    return out;
  }();
  return v;
}

bool IsValidType(std::string_view t) { return findType(t) != nullptr; }

std::string TypeHeading(std::string_view t) {
  const auto* r = findType(t);
  return r ? std::string(r->heading) : std::string();
}

Layer RouteToLayer(std::string_view t) {
  const auto* r = findType(t);
  return r ? r->layer : kL2;
}

std::string SectionName(std::string_view t) {
  const auto* r = findType(t);
  return r ? std::string(r->section) : std::string("general");
}

std::string TypeOfSection(std::string_view section) {
  for (const auto& r : kTypes) {
    if (r.section == section) return std::string(r.type);
  }
  return {};
}

const std::vector<std::string>& AllSectionNames() {
  // Kept by hand beside kTypes, because "general" has no row there; a section added to the table
  // has to be added here too.
  static const std::vector<std::string> v = {"preferences", "facts",    "feedback",    "lessons",
                                             "decisions",   "insights", "experiences", "general"};
  return v;
}

Status AtomicWrite(const std::string& path, std::string_view text) {
  namespace stdfs = std::filesystem;
  stdfs::path dir = stdfs::path(path).parent_path();
  if (!dir.empty()) {
    auto st = fs::MkdirAll(dir, 0755);
    std::error_code ec;
    if (st && !stdfs::is_directory(dir, ec)) st = vantrel::Fail("not a directory");
    if (!st)
      return FailWrap(fmt::format("failed to create directory {}", dir.string()), st.error());
  }
  // The temp file sits beside the target, as rename cannot move a file across file systems.
  std::string tmp = path + ".tmp";
  auto failTemp = [&](std::string_view what) {
    Error e = errnoError(what);
    ::unlink(tmp.c_str());
    return vantrel::Fail(Error::Wrap("failed to write temp file", std::move(e)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failTemp("open " + tmp);
  if (!fs::WriteAll(fd, text) || fs::Sync(fd, tmp) != 0) {
    // close may overwrite errno, so the write or sync error is put back for failTemp to report.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return failTemp("write " + tmp);
  }
  // A delayed write error can surface at close, so the rename waits for its result.
  if (::close(fd) != 0) return failTemp("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    return vantrel::Fail(Error::Wrap("failed to rename temp file", std::move(e)));
  }
  // The new name survives a power cut only once its folder is synced.
  return fs::SyncFolderOf(path);
}

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The LF that follows emits the space, so "a\r\nb" becomes "a b", while a lone CR turns into a
    // space itself.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // one space per CRLF
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

int64_t UniqueNanos(int64_t n) {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  for (;;) {
    // When the clock stands still or steps back, numbering continues from the last value handed
    // out: with last 100, now 90 and n 3, the caller gets 101 to 103 and last becomes 103. n must
    // be at least 1.
    int64_t first = now > prev ? now : prev + 1;
    // A failed exchange reloads prev, so the next round recomputes first from the current counter.
    if (last.compare_exchange_weak(prev, first + n - 1)) return first;
  }
}

int64_t UniqueNanos() { return UniqueNanos(1); }

}  // namespace vantrel::memory
