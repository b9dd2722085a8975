/*
 * Turns a finished chat into memory entries with one model call, and turns entries back into
 * prompt text. Extract drives the first path: FormatConversation labels and shortens the messages,
 * ExtractionPrompt puts them at the end of a fixed prompt, the client answers, and ParseExtraction
 * checks the JSON and builds entries with ids and layers. BuildMemoryContext is the separate way
 * back, grouping entries by type under headings. Both paths take the set of valid types from
 * entry.cpp.
 */
#include "memory/extract.h"

#include <map>

#include "common/json.h"
#include "common/text.h"
#include "log/log.h"
#include "providers/copilot/initiator.h"

namespace vantrel::memory {

namespace ak = platform::agentkit;

namespace {

// Sends the fixed system line and the prompt as a fresh two-message exchange, so no earlier prompt
// or reply is passed along. A model failure is handed on as it is; Extract adds the context.
class ModelAdapter final : public LLMClient {
 public:
  explicit ModelAdapter(ak::Ptr<ak::ToolChatModel> model) : model_(std::move(model)) {}
  Result<std::string> Complete(const Context& ctx, const std::string& prompt) override {
    Context c = providers::copilot::WithAgentInitiator(ctx);
    std::vector<ak::ChatMessage> in = {ak::SystemMessage(std::string(kExtractionSystemLine)),
                                       ak::UserMessage(prompt)};
    auto reply = model_->Generate(c, in);
    if (!reply) return tl::unexpected(std::move(reply).error());
    return reply->content;
  }

 private:
  ak::Ptr<ak::ToolChatModel> model_;
};

// The text has to end in %s, because ExtractionPrompt overwrites its last two bytes. The type
// names listed here must match those in kTypes, since ParseExtraction drops items of any other
// type.
constexpr std::string_view kPrompt =
    R"(你是一位记忆提取专家：请从下面的对话中识别值得长期记住的信息，这些记忆会在今后的对话中通过搜索自动注入。

## 对话格式
- [用户]：用户消息
- [AI助手]：助手的回复，可能被截断，其中可能带有工具调用记录，形式为 "[调用工具: xxx(参数)] → 结果"

## 提取原则

- 提取可复用的偏好、习惯和方法，而不是当前任务的一次性细节
- 同一类型、相关主题的多条信息合并为一条
- 记忆服务于未来的对话：先问自己，下次还会有帮助吗？
- **特别关注工具调用中的经验：API 调用的正确参数格式、使用工具时发现的兼容性问题、错误诊断与修复方法，这些价值最高**

## 七种记忆类型

<types>
<type>
<name>preference</name>
<desc>用户的主观偏好与习惯</desc>
<when_to_save>用户表达了对某种风格、工具或做法的偏好时</when_to_save>
<how_to_use>按用户的口味调整回复风格和方案选择</how_to_use>
<examples>
- 用户说"回答简洁一点就好" → preference: 用户喜欢简洁的回答
- 用户说"前端我更习惯用组件库 A 而不是组件库 B" → preference: 前端开发偏好组件库 A
</examples>
</type>

<type>
<name>fact</name>
<desc>用户的客观背景信息</desc>
<when_to_save>用户提到自己的技能、角色、项目或环境时</when_to_save>
<how_to_use>调整技术深度和讲解方式，用用户熟悉领域的类比来解释</how_to_use>
<examples>
- 用户说"我写了十年 Go" → fact: Go 资深工程师
- 用户说"我在负责后端 API 的重构" → fact: 负责后端 API 重构
</examples>
</type>

<type>
<name>feedback</name>
<desc>用户对助手工作方式的纠正或确认；这是最重要的类型，记录用户希望事情怎样做</desc>
<when_to_save>用户纠正（"别这样"、"不要 X"、"停"）或确认（"对"、"就按这个来"）时。纠正容易察觉，确认容易遗漏，两者都要留意、都要保存；
同时记下原因（WHY），以便判断边界情况</when_to_save>
<how_to_use>让反馈指导行为，避免重复犯错；知道原因才能在以后灵活调整</how_to_use>
<structure>规则本身 + Why:（原因）+ How to apply:（何时适用）</structure>
<examples>
- 用户说"测试里别 mock 数据库，上次就是这样漏掉了线上事故" → feedback: 测试不 mock 数据库 Why: 曾因 mock 漏掉线上事故 How to apply: 编写涉及数据库的测试时
- 用户说"改完不用再总结一遍，我自己看 diff" → feedback: 改完代码不写总结 Why: 用户自己阅读 diff How to apply: 每次完成修改时
</examples>
</type>

<type>
<name>lesson</name>
<desc>用户分享的踩坑经历、应避免的做法</desc>
<when_to_save>用户讲述过去遇到的问题，或提醒要小心某件事时</when_to_save>
<how_to_use>在类似情形下提醒用户</how_to_use>
<examples>
- 用户说"上次升级依赖把兼容性搞坏了" → lesson: 升级依赖前先检查破坏性变更
</examples>
</type>

<type>
<name>decision</name>
<desc>经过讨论后确定的方案或结论</desc>
<when_to_save>用户做出决定或双方达成一致时；记下原因（WHY），以便以后判断是否仍然适用</when_to_save>
<how_to_use>以后在这个方向上的工作以它为起点，但情况变化时要重新评估</how_to_use>
<structure>方案/结论 + Why:（决策原因）+ How to apply:（适用场景）</structure>
<examples>
- 用户说"智能体就用框架 A 吧，不用框架 B 了" → decision: 智能体采用框架 A Why: 与现有技术栈一致 How to apply: 新建智能体相关功能时
</examples>
</type>

<type>
<name>insight</name>
<desc>用户有原则性的观点或价值判断</desc>
<when_to_save>用户表达深层的信念、方法论或价值观时</when_to_save>
<how_to_use>在权衡取舍时作为最高层的原则</how_to_use>
<examples>
- 用户说"测试覆盖率比开发速度更重要" → insight: 重视测试覆盖率胜过开发速度
</examples>
</type>

<type>
<name>experience</name>
<desc>助手在工作中遇到的问题及行之有效的解决办法，尤其是工具调用和 API 使用方面；这是最容易被忽略、也最有价值的类型</desc>
<when_to_save>出错后找到了可行的做法、发现了工具或 API 的正确用法或限制、反复尝试后得到可用的模式时；
记录失败的原因和最终可行的做法</when_to_save>
<how_to_use>遇到类似任务时直接参考，避免反复试错</how_to_use>
<examples>
- 中文文本用普通文本搜索效果差 → experience: 中文搜索改用二元分词效果更好
- 飞书命令行的文档命令失败，通过同一工具直接调用原始 API 成功 → experience: 飞书文档命令失败时改用该工具的原始 API 调用
- 飞书文档 API 的块类型传字符串报错 → experience: 飞书文档 API 的块类型要用数字（2 = 文本，3 = 一级标题）
- 某工具连续失败五次，改了参数格式后成功 → experience: 该工具需要改用新的参数格式
</examples>
</type>
</types>

## 不要提取

- 一次性的任务指令（如"帮我写脚本"、"把 X 改成 Y"）
- 通用的公开技术知识（语言语法、标准库的基本用法）
- 假设性的讨论或被否决的方案
- 当前话题的一次性细节（临时文件内容、变量值）
- 项目的代码结构、文件路径或 git 历史，这些可以从代码中读到
- PR 列表、活动摘要之类的临时信息，除非用户明确要求保存
注意：使用工具时发现的坑和正确用法**不属于**通用知识，必须作为 experience 提取

## 输出格式
JSON 数组（无 markdown 包裹，无多余文字）：
[{"type":"preference","summary":"≤20字摘要","detail":"≤100字补充","tags":["关键词1","关键词2","关键词3"]}]

无值得提取内容时返回 []

## 对话

%s)";

// Keys compared without regard to letter case, as the reply may spell them.
const json* field(const json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Just the key from the reply is lowered, so callers must pass key in lower case. The result
    // points into obj and lives no longer than it.
    if (text::ToLower(it.key()) == key) return &it.value();
  }
  return nullptr;
}

Result<std::string> textField(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  // A missing or null field reads as empty text, while a number or object fails. So an item
  // without a type is dropped later instead of failing the whole reply.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return vantrel::Fail(fmt::format("field {} is not a string", key));
  return v->get<std::string>();
}

std::string cleanReply(std::string_view reply) {
  std::string_view s = text::TrimSpace(reply);
  // The longer forms come first so that the language tag and line break go with the fence: an
  // opening fence with json and a line break loses 8 bytes here, and a closing line break and
  // fence lose 4 below.
  for (std::string_view p : {"```json\n", "```\n", "```json", "```"}) {
    if (s.starts_with(p)) s.remove_prefix(p.size());
  }
  for (std::string_view p : {"\n```", "```"}) {
    if (s.ends_with(p)) s.remove_suffix(p.size());
  }
  return std::string(text::TrimSpace(s));
}

}  // namespace

std::shared_ptr<LLMClient> NewLLMClient(ak::Ptr<ak::ToolChatModel> model) {
  return std::make_shared<ModelAdapter>(std::move(model));
}

std::string FormatConversation(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string_view label;
    std::string content = m.Content;
    if (m.Role == "user") {
      label = "[用户]";
    } else if (m.Role == "assistant") {
      label = "[AI助手]";
      // Replies that record tool calls keep more text, as the prompt ranks experience from tool
      // use highest. User messages are not cut.
      size_t limit = text::Contains(content, "[调用工具: ") ? 1500 : 600;
      // resize counts bytes, and a plain cut by bytes could split a Chinese character, which
      // commonly takes three in UTF-8.
      content.resize(text::RunePrefixBytes(content, limit));  // cut without a mark
    } else {
      continue;
    }
    out += fmt::format("{}: {}\n", label, content);
  }
  // Measured on the formatted text, after the cuts and with labels and line ends: a lone user
  // message gains 7 code points, so 193 of its own are enough and 192 are not.
  if (text::RuneCount(out) < 200) return "";
  return out;
}

std::string ExtractionPrompt(std::string_view conversation) {
  std::string p(kPrompt);
  // A plain replace, not a format call, leaves braces and percent signs in the prompt and the
  // conversation as they are.
  p.replace(p.size() - 2, 2, conversation);
  return p;
}

Result<std::vector<MemoryEntry>> ParseExtraction(std::string_view reply,
                                                 const std::string& session_id) {
  auto parsed = ParseJSON(cleanReply(reply));
  auto bad = [](const std::string& why) {
    return vantrel::Fail(Error::Wrap("failed to parse llm response", Error(why)));
  };
  if (!parsed) return bad(parsed.error().Message());
  const json& arr = *parsed;
  // A bare null counts as nothing found, the same as an empty array.
  if (arr.is_null()) return std::vector<MemoryEntry>{};
  if (!arr.is_array()) return bad("reply is not a JSON array");
  struct Item {
    std::string type, summary, detail;
    std::vector<std::string> tags;
  };
  std::vector<Item> items;
  for (const auto& o : arr) {
    if (o.is_null()) {
      // A null element becomes an item with an empty type, which the validity check below filters
      // out.
      items.push_back({});
      continue;
    }
    if (!o.is_object()) return bad("array element is not an object");
    Item it;
    auto t = textField(o, "type");
    auto s = textField(o, "summary");
    auto d = textField(o, "detail");
    // One field of the wrong kind rejects the whole reply, unlike an unknown type, which costs
    // just its own item.
    if (!t) return bad(t.error().Message());
    if (!s) return bad(s.error().Message());
    if (!d) return bad(d.error().Message());
    it.type = *t;
    it.summary = *s;
    it.detail = *d;
    if (const json* tags = field(o, "tags"); tags && !tags->is_null()) {
      if (!tags->is_array()) return bad("field tags is not an array");
      for (const auto& tag : *tags) {
        if (!tag.is_string()) return bad("a tag is not a string");
        it.tags.push_back(tag.get<std::string>());
      }
    }
    items.push_back(std::move(it));
  }
  int64_t valid = 0;
  // Counting first lets one UniqueNanos call reserve the whole run of ids, and the early return
  // keeps it from being asked for zero values.
  for (const auto& it : items) valid += IsValidType(it.type) ? 1 : 0;
  std::vector<MemoryEntry> out;
  if (valid == 0) return out;
  int64_t t = UniqueNanos(valid);
  for (auto& it : items) {
    if (!IsValidType(it.type)) continue;
    MemoryEntry e;
    // The same number ends the id and gives the creation time, so neighbouring entries of one
    // reply differ by a nanosecond: of three items with one unknown type, two are kept, numbered t
    // and t + 1.
    e.ID = fmt::format("{}_{}", session_id, t);
    e.Type = it.type;
    e.Summary = std::move(it.summary);
    e.Detail = std::move(it.detail);
    e.Tags = std::move(it.tags);
    e.SessionID = session_id;
    e.CreatedAt = Time::FromUnixNano(t).Local();
    e.layer = RouteToLayer(e.Type);
    out.push_back(std::move(e));
    ++t;
  }
  return out;
}

Result<std::vector<MemoryEntry>> Extract(const Context& ctx, const std::vector<Message>& messages,
                                         const std::string& session_id, LLMClient& client) {
  std::string conversation = FormatConversation(messages);
  if (conversation.empty()) return std::vector<MemoryEntry>{};
  std::string prompt = ExtractionPrompt(conversation);
  log::Debugf("[memory] extract: sending prompt to LLM (conversation len: {})",
              text::RuneCount(conversation));
  auto reply = client.Complete(ctx, prompt);
  // The client's error gets its prefix here; parse errors already carry their own.
  if (!reply) return FailWrap("llm complete failed", std::move(reply).error());
  log::Debugf("[memory] extract: LLM response received (len: {})", reply->size());
  return ParseExtraction(*reply, session_id);
}

// extract.h declares this extern, which gives the const external linkage; without that declaration
// other files could not link to it.
const std::string_view kMemoryGuide =
    "## 如何使用记忆\n"
    "\n"
    "- 这些记忆是从长期记忆中搜索得到的，已按相关性排序。自然地在回复中融入，作为背景而非答案\n"
    "- "
    "**先验证再推荐**：记忆声称某文件、函数或参数存在，这只是\"当时\"的信息。文件可能被改名、删除或"
    "从未合并。引用前：记忆提到文件路径 → 检查文件是否存在；提到函数名 → grep "
    "搜索确认；用户即将据此"
    "操作 → 务必验证\n"
    "- 记忆可能过时。优先信任你当前观察到的代码和文件状态。如果记忆与现状冲突，以现状为准\n"
    "- feedback 类型的记忆是用户对你行为的纠正——严格遵循，除非用户明确说不再适用\n"
    "\n"
    "## 何时访问记忆\n"
    "\n"
    "- 用户提到之前聊过的话题，或说\"上次那个方案\"、\"之前你说的\"\n"
    "- 用户明确要求查看记忆（\"我有什么记忆\"、\"记得什么\"）\n"
    "- 用户说需要忽略记忆时，把当前记忆视为不存在，不要引用或对比\n"
    "\n"
    "## 什么不该存为记忆\n"
    "\n"
    "- 项目内的代码结构、文件路径、架构——这些可以直接从代码中读取\n"
    "- git 历史、最近改动——git log 是权威来源\n"
    "- 一次性任务细节和临时对话状态\n"
    "- 已经在系统提示词或 AGENTS.md 中的信息\n";

std::string BuildMemoryContext(const std::vector<MemoryEntry>& entries) {
  if (entries.empty()) return "";
  // The pointers stay valid because entries is not changed during the call. Within a group the
  // input order is kept.
  std::map<std::string, std::vector<const MemoryEntry*>> groups;
  for (const auto& e : entries) {
    if (IsValidType(e.Type)) groups[e.Type].push_back(&e);
  }
  if (groups.empty()) return "";
  std::string out = "<!-- MEMORY_CONTEXT_START -->\n## 长期记忆\n\n";
  // Walks ValidTypes, not the map, whose sorted keys would put decision first and preference last.
  for (const auto& type : ValidTypes()) {
    auto it = groups.find(type);
    if (it == groups.end()) continue;
    out += "### " + TypeHeading(type) + "\n\n";
    for (const auto* e : it->second) out += "- **" + e->Summary + "**：" + e->Detail + "\n";
    out += "\n";
  }
  out += kMemoryGuide;
  out += "<!-- MEMORY_CONTEXT_END -->\n";
  return out;
}

}  // namespace vantrel::memory
