/*
 * Wraps each tool of an MCP server as a tool an agent can invoke. GetTools lists the tools once
 * and builds one ServerTool per entry, all sharing the same client. A run parses the argument
 * text, sends the call and turns the answer back into JSON text; a failure on the way becomes a
 * failed outcome.
 */
#include "platform/mcp/adapter.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vantrel::platform::mcp {

namespace {

class ServerTool final : public agentkit::InvokableTool {
 public:
  ServerTool(std::shared_ptr<Client> client, const mcp::Tool& tool)
      : client_(std::move(client)), info_(std::make_shared<agentkit::ToolInfo>()) {
    info_->name = tool.name;
    info_->desc = tool.description;
    info_->params = tool.input_schema;
  }

  // Filled once in the constructor, so a later change on the server does not show here.
  Result<agentkit::Ptr<agentkit::ToolInfo>> Info(const Context&) override { return info_; }

  agentkit::ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                                  const agentkit::ToolOptions&) override {
    using Outcome = agentkit::ToolOutcome<std::string>;
    // Blank arguments go out as an empty object, since an empty string would not parse as JSON.
    ojson arguments = ojson::object();
    if (!text::TrimSpace(args).empty()) {
      auto parsed = ParseOrderedJSON(args);
      if (!parsed) {
        return Outcome::Err(Error::Wrap(
            fmt::format("invalid arguments for MCP tool {}", info_->name), parsed.error()));
      }
      arguments = std::move(*parsed);
    }
    auto res = client_->CallTool(ctx, info_->name, arguments);
    if (!res) {
      return Outcome::Err(
          Error::Wrap(fmt::format("failed to call MCP tool {}", info_->name), res.error()));
    }
    std::string out = ToJSON(res->raw);
    if (res->is_error) {
      // The message quotes the result's text parts, or the whole JSON when there are none; the
      // JSON goes along with the error either way.
      std::string detail = res->Text();
      return Outcome::Err(Error(fmt::format("MCP tool {} returned an error: {}", info_->name,
                                            detail.empty() ? out : detail)),
                          out);
    }
    return Outcome::Ok(std::move(out));
  }

 private:
  std::shared_ptr<Client> client_;
  agentkit::Ptr<agentkit::ToolInfo> info_;
};

}  // namespace

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools(const Context& ctx,
                                                            std::shared_ptr<Client> client) {
  ASSIGN_OR_RETURN(auto listed, client->ListAllTools(ctx));
  std::vector<agentkit::Ptr<agentkit::Tool>> out;
  out.reserve(listed.size());
  for (const auto& t : listed) out.push_back(std::make_shared<ServerTool>(client, t));
  return out;
}

}  // namespace vantrel::platform::mcp
