// CSV files, one text line per record, parsed strictly after RFC 4180:
// commas, optional double quotes, CR LF or LF, the same number of fields in
// every record.
#include <fmt/format.h>

#include "pagesift/internal.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

using Records = std::vector<std::vector<std::string>>;

// The next line of data with its line feed, a CR before the line feed (or at
// the very end) dropped; empty at the end.
std::string_view nextLine(std::string_view data, size_t& pos, std::string& scratch) {
  if (pos >= data.size()) return {};
  size_t nl = data.find('\n', pos);
  std::string_view line =
      nl == std::string_view::npos ? data.substr(pos) : data.substr(pos, nl - pos + 1);
  pos += line.size();
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    scratch.assign(line.substr(0, line.size() - 2));
    scratch += '\n';
    return scratch;
  }
  if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// Every record, or nothing when the data do not parse.
std::optional<Records> parseCsv(std::string_view data) {
  Records out;
  size_t fields_per_record = 0;
  size_t pos = 0;
  std::string scratch;
  for (;;) {
    std::string_view line = nextLine(data, pos, scratch);
    if (line.empty()) return out;                 // end of data
    if (lengthNL(line) == line.size()) continue;  // an empty line
    std::vector<std::string> record;
    std::string field;
    for (;;) {
      if (line.empty() || line.front() != '"') {
        size_t comma = line.find(',');
        std::string_view f = comma == std::string_view::npos
                                 ? line.substr(0, line.size() - lengthNL(line))
                                 : line.substr(0, comma);
        if (f.find('"') != std::string_view::npos) return std::nullopt;  // a bare quote
        record.emplace_back(f);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
        continue;
      }
      // A quoted field, which may run over several lines.
      line.remove_prefix(1);
      field.clear();
      for (;;) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          field.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          if (!line.empty() && line.front() == '"') {
            field += '"';
            line.remove_prefix(1);
            continue;
          }
          if (!line.empty() && line.front() == ',') {
            line.remove_prefix(1);
            record.push_back(field);
            break;
          }
          if (lengthNL(line) == line.size()) {
            record.push_back(field);
            line = {};
            break;
          }
          return std::nullopt;  // text after the closing quote
        }
        if (!line.empty()) {
          field.append(line);  // copied before the next read reuses scratch
          line = nextLine(data, pos, scratch);
          if (!line.empty()) continue;
        }
        return std::nullopt;  // the quote never closes
      }
      if (line.empty()) break;
    }
    if (out.empty()) fields_per_record = record.size();
    if (record.size() != fields_per_record) return std::nullopt;
    out.push_back(std::move(record));
  }
}

// Opens and parses, with the reader's operation name in the error.
Result<Records> loadRecords(std::string_view op, const std::string& path) {
  auto data = detail::readWholeFile(path);
  if (!data) {
    return Fail(NewError(op, path, data.error().Is(kFailedToOpen) ? kFailedToOpen : kFailedToRead));
  }
  auto records = parseCsv(*data);
  if (!records) return Fail(NewError(op, path, kFailedToRead));
  return std::move(*records);
}

std::string rowText(size_t number, const std::vector<std::string>& fields) {
  std::string out = fmt::format("Row {}: ", number);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += " | ";
    out += fields[i];
  }
  return out;
}

}  // namespace

Result<std::string> CsvReader::ReadText(const std::string& path) const {
  ASSIGN_OR_RETURN(Records records, loadRecords("CsvReader.ReadText", path));
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    out += rowText(i + 1, records[i]);
    out += '\n';
  }
  return out;
}

Result<Metadata> CsvReader::GetMetadata(const std::string& path) const {
  ASSIGN_OR_RETURN(Records records, loadRecords("CsvReader.GetMetadata", path));
  Metadata m;
  m["rows"] = std::to_string(records.size());
  if (!records.empty()) m["columns"] = std::to_string(records.front().size());
  if (auto st = detail::fileStatusMetadata(path)) m.merge(*st);
  return m;
}

Result<std::vector<std::vector<std::string>>> CsvReader::GetRecords(const std::string& path) const {
  return loadRecords("CsvReader.GetRecords", path);
}

Result<DocumentResult> CsvReader::ReadWithConfig(const std::string& path,
                                                 const ReadConfig* config) const {
  ASSIGN_OR_RETURN(Records records, loadRecords("CsvReader.ReadWithConfig", path));
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) lines.push_back(rowText(i + 1, records[i]));
  auto meta = GetMetadata(path);
  return detail::singlePageResult(path, lines, config,
                                  meta ? std::optional<Metadata>(std::move(*meta)) : std::nullopt);
}

}  // namespace vantrel::pagesift
