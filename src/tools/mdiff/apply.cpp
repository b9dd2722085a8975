#include "tools/mdiff/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace vantrel::tools::mdiff {

std::string ApplyError::Text() const {
  return fmt::format("patch {} hunk #{}: {}", File, HunkIdx + 1, Message);
}

std::string PartialApplyError::Text() const {
  std::string failures;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) failures += "; ";
    failures += Errors[i].Message;
  }
  return fmt::format("partial apply {}: {}/{} hunks applied, failures: {}", File, Applied, Total,
                     failures);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

namespace {

using Lines = std::vector<std::string>;
using Matcher = std::function<bool(const Lines&, const Lines&, int)>;

// A file line's CR (of a CRLF ending) is not part of its text: hunk lines
// never carry one, and each file line keeps its own ending.
std::string_view noCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}
bool hasCR(std::string_view s) { return !s.empty() && s.back() == '\r'; }

std::string_view trimRightBlanks(std::string_view s) {
  s = noCR(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Length of a Unicode white-space character at the start (or end) of s, 0
// when there is none.
size_t spaceAt(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  auto ascii = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  static const std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (at_end) {
    if (ascii(static_cast<unsigned char>(s.back()))) return 1;
    for (auto w : kWide) {
      if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
    }
  } else {
    if (ascii(static_cast<unsigned char>(s.front()))) return 1;
    for (auto w : kWide) {
      if (s.substr(0, w.size()) == w) return w.size();
    }
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

bool fits(const Lines& lines, const Lines& old, int p) {
  return p >= 0 && static_cast<size_t>(p) + old.size() <= lines.size();
}

bool matchAt(const Lines& lines, const Lines& old, int p) {
  if (!fits(lines, old, p)) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    if (noCR(lines[p + i]) != noCR(old[i])) return false;
  }
  return true;
}

bool matchAtLoose(const Lines& lines, const Lines& old, int p) {
  if (!fits(lines, old, p)) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    if (trimRightBlanks(lines[p + i]) != trimRightBlanks(old[i])) return false;
  }
  return true;
}

bool matchAtNormalized(const Lines& lines, const Lines& old, int p) {
  if (!fits(lines, old, p)) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    if (trimSpace(lines[p + i]) != trimSpace(old[i])) return false;
  }
  return true;
}

// Nearest accepted position to start; at equal distance the earlier one.
int searchMatch(const Lines& lines, const Lines& old, int start, const Matcher& m) {
  if (m(lines, old, start)) return start;
  const int last = static_cast<int>(lines.size()) - static_cast<int>(old.size());
  for (int d = 1; d <= kSearchWindow; ++d) {
    if (start - d >= 0 && m(lines, old, start - d)) return start - d;
    if (start + d <= last && m(lines, old, start + d)) return start + d;
  }
  return -1;
}

Lines extractOldLines(const Hunk& h) {
  Lines old;
  for (const auto& l : h.Lines) {
    if (l.Kind == OpContext || l.Kind == OpDelete) old.push_back(l.Text);
  }
  return old;
}

// Index of the first file line the hunk covers. A hunk without old lines
// ("@@ -5,0 +6,2 @@") inserts after its stated line, as unified diffs mean it.
int hunkStart(const Hunk& h, size_t old_size) {
  int start = (old_size == 0 && h.OldLines == 0) ? h.OldStart : h.OldStart - 1;
  return std::max(start, 0);
}

std::string formatIndented(const Lines& lines, size_t from, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += std::string(12, ' ');
    out += lines[from + i];
  }
  return out;
}

bool applyHunksForward(const Lines& lines, const std::vector<Hunk>& hunks, bool loose,
                       const std::string& added_end, Lines* out) {
  Lines result;
  result.reserve(lines.size());
  size_t prev_end = 0;
  for (const auto& h : hunks) {
    size_t old = 0;
    for (const auto& l : h.Lines) {
      if (l.Kind != OpAdd) ++old;
    }
    const size_t start = static_cast<size_t>(hunkStart(h, old));
    if (start < prev_end) return false;            // overlaps the previous hunk
    if (start + old > lines.size()) return false;  // out of range
    size_t fi = start;
    for (const auto& l : h.Lines) {
      if (l.Kind == OpAdd) continue;
      bool same = loose ? trimRightBlanks(lines[fi]) == trimRightBlanks(l.Text)
                        : noCR(lines[fi]) == noCR(l.Text);
      if (!same) return false;  // context mismatch
      ++fi;
    }
    result.insert(result.end(), lines.begin() + prev_end, lines.begin() + start);
    fi = start;
    for (const auto& l : h.Lines) {
      switch (l.Kind) {
        case OpContext:
          result.push_back(lines[fi++]);  // the file's own line, blanks kept
          break;
        case OpAdd:
          result.push_back(l.Text + added_end);
          break;
        case OpDelete:
          ++fi;
          break;
      }
    }
    prev_end = start + old;
  }
  result.insert(result.end(), lines.begin() + prev_end, lines.end());
  *out = std::move(result);
  return true;
}

std::optional<ApplyError> applyOneHunk(Lines& lines, const Hunk& h, int index,
                                       const std::string& added_end) {
  const Lines old = extractOldLines(h);
  const int start = hunkStart(h, old.size());
  int pos = searchMatch(lines, old, start, matchAt);
  if (pos < 0 && !old.empty()) pos = searchMatch(lines, old, start, matchAtLoose);
  if (pos < 0 && !old.empty()) pos = searchMatch(lines, old, start, matchAtNormalized);
  if (pos >= 0) {
    Lines next;
    next.reserve(lines.size() + h.Lines.size());
    next.insert(next.end(), lines.begin(), lines.begin() + pos);
    size_t fi = static_cast<size_t>(pos);
    for (const auto& l : h.Lines) {
      switch (l.Kind) {
        case OpContext:
          // The file's own line, as in the forward strategies: a loose or
          // normalized match never re-indents what the patch only quotes.
          next.push_back(lines[fi++]);
          break;
        case OpAdd:
          next.push_back(l.Text + added_end);
          break;
        case OpDelete:
          ++fi;
          break;
      }
    }
    next.insert(next.end(), lines.begin() + pos + old.size(), lines.end());
    lines = std::move(next);
    return std::nullopt;
  }
  std::vector<std::string> parts;
  if (!old.empty()) {
    parts.push_back("expected lines:\n" + formatIndented(old, 0, std::min<size_t>(old.size(), 3)));
  }
  if (static_cast<size_t>(start) < lines.size()) {
    size_t n = std::min({old.size(), size_t{3}, lines.size() - start});
    if (n > 0) {
      parts.push_back(
          fmt::format("actual lines at {}:\n{}", h.OldStart, formatIndented(lines, start, n)));
    }
  }
  std::string tail;
  for (const auto& p : parts) tail += ", " + p;
  return ApplyError{"", index,
                    fmt::format("context mismatch at line {} (file has {} lines, searched +/-{} "
                                "lines){}",
                                h.OldStart, lines.size(), kSearchWindow, tail)};
}

ApplyOutcome<Lines> applyHunksFuzzy(const Lines& lines, const std::vector<Hunk>& hunks,
                                    const std::string& added_end) {
  ApplyOutcome<Lines> out;
  Lines current = lines;
  std::vector<ApplyError> errors;
  // Bottom up: each hunk is looked for in lines the hunks above it have not
  // shifted yet.
  for (int i = static_cast<int>(hunks.size()) - 1; i >= 0; --i) {
    if (auto err = applyOneHunk(current, hunks[i], i, added_end)) {
      errors.push_back(std::move(*err));
    }
  }
  if (errors.empty()) {
    out.value = std::move(current);
  } else if (errors.size() == hunks.size()) {
    out.failure = std::move(errors.back());
  } else {
    out.value = std::move(current);
    out.partial = PartialApplyError{"", static_cast<int>(hunks.size() - errors.size()),
                                    static_cast<int>(hunks.size()), std::move(errors)};
  }
  return out;
}

ApplyOutcome<Lines> applyHunks(Lines lines, std::vector<Hunk> hunks, const std::string& added_end) {
  ApplyOutcome<Lines> out;
  if (hunks.empty()) {
    out.value = std::move(lines);
    return out;
  }
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const Hunk& a, const Hunk& b) { return a.OldStart < b.OldStart; });
  if (applyHunksForward(lines, hunks, false, added_end, &out.value)) return out;
  if (applyHunksForward(lines, hunks, true, added_end, &out.value)) return out;
  return applyHunksFuzzy(lines, hunks, added_end);
}

// Every line ends with CRLF.
bool allCRLF(std::string_view text) {
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
  }
  return lf > 0 && lf == crlf;
}

}  // namespace

ApplyOutcome<Lines> ApplyHunks(Lines lines, std::vector<Hunk> hunks) {
  return applyHunks(std::move(lines), std::move(hunks), "");
}

ApplyOutcome<std::string> ApplyFileDiff(std::string_view text, const FileDiff& fd) {
  ApplyOutcome<std::string> out;
  if (fd.Hunks.empty()) {
    out.value = std::string(text);
    return out;
  }
  // Lines the patch adds take CRLF in a file that has only CRLF endings, the
  // patch's own LF otherwise.
  const bool crlf = allCRLF(text);
  auto res = applyHunks(splitLines(text), fd.Hunks, crlf ? "\r" : "");
  if (res.failure) {
    out.failure = std::move(res.failure);
    out.failure->File = fd.OldName;
    return out;
  }
  std::string joined;
  for (size_t i = 0; i < res.value.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += res.value[i];
  }
  // The final line feed follows the file as read; an empty file that gains
  // lines gets one, as a newly created file does.
  if ((!text.empty() && text.back() == '\n') || (text.empty() && !res.value.empty())) {
    joined += '\n';
  } else if (crlf && !joined.empty() && joined.back() == '\r' && !hasCR(text)) {
    joined.pop_back();  // an added last line of a file without a final line feed
  }
  out.value = std::move(joined);
  if (res.partial) {
    out.partial = std::move(res.partial);
    out.partial->File = fd.OldName;
    for (auto& e : out.partial->Errors) e.File = fd.OldName;
  }
  return out;
}

namespace {

// A deletion with hunks removes the file only when they describe all of it:
// applied, they must leave nothing. Otherwise the file is kept.
std::string deleteFile(const FileDiff& fd, FileAccessor& accessor) {
  if (fd.Hunks.empty()) {
    // Nothing describes the content, so only an empty file may go.
    auto text = accessor.ReadFile(fd.OldName);
    if (!text) return fmt::format("failed to delete file: {}", text.error().Message());
    if (!text->empty()) {
      return fmt::format(
          "failed to delete file: {} has content the patch does not delete; the file is kept",
          fd.OldName);
    }
  } else {
    auto text = accessor.ReadFile(fd.OldName);
    if (!text) return fmt::format("failed to delete file: {}", text.error().Message());
    auto res = ApplyHunks(splitLines(*text), fd.Hunks);
    if (res.failure) {
      res.failure->File = fd.OldName;
      return fmt::format("failed to delete file: {}; the file is kept", res.failure->Text());
    }
    if (res.partial || !res.value.empty()) {
      return fmt::format(
          "failed to delete file: {} has content the patch does not delete; the file is kept",
          fd.OldName);
    }
  }
  if (auto st = accessor.DeleteFile(fd.OldName); !st) {
    return fmt::format("failed to delete file: {}", st.error().Message());
  }
  return "";
}

// A creation never replaces a file with other content; an empty file or one
// that already holds exactly the new content is fine.
std::string createFile(const FileDiff& fd, FileAccessor& accessor) {
  std::string content;
  bool first = true;
  for (const auto& h : fd.Hunks) {
    for (const auto& l : h.Lines) {
      if (l.Kind != OpAdd) continue;
      if (!first) content += '\n';
      content += l.Text;
      first = false;
    }
  }
  content += '\n';
  auto existing = accessor.ReadFile(fd.NewName);
  if (existing) {
    if (*existing == content) return "";
    if (!existing->empty()) {
      return fmt::format("failed to create file: {} already exists with other content", fd.NewName);
    }
  } else if (!existing.error().Is(kNotFound)) {
    return fmt::format("failed to create file: {}", existing.error().Message());
  }
  if (auto st = accessor.WriteFile(fd.NewName, content); !st) {
    return fmt::format("failed to create file: {}", st.error().Message());
  }
  return "";
}

// A hunk whose body disagrees with its header cannot be trusted: its file is
// left alone. Hunks are numbered as they stand in the patch.
std::string malformedHunk(const FileDiff& fd) {
  for (size_t i = 0; i < fd.Hunks.size(); ++i) {
    if (fd.Hunks[i].Malformed.empty()) continue;
    ApplyError e{fd.OldName == "/dev/null" ? fd.NewName : fd.OldName, static_cast<int>(i),
                 fd.Hunks[i].Malformed};
    return fmt::format("failed to apply patch: {}; the file is not changed", e.Text());
  }
  return "";
}

// A git rename: the old file's text, patched, goes to the new name (which
// must not exist yet) and the old name is removed. Either all of it happens
// or the files stay as they were.
std::string renameFile(const FileDiff& fd, FileAccessor& accessor) {
  auto text = accessor.ReadFile(fd.OldName);
  if (!text) return fmt::format("failed to read file: {}", text.error().Message());
  if (fd.OldName == fd.NewName) return "";
  auto existing = accessor.ReadFile(fd.NewName);
  if (existing) {
    return fmt::format("failed to rename file: {} already exists", fd.NewName);
  } else if (!existing.error().Is(kNotFound)) {
    return fmt::format("failed to rename file: {}", existing.error().Message());
  }
  auto res = ApplyFileDiff(*text, fd);
  if (res.failure) return fmt::format("failed to apply patch: {}", res.failure->Text());
  if (res.partial) {
    // A rename carries its whole change or none: a half-moved file would
    // strand the rest of the patch.
    return fmt::format("failed to apply patch: {}; the file is not renamed", res.partial->Text());
  }
  if (auto st = accessor.WriteFile(fd.NewName, res.value); !st) {
    return fmt::format("failed to write file: {}", st.error().Message());
  }
  if (auto st = accessor.DeleteFile(fd.OldName); !st) {
    (void)accessor.DeleteFile(fd.NewName);
    return fmt::format("failed to rename file: {}", st.error().Message());
  }
  return "";
}

}  // namespace

PatchResult ApplyMultiFileDiff(const MultiFileDiff& diff, FileAccessor& accessor) {
  PatchResult pr;
  pr.TotalFiles = static_cast<int>(diff.Files.size());
  for (const auto& fd : diff.Files) {
    const bool deleted = fd.NewName.empty() || fd.NewName == "/dev/null";
    const bool created = fd.OldName.empty() || fd.OldName == "/dev/null";
    FileResult r;
    r.Path = deleted ? fd.OldName : fd.NewName;
    if (std::string bad = malformedHunk(fd); !bad.empty()) {
      r.Error = std::move(bad);
    } else if (fd.Rename && !deleted && !created) {
      r.Error = renameFile(fd, accessor);
    } else if (deleted) {
      r.Error = deleteFile(fd, accessor);
    } else if (created) {
      r.Error = createFile(fd, accessor);
    } else if (fd.Hunks.empty()) {
      // A change that names a file but carries no hunk would change nothing;
      // calling that a success hides a patch that lost its body.
      r.Error =
          fmt::format("failed to apply patch: {} has no hunk; the file is not changed", fd.OldName);
    } else {
      auto text = accessor.ReadFile(r.Path);
      if (!text) {
        r.Error = fmt::format("failed to read file: {}", text.error().Message());
      } else {
        auto res = ApplyFileDiff(*text, fd);
        if (res.failure) {
          r.Error = fmt::format("failed to apply patch: {}", res.failure->Text());
        } else if (res.partial) {
          if (auto st = accessor.WriteFile(r.Path, res.value); !st) {
            r.Error = fmt::format("failed to write partial result: {}", st.error().Message());
          } else {
            std::string failed;
            for (size_t i = 0; i < res.partial->Errors.size(); ++i) {
              if (i > 0) failed += ", ";
              failed += fmt::format("hunk #{}", res.partial->Errors[i].HunkIdx + 1);
            }
            r.Warning = fmt::format("partially applied: {}/{} hunks succeeded, failed: {}",
                                    res.partial->Applied, res.partial->Total, failed);
          }
        } else if (auto st = accessor.WriteFile(r.Path, res.value); !st) {
          r.Error = fmt::format("failed to write file: {}", st.error().Message());
        }
      }
    }
    r.Success = r.Error.empty();
    (r.Success ? pr.Succeeded : pr.Failed)++;
    pr.Results.push_back(std::move(r));
  }
  return pr;
}

}  // namespace vantrel::tools::mdiff
