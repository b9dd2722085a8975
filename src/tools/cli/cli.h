// Wrappers of outside command-line programs: autocli (web sites through
// per-site adapters), lark-cli (Lark messages and documents) and obsidian
// (a notes vault). Each tool turns the model's arguments into one argument
// list, runs the program once without a shell and gives back its combined
// output as plain text; a failure carries that output in its text.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::cli {

namespace agentkit = vantrel::platform::agentkit;
using ToolList = std::vector<agentkit::Ptr<agentkit::Tool>>;

struct AutocliCommandReq {
  std::string site;
  std::string command;
  std::vector<std::string> args;
};
struct AutocliListReq {};
struct AutocliDoctorReq {};
struct SendMessageReq {
  std::string chat_id;
  std::string content;
};
struct CreateDocReq {
  std::string title;
};
struct RawCommandReq {
  std::vector<std::string> args;
};
struct ObsidianRunReq {
  std::vector<std::string> args;
};

// The program's output, standard output and standard error together as
// written. Fails (with the output kept in *output) when the program cannot
// start, exits non-zero or is killed; ending ctx kills it.
Result<std::string> RunProgram(const Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, std::string* output);

class AutocliTools {
 public:
  explicit AutocliTools(std::string bin_path) : binPath_(std::move(bin_path)) {}
  Result<std::string> RunCommand(const Context& ctx, const std::vector<std::string>& args) const;
  Result<std::string> Command(const Context& ctx, const std::string& site,
                              const std::string& command,
                              const std::vector<std::string>& args) const;
  Result<std::string> ListSites(const Context& ctx) const;
  Result<std::string> Doctor(const Context& ctx) const;
  Result<ToolList> GetTools() const;
  const std::string& binPath() const { return binPath_; }

 private:
  std::string binPath_;
};

class LarkTools {
 public:
  explicit LarkTools(std::string bin_path) : binPath_(std::move(bin_path)) {}
  Result<std::string> RunCommand(const Context& ctx, const std::vector<std::string>& args) const;
  Result<std::string> SendMessage(const Context& ctx, const std::string& chat_id,
                                  const std::string& content) const;
  Result<std::string> CreateDoc(const Context& ctx, const std::string& title) const;
  Result<ToolList> GetTools() const;
  const std::string& binPath() const { return binPath_; }

 private:
  std::string binPath_;
};

// Looks the program up as "obsidian" on every run.
class ObsidianTools {
 public:
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const;
  Result<ToolList> GetTools() const;
};

// The program path is found by the caller (the registry: the runtime
// folder first, then PATH); these never fail.
Result<AutocliTools> NewAutocliTools(std::string bin_path);
Result<LarkTools> NewLarkTools(std::string bin_path);

}  // namespace vantrel::tools::cli

namespace vantrel::platform::agentkit {

template <>
struct Params<tools::cli::AutocliCommandReq> {
  using R = tools::cli::AutocliCommandReq;
  static constexpr auto fields = std::tuple{
      Member(&R::site, "site", "网站名称（如 hackernews, bilibili, reddit 等）"),
      Member(&R::command, "command",
             "子命令（不同站点支持的命令不同，常用的有 hot/search/top 等）"),
      Member(&R::args, "args", "额外参数", kOmitEmpty),
  };
};
template <>
struct Params<tools::cli::AutocliListReq> {
  static constexpr auto fields = std::tuple{};
};
template <>
struct Params<tools::cli::AutocliDoctorReq> {
  static constexpr auto fields = std::tuple{};
};
template <>
struct Params<tools::cli::SendMessageReq> {
  using R = tools::cli::SendMessageReq;
  static constexpr auto fields = std::tuple{
      Member(&R::chat_id, "chat_id", "接收消息的群组 ID 或用户 ID"),
      Member(&R::content, "content", "消息内容 (JSON 字符串，例如 '{\"text\":\"内容\"}')"),
  };
};
template <>
struct Params<tools::cli::CreateDocReq> {
  using R = tools::cli::CreateDocReq;
  static constexpr auto fields = std::tuple{Member(&R::title, "title", "新文档的标题")};
};
template <>
struct Params<tools::cli::RawCommandReq> {
  using R = tools::cli::RawCommandReq;
  static constexpr auto fields =
      std::tuple{Member(&R::args, "args", "传递给 lark-cli 的原始参数列表")};
};
template <>
struct Params<tools::cli::ObsidianRunReq> {
  using R = tools::cli::ObsidianRunReq;
  static constexpr auto fields =
      std::tuple{Member(&R::args, "args",
                        "传递给 obsidian CLI 的参数列表，例如 [\"search\", \"query=meeting\"] 或 "
                        "[\"daily:append\", \"content=- [ ] task\"]")};
};

}  // namespace vantrel::platform::agentkit
