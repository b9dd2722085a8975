#include <fmt/format.h>

#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;

Result<CreateSheetResponse> ExcelTools::CreateSheet(const Context&,
                                                    const CreateSheetRequest& req) const {
  CreateSheetResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  int index = 0;
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = wb.NewSheet(req.sheet_name);
    if (!idx) return fmt::format("创建工作表失败: {}", idx.error().Message());
    index = *idx;
    return "";
  });
  if (out.error_message.empty()) {
    out.message = fmt::format("成功创建工作表: {}", req.sheet_name);
    out.sheet_index = index;
  }
  return out;
}

Result<MessageResponse> ExcelTools::DeleteSheet(const Context&,
                                                const DeleteSheetRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto st = wb.DeleteSheet(req.sheet_name);
    return st ? "" : st.error().Message();
  });
  if (out.error_message.empty()) out.message = fmt::format("成功删除工作表: {}", req.sheet_name);
  return out;
}

Result<MessageResponse> ExcelTools::RenameSheet(const Context&,
                                                const RenameSheetRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.old_name.empty() || req.new_name.empty()) {
    return out.error_message = "原名称和新名称不能为空", out;
  }
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto st = wb.RenameSheet(req.old_name, req.new_name);
    return st ? "" : fmt::format("重命名失败: {}", st.error().Message());
  });
  if (out.error_message.empty()) {
    out.message = fmt::format("成功将工作表 {} 重命名为 {}", req.old_name, req.new_name);
  }
  return out;
}

Result<MessageResponse> ExcelTools::CopySheet(const Context&, const CopySheetRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.from_sheet.empty() || req.to_sheet.empty()) {
    return out.error_message = "源工作表和目标工作表名称不能为空", out;
  }
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto from = wb.SheetIndex(req.from_sheet);
    if (!from) return fmt::format("获取源工作表索引失败: {}", from.error().Message());
    auto to = wb.NewSheet(req.to_sheet);
    if (!to) return fmt::format("创建目标工作表失败: {}", to.error().Message());
    if (auto st = wb.CopySheet(*from, *to); !st) {
      return fmt::format("复制工作表失败: {}", st.error().Message());
    }
    return "";
  });
  if (out.error_message.empty()) {
    out.message = fmt::format("成功将工作表 {} 复制为 {}", req.from_sheet, req.to_sheet);
  }
  return out;
}

Result<MessageResponse> ExcelTools::SetActiveSheet(const Context&,
                                                   const SetActiveSheetRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = wb.SheetIndex(req.sheet_name);
    if (!idx) return fmt::format("获取工作表索引失败: {}", idx.error().Message());
    wb.SetActiveSheet(*idx);
    return "";
  });
  if (out.error_message.empty()) {
    out.message = fmt::format("成功设置活动工作表: {}", req.sheet_name);
  }
  return out;
}

Result<MessageResponse> ExcelTools::SetSheetVisible(const Context&,
                                                    const SetSheetVisibleRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto st = wb.SetSheetVisible(req.sheet_name, req.visible);
    return st ? "" : fmt::format("设置可见性失败: {}", st.error().Message());
  });
  if (out.error_message.empty()) {
    out.message =
        fmt::format("成功设置工作表 {} 为{}", req.sheet_name, req.visible ? "显示" : "隐藏");
  }
  return out;
}

}  // namespace vantrel::tools::excel
