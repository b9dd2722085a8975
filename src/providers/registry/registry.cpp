/*
 * Keeps a process-wide table of provider kinds and builds chat models and model lists through it.
 * A call takes the configured kind, or guesses one from base URL and model name when none is set,
 * finds that kind's row, and hands a copy of the configuration to the row's factory or lister,
 * which does the provider's own work. The base URL is settled here, before that hand-over.
 * Registrations edit the same table the lookups read.
 */
#include "providers/registry/registry.h"

#include <vector>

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

// One row per provider kind. A kind without a name is an alias the picker
// leaves out; without a base URL its model finds its own endpoint; without a
// lister its service offers no list.
struct Kind {
  Type id;
  std::string name;
  std::string base_url;
  Factory factory;
  ModelLister lister;
};

// The picker lists the named rows in this order.
std::vector<Kind>& kinds() {
  // Built on the first call and kept for the life of the process; registrations change this one
  // copy.
  static std::vector<Kind> k = {
      {"openai", "OpenAI", endpoints::kOpenAI, openai::New, ListOpenAIModels},
      {"deepseek", "DeepSeek", endpoints::kDeepSeek, deepseek::New, ListOpenAIModels},
      {"claude", "Claude", "", claude::New, nullptr},
      {"gemini", "Gemini", "", gemini::New, nullptr},
      {"qwen", "通义千问", endpoints::kQwen, qwen::New, ListOpenAIModels},
      {"moonshot", "Moonshot (Kimi)", endpoints::kMoonshot, openai::New, ListOpenAIModels},
      {"ollama", "Ollama", endpoints::kOllama, ollama::New, ollama::ListModels},
      {"zhipu", "Zhipu (智谱清言)", endpoints::kZhipu, openai::New, ListOpenAIModels},
      {"baichuan", "Baichuan (百川智能)", endpoints::kBaichuan, openai::New, ListOpenAIModels},
      {"minimax", "MiniMax (稀宇科技)", endpoints::kMiniMax, openai::New, ListOpenAIModels},
      {"yi", "Yi (零一万物)", endpoints::kYi, openai::New, ListOpenAIModels},
      {"openai-compatible", "Ollama (本地/兼容接口)", endpoints::kOllama, openai::New,
       ListOpenAIModels},
      {"openrouter", "OpenRouter", endpoints::kOpenRouter, openrouter::New, ListOpenAIModels},
      {"ark", "火山方舟", endpoints::kArk, ark::New, ListOpenAIModels},
      {"copilot", "GitHub Copilot", "", copilot::New, copilot::ListModels},
      {"chatglm", "", endpoints::kZhipu, openai::New, ListOpenAIModels},
      {"google", "", "", gemini::New, nullptr},
      {"anthropic", "", "", claude::New, nullptr},
  };
  return k;
}

// The pointer leads into the table itself, so it holds only until a registration adds a row.
const Kind* findKind(const Type& id) {
  for (const Kind& k : kinds()) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

// The row of a kind the registration names, added without a name when new.
Kind& kindRow(const Type& id) {
  for (Kind& k : kinds()) {
    if (k.id == id) return k;
  }
  // Appending may move the rows to new storage, which ends the validity of pointers and references
  // taken earlier.
  return kinds().emplace_back(Kind{id, "", "", nullptr, nullptr});
}

// Works on a copy so that the caller's configuration keeps its own, possibly empty, BaseURL; the
// other fields pass through unchanged.
Config copyForCall(const Config& cfg, std::string base_url) {
  Config out = cfg;
  out.BaseURL = std::move(base_url);
  return out;
}

}  // namespace

void to_json(json& j, const ProviderInfo& p) { j = json{{"id", p.ID}, {"name", p.Name}}; }
void to_json(ojson& j, const ProviderInfo& p) { j = ojson{{"id", p.ID}, {"name", p.Name}}; }

void Register(const Type& kind, Factory factory) { kindRow(kind).factory = std::move(factory); }

void RegisterModelLister(const Type& kind, ModelLister lister) {
  kindRow(kind).lister = std::move(lister);
}

// The first hit wins, so the order of the tests decides when URL and model point to different
// kinds: an openrouter.ai URL with the model deepseek/deepseek-chat gives "deepseek", since that
// test runs before the openrouter one. Kinds without a test here, such as zhipu, come out as
// "openai".
Type Detect(std::string_view base_url, std::string_view model) {
  // The space keeps a needle from matching across the end of the URL and the start of the model
  // name.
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
  const Kind* k = findKind(kind);
  return k ? k->base_url : std::string();
}

bool Known(const Type& kind) {
  const Kind* k = findKind(kind);
  // A kind for which only a lister was registered has a row but no factory, hence the second
  // condition.
  return k != nullptr && k->factory != nullptr;
}

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> NewChatModel(const Context& ctx,
                                                                        const Config& cfg) {
  // A provider that is set gets no fall-back: "OpenAI" matches no row and fails below. An empty
  // one goes through Detect, whose results all have built-in rows.
  Type kind = cfg.Provider.empty() ? Detect(cfg.BaseURL, cfg.Model) : cfg.Provider;
  const Kind* k = findKind(kind);
  if (!k || !k->factory) return Fail(fmt::format("未知的模型提供者: {}", kind));
  // An empty base URL takes the kind's own endpoint, so a key never goes to
  // another service's default.
  std::string base = cfg.BaseURL.empty() ? k->base_url : cfg.BaseURL;
  return k->factory(ctx, copyForCall(cfg, std::move(base)));
}

// Resolves kind and base URL just as NewChatModel does, so both calls agree for one configuration.
// A kind without a lister, such as claude, fails before anything is sent.
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg) {
  Type kind = cfg.Provider.empty() ? Detect(cfg.BaseURL, cfg.Model) : cfg.Provider;
  const Kind* k = findKind(kind);
  if (!k || !k->lister) return Fail(fmt::format("提供者 {} 不支持模型列表查询", kind));
  std::string base = cfg.BaseURL.empty() ? k->base_url : cfg.BaseURL;
  return k->lister(ctx, copyForCall(cfg, std::move(base)));
}

std::vector<ProviderInfo> ListProviders() {
  std::vector<ProviderInfo> out;
  for (const Kind& k : kinds()) {
    // Of the built-in rows this drops chatglm, google and anthropic, which still work as
    // configured kinds.
    if (!k.name.empty()) out.push_back(ProviderInfo{k.id, k.name});
  }
  return out;
}

}  // namespace vantrel::providers::registry
