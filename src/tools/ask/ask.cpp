/*
 * Turns a question into an interrupt and, once the run is resumed, the user's answer into the
 * tool's result. The first pass raises an AskInfo as the interrupt's information; a re-run reads
 * the AskResponse addressed to it and copies it into an AskResult. Both interrupt types are
 * registered by name and have JSON conversions, so that they can be encoded and decoded.
 */
#include "tools/ask/ask.h"

#include <mutex>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/value.h"

namespace vantrel::tools::ask {

namespace agentkit = vantrel::platform::agentkit;

namespace {

constexpr const char* kDescription =
    "向用户提出问题，收集用户输入、观点或让用户做出选择。\n\n"
    "仅在你确实被用户决策阻塞时使用：这个答案必须会改变下一步行动，且无法从请求、代码、历史上下文或合理默认值中判断。\n\n"
    "不要用于：\n- 询问显而易见的默认选择\n- 让用户确认你是否应该继续\n"
    "- 代替你自己阅读代码、配置或工具结果\n- 一次提出大量泛泛问题\n\n"
    "使用要求：\n- 问题要具体，直接说明需要用户决定什么\n- 有选项时提供 2-4 个互斥选项\n"
    "- 推荐选项放在第一位，并在文本中标注“推荐”\n- 用户也可以自由输入文本回答";

// A missing key or a non-array gives an empty list, and elements that are not strings are dropped,
// so ["a", 1] yields just "a".
std::vector<std::string> stringList(const json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Checkpoints restored in a fresh process must find the types registered.
const bool kRegistered = (RegisterValueTypes(), true);

}  // namespace

void to_json(json& j, const AskInfo& v) {
  // Empty options and a false multi_select are left out; from_json falls back to the same values,
  // so the round trip loses nothing.
  j = json::object();
  j["question"] = v.question;
  if (!v.options.empty()) j["options"] = v.options;
  if (v.multi_select) j["multi_select"] = true;
}

void from_json(const json& j, AskInfo& v) {
  v.question = j.value("question", "");
  v.options = stringList(j, "options");
  v.multi_select = j.value("multi_select", false);
}

void to_json(json& j, const AskResponse& v) {
  j = json::object();
  if (!v.selected.empty()) j["selected"] = v.selected;
  if (!v.free_text.empty()) j["free_text"] = v.free_text;
}

void from_json(const json& j, AskResponse& v) {
  v.selected = stringList(j, "selected");
  v.free_text = j.value("free_text", "");
}

void RegisterValueTypes() {
  static std::once_flag once;
  // Registers once although both the static initialiser above and GetTools come through here.
  std::call_once(once, [] {
    agentkit::RegisterValueType<AskInfo>("AskInfo");
    agentkit::RegisterValueType<AskResponse>("AskResponse");
  });
}

Result<AskResult> AskQuestions(const Context& ctx, const AskRequest& request) {
  (void)kRegistered;
  // Checked before the interrupt state, so an empty question fails on a re-run too, even with an
  // answer waiting.
  if (request.question.empty()) return Fail("question is required");
  AskInfo info{request.question, request.options, request.multi_select};

  if (!agentkit::GetInterruptState(ctx).was_interrupted) {
    return tl::unexpected(agentkit::Interrupt(ctx, agentkit::AnyValue::Of(std::move(info))));
  }
  auto resume = agentkit::GetResumeContext<AskResponse>(ctx);
  if (!resume.is_target) {
    // Another interrupt of this run was answered: keep waiting.
    return tl::unexpected(agentkit::Interrupt(ctx, agentkit::AnyValue{}));
  }
  // Also reached when the resume value is of another type, such as an integer. An empty
  // AskResponse does count as data and succeeds.
  if (!resume.has_data) return Fail("no response received");
  return AskResult{resume.data.selected, resume.data.free_text};
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools() {
  RegisterValueTypes();
  std::vector<agentkit::Ptr<agentkit::Tool>> tools;
  tools.push_back(agentkit::FunctionTool<AskRequest, AskResult>(
      "ask_questions", kDescription,
      [](const Context& ctx, const AskRequest& req) { return AskQuestions(ctx, req); }));
  return tools;
}

}  // namespace vantrel::tools::ask
