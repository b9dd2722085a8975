// The provider registry: turns one configured model into a chat model, lists
// a service's models, guesses the kind from the base URL and model name, and
// offers the providers of the web UI's picker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::registry {

// A provider kind, compared exactly.
using Type = std::string;
using Factory = std::function<Result<std::shared_ptr<platform::agentkit::ToolChatModel>>(
    const Context&, const Config&)>;
using ModelLister =
    std::function<Result<std::vector<ModelInfo>>(const Context&, const Config&)>;

struct ProviderInfo {
  std::string ID;
  std::string Name;
};
void to_json(json& j, const ProviderInfo& p);
void to_json(ojson& j, const ProviderInfo& p);

// Start-up registration only (the kinds are read without a lock); a later
// entry for a kind replaces an earlier one.
void Register(const Type& kind, Factory factory);
void RegisterModelLister(const Type& kind, ModelLister lister);

// Never fails; "openai" is the fall-back.
Type Detect(std::string_view base_url, std::string_view model);
// "" for a kind without a default.
std::string DefaultBaseURL(const Type& kind);
// Whether a chat model can be made for the kind (aliases included).
bool Known(const Type& kind);

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> NewChatModel(const Context& ctx,
                                                                        const Config& cfg);
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg);
// A fresh copy of the picker's list.
std::vector<ProviderInfo> ListProviders();

}  // namespace vantrel::providers::registry
