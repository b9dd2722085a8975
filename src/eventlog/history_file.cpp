// history.jsonl: one line per item of every message, the lines of a message
// together and in item order.
#include "eventlog/history_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/fs.h"
#include "common/memory_return.h"
#include "eventlog/record_decoder.h"
#include "eventlog/recorder.h"
#include "eventlog/session_files.h"
#include "log/log.h"

namespace vantrel::eventlog {
namespace {

std::string historyMessageID(size_t position, const AgentMessage& m) {
  return fmt::format("{:06d}:{}:{}", position, m.AgentName, m.StartTime.UTC().FormatRFC3339Nano());
}

// End (one past) of the JSON value starting at pos, or npos when the text
// ends before the value does (a record cut off by an interrupted write).
size_t valueEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '{' &&
         s[i] != '[' && s[i] != '"') {
    ++i;
  }
  return i;
}

constexpr size_t kReadChunk = 1 << 20;

// The first byte of an appended stretch until the stretch is all on disk. JSON
// text never holds a raw NUL, so a record can't start with one otherwise.
constexpr char kUncommitted = '\0';

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Asks for huge pages under the whole 2 MiB pages of a large block. A loaded
// history fills tens of megabytes at once, and on some virtual machines the
// first touch of every small page costs as much as copying it many times.
void preferHugePages(void* block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
  // Only a hint: where it is refused the pages are small.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

// Messages in a file of `size` bytes that starts with `head`: as many as it
// has lines at the head's rate (a message takes one line or more), within
// bounds, so a large history is not moved again and again as it grows.
size_t estimateMessages(std::string_view head, uint64_t size) {
  if (head.empty() || size == 0) return 0;
  size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) + 1;
  double estimate =
      static_cast<double>(lines) * static_cast<double>(size) / static_cast<double>(head.size());
  return static_cast<size_t>(std::min(estimate, 1e6));
}

}  // namespace

namespace {

// The lines of messages[0, n), which stand at positions first, first + 1, ...
// of the history: a message's id names its position.
Status marshalRange(const AgentMessage* messages, size_t n, size_t first, std::string& out) {
  try {
    for (size_t i = 0; i < n; ++i) {
      const AgentMessage& m = messages[i];
      if (m.Events.empty()) continue;
      std::string id = historyMessageID(first + i, m);
      ojson contents;
      if (!m.Contents.empty()) {
        contents = ojson::array();
        for (const auto& p : m.Contents) contents.push_back(ContentPartToJSON(p));
      }
      for (size_t k = 0; k < m.Events.size(); ++k) {
        ojson line = ojson::object();
        line["type"] = "message_event";
        line["message_id"] = id;
        line["event_index"] = k;
        line["agent_name"] = m.AgentName;
        jsonw::PutOmitEmpty(line, "run_path", m.RunPath);
        jsonw::PutOmitEmpty(line, "member_call_id", m.MemberCallID);
        jsonw::PutOmitEmpty(line, "member_tool_name", m.MemberToolName);
        jsonw::PutOmitEmpty(line, "member_name", m.MemberName);
        jsonw::PutOmitEmpty(line, "is_member_event", m.IsMemberEvent);
        line["start_time"] = m.StartTime;
        line["end_time"] = m.EndTime;
        line["event"] = MessageEventToJSON(m.Events[k]);
        if (!m.Contents.empty()) line["contents"] = contents;
        out += ToJSON(line);
        out += '\n';
      }
    }
  } catch (const std::exception& e) {
    return FailWrap("marshal jsonl", Error(e.what()));
  }
  return Ok();
}

}  // namespace

Result<std::string> MarshalMessagesJSONL(const std::vector<AgentMessage>& messages) {
  std::string out;
  TRY(marshalRange(messages.data(), messages.size(), 0, out));
  return out;
}

namespace {

// Where each message of a file starts, as a whole load groups the records.
struct MessageStarts {
  std::vector<uint64_t> starts;
  uint64_t end = 0;  // one past the last record that loads
  // Every new id names the next position, so a message's records are the
  // ones between its start and the next message's (a whole load groups
  // records by id wherever they stand).
  bool in_order = true;
};

// Decodes history.jsonl text handed in piece by piece: each call takes the
// complete records at the front of what it is given. With `starts`, it only
// checks the records and notes where each message starts instead of keeping
// the messages.
class HistoryDecoder {
 public:
  // `first` is the position of the first message in the text (a piece of a
  // file read from a message's start).
  explicit HistoryDecoder(bool shortcut, size_t first = 0, MessageStarts* starts = nullptr)
      : shortcut_(shortcut), first_(first), starts_(starts) {}

  // Returns how many bytes of data were used. Unless at_end, a record that
  // reaches the end of data waits for the next call, which gets it again
  // with more text behind it. `at` is where data starts in the file.
  Result<size_t> Decode(std::string_view data, bool at_end, uint64_t at = 0) {
    if (uncommitted_) return data.size();
    size_t pos = 0;
    while (true) {
      while (pos < data.size() && isSpace(data[pos])) ++pos;
      if (pos >= data.size()) return pos;
      if (data[pos] == kUncommitted) {
        // An appended stretch whose write never finished (see appendLocked):
        // it and anything behind it are not part of the history.
        uncommitted_ = true;
        dropped_tail_ = true;
        return data.size();
      }
      if (starts_ && !starts_->in_order) return data.size();
      if (shortcut_) {
        if (size_t n = detail::DecodeUsualRecord(data.substr(pos), usual_); n > 0) {
          ++record_;
          if (starts_) {
            noteStart(usual_.message_id, at + pos, at + pos + n);
          } else {
            AgentMessage& m = messageFor(usual_.message_id, usual_.head);
            m.Events.push_back(std::move(usual_.item));
            m.EndTime = usual_.end_time;
          }
          pos += n;
          continue;
        }
      }
      size_t end = valueEnd(data, pos);
      if (!at_end && (end == std::string_view::npos || end == data.size())) return pos;
      if (end == std::string_view::npos) {
        // Only the last record can run into the end of the file: what an
        // interrupted write leaves behind. The complete records still load.
        dropped_tail_ = true;
        return data.size();
      }
      ++record_;
      TRY(decodeGeneral(data.substr(pos, end - pos), at + pos));
      pos = end;
    }
  }

  // Room for about this many messages.
  void Reserve(size_t messages) {
    out_.reserve(messages);
    preferHugePages(out_.data(), out_.capacity() * sizeof(AgentMessage));
  }

  bool DroppedTail() const { return dropped_tail_; }
  // Every message id names the message's position, as this program writes
  // them: messages appended behind these get ids of their own.
  bool CanonicalIDs() const { return canonical_ids_; }
  std::vector<AgentMessage> Take() { return std::move(out_); }

 private:
  // In index mode: the record at [from, to) of the file has this id.
  void noteStart(const std::string& id, uint64_t from, uint64_t to) {
    if (starts_->starts.empty() || id != last_id_) {
      if (namedPosition(id) != starts_->starts.size()) {
        starts_->in_order = false;
        return;
      }
      starts_->starts.push_back(from);
      last_id_ = id;
    }
    starts_->end = to;
  }

  Status decodeGeneral(std::string_view text, uint64_t at) {
    json j;
    try {
      j = json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      return Fail(Error::Wrap(fmt::format("decode jsonl record {}", record_), Error(e.what())));
    }
    auto decodeErr = [&](std::string why) {
      return Fail(
          Error::Wrap(fmt::format("decode jsonl record {}", record_), Error(std::move(why))));
    };
    if (!j.is_object()) return decodeErr("record is not an object");
    auto str = [&](const char* key, std::string& dst) -> bool {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    std::string type, message_id;
    if (!str("type", type) || !str("message_id", message_id)) {
      return decodeErr("type and message_id must be strings");
    }
    if (type != "message_event") {
      return Fail(fmt::format("unsupported history line type at record {}: {}", record_, type));
    }
    if (message_id.empty()) return Fail(fmt::format("missing message_id at record {}", record_));

    AgentMessage head;
    if (!str("agent_name", head.AgentName) || !str("run_path", head.RunPath) ||
        !str("member_call_id", head.MemberCallID) ||
        !str("member_tool_name", head.MemberToolName) || !str("member_name", head.MemberName)) {
      return decodeErr("message fields must be strings");
    }
    Time end_time;
    try {
      if (auto it = j.find("is_member_event"); it != j.end() && !it->is_null()) {
        head.IsMemberEvent = it->get<bool>();
      }
      if (auto it = j.find("start_time"); it != j.end() && !it->is_null()) {
        head.StartTime = it->get<Time>();
      }
      if (auto it = j.find("end_time"); it != j.end() && !it->is_null()) {
        end_time = it->get<Time>();
      }
    } catch (const std::exception& e) {
      return decodeErr(e.what());
    }
    MessageEvent item;
    if (auto it = j.find("event"); it != j.end() && !it->is_null()) {
      auto ev = MessageEventFromJSON(*it);
      if (!ev) return decodeErr(ev.error().Message());
      item = std::move(*ev);
    }
    // Contents count from a message's first record only. (While indexing,
    // a message's records are the ones in a row with its id.)
    bool first = starts_ ? starts_->starts.empty() || message_id != last_id_ : !known(message_id);
    if (first) {
      if (auto it = j.find("contents"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return decodeErr("field contents is not a list");
        for (const auto& p : *it) {
          auto part = ContentPartFromJSON(p);
          if (!part) return decodeErr(part.error().Message());
          head.Contents.push_back(std::move(*part));
        }
      }
    }
    if (starts_) {
      noteStart(message_id, at, at + text.size());
      return Ok();
    }
    AgentMessage& m = messageFor(message_id, head);
    m.Events.push_back(std::move(item));
    m.EndTime = end_time;
    return Ok();
  }

  bool known(const std::string& id) const { return find(id) != kNone; }

  // The slot of the message the id names, kNone when there is none yet. The
  // lines of a message come together, so the last one is checked first.
  // While every id names its own position (as this program writes them),
  // only the message at the position an id names can have it, so no index
  // is kept: the index costs a few allocations per message.
  size_t find(const std::string& id) const {
    if (!out_.empty() && id == last_id_) return last_slot_;
    if (canonical_ids_) {
      size_t at = namedPosition(id);
      if (at == kNone || at < first_) return kNone;
      at -= first_;
      return at < out_.size() && id == historyMessageID(first_ + at, out_[at]) ? at : kNone;
    }
    auto it = by_id_.find(id);
    return it == by_id_.end() ? kNone : it->second;
  }

  // The message the id names; a new one is made from head.
  AgentMessage& messageFor(const std::string& id, AgentMessage& head) {
    size_t slot = find(id);
    if (slot == kNone) {
      slot = out_.size();
      if (canonical_ids_ && id != historyMessageID(first_ + slot, head)) {
        // From here on ids are looked up in the index: the earlier ones are
        // the ids of their positions.
        canonical_ids_ = false;
        by_id_.reserve(out_.capacity());
        for (size_t i = 0; i < out_.size(); ++i) {
          by_id_.emplace(historyMessageID(first_ + i, out_[i]), i);
        }
      }
      if (!canonical_ids_) by_id_.emplace(id, slot);
      out_.push_back(std::move(head));
    }
    last_id_ = id;
    last_slot_ = slot;
    return out_[slot];
  }

  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  // The position a canonical id starts with (the digits before its first
  // colon), kNone when it starts otherwise.
  static size_t namedPosition(std::string_view id) {
    size_t at = 0, i = 0;
    for (; i < id.size() && i < 18 && id[i] >= '0' && id[i] <= '9'; ++i) {
      at = at * 10 + static_cast<size_t>(id[i] - '0');
    }
    return i > 0 && i < id.size() && id[i] == ':' ? at : kNone;
  }

  bool shortcut_;
  size_t first_;
  MessageStarts* starts_;
  std::vector<AgentMessage> out_;
  std::unordered_map<std::string, size_t> by_id_;
  std::string last_id_;
  size_t last_slot_ = 0;
  int record_ = 0;
  bool dropped_tail_ = false;
  bool uncommitted_ = false;
  bool canonical_ids_ = true;
  detail::HistoryRecord usual_;
};

Result<std::vector<AgentMessage>> decodeAll(std::string_view data, bool* dropped_tail,
                                            bool shortcut) {
  if (dropped_tail) *dropped_tail = false;
  HistoryDecoder d(shortcut);
  TRY(d.Decode(data, true));
  if (dropped_tail) *dropped_tail = d.DroppedTail();
  return d.Take();
}

}  // namespace

Result<std::vector<AgentMessage>> LoadMessagesJSONL(std::string_view data, bool* dropped_tail) {
  return decodeAll(data, dropped_tail, true);
}

Result<std::vector<AgentMessage>> detail::LoadMessagesJSONLGeneral(std::string_view data,
                                                                   bool* dropped_tail) {
  return decodeAll(data, dropped_tail, false);
}

namespace {

struct FileID {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
};

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileID idOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

Error errnoError(std::string_view what, const std::string& path, int e) {
  return Error(kIO, fmt::format("{} {}: {}", what, path, std::strerror(e)));
}

bool pwriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

void HistoryRecorder::RefuseSaves(Error why) {
  std::lock_guard save(save_mu_);
  saves_refused_ = std::move(why);
}

Status HistoryRecorder::SaveToFile(const std::string& path) const {
  std::lock_guard save(save_mu_);
  if (saves_refused_) return FailWrap("history not saved", *saves_refused_);
  ASSIGN_OR_RETURN(bool appended, appendLocked(path));
  if (appended) return Ok();
  return rewriteLocked(path);
}

// Appends the messages finished since the file was last written or read,
// when the file is still what this recorder left there; false when the whole
// file has to be written instead. The stretch is written with a NUL in place
// of its first byte, synced, then that byte is put in and synced: a load
// never sees half a save, whenever the writer stops.
Result<bool> HistoryRecorder::appendLocked(const std::string& path) const {
  std::string data;
  size_t finished = 0;
  bool partial = false;
  {
    std::shared_lock lock(mu_);
    if (!file_.appendable || file_.path != path || file_.edits != edits_ ||
        file_.messages > messages_.size()) {
      return false;
    }
    finished = messages_.size();
    TRY(marshalRange(messages_.data() + file_.messages, finished - file_.messages, file_.messages,
                     data));
    // Messages still being written go in too, as a save in the middle of a
    // turn shows them; they change later, so the next save rewrites.
    std::vector<AgentMessage> active = activeSnapshotLocked();
    partial = !active.empty();
    TRY(marshalRange(active.data(), active.size(), finished, data));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0;
  FileID id = idOf(st);
  if (!same || id.dev != file_.dev || id.ino != file_.ino || id.size != file_.bytes ||
      id.mtime_ns != file_.mtime_ns || id.ctime_ns != file_.ctime_ns) {
    // Changed or replaced behind this recorder's back: written whole.
    ::close(fd);
    file_.appendable = false;
    return false;
  }
  if (data.empty()) {
    ::close(fd);
    return true;
  }
  const off_t at = static_cast<off_t>(file_.bytes);
  data[0] = kUncommitted;
  auto fail = [&](std::string_view what) -> Result<bool> {
    Error e = errnoError(what, path, errno);
    // Whatever got there is not committed; cut it off where it can be.
    (void)::ftruncate(fd, at);
    ::close(fd);
    file_.appendable = false;
    return FailWrap("append to history", std::move(e));
  };
  if (!pwriteAll(fd, data, at)) return fail("write");
  if (::fdatasync(fd) != 0) return fail("sync");
  if (!pwriteAll(fd, "{", at)) return fail("write");
  if (::fdatasync(fd) != 0) return fail("sync");
  bool known = ::fstat(fd, &st) == 0;
  if (::close(fd) != 0) {
    file_.appendable = false;
    return FailWrap("append to history", errnoError("close", path, errno));
  }
  id = idOf(st);
  file_.messages = finished;
  file_.bytes += data.size();
  file_.mtime_ns = id.mtime_ns;
  file_.ctime_ns = id.ctime_ns;
  file_.appendable = known && !partial && id.size == file_.bytes;
  return true;
}

Status HistoryRecorder::rewriteLocked(const std::string& path) const {
  std::string data;
  size_t finished = 0;
  bool partial = false;
  uint64_t edits = 0;
  {
    std::shared_lock lock(mu_);
    finished = messages_.size();
    edits = edits_;
    auto all = snapshotLocked();
    partial = all.size() > finished;
    TRY(marshalRange(all.data(), all.size(), 0, data));
  }
  file_.appendable = false;
  // Written beside and renamed over, so a crash never leaves half a history.
  if (auto st = AtomicWriteFile(path, data, 0644); !st) {
    return FailWrap("write file", st.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != data.size()) {
    return Ok();  // saved; the next save writes whole again
  }
  FileID id = idOf(st);
  file_ = {path, !partial, finished, id.size, id.dev, id.ino, id.mtime_ns, id.ctime_ns, edits};
  return Ok();
}

Status HistoryRecorder::LoadFromFile(const std::string& path) {
  std::lock_guard save(save_mu_);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err(kIO, "open " + path + ": " + std::strerror(e));
    if (e == ENOENT) err = std::move(err).WithKind(kNotFound);
    return FailWrap("read file", std::move(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err(kIO, "stat " + path + ": " + std::strerror(errno));
    ::close(fd);
    return FailWrap("read file", std::move(err));
  }
  FileID id = idOf(st);
  // The messages are made all at once: on the heap for that.
  BulkHeapScope heap;
  // Decoded as it is read, through one buffer that holds a stretch of the
  // file: the whole text never sits in memory beside the messages.
  HistoryDecoder decoder(true);
  std::string buf;
  size_t have = 0, used = 0;
  uint64_t total = 0;
  char last = '\n';
  bool at_end = false;
  while (!at_end) {
    // What the decoder left (the start of a record) moves to the front.
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    // Grows with a record longer than the buffer, so that record is not
    // scanned over and over.
    if (size_t want = have + std::max(kReadChunk, have); buf.size() < want) buf.resize(want);
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + have, buf.size() - have);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Never a shorter history: what loads here is saved back over the file.
      Error err(kIO, "read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return FailWrap("read file", std::move(err));
    }
    at_end = n == 0;
    std::string_view text(buf.data(), have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      if (total == 0) decoder.Reserve(estimateMessages(text, static_cast<uint64_t>(st.st_size)));
      total += static_cast<uint64_t>(n);
      have = text.size();
      last = text.back();
    }
    auto r = decoder.Decode(text, at_end);
    if (!r) {
      ::close(fd);
      return Fail(r.error());
    }
    used = *r;
  }
  ::close(fd);
  if (decoder.DroppedTail()) {
    log::Warnf("[SessionManager] ignored a cut-off last record in {}", path);
  }
  // Appending goes on behind a file of whole lines this program wrote; any
  // other file is written whole by the next save.
  bool appendable = !decoder.DroppedTail() && decoder.CanonicalIDs() && last == '\n';
  std::vector<AgentMessage> messages = decoder.Take();
  std::unique_lock lock(mu_);
  messages_.swap(messages);
  ++edits_;
  active_.clear();
  active_order_.clear();
  reconstructSummaryLocked();
  file_ = {path,   appendable,  messages_.size(), total, id.dev,
           id.ino, id.mtime_ns, id.ctime_ns,      edits_};
  lock.unlock();
  return Ok();
}

// ---- reading by positions ----

struct HistoryPages::Index {
  FileID id;
  MessageStarts starts;
};

namespace {

bool sameFile(const FileID& a, const FileID& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
         a.ctime_ns == b.ctime_ns;
}

Status preadAll(int fd, char* to, size_t n, uint64_t at, const std::string& path) {
  while (n > 0) {
    ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(errnoError("read", path, errno));
    if (got == 0) return Fail(Error(kIO, "read " + path + ": the file got shorter"));
    to += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return Ok();
}

// One pass over the file through a buffer of a stretch of it: the records
// are checked as a load decodes them, none is kept.
Result<MessageStarts> indexFile(int fd, uint64_t size, const std::string& path) {
  MessageStarts starts;
  HistoryDecoder decoder(true, 0, &starts);
  std::string buf;
  size_t have = 0;
  uint64_t read = 0;  // bytes of the file read so far; buf holds the last `have`
  while (true) {
    size_t want = have + std::max(kReadChunk, have);
    if (buf.size() < want) buf.resize(want);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - have, size - read));
    if (n > 0) TRY(preadAll(fd, buf.data() + have, n, read, path));
    read += n;
    bool at_end = read == size;
    std::string_view text(buf.data(), have + n);
    ASSIGN_OR_RETURN(size_t used, decoder.Decode(text, at_end, read - text.size()));
    if (at_end || !starts.in_order) break;
    std::memmove(buf.data(), buf.data() + used, text.size() - used);
    have = text.size() - used;
  }
  return starts;
}

// The indexes of the files read last, by path.
struct IndexCache {
  struct Entry {
    std::mutex build_mu;  // one pass per file at a time; the others wait for it
    std::shared_ptr<const HistoryPages::Index> index;  // under IndexCache::mu
  };
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<Entry>>> entries;  // most recent first
};

IndexCache& indexCache() {
  static auto* cache = new IndexCache();  // workers may outlast main
  return *cache;
}

std::shared_ptr<IndexCache::Entry> cacheEntry(const std::string& path) {
  auto& cache = indexCache();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->first == path) {
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      return it->second;
    }
  }
  cache.entries.emplace_front(path, std::make_shared<IndexCache::Entry>());
  if (cache.entries.size() > detail::kHistoryIndexesKept) cache.entries.pop_back();
  return cache.entries.front().second;
}

}  // namespace

size_t detail::HistoryIndexesKeptForTest() {
  auto& cache = indexCache();
  std::lock_guard lock(cache.mu);
  return cache.entries.size();
}

Result<HistoryPages> HistoryPages::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err = errnoError("open", path, e);
    if (e == ENOENT) err = std::move(err).WithKind(kNotFound);
    return FailWrap("read file", std::move(err));
  }
  HistoryPages pages(fd, path, nullptr);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailWrap("read file", errnoError("stat", path, errno));
  FileID id = idOf(st);
  auto entry = cacheEntry(path);
  auto cached = [&]() -> std::shared_ptr<const Index> {
    std::lock_guard lock(indexCache().mu);
    return entry->index && sameFile(entry->index->id, id) ? entry->index : nullptr;
  };
  if (auto index = cached()) {
    pages.index_ = std::move(index);
    return pages;
  }
  std::lock_guard build(entry->build_mu);
  if (auto index = cached()) {
    pages.index_ = std::move(index);
    return pages;
  }
  auto index = std::make_shared<Index>();
  index->id = id;
  if (auto starts = indexFile(fd, id.size, path)) {
    index->starts = std::move(*starts);
  } else if (starts.error().Is(kIO)) {
    return FailWrap("read file", starts.error());
  } else {
    // A record a load refuses: the whole load gives its error.
    index->starts.in_order = false;
  }
  {
    std::lock_guard lock(indexCache().mu);
    entry->index = index;
  }
  pages.index_ = std::move(index);
  return pages;
}

HistoryPages::HistoryPages(int fd, std::string path, std::shared_ptr<const Index> index)
    : fd_(fd), path_(std::move(path)), index_(std::move(index)) {}

HistoryPages::HistoryPages(HistoryPages&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      index_(std::move(other.index_)) {}

HistoryPages& HistoryPages::operator=(HistoryPages&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    index_ = std::move(other.index_);
  }
  return *this;
}

HistoryPages::~HistoryPages() {
  if (fd_ >= 0) ::close(fd_);
}

bool HistoryPages::Indexed() const { return index_ && index_->starts.in_order; }

size_t HistoryPages::Messages() const { return Indexed() ? index_->starts.starts.size() : 0; }

size_t HistoryPages::PieceEnd(size_t start, size_t end, uint64_t bytes) const {
  end = std::min(end, Messages());
  if (start >= end) return end;
  const auto& at = index_->starts.starts;
  // The first message starting past the budget ends the piece.
  auto past = std::upper_bound(at.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                               at.begin() + static_cast<std::ptrdiff_t>(end), at[start] + bytes);
  return static_cast<size_t>(past - at.begin());
}

Result<std::vector<AgentMessage>> HistoryPages::Read(size_t start, size_t end) const {
  end = std::min(end, Messages());
  if (start >= end) return std::vector<AgentMessage>{};
  const MessageStarts& s = index_->starts;
  uint64_t from = s.starts[start], to = end < s.starts.size() ? s.starts[end] : s.end;
  std::string text(static_cast<size_t>(to - from), '\0');
  TRY(preadAll(fd_, text.data(), text.size(), from, path_));
  HistoryDecoder decoder(true, start);
  TRY(decoder.Decode(text, true));
  std::vector<AgentMessage> out = decoder.Take();
  if (out.size() != end - start) {
    return Fail(Error(kIO, fmt::format("read {}: {} messages where {} were indexed", path_,
                                       out.size(), end - start)));
  }
  return out;
}

}  // namespace vantrel::eventlog
