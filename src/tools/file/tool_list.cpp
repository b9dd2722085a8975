/*
 * Publishes the file tools: each entry ties a tool name and a Chinese usage text to the FileTools
 * method that answers the call. The texts tell the caller when to pick one tool over another and
 * which limits apply, so they name other tools and repeat numbers that the methods enforce
 * elsewhere. GetTools refuses to build the list until the object has a base folder.
 */
#include "tools/file/file.h"

#include "platform/agentkit/tool_reply.h"

namespace vantrel::tools::file {

namespace agentkit = vantrel::platform::agentkit;

namespace {

// The line limits here are plain text, while FileRead applies kMaxReadLines and kMaxRangeLines; a
// change to either constant needs the same change in this text.
constexpr const char* kReadDesc =
    "读取文件内容。\n\n"
    "- 默认读取前 1000 行，超出部分截断并提示如何继续读取\n"
    "- 用 start_line/end_line 读取指定范围，单次最多 2000 行\n"
    "- 超过 10MB 的文件会被拒绝\n"
    "- 只能读取文件，目录请用 file_list\n"
    "- 修改文件前先读取上下文，了解其风格和约束\n"
    "- 不要为确认写入结果而重新读取刚用 file_write、file_edit 或 file_patch 写过的文件，失败会直接报告";

constexpr const char* kWriteDesc =
    "创建新文件或完整覆盖已有文件，自动创建父目录。\n\n"
    "- 修改已有文件优先使用 file_edit 或 file_patch\n"
    "- 仅用于创建新文件或整体重写\n"
    "- 覆盖前先读取并检查文件，避免丢失用户的修改\n"
    "- 除非用户要求，不要创建 *.md、README 等文档文件";

constexpr const char* kAppendDesc =
    "追加内容到文件末尾（文件不存在则创建）。\n\n"
    "- 与 file_write 配合，分段写入大文件\n"
    "- 直接追加，不读取文件内容";

constexpr const char* kEditDesc =
    "精确查找并替换文件内容。\n\n"
    "- 优先于用 file_write 重写整个文件\n"
    "- 先读取文件内容\n"
    "- old_string 必须与文件文本完全一致（包括缩进和空白），且必须唯一，否则请加入更多上下文\n"
    "- new_string 为空表示删除\n"
    "- 使用最小的唯一匹配（2-4 行相邻内容）\n"
    "- 支持最大 10MB 的文件";

constexpr const char* kGrepDesc =
    "搜索文件或目录中的文本内容。\n\n"
    "- 默认纯文本匹配，use_regex=true 启用正则表达式\n"
    "- include 按 glob 过滤文件名，如 *.go、*.{js,ts}，支持 **\n"
    "- context 显示匹配行前后的上下文行\n"
    "- max_count 默认 100\n"
    "- 超过 10MB 的文件会被跳过\n"
    "- 搜索内容用 grep，搜索文件名用 glob\n"
    "- 相互独立的搜索可以并行发起，找到候选后再读取文件";

constexpr const char* kListDesc =
    "列出目录下的文件和文件夹。\n\n"
    "返回每一项的名称、类型（文件或文件夹）和大小。";

// The cap of 100 named here is applied in Glob through kMaxGlobResults, and the two have to be
// kept equal by hand.
constexpr const char* kGlobDesc =
    "按 glob 模式搜索文件路径，支持 ** 扩展语法，返回匹配列表（最多 100 个）。\n\n"
    "- 模式示例：**/*.go、src/**/*.{js,ts}\n"
    "- 按名称或路径查找，不搜索内容（搜索内容用 grep）\n"
    "- 先用 glob 定位文件，再用 grep 搜索\n"
    "- 已知路径时直接用 file_read";

constexpr const char* kPatchDesc =
    "使用 unified diff 格式批量修改文件，支持模糊匹配（行号允许偏差）。\n\n"
    "- 适合少量精确修改（少于文件的 50% 且少于 10 个 hunk），否则用 file_write 和 file_append 重写\n"
    "- 可以一次修改多个文件\n"
    "- 先读取上下文\n"
    "- 不要修改无关文件，不要顺带重构\n\n"
    "格式：\n"
    "  --- path/to/file\n"
    "  +++ path/to/file\n"
    "  @@ -起始行,行数 +起始行,行数 @@\n"
    "   上下文行\n"
    "  -删除的行\n"
    "  +新增的行";

}  // namespace

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> FileTools::GetTools() const {
  if (allowed_base_dir_.empty()) return Fail("文件工具未初始化");
  // These names are quoted inside the descriptions above (file_list, file_edit, grep and others),
  // so a rename has to be carried through the texts as well.
  return std::vector<agentkit::Ptr<agentkit::Tool>>{
      agentkit::MethodTool(*this, "file_read", kReadDesc, &FileTools::FileRead),
      agentkit::MethodTool(*this, "file_write", kWriteDesc, &FileTools::FileWrite),
      agentkit::MethodTool(*this, "file_append", kAppendDesc, &FileTools::FileAppend),
      agentkit::MethodTool(*this, "file_edit", kEditDesc, &FileTools::FileEdit),
      agentkit::MethodTool(*this, "grep", kGrepDesc, &FileTools::Grep),
      agentkit::MethodTool(*this, "file_list", kListDesc, &FileTools::FileList),
      agentkit::MethodTool(*this, "glob", kGlobDesc, &FileTools::Glob),
      agentkit::MethodTool(*this, "file_patch", kPatchDesc, &FileTools::FilePatch),
  };
}

}  // namespace vantrel::tools::file
