// Spreadsheet tools: workbooks, sheets, cell values and formulas, and reading
// cells, rows and columns of OOXML workbooks inside one base folder. Every
// workbook path is confined to the base folder with links resolved and whole
// components compared. Each call opens its workbook from disk; a changing
// call saves through a sibling temporary file renamed over the workbook, and
// changing calls on one workbook are serialised. Every failure comes back in
// the result's error_message, never as a tool error.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"

namespace vantrel::tools::excel {

inline constexpr const char* kPathDesc = "工作簿文件路径";
inline constexpr const char* kSheetDesc = "工作表名称";
inline constexpr const char* kCellDesc = "单元格坐标(如A1)";

// Every tool answers its failures in the result's error_message.
template <class T>
using Reply = platform::agentkit::ToolReply<T>;

// ---- workbook tools ----------------------------------------------------------

struct CreateWorkbookRequest {
  std::string path;
};
struct CreateWorkbookResponse {
  std::string message;
  std::string path;
  std::string error_message;
};
struct OpenWorkbookRequest {
  std::string path;
};
struct WorkbookInfo {
  std::string path;
  int sheet_count = 0;
  std::vector<std::string> sheet_names;
  std::string active_sheet;
};
struct OpenWorkbookResponse {
  std::optional<WorkbookInfo> info;
  std::string message;
  std::string error_message;
};
struct SaveWorkbookRequest {
  std::string path;
  std::string save_as;
};
struct SaveWorkbookResponse {
  std::string message;
  std::string path;
  std::string error_message;
};
struct SetWorkbookPropsRequest {
  std::string path;
  std::string title, subject, creator, keywords, description, category;
};
struct MessageResponse {
  std::string message;
  std::string error_message;
};
using SetWorkbookPropsResponse = MessageResponse;

// ---- sheet tools -------------------------------------------------------------

struct CreateSheetRequest {
  std::string path;
  std::string sheet_name;
};
struct CreateSheetResponse {
  std::string message;
  int sheet_index = 0;
  std::string error_message;
};
struct DeleteSheetRequest {
  std::string path;
  std::string sheet_name;
};
struct RenameSheetRequest {
  std::string path;
  std::string old_name;
  std::string new_name;
};
struct CopySheetRequest {
  std::string path;
  std::string from_sheet;
  std::string to_sheet;
};
struct SetActiveSheetRequest {
  std::string path;
  std::string sheet_name;
};
struct SetSheetVisibleRequest {
  std::string path;
  std::string sheet_name;
  bool visible = false;
};

// ---- cells -------------------------------------------------------------------

struct SetCellValueRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  json value;
};
struct SetCellFormulaRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  std::string formula;
};
struct GetCellValueRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
};
struct GetCellValueResponse {
  std::string value;
  std::string message;
  std::string error_message;
};
struct GetRowsRequest {
  std::string path;
  std::string sheet_name;
  int max_rows = 0;
};
struct GetRowsResponse {
  std::vector<std::vector<std::string>> rows;
  int row_count = 0;
  std::string message;
  std::string error_message;
};
struct GetRowRequest {
  std::string path;
  std::string sheet_name;
  int row = 0;
};
struct GetRowResponse {
  std::vector<std::string> row;
  std::string message;
  std::string error_message;
};
struct GetColRequest {
  std::string path;
  std::string sheet_name;
  std::string col;
  int max_rows = 0;
};
struct GetColResponse {
  std::vector<std::string> col;
  std::string message;
  std::string error_message;
};
struct GetSheetDataRequest {
  std::string path;
  std::string sheet_name;
  int max_rows = 0;
  int max_cols = 0;
};
struct GetSheetDataResponse {
  std::vector<std::vector<std::string>> data;
  int row_count = 0;
  int col_count = 0;
  std::string message;
  std::string error_message;
};
struct GetAllSheetsDataRequest {
  std::string path;
  int max_rows = 0;
  int max_cols = 0;
};
struct SheetData {
  std::string sheet_name;
  std::vector<std::vector<std::string>> data;
  int row_count = 0;
  int col_count = 0;
};
struct GetAllSheetsDataResponse {
  std::vector<SheetData> sheets;
  int sheet_count = 0;
  std::string message;
  std::string error_message;
};

class ExcelTools {
 public:
  // The base folder is made absolute and created (with its parents) when missing.
  static Result<ExcelTools> NewExcelTools(const std::string& baseDir);

  // The tools in their fixed order.
  Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools() const;

  // The absolute path a tool path names: empty is the base folder; a relative
  // path counts from the base folder; a path that resolves (links included)
  // outside the base folder is refused.
  Result<std::string> validatePath(const std::string& path) const;
  const std::string& baseDir() const { return base_dir_; }

  Reply<CreateWorkbookResponse> CreateWorkbook(const Context&, const CreateWorkbookRequest&) const;
  Reply<OpenWorkbookResponse> OpenWorkbook(const Context&, const OpenWorkbookRequest&) const;
  Reply<SaveWorkbookResponse> SaveWorkbook(const Context&, const SaveWorkbookRequest&) const;
  Reply<MessageResponse> SetWorkbookProps(const Context&, const SetWorkbookPropsRequest&) const;
  Reply<CreateSheetResponse> CreateSheet(const Context&, const CreateSheetRequest&) const;
  Reply<MessageResponse> DeleteSheet(const Context&, const DeleteSheetRequest&) const;
  Reply<MessageResponse> RenameSheet(const Context&, const RenameSheetRequest&) const;
  Reply<MessageResponse> CopySheet(const Context&, const CopySheetRequest&) const;
  Reply<MessageResponse> SetActiveSheet(const Context&, const SetActiveSheetRequest&) const;
  Reply<MessageResponse> SetSheetVisible(const Context&, const SetSheetVisibleRequest&) const;
  Reply<MessageResponse> SetCellValue(const Context&, const SetCellValueRequest&) const;
  Reply<GetCellValueResponse> GetCellValue(const Context&, const GetCellValueRequest&) const;
  Reply<MessageResponse> SetCellFormula(const Context&, const SetCellFormulaRequest&) const;
  Reply<GetRowsResponse> GetRows(const Context&, const GetRowsRequest&) const;
  Reply<GetRowResponse> GetRow(const Context&, const GetRowRequest&) const;
  Reply<GetColResponse> GetCol(const Context&, const GetColRequest&) const;
  Reply<GetSheetDataResponse> GetSheetData(const Context&, const GetSheetDataRequest&) const;
  Reply<GetAllSheetsDataResponse> GetAllSheetsData(const Context&,
                                                   const GetAllSheetsDataRequest&) const;

 private:
  ExcelTools(std::string base, std::string canonical)
      : base_dir_(std::move(base)), canonical_base_(std::move(canonical)) {}
  std::string base_dir_;        // absolute, as configured
  std::string canonical_base_;  // the same, links resolved
};

}  // namespace vantrel::tools::excel

namespace vantrel::platform::agentkit {

VANTREL_TOOL_PARAMS(tools::excel::CreateWorkbookRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc));
VANTREL_TOOL_PARAMS(tools::excel::CreateWorkbookResponse, Member(&T::message, "message"),
                    Member(&T::path, "path", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::OpenWorkbookRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc));
VANTREL_TOOL_PARAMS(tools::excel::WorkbookInfo, Member(&T::path, "path"),
                    Member(&T::sheet_count, "sheet_count"), Member(&T::sheet_names, "sheet_names"),
                    Member(&T::active_sheet, "active_sheet"));
VANTREL_TOOL_PARAMS(tools::excel::OpenWorkbookResponse, Member(&T::info, "info", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::SaveWorkbookRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::save_as, "save_as", "另存为路径(可选)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::SaveWorkbookResponse, Member(&T::message, "message"),
                    Member(&T::path, "path", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::SetWorkbookPropsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::title, "title", "标题", kOmitEmpty),
                    Member(&T::subject, "subject", "主题", kOmitEmpty),
                    Member(&T::creator, "creator", "创建者", kOmitEmpty),
                    Member(&T::keywords, "keywords", "关键词", kOmitEmpty),
                    Member(&T::description, "description", "描述", kOmitEmpty),
                    Member(&T::category, "category", "类别", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::MessageResponse, Member(&T::message, "message"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

VANTREL_TOOL_PARAMS(tools::excel::CreateSheetRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc));
VANTREL_TOOL_PARAMS(tools::excel::CreateSheetResponse, Member(&T::message, "message"),
                    Member(&T::sheet_index, "sheet_index", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::DeleteSheetRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc));
VANTREL_TOOL_PARAMS(tools::excel::RenameSheetRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::old_name, "old_name", "原工作表名称"),
                    Member(&T::new_name, "new_name", "新工作表名称"));
VANTREL_TOOL_PARAMS(tools::excel::CopySheetRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::from_sheet, "from_sheet", "源工作表名称"),
                    Member(&T::to_sheet, "to_sheet", "目标工作表名称"));
VANTREL_TOOL_PARAMS(tools::excel::SetActiveSheetRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc));
VANTREL_TOOL_PARAMS(tools::excel::SetSheetVisibleRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::visible, "visible", "是否可见"));

VANTREL_TOOL_PARAMS(tools::excel::SetCellValueRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::cell, "cell", tools::excel::kCellDesc),
                    Member(&T::value, "value", "单元格值", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::SetCellFormulaRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::cell, "cell", tools::excel::kCellDesc),
                    Member(&T::formula, "formula", "公式(如SUM(A1:A10))"));
VANTREL_TOOL_PARAMS(tools::excel::GetCellValueRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::cell, "cell", tools::excel::kCellDesc));
VANTREL_TOOL_PARAMS(tools::excel::GetCellValueResponse, Member(&T::value, "value", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetRowsRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认100)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetRowsResponse, Member(&T::rows, "rows", "", kOmitEmpty),
                    Member(&T::row_count, "row_count"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetRowRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::row, "row", "行号(从1开始)"));
VANTREL_TOOL_PARAMS(tools::excel::GetRowResponse, Member(&T::row, "row", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetColRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::col, "col", "列名(如A)"),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认100)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetColResponse, Member(&T::col, "col", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetSheetDataRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认1000)", kOmitEmpty),
                    Member(&T::max_cols, "max_cols", "最大返回列数(默认50)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetSheetDataResponse, Member(&T::data, "data", "", kOmitEmpty),
                    Member(&T::row_count, "row_count"), Member(&T::col_count, "col_count"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetAllSheetsDataRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::max_rows, "max_rows", "每个工作表最大返回行数(默认100)", kOmitEmpty),
                    Member(&T::max_cols, "max_cols", "每个工作表最大返回列数(默认20)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::SheetData, Member(&T::sheet_name, "sheet_name"),
                    Member(&T::data, "data"), Member(&T::row_count, "row_count"),
                    Member(&T::col_count, "col_count"));
VANTREL_TOOL_PARAMS(tools::excel::GetAllSheetsDataResponse,
                    Member(&T::sheets, "sheets", "", kOmitEmpty),
                    Member(&T::sheet_count, "sheet_count"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

}  // namespace vantrel::platform::agentkit
