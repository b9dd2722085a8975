#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "common/text.h"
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

  // The whole file at fd, nullopt when it can't be read or is above the limit.
  std::optional<std::string_view> read(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > kMaxFileSize) return std::nullopt;
    // One byte more than the size tells a file that grew past it.
    const size_t want = static_cast<size_t>(st.st_size) + 1;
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
    }
    if (got > static_cast<size_t>(kMaxFileSize)) return std::nullopt;
    return std::string_view(data.get(), got);
  }
};

std::vector<GrepMatch> grepFile(int fd, const std::string& shown, const LineMatcher& m, int context,
                                int limit, ReadBuffer& buf) {
  std::vector<GrepMatch> out;
  auto data_or = buf.read(fd);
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

Result<GrepResponse> FileTools::Grep(const Context& ctx, const GrepRequest& req) const {
  GrepResponse resp;
  if (req.pattern.empty()) {
    resp.error_message = "pattern is required";
    return resp;
  }
  const std::string path = req.path.empty() ? "." : req.path;
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, path));
  LineMatcher m;
  if (req.use_regex) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    m.re = std::make_unique<re2::RE2>(req.pattern, opts);
    if (!m.re->ok()) {
      resp.error_message = fmt::format("invalid regex: {}", m.re->error());
      return resp;
    }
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
    resp.error_message = fmt::format("路径不存在: {}", osError("stat", rp.real, errno).Message());
    return resp;
  }
  if (S_ISDIR(st.st_mode)) {
    std::optional<platform::glob::Pattern> include;
    if (!req.include.empty()) {
      auto p = platform::glob::Pattern::Compile(req.include);
      if (!p) {
        resp.error_message = p.error().Message();
        return resp;
      }
      include = std::move(*p);
    }
    // Links are searched only when they resolve inside the searched area;
    // files with more than one name are skipped, as their other names may
    // lie outside it (a single file asks instead).
    const stdfs::path fence = rp.secured ? canonicalBase() : rp.real;
    walkTree(*this, rp.rel, rp.real, [&](const WalkEntry& e) {
      if (static_cast<int>(resp.matches.size()) >= limit) return false;
      if (include && !include->Match(e.name)) return true;
      UniqueFd fd;
      stdfs::path target = e.real;
      if (e.is_symlink) {
        std::error_code ec;
        target = stdfs::canonical(e.real, ec);
        if (ec || !withinDir(fence, target)) return true;
        auto f = openRegular(*this, target, O_RDONLY);
        if (!f) return true;
        fd = std::move(f->fd);
      } else {
        fd = UniqueFd(
            ::openat(e.dirfd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return true;
      }
      struct stat est;
      if (::fstat(fd.get(), &est) != 0 || !S_ISREG(est.st_mode) || est.st_size > kMaxFileSize ||
          (est.st_nlink > 1 && !rp.approved)) {
        return true;
      }
      auto found = grepFile(fd.get(), e.walked, m, context,
                            limit - static_cast<int>(resp.matches.size()), buf);
      for (auto& g : found) resp.matches.push_back(std::move(g));
      return true;
    });
  } else {
    auto f = openRegular(*this, rp.real, O_RDONLY);
    if (f && f->st.st_size <= kMaxFileSize) {
      TRY(requireSingleName(ctx, *this, rp, f->st));
      resp.matches = grepFile(f->fd.get(), path, m, context, limit, buf);
    }
  }
  resp.total_matches = static_cast<int>(resp.matches.size());
  return resp;
}

namespace {

std::string toCRLF(std::string_view text) { return text::ReplaceAll(text, "\n", "\r\n"); }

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

Result<FileEditResponse> FileTools::FileEdit(const Context& ctx, const FileEditRequest& req) const {
  FileEditResponse resp;
  if (req.filepath.empty()) {
    resp.error_message = "filepath is required";
    return resp;
  }
  if (req.old_string.empty()) {
    resp.error_message = "old_string is required";
    return resp;
  }
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp));
  ASSIGN_OR_RETURN(ReadText raw, readText(ctx, *this, rp));
  if (!raw.error.empty()) {
    resp.error_message = fmt::format("读取文件失败: {}", raw.error);
    return resp;
  }
  auto fl = splitFileLines(raw.data);
  if (!fl) {
    resp.error_message = fmt::format("读取文件失败: {}", fl.error().Message());
    return resp;
  }
  const std::string text = joinText(*fl);
  const int lines = static_cast<int>(fl->lines.size());
  int count = 0;
  size_t first = std::string::npos;
  for (size_t pos = text.find(req.old_string); pos != std::string::npos;
       pos = text.find(req.old_string, pos + req.old_string.size())) {
    if (count++ == 0) first = pos;
  }
  if (count == 0) {
    resp.error_message = fmt::format(
        "未找到匹配文本。请先用 file_read 确认文件内容，确保 old_string 的缩进和空白完全一致 "
        "(文件共 {} 行)",
        lines);
    resp.total_lines = lines;
    return resp;
  }
  if (count > 1) {
    resp.error_message =
        fmt::format("找到 {} 处匹配，old_string 不唯一。请包含更多上下文行使其唯一 (文件共 {} 行)",
                    count, lines);
    resp.total_lines = lines;
    return resp;
  }
  std::string updated =
      text.substr(0, first) + req.new_string + text.substr(first + req.old_string.size());
  if (auto st = writeResolved(*this, rp.real, fl->all_crlf ? toCRLF(updated) : updated, false);
      !st) {
    resp.error_message = fmt::format("写入文件失败: {}", st.error().Message());
    return resp;
  }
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

Result<FilePatchResponse> FileTools::FilePatch(const Context&, const FilePatchRequest& req) const {
  FilePatchResponse resp;
  if (req.patch.empty()) {
    resp.error_message = "patch is required";
    return resp;
  }
  auto diff = mdiff::ParseMultiFileDiff(req.patch);
  if (!diff) {
    resp.error_message = fmt::format("failed to parse patch: {}", diff.error().Message());
    return resp;
  }
  if (diff->Files.empty()) {
    resp.error_message = "no file changes found in patch";
    return resp;
  }
  fsAccessor accessor(*this);
  mdiff::PatchResult pr = mdiff::ApplyMultiFileDiff(*diff, accessor);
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
