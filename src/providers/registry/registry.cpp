#include "providers/registry/registry.h"

#include <map>

#include "common/text.h"
#include "providers/ark/ark.h"
#include "providers/claude/chat_model.h"
#include "providers/copilot/copilot.h"
#include "providers/deepseek/chat_model.h"
#include "providers/gemini/gemini.h"
#include "providers/ollama/ollama.h"
#include "providers/openai/chat_model.h"
#include "providers/openrouter/openrouter.h"
#include "providers/qwen/qwen.h"

namespace vantrel::providers::registry {

namespace {

struct Tables {
  std::map<Type, std::string> default_base_urls;
  std::map<Type, Factory> factories;
  std::map<Type, ModelLister> listers;

  Tables() {
    default_base_urls = {
        {"openai", endpoints::kOpenAI},         {"deepseek", endpoints::kDeepSeek},
        {"ollama", endpoints::kOllama},         {"ark", endpoints::kArk},
        {"qwen", endpoints::kQwen},             {"moonshot", endpoints::kMoonshot},
        {"openrouter", endpoints::kOpenRouter}, {"zhipu", endpoints::kZhipu},
        {"chatglm", endpoints::kZhipu},         {"baichuan", endpoints::kBaichuan},
        {"minimax", endpoints::kMiniMax},       {"yi", endpoints::kYi},
        {"openai-compatible", endpoints::kOllama},
    };
    factories = {
        {"openai", openai::New},       {"ollama", ollama::New},
        {"ark", ark::New},             {"gemini", gemini::New},
        {"qwen", qwen::New},           {"moonshot", openai::New},
        {"openrouter", openrouter::New}, {"zhipu", openai::New},
        {"chatglm", openai::New},      {"baichuan", openai::New},
        {"minimax", openai::New},      {"yi", openai::New},
        {"openai-compatible", openai::New}, {"google", gemini::New},
        // No lister and no default base URL: the model finds its own.
        {"claude", claude::New},       {"anthropic", claude::New},
    };
    factories["deepseek"] = deepseek::New;
    factories["copilot"] = copilot::New;
    for (const char* kind : {"openai", "ollama", "ark", "qwen", "moonshot", "openrouter", "zhipu",
                             "chatglm", "baichuan", "minimax", "yi", "openai-compatible"}) {
      listers[kind] = ListOpenAIModels;
    }
    listers["ollama"] = ollama::ListModels;
    listers["deepseek"] = ListOpenAIModels;
    listers["copilot"] = copilot::ListModels;
  }
};

Tables& tables() {
  static Tables t;
  return t;
}

const std::vector<ProviderInfo>& catalog() {
  static const std::vector<ProviderInfo> c = {
      {"openai", "OpenAI"},
      {"deepseek", "DeepSeek"},
      {"claude", "Claude"},
      {"gemini", "Gemini"},
      {"qwen", "通义千问"},
      {"moonshot", "Moonshot (Kimi)"},
      {"ollama", "Ollama"},
      {"zhipu", "Zhipu (智谱清言)"},
      {"baichuan", "Baichuan (百川智能)"},
      {"minimax", "MiniMax (稀宇科技)"},
      {"yi", "Yi (零一万物)"},
      {"openai-compatible", "Ollama (本地/兼容接口)"},
      {"openrouter", "OpenRouter"},
      {"ark", "火山方舟"},
      {"copilot", "GitHub Copilot"},
  };
  return c;
}

Config copyForCall(const Config& cfg, std::string base_url) {
  Config out;
  out.APIKey = cfg.APIKey;
  out.BaseURL = std::move(base_url);
  out.Model = cfg.Model;
  out.Timeout = cfg.Timeout;
  out.ExtraHeaders = cfg.ExtraHeaders;
  out.MaxTokens = cfg.MaxTokens;
  return out;
}

}  // namespace

void to_json(json& j, const ProviderInfo& p) { j = json{{"id", p.ID}, {"name", p.Name}}; }
void to_json(ojson& j, const ProviderInfo& p) { j = ojson{{"id", p.ID}, {"name", p.Name}}; }

void Register(const Type& kind, Factory factory) { tables().factories[kind] = std::move(factory); }

void RegisterModelLister(const Type& kind, ModelLister lister) {
  tables().listers[kind] = std::move(lister);
}

Type Detect(std::string_view base_url, std::string_view model) {
  std::string s = text::ToLower(std::string(base_url) + " " + std::string(model));
  auto has = [&](std::string_view needle) { return text::Contains(s, needle); };
  if (has("deepseek")) return "deepseek";
  if (has("anthropic") || has("claude")) return "claude";
  if (has("ollama") || has("11434")) return "ollama";
  if (has(endpoints::kArkDomain) || has("volcengine")) return "ark";
  if (has(endpoints::kGeminiHost) || has("gemini")) return "gemini";
  if (has("dashscope") || has("qwen")) return "qwen";
  if (has("moonshot") || has("kimi")) return "moonshot";
  if (has("openrouter")) return "openrouter";
  if (has("copilot")) return "copilot";
  return "openai";
}

std::string DefaultBaseURL(const Type& kind) {
  const auto& t = tables().default_base_urls;
  auto it = t.find(kind);
  return it == t.end() ? std::string() : it->second;
}

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> NewChatModel(const Context& ctx,
                                                                        const Config& cfg) {
  Type kind = cfg.Provider.empty() ? Detect(cfg.BaseURL, cfg.Model) : cfg.Provider;
  const auto& f = tables().factories;
  auto it = f.find(kind);
  if (it == f.end()) return Fail(fmt::format("未知的模型提供者: {}", kind));
  // An empty base URL takes the kind's own endpoint, so a key never goes to
  // another service's default.
  std::string base = cfg.BaseURL.empty() ? DefaultBaseURL(kind) : cfg.BaseURL;
  return it->second(ctx, copyForCall(cfg, std::move(base)));
}

Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg) {
  Type kind = cfg.Provider.empty() ? Detect(cfg.BaseURL, cfg.Model) : cfg.Provider;
  const auto& l = tables().listers;
  auto it = l.find(kind);
  if (it == l.end()) return Fail(fmt::format("提供者 {} 不支持模型列表查询", kind));
  std::string base = cfg.BaseURL.empty() ? DefaultBaseURL(kind) : cfg.BaseURL;
  return it->second(ctx, copyForCall(cfg, std::move(base)));
}

std::vector<ProviderInfo> ListProviders() { return catalog(); }

}  // namespace vantrel::providers::registry
