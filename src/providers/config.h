// What every model provider shares: the provider configuration handed to a
// chat-model factory or lister, one listed model, the service endpoints, the
// HTTP client set-up and the OpenAI-style model listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::providers {

struct Config {
  std::string Provider;  // empty: the registry detects the kind
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  // Per-request limit; zero means none given. Only the DeepSeek model reads
  // it; the others rely on the shared client's overall limit.
  std::chrono::nanoseconds Timeout{0};
  std::optional<std::map<std::string, std::string>> ExtraHeaders;
  // The entry's maximum of reply tokens; zero means none given. Only the
  // Anthropic model reads it, whose API requires a value.
  int64_t MaxTokens = 0;
};

struct ModelInfo {
  std::string ID;
};
void to_json(json& j, const ModelInfo& m);
void to_json(ojson& j, const ModelInfo& m);

// The public endpoints of the services (https unless noted).
namespace endpoints {
inline constexpr const char* kOpenAI = "https://api.openai.com/v1";
inline constexpr const char* kDeepSeek = "https://api.deepseek.com";
inline constexpr const char* kAnthropic = "https://api.anthropic.com";
inline constexpr const char* kOllama = "http://localhost:11434/v1";
inline constexpr const char* kArk = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr const char* kArkDomain = "volces.com";
inline constexpr const char* kQwen = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr const char* kMoonshot = "https://api.moonshot.cn/v1";
inline constexpr const char* kOpenRouter = "https://openrouter.ai/api/v1";
inline constexpr const char* kZhipu = "https://open.bigmodel.cn/api/paas/v4";
inline constexpr const char* kBaichuan = "https://api.baichuan-ai.com/v1";
inline constexpr const char* kMiniMax = "https://api.minimax.chat/v1";
inline constexpr const char* kYi = "https://api.lingyiwanwu.com/v1";
inline constexpr const char* kGeminiHost = "generativelanguage.googleapis.com";
// The Gemini Developer API's chat-completions protocol.
inline constexpr const char* kGeminiOpenAI =
    "https://generativelanguage.googleapis.com/v1beta/openai";
// Copilot: the GitHub API root (token exchange) and the chat API base.
inline constexpr const char* kGitHubAPI = "https://api.github.com";
inline constexpr const char* kCopilotAPI = "https://api.githubcopilot.com";
// The Copilot hosts in use; tests point them at loopback servers (empty:
// back to the defaults).
std::string GitHubAPI();
std::string CopilotAPI();
void SetCopilotEndpointsForTest(std::string github_api, std::string copilot_api);
}  // namespace endpoints

// A new client on every call: proxy from the environment, 600 s overall limit.
platform::http::Client NewHTTPClient();
// NewHTTPClient that also sets the headers on every request (canonical names,
// replacing the request's own values); a plain client for none.
platform::http::Client HTTPClientWithHeaders(
    const std::optional<std::map<std::string, std::string>>& headers);

// One count of a reply's usage record, obj[key]: 0 when obj is no object or
// the field is absent, null, no number or out of range, so a service's odd
// usage never fails the reply.
int64_t UsageCount(const json& obj, const char* key);
int64_t UsageCount(const ojson& obj, const char* key);

// GET <base URL>/models of an OpenAI-style service.
Result<std::vector<ModelInfo>> ListOpenAIModels(const Context& ctx, const Config& cfg);

}  // namespace vantrel::providers
