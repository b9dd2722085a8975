/*
 * Makes a tool-calling chat model for Copilot and lists the models it offers. New first makes sure
 * a token can be had, then builds an openai::ChatClient and wraps it in ChatModel, which forwards
 * chat calls to that client inside agentkit's observer helpers. ListModels goes another way: it
 * fetches a token itself and sends one GET with the headers set by hand. Both get the token from
 * GetTokenManager and the host from BaseURL.
 */
#include "providers/copilot/copilot.h"

#include "platform/agentkit/callbacks.h"
#include "providers/copilot/headers.h"
#include "providers/openai/client.h"

namespace vantrel::providers::copilot {

namespace agentkit = platform::agentkit;
namespace http = platform::http;
using agentkit::ChatMessage;

namespace {

// The chat-completions client over the Copilot transport. Its errors go out
// as the client makes them, not converted to the bare API error record.
class ChatModel final : public agentkit::ToolChatModel {
 public:
  explicit ChatModel(std::shared_ptr<openai::ChatClient> cli) : cli_(std::move(cli)) {}

  // The client gets c, the context the helper hands in, rather than ctx, so anything the helper
  // puts into it reaches the client.
  Result<ChatMessage> Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                               const agentkit::ModelCallOptions& opts) override {
    return agentkit::ObserveGenerate(
        ctx, *this, input, opts, [&](const Context& c) { return cli_->Generate(c, input, opts); });
  }

  // The lambda holds input and opts by reference, so it must run before their owners let them go.
  Result<agentkit::ChatStream> Stream(const Context& ctx, const std::vector<ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts) override {
    return agentkit::ObserveStream(ctx, *this, input, opts,
                                   [&](const Context& c) { return cli_->Stream(c, input, opts); });
  }

  // This model keeps its own client: the one returned by cli_->WithTools goes into a new
  // ChatModel, and an error from it is passed on.
  Result<std::shared_ptr<agentkit::ToolChatModel>> WithTools(
      std::vector<agentkit::ToolInfo> tools) const override {
    ASSIGN_OR_RETURN(auto cli, cli_->WithTools(std::move(tools)));
    return std::shared_ptr<agentkit::ToolChatModel>(std::make_shared<ChatModel>(std::move(cli)));
  }

  std::string GetType() const override { return cli_->TypeName(); }
  bool IsCallbacksEnabled() const override { return true; }

 private:
  std::shared_ptr<openai::ChatClient> cli_;
};

}  // namespace

// Without a token this fails here, not at the first chat. Of cfg only Model is read, so a base URL
// or key set there has no effect.
Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  // The token itself is not kept: the transport asks for it on every request.
  TRY(GetTokenManager()->GetToken(ctx));
  openai::OpenAIChatSettings s;
  s.BaseURL = BaseURL();
  s.DefaultBaseURL = s.BaseURL;
  s.Model = cfg.Model;
  s.HTTPClient = NewHTTPClient();
  return std::shared_ptr<agentkit::ToolChatModel>(
      std::make_shared<ChatModel>(std::make_shared<openai::ChatClient>(std::move(s))));
}

Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config&) {
  auto token = GetTokenManager()->GetToken(ctx);
  if (!token) return FailWrap("获取 Copilot token 失败", std::move(token).error());
  http::Request req;
  req.url = BaseURL() + "/models";
  req.headers.Set("Authorization", "Bearer " + *token);
  SetEditorHeaders(req.headers);
  // Not through the Copilot transport: a listing is no chat request.
  auto reply = providers::NewHTTPClient().Do(ctx, std::move(req));
  if (!reply) return FailWrap("请求 copilot 模型列表失败", std::move(reply).error());
  if (reply->status_code != 200) {
    return Fail(fmt::format("copilot 模型列表返回状态 {}", reply->status_code));
  }
  auto parsed = ParseJSON(reply->body);
  if (!parsed) return Fail(std::move(parsed).error());
  auto bad = [](const char* what) {
    return Fail(fmt::format("copilot 模型列表无法解析: {}", what));
  };
  if (!parsed->is_object()) return bad("not a JSON object");
  std::vector<ModelInfo> out;
  auto data = parsed->find("data");
  if (data == parsed->end() || data->is_null()) return out;
  if (!data->is_array()) return bad("\"data\" is not a list");
  for (const auto& m : *data) {
    if (!m.is_object()) return bad("an entry of \"data\" is not an object");
    auto enabled = m.find("model_picker_enabled");
    // Only a boolean true lets an entry in: a missing flag, false or the string "true" skips it
    // without an error.
    if (enabled == m.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto id = m.find("id");
    // Unlike in ListOpenAIModels, an id that is no string doesn't fail the listing but gives an
    // empty ID.
    out.push_back(ModelInfo{id != m.end() && id->is_string() ? id->get<std::string>() : ""});
  }
  return out;
}

}  // namespace vantrel::providers::copilot
