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

namespace {

std::string joinLines(const std::vector<std::string>& lines, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<ReadText> readText(const Context& ctx, const FileTools& ft, const resolvedPath& rp) {
  ReadText out;
  auto f = openRegular(ft, rp.real, O_RDONLY);
  if (!f) {
    out.error = f.error().Message();
    return out;
  }
  TRY(requireSingleName(ctx, ft, rp, f->st));
  auto data = readLimited(f->fd.get(), rp.real);
  if (!data) {
    out.error = data.error().Message();
    return out;
  }
  out.data = std::move(*data);
  return out;
}

Result<FileReadResponse> FileTools::FileRead(const Context& ctx, const FileReadRequest& req) const {
  FileReadResponse resp;
  if (req.filepath.empty()) {
    resp.error_message = "filepath 参数是必需的";
    return resp;
  }
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, req.filepath));

  if (req.start_line > 0 || req.end_line > 0) {
    const int start = req.start_line > 0 ? req.start_line : 1;
    if (req.end_line > 0) {
      const int64_t span = int64_t{req.end_line} - start + 1;
      if (span > kMaxRangeLines) {
        resp.error_message =
            fmt::format("读取范围过大 ({} 行)，超过上限 {} 行", span, kMaxRangeLines);
        return resp;
      }
    }
    ASSIGN_OR_RETURN(ReadText text, readText(ctx, *this, rp));
    if (!text.error.empty()) {
      resp.error_message = fmt::format("读取文件失败: {}", text.error);
      return resp;
    }
    auto got = linesRange(text.data, start, req.end_line);
    if (!got) {
      resp.error_message = fmt::format("读取文件失败: {}", got.error().Message());
      return resp;
    }
    auto& [kept, total] = *got;
    resp.total_lines = total;
    if (kept.empty()) {
      resp.error_message = fmt::format("起始行号 {} 超出文件总行数 {}", start, total);
      return resp;
    }
    resp.content = joinLines(kept, kept.size());
    resp.read_range = fmt::format("{}-{}", start, start + static_cast<int>(kept.size()) - 1);
    return resp;
  }

  ASSIGN_OR_RETURN(ReadText text, readText(ctx, *this, rp));
  if (!text.error.empty()) {
    resp.error_message = fmt::format("读取文件失败: {}", text.error);
    return resp;
  }
  auto got = splitFileLines(text.data);
  if (!got) {
    resp.error_message = fmt::format("读取文件失败: {}", got.error().Message());
    return resp;
  }
  const auto& lines = got->lines;
  const int n = static_cast<int>(lines.size());
  resp.total_lines = n;
  if (n <= kMaxReadLines) {
    resp.content = joinLines(lines, lines.size());
    resp.read_range = fmt::format("1-{}", n);
  } else {
    resp.content = joinLines(lines, kMaxReadLines) +
                   fmt::format("\n\n... 已截断，用 start_line={} 继续读取剩余 {} 行",
                               kMaxReadLines + 1, n - kMaxReadLines);
    resp.read_range = fmt::format("1-{}", kMaxReadLines);
    resp.truncated = true;
  }
  return resp;
}

Result<FileWriteResponse> FileTools::FileWrite(const Context& ctx,
                                               const FileWriteRequest& req) const {
  FileWriteResponse resp;
  if (req.filepath.empty()) {
    resp.error_message = "filepath 参数是必需的";
    return resp;
  }
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp));
  std::string name;
  if (auto dir = openParentDir(*this, rp.real, true, &name); !dir) {
    resp.error_message = fmt::format("创建目录失败: {}", dir.error().Message());
    return resp;
  }
  if (auto st = writeResolved(*this, rp.real, req.content, false); !st) {
    resp.error_message = fmt::format("写入文件失败: {}", st.error().Message());
    return resp;
  }
  resp.total_lines = countLines(req.content);
  resp.message = fmt::format("已写入 {} ({} 行)", req.filepath, resp.total_lines);
  return resp;
}

Result<FileAppendResponse> FileTools::FileAppend(const Context& ctx,
                                                 const FileAppendRequest& req) const {
  FileAppendResponse resp;
  if (req.filepath.empty()) {
    resp.error_message = "filepath 参数是必需的";
    return resp;
  }
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, req.filepath));
  TRY(requireControlWrite(ctx, *this, rp));
  std::string name;
  if (auto dir = openParentDir(*this, rp.real, true, &name); !dir) {
    resp.error_message = fmt::format("创建目录失败: {}", dir.error().Message());
    return resp;
  }
  // The path is resolved already; a link still standing there dangles and
  // could point anywhere, so it is not followed.
  auto f = openRegular(*this, rp.real, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!f) {
    resp.error_message = fmt::format("打开文件失败: {}", f.error().Message());
    return resp;
  }
  TRY(requireSingleName(ctx, *this, rp, f->st));
  if (!fs::WriteAll(f->fd.get(), req.content)) {
    resp.error_message =
        fmt::format("追加写入失败: {}", osError("write", rp.real, errno).Message());
    return resp;
  }
  resp.total_lines = countLines(req.content);
  resp.message = fmt::format("已追加到 {} (+{} 行)", req.filepath, resp.total_lines);
  return resp;
}

Result<FileListResponse> FileTools::FileList(const Context& ctx, const FileListRequest& req) const {
  FileListResponse resp;
  if (req.dirpath.empty()) {
    resp.error_message = "dirpath 参数是必需的";
    return resp;
  }
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, req.dirpath));
  std::vector<std::pair<std::string, std::string>> entries;
  auto dirfd = openResolved(*this, rp.real, O_RDONLY | O_DIRECTORY);
  DIR* d = dirfd ? ::fdopendir(dirfd->get()) : nullptr;
  if (!d) {
    resp.error_message =
        fmt::format("无法读取目录: {}",
                    dirfd ? osError("open", rp.real, errno).Message() : dirfd.error().Message());
    return resp;
  }
  dirfd->release();  // the stream owns it now
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat sb {};
    ::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW);
    if (S_ISDIR(sb.st_mode)) {
      entries.emplace_back(name, fmt::format("[DIR]  {}", name));
    } else {
      entries.emplace_back(
          name, fmt::format("[FILE] {} ({} bytes)", name, static_cast<int64_t>(sb.st_size)));
    }
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  std::string out = fmt::format("目录 {} 下的文件和文件夹：\n", req.dirpath);
  for (const auto& [name, line] : entries) out += "\n" + line;
  resp.content = std::move(out);
  return resp;
}

Result<GlobResponse> FileTools::Glob(const Context& ctx, const GlobRequest& req) const {
  GlobResponse resp;
  if (req.pattern.empty()) {
    resp.error_message = "pattern is required";
    return resp;
  }
  const std::string path = req.path.empty() ? "." : req.path;
  ASSIGN_OR_RETURN(resolvedPath rp, resolvePath(ctx, path));
  struct stat st;
  if (::stat(rp.real.c_str(), &st) != 0) {
    resp.error_message = fmt::format("路径不存在: {}", osError("stat", rp.real, errno).Message());
    return resp;
  }
  if (!S_ISDIR(st.st_mode)) {
    resp.error_message = fmt::format("路径不是目录: {}", path);
    return resp;
  }
  auto pattern = platform::glob::Pattern::Compile(req.pattern);
  if (!pattern) {
    resp.error_message = pattern.error().Message();
    return resp;
  }
  walkTree(*this, rp.rel, rp.real, [&](const WalkEntry& e) {
    if (static_cast<int>(resp.files.size()) >= kMaxGlobResults) {
      resp.truncated = true;
      return false;
    }
    if (pattern->Match(e.walked)) resp.files.push_back(e.walked);
    return true;
  });
  resp.total_files = static_cast<int>(resp.files.size());
  return resp;
}

}  // namespace vantrel::tools::file
