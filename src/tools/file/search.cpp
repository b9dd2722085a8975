#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/glob/glob.h"
#include "tools/file/file.h"
#include "tools/file/internal.h"
#include "tools/mdiff/apply.h"
#include "tools/mdiff/diff.h"

namespace vantrel::tools::file {

namespace agentkit = vantrel::platform::agentkit;

namespace {

struct LineMatcher {
  std::string literal;  // the text searched for, or one every match of `re` holds
  std::unique_ptr<re2::RE2> re;
  // The same regex searched over a whole file with ^ and $ at line ends and
  // no match across a line feed: one pass finds the next line that may
  // match, which `re` then confirms.
  std::unique_ptr<re2::RE2> whole;
  bool dollar = false;  // the regex has a $

  bool matches(std::string_view line) const {
    if (re) return re2::RE2::PartialMatch(line, *re);
    return line.find(literal) != std::string_view::npos;
  }
  // Offset of the next possible hit at or after pos (a line start), npos
  // when none; lets a search skip lines that cannot match. `per_line` asks
  // for every line (a file with CRs, whose lines drop them before matching).
  size_t nextCandidate(std::string_view data, size_t pos, bool per_line) const {
    if (pos >= data.size()) return std::string_view::npos;
    if (re && literal.empty()) {
      if (!whole || per_line) return pos;
      re2::StringPiece hit;
      if (!whole->Match(re2::StringPiece(data.data(), data.size()), pos, data.size(),
                        re2::RE2::UNANCHORED, &hit, 1)) {
        return std::string_view::npos;
      }
      return static_cast<size_t>(hit.data() - data.data());
    }
    const void* hit =
        ::memmem(data.data() + pos, data.size() - pos, literal.data(), literal.size());
    return hit ? static_cast<const char*>(hit) - data.data() : std::string_view::npos;
  }
};

struct ringEntry {
  int line = 0;
  std::string_view text;
};

std::string contextLine(int n, std::string_view text) { return fmt::format(" {}: {}", n, text); }

// One buffer for all the files of a search: no zero filling, no fresh
// pages per file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;

  // The whole file at fd, whose stat is st; nullopt when it can't be read
  // or is above the limit. Read up to the size st gives, in one call mostly.
  std::optional<std::string_view> read(int fd, const struct stat& st) {
    if (st.st_size > kMaxFileSize) return std::nullopt;
    const size_t known = static_cast<size_t>(st.st_size);
    // One byte more than the size tells a file that grew past it when the
    // size is not known (0, as in /proc).
    const size_t want = known + 1;
    if (want > cap) {
      cap = std::max(want, std::min<size_t>(cap * 2, kMaxFileSize + 1));
      data.reset(new char[cap]);
    }
    size_t got = 0;
    while (got < cap) {
      ssize_t n = ::read(fd, data.get() + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (known > 0 && got >= known) break;
    }
    if (got > static_cast<size_t>(kMaxFileSize)) return std::nullopt;
    return std::string_view(data.get(), got);
  }
};

std::vector<GrepMatch> grepFile(int fd, const struct stat& st, const std::string& shown,
                                const LineMatcher& m, int context, int limit, ReadBuffer& buf) {
  std::vector<GrepMatch> out;
  auto data_or = buf.read(fd, st);
  if (!data_or) return out;
  const std::string_view data(*data_or);

  std::deque<ringEntry> ring;  // the last `context` lines before the current one
  struct Pending {
    size_t index;
    int left;
  };
  std::vector<Pending> pending;  // matches still collecting lines after them
  LineScanner sc(data);
  std::string_view line;
  int n = 0;
  // Only $ tells a line's end apart from the CR before it.
  const bool per_line = m.re && m.literal.empty() && m.dollar &&
                        std::memchr(data.data(), '\r', data.size()) != nullptr;
  size_t candidate = m.nextCandidate(data, 0, per_line);
  bool done = false;
  while (true) {
    if (pending.empty() && (done || candidate == std::string_view::npos)) break;
    if (!sc.Next(&line)) break;
    ++n;
    for (auto& p : pending) {
      out[p.index].context += (out[p.index].context.empty() ? "" : "\n") + contextLine(n, line);
      --p.left;
    }
    std::erase_if(pending, [](const Pending& p) { return p.left <= 0; });

    bool hit = false;
    if (!done && candidate != std::string_view::npos && candidate < sc.Offset()) {
      hit = m.matches(line);
      candidate = m.nextCandidate(data, sc.Offset(), per_line);
    }
    if (hit) {
      GrepMatch g{shown, n, std::string(line), {}};
      for (const auto& r : ring) {
        g.context += (g.context.empty() ? "" : "\n") + contextLine(r.line, r.text);
      }
      out.push_back(std::move(g));
      if (context > 0) pending.push_back({out.size() - 1, context});
      if (static_cast<int>(out.size()) >= limit) done = true;
    }
    if (context > 0) {
      ring.push_back({n, line});
      if (static_cast<int>(ring.size()) > context) ring.pop_front();
    }
  }
  return out;
}


// Threads that search files of folder searches, over all searches at once;
// each search's own thread walks and searches beside them.
constexpr unsigned kMaxGrepThreads = 8;
std::atomic<unsigned> grep_helpers{0};

unsigned grepHelperBudget() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kMaxGrepThreads) - 1;
}

// The files of a folder search, opened and searched on several threads while
// the walk goes on, their matches taken in walk order. A file is searched
// for as many matches as were still missing when the walk met it; taking
// them in order trims that to what searching one file after another gives.
// Most files are small, so the threads take them in batches and the walk
// hands them over in batches: a lock per file would cost more than the file.
class FolderSearch {
 public:
  FolderSearch(const LineMatcher& m, int context, int limit, bool approved)
      : m_(m), context_(context), limit_(limit), approved_(approved) {}
  FolderSearch(const FolderSearch&) = delete;
  FolderSearch& operator=(const FolderSearch&) = delete;
  ~FolderSearch() { stopHelpers(); }

  // Queues the file for searching: either `name` in the folder open at
  // dirfd, whose display path is the folder of `shown`, or one already open
  // in fd. False once the limit is reached, which ends the walk.
  bool Add(const std::string& shown, int dirfd, const std::string& name, UniqueFd fd) {
    takeFinished();
    if (reached()) return false;
    auto job = std::make_unique<Job>();
    job->shown = shown;
    job->limit = limit_ - static_cast<int>(out_.size());
    if (fd) {
      job->fd = std::move(fd);
    } else {
      job->dir = folderOf(shown, dirfd);
      job->name = name;
    }
    pending_.push_back(job.get());
    order_.push_back(std::move(job));
    // Handed over a batch at a time, the first files at once.
    if (pending_.size() >= kBatch || order_.size() <= kBatch) handOver();
    // A bounded number of files in flight: past it this thread searches
    // too, until the oldest is done.
    takeUntil(kInFlight - 1);
    return !reached();
  }

  // The matches of all files, in walk order.
  std::vector<GrepMatch> Finish() {
    handOver();
    takeUntil(0);
    stopHelpers();
    if (failure_) std::rethrow_exception(failure_);
    if (static_cast<int>(out_.size()) > limit_) out_.erase(out_.begin() + limit_, out_.end());
    return std::move(out_);
  }

 private:
  static constexpr size_t kInFlight = 4096;
  static constexpr size_t kBatch = 16;

  struct Job {
    std::string shown;
    std::shared_ptr<UniqueFd> dir;  // the folder holding name
    std::string name;
    UniqueFd fd;
    int limit = 0;
    std::atomic<bool> done{false};
    std::vector<GrepMatch> found;
    std::exception_ptr failure;
  };

  bool reached() const { return static_cast<int>(out_.size()) >= limit_ || failure_; }

  // The walk's folders stay open (a copy of the descriptor) while their
  // files wait to be opened.
  std::shared_ptr<UniqueFd> folderOf(const std::string& shown, int dirfd) {
    std::string_view folder(shown);
    folder = folder.substr(0, folder.rfind('/') == std::string_view::npos ? 0 : folder.rfind('/'));
    if (!dir_ || folder != dir_name_) {
      dir_ = std::make_shared<UniqueFd>(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
      dir_name_ = folder;
    }
    return dir_;
  }

  void handOver() {
    if (pending_.empty()) return;
    size_t queued;
    {
      std::lock_guard lock(mu_);
      for (Job* j : pending_) waiting_.push_back(j);
      queued = waiting_.size();
    }
    pending_.clear();
    // One sleeping thread is woken; it wakes the next when it leaves work.
    if (idle_.load() > 0) {
      work_.notify_one();
      return;
    }
    // A thread more for each file waiting beyond the first, within the budget.
    for (size_t i = helpers_.size(); i + 1 < queued && startHelper(); ++i) {
    }
  }

  // Takes the files done at the front, in order.
  void takeFinished() {
    while (!order_.empty() && order_.front()->done.load(std::memory_order_acquire)) {
      Job& j = *order_.front();
      if (j.failure && !failure_) failure_ = j.failure;
      for (auto& g : j.found) out_.push_back(std::move(g));
      order_.pop_front();
      if (reached()) {
        // What is still waiting can't add to the result.
        stop_.store(true);
        break;
      }
    }
  }

  // Searches (with the helpers) and takes files until at most `left` remain
  // or the limit is reached.
  void takeUntil(size_t left) {
    while (order_.size() > left && !reached()) {
      handOver();
      std::vector<Job*> batch;
      {
        std::unique_lock lock(mu_);
        if (!waiting_.empty()) {
          batch = takeBatchLocked(2);
        } else {
          // The oldest is being searched: wait for it.
          Job& front = *order_.front();
          taker_waits_.store(true);
          done_.wait(lock, [&] { return front.done.load(); });
          taker_waits_.store(false);
        }
      }
      for (Job* j : batch) run(*j, buf_);
      takeFinished();
    }
  }

  // Some of the waiting files: a share of them, to leave some for others.
  std::vector<Job*> takeBatchLocked(size_t share) {
    size_t n = std::clamp<size_t>(waiting_.size() / share, 1, kBatch);
    std::vector<Job*> batch(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(n));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(n));
    return batch;
  }

  void run(Job& j, ReadBuffer& buf) {
    if (!stop_.load(std::memory_order_relaxed)) {
      try {
        if (!j.fd) {
          j.fd = UniqueFd(::openat(j.dir->get(), j.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        }
        struct stat st;
        // Files with more than one name are skipped unless approved: their
        // other names may lie outside the searched area.
        if (j.fd && ::fstat(j.fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= kMaxFileSize && (st.st_nlink <= 1 || approved_)) {
          j.found = grepFile(j.fd.get(), st, j.shown, m_, context_, j.limit, buf);
        }
      } catch (...) {
        j.failure = std::current_exception();
      }
    }
    j.fd.reset();
    j.dir.reset();
    j.done.store(true);
    if (taker_waits_.load()) {
      std::lock_guard lock(mu_);
      done_.notify_one();
    }
  }

  // False when no thread more can be had.
  bool startHelper() {
    if (grep_helpers.fetch_add(1) >= grepHelperBudget()) {
      grep_helpers.fetch_sub(1);
      return false;
    }
    try {
      helpers_.emplace_back([this] { helperLoop(); });
    } catch (...) {
      grep_helpers.fetch_sub(1);  // searched with fewer threads
      return false;
    }
    return true;
  }

  void helperLoop() {
    ReadBuffer buf;
    while (true) {
      std::vector<Job*> batch;
      {
        std::unique_lock lock(mu_);
        if (waiting_.empty()) {
          if (closing_) return;
          ++idle_;
          work_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
          --idle_;
          if (waiting_.empty()) return;
        }
        batch = takeBatchLocked(2);
        if (!waiting_.empty() && idle_.load() > 0) work_.notify_one();
      }
      for (Job* j : batch) run(*j, buf);
    }
  }

  void stopHelpers() {
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
    grep_helpers.fetch_sub(static_cast<unsigned>(helpers_.size()));
    helpers_.clear();
  }

  const LineMatcher& m_;
  const int context_;
  const int limit_;
  const bool approved_;
  // The walking thread's own.
  ReadBuffer buf_;
  std::deque<std::unique_ptr<Job>> order_;  // files not yet taken, in walk order
  std::vector<Job*> pending_;               // files not yet handed over
  std::shared_ptr<UniqueFd> dir_;
  std::string dir_name_;
  std::vector<GrepMatch> out_;
  std::exception_ptr failure_;
  std::vector<std::thread> helpers_;
  // Shared with the helpers.
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> waiting_;  // files no thread has begun, under mu_
  bool closing_ = false;      // under mu_
  std::atomic<int> idle_{0};
  std::atomic<bool> taker_waits_{false};  // the walking thread waits for the oldest file
  std::atomic<bool> stop_{false};
};

}  // namespace

std::string requiredLiteral(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos || pattern.find("(?") != std::string_view::npos) {
    return "";
  }
  std::string best, run;
  auto endRun = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  // A quantifier that allows zero takes the character before it out.
  auto dropLast = [&] {
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i >= pattern.size()) return "";
      char e = pattern[i];
      if (depth == 0 && !std::isalnum(static_cast<unsigned char>(e))) {
        run += e;
      } else {
        endRun();  // a class (\d, \w...), an anchor or a code
      }
      continue;
    }
    if (c == '[') {
      endRun();
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (c == '(') {
      endRun();
      ++depth;
      continue;
    }
    if (c == ')') {
      endRun();
      --depth;
      continue;
    }
    if (depth > 0) continue;
    switch (c) {
      case '*':
      case '?':
      case '{':
        dropLast();
        endRun();
        if (c == '{') {
          while (i < pattern.size() && pattern[i] != '}') ++i;
        }
        break;
      case '+':
      case '.':
      case '^':
      case '$':
        endRun();
        break;
      default:
        run += c;
    }
  }
  endRun();
  return best;
}

agentkit::ToolReply<GrepResponse> FileTools::Grep(const Context& ctx, const GrepRequest& req) const {
  TRY(agentkit::Require(!req.pattern.empty(), "pattern is required"));
  const std::string path = req.path.empty() ? "." : req.path;
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, path));
  LineMatcher m;
  if (req.use_regex) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    m.re = std::make_unique<re2::RE2>(req.pattern, opts);
    if (!m.re->ok()) return Fail(fmt::format("invalid regex: {}", m.re->error()));
    // Lines without a literal every match needs are not looked at; the
    // shortest literals are left to the regex, which finds them as fast.
    if (std::string lit = requiredLiteral(req.pattern); lit.size() >= 3) m.literal = lit;
    // \A and \z mean a line's ends only when lines are matched one by one.
    if (req.pattern.find("\\A") == std::string::npos &&
        req.pattern.find("\\z") == std::string::npos) {
      m.dollar = req.pattern.find('$') != std::string::npos;
      opts.set_never_nl(true);
      m.whole = std::make_unique<re2::RE2>("(?m)" + req.pattern, opts);
      if (!m.whole->ok()) m.whole.reset();
    }
  } else {
    m.literal = req.pattern;
  }
  const int limit = req.max_count > 0 ? req.max_count : kDefaultGrepLimit;
  const int context = std::max(req.context, 0);
  ReadBuffer buf;

  struct stat st;
  if (::stat(rp.real.c_str(), &st) != 0) {
    return tl::unexpected(Error::Wrap("路径不存在", osError("stat", rp.real, errno)));
  }
  GrepResponse resp;
  if (S_ISDIR(st.st_mode)) {
    std::optional<platform::glob::Pattern> include;
    if (!req.include.empty()) {
      ASSIGN_OR_RETURN(include, platform::glob::Pattern::Compile(req.include));
    }
    // Links are searched only when they resolve inside the searched area;
    // files with more than one name are skipped, as their other names may
    // lie outside it (a single file asks instead).
    const stdfs::path fence = rp.secured ? canonicalBase() : rp.real;
    FolderSearch search(m, context, limit, rp.approved);
    walkTree(*this, rp.rel, rp.real, [&](const WalkEntry& e) {
      if (include && !include->Match(e.name)) return true;
      if (!e.is_symlink) return search.Add(e.walked, e.dirfd, e.name, UniqueFd());
      std::error_code ec;
      stdfs::path target = stdfs::canonical(e.real, ec);
      if (ec || !withinDir(fence, target)) return true;
      auto f = openRegular(*this, target, O_RDONLY);
      if (!f) return true;
      return search.Add(e.walked, -1, "", std::move(f->fd));
    });
    resp.matches = search.Finish();
  } else {
    auto f = openRegular(*this, rp.real, O_RDONLY);
    if (f && f->st.st_size <= kMaxFileSize) {
      TRY(requireSingleName(ctx, *this, rp, f->st).map_error(agentkit::CallFailure));
      resp.matches = grepFile(f->fd.get(), f->st, path, m, context, limit, buf);
    }
  }
  resp.total_matches = static_cast<int>(resp.matches.size());
  return resp;
}

namespace {

// Writes `updated` (the line-feed text with [first, first + old_len) replaced
// by `replacement`) with each line's ending as the file had it: breaks before
// and after the edit keep their own, the k-th break of the replacement takes
// the k-th break it replaced, and any further ones that of the line the edit
// ends in. A final carriage return without a line feed is kept too.
std::string withLineEndings(std::string_view original, std::string_view text, size_t first,
                            size_t old_len, std::string_view replacement) {
  std::vector<bool> crlf;
  for (size_t i = 0; i < original.size(); ++i) {
    if (original[i] == '\n') crlf.push_back(i > 0 && original[i - 1] == '\r');
  }
  auto breaks = [](std::string_view s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  };
  const std::string_view prefix = text.substr(0, first);
  const std::string_view suffix = text.substr(first + old_len);
  const size_t before = breaks(prefix);
  const size_t replaced = breaks(text.substr(first, old_len));
  const size_t after = before + replaced;
  const bool fill = after < crlf.size() ? crlf[after] : !crlf.empty() && crlf.back();
  std::string out;
  out.reserve(original.size() + replacement.size());
  auto emit = [&](std::string_view part, auto endingOf) {
    size_t k = 0;
    for (char c : part) {
      if (c == '\n' && endingOf(k++)) out += '\r';
      out += c;
    }
  };
  emit(prefix, [&](size_t k) { return crlf[k]; });
  emit(replacement, [&](size_t k) { return k < replaced ? crlf[before + k] : fill; });
  emit(suffix, [&](size_t k) { return crlf[after + k]; });
  if (!original.empty() && original.back() == '\r') out += '\r';
  return out;
}

std::string joinText(const FileLines& fl) {
  std::string text;
  for (size_t i = 0; i < fl.lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += fl.lines[i];
  }
  if (fl.trailing_newline) text += '\n';
  return text;
}

}  // namespace

agentkit::ToolReply<FileEditResponse> FileTools::FileEdit(const Context& ctx, const FileEditRequest& req) const {
  TRY(agentkit::Require(!req.filepath.empty(), "filepath is required"));
  TRY(agentkit::Require(!req.old_string.empty(), "old_string is required"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp).map_error(agentkit::CallFailure));
  ASSIGN_OR_RETURN(ReadText raw, readText(ctx, *this, rp));
  if (!raw.error.empty()) return Fail(fmt::format("读取文件失败: {}", raw.error));
  ASSIGN_OR_RETURN(FileLines fl,
                   splitFileLines(raw.data).map_error(agentkit::WrapError("读取文件失败")));
  const std::string text = joinText(fl);
  const int lines = static_cast<int>(fl.lines.size());
  FileEditResponse resp;
  int count = 0;
  size_t first = std::string::npos;
  for (size_t pos = text.find(req.old_string); pos != std::string::npos;
       pos = text.find(req.old_string, pos + req.old_string.size())) {
    if (count++ == 0) first = pos;
  }
  resp.total_lines = lines;
  if (count == 0) {
    return agentkit::PartialReply(
        std::move(resp),
        Error(fmt::format(
            "未找到匹配文本。请先用 file_read 确认文件内容，确保 old_string 的缩进和空白完全一致 "
            "(文件共 {} 行)",
            lines)));
  }
  if (count > 1) {
    return agentkit::PartialReply(
        std::move(resp),
        Error(fmt::format(
            "找到 {} 处匹配，old_string 不唯一。请包含更多上下文行使其唯一 (文件共 {} 行)", count,
            lines)));
  }
  std::string updated =
      text.substr(0, first) + req.new_string + text.substr(first + req.old_string.size());
  TRY(writeResolved(*this, rp.real,
                    withLineEndings(raw.data, text, first, req.old_string.size(), req.new_string),
                    false)
          .map_error(agentkit::WrapError("写入文件失败")));
  resp.total_lines = countLines(updated);
  resp.message = fmt::format("已编辑 {} ({} 行)", req.filepath, resp.total_lines);
  return resp;
}

namespace {

// The patcher's view of the workspace: confined to it, never asking for
// approval, so a file with a second name (which may lie outside) is refused.
// Texts go both ways as they are on disk; the patcher keeps line endings.
class fsAccessor final : public mdiff::FileAccessor {
 public:
  explicit fsAccessor(const FileTools& ft) : ft_(ft) {}

  Result<std::string> ReadFile(const std::string& path) override {
    auto rel = ft_.workspacePath(path);
    if (!rel) return tl::unexpected(std::move(rel).error());
    const stdfs::path real = ft_.workspaceReal(*rel);
    ASSIGN_OR_RETURN(OpenFile f, openRegular(ft_, real, O_RDONLY));
    if (f.st.st_nlink > 1) {
      return Fail(
          fmt::format("{} has {} hard links, which may lie outside the workspace; use "
                      "file_read and file_write for it",
                      real.string(), static_cast<uint64_t>(f.st.st_nlink)));
    }
    ASSIGN_OR_RETURN(std::string data, readLimited(f.fd.get(), real));
    TRY(splitFileLines(data));  // the line length limit
    return data;
  }
  Status WriteFile(const std::string& path, const std::string& content) override {
    auto rel = ft_.workspacePath(path);
    if (!rel) return tl::unexpected(std::move(rel).error());
    const stdfs::path real = ft_.workspaceReal(*rel);
    TRY(refuseControlFile(real));
    return writeResolved(ft_, real, content, true);
  }
  Status DeleteFile(const std::string& path) override {
    // Removes the entry itself (a link, not what it points to), inside the
    // workspace's resolved folder.
    const stdfs::path norm = stdfs::path(path).lexically_normal();
    const std::string name = norm.filename().string();
    if (name.empty() || name == "." || name == "..") return Fail(fmt::format("路径 {} 无效", path));
    ASSIGN_OR_RETURN(std::string parent_rel,
                     ft_.workspacePath(norm.has_parent_path() ? norm.parent_path().string() : "."));
    const stdfs::path real = ft_.workspaceReal(parent_rel) / name;
    TRY(refuseControlFile(real));
    std::string last;
    ASSIGN_OR_RETURN(UniqueFd dir, openParentDir(ft_, real, false, &last));
    if (::unlinkat(dir.get(), last.c_str(), 0) != 0) {
      if (errno != EISDIR || ::unlinkat(dir.get(), last.c_str(), AT_REMOVEDIR) != 0) {
        return tl::unexpected(osError("remove", real, errno));
      }
    }
    return {};
  }

 private:
  // A git control file is changed only by a tool that asks the user.
  static Status refuseControlFile(const stdfs::path& real) {
    if (!repoControlPath(real)) return {};
    return Fail(fmt::format(
        "{} 是 git 仓库的控制文件，file_patch 不修改它；请用 file_write（需要用户审批）",
        real.string()));
  }

  const FileTools& ft_;
};

}  // namespace

agentkit::ToolReply<FilePatchResponse> FileTools::FilePatch(const Context&, const FilePatchRequest& req) const {
  TRY(agentkit::Require(!req.patch.empty(), "patch is required"));
  ASSIGN_OR_RETURN(auto diff, mdiff::ParseMultiFileDiff(req.patch)
                                  .map_error(agentkit::WrapError("failed to parse patch")));
  TRY(agentkit::Require(!diff.Files.empty(), "no file changes found in patch"));
  fsAccessor accessor(*this);
  mdiff::PatchResult pr = mdiff::ApplyMultiFileDiff(diff, accessor);
  FilePatchResponse resp;
  resp.total_files = pr.TotalFiles;
  resp.succeeded = pr.Succeeded;
  resp.failed = pr.Failed;
  bool warned = false;
  for (const auto& r : pr.Results) {
    resp.results.push_back({r.Path, r.Success, r.Error, r.Warning});
    warned = warned || !r.Warning.empty();
  }
  if (resp.failed > 0) {
    resp.message = fmt::format("patch 完成: {}/{} 文件成功, {} 文件失败", resp.succeeded,
                               resp.total_files, resp.failed);
  } else if (warned) {
    resp.message = fmt::format("patch 完成: {} 个文件已更新(部分 hunk 应用失败，请检查 warning)",
                               resp.succeeded);
  } else {
    resp.message = fmt::format("patch 成功: {} 个文件已更新", resp.succeeded);
  }
  return resp;
}

}  // namespace vantrel::tools::file
