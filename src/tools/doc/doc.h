// The document tools: facts about a document, its whole text within a size
// budget, a range of pages and a range of lines of one page. Paths follow the
// workspace file rules (relative paths in the workspace, an outside absolute
// path only with the user's approval); failures are texts in error_message.
// Every size counts bytes of UTF-8 text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"
#include "tools/file/file.h"

namespace vantrel::tools::doc {

inline constexpr int kDefaultMaxChars = 50000;

// Failures are answered in the result's error_message.
template <class T>
using Reply = platform::agentkit::ToolReply<T>;
// The open end of a page or line range.
inline constexpr int kOpenEnd = 2147483647;

using StringMap = std::map<std::string, std::string>;

struct GetDocumentInfoRequest {
  std::string file_path;
};
struct GetDocumentInfoResponse {
  std::string file_path;
  std::string file_type;
  std::string file_size;
  int total_pages = 0;
  int total_sheets = 0;
  std::vector<std::string> sheet_names;
  std::string estimated_size;
  std::optional<StringMap> metadata;
  std::string error_message;
};

struct ReadDocumentSmartRequest {
  std::string file_path;
  int max_chars = 0;
  bool sample_mode = false;
  bool clean_content = false;
};
struct ReadDocumentSmartResponse {
  std::string content;
  bool is_truncated = false;
  int64_t original_size = 0;
  int64_t returned_size = 0;
  std::string strategy;
  std::optional<StringMap> metadata;
  std::string error_message;
  std::string suggestion;
};

struct ReadDocumentByPagesRequest {
  std::string file_path;
  int start_page = 0;
  int end_page = 0;
};
struct PageContentDetail {
  int page_number = 0;
  std::string page_name;
  int line_count = 0;
};
struct ReadDocumentByPagesResponse {
  std::string content;
  std::optional<std::vector<PageContentDetail>> pages;
  int total_pages = 0;
  int read_pages = 0;
  std::optional<StringMap> metadata;
  std::string error_message;
};

struct ReadDocumentByLinesRequest {
  std::string file_path;
  int start_line = 0;
  int end_line = 0;
  int page_index = 0;
};
struct ReadDocumentByLinesResponse {
  std::string content;
  int total_lines = 0;
  int read_lines = 0;
  int page_index = 0;
  std::optional<StringMap> metadata;
  std::string error_message;
};

class DocTools {
 public:
  explicit DocTools(file::FileTools files) : files_(std::move(files)) {}

  // get_document_info, read_document_smart, read_document_by_pages,
  // read_document_by_lines, in that order.
  Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools() const;

  // Only an approval that stops the run comes back as an error.
  Reply<GetDocumentInfoResponse> GetDocumentInfo(const Context& ctx,
                                                 const GetDocumentInfoRequest& req) const;
  Reply<ReadDocumentSmartResponse> ReadDocumentSmart(const Context& ctx,
                                                     const ReadDocumentSmartRequest& req) const;
  Reply<ReadDocumentByPagesResponse> ReadDocumentByPages(
      const Context& ctx, const ReadDocumentByPagesRequest& req) const;
  Reply<ReadDocumentByLinesResponse> ReadDocumentByLines(
      const Context& ctx, const ReadDocumentByLinesRequest& req) const;

 private:
  // The path to read; the error says why not (or is an approval interrupt).
  Result<std::string> locate(const Context& ctx, const std::string& path) const;
  file::FileTools files_;
};

// "1023 B", "1.50 KB", "1.00 MB", "1.00 GB".
std::string formatFileSize(int64_t size);
// Head, middle and tail of a text longer than limit, with separators, at most
// limit bytes; cuts fall on UTF-8 character boundaries.
std::string sampleContent(std::string_view text, int limit);

}  // namespace vantrel::tools::doc

namespace vantrel::platform::agentkit {
VANTREL_TOOL_PARAMS(
    tools::doc::GetDocumentInfoRequest,
    Member(&T::file_path, "file_path",
           "文档文件路径（支持 .docx、.pdf、.xlsx、.pptx、.txt、.csv、.md、.rtf）"));
VANTREL_TOOL_PARAMS(tools::doc::GetDocumentInfoResponse, Member(&T::file_path, "file_path"),
                    Member(&T::file_type, "file_type"), Member(&T::file_size, "file_size"),
                    Member(&T::total_pages, "total_pages", "", kOmitEmpty),
                    Member(&T::total_sheets, "total_sheets", "", kOmitEmpty),
                    Member(&T::sheet_names, "sheet_names", "", kOmitEmpty),
                    Member(&T::estimated_size, "estimated_size"), Member(&T::metadata, "metadata"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::doc::ReadDocumentSmartRequest,
                    Member(&T::file_path, "file_path", "文档文件路径"),
                    Member(&T::max_chars, "max_chars",
                           "最大字符数限制（默认50000，建议10000-100000之间）", kOmitEmpty),
                    Member(&T::sample_mode, "sample_mode",
                           "采样模式（true=均匀采样全文，false=从头读取，默认false）", kOmitEmpty),
                    Member(&T::clean_content, "clean_content",
                           "是否清理文本（移除多余空格、空行等，默认true）", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::doc::ReadDocumentSmartResponse, Member(&T::content, "content"),
                    Member(&T::is_truncated, "is_truncated"),
                    Member(&T::original_size, "original_size"),
                    Member(&T::returned_size, "returned_size"), Member(&T::strategy, "strategy"),
                    Member(&T::metadata, "metadata"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty),
                    Member(&T::suggestion, "suggestion", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::doc::ReadDocumentByPagesRequest,
                    Member(&T::file_path, "file_path", "文档文件路径"),
                    Member(&T::start_page, "start_page", "起始页码（从0开始，默认0）", kOmitEmpty),
                    Member(&T::end_page, "end_page", "结束页码（包含，-1表示到末尾，默认-1）",
                           kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::doc::PageContentDetail, Member(&T::page_number, "page_number"),
                    Member(&T::page_name, "page_name", "", kOmitEmpty),
                    Member(&T::line_count, "line_count"));
VANTREL_TOOL_PARAMS(tools::doc::ReadDocumentByPagesResponse, Member(&T::content, "content"),
                    Member(&T::pages, "pages"), Member(&T::total_pages, "total_pages"),
                    Member(&T::read_pages, "read_pages"), Member(&T::metadata, "metadata"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(
    tools::doc::ReadDocumentByLinesRequest, Member(&T::file_path, "file_path", "文档文件路径"),
    Member(&T::start_line, "start_line", "起始行号（从0开始，默认0）", kOmitEmpty),
    Member(&T::end_line, "end_line", "结束行号（包含，-1表示到末尾，默认-1）", kOmitEmpty),
    Member(&T::page_index, "page_index",
           "指定页面索引（从0开始，仅对多页文档有效，-1表示第一页，默认-1）", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::doc::ReadDocumentByLinesResponse, Member(&T::content, "content"),
                    Member(&T::total_lines, "total_lines"), Member(&T::read_lines, "read_lines"),
                    Member(&T::page_index, "page_index"), Member(&T::metadata, "metadata"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
}  // namespace vantrel::platform::agentkit
