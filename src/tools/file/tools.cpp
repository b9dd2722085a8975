/*
 * Answers the read, write, append, list and glob calls. Each call first rejects a missing required
 * argument, then resolves the path through FileTools::resolvePath; from there disk access uses
 * rp.real, while success messages quote the path as the caller wrote it. Write and append must
 * pass requireControlWrite before they touch the disk, and read and append also check the opened
 * file with requireSingleName.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.h"
#include "common/text.h"
#include "platform/glob/glob.h"
#include "tools/file/file.h"
#include "tools/file/internal.h"

namespace vantrel::tools::file {

namespace agentkit = vantrel::platform::agentkit;

namespace {

// Joins only the first count lines, so a truncated read needs no copy of the vector; count must
// not exceed lines.size(). No newline follows the last line: "a" and "b" give "a\nb".
std::string joinLines(const std::vector<std::string>& lines, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<resolvedPath> resolveForCall(const Context& ctx, const FileTools& ft,
                                    const std::string& path) {
  return ft.resolvePath(ctx, path).map_error(agentkit::CallFailure);
}

// Failures leave by two routes: a file that cannot be opened or read is reported in
// ReadText::error inside a successful Result, while a requireSingleName refusal fails the Result
// itself. Callers must therefore test error before using data, as FileRead does.
Result<ReadText> readText(const Context& ctx, const FileTools& ft, const resolvedPath& rp) {
  ReadText out;
  auto f = openRegular(ft, rp.real, O_RDONLY);
  if (!f) {
    out.error = f.error().Message();
    return out;
  }
  // Checks the stat data kept with the opened file, before any content is read.
  TRY(requireSingleName(ctx, ft, rp, f->st).map_error(agentkit::CallFailure));
  auto data = readLimited(f->fd.get(), rp.real);
  if (!data) {
    out.error = data.error().Message();
    return out;
  }
  out.data = std::move(*data);
  return out;
}

agentkit::ToolReply<FileReadResponse> FileTools::FileRead(const Context& ctx, const FileReadRequest& req) const {
  TRY(agentkit::Require(!req.filepath.empty(), "filepath 参数是必需的"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.filepath));
  FileReadResponse resp;
  if (req.start_line > 0 || req.end_line > 0) {
    const int start = req.start_line > 0 ? req.start_line : 1;
    if (req.end_line > 0) {
      const int64_t span = int64_t{req.end_line} - start + 1;
      if (span > kMaxRangeLines) {
        return Fail(fmt::format("读取范围过大 ({} 行)，超过上限 {} 行", span, kMaxRangeLines));
      }
    }
    ASSIGN_OR_RETURN(ReadText text, readText(ctx, *this, rp));
    if (!text.error.empty()) return Fail(fmt::format("读取文件失败: {}", text.error));
    ASSIGN_OR_RETURN(auto got, linesRange(text.data, start, req.end_line)
                                   .map_error(agentkit::WrapError("读取文件失败")));
    auto& [kept, total] = got;
    resp.total_lines = total;
    // total_lines is already set, so the partial reply tells the caller the real length of the
    // file along with the error.
    if (kept.empty()) {
      return agentkit::PartialReply(
          std::move(resp), Error(fmt::format("起始行号 {} 超出文件总行数 {}", start, total)));
    }
    resp.content = joinLines(kept, kept.size());
    // Built from the lines actually returned, not from the request: start 10 with 3 lines kept
    // gives "10-12", even if end_line was 50.
    resp.read_range = fmt::format("{}-{}", start, start + static_cast<int>(kept.size()) - 1);
    return resp;
  }

  ASSIGN_OR_RETURN(ReadText text, readText(ctx, *this, rp));
  if (!text.error.empty()) return Fail(fmt::format("读取文件失败: {}", text.error));
  ASSIGN_OR_RETURN(FileLines got,
                   splitFileLines(text.data).map_error(agentkit::WrapError("读取文件失败")));
  const auto& lines = got.lines;
  const int n = static_cast<int>(lines.size());
  resp.total_lines = n;
  if (n <= kMaxReadLines) {
    resp.content = joinLines(lines, lines.size());
    resp.read_range = fmt::format("1-{}", n);
  } else {
    // The notice names the first line not shown, so the caller can pass it straight back. With a
    // limit of 1000, a file of 1200 lines says start_line=1001 and 200 lines left.
    resp.content = joinLines(lines, kMaxReadLines) +
                   fmt::format("\n\n... 已截断，用 start_line={} 继续读取剩余 {} 行",
                               kMaxReadLines + 1, n - kMaxReadLines);
    resp.read_range = fmt::format("1-{}", kMaxReadLines);
    resp.truncated = true;
  }
  return resp;
}

agentkit::ToolReply<FileWriteResponse> FileTools::FileWrite(const Context& ctx,
                                               const FileWriteRequest& req) const {
  TRY(agentkit::Require(!req.filepath.empty(), "filepath 参数是必需的"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp).map_error(agentkit::CallFailure));
  std::string name;
  // Called for its side effect of creating missing parent folders; the write below goes by rp.real
  // again.
  TRY(openParentDir(*this, rp.real, true, &name).map_error(agentkit::WrapError("创建目录失败")));
  TRY(writeResolved(*this, rp.real, req.content, false)
          .map_error(agentkit::WrapError("写入文件失败")));
  FileWriteResponse resp;
  // Counted from the request's content; the file is not read back.
  resp.total_lines = countLines(req.content);
  resp.message = fmt::format("已写入 {} ({} 行)", req.filepath, resp.total_lines);
  return resp;
}

agentkit::ToolReply<FileAppendResponse> FileTools::FileAppend(const Context& ctx,
                                                 const FileAppendRequest& req) const {
  TRY(agentkit::Require(!req.filepath.empty(), "filepath 参数是必需的"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp).map_error(agentkit::CallFailure));
  std::string name;
  TRY(openParentDir(*this, rp.real, true, &name).map_error(agentkit::WrapError("创建目录失败")));
  // The path is resolved already; a link still standing there dangles and
  // could point anywhere, so it is not followed.
  ASSIGN_OR_RETURN(OpenFile f, openRegular(*this, rp.real, O_WRONLY | O_APPEND | O_CREAT, 0644)
                                  .map_error(agentkit::WrapError("打开文件失败")));
  // The file was opened without O_TRUNC, so a refusal here leaves existing content as it was. The
  // check has to stay ahead of the write.
  TRY(requireSingleName(ctx, *this, rp, f.st).map_error(agentkit::CallFailure));
  if (!fs::WriteAll(f.fd.get(), req.content)) {
    return tl::unexpected(Error::Wrap("追加写入失败", osError("write", rp.real, errno)));
  }
  FileAppendResponse resp;
  resp.total_lines = countLines(req.content);
  resp.message = fmt::format("已追加到 {} (+{} 行)", req.filepath, resp.total_lines);
  return resp;
}

agentkit::ToolReply<FileListResponse> FileTools::FileList(const Context& ctx, const FileListRequest& req) const {
  TRY(agentkit::Require(!req.dirpath.empty(), "dirpath 参数是必需的"));
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, req.dirpath));
  std::vector<std::pair<std::string, std::string>> entries;
  auto dirfd = openResolved(*this, rp.real, O_RDONLY | O_DIRECTORY);
  // fdopendir takes over the descriptor only when it succeeds. Until the release below, dirfd
  // still owns it, so the failure path needs no close of its own.
  DIR* d = dirfd ? ::fdopendir(dirfd->get()) : nullptr;
  if (!d) {
    return tl::unexpected(
        Error::Wrap("无法读取目录", dirfd ? osError("open", rp.real, errno) : dirfd.error()));
  }
  dirfd->release();  // the stream owns it now
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sb {};
    ::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW);
    // The stat above does not follow links, so a link to a folder is listed as [FILE] with the
    // size of the link itself.
    if (S_ISDIR(sb.st_mode)) {
      entries.emplace_back(name, fmt::format("[DIR]  {}", name));
    } else {
      entries.emplace_back(
          name, fmt::format("[FILE] {} ({} bytes)", name, static_cast<int64_t>(sb.st_size)));
    }
  }
  ::closedir(d);
  // The pair's first part is the bare name, so folders and files are sorted together rather than
  // grouped by their label.
  std::sort(entries.begin(), entries.end());
  std::string out = fmt::format("目录 {} 下的文件和文件夹：\n", req.dirpath);
  for (const auto& [name, line] : entries) out += "\n" + line;
  FileListResponse resp;
  resp.content = std::move(out);
  return resp;
}

agentkit::ToolReply<GlobResponse> FileTools::Glob(const Context& ctx, const GlobRequest& req) const {
  TRY(agentkit::Require(!req.pattern.empty(), "pattern is required"));
  const std::string path = req.path.empty() ? "." : req.path;
  ASSIGN_OR_RETURN(resolvedPath rp, resolveForCall(ctx, *this, path));
  struct stat st;
  // walkTree returns silently when it cannot open its root, so a missing path or a non-folder has
  // to be caught here to be reported.
  if (::stat(rp.real.c_str(), &st) != 0) {
    return tl::unexpected(Error::Wrap("路径不存在", osError("stat", rp.real, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("路径不是目录: {}", path));
  ASSIGN_OR_RETURN(auto pattern, platform::glob::Pattern::Compile(req.pattern));
  GlobResponse resp;
  walkTree(*this, rp.rel, rp.real, [&](const WalkEntry& e) {
    // Tested before matching, so truncated means the walk reached a further entry with the list
    // full, not that this entry matches. Returning false ends the whole walk, not just the current
    // folder.
    if (static_cast<int>(resp.files.size()) >= kMaxGlobResults) {
      resp.truncated = true;
      return false;
    }
    // Matches the displayed path, not the bare name: if rp.rel is "src", its file main.go is
    // tested as "src/main.go".
    if (pattern.Match(e.walked)) resp.files.push_back(e.walked);
    return true;
  });
  resp.total_files = static_cast<int>(resp.files.size());
  return resp;
}

}  // namespace vantrel::tools::file
