// Spreadsheet tools: workbooks, sheets, cell values and formulas, and reading
// cells, rows and columns of OOXML workbooks inside one base folder. Every
// workbook path is confined to the base folder with links resolved and whole
// components compared. Each call opens its workbook from disk; a changing
// call saves through a sibling temporary file renamed over the workbook, and
// changing calls on one workbook are serialised. Every failure comes back in
// the result's error_message, never as a tool error.
#pragma once

#include <map>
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

// These three texts are shared by the parameter entries at the end of this header, so a change
// here alters the description in every entry that uses them. Being inline constexpr, they can be
// defined in a header that several source files include.
inline constexpr const char* kPathDesc = "工作簿文件路径";
inline constexpr const char* kSheetDesc = "工作表名称";
// For parameters that take one cell in the ordinary sense; CellStyleItem, which also accepts a
// range, and the picture and chart anchors carry texts of their own.
inline constexpr const char* kCellDesc = "单元格坐标(如A1)";

// Every tool answers its failures in the result's error_message.
template <class T>
using Reply = platform::agentkit::ToolReply<T>;

// ---- workbook tools ----------------------------------------------------------

struct CreateWorkbookRequest {
  std::string path;
};
// Shows the pattern of the replies: message is filled on success and error_message on failure.
// Each type used with Reply in this header has an error_message member, and a new reply type needs
// one too.
struct CreateWorkbookResponse {
  std::string message;
  std::string path;
  std::string error_message;
};
struct OpenWorkbookRequest {
  std::string path;
};
// Travels only inside OpenWorkbookResponse, so it has no message fields of its own.
struct WorkbookInfo {
  std::string path;
  int sheet_count = 0;
  std::vector<std::string> sheet_names;
  std::string active_sheet;
};
struct OpenWorkbookResponse {
  // Optional, so that a reply without workbook data can leave it unset instead of showing a
  // workbook with zero sheets.
  std::optional<WorkbookInfo> info;
  std::string message;
  std::string error_message;
};
struct SaveWorkbookRequest {
  std::string path;
  // May be left out. As a plain string it cannot tell a missing value from an empty one.
  std::string save_as;
};
struct SaveWorkbookResponse {
  std::string message;
  std::string path;
  std::string error_message;
};
struct SetWorkbookPropsRequest {
  std::string path;
  // All six are optional. Since they are plain strings, the request cannot tell a property that
  // was left out from one given as empty text. A further property needs both a member here and a
  // Member entry in the parameter list below.
  std::string title, subject, creator, keywords, description, category;
};
// Shared by the tools that have nothing to return but a text, so a field added here appears in all
// their replies. SetCellValue and SetCellFormula build it as MessageResponse{text}, which depends
// on message staying the first member.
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
// Unlike MessageResponse it also carries a position. Sheets are addressed by name in the requests
// of this header, so the index is information for the caller and not a handle for later calls.
struct CreateSheetResponse {
  std::string message;
  int sheet_index = 0;
  std::string error_message;
};
struct DeleteSheetRequest {
  std::string path;
  std::string sheet_name;
};
// Names the sheet twice, by its present and its future name, and so does not use the usual
// sheet_name key.
struct RenameSheetRequest {
  std::string path;
  std::string old_name;
  std::string new_name;
};
// Source and target are both sheet names inside the workbook at path; there is no second path, so
// the request cannot describe a copy between workbooks.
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
  // Starts as false, so a request built in code without setting it asks for the sheet to be
  // hidden.
  bool visible = false;
};

// ---- cells -------------------------------------------------------------------

struct SetCellValueRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  // Kept as JSON so that its type survives until storeCellValue picks the kind of cell: 1.5
  // becomes a number, the string "1.5" stays text, true becomes a boolean and null empties the
  // value.
  json value;
};
struct SetCellFormulaRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  // Handed to the workbook unchanged. The parameter text shows the expected form, SUM(A1:A10),
  // without a leading equals sign.
  std::string formula;
};
struct GetCellValueRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
};
struct GetCellValueResponse {
  // Text whatever kind of value was stored, so a caller that needs a number has to parse it.
  std::string value;
  std::string message;
  std::string error_message;
};
struct GetRowsRequest {
  std::string path;
  std::string sheet_name;
  // Zero stands for a limit that was not given, and GetRows then uses 100. It bounds the row
  // number, so blank rows near the top use it up as well: with a limit of 3 and data only in row
  // 5, three empty rows come back.
  int max_rows = 0;
};
struct GetRowsResponse {
  // rows[i] is sheet row i + 1. The rows differ in length, since each ends at its last cell and a
  // blank one is empty; check the size before indexing a column.
  std::vector<std::vector<std::string>> rows;
  // The size of rows after the limit was applied, blank rows included; it is not the number of
  // rows in the sheet.
  int row_count = 0;
  std::string message;
  std::string error_message;
};
struct GetRowRequest {
  std::string path;
  std::string sheet_name;
  // Counts from 1. The default 0 is refused by GetRow, so a request that leaves the row out fails
  // instead of reading some other row.
  int row = 0;
};
struct GetRowResponse {
  // Entry j is column j + 1, up to the last cell of the row. An empty list with no error_message
  // means that the row lies within the sheet but has no cells.
  std::vector<std::string> row;
  std::string message;
  std::string error_message;
};
struct GetColRequest {
  std::string path;
  std::string sheet_name;
  // Column letters such as A, turned into a number by ooxml::ColumnNumber; a text that cannot be
  // turned is reported as an error by GetCol.
  std::string col;
  int max_rows = 0;
};
struct GetColResponse {
  // Entry i is row i + 1, up to the last cell found within max_rows, with empty strings for the
  // blank rows between.
  std::vector<std::string> col;
  std::string message;
  std::string error_message;
};
struct GetSheetDataRequest {
  std::string path;
  std::string sheet_name;
  // Zero in either limit means not given; GetSheetData then takes 1000 rows and 50 columns. Both
  // cut the block from its top left corner, A1, not from the first used cell.
  int max_rows = 0;
  int max_cols = 0;
};
struct GetSheetDataResponse {
  std::vector<std::vector<std::string>> data;
  int row_count = 0;
  // The length of the longest row, not a width that each row has: rows of 2, 0 and 5 cells give 5.
  int col_count = 0;
  std::string message;
  std::string error_message;
};
struct GetAllSheetsDataRequest {
  std::string path;
  // Applied to each sheet by itself, with defaults of 100 rows and 20 columns, so a workbook of
  // three sheets can return up to 300 rows in one reply.
  int max_rows = 0;
  int max_cols = 0;
};
// The block of one sheet, with the same row and column rules as GetSheetDataResponse; the message
// fields belong to the reply around it.
struct SheetData {
  std::string sheet_name;
  std::vector<std::vector<std::string>> data;
  int row_count = 0;
  int col_count = 0;
};
struct GetAllSheetsDataResponse {
  // In workbook order but without the sheets that could not be read, so a place in this list need
  // not be the sheet's index; go by sheet_name.
  std::vector<SheetData> sheets;
  // Counts the sheets returned, which can be fewer than the workbook holds.
  int sheet_count = 0;
  std::string message;
  std::string error_message;
};

// ---- rows, columns, merges, styles and sizes --------------------------------

struct RangeRequest {
  std::string path;
  std::string sheet_name;
  // The two corners are separate fields here, unlike the joined A1:B2 text that CellStyleItem
  // accepts. Through the aliases below, merging and unmerging share this type and its single
  // parameter entry, so a field added for one shows up in the other.
  std::string start_cell;
  std::string end_cell;
};
using MergeCellsRequest = RangeRequest;
using UnmergeCellsRequest = RangeRequest;
// Repeats the fields of RangeRequest instead of deriving from it, so a change to the range fields
// there has to be made here as well.
struct SetCellStyleRequest {
  std::string path;
  std::string sheet_name;
  std::string start_cell;
  std::string end_cell;
  // A number obtained from CreateStyle for the same workbook: OOXML keeps styles inside the
  // workbook, so an id from one file says nothing about another.
  int style_id = 0;
};
// The parameter entry marks both row and height as required, since the zero defaults could not be
// told from values left out.
struct SetRowHeightRequest {
  std::string path;
  std::string sheet_name;
  int row = 0;
  double height = 0;
};
// Columns are given by letter, first and last, whereas SetRowHeightRequest takes a single row by
// number.
struct SetColWidthRequest {
  std::string path;
  std::string sheet_name;
  std::string start_col;
  std::string end_col;
  double width = 0;
};
// Row and column edits: the same fields, described apart.
#define VANTREL_EXCEL_AXIS_REQUEST(Name, At, AtType) \
  struct Name {                                      \
    std::string path;                                \
    std::string sheet_name;                          \
    AtType At{};                                     \
    int count = 0;                                   \
  }
// The macro declares the position with empty braces, so an int row starts at 0 and a column text
// starts empty. The position field is named in the macro call and the same name has to be passed
// to VANTREL_EXCEL_AXIS_PARAMS below, which takes its address and also uses it as the JSON key.
VANTREL_EXCEL_AXIS_REQUEST(InsertRowRequest, row, int);
VANTREL_EXCEL_AXIS_REQUEST(RemoveRowRequest, row, int);
// Column edits take letters, so the position is a string here while count remains a number.
VANTREL_EXCEL_AXIS_REQUEST(InsertColRequest, col, std::string);
VANTREL_EXCEL_AXIS_REQUEST(RemoveColRequest, col, std::string);
// The batch row requests name their position start_row and not row; a caller that moves from the
// single tool to the batch tool has to change the key as well.
VANTREL_EXCEL_AXIS_REQUEST(BatchInsertRowsRequest, start_row, int);
VANTREL_EXCEL_AXIS_REQUEST(BatchRemoveRowsRequest, start_row, int);
// The batch column requests keep the key col, the same as in the single edits.
VANTREL_EXCEL_AXIS_REQUEST(BatchInsertColsRequest, col, std::string);
VANTREL_EXCEL_AXIS_REQUEST(BatchRemoveColsRequest, col, std::string);
#undef VANTREL_EXCEL_AXIS_REQUEST

// Apart from path, every field is optional, and its zero or empty default means that it was not
// given. Bold and italic are plain booleans, so false and left out are the same to the tool.
struct CreateStyleRequest {
  std::string path;
  std::string font_family;
  double font_size = 0;
  bool font_bold = false;
  bool font_italic = false;
  // Hexadecimal digits without a leading hash sign, as in FF0000 for red.
  std::string font_color;
  std::string horizontal_align;
  std::string vertical_align;
  std::string fill_type;
  // The parameter text gives 1 to 18 as the range, which leaves 0 free to mean that no pattern was
  // named.
  int fill_pattern = 0;
  std::string fill_color;
  // A name such as thin or double; getBorderStyle below turns such names into numbers and reads an
  // unknown one as thin.
  std::string border_style;
  std::string border_color;
};
// The step between making and using a style: style_id goes from here into SetCellStyleRequest,
// CellStyleItem or the format field of SetConditionalFormatRequest. It starts at 0 and so is 0 in
// a failed reply too; look at error_message before using it.
struct CreateStyleResponse {
  int style_id = 0;
  std::string message;
  std::string error_message;
};

// The border style number of a name ("thin" is 1, "none" 0); any other
// text, letter case included, is 1.
int getBorderStyle(const std::string& name);

// Only type and the range are expected for each kind of rule. The other fields are optional
// because a kind such as data_bar has no use for a comparison, while cell compares by criteria and
// value.
struct SetConditionalFormatRequest {
  std::string path;
  std::string sheet_name;
  std::string range;
  std::string type;
  std::string criteria;
  std::string value;
  // A style id as returned by CreateStyle, not a number format.
  int format = 0;
};
struct AddPictureRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  std::string picture_path;
  // The offsets and scales are optional. For an offset the zero default is a plain value.
  int offset_x = 0;
  int offset_y = 0;
  // Zero stands for a scale that was not given, which the parameter text describes as 1.0; a
  // picture scaled to nothing cannot be asked for.
  double scale_x = 0;
  double scale_y = 0;
};
// Describes a chart with one series: there is one series_name, one categories and one values
// field.
struct AddChartRequest {
  std::string path;
  std::string sheet_name;
  std::string cell;
  std::string type;
  std::string series_name;
  // Both this and values are references to cells and not the data itself. They include the sheet,
  // as in Sheet1!$A$1:$A$5, so the data can lie on another sheet than the one that receives the
  // chart.
  std::string categories;
  std::string values;
  std::string title;
  int width = 0;
  int height = 0;
};

// ---- batch tools -------------------------------------------------------------

struct BatchCreateSheetsRequest {
  std::string path;
  std::vector<std::string> sheet_names;
};
// Has the same fields as the create request but stays a type of its own, because the parameter
// text for the names differs.
struct BatchDeleteSheetsRequest {
  std::string path;
  std::vector<std::string> sheet_names;
};
struct SheetResult {
  std::string sheet_name;
  // The position NewSheet returned when this sheet was added, so it reflects the workbook at that
  // moment.
  int sheet_index = 0;
};
// One refused entry of a batch. item repeats the sheet name or cell from the request and is an
// empty string when that entry was blank, so several blank entries look alike.
struct FailedResult {
  std::string item;
  std::string error;
};
// A batch can succeed as a call while entries fail: those are listed in failed and error_message
// stays empty. A caller has to look at both, since error_message is set only when the call as a
// whole was given up.
struct BatchCreateSheetsResponse {
  std::string message;
  std::vector<SheetResult> success;
  std::vector<FailedResult> failed;
  std::string error_message;
};
// Shared by deleting sheets, setting values and setting styles. success holds the names or cells
// exactly as requested, so success and failed together account for every entry of the request.
struct BatchItemsResponse {
  std::string message;
  std::vector<std::string> success;
  std::vector<FailedResult> failed;
  std::string error_message;
};
// One cell and its value, under the same type rules as SetCellValueRequest. An item with an empty
// cell fails by itself without stopping the others.
struct CellValueItem {
  std::string cell;
  json value;
};
struct BatchSetCellValuesRequest {
  std::string path;
  // Given once for the whole list; values for two sheets need two calls.
  std::string sheet_name;
  std::vector<CellValueItem> values;
};
struct CellStyleItem {
  // Either one cell or a range joined by a colon. It comes back unsplit in success or failed, so
  // A1:B2 is one result and not four.
  std::string cell;
  int style_id = 0;
};
struct BatchSetCellStylesRequest {
  std::string path;
  std::string sheet_name;
  std::vector<CellStyleItem> styles;
};
struct BatchFillRowsRequest {
  std::string path;
  std::string sheet_name;
  int start_row = 0;
  // Plain strings, unlike the JSON values of CellValueItem, so a typed number, boolean or null
  // cannot be sent this way. data[i][j] goes to row start_row + i, column j + 1; the rows may
  // differ in length.
  std::vector<std::vector<std::string>> data;
};
struct BatchFillRowsResponse {
  std::string message;
  // The number of rows in the request.
  int rows_filled = 0;
  std::string error_message;
};
struct BatchFillColsRequest {
  std::string path;
  std::string sheet_name;
  int start_row = 0;
  // Keyed by column letters, each list running down from start_row: key B with start_row 2 and two
  // values fills B2 and B3. A map holds a key once, so one request cannot give two lists under the
  // same key.
  std::map<std::string, std::vector<std::string>> columns;
};
struct BatchFillColsResponse {
  std::string message;
  // The number of keys in the request.
  int cols_filled = 0;
  std::string error_message;
};

// Holds two folder paths and nothing else; the tool methods are const, so one call leaves no state
// in the object for the next. The tool methods of the cell and batch groups share one course:
// validatePath, checks on the request, then a callback that gets the open workbook. Objects come
// from NewExcelTools, because the constructor is private and the folder has to be prepared first.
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
  // Returns a reference into this object, so it must not be kept longer than the object lives.
  const std::string& baseDir() const { return base_dir_; }

  // Each tool method takes a context and one request and returns a Reply of its response type. The
  // context parameter comes first even where a method does not use it, as in the cell and batch
  // tools, where it has no name.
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
  // Does for one cell what BatchSetCellValues does for many, through the same SetCellValues call
  // of the workbook; a refused cell is an error of the call here and an entry in failed there.
  Reply<MessageResponse> SetCellValue(const Context&, const SetCellValueRequest&) const;
  Reply<GetCellValueResponse> GetCellValue(const Context&, const GetCellValueRequest&) const;
  Reply<MessageResponse> SetCellFormula(const Context&, const SetCellFormulaRequest&) const;
  // GetRows, GetSheetData and GetAllSheetsData all build their rows with detail::readRows and
  // differ in their limits, while GetRow and GetCol scan for themselves and keep one line of
  // cells.
  Reply<GetRowsResponse> GetRows(const Context&, const GetRowsRequest&) const;
  Reply<GetRowResponse> GetRow(const Context&, const GetRowRequest&) const;
  Reply<GetColResponse> GetCol(const Context&, const GetColRequest&) const;
  Reply<GetSheetDataResponse> GetSheetData(const Context&, const GetSheetDataRequest&) const;
  Reply<GetAllSheetsDataResponse> GetAllSheetsData(const Context&,
                                                   const GetAllSheetsDataRequest&) const;
  Reply<MessageResponse> MergeCells(const Context&, const MergeCellsRequest&) const;
  Reply<MessageResponse> UnmergeCells(const Context&, const UnmergeCellsRequest&) const;
  Reply<MessageResponse> SetCellStyle(const Context&, const SetCellStyleRequest&) const;
  Reply<MessageResponse> SetRowHeight(const Context&, const SetRowHeightRequest&) const;
  Reply<MessageResponse> SetColWidth(const Context&, const SetColWidthRequest&) const;
  Reply<MessageResponse> InsertRow(const Context&, const InsertRowRequest&) const;
  Reply<MessageResponse> RemoveRow(const Context&, const RemoveRowRequest&) const;
  Reply<MessageResponse> InsertCol(const Context&, const InsertColRequest&) const;
  Reply<MessageResponse> RemoveCol(const Context&, const RemoveColRequest&) const;
  Reply<CreateStyleResponse> CreateStyle(const Context&, const CreateStyleRequest&) const;
  Reply<MessageResponse> SetConditionalFormat(const Context&,
                                              const SetConditionalFormatRequest&) const;
  Reply<MessageResponse> AddPicture(const Context&, const AddPictureRequest&) const;
  Reply<MessageResponse> AddChart(const Context&, const AddChartRequest&) const;
  // The batch methods save the workbook once for the whole list, where repeated single calls would
  // open and save it each time.
  Reply<BatchCreateSheetsResponse> BatchCreateSheets(const Context&,
                                                     const BatchCreateSheetsRequest&) const;
  Reply<BatchItemsResponse> BatchDeleteSheets(const Context&,
                                              const BatchDeleteSheetsRequest&) const;
  Reply<BatchItemsResponse> BatchSetCellValues(const Context&,
                                               const BatchSetCellValuesRequest&) const;
  // Both fill methods give up when the sheet does not exist, but pass over single refused writes;
  // use BatchSetCellValues where the outcome of each cell matters.
  Reply<BatchFillRowsResponse> BatchFillRows(const Context&, const BatchFillRowsRequest&) const;
  Reply<BatchFillColsResponse> BatchFillCols(const Context&, const BatchFillColsRequest&) const;
  Reply<MessageResponse> BatchInsertRows(const Context&, const BatchInsertRowsRequest&) const;
  Reply<MessageResponse> BatchRemoveRows(const Context&, const BatchRemoveRowsRequest&) const;
  Reply<MessageResponse> BatchInsertCols(const Context&, const BatchInsertColsRequest&) const;
  Reply<MessageResponse> BatchRemoveCols(const Context&, const BatchRemoveColsRequest&) const;
  Reply<BatchItemsResponse> BatchSetCellStyles(const Context&,
                                               const BatchSetCellStylesRequest&) const;

 private:
  // Takes both paths by value and moves them in, so NewExcelTools can hand over its own strings
  // without a copy. Nothing is checked here: the two must already name the same folder.
  ExcelTools(std::string base, std::string canonical)
      : base_dir_(std::move(base)), canonical_base_(std::move(canonical)) {}
  std::string base_dir_;        // absolute, as configured
  std::string canonical_base_;  // the same, links resolved
};

}  // namespace vantrel::tools::excel

namespace vantrel::platform::agentkit {

// From here on each type is tied to its JSON form: a Member entry pairs a field with its key, a
// description and flags. T is the type named first. A field added to a struct above needs an entry
// here too, and renaming a C++ field need not change the key callers use. The entries stand in the
// agentkit namespace, hence the tools::excel qualification.
VANTREL_TOOL_PARAMS(tools::excel::CreateWorkbookRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc));
// Reply fields have no description; the empty string is there only to reach the flags argument
// after it.
VANTREL_TOOL_PARAMS(tools::excel::CreateWorkbookResponse, Member(&T::message, "message"),
                    Member(&T::path, "path", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::OpenWorkbookRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc));
// Stands before OpenWorkbookResponse, which contains it. The other nested types follow the same
// order, element before container; keep it when adding one.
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
// Six optional entries, one for each text declared together in the struct.
VANTREL_TOOL_PARAMS(tools::excel::SetWorkbookPropsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::title, "title", "标题", kOmitEmpty),
                    Member(&T::subject, "subject", "主题", kOmitEmpty),
                    Member(&T::creator, "creator", "创建者", kOmitEmpty),
                    Member(&T::keywords, "keywords", "关键词", kOmitEmpty),
                    Member(&T::description, "description", "描述", kOmitEmpty),
                    Member(&T::category, "category", "类别", kOmitEmpty));
// Covers SetWorkbookPropsResponse as well, since that is an alias of the same type; a second entry
// for the alias would define the same thing twice.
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

// value is marked required because null is itself a usable value: leaving the key out should not
// pass for asking to empty the cell.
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
// The default of 100 named in this text is applied by GetRows through OrDefault; change the two
// together.
VANTREL_TOOL_PARAMS(tools::excel::GetRowsRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认100)", kOmitEmpty));
// row_count has no kOmitEmpty, so a result with no rows still states its count of 0 while rows
// itself may be left out.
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
// The default of 100 is set in GetCol, apart from the one in GetRows, so each has its own text and
// its own number to keep in step.
VANTREL_TOOL_PARAMS(tools::excel::GetColRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::col, "col", "列名(如A)"),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认100)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetColResponse, Member(&T::col, "col", "", kOmitEmpty),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
// The 1000 and 50 in these texts repeat the constants in GetSheetData and have to change with
// them.
VANTREL_TOOL_PARAMS(tools::excel::GetSheetDataRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::max_rows, "max_rows", "最大返回行数(默认1000)", kOmitEmpty),
                    Member(&T::max_cols, "max_cols", "最大返回列数(默认50)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::GetSheetDataResponse, Member(&T::data, "data", "", kOmitEmpty),
                    Member(&T::row_count, "row_count"), Member(&T::col_count, "col_count"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
// The 100 and 20 repeat the constants in GetAllSheetsData. They are lower than those of
// GetSheetData, since they apply once per sheet.
VANTREL_TOOL_PARAMS(tools::excel::GetAllSheetsDataRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::max_rows, "max_rows", "每个工作表最大返回行数(默认100)", kOmitEmpty),
                    Member(&T::max_cols, "max_cols", "每个工作表最大返回列数(默认20)", kOmitEmpty));
// No entry here is optional, so each sheet in the list has the same four keys, even a sheet
// without cells.
VANTREL_TOOL_PARAMS(tools::excel::SheetData, Member(&T::sheet_name, "sheet_name"),
                    Member(&T::data, "data"), Member(&T::row_count, "row_count"),
                    Member(&T::col_count, "col_count"));
VANTREL_TOOL_PARAMS(tools::excel::GetAllSheetsDataResponse,
                    Member(&T::sheets, "sheets", "", kOmitEmpty),
                    Member(&T::sheet_count, "sheet_count"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

namespace excel_desc {
// Shared by the two range entries that follow. They live in a namespace of their own so that such
// general names do not land directly in agentkit.
inline constexpr const char* kStartCell = "起始单元格(如A1)";
inline constexpr const char* kEndCell = "结束单元格(如B2)";
}  // namespace excel_desc

// Serves merging and unmerging alike, so its texts have to be true of both.
VANTREL_TOOL_PARAMS(tools::excel::RangeRequest, Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::start_cell, "start_cell", excel_desc::kStartCell),
                    Member(&T::end_cell, "end_cell", excel_desc::kEndCell));
// style_id is marked required, unlike the optional format of a conditional format: the call has no
// purpose without a style.
VANTREL_TOOL_PARAMS(tools::excel::SetCellStyleRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::start_cell, "start_cell", excel_desc::kStartCell),
                    Member(&T::end_cell, "end_cell", excel_desc::kEndCell),
                    Member(&T::style_id, "style_id", "样式ID(通过CreateStyle获得)", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::SetRowHeightRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::row, "row", "行号(从1开始)", kRequired),
                    Member(&T::height, "height", "行高", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::SetColWidthRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::start_col, "start_col", "起始列(如A)"),
                    Member(&T::end_col, "end_col", "结束列(如C)"),
                    Member(&T::width, "width", "列宽", kRequired));
// At is used twice: as the member whose address is taken and, through #At, as the JSON key, so
// start_row becomes "start_row". CountFlags is an argument because the single edits may leave
// count out and the batch edits are declared without that flag.
#define VANTREL_EXCEL_AXIS_PARAMS(Name, At, AtDesc, CountDesc, CountFlags)                   \
  VANTREL_TOOL_PARAMS(tools::excel::Name, Member(&T::path, "path", tools::excel::kPathDesc), \
                      Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),        \
                      Member(&T::At, #At, AtDesc),                                           \
                      Member(&T::count, "count", CountDesc, CountFlags))
// For the four single edits, count may be left out and the text promises one row or column; the
// struct's own default is 0, so the step from 0 to 1 belongs to the methods that handle these
// requests.
VANTREL_EXCEL_AXIS_PARAMS(InsertRowRequest, row, "插入位置行号(从1开始)", "插入行数(默认1)",
                          kOmitEmpty);
VANTREL_EXCEL_AXIS_PARAMS(RemoveRowRequest, row, "删除起始行号(从1开始)", "删除行数(默认1)",
                          kOmitEmpty);
VANTREL_EXCEL_AXIS_PARAMS(InsertColRequest, col, "插入位置列名(如A)", "插入列数(默认1)",
                          kOmitEmpty);
VANTREL_EXCEL_AXIS_PARAMS(RemoveColRequest, col, "删除起始列名(如A)", "删除列数(默认1)",
                          kOmitEmpty);
// The batch edits pass 0 as flags and name no default, so the caller is expected to say how many
// rows or columns are meant.
VANTREL_EXCEL_AXIS_PARAMS(BatchInsertRowsRequest, start_row, "开始插入的行号(从1开始)",
                          "要插入的行数", 0);
VANTREL_EXCEL_AXIS_PARAMS(BatchRemoveRowsRequest, start_row, "开始删除的行号(从1开始)",
                          "要删除的行数", 0);
VANTREL_EXCEL_AXIS_PARAMS(BatchInsertColsRequest, col, "开始插入的列名(如A)", "要插入的列数", 0);
VANTREL_EXCEL_AXIS_PARAMS(BatchRemoveColsRequest, col, "开始删除的列名(如A)", "要删除的列数", 0);
#undef VANTREL_EXCEL_AXIS_PARAMS

VANTREL_TOOL_PARAMS(tools::excel::BatchCreateSheetsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_names, "sheet_names", "工作表名称列表"));
VANTREL_TOOL_PARAMS(tools::excel::BatchDeleteSheetsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_names, "sheet_names", "要删除的工作表名称列表"));
// Everything but the path is optional. The choices listed in the texts are only hints to the
// caller: the fields are free strings, so nothing in this entry limits them to those words.
VANTREL_TOOL_PARAMS(
    tools::excel::CreateStyleRequest, Member(&T::path, "path", tools::excel::kPathDesc),
    Member(&T::font_family, "font_family", "字体名称", kOmitEmpty),
    Member(&T::font_size, "font_size", "字体大小", kOmitEmpty),
    Member(&T::font_bold, "font_bold", "是否粗体", kOmitEmpty),
    Member(&T::font_italic, "font_italic", "是否斜体", kOmitEmpty),
    Member(&T::font_color, "font_color", "字体颜色(十六进制,如FF0000)", kOmitEmpty),
    Member(&T::horizontal_align, "horizontal_align", "水平对齐(left/center/right)", kOmitEmpty),
    Member(&T::vertical_align, "vertical_align", "垂直对齐(top/center/bottom)", kOmitEmpty),
    Member(&T::fill_type, "fill_type", "填充类型(pattern/gradient)", kOmitEmpty),
    Member(&T::fill_pattern, "fill_pattern", "填充图案(1-18)", kOmitEmpty),
    Member(&T::fill_color, "fill_color", "填充颜色(十六进制)", kOmitEmpty),
    Member(&T::border_style, "border_style", "边框样式(thin/medium/thick/double等)", kOmitEmpty),
    Member(&T::border_color, "border_color", "边框颜色(十六进制)", kOmitEmpty));
// style_id is listed without kOmitEmpty, so the id appears in the reply whatever its value.
VANTREL_TOOL_PARAMS(tools::excel::CreateStyleResponse, Member(&T::style_id, "style_id"),
                    Member(&T::message, "message", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
// The examples for type use underscores, as in data_bar and color_scale; these are the spellings
// callers will send, so whatever reads them has to accept them.
VANTREL_TOOL_PARAMS(tools::excel::SetConditionalFormatRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::range, "range", "单元格范围(如A1:A10)"),
                    Member(&T::type, "type", "条件类型(cell/data_bar/color_scale等)"),
                    Member(&T::criteria, "criteria", "条件标准(如>,<,=等)", kOmitEmpty),
                    Member(&T::value, "value", "比较值", kOmitEmpty),
                    Member(&T::format, "format", "应用的样式ID", kOmitEmpty));
// The cell is the anchor where the picture is inserted, hence its own text in place of kCellDesc.
VANTREL_TOOL_PARAMS(tools::excel::AddPictureRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::cell, "cell", "插入位置单元格(如A1)"),
                    Member(&T::picture_path, "picture_path", "图片文件路径"),
                    Member(&T::offset_x, "offset_x", "X轴偏移量", kOmitEmpty),
                    Member(&T::offset_y, "offset_y", "Y轴偏移量", kOmitEmpty),
                    Member(&T::scale_x, "scale_x", "X轴缩放比例(默认1.0)", kOmitEmpty),
                    Member(&T::scale_y, "scale_y", "Y轴缩放比例(默认1.0)", kOmitEmpty));
// The example references are absolute and carry a sheet name; sheet_name itself only says where
// the chart is placed.
VANTREL_TOOL_PARAMS(tools::excel::AddChartRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::cell, "cell", "插入位置单元格(如A1)"),
                    Member(&T::type, "type", "图表类型(col/bar/line/pie/scatter等)"),
                    Member(&T::series_name, "series_name", "系列名称", kOmitEmpty),
                    Member(&T::categories, "categories", "分类范围(如Sheet1!$A$1:$A$5)",
                           kOmitEmpty),
                    Member(&T::values, "values", "值范围(如Sheet1!$B$1:$B$5)", kOmitEmpty),
                    Member(&T::title, "title", "图表标题", kOmitEmpty),
                    Member(&T::width, "width", "图表宽度", kOmitEmpty),
                    Member(&T::height, "height", "图表高度", kOmitEmpty));
// sheet_index carries kOmitEmpty, so a reader should take a missing index as 0, the value the
// struct starts with.
VANTREL_TOOL_PARAMS(tools::excel::SheetResult, Member(&T::sheet_name, "sheet_name"),
                    Member(&T::sheet_index, "sheet_index", "", kOmitEmpty));
// Both keys are listed without kOmitEmpty, so a blank request entry still shows up with its empty
// item beside the error.
VANTREL_TOOL_PARAMS(tools::excel::FailedResult, Member(&T::item, "item"),
                    Member(&T::error, "error"));
// Both lists are optional in the reply: a batch without failures need not show an empty failed
// list, and the counts are in message anyway.
VANTREL_TOOL_PARAMS(tools::excel::BatchCreateSheetsResponse, Member(&T::message, "message"),
                    Member(&T::success, "success", "", kOmitEmpty),
                    Member(&T::failed, "failed", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::excel::BatchItemsResponse, Member(&T::message, "message"),
                    Member(&T::success, "success", "", kOmitEmpty),
                    Member(&T::failed, "failed", "", kOmitEmpty),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
// Both fields are required, yet an empty cell text can still arrive; BatchSetCellValues therefore
// checks for it itself and reports it per item.
VANTREL_TOOL_PARAMS(tools::excel::CellValueItem,
                    Member(&T::cell, "cell", tools::excel::kCellDesc, kRequired),
                    Member(&T::value, "value", "单元格值", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::BatchSetCellValuesRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::values, "values", "单元格值列表", kRequired));
// Refers to the tool that makes styles by its registered name, so renaming that tool means editing
// this text. The cell text here promises range support, which BatchSetCellStyles provides by
// splitting at the colon.
VANTREL_TOOL_PARAMS(tools::excel::CellStyleItem,
                    Member(&T::cell, "cell", "单元格坐标或范围(如A1或A1:B2)", kRequired),
                    Member(&T::style_id, "style_id", "样式ID(使用excel_create_style创建)",
                           kRequired));
VANTREL_TOOL_PARAMS(tools::excel::BatchSetCellStylesRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::styles, "styles", "单元格样式列表", kRequired));
// start_row is marked required, and BatchFillRows also refuses values below 1, so the struct's
// default of 0 never reaches the sheet.
VANTREL_TOOL_PARAMS(tools::excel::BatchFillRowsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::start_row, "start_row", "起始行号(从1开始)", kRequired),
                    Member(&T::data, "data", "二维数组数据，每个元素是一行数据", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::BatchFillRowsResponse, Member(&T::message, "message"),
                    Member(&T::rows_filled, "rows_filled"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
// columns is an object whose keys are column letters. BatchFillCols skips a key such as A1 that is
// not a column name and goes on with the rest, without an error for it in the reply.
VANTREL_TOOL_PARAMS(tools::excel::BatchFillColsRequest,
                    Member(&T::path, "path", tools::excel::kPathDesc),
                    Member(&T::sheet_name, "sheet_name", tools::excel::kSheetDesc),
                    Member(&T::start_row, "start_row", "起始行号(从1开始)", kRequired),
                    Member(&T::columns, "columns",
                           "列数据，key为列名(如A,B,C)，value为该列的数据数组", kRequired));
VANTREL_TOOL_PARAMS(tools::excel::BatchFillColsResponse, Member(&T::message, "message"),
                    Member(&T::cols_filled, "cols_filled"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

}  // namespace vantrel::platform::agentkit
