/*
 * Holds the built-in texts in English and Chinese and the process-wide language that chooses
 * between them. GetBuiltinText uses the enum value directly as an index into the table, which
 * works only while the rows stand in enum order, and a compile-time check enforces that. Texts
 * with {} are returned unfilled, so putting in the values is left to the caller. The returned
 * views point at string literals and stay valid for the whole run of the program.
 */
#include "platform/agentkit/prebuilt/language.h"

#include <array>
#include <atomic>
#include <utility>

#include "platform/agentkit/prebuilt/builtin_texts.h"

namespace vantrel::platform::agentkit {
namespace {

// Shared by all threads, hence atomic. Each lookup without a language of its own reads it afresh,
// so two texts fetched around a call to SetLanguage can come out in different languages.
std::atomic<Language> current_language{Language::English};

// One text in both languages. Where a text has {} places, both versions carry the same number of
// them with the same meaning in the same order, because a caller fills them without knowing which
// language it got. In kTaskUnknownType, for example, the first is the requested type and the
// second the list of available ones. A translation that swapped them would put the values in the
// wrong places.
struct Entry {
  // Read only by the order check below; the lookup goes by position and does not compare it.
  BuiltinText id;
  // The texts quote tool and argument names such as `write_todos`, `task`, `description` and
  // `in_progress`. These are identifiers the model has to repeat exactly, so they are the same in
  // both languages and must change together with the tools.
  std::string_view english;
  std::string_view chinese;
};

// Listed in enum order; the static_assert below keeps the two in step.
constexpr Entry kTexts[] = {
    {BuiltinText::kSummaryInstruction,
     "You compress the conversation between a user and an AI agent so that the agent can carry "
     "on from your summary alone; the earlier messages will be dropped. Write a concise but "
     "complete summary with these parts:\n"
     "1. Goal: what the user wants to achieve.\n"
     "2. Constraints: requirements, preferences and limits the user or the task set.\n"
     "3. Decisions: what was decided and why.\n"
     "4. Key results: facts found, files and paths touched, commands run and their outcomes, "
     "including the results of the latest tool calls.\n"
     "5. Open steps: what remains to be done, starting with the next step.\n"
     "Keep names, paths, numbers and identifiers exact. Reply with the summary only.",
     "你负责压缩用户与 AI 智能体之间的对话，使智能体仅凭你的摘要就能继续工作；之前的消息将被删除。"
     "请写一份简洁而完整的摘要，包含以下部分：\n"
     "1. 目标：用户想要达成什么。\n"
     "2. 约束：用户或任务提出的要求、偏好和限制。\n"
     "3. 决定：已经做出的决定及其原因。\n"
     "4. "
     "关键结果：查到的事实、涉及的文件和路径、执行过的命令及其结果，包括最近几次工具调用的结果。\n"
     "5. 未完成的步骤：还需要做什么，从下一步开始。\n"
     "名称、路径、数字和标识符必须保持准确。只回复摘要本身。"},
    {BuiltinText::kSummaryTranscriptIntro, "Summarize the following conversation:\n\n",
     "请总结以下对话：\n\n"},
    {BuiltinText::kPatcherPlaceholder,
     "Tool call {} (id {}) was cancelled before it returned a result.",
     "工具调用 {}（id {}）在返回结果之前已被取消。"},
    {BuiltinText::kSkillsHeader,
     "## Skills\n"
     "The skills below are available. Each skill holds instructions for one kind of task: when "
     "a task matches a skill, first call the `skill` tool with the skill's name to load its "
     "instructions, then follow them.\n",
     "## 技能\n"
     "以下技能可供使用。每个技能包含某一类任务的操作说明：当任务与某个技能相符时，"
     "先用技能名称调用 `skill` 工具加载其说明，再按说明执行。\n"},
    {BuiltinText::kSkillToolDescription,
     "Load the instructions of a skill by its name. The result gives the skill's base directory "
     "(files the skill mentions are relative to it) followed by its full instructions.",
     "按名称加载一个技能的说明。结果先给出技能的基础目录（技能中提到的文件都相对于该目录），"
     "然后是完整的说明。"},
    {BuiltinText::kSkillParamDescription, "The name of the skill to load.", "要加载的技能名称。"},
    {BuiltinText::kSkillResult, "Base directory of this skill: {}\n\n{}",
     "该技能的基础目录：{}\n\n{}"},
    {BuiltinText::kSkillLoadFailed, "Failed to load skill {}: {}", "加载技能 {} 失败：{}"},
    {BuiltinText::kLoopContributionHeader, "[{} says]", "【{} 发言】"},
    {BuiltinText::kDeepIntro, "You are an agent that carries out complex tasks step by step.",
     "你是一个逐步完成复杂任务的智能体。"},
    {BuiltinText::kDeepTodosSection,
     "## Todo list\n"
     "Use the `write_todos` tool to plan and track work of several steps: break the task into "
     "concrete steps, keep exactly one step `in_progress` at a time, and mark each step "
     "`completed` as soon as it is done. Every call replaces the whole list. Simple tasks of one "
     "or two steps need no list.",
     "## 待办清单\n"
     "使用 `write_todos` "
     "工具规划并跟踪多步骤的工作：把任务拆成具体的步骤，同一时间只让一个步骤处于 "
     "`in_progress`，每完成一步立即标记为 `completed`。每次调用都会替换整个清单。"
     "只需一两步的简单任务不必使用清单。"},
    {BuiltinText::kDeepTaskSection,
     "## Delegating tasks\n"
     "Use the `task` tool to hand a self-contained piece of work to a sub-agent. The sub-agent "
     "sees nothing of this conversation, so write into `description` everything it needs: the "
     "goal, the context and the expected output. Independent tasks may be delegated at the same "
     "time by calling `task` several times in one reply. The sub-agent's final answer comes back "
     "as the tool result; check it and combine the results into your answer.",
     "## 任务委派\n"
     "使用 `task` 工具把一项独立的工作交给子智能体。子智能体看不到当前对话，因此要在 `description` "
     "中写清它需要的一切：目标、上下文和期望的输出。互不依赖的任务可以在一次回复中多次调用 `task` "
     "同时委派。子智能体的最终回答会作为工具结果返回；请检查结果，并把结果整合到你的回答中。"},
    {BuiltinText::kWriteTodosDescription,
     "Write the todo list of the current task. Each call replaces the whole list; give every "
     "step with its status (pending, in_progress or completed).",
     "写入当前任务的待办清单。每次调用都会替换整个清单；请给出每个步骤及其状态"
     "（pending、in_progress 或 completed）。"},
    {BuiltinText::kWriteTodosParamTodos, "The complete todo list.", "完整的待办清单。"},
    {BuiltinText::kWriteTodosParamContent, "What the step does.", "该步骤要做的事。"},
    {BuiltinText::kWriteTodosParamStatus, "The step's status.", "该步骤的状态。"},
    {BuiltinText::kWriteTodosResult, "Updated the todo list to {}", "待办清单已更新为 {}"},
    {BuiltinText::kTaskDescription,
     "Hand a self-contained task to a sub-agent, which carries it out on its own and returns its "
     "final answer. Available sub-agent types:\n{}\n"
     "Set `subagent_type` to one of these names and describe the task completely in "
     "`description`.",
     "把一项独立的任务交给子智能体，由它独立完成并返回最终回答。可用的子智能体类型：\n{}\n"
     "`subagent_type` 填写以上名称之一，并在 `description` 中完整描述任务。"},
    {BuiltinText::kTaskParamSubagentType, "The name of the sub-agent to use.",
     "要使用的子智能体名称。"},
    {BuiltinText::kTaskParamDescription, "The task in full: goal, context and expected output.",
     "完整的任务：目标、上下文和期望的输出。"},
    {BuiltinText::kTaskUnknownType, "Sub-agent type {} does not exist. Available types: {}",
     "子智能体类型 {} 不存在。可用的类型：{}"},
    {BuiltinText::kGeneralPurposeDescription,
     "General-purpose agent for researching complex questions, looking up files and content, "
     "and carrying out tasks of several steps. It has the same tools as the main agent.",
     "通用智能体，用于研究复杂问题、查找文件和内容，以及执行多步骤的任务。它拥有与主智能体相同的工"
     "具。"},
    {BuiltinText::kGeneralPurposeInstruction,
     "You are a general-purpose assistant. Carry out the task you are given with the tools "
     "available, then reply with a complete, self-contained final answer: it is all that the "
     "agent who gave you the task will see.",
     "你是一个通用助手。请使用可用的工具完成交给你的任务，然后给出完整、独立的最终回答："
     "交给你任务的智能体只能看到这份回答。"},
};

// Tests at compile time that row i holds the enumerator with value i. If rows 1 and 2 changed
// places, kTexts[1].id would be 2 and the result false.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    if (static_cast<size_t>(kTexts[i].id) != i) return false;
  }
  // The loop alone would accept a table that lacks its last rows, since the rows before them still
  // match their index. The expected size is the value of the last enumerator plus one, so an
  // enumerator added after kGeneralPurposeInstruction has to be named here in its place.
  return std::size(kTexts) == static_cast<size_t>(BuiltinText::kGeneralPurposeInstruction) + 1;
}
// Stops the build on a misplaced row, which would otherwise show up only as a wrong text at run
// time.
static_assert(tableInOrder(), "kTexts must list every BuiltinText in enum order");

}  // namespace

// Takes effect for later lookups that name no language; views already handed out keep the text
// they point at.
void SetLanguage(Language language) { current_language.store(language); }

// The default that GetBuiltinText falls back on; English until SetLanguage is called.
Language GetLanguage() { return current_language.load(); }

// A language passed in wins over the process-wide one, which lets a single hook speak Chinese
// while the rest stays English. With nullopt the current setting decides.
std::string_view GetBuiltinText(BuiltinText id, std::optional<Language> language) {
  // There is no range check, so `id` must be one of the enumerators; the order check guarantees
  // that its row is the right one.
  const Entry& entry = kTexts[static_cast<size_t>(id)];
  // Chinese is the only value tested for, so any other language gets the English text.
  return language.value_or(GetLanguage()) == Language::Chinese ? entry.chinese : entry.english;
}

}  // namespace vantrel::platform::agentkit
