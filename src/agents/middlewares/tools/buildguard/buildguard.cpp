/*
 * Answers an execute call that would run go build or go install with a refusal pointing to
 * go_build. The wrapper from New puts a check before the tool's endpoint: IsBuildCommand reads the
 * command from the JSON arguments and matches it against one shared pattern. Other calls go on to
 * the next endpoint unchanged.
 */
#include "agents/middlewares/tools/buildguard/buildguard.h"

#include <re2/re2.h>

#include <utility>

#include "common/json.h"

namespace vantrel::agents::middlewares::tools::buildguard {

const char* const kRefusal =
    "已拦截：go_builder 只能通过 go_build 工具产出可执行文件，禁止用 execute 执行 go build / go "
    "install。\n"
    "原因：go_build 负责版本化输出、工具箱注册、会话产物注入和错误日志注入，绕过它会导致会话产物缺失"
    "、版本历史断裂、程序日志无法落盘。\n"
    "请改为调用 go_build，例如：{\"work_dir\":\"<项目目录>\",\"output\":\"<项目目录>/工具名.exe\","
    "\"args\":[\"-ldflags=-s -w\"],\"summary\":\"本次变更摘要\"}。\n"
    "execute 仅用于运行和验证：go test、go vet、启动程序、HTTP 自测、查看文件等。";

namespace {

// A boundary, an optional folder path, go or go.exe, blanks, then build or
// install followed by another boundary.
const re2::RE2& buildPattern() {
  // "cd x && /usr/bin/go build ." matches, while "cargo build" and "go builder" do not, as they
  // lack a boundary before go or after build.
  static const re2::RE2 re(
      R"re((?i)(?:^|[\s;&|()"'])(?:[^\s;&|()]*[\\/])?go(?:\.exe)?\s+(?:build|install)(?:\s|$|[;&|()"']))re");
  return re;
}

// Compiled at start-up, not on the first guarded call.
[[maybe_unused]] const re2::RE2& kCompiled = buildPattern();

}  // namespace

bool IsBuildCommand(const std::string& tool_name, const std::string& arguments) {
  if (tool_name != "execute") return false;
  auto parsed = ParseJSON(arguments);
  // Arguments that do not parse, or hold no text command, count as no build and are passed on.
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("command");
  if (it == parsed->end() || !it->is_string()) return false;
  return re2::RE2::PartialMatch(it->get_ref<const std::string&>(), buildPattern());
}

ak::ToolCallWrapper New() {
  ak::ToolCallWrapper w;
  w.invokable = [](ak::InvokableEndpoint next, const ak::ToolContext& tc) -> ak::InvokableEndpoint {
    // The name is copied, since the returned function may outlive tc.
    return [next = std::move(next), name = tc.name](const Context& ctx, const std::string& args,
                                                    const ak::ToolOptions& opts) {
      // Returned as a normal result, so the caller gets the text as tool output, and next is not
      // run.
      if (IsBuildCommand(name, args)) return ak::ToolOutcome<std::string>::Ok(kRefusal);
      return next(ctx, args, opts);
    };
  };
  return w;
}

}  // namespace vantrel::agents::middlewares::tools::buildguard
