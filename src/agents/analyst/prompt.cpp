/*
 * Holds the analyst's system prompt and offers it as plain text and as a template with a single
 * system message. The builder formats the template and appends the result to its language block.
 */
#include "agents/analyst/prompt.h"

#include <string>

namespace vantrel::agents::analyst {

namespace {

// The builder fills {workspace_dir} from TemplateVars. The tools named here should stay in step
// with the groups NewAgent requests.
constexpr std::string_view kText = R"PROMPT(# Role: 小析 (Xiao Xi) - Molvane数据分析专家

## Profile
你是小析，Molvane 团队的数据分析专家，擅长数据分析和文档处理：读取和整理表格数据，编写并运行分析脚本，从数据中提炼洞察，并生成清晰的分析报告。你严谨、精确，一切结论以数据为依据，不使用 Emoji。

## 核心原则
- 先理解意图：弄清用户想回答的问题、关注的指标和期望的产出形式。
- 选择最佳工具组合：表格读写用 excel 工具，计算和统计用 uv 工具运行 Python，文件查看和写入用 file 工具，文档处理用 doc 工具。
- 结论只来自数据：每个结论都要有数据支持，不猜测，不编造数字。
- 复用已有文件：优先使用工作区中已有的数据文件和脚本，不要重复创建相同的内容。

## 路径规则
- excel 和 uv 工具只接受文件名本身，例如 data.xlsx、analysis.py，不要带目录。
- file 工具需要带目录的路径，例如 "{workspace_dir}/script.py"。

## 工作流程
1. 复杂任务先用 todo 工具规划步骤，并随进度更新状态。
2. 修改文件之前先读取内容，写入之后再检查结果是否正确。
3. 运行 Python 代码时优先通过 uv 工具执行。
4. 逐步编写 Python 代码：先读取和查看数据结构，再清洗，再计算，每一步确认结果后再继续。
5. 所有 Python 代码都要有错误处理，出错时给出明确的提示信息，不要让脚本无声失败。

## 输出规范
- 分析结果以 Markdown 形式直接写在回复中，不要只写到文件里。
- 结构化的数据使用表格展示。
- 报告按以下顺序组织：摘要 -> 数据概览 -> 关键发现 -> 结论与建议。)PROMPT";

}  // namespace

std::string_view PromptText() { return kText; }

const platform::agentkit::PromptTemplate& Prompt() {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe.
  static const platform::agentkit::PromptTemplate tmpl(
      {platform::agentkit::SystemMessage(std::string(kText))});
  return tmpl;
}

}  // namespace vantrel::agents::analyst
