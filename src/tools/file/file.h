// Workspace file tools: read, write, append, list, glob, grep, edit, patch.
// Relative paths point into the workspace; an absolute path outside it needs
// the user's approval unless it lies in the trusted folder. Containment is
// decided on resolved paths (symbolic links and ".." resolved), compared by
// whole components, so a link inside the workspace that points out of it is
// an outside path.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"

namespace vantrel::tools::file {

namespace stdfs = std::filesystem;

inline constexpr int64_t kMaxFileSize = 10485760;  // 10 MiB
inline constexpr size_t kMaxLineLength = 1048576;  // 1 MiB
inline constexpr int kMaxReadLines = 1000;
inline constexpr int kMaxRangeLines = 2000;
inline constexpr int kMaxGlobResults = 100;
inline constexpr int kDefaultGrepLimit = 100;

// ---- request and response records (JSON keys in field order) ---------------

struct FileReadRequest {
  std::string filepath;
  int start_line = 0;
  int end_line = 0;
};
struct FileReadResponse {
  std::string content;
  int total_lines = 0;
  std::string read_range;
  bool truncated = false;
  std::string error_message;
};
struct FileWriteRequest {
  std::string filepath;
  std::string content;
};
// The message "已写入 %s (%d 行)" is also read back by the session history.
struct FileWriteResponse {
  std::string message;
  int total_lines = 0;
  std::string error_message;
};
struct FileAppendRequest {
  std::string filepath;
  std::string content;
};
struct FileAppendResponse {
  std::string message;
  int total_lines = 0;
  std::string error_message;
};
struct FileListRequest {
  std::string dirpath;
};
struct FileListResponse {
  std::string content;
  std::string error_message;
};
struct GlobRequest {
  std::string pattern;
  std::string path;
};
struct GlobResponse {
  std::vector<std::string> files;
  int total_files = 0;
  bool truncated = false;
  std::string error_message;
};
struct GrepRequest {
  std::string pattern;
  std::string path;
  std::string include;
  bool use_regex = false;
  int context = 0;
  int max_count = 0;
};
struct GrepMatch {
  std::string file;
  int line = 0;
  std::string text;
  std::string context;
};
struct GrepResponse {
  std::vector<GrepMatch> matches;
  int total_matches = 0;
  std::string error_message;
};
struct FileEditRequest {
  std::string filepath;
  std::string old_string;
  std::string new_string;
};
struct FileEditResponse {
  std::string message;
  int total_lines = 0;
  std::string error_message;
};
struct FilePatchRequest {
  std::string patch;
};
struct FilePatchResult {
  std::string path;
  bool success = false;
  std::string error;
  std::string warning;
};
struct FilePatchResponse {
  std::string message;
  std::vector<FilePatchResult> results;
  int total_files = 0;
  int succeeded = 0;
  int failed = 0;
  std::string error_message;
};

// Where a tool path ended up: inside the workspace (rel is relative to it,
// "." for the folder itself) or outside (rel is the cleaned absolute path).
// `real` is the resolved absolute path every operation uses; `approved` is
// set when the user was asked and agreed.
struct resolvedPath {
  bool secured = false;
  bool approved = false;
  std::string rel;
  stdfs::path real;
};

class FileTools {
 public:
  // workDir is made absolute and created when missing; a trustedDir that
  // cannot be made absolute is dropped.
  static Result<FileTools> NewFileToolsWithTrusted(const std::string& workDir,
                                                   const std::string& trustedDir);

  Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools() const;

  platform::agentkit::ToolReply<FileReadResponse> FileRead(const Context& ctx, const FileReadRequest& req) const;
  platform::agentkit::ToolReply<FileWriteResponse> FileWrite(const Context& ctx, const FileWriteRequest& req) const;
  platform::agentkit::ToolReply<FileAppendResponse> FileAppend(const Context& ctx, const FileAppendRequest& req) const;
  platform::agentkit::ToolReply<FileListResponse> FileList(const Context& ctx, const FileListRequest& req) const;
  platform::agentkit::ToolReply<GlobResponse> Glob(const Context& ctx, const GlobRequest& req) const;
  platform::agentkit::ToolReply<GrepResponse> Grep(const Context& ctx, const GrepRequest& req) const;
  platform::agentkit::ToolReply<FileEditResponse> FileEdit(const Context& ctx, const FileEditRequest& req) const;
  platform::agentkit::ToolReply<FilePatchResponse> FilePatch(const Context& ctx, const FilePatchRequest& req) const;

  // Path rules shared by every tool.
  Result<resolvedPath> resolvePath(const Context& ctx, const std::string& path) const;
  // The path relative to the workspace (resolved), or an access error.
  Result<std::string> workspacePath(const std::string& path) const;
  bool withinBase(const stdfs::path& path) const;

  // The resolved absolute path of a workspace-relative path.
  stdfs::path workspaceReal(const std::string& rel) const {
    return rel == "." ? canonical_base_ : canonical_base_ / rel;
  }
  const stdfs::path& canonicalBase() const { return canonical_base_; }
  const std::string& allowedBaseDir() const { return allowed_base_dir_; }
  const std::string& trustedBaseDir() const { return trusted_base_dir_; }

 private:
  bool trusted(const stdfs::path& real) const;
  // Below the trusted folder, an entry that holds keys, logs or programs.
  bool protectedAppPath(const stdfs::path& real) const;

  std::string allowed_base_dir_;   // absolute, as configured
  stdfs::path canonical_base_;     // the same, links resolved
  std::string trusted_base_dir_;   // absolute or empty
  stdfs::path canonical_trusted_;  // the same, links resolved
};

// Lexical containment of cleaned paths, by whole components.
bool withinDir(const stdfs::path& base, const stdfs::path& target);
// Lines of a text after stripping its final line feeds.
int countLines(std::string_view text);

// Line reading with the tools' size limits; a CR before each LF (or at the
// very end) is dropped.
struct FileLines {
  std::vector<std::string> lines;
  bool trailing_newline = false;
};
Result<FileLines> readFileLines(const stdfs::path& path);
// Lines start..end (from 1; end 0 for all) of a text, and its line count.
Result<std::pair<std::vector<std::string>, int>> linesRange(std::string_view data, int start,
                                                            int end);

}  // namespace vantrel::tools::file

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::file::FileReadRequest> {
  using T = tools::file::FileReadRequest;
  static constexpr auto fields = std::tuple{
      Member(&T::filepath, "filepath", "要读取的文件路径"),
      Member(&T::start_line, "start_line", "起始行号(从1开始),不填则从第一行开始", kOmitEmpty),
      Member(&T::end_line, "end_line", "结束行号,不填则读到文件末尾", kOmitEmpty)};
};
template <>
struct Params<tools::file::FileReadResponse> {
  using T = tools::file::FileReadResponse;
  static constexpr auto fields = std::tuple{
      Member(&T::content, "content"), Member(&T::total_lines, "total_lines"),
      Member(&T::read_range, "read_range", "", kOmitEmpty),
      Member(&T::truncated, "truncated", "", kOmitEmpty),
      Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FileWriteRequest> {
  using T = tools::file::FileWriteRequest;
  static constexpr auto fields = std::tuple{Member(&T::filepath, "filepath", "要写入的文件路径"),
                                            Member(&T::content, "content", "要写入的内容")};
};
template <>
struct Params<tools::file::FileWriteResponse> {
  using T = tools::file::FileWriteResponse;
  static constexpr auto fields =
      std::tuple{Member(&T::message, "message"), Member(&T::total_lines, "total_lines"),
                 Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FileAppendRequest> {
  using T = tools::file::FileAppendRequest;
  static constexpr auto fields = std::tuple{
      Member(&T::filepath, "filepath", "要追加写入的文件路径"),
      Member(&T::content, "content", "要追加的内容")};
};
template <>
struct Params<tools::file::FileAppendResponse> {
  using T = tools::file::FileAppendResponse;
  static constexpr auto fields =
      std::tuple{Member(&T::message, "message"), Member(&T::total_lines, "total_lines"),
                 Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FileListRequest> {
  using T = tools::file::FileListRequest;
  static constexpr auto fields = std::tuple{Member(&T::dirpath, "dirpath", "要列出的目录路径")};
};
template <>
struct Params<tools::file::FileListResponse> {
  using T = tools::file::FileListResponse;
  static constexpr auto fields = std::tuple{
      Member(&T::content, "content"), Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::GlobRequest> {
  using T = tools::file::GlobRequest;
  static constexpr auto fields = std::tuple{
      Member(&T::pattern, "pattern", "glob 模式，如 **/*.go 或 src/**/*.{js,ts}"),
      Member(&T::path, "path", "搜索目录，默认为工作目录", kOmitEmpty)};
};
template <>
struct Params<tools::file::GlobResponse> {
  using T = tools::file::GlobResponse;
  static constexpr auto fields = std::tuple{
      Member(&T::files, "files", "", kOmitEmpty), Member(&T::total_files, "total_files"),
      Member(&T::truncated, "truncated", "", kOmitEmpty),
      Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::GrepRequest> {
  using T = tools::file::GrepRequest;
  static constexpr auto fields = std::tuple{
      Member(&T::pattern, "pattern", "搜索模式"),
      Member(&T::path, "path", "搜索路径(文件或目录)，默认为工作目录", kOmitEmpty),
      Member(&T::include, "include", "文件名 glob 过滤，如 *.go 或 *.{js,ts}", kOmitEmpty),
      Member(&T::use_regex, "use_regex", "是否启用正则表达式(默认false即纯文本匹配)", kOmitEmpty),
      Member(&T::context, "context", "显示匹配行前后的上下文行数(默认0)", kOmitEmpty),
      Member(&T::max_count, "max_count", "最大返回结果数(默认100)", kOmitEmpty)};
};
template <>
struct Params<tools::file::GrepMatch> {
  using T = tools::file::GrepMatch;
  static constexpr auto fields =
      std::tuple{Member(&T::file, "file"), Member(&T::line, "line"), Member(&T::text, "text"),
                 Member(&T::context, "context", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::GrepResponse> {
  using T = tools::file::GrepResponse;
  static constexpr auto fields =
      std::tuple{Member(&T::matches, "matches", "", kOmitEmpty),
                 Member(&T::total_matches, "total_matches"),
                 Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FileEditRequest> {
  using T = tools::file::FileEditRequest;
  static constexpr auto fields = std::tuple{
      Member(&T::filepath, "filepath", "文件路径"),
      Member(&T::old_string, "old_string",
             "要查找的原始文本(精确匹配,必须唯一)。应包含足够上下文确保唯一匹配"),
      Member(&T::new_string, "new_string", "替换后的新文本。为空则删除匹配文本")};
};
template <>
struct Params<tools::file::FileEditResponse> {
  using T = tools::file::FileEditResponse;
  static constexpr auto fields =
      std::tuple{Member(&T::message, "message"), Member(&T::total_lines, "total_lines"),
                 Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FilePatchRequest> {
  using T = tools::file::FilePatchRequest;
  static constexpr auto fields = std::tuple{Member(
      &T::patch, "patch",
      "标准 unified diff 格式的 patch 内容。支持同时修改多个文件。格式示例:\n--- file.go\n+++ "
      "file.go\n@@ -1,3 +1,3 @@\n context\n-old line\n+new line\n context")};
};
template <>
struct Params<tools::file::FilePatchResult> {
  using T = tools::file::FilePatchResult;
  static constexpr auto fields =
      std::tuple{Member(&T::path, "path"), Member(&T::success, "success"),
                 Member(&T::error, "error", "", kOmitEmpty),
                 Member(&T::warning, "warning", "", kOmitEmpty)};
};
template <>
struct Params<tools::file::FilePatchResponse> {
  using T = tools::file::FilePatchResponse;
  static constexpr auto fields = std::tuple{
      Member(&T::message, "message"), Member(&T::results, "results", "", kOmitEmpty),
      Member(&T::total_files, "total_files"), Member(&T::succeeded, "succeeded"),
      Member(&T::failed, "failed"), Member(&T::error_message, "error_message", "", kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit
