// Entry points, reader choice by extension, errors and the config builders.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/text.h"
#include "pagesift/internal.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

Error NewError(std::string_view op, std::string_view path, const ErrorKind& sentinel) {
  // Without this branch an empty path would leave a doubled separator, "op: : name". With a path
  // the form is "PdfReader.ReadText: a.pdf: failed to open file".
  if (path.empty()) return Error(sentinel, fmt::format("{}: {}", op, sentinel.name));
  return Error(sentinel, fmt::format("{}: {}: {}", op, path, sentinel.name));
}

std::optional<Error> WrapError(std::string_view op, std::string_view path, const ErrorKind* cause) {
  // A null cause means there was no error, so nothing is wrapped.
  if (!cause) return std::nullopt;
  return NewError(op, path, *cause);
}

ReadConfig NewReadConfig() { return ReadConfig{}; }

// The list setters replace what was set before, while the range setters append. Each returns the
// object itself, so a chain started on a temporary must be copied into a variable, not bound to a
// reference.
ReadConfig& ReadConfig::WithPages(std::vector<int> pages) {
  PageSelector.Indexes = std::move(pages);
  return *this;
}
ReadConfig& ReadConfig::WithPageRange(int start, int end) {
  PageSelector.Ranges.emplace_back(start, end);
  return *this;
}
ReadConfig& ReadConfig::WithLines(std::vector<int> lines) {
  LineSelector.Indexes = std::move(lines);
  return *this;
}
ReadConfig& ReadConfig::WithLineRange(int start, int end) {
  LineSelector.Ranges.emplace_back(start, end);
  return *this;
}
ReadConfig& ReadConfig::WithSheetNames(std::vector<std::string> names) {
  SheetNames = std::move(names);
  return *this;
}
ReadConfig& ReadConfig::AddPageConfig(int page, std::vector<int> lines,
                                      std::vector<std::pair<int, int>> ranges) {
  // Entries are appended without looking for the same page, so two calls for one page leave two
  // entries.
  PageConfigs.push_back(PageConfig{page, Selector{std::move(lines), std::move(ranges)}});
  return *this;
}
ReadConfig& ReadConfig::AddPageLines(int page, std::vector<int> lines) {
  return AddPageConfig(page, std::move(lines), {});
}
ReadConfig& ReadConfig::AddPageLineRange(int page, int start, int end) {
  return AddPageConfig(page, {}, {{start, end}});
}

std::string Extension(std::string_view path) {
  // The scan runs back from the end and stops at the first dot or separator. "a/B.tar.GZ" gives
  // ".gz", and "v1.2/README" gives "" because the slash comes before the dot.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return text::ToLower(path.substr(i - 1));
  }
  return "";
}

const ConfigurableReader* ReaderFor(std::string_view path) {
  // The readers live as long as the program, so callers hold the pointer without owning it and
  // must not delete it.
  static const TxtReader txt;
  static const MdReader md;
  static const RtfReader rtf;
  static const CsvReader csv;
  static const PdfReader pdf;
  static const DocxReader docx;
  static const PptxReader pptx;
  static const XlsxReader xlsx;
  const std::string ext = Extension(path);
  if (ext == ".docx") return &docx;
  if (ext == ".pptx") return &pptx;
  if (ext == ".xlsx") return &xlsx;
  if (ext == ".pdf") return &pdf;
  if (ext == ".csv") return &csv;
  if (ext == ".txt") return &txt;
  if (ext == ".md" || ext == ".markdown") return &md;
  if (ext == ".rtf") return &rtf;
  return nullptr;
}

namespace {

// Steps shared by both entry points: a missing file first, then the extension.
Result<const ConfigurableReader*> choose(std::string_view op, const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as missing; other stat failures go on to the reader, which meets them when
  // it opens the file. A missing "x.abc" is reported as not found, not as unsupported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(NewError(op, path, kFileNotFound));
  }
  const ConfigurableReader* r = ReaderFor(path);
  if (!r) return Fail(NewError(op, path, kUnsupportedFormat));
  return r;
}

}  // namespace

Result<Document> ReadDocument(const std::string& path) {
  ASSIGN_OR_RETURN(const ConfigurableReader* reader, choose("ReadDocument", path));
  ASSIGN_OR_RETURN(std::string content, reader->ReadText(path));
  // Metadata is optional: if it fails, the document still comes back with an empty map, whereas a
  // failed ReadText ends the call. Errors from the reader carry its own operation name, not
  // "ReadDocument".
  auto meta = reader->GetMetadata(path);
  return Document{path, std::move(content), meta ? std::move(*meta) : Metadata{}};
}

Result<Document> ReadDocumentWithClean(const std::string& path) {
  ASSIGN_OR_RETURN(Document doc, ReadDocument(path));
  doc.CleanContent();
  return doc;
}

Result<DocumentResult> ReadDocumentWithConfig(const std::string& path, const ReadConfig* config) {
  ASSIGN_OR_RETURN(const ConfigurableReader* reader, choose("ReadDocumentWithConfig", path));
  // A null config is passed on as it is; the reader has to accept it.
  return reader->ReadWithConfig(path, config);
}

void Document::CleanContent() { Content = CleanText(Content); }

}  // namespace vantrel::pagesift
