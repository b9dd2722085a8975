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
    auto got = readFileLinesRange(rp.real, start, req.end_line);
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

  auto got = readFileLines(rp.real);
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
  if (auto st = makeParents(rp.real); !st) {
    resp.error_message = fmt::format("创建目录失败: {}", st.error().Message());
    return resp;
  }
  if (auto st = writeFileKeepingMode(rp.real, req.content); !st) {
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
  if (auto st = makeParents(rp.real); !st) {
    resp.error_message = fmt::format("创建目录失败: {}", st.error().Message());
    return resp;
  }
  // The path is resolved already; a link still standing there dangles and
  // could point anywhere, so it is not followed.
  int fd = ::open(rp.real.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    resp.error_message = fmt::format("打开文件失败: {}", osError("open", rp.real, errno).Message());
    return resp;
  }
  if (!fs::WriteAll(fd, req.content)) {
    resp.error_message = fmt::format("追加写入失败: {}", osError("write", rp.real, errno).Message());
    ::close(fd);
    return resp;
  }
  ::close(fd);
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
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> entries;
  for (stdfs::directory_iterator it(rp.real, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string name = e.path().filename().string();
    std::error_code ec2;
    auto st = e.symlink_status(ec2);
    if (st.type() == stdfs::file_type::directory) {
      entries.emplace_back(name, fmt::format("[DIR]  {}", name));
    } else {
      struct stat sb {};
      ::lstat(e.path().c_str(), &sb);
      entries.emplace_back(name, fmt::format("[FILE] {} ({} bytes)", name,
                                             static_cast<int64_t>(sb.st_size)));
    }
  }
  if (ec) {
    resp.error_message = fmt::format("无法读取目录: {}", osError("open", rp.real, ec.value()).Message());
    return resp;
  }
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
  walkTree(rp.rel, rp.real, [&](const WalkEntry& e) {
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
