/*
 * Keeps a run going after a reply that ended too early by adding a call of an internal tool to it.
 * NewHandler makes the tool and the hook; the hook adds the tool to the run and passes the state
 * to afterChatModel after a model call. Cut tool calls are first repaired or dropped in
 * cutToolCallsPrompt. No counter is stored: countRecentContinues works out the number of earlier
 * continues from the message history.
 */
#include "agents/middlewares/autocontinue/autocontinue.h"

#include <fmt/format.h>

#include <utility>

#include "common/json.h"
#include "common/session.h"
#include "common/text.h"
#include "log/log.h"
#include "tools/registry.h"

namespace vantrel::agents::middlewares::autocontinue {

const char* const kTextTruncatedPrompt =
    "你之前的文本输出因长度限制被截断。请从截断处继续回复。不要重复已输出的内容。";
// Formatted through fmt::runtime, which skips the compile-time check, so a change in the number of
// {} must be matched at the call.
const char* const kToolCallsTruncatedPrompt =
    "你之前的工具调用因长度限制被截断，无法执行。截断的工具调用为：{}。请重试工具调用。如果参数过长（如"
    "大文件内容），请拆分为多次较小的调用（例如先写入第一部分，再追加剩余部分）。";
const char* const kToolCallsRepairedPrompt =
    "你之前对 {} "
    "的工具调用因长度限制被截断。截断的参数已自动修复，工具已使用部分内容执行。请从截断处继"
    "续。使用追加模式或适当的方法添加剩余内容。";
const char* const kToolCallsResendPrompt =
    "以下工具调用的参数被截断，未执行：{}。请重新发送完整的工具调用。";
const char* const kDanglingLeadInPrompt =
    "你的上一条回复以引导语结尾（例如\"验证并构建：\"），但尚未执行任何工具调用。如果当前任务还需要调用"
    "工具（如验证、构建、写文件、运行命令等），请立即实际调用这些工具完成工作，不要只输出说明文字。";

namespace {

constexpr const char* kToolDescription =
    "系统管理的内部工具。请勿直接调用此工具——当输出因长度限制被截断时，系统会自动注入。";
// Measured in characters after trimming, with the colon included: 29 letters and a colon pass, 30
// and a colon do not.
constexpr size_t kMaxLeadInRunes = 30;

// Finds out what a tool result answers by looking up its call id among the assistant messages, so
// an id whose call is not in the history counts as not a continue.
bool isContinueToolResult(const std::vector<ak::ChatMessage>& messages, const std::string& call_id) {
  for (const auto& m : messages) {
    if (m.role != ak::Role::Assistant) continue;
    for (const auto& c : m.tool_calls) {
      if (c.id == call_id && c.function.name == kContinueToolName) return true;
    }
  }
  return false;
}

void appendContinueCall(ak::ChatMessage& msg, const std::string& prompt) {
  ak::MessageToolCall call;
  call.id = GenerateSessionID();
  call.type = "function";
  call.function.name = kContinueToolName;
  // Encoded as JSON rather than pasted together, since a prompt can hold quotes, as the lead-in
  // one does.
  call.function.arguments = ak::EncodeResult(continueToolInput{prompt});
  msg.tool_calls.push_back(std::move(call));
  if (!msg.response_meta) msg.response_meta.emplace();
  // The reply now reads as one that stopped for tool calls, so isTruncated no longer matches it.
  msg.response_meta->finish_reason = "tool_calls";
}

bool validJSON(std::string_view text) { return json::accept(text); }

// Repairs the cut calls that may run repaired and drops the other cut ones;
// returns the prompt that tells the model what became of them.
std::string cutToolCallsPrompt(ak::ChatMessage& msg) {
  // names collects the named calls whether cut or whole; kept and kept_names matter only if at
  // least one call was repaired.
  std::vector<std::string> names, kept_names, dropped_names;
  std::vector<ak::MessageToolCall> kept;
  bool repaired = false;
  for (auto& c : msg.tool_calls) {
    // A reference into c, as is args below, so the name must be copied out before c is moved into
    // kept.
    const std::string& name = c.function.name;
    if (!name.empty()) names.push_back(name);
    std::string& args = c.function.arguments;
    if (args.empty() || validJSON(args)) {
      if (!name.empty()) kept_names.push_back(name);
      kept.push_back(std::move(c));
      continue;
    }
    if (mayRunRepaired(name)) {
      std::string fixed = repairJSON(args);
      // Repair can fail: {"recursive":tr is closed to {"recursive":tr}, which is still not JSON,
      // and the call is dropped.
      if (validJSON(fixed)) {
        args = std::move(fixed);
        log::Infof("autocontinue: repaired truncated JSON for tool '{}'", name);
        repaired = true;
        kept_names.push_back(name);
        kept.push_back(std::move(c));
        continue;
      }
    }
    if (!name.empty()) dropped_names.push_back(name);
  }
  // Without a repair the whole batch goes, complete calls included, and the model is asked to send
  // them again. Two calls with arguments {} in a cut reply are both removed and both named in the
  // prompt.
  if (!repaired) {
    msg.tool_calls.clear();
    return fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), text::Join(names, ", "));
  }
  msg.tool_calls = std::move(kept);
  if (dropped_names.empty()) {
    return fmt::format(fmt::runtime(kToolCallsRepairedPrompt), text::Join(names, ", "));
  }
  return fmt::format(fmt::runtime(kToolCallsRepairedPrompt), text::Join(kept_names, ", ")) +
         fmt::format(fmt::runtime(kToolCallsResendPrompt), text::Join(dropped_names, ", "));
}

class handler final : public ak::BaseAgentHooks {
 public:
  explicit handler(ak::Ptr<ak::Tool> tool) : tool_(std::move(tool)) {}

  // The injected call can only be carried out if the run knows the tool, so it is added before the
  // agent starts.
  Status BeforeAgent(Context&, ak::AgentRunContext& run) override {
    run.tools.push_back(tool_);
    return {};
  }

  Status AfterModelRewriteState(const Context&, ak::AgentState& state,
                                const ak::ModelCallContext&) override {
    afterChatModel(state);
    return {};
  }

 private:
  ak::Ptr<ak::Tool> tool_;
};

}  // namespace

bool isTruncated(const ak::ChatMessage& msg) {
  if (!msg.response_meta) return false;
  // Lowered first, so "MAX_TOKENS" matches too.
  std::string reason = text::ToLower(msg.response_meta->finish_reason);
  return reason == "length" || reason == "max_tokens";
}

bool isDanglingLeadIn(const ak::ChatMessage& msg) {
  if (!msg.tool_calls.empty()) return false;
  std::string_view t = text::TrimSpace(msg.content);
  // Characters are counted, not bytes: "验证并构建：" is 6 characters but 18 bytes in UTF-8.
  if (t.empty() || text::RuneCount(t) > kMaxLeadInRunes) return false;
  return text::EndsWith(t, ":") || text::EndsWith(t, "：");
}

// Walks back from the newest message and counts continue results. A plain text reply at the end is
// passed over, while a tool call or result that is not a continue, a user message or a system
// message ends the walk. A reply with its own ordinary tool calls therefore gives 0.
int countRecentContinues(const std::vector<ak::ChatMessage>& messages) {
  int count = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const ak::ChatMessage& m = messages[i];
    if (m.role == ak::Role::Tool && !m.tool_call_id.empty()) {
      if (!isContinueToolResult(messages, m.tool_call_id)) break;
      ++count;
      continue;
    }
    if (m.role == ak::Role::Assistant && !m.tool_calls.empty()) {
      bool has_continue = false;
      for (const auto& c : m.tool_calls) has_continue |= c.function.name == kContinueToolName;
      if (!has_continue) break;
      // Not counted, because its result, which comes later in the list, already was.
      continue;
    }
    if (m.role == ak::Role::User || m.role == ak::Role::System) break;
  }
  return count;
}

bool mayRunRepaired(const std::string& tool_name) {
  // Classed read-only, yet one deletes files and the other writes a local
  // one: a cut path must not choose what they touch.
  if (tool_name == "git_clean" || tool_name == "ssh_download") return false;
  return vantrel::tools::IsReadOnlyTool(tool_name);
}

std::string trimTrailingJSONGarbage(std::string text) {
  while (!text.empty() &&
         std::string_view(" \t\n\r,:").find(text.back()) != std::string_view::npos) {
    text.pop_back();
  }
  if (text.size() < 2 || text.back() != '"') return text;
  size_t open = std::string::npos;
  // Starts one before the closing quote and looks back for the opening one; a quote after a
  // backslash belongs to the string's content.
  for (size_t j = text.size() - 1; j-- > 0;) {
    if (text[j] == '"' && (j == 0 || text[j - 1] != '\\')) {
      open = j;
      break;
    }
  }
  if (open == std::string::npos) return text;
  size_t k = open;
  while (k > 0 && std::string_view(" \t\n\r").find(text[k - 1]) != std::string_view::npos) --k;
  if (k == 0) return text;
  const char before = text[k - 1];
  // After a comma the string is a cut key or the last array element and goes together with the
  // comma: {"a":"b","ke" becomes {"a":"b". After a colon it is a value and stays.
  if (before == ',') {
    text.resize(k - 1);
  } else if (before == '{' || before == '[') {
    text.resize(k);
  }
  return text;
}

// Keeps a stack of open quotes and brackets, then closes them from the innermost out. The result
// need not be valid JSON, so callers check it again.
std::string repairJSON(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::vector<char> stack;
  bool in_string = false, escape = false;
  for (char ch : text) {
    if (escape) {
      escape = false;
      continue;
    }
    // Brackets inside a string are content and must not touch the stack.
    if (in_string) {
      if (ch == '"') {
        in_string = false;
        if (!stack.empty() && stack.back() == '"') stack.pop_back();
      } else if (ch == '\\') {
        escape = true;
      }
      continue;
    }
    switch (ch) {
      case '"':
        stack.push_back('"');
        in_string = true;
        break;
      case '[':
      case '{':
        stack.push_back(ch);
        break;
      case ']':
        // A closer that does not match the innermost opener is ignored.
        if (!stack.empty() && stack.back() == '[') stack.pop_back();
        break;
      case '}':
        if (!stack.empty() && stack.back() == '{') stack.pop_back();
        break;
      default:
        break;
    }
  }
  std::string out(text);
  if (stack.empty()) return out;
  if (escape && out.back() == '\\') out.pop_back();
  for (size_t i = stack.size(); i-- > 0;) {
    if (stack[i] == '"') {
      out += '"';
    } else {
      // Trimmed before each closer, because a separator or lone key may stand there: {"a": loses
      // the colon, then the key, and ends as {}.
      out = trimTrailingJSONGarbage(std::move(out));
      out += stack[i] == '[' ? ']' : '}';
    }
  }
  return out;
}

void afterChatModel(ak::AgentState& state) {
  if (state.messages.empty()) return;
  ak::ChatMessage& msg = state.messages.back();
  if (msg.role != ak::Role::Assistant) return;

  // Comes before the lead-in check, so a short cut text ending in a colon gets the truncation
  // prompt and the higher cap.
  if (isTruncated(msg)) {
    int count = countRecentContinues(state.messages);
    if (count >= kMaxContinues) {
      log::Warnf("autocontinue: reached max continues ({}), stopping", kMaxContinues);
      return;
    }
    std::string prompt;
    if (!msg.tool_calls.empty()) {
      prompt = cutToolCallsPrompt(msg);
    } else {
      prompt = kTextTruncatedPrompt;
    }
    // Logged before the call is added, since that overwrites the finish reason shown here.
    log::Infof(
        "autocontinue: detected truncation (finish_reason={}, continues={}/{}), injecting continue "
        "tool call",
        msg.response_meta->finish_reason, count + 1, kMaxContinues);
    appendContinueCall(msg, prompt);
    return;
  }

  if (isDanglingLeadIn(msg)) {
    int count = countRecentContinues(state.messages);
    // Continues after cut replies count here too, as both kinds use the same tool: two of them in
    // a row use up the allowance for lead-ins.
    if (count < kMaxDanglingContinues) {
      log::Infof(
          "autocontinue: detected dangling lead-in (continues={}/{}), injecting continue tool call",
          count + 1, kMaxDanglingContinues);
      appendContinueCall(msg, kDanglingLeadInPrompt);
    } else {
      log::Warnf("autocontinue: reached max dangling continues ({}), stopping",
                 kMaxDanglingContinues);
    }
  }
}

Result<ak::Ptr<ak::AgentHooks>> NewHandler() {
  ak::Ptr<ak::Tool> tool = ak::FunctionTool<continueToolInput, std::string>(
      kContinueToolName, kToolDescription,
      [](const Context&, const continueToolInput& in) -> Result<std::string> {
        // The tool just hands its prompt back as the result, which the model reads next; an empty
        // prompt gets the general text instead.
        if (in.Prompt.empty()) return std::string(kTextTruncatedPrompt);
        return in.Prompt;
      });
  if (!tool) return Fail("create continue tool");
  return ak::Ptr<ak::AgentHooks>(std::make_shared<handler>(std::move(tool)));
}

}  // namespace vantrel::agents::middlewares::autocontinue
