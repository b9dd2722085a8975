// Document text extraction: a document file (.docx, .pptx, .xlsx, .pdf, .csv,
// .txt, .md, .markdown, .rtf) becomes plain text, whole with its metadata or as a
// selection of pages and lines. Readers are chosen by the lower-case
// extension, hold no state and keep no file open between calls.
//
// Every error is an Error whose kind is one of the sentinels below and whose
// text is "<op>: <path>: <sentinel text>" (or "<op>: <sentinel text>" for an
// empty path); the platform's own error is not carried.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vantrel::pagesift {

inline constexpr ErrorKind kUnsupportedFormat{"unsupported file format"};
inline constexpr ErrorKind kFileNotFound{"file not found"};
inline constexpr ErrorKind kFailedToOpen{"failed to open file"};
inline constexpr ErrorKind kFailedToRead{"failed to read file"};
inline constexpr ErrorKind kFailedToParse{"failed to parse file"};
inline constexpr ErrorKind kInvalidFormat{"invalid file format"};
inline constexpr ErrorKind kFileEmpty{"file is empty"};
inline constexpr ErrorKind kSheetNotFound{"sheet not found"};

// Bounds that keep a hostile file from exhausting memory: a file past
// kMaxFileBytes, an archive part inflating past kMaxPartBytes (counted while
// inflating) or, once past kRatioCheckBytes, inflating more than kMaxRatio
// times its compressed size fails with kFailedToRead.
inline constexpr int64_t kMaxFileBytes = int64_t{512} << 20;
inline constexpr int64_t kMaxPartBytes = int64_t{256} << 20;
inline constexpr int64_t kRatioCheckBytes = int64_t{16} << 20;
inline constexpr int64_t kMaxRatio = 100;

using Metadata = std::map<std::string, std::string>;

// The error of an operation: op is "ReadDocument", "ReadDocumentWithConfig"
// or "<Reader>.<Method>".
Error NewError(std::string_view op, std::string_view path, const ErrorKind& sentinel);
// NewError, or nothing at all without a cause.
std::optional<Error> WrapError(std::string_view op, std::string_view path, const ErrorKind* cause);

struct Document {
  std::string FilePath;
  std::string Content;
  std::map<std::string, std::string> Metadata;
  // Content through the default cleaner.
  void CleanContent();
};

struct PageContent {
  int PageNumber = 0;  // 0-based
  std::string PageName;
  std::vector<std::string> Lines;
  int TotalLines = 0;  // lines after selection
};

struct DocumentResult {
  std::string FilePath;
  std::vector<PageContent> Pages;
  int TotalPages = 0;
  int TotalLines = 0;
  std::optional<std::map<std::string, std::string>>
      Metadata;  // absent when the reader's metadata failed
  std::string Content;
};

// 0-based indexes and inclusive ranges. Ranges stay ranges all the way down:
// an open end such as 2^31-1 costs nothing.
struct Selector {
  std::vector<int> Indexes;
  std::vector<std::pair<int, int>> Ranges;
};

struct PageConfig {
  int PageIndex = 0;
  Selector LineSelector;
};

// What ReadWithConfig reads. Builders change the record and return it; they
// check nothing, the selection copes with negative and reversed numbers.
struct ReadConfig {
  Selector PageSelector;
  Selector LineSelector;
  std::vector<PageConfig> PageConfigs;  // when not empty, replaces both selectors
  std::vector<std::string> SheetNames;

  ReadConfig& WithPages(std::vector<int> pages);
  ReadConfig& WithPageRange(int start, int end);
  ReadConfig& WithLines(std::vector<int> lines);
  ReadConfig& WithLineRange(int start, int end);
  ReadConfig& WithSheetNames(std::vector<std::string> names);
  ReadConfig& AddPageConfig(int page, std::vector<int> lines,
                            std::vector<std::pair<int, int>> ranges);
  ReadConfig& AddPageLines(int page, std::vector<int> lines);
  ReadConfig& AddPageLineRange(int page, int start, int end);
};

ReadConfig NewReadConfig();

class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  virtual Result<Metadata> GetMetadata(const std::string& path) const = 0;
  virtual Result<std::string> ReadText(const std::string& path) const = 0;
};

class ConfigurableReader : public DocumentReader {
 public:
  // config may be null: every page and line.
  virtual Result<DocumentResult> ReadWithConfig(const std::string& path,
                                                const ReadConfig* config) const = 0;
};

// The readers; each is empty, one shared instance serves every call.
class TxtReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
};
class MdReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
};
class RtfReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
};
class CsvReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
  Result<std::vector<std::vector<std::string>>> GetRecords(const std::string& path) const;
};
class PdfReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
};
class DocxReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
};
class PptxReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
  // Each readable slide's text, without markers.
  Result<std::vector<std::string>> GetSlides(const std::string& path) const;
};

class XlsxReader final : public ConfigurableReader {
 public:
  Result<Metadata> GetMetadata(const std::string& path) const override;
  Result<std::string> ReadText(const std::string& path) const override;
  Result<DocumentResult> ReadWithConfig(const std::string& path,
                                        const ReadConfig* config) const override;
  // A sheet's rows (an empty list for a row without content), by exact or
  // other-case name.
  Result<std::vector<std::vector<std::string>>> GetSheetData(const std::string& path,
                                                             const std::string& sheetName) const;
  // The rows of every readable sheet, by sheet name.
  Result<std::map<std::string, std::vector<std::vector<std::string>>>> GetAllSheetsData(
      const std::string& path) const;
};

// The reader of a path's extension, or null.
const ConfigurableReader* ReaderFor(std::string_view path);
// The final path element's extension with its full stop, lower-cased; "" for none.
std::string Extension(std::string_view path);

Result<Document> ReadDocument(const std::string& path);
Result<Document> ReadDocumentWithClean(const std::string& path);
Result<DocumentResult> ReadDocumentWithConfig(const std::string& path, const ReadConfig* config);

// The text cleaner; the default has every flag on and MaxEmptyLines 1.
struct TextCleaner {
  bool TrimLines = true;
  bool CollapseSpaces = true;
  bool StripControlChars = true;
  int MaxEmptyLines = 1;  // -1 keeps all, 0 or below -1 keeps none
  std::string Clean(std::string_view text) const;
};
TextCleaner DefaultTextCleaner();
std::string CleanText(std::string_view text);

// RTF markup stripped by a few substitutions; the result is one line.
std::string removeRtfControls(std::string_view text);

}  // namespace vantrel::pagesift
