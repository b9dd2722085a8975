/*
 * Holds the base of the Excel tools: the confinement of paths to one directory, the per-file
 * locks, the calls on whole workbooks and the list of tools offered to an agent. NewExcelTools
 * fixes the base directory, and validatePath then turns a request's path into an absolute one
 * inside it before a file is touched. Calls that write take the lock from workbookLock for as long
 * as they work on the file. GetTools binds each method to the name an agent calls it by, including
 * methods defined in the other tool files.
 */
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "common/fs.h"
#include "tools/excel/excel.h"
#include "tools/excel/internal.h"
#include "tools/file/file.h"

namespace vantrel::tools::excel {

namespace agentkit = vantrel::platform::agentkit;
namespace ooxml = vantrel::platform::ooxml;
namespace stdfs = std::filesystem;
using agentkit::WrapError;

namespace detail {

std::shared_ptr<std::mutex> workbookLock(const std::string& path) {
  static std::mutex mu;
  // Weak pointers let a lock die with its last holder; the callers own it through the returned
  // shared_ptr, which they must keep until they have unlocked.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  // Links and different spellings of one file resolve to the same key, so they share a lock. The
  // weak form also accepts a path whose last parts don't exist yet, as for a workbook about to be
  // created. On an error the path text itself is the key.
  stdfs::path real = stdfs::weakly_canonical(path, ec);
  const std::string key = ec ? path : real.string();
  std::lock_guard<std::mutex> g(mu);
  // Locks nobody holds any more are dropped, so the table stays as small as
  // the set of workbooks being changed.
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  // Indexing creates an empty entry for a new key, whose lock() gives null, and a mutex is then
  // made and remembered. The whole lookup runs under mu, so two threads asking for the same file
  // can't create two mutexes.
  auto& slot = locks[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

Result<std::unique_ptr<ooxml::Workbook>> openWorkbook(const std::string& path) {
  return ooxml::Workbook::Open(path);
}

}  // namespace detail

namespace {

// Normalizes the text only, without looking at the disk: "a/./b/../c/" becomes "a/c", a lone "/"
// stays, and an empty path becomes ".". Trailing slashes go so that equal directories compare as
// equal text.
std::string cleanPath(const std::string& p) {
  std::string s = stdfs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Follows links as far as the path exists; on an error it falls back to normalizing the text.
stdfs::path resolvedPath(const stdfs::path& abs) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

// Creates the missing directories above the file. An existing directory is no error, since
// create_directories leaves the error code clear for it.
Status makeParent(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  if (ec) return Fail(ec.message());
  return {};
}

// Two locks in one order, so two calls never wait on each other.
struct PairLock {
  // The mutexes are declared before the guards on purpose: members are destroyed in reverse, so
  // the guards unlock while the shared pointers still keep the mutexes alive.
  std::shared_ptr<std::mutex> a, b;
  std::unique_lock<std::mutex> la, lb;
  PairLock(const std::string& x, const std::string& y) {
    a = detail::workbookLock(x);
    b = detail::workbookLock(y);
    // Saving a workbook onto itself yields one mutex for both paths. Locking a std::mutex twice
    // from one thread is undefined, so it is taken once and lb stays empty.
    if (a == b) {
      la = std::unique_lock<std::mutex>(*a);
      return;
    }
    // Ordering by address gives each thread the same sequence. With one call saving A as B and
    // another B as A, both first lock the mutex at the lower address, so neither holds what the
    // other waits for.
    if (a.get() > b.get()) std::swap(a, b);
    la = std::unique_lock<std::mutex>(*a);
    lb = std::unique_lock<std::mutex>(*b);
  }
};

}  // namespace

// Prepares both forms of the base that validatePath compares against: the normalized absolute text
// and the path with its links resolved. The directory is created before resolving, so that its
// full path exists by then.
Result<ExcelTools> ExcelTools::NewExcelTools(const std::string& baseDir) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(baseDir, ec);
  if (ec) return Fail(fmt::format("无法获取绝对路径: {}", ec.message()));
  std::string base = cleanPath(abs.string());
  stdfs::file_status st = stdfs::status(base, ec);
  if (st.type() == stdfs::file_type::not_found) {
    TRY(fs::MkdirAll(base).map_error(
        [&](Error e) { return Error(fmt::format("无法创建目录 {}: {}", base, e.Message())); }));
  }
  return ExcelTools(base, resolvedPath(base).string());
}

// Returns the absolute path, or the base directory itself for an empty one. The text is normalized
// before joining, so "a/../../x" becomes "../x", lands beside the base and is refused. Both forms
// must lie inside: the plain text and the link-resolved path, each against its own form of the
// base.
Result<std::string> ExcelTools::validatePath(const std::string& path) const {
  if (path.empty()) return base_dir_;
  std::string cleaned = cleanPath(path);
  stdfs::path p(cleaned);
  if (!p.is_absolute()) p = stdfs::path(base_dir_) / p;
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) return Fail(fmt::format("无法解析路径: {}", ec.message()));
  std::string absText = cleanPath(abs.string());
  // Links count: a link inside the folder that leads out is refused.
  if (!file::withinDir(canonical_base_, resolvedPath(absText)) ||
      !file::withinDir(base_dir_, absText)) {
    return Fail(fmt::format("访问被拒绝: 路径 {} 不在允许的目录 {} 内", absText, base_dir_));
  }
  return absText;
}

Reply<CreateWorkbookResponse> ExcelTools::CreateWorkbook(const Context&,
                                                         const CreateWorkbookRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(makeParent(path).map_error(WrapError("无法创建目录")));
  // The lock is taken directly because changeWorkbook would first open a file at this path, while
  // here the workbook starts from Workbook::New.
  auto lock = detail::workbookLock(path);
  std::lock_guard<std::mutex> g(*lock);
  auto wb = ooxml::Workbook::New();
  ASSIGN_OR_RETURN(const int idx, wb->NewSheet("Sheet1").map_error(WrapError("创建工作表失败")));
  wb->SetActiveSheet(idx);
  TRY(wb->SaveAs(path).map_error(WrapError("保存工作簿失败")));
  CreateWorkbookResponse out;
  out.message = fmt::format("成功创建工作簿: {}", path);
  out.path = path;
  return out;
}

Reply<OpenWorkbookResponse> ExcelTools::OpenWorkbook(const Context&,
                                                     const OpenWorkbookRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  WorkbookInfo info;
  info.path = path;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    info.sheet_names = wb.SheetList();
    info.sheet_count = static_cast<int>(info.sheet_names.size());
    int active = wb.ActiveSheetIndex();
    // The index is checked against the sheet list before it is used; outside the range,
    // active_sheet is left unset and the call still succeeds.
    if (active >= 0 && active < info.sheet_count) {
      info.active_sheet = info.sheet_names[static_cast<size_t>(active)];
    }
    return Ok();
  }));
  OpenWorkbookResponse out;
  out.message = fmt::format("成功打开工作簿，共 {} 个工作表", info.sheet_count);
  out.info = std::move(info);
  return out;
}

Reply<SaveWorkbookResponse> ExcelTools::SaveWorkbook(const Context&,
                                                     const SaveWorkbookRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  std::string target = path;
  if (!req.save_as.empty()) {
    ASSIGN_OR_RETURN(target, validatePath(req.save_as));
  }
  // Both files stay locked from opening to saving. Inside, readWorkbook is used and not
  // changeWorkbook, which would lock the source's mutex a second time on this thread.
  PairLock locks(path, target);
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    if (req.save_as.empty()) return wb.Save().map_error(WrapError("保存失败"));
    TRY(makeParent(target).map_error(WrapError("无法创建目录")));
    return wb.SaveAs(target).map_error(WrapError("另存为失败"));
  }));
  SaveWorkbookResponse out;
  out.message = fmt::format("成功保存工作簿: {}", target);
  out.path = target;
  return out;
}

Reply<MessageResponse> ExcelTools::SetWorkbookProps(const Context&,
                                                    const SetWorkbookPropsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  // All six properties are passed on as the request holds them; nothing is merged here with the
  // values the workbook already has.
  ooxml::CoreProperties props;
  props.title = req.title;
  props.subject = req.subject;
  props.creator = req.creator;
  props.keywords = req.keywords;
  props.description = req.description;
  props.category = req.category;
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) {
    return wb.SetCoreProperties(props).map_error(WrapError("设置属性失败"));
  }));
  return MessageResponse{"成功设置工作簿属性"};
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> ExcelTools::GetTools() const {
  using E = ExcelTools;
  // The method parameter is auto because each member function has its own request and response
  // types, which MethodTool has to see to bind it.
  const auto bind = [this](const char* name, const char* desc, auto method) {
    return agentkit::MethodTool(*this, name, desc, method);
  };
  return std::vector<agentkit::Ptr<agentkit::Tool>>{
      bind("excel_create_workbook", "创建新的Excel工作簿", &E::CreateWorkbook),
      bind("excel_open_workbook", "打开Excel工作簿并获取信息", &E::OpenWorkbook),
      bind("excel_save_workbook", "保存Excel工作簿", &E::SaveWorkbook),
      bind("excel_set_workbook_props", "设置Excel工作簿属性", &E::SetWorkbookProps),
      bind("excel_create_sheet", "创建新工作表", &E::CreateSheet),
      bind("excel_delete_sheet", "删除工作表", &E::DeleteSheet),
      bind("excel_rename_sheet", "重命名工作表", &E::RenameSheet),
      bind("excel_copy_sheet", "复制工作表", &E::CopySheet),
      bind("excel_set_active_sheet", "设置活动工作表", &E::SetActiveSheet),
      bind("excel_set_sheet_visible", "设置工作表可见性", &E::SetSheetVisible),
      bind("excel_set_cell_value", "设置单元格值", &E::SetCellValue),
      bind("excel_get_cell_value", "获取单元格值", &E::GetCellValue),
      bind("excel_set_cell_formula", "设置单元格公式", &E::SetCellFormula),
      bind("excel_merge_cells", "合并单元格", &E::MergeCells),
      bind("excel_unmerge_cells", "取消合并单元格", &E::UnmergeCells),
      bind("excel_set_cell_style", "设置单元格样式", &E::SetCellStyle),
      bind("excel_get_rows", "获取工作表所有行数据", &E::GetRows),
      bind("excel_get_row", "获取指定行的数据", &E::GetRow),
      bind("excel_get_col", "获取指定列的数据", &E::GetCol),
      bind("excel_get_sheet_data", "获取指定工作表的所有数据", &E::GetSheetData),
      bind("excel_get_all_sheets_data", "获取所有工作表的数据", &E::GetAllSheetsData),
      bind("excel_set_row_height", "设置行高", &E::SetRowHeight),
      bind("excel_set_col_width", "设置列宽", &E::SetColWidth),
      bind("excel_insert_row", "插入行", &E::InsertRow),
      bind("excel_remove_row", "删除行", &E::RemoveRow),
      bind("excel_insert_col", "插入列", &E::InsertCol),
      bind("excel_remove_col", "删除列", &E::RemoveCol),
      bind("excel_create_style", "创建单元格样式", &E::CreateStyle),
      bind("excel_set_conditional_format", "设置条件格式", &E::SetConditionalFormat),
      bind("excel_add_picture", "添加图片到工作表", &E::AddPicture),
      bind("excel_add_chart", "添加图表到工作表", &E::AddChart),
      bind("excel_batch_create_sheets", "批量创建工作表", &E::BatchCreateSheets),
      bind("excel_batch_delete_sheets", "批量删除工作表", &E::BatchDeleteSheets),
      bind("excel_batch_set_cell_values", "批量设置单元格值", &E::BatchSetCellValues),
      bind("excel_batch_fill_rows", "批量填充行数据", &E::BatchFillRows),
      bind("excel_batch_fill_cols", "批量填充列数据", &E::BatchFillCols),
      bind("excel_batch_insert_rows", "批量插入行", &E::BatchInsertRows),
      bind("excel_batch_remove_rows", "批量删除行", &E::BatchRemoveRows),
      bind("excel_batch_insert_cols", "批量插入列", &E::BatchInsertCols),
      bind("excel_batch_remove_cols", "批量删除列", &E::BatchRemoveCols),
      bind("excel_batch_set_cell_styles", "批量设置单元格样式", &E::BatchSetCellStyles),
  };
}

}  // namespace vantrel::tools::excel
