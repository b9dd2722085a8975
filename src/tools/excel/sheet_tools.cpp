/*
 * Changes the sheets of a workbook: create, delete, rename, copy, activate, show or hide. Each
 * method confines the path with validatePath, refuses empty names, then hands one lambda to
 * detail::changeWorkbook, which locks the file, opens it, runs the lambda and saves. An error at
 * any of these steps returns at once through TRY, so the success message is built only after the
 * save. No state is kept between calls; the workbook file holds it all.
 */
#include <fmt/format.h>

#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

Reply<CreateSheetResponse> ExcelTools::CreateSheet(const Context&,
                                                   const CreateSheetRequest& req) const {
  // Path and name are checked before changeWorkbook, so bad input neither takes the workbook's
  // lock nor opens the file.
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  CreateSheetResponse out;
  // The lambda runs before changeWorkbook returns, so it may write into the local out by
  // reference. If the save then fails, TRY returns the error and the index already stored is
  // dropped with out.
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(out.sheet_index,
                     wb.NewSheet(req.sheet_name).map_error(WrapError("创建工作表失败")));
    return Ok();
  }));
  out.message = fmt::format("成功创建工作表: {}", req.sheet_name);
  return out;
}

Reply<MessageResponse> ExcelTools::DeleteSheet(const Context&,
                                               const DeleteSheetRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(detail::changeWorkbook(path,
                             [&](ooxml::Workbook& wb) { return wb.DeleteSheet(req.sheet_name); }));
  return MessageResponse{fmt::format("成功删除工作表: {}", req.sheet_name)};
}

Reply<MessageResponse> ExcelTools::RenameSheet(const Context&,
                                               const RenameSheetRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.old_name.empty() && !req.new_name.empty(), "原名称和新名称不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) {
    return wb.RenameSheet(req.old_name, req.new_name).map_error(WrapError("重命名失败"));
  }));
  return MessageResponse{fmt::format("成功将工作表 {} 重命名为 {}", req.old_name, req.new_name)};
}

Reply<MessageResponse> ExcelTools::CopySheet(const Context&, const CopySheetRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.from_sheet.empty() && !req.to_sheet.empty(),
              "源工作表和目标工作表名称不能为空"));
  // The source is looked up before the target is created, so a failed lookup leaves the open
  // workbook untouched. A failure after NewSheet also leaves the file as it was, since
  // changeWorkbook saves only when the lambda succeeds.
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(const int from,
                     wb.SheetIndex(req.from_sheet).map_error(WrapError("获取源工作表索引失败")));
    ASSIGN_OR_RETURN(const int to,
                     wb.NewSheet(req.to_sheet).map_error(WrapError("创建目标工作表失败")));
    return wb.CopySheet(from, to).map_error(WrapError("复制工作表失败"));
  }));
  return MessageResponse{fmt::format("成功将工作表 {} 复制为 {}", req.from_sheet, req.to_sheet)};
}

Reply<MessageResponse> ExcelTools::SetActiveSheet(const Context&,
                                                  const SetActiveSheetRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  // The name has to become an index first, because SetActiveSheet takes an index; a failed lookup
  // ends the call before the active sheet changes.
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(const int idx,
                     wb.SheetIndex(req.sheet_name).map_error(WrapError("获取工作表索引失败")));
    wb.SetActiveSheet(idx);
    return Ok();
  }));
  return MessageResponse{fmt::format("成功设置活动工作表: {}", req.sheet_name)};
}

Reply<MessageResponse> ExcelTools::SetSheetVisible(const Context&,
                                                   const SetSheetVisibleRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) {
    return wb.SetSheetVisible(req.sheet_name, req.visible).map_error(WrapError("设置可见性失败"));
  }));
  return MessageResponse{
      fmt::format("成功设置工作表 {} 为{}", req.sheet_name, req.visible ? "显示" : "隐藏")};
}

}  // namespace vantrel::tools::excel
