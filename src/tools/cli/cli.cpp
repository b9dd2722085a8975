/*
 * Runs outside command-line programs for the model and offers them as tools with plain text
 * results. A tool call arrives as a typed request, becomes an argument list in one of the wrapper
 * classes, and passes through runFor to RunProgram, which starts the confined process and waits
 * for it. RunProgram reports the bare cause and hands the output back separately; runFor joins the
 * two into the message the model sees. The wrappers hold no state beyond a program path, so their
 * tools work on copies. The folders a program may write are worked out anew for each run from its
 * name and the current HOME.
 */
#include "tools/cli/cli.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/appdir.h"
#include "common/env.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/process/process.h"

namespace vantrel::tools::cli {

namespace {

namespace process = vantrel::platform::process;

// Output beyond this is dropped; the program still runs to its end.
constexpr size_t kMaxOutput = 16 << 20;

std::string exitText(const process::ExitStatus& st) {
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal != 0) return fmt::format("signal: {}", ::strsignal(st.signal));
  return fmt::format("exit status {}", st.code);
}

// The folders under the home folder where a command-line tool keeps its
// settings and login, which it must write even when confined.
std::vector<std::string> ownFolders(const std::string& program) {
  // For a bare name find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "/opt/bin/autocli" becomes "autocli".
  std::string name = program.substr(program.find_last_of('/') + 1);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  const std::string home = env::Get("HOME");
  // Without HOME the paths below would start at the root, such as "/.autocli", so no folder is
  // granted.
  if (home.empty()) return {};
  if (name == "lark-cli") return {home + "/.lark-cli"};
  if (name == "autocli") return {home + "/.autocli"};
  if (name == "obsidian") return {home + "/.config/obsidian"};
  // A program not named above gets no folder of its own and can write only what the workspace and
  // the default confinement allow.
  return {};
}

// The run of one wrapper; its failure text carries the cause and the
// output: prefix + cause + middle + output.
Result<std::string> runFor(const Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, const std::string& prefix,
                           std::string_view middle) {
  // Kept apart from the result because a failed Result holds only the error, while the message
  // below also needs what the program printed.
  std::string output;
  auto out = RunProgram(ctx, program, args, &output);
  if (out) return out;
  Error cause = std::move(out).error();
  // Built before cause is moved into the wrapped error. For autocli ending with code 3 after
  // printing "oops", it reads "执行 autocli 失败: exit status 3, 输出: oops".
  std::string message = prefix + cause.Message() + std::string(middle) + output;
  return tl::unexpected(Error::WrapAs(std::move(message), std::move(cause)));
}

constexpr const char* kAutocliCommandDescription =
    "通过 autocli 访问指定网站的 CLI 接口。支持 100+ 站点的数据获取。使用 --format json "
    "输出结构化数据。";
constexpr const char* kAutocliListDescription = "列出 autocli 当前支持的所有站点适配器";
constexpr const char* kAutocliDoctorDescription = "检查 autocli 运行状态";
constexpr const char* kLarkSendDescription =
    "向飞书群组或用户发送消息。支持文本、图片等富媒体内容（需符合飞书消息格式）。";
constexpr const char* kLarkCreateDocDescription = "在飞书云文档中创建一个新的多维表格或普通文档。";
constexpr const char* kLarkRawDescription =
    "执行原始的 lark-cli 命令。适用于需要使用高级参数或特定业务子命令的场景。";
constexpr const char* kObsidianDescription =
    "执行 Obsidian CLI 命令，操作 Obsidian vault 中的笔记。支持读取、搜索、创建、追加、每日笔记、"
    "标签、任务等所有 obsidian CLI 功能。参考 obsidian skill 了解可用命令。";

// Req picks the Params specialisation in the header, which describes the tool's arguments. fn is
// moved into the tool, so whatever it captures must stay valid for as long as the tool does.
template <class Req, class Fn>
agentkit::Ptr<agentkit::Tool> textTool(const char* name, const char* desc, Fn fn) {
  return agentkit::FunctionTool<Req, std::string>(
      name, desc,
      [fn = std::move(fn)](const Context& ctx, const Req& req) { return fn(ctx, req); });
}

}  // namespace

// output must not be null. It is left untouched if the program cannot start; otherwise it is
// filled whether the run succeeds or fails.
Result<std::string> RunProgram(const Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, std::string* output) {
  struct sharedOutput {
    std::mutex mu;
    std::string text;
  };
  // Shared with the output callbacks, so the buffer does not depend on this call's stack frame.
  auto sink = std::make_shared<sharedOutput>();
  process::Options o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(program);
  // Each element stays a separate argument, so spaces, quotes and semicolons in a value reach the
  // program as they are.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Both streams into one buffer, interleaved as written.
  o.stdout_sink = o.stderr_sink = [sink](std::string_view s) {
    std::lock_guard lock(sink->mu);
    if (sink->text.size() < kMaxOutput)
      sink->text.append(s.substr(0, kMaxOutput - sink->text.size()));
  };
  // The model chooses the arguments: the tool writes the workspace and its
  // own settings only.
  std::vector<std::string> writable = ownFolders(program);
  writable.insert(writable.begin(), WorkspaceDir());
  // Creates the folders before the confinement is built from them, so a tool's first run finds its
  // settings folder in place. A failure here is ignored and the run goes on.
  for (const auto& d : writable) (void)fs::MkdirAll(d, 0700);
  o.confinement = std::make_shared<process::Confinement>(
      process::DefaultConfinement(writable, std::nullopt, AppDir()));
  auto p = process::Process::Start(std::move(o));
  if (!p) return tl::unexpected(std::move(p).error());
  auto st = (*p)->Wait(ctx);
  {
    // Copied before st is examined, so that a cancelled or failed run also leaves its partial
    // output for the caller.
    std::lock_guard lock(sink->mu);
    *output = sink->text;
  }
  if (!st) return tl::unexpected(std::move(st).error());
  if (!st->Success()) return Fail(exitText(*st));
  return *output;
}

// ---- autocli ----

Result<std::string> AutocliTools::RunCommand(const Context& ctx,
                                             const std::vector<std::string>& args) const {
  return runFor(ctx, binPath_, args, "执行 autocli 失败: ", ", 输出: ");
}

Result<std::string> AutocliTools::Command(const Context& ctx, const std::string& site,
                                          const std::string& command,
                                          const std::vector<std::string>& args) const {
  std::vector<std::string> argv{site, command};
  argv.insert(argv.end(), args.begin(), args.end());
  // Added after the caller's arguments: site "reddit", command "hot" and no args give reddit hot
  // --format json. The raw RunCommand adds nothing.
  argv.push_back("--format");
  argv.push_back("json");
  return RunCommand(ctx, argv);
}

Result<std::string> AutocliTools::ListSites(const Context& ctx) const {
  return RunCommand(ctx, {"list"});
}

Result<std::string> AutocliTools::Doctor(const Context& ctx) const {
  return RunCommand(ctx, {"doctor"});
}

Result<ToolList> AutocliTools::GetTools() const {
  // The lambdas hold copies of the wrapper, so the tools keep working after the object that made
  // them is gone, even a temporary.
  const AutocliTools self = *this;
  ToolList tools;
  tools.push_back(
      textTool<AutocliCommandReq>("autocli_command", kAutocliCommandDescription,
                                  [self](const Context& ctx, const AutocliCommandReq& r) {
                                    return self.Command(ctx, r.site, r.command, r.args);
                                  }));
  tools.push_back(textTool<AutocliListReq>(
      "autocli_list", kAutocliListDescription,
      [self](const Context& ctx, const AutocliListReq&) { return self.ListSites(ctx); }));
  tools.push_back(textTool<AutocliDoctorReq>(
      "autocli_doctor", kAutocliDoctorDescription,
      [self](const Context& ctx, const AutocliDoctorReq&) { return self.Doctor(ctx); }));
  return tools;
}

Result<AutocliTools> NewAutocliTools(std::string bin_path) {
  return AutocliTools(std::move(bin_path));
}

// ---- lark-cli ----

Result<std::string> LarkTools::RunCommand(const Context& ctx,
                                          const std::vector<std::string>& args) const {
  return runFor(ctx, binPath_, args, "执行 lark-cli 失败: ", ", 输出: ");
}

Result<std::string> LarkTools::SendMessage(const Context& ctx, const std::string& chat_id,
                                           const std::string& content) const {
  // chat_id and content each follow their flag as one whole argument, so a JSON message needs no
  // quoting here.
  return RunCommand(ctx, {"im", "send-message", "--chat-id", chat_id, "--content", content});
}

Result<std::string> LarkTools::CreateDoc(const Context& ctx, const std::string& title) const {
  return RunCommand(ctx, {"docx", "create", "--title", title});
}

Result<ToolList> LarkTools::GetTools() const {
  const LarkTools self = *this;
  ToolList tools;
  tools.push_back(textTool<SendMessageReq>("lark_send_message", kLarkSendDescription,
                                           [self](const Context& ctx, const SendMessageReq& r) {
                                             return self.SendMessage(ctx, r.chat_id, r.content);
                                           }));
  tools.push_back(textTool<CreateDocReq>(
      "lark_create_doc", kLarkCreateDocDescription,
      [self](const Context& ctx, const CreateDocReq& r) { return self.CreateDoc(ctx, r.title); }));
  // Goes straight to RunCommand, so the model chooses the subcommand as well as its flags, under
  // the same confinement as the other tools.
  tools.push_back(textTool<RawCommandReq>(
      "lark_raw_command", kLarkRawDescription,
      [self](const Context& ctx, const RawCommandReq& r) { return self.RunCommand(ctx, r.args); }));
  return tools;
}

Result<LarkTools> NewLarkTools(std::string bin_path) { return LarkTools(std::move(bin_path)); }

// ---- obsidian ----

Result<std::string> ObsidianTools::Run(const Context& ctx,
                                       const std::vector<std::string>& args) const {
  // The joined text serves only the failure message; the program receives args as separate
  // elements. The bare name leaves the lookup to process start, and the output begins on a new
  // line of the message.
  return runFor(ctx, "obsidian", args, fmt::format("obsidian {} 执行失败: ", text::Join(args, " ")),
                "\n输出: ");
}

Result<ToolList> ObsidianTools::GetTools() const {
  const ObsidianTools self = *this;
  ToolList tools;
  tools.push_back(textTool<ObsidianRunReq>(
      "obsidian", kObsidianDescription,
      [self](const Context& ctx, const ObsidianRunReq& r) { return self.Run(ctx, r.args); }));
  return tools;
}

}  // namespace vantrel::tools::cli
