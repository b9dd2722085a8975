/*
 * Wraps a ChatClient as the framework's chat model. AdapterSettings turns a Config into client
 * settings, NewChatModel checks them and builds client and model, and NewToolChatModel returns the
 * result under the interface type. Generate and Stream pass the call to the client inside the
 * framework's observers and reduce a failure to its API error record on the way out.
 */
#include "providers/openai/chat_model.h"

#include "platform/agentkit/callbacks.h"

namespace vantrel::providers::openai {

using agentkit::ChatMessage;

Error ConvOrigAPIError(Error err) {
  // Goes from the outermost error inwards and stops at the first API error; kinds are told apart
  // by address, so texts play no part.
  for (const Error* e = &err; e; e = e->Cause()) {
    if (e->Kind() == &kAPIError) return Error(kAPIError, e->Message());
  }
  return err;
}

Status ChatModel::BindForcedTools(std::vector<agentkit::ToolInfo> tools) {
  // Changes the client held in cli_, so another holder of that client gets the tools too;
  // WithTools is the way to leave this model as it was.
  return cli_->BindForcedTools(std::move(tools));
}

Status ChatModel::BindTools(std::vector<agentkit::ToolInfo> tools) {
  return cli_->BindTools(std::move(tools));
}

Result<ChatMessage> ChatModel::Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                                        const agentkit::ModelCallOptions& opts) {
  return agentkit::ObserveGenerate(ctx, *this, input, opts,
                                   [&](const Context& c) -> Result<ChatMessage> {
                                     auto r = cli_->Generate(c, input, opts);
                                     // Converted inside the observed call, so the observer is
                                     // given the same error as the caller.
                                     if (!r) return Fail(ConvOrigAPIError(std::move(r).error()));
                                     return r;
                                   });
}

Result<agentkit::ChatStream> ChatModel::Stream(const Context& ctx,
                                               const std::vector<ChatMessage>& input,
                                               const agentkit::ModelCallOptions& opts) {
  return agentkit::ObserveStream(ctx, *this, input, opts,
                                 [&](const Context& c) -> Result<agentkit::ChatStream> {
                                   auto r = cli_->Stream(c, input, opts);
                                   // Covers a stream that fails to open. An error met later, while
                                   // reading, does not pass through here.
                                   if (!r) return Fail(ConvOrigAPIError(std::move(r).error()));
                                   return r;
                                 });
}

Result<std::shared_ptr<agentkit::ToolChatModel>> ChatModel::WithTools(
    std::vector<agentkit::ToolInfo> tools) const {
  ASSIGN_OR_RETURN(auto cli, cli_->WithTools(std::move(tools)));
  return std::shared_ptr<agentkit::ToolChatModel>(std::make_shared<ChatModel>(std::move(cli)));
}

Result<std::shared_ptr<ChatModel>> NewChatModel(const Context&, OpenAIChatSettings settings) {
  // Looks at BaseURL alone: a DefaultBaseURL does not satisfy an Azure endpoint.
  if (settings.ByAzure && settings.BaseURL.empty()) {
    return Fail(kInvalidArgument, "an Azure endpoint needs a base URL");
  }
  return std::make_shared<ChatModel>(std::make_shared<ChatClient>(std::move(settings)));
}

OpenAIChatSettings AdapterSettings(const Config& cfg, std::string type_name, std::string default_base_url) {
  OpenAIChatSettings s;
  s.TypeName = std::move(type_name);
  s.DefaultBaseURL = std::move(default_base_url);
  s.APIKey = cfg.APIKey;
  s.BaseURL = cfg.BaseURL;
  s.Model = cfg.Model;
  s.HTTPClient = HTTPClientWithHeaders(cfg.ExtraHeaders);
  return s;
}

Result<std::shared_ptr<agentkit::ToolChatModel>> NewToolChatModel(const Context& ctx,
                                                                 OpenAIChatSettings settings) {
  ASSIGN_OR_RETURN(auto m, NewChatModel(ctx, std::move(settings)));
  return std::shared_ptr<agentkit::ToolChatModel>(std::move(m));
}

Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  // Default settings lend their name and address, so this path shares AdapterSettings with the
  // service adapters.
  OpenAIChatSettings defaults;
  return NewToolChatModel(ctx, AdapterSettings(cfg, defaults.TypeName, defaults.DefaultBaseURL));
}

}  // namespace vantrel::providers::openai
