// Workbooks: a page is a sheet, its lines the sheet's non-empty rows, read
// through the workbook layer's streaming sheet reader.
#include <fmt/format.h>

#include <algorithm>

#include "pagesift/internal.h"
#include "pagesift/ooxml.h"
#include "pagesift/pagesift.h"
#include "platform/ooxml/workbook.h"

namespace vantrel::pagesift {

namespace {

namespace ooxml = vantrel::platform::ooxml;

// The workbook belongs to the caller and is closed over by no one else; each public method opens
// its own and passes op so that an open failure names that method.
Result<std::unique_ptr<ooxml::Workbook>> openXlsx(std::string_view op, const std::string& path) {
  auto wb = ooxml::Workbook::Open(path, detail::documentLimits());
  if (!wb) return Fail(detail::openFailure(op, path, wb.error()));
  return std::move(*wb);
}

// One non-empty row: its number from 1 and its cells from column A on.
struct XlsxRow {
  // Taken from the sheet, gaps included: rows 1 and 3 keep those numbers though they are
  // neighbours in the vector.
  int number = 0;
  // Index 0 is column A. Skipped columns are empty strings, and nothing pads the end, so rows of
  // one sheet may differ in length.
  std::vector<std::string> cells;
};

// Groups the scanned cells into rows. Callers may rely on strictly rising row numbers with no
// duplicates, whichever order the cells arrive in.
Result<std::vector<XlsxRow>> sheetRows(const ooxml::Workbook& wb, int index) {
  std::vector<XlsxRow> rows;
  bool ordered = true;
  auto st = wb.ScanSheetAt(index, [&](int row, int col, const std::string& text) {
    // A new entry starts whenever the row number changes, so cells arriving for rows 1, 3, 1 make
    // three entries. A number can't come back without a step down, so while ordered holds there
    // are no duplicates and the sort and merge can be skipped.
    if (rows.empty() || rows.back().number != row) {
      if (!rows.empty() && rows.back().number > row) ordered = false;
      rows.push_back(XlsxRow{row, {}});
    }
    auto& cells = rows.back().cells;
    // Columns count from 1. After A3 the row has one cell; C3 has column 3, so it grows to three,
    // leaves index 1 empty and writes index 2.
    if (static_cast<int>(cells.size()) < col) cells.resize(static_cast<size_t>(col));
    cells[static_cast<size_t>(col - 1)] = text;
    return true;
  });
  if (!st) return Fail(std::move(st).error());
  if (!ordered) {
    // Rows out of order in the part: merged by number, as a grid would show them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const XlsxRow& a, const XlsxRow& b) { return a.number < b.number; });
    // Entries with equal numbers are now neighbours, still in the order they were scanned because
    // the sort is stable. Where two of them fill the same column, the later text wins.
    std::vector<XlsxRow> merged;
    for (auto& r : rows) {
      if (!merged.empty() && merged.back().number == r.number) {
        auto& cells = merged.back().cells;
        if (cells.size() < r.cells.size()) cells.resize(r.cells.size());
        for (size_t i = 0; i < r.cells.size(); ++i) {
          // An empty string may just be a gap filled in while scanning, so it must not wipe out
          // text from an earlier entry of the same row.
          if (!r.cells[i].empty()) cells[i] = std::move(r.cells[i]);
        }
      } else {
        merged.push_back(std::move(r));
      }
    }
    rows = std::move(merged);
  }
  return rows;
}

// Empty cells keep their separators, so columns can still be counted: "x", "" and "y" give "x |  |
// y".
std::string joinCells(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  return out;
}

Metadata workbookMetadata(const ooxml::Workbook& wb) {
  Metadata m;
  // Without core properties these eight keys are absent. With them, all eight are present, and a
  // property that wasn't filled in may be an empty string.
  if (auto p = wb.GetCoreProperties()) {
    m["title"] = p->title;
    m["subject"] = p->subject;
    m["creator"] = p->creator;
    m["description"] = p->description;
    m["created"] = p->created;
    m["modified"] = p->modified;
    m["category"] = p->category;
    m["keywords"] = p->keywords;
  }
  auto names = wb.SheetList();
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  m["sheets"] = joined;
  m["sheet_count"] = std::to_string(names.size());
  int active = wb.ActiveSheetIndex();
  // The index is checked before use; if it points at no sheet, the key is left out.
  if (active >= 0 && active < static_cast<int>(names.size())) {
    m["active_sheet"] = names[static_cast<size_t>(active)];
  }
  return m;
}

// Decides how far a sheet's failure reaches: running past a size limit ends the whole read, while
// other errors cost just that sheet.
bool pastBounds(const Error& e) { return e.Is(kTooLarge); }

}  // namespace

// Row labels here show the sheet's own numbers from 1, whereas ReadWithConfig labels the same rows
// from 0.
Result<std::string> XlsxReader::ReadText(const std::string& path) const {
  constexpr std::string_view op = "XlsxReader.ReadText";
  ASSIGN_OR_RETURN(auto wb, openXlsx(op, path));
  std::string out;
  auto names = wb->SheetList();
  for (size_t i = 0; i < names.size(); ++i) {
    out += fmt::format("\n=== 工作表: {} ===\n\n", names[i]);
    auto rows = sheetRows(*wb, static_cast<int>(i));
    if (!rows) {
      if (pastBounds(rows.error())) return Fail(NewError(op, path, kFailedToRead));
      // The sheet's heading is already in the output, so the message stands beneath it and the
      // next sheet follows.
      out += fmt::format("Failed to read sheet: {}\n", rows.error().Message());
      continue;
    }
    for (const auto& r : *rows) {
      out += fmt::format("第 {} 行: ", r.number);
      out += joinCells(r.cells);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

Result<Metadata> XlsxReader::GetMetadata(const std::string& path) const {
  ASSIGN_OR_RETURN(auto wb, openXlsx("XlsxReader.GetMetadata", path));
  return workbookMetadata(*wb);
}

// The first choice present decides the pages: PageConfigs, then the page selector, then sheet
// names, and otherwise all sheets. They aren't combined.
Result<DocumentResult> XlsxReader::ReadWithConfig(const std::string& path,
                                                  const ReadConfig* config) const {
  constexpr std::string_view op = "XlsxReader.ReadWithConfig";
  ASSIGN_OR_RETURN(auto wb, openXlsx(op, path));
  auto names = wb->SheetList();
  const int n = static_cast<int>(names.size());
  DocumentResult out;
  out.FilePath = path;
  out.TotalPages = n;
  // This opens the workbook a second time. If that fails, the metadata stays unset and the read
  // goes on.
  if (auto meta = GetMetadata(path)) out.Metadata = std::move(*meta);
  std::vector<int> pages;
  const bool selected =
      config && (!config->PageSelector.Indexes.empty() || !config->PageSelector.Ranges.empty());
  if (config && !config->PageConfigs.empty()) {
    // Their order, duplicates included.
    for (const auto& pc : config->PageConfigs) {
      // Indexes outside the workbook are skipped. If none is left, the result has no pages; it
      // doesn't fall back to reading every sheet.
      if (pc.PageIndex >= 0 && pc.PageIndex < n) pages.push_back(pc.PageIndex);
    }
  } else if (selected) {
    pages = detail::determinePagesToRead(config, n);
  } else if (config && !config->SheetNames.empty()) {
    // Looping over the sheets and not the wanted names gives workbook order, reads a name listed
    // twice once, and ignores unknown names. The comparison is exact, letter case included.
    for (int i = 0; i < n; ++i) {
      const auto& want = config->SheetNames;
      if (std::find(want.begin(), want.end(), names[static_cast<size_t>(i)]) != want.end()) {
        pages.push_back(i);
      }
    }
  } else {
    pages = detail::makeAllPagesSlice(n);
  }
  // Filters are looked up by page, not by config entry, so a page listed twice is read twice with
  // the same line choice.
  const auto filters = detail::buildPageLineMap(config, n);
  for (int index : pages) {
    auto rows = sheetRows(*wb, index);
    if (!rows) {
      if (pastBounds(rows.error())) return Fail(NewError(op, path, kFailedToRead));
      // A sheet that can't be read leaves no page behind, so Pages may be shorter than the
      // selection while TotalPages still counts all sheets.
      continue;
    }
    std::vector<std::string> lines;
    lines.reserve(rows->size());
    for (const auto& r : *rows)
      lines.push_back(fmt::format("Row {}: ", r.number - 1) + joinCells(r.cells));
    PageContent page;
    page.PageNumber = index;
    page.PageName = names[static_cast<size_t>(index)];
    auto f = filters.find(index);
    page.Lines =
        f == filters.end() ? std::move(lines) : detail::filterLinesForPage(lines, f->second);
    // Counted after filtering, so both totals cover the lines returned and not the rows in the
    // sheet.
    page.TotalLines = static_cast<int>(page.Lines.size());
    out.TotalLines += page.TotalLines;
    out.Content += fmt::format("\n=== 工作表: {} ===\n\n", page.PageName);
    for (const auto& l : page.Lines) {
      out.Content += l;
      out.Content += '\n';
    }
    out.Content += '\n';
    out.Pages.push_back(std::move(page));
  }
  return out;
}

Result<std::vector<std::vector<std::string>>> XlsxReader::GetSheetData(
    const std::string& path, const std::string& sheetName) const {
  constexpr std::string_view op = "XlsxReader.GetSheetData";
  ASSIGN_OR_RETURN(auto wb, openXlsx(op, path));
  auto idx = wb->SheetIndex(sheetName);
  if (!idx || *idx < 0) return Fail(NewError(op, path, kSheetNotFound));
  auto rows = sheetRows(*wb, *idx);
  // A sheet that exists but fails to scan is reported just like a missing one.
  if (!rows) return Fail(NewError(op, path, kSheetNotFound));
  std::vector<std::vector<std::string>> out;
  for (auto& r : *rows) {
    // Growing to the row number fills gaps with empty rows: for rows 1 and 3 the size goes from 1
    // to 3 and index 1 stays empty. This needs rising numbers, since a lower one would cut off
    // rows already stored.
    out.resize(static_cast<size_t>(r.number));
    out.back() = std::move(r.cells);
  }
  return out;
}

Result<std::map<std::string, std::vector<std::vector<std::string>>>> XlsxReader::GetAllSheetsData(
    const std::string& path) const {
  ASSIGN_OR_RETURN(auto wb, openXlsx("XlsxReader.GetAllSheetsData", path));
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  auto names = wb->SheetList();
  for (size_t i = 0; i < names.size(); ++i) {
    auto rows = sheetRows(*wb, static_cast<int>(i));
    if (!rows) continue;
    // The entry is made once the scan has succeeded, so an empty sheet appears with an empty grid
    // while an unreadable one is left out.
    auto& grid = out[names[i]];
    for (auto& r : *rows) {
      grid.resize(static_cast<size_t>(r.number));
      grid.back() = std::move(r.cells);
    }
  }
  return out;
}

}  // namespace vantrel::pagesift
