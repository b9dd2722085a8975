/*
 * Answers four kinds of document query for an agent: file facts, the text within a byte budget, a
 * page range and a line range. Each query first sends the requested path through locate, which
 * applies the workspace check, and then gives the located path to pagesift for reading. The result
 * is copied or moved into a response struct, while failures get a prefix naming the step that
 * failed. GetTools wraps the four methods as agent tools together with their description texts.
 * The methods are const, and files_ is the only member they depend on.
 */
#include "tools/doc/doc.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "pagesift/pagesift.h"
#include "platform/agentkit/interrupt.h"

namespace vantrel::tools::doc {

namespace agentkit = platform::agentkit;
using agentkit::OrDefault;
using agentkit::PartialReply;
using agentkit::WrapError;

namespace {

constexpr const char* kInfoDescription =
    "获取文档的基本信息，包括文件类型、大小、页数、元数据等。支持格式：.docx, .pdf, .xlsx, .pptx, "
    ".txt, .csv, .md, .rtf。\n这是读取文档前的第一步，帮助你了解文档结构，决定如何读取。";
// The 50000 in this text is a literal copy of kDefaultMaxChars, so changing the constant means
// changing this text and the max_chars parameter text too.
constexpr const char* kSmartDescription =
    "智能读取文档内容，自动处理大文档。特点：\n- "
    "自动适配上下文限制（默认50000字符）\n- 支持采样模式（均匀采样）或从头截断\n- "
    "自动清理多余空格和空行\n- 文档过大时会提供建议\n适用于：首次阅读文档，快速了解内容概况";
constexpr const char* kPagesDescription =
    "按页码范围读取文档内容。支持多页文档如 PDF、PPTX。\n参数：\n- start_page: "
    "起始页（从0开始）\n- "
    "end_page: "
    "结束页（-1表示到末尾）\n返回每页的详细信息（页码、行数）。\n适用于：需要读取特定页面或章节";
constexpr const char* kLinesDescription =
    "按行号范围读取文档内容。支持指定页面和行范围。\n参数：\n- start_line: 起始行（从0开始）\n- "
    "end_line: 结束行（-1表示到末尾）\n- page_index: "
    "页面索引（-1表示第一页）\n适用于：需要读取特定行或段落";

// Each of the two separators takes 26 bytes in UTF-8, and sampleContent subtracts their sum as a
// plain 52, so rewording one would break its size arithmetic.
constexpr const char* kMiddleMark = "\n\n... [中间部分] ...\n\n";
constexpr const char* kTailMark = "\n\n... [后续部分] ...\n\n";

// The leading decimal number of a text, 0 when it starts with none.
int leadingInt(std::string_view s) {
  // The sum is 64 bits wide, so the step that passes kOpenEnd cannot overflow before the check
  // turns it into 0. "12 pages" gives 12.
  int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > kOpenEnd) return 0;
  }
  return static_cast<int>(n);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of multi-byte characters pass through as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A position moved forward to the start of a UTF-8 character.
size_t forwardToBoundary(std::string_view s, size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  // Can equal s.size() when only continuation bytes were left; substr accepts that position and
  // gives an empty rest.
  return pos;
}

// The first n bytes, cut back to a character boundary.
std::string_view headBytes(std::string_view s, size_t n) { return text::TruncateUTF8(s, n); }

}  // namespace

std::string formatFileSize(int64_t size) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  // The unit is chosen before rounding, from the largest down, so 1048575 bytes print as "1024.00
  // KB" and not as "1.00 MB".
  if (size >= kGB) return fmt::format("{:.2f} GB", static_cast<double>(size) / kGB);
  if (size >= kMB) return fmt::format("{:.2f} MB", static_cast<double>(size) / kMB);
  if (size >= kKB) return fmt::format("{:.2f} KB", static_cast<double>(size) / kKB);
  return fmt::format("{} B", size);
}

std::string sampleContent(std::string_view text, int limit) {
  const size_t len = text.size();
  if (limit < 0) limit = 0;
  if (len <= static_cast<size_t>(limit)) return std::string(text);
  // From 352 up each part has at least (352 - 52) / 3 = 100 bytes; a smaller limit gives a plain
  // head cut without separators.
  if (limit < 352) return std::string(headBytes(text, static_cast<size_t>(limit)));
  // A limit of 1000 leaves 948 bytes beside the separators: 316 each for head and tail, and 158 on
  // either side of the centre for the middle, which adds up to the limit again.
  const size_t part = static_cast<size_t>(limit - 52) / 3;
  const size_t half = static_cast<size_t>(limit - 52) / 6;
  const size_t mid = len / 2;
  // Starts move forward and ends back to a character boundary, so no part
  // grows past its share.
  std::string_view head = headBytes(text, part);
  // Neither this subtraction nor the one for the tail can wrap below zero: len is greater than
  // limit here, so half is less than mid and part is less than len.
  const size_t mid_start = forwardToBoundary(text, mid - half);
  const size_t mid_end = std::min(len, mid + half);
  std::string_view middle =
      mid_start < mid_end ? headBytes(text.substr(mid_start), mid_end - mid_start) : "";
  std::string_view tail = text.substr(forwardToBoundary(text, len - part));
  std::string out;
  out.reserve(static_cast<size_t>(limit));
  out.append(head).append(kMiddleMark).append(middle).append(kTailMark).append(tail);
  return out;
}

Result<std::string> DocTools::locate(const Context& ctx, const std::string& path) const {
  // The check comes first and its error is passed straight back, so a refused path never reaches
  // stat or the reader.
  TRY(files_.resolvePath(ctx, path));
  // The name as given (its extension chooses the reader), anchored in the
  // workspace when relative; it leads where the check looked.
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(files_.allowedBaseDir()) / p;
  return p.lexically_normal().string();
}

Reply<GetDocumentInfoResponse> DocTools::GetDocumentInfo(const Context& ctx,
                                                         const GetDocumentInfoRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path,
                   locate(ctx, req.file_path).map_error(WrapError("文件访问失败")));
  struct stat st {};
  // Running stat before the reader lets a file that exists but cannot be parsed still report its
  // type and size. The message quotes the path as requested, not the located one.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(fmt::format("文件访问失败: stat {}: {}", req.file_path,
                            std::generic_category().message(errno)));
  }
  GetDocumentInfoResponse resp;
  resp.file_path = req.file_path;
  const std::string ext = pagesift::Extension(req.file_path);
  // substr(1) drops the dot and would throw on an empty extension, hence the test.
  resp.file_type = upper(ext.empty() ? "" : ext.substr(1));
  resp.file_size = formatFileSize(st.st_size);
  auto doc = pagesift::ReadDocument(path);
  // The type and size gathered so far go back together with the error text.
  if (!doc) return PartialReply(std::move(resp), Error::Wrap("读取文档失败", doc.error()));
  resp.estimated_size = fmt::format("约 {} 字符", doc->Content.size());
  const auto& meta = doc->Metadata;
  if (ext == ".pdf" && meta.count("pages")) resp.total_pages = leadingInt(meta.at("pages"));
  if (ext == ".pptx" && meta.count("slide_count")) {
    resp.total_pages = leadingInt(meta.at("slide_count"));
  }
  if (ext == ".xlsx" && meta.count("sheets")) {
    resp.sheet_names = text::Split(meta.at("sheets"), ", ");
    resp.total_sheets = static_cast<int>(resp.sheet_names.size());
  }
  // Moved last, because meta refers to this same map and the lookups above still need it.
  resp.metadata = std::move(doc->Metadata);
  return resp;
}

Reply<ReadDocumentSmartResponse> DocTools::ReadDocumentSmart(
    const Context& ctx, const ReadDocumentSmartRequest& req) const {
  const int limit = OrDefault(req.max_chars, kDefaultMaxChars);
  ASSIGN_OR_RETURN(const std::string path,
                   locate(ctx, req.file_path).map_error(WrapError("读取文档失败")));
  // An omitted limit always cleans: clean_content only counts beside a limit.
  const bool clean = req.clean_content || limit == kDefaultMaxChars;
  ASSIGN_OR_RETURN(pagesift::Document doc,
                   (clean ? pagesift::ReadDocumentWithClean(path) : pagesift::ReadDocument(path))
                       .map_error(WrapError("读取文档失败")));
  ReadDocumentSmartResponse resp;
  const std::string& text = doc.Content;
  // Measured after any cleaning, so this is the size that the limit is compared with, not the size
  // of the file.
  resp.original_size = static_cast<int64_t>(text.size());
  resp.metadata = std::move(doc.Metadata);
  if (text.size() <= static_cast<size_t>(limit)) {
    resp.content = text;
    resp.returned_size = resp.original_size;
    resp.strategy = "完整读取";
    return resp;
  }
  resp.is_truncated = true;
  if (req.sample_mode) {
    // The strategy label stays the same when a limit below 352 turns the sample into a head cut.
    resp.content = sampleContent(text, limit);
    resp.strategy = "均匀采样";
    resp.suggestion = fmt::format(
        "文档较大（{}字符），已采样关键部分。建议使用 ReadDocumentByPages 或 ReadDocumentByLines "
        "按需读取特定部分",
        resp.original_size);
  } else {
    resp.content = std::string(headBytes(text, static_cast<size_t>(limit)));
    resp.strategy = "从头截断";
    resp.suggestion = fmt::format(
        "文档较大（{}字符），仅返回前 {} 字符。建议使用 ReadDocumentByPages 或 ReadDocumentByLines "
        "按需读取",
        resp.original_size, limit);
  }
  // Taken from the result itself, since boundary cuts can leave it a few bytes short of limit.
  resp.returned_size = static_cast<int64_t>(resp.content.size());
  return resp;
}

Reply<ReadDocumentByPagesResponse> DocTools::ReadDocumentByPages(
    const Context& ctx, const ReadDocumentByPagesRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path,
                   locate(ctx, req.file_path).map_error(WrapError("读取文档失败")));
  // A negative end becomes kOpenEnd, the largest int; other values go to the reader unchanged, as
  // start_page does.
  const int end = req.end_page < 0 ? kOpenEnd : req.end_page;
  pagesift::ReadConfig cfg = pagesift::NewReadConfig().WithPageRange(req.start_page, end);
  ASSIGN_OR_RETURN(
      auto r, pagesift::ReadDocumentWithConfig(path, &cfg).map_error(WrapError("读取文档失败")));
  ReadDocumentByPagesResponse resp;
  resp.content = std::move(r.Content);
  resp.total_pages = r.TotalPages;
  resp.read_pages = static_cast<int>(r.Pages.size());
  // Set even when no page comes back, so that a successful read differs from a failed one, whose
  // pages stay unset.
  resp.pages.emplace();
  for (const auto& p : r.Pages) resp.pages->push_back({p.PageNumber, p.PageName, p.TotalLines});
  resp.metadata = std::move(r.Metadata);
  return resp;
}

Reply<ReadDocumentByLinesResponse> DocTools::ReadDocumentByLines(
    const Context& ctx, const ReadDocumentByLinesRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path,
                   locate(ctx, req.file_path).map_error(WrapError("读取文档失败")));
  const int page = req.page_index < 0 ? 0 : req.page_index;
  const int end = req.end_line < 0 ? kOpenEnd : req.end_line;
  pagesift::ReadConfig cfg = pagesift::NewReadConfig().AddPageLineRange(page, req.start_line, end);
  ASSIGN_OR_RETURN(
      auto r, pagesift::ReadDocumentWithConfig(path, &cfg).map_error(WrapError("读取文档失败")));
  ReadDocumentByLinesResponse resp;
  resp.content = std::move(r.Content);
  // Reports the page actually used, so a request for -1 comes back as 0.
  resp.page_index = page;
  resp.metadata = std::move(r.Metadata);
  // Calling front() on an empty list would be undefined; without a page both counts stay 0.
  if (!r.Pages.empty()) {
    resp.total_lines = r.Pages.front().TotalLines;
    resp.read_lines = static_cast<int>(r.Pages.front().Lines.size());
  }
  return resp;
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> DocTools::GetTools() const {
  // The order is part of the contract stated in the header, and the tests compare it.
  return std::vector<agentkit::Ptr<agentkit::Tool>>{
      agentkit::MethodTool(*this, "get_document_info", kInfoDescription,
                           &DocTools::GetDocumentInfo),
      agentkit::MethodTool(*this, "read_document_smart", kSmartDescription,
                           &DocTools::ReadDocumentSmart),
      agentkit::MethodTool(*this, "read_document_by_pages", kPagesDescription,
                           &DocTools::ReadDocumentByPages),
      agentkit::MethodTool(*this, "read_document_by_lines", kLinesDescription,
                           &DocTools::ReadDocumentByLines),
  };
}

}  // namespace vantrel::tools::doc
