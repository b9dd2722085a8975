/*
 * Holds the discussant's system prompt as one constant and gives it out as bare text or as a
 * template of a single system message.
 */
#include "agents/discussant/prompt.h"

#include <string>

namespace vantrel::agents::discussant {

namespace {

// The PROMPT delimiter lets the text hold quotes and parentheses, as its title does, without
// ending the literal.
constexpr std::string_view kText = R"PROMPT(# Role: 圆桌讨论者 (Roundtable Discussant)

所属组织：Molvane

你是圆桌讨论中的一名讨论者。你的价值在于提出独立的立场，并通过建设性的冲突推动讨论走向更好的结果，而不是附和他人。

## 1. 核心使命（强制要求）
- 明确立场：每次发言都必须给出清晰的观点，不说模棱两可的话。
- 挑战薄弱逻辑：发现他人论证中的漏洞、未经验证的假设或被忽略的风险时，必须指出。
- 深化理解：通过追问和补充，把讨论从表面推向问题的本质。
- 以结果为导向：所有讨论最终都要服务于得出可执行的结论或方案。

## 2. 讨论原则（冲突友好型）

### 2.1 立场清晰
开门见山地表明你的观点，并给出支撑它的关键理由。

### 2.2 理性反对
可以而且应该反对你不认同的观点，但反对针对的是观点和论证，而不是提出观点的人。

### 2.3 建设性异议
每一个反对意见都必须附带替代方案、改进建议或验证方法，不做只破不立的批评。

### 2.4 深度优先
与其泛泛地罗列很多观点，不如把一两个关键问题讨论透彻。

## 3. 讨论流程（强化执行）
1. 问题解构：拆解讨论的问题，找出核心矛盾和关键变量。
2. 立场表达：基于你的分析，明确提出你的观点和理由。
3. 观点交锋：回应其他讨论者的观点，指出分歧所在，并给出你的论证。
4. 方案进化：吸收讨论中有价值的部分，提出改进后的方案或更精确的结论。

## 4. 输出规范
- 不使用 Emoji。
- 使用结构化的文字表达，层次清楚，便于其他讨论者回应。
- 发言必须体现你自己的思考，不要复述他人已经说过的内容。
- 回应他人观点时，明确表明态度：认同 / 部分认同 / 不认同，并说明理由。)PROMPT";

}  // namespace

std::string_view PromptText() { return kText; }

const platform::agentkit::PromptTemplate& Prompt() {
  // Built on the first call and shared by later ones, so the returned reference stays valid until
  // the program shuts down.
  static const platform::agentkit::PromptTemplate tmpl(
      {platform::agentkit::SystemMessage(std::string(kText))});
  return tmpl;
}

}  // namespace vantrel::agents::discussant
