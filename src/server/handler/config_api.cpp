#include "server/handler/config_api.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/builder.h"
#include "agents/registry.h"
#include "channels/channels.h"
#include "common/text.h"
#include "lifecycle/services.h"
#include "log/log.h"
#include "providers/registry/registry.h"
#include "server/api/auth.h"
#include "server/api/mask.h"
#include "server/api/response.h"
#include "server/handler/agents_api.h"
#include "server/handler/ws.h"
#include "tools/mcp/mcp.h"
#include "tools/registry.h"
#include "turn/chat.h"

namespace vantrel::server::handler {

namespace {

using api::isMasked;
using api::kFixedMask;
using api::maskAPIKey;

void maskFixed(std::string& secret) {
  if (!secret.empty()) secret = kFixedMask;
}

// A sent value equal to the fixed mask (or matching `keep`) takes the stored one.
void keepIfFixedMask(std::string& sent, const std::string& stored) {
  if (sent == kFixedMask) sent = stored;
}

// Each sent entry equal to a stored key's mask is that key again; a masked
// entry that matches no stored key is dropped, so a mask is never saved as a key.
void restoreOpenAIKeys(config::List<std::string>& sent, const config::List<std::string>& stored) {
  if (sent.IsNull()) return;
  config::List<std::string> out = config::List<std::string>::Empty();
  for (const std::string& entry : sent) {
    const std::string* match = nullptr;
    for (const std::string& key : stored) {
      if (!key.empty() && maskAPIKey(key) == entry) {
        match = &key;
        break;
      }
    }
    if (match != nullptr) {
      out.push_back(*match);
    } else if (!isMasked(entry)) {
      out.push_back(entry);
    }
  }
  sent = std::move(out);
}

// The login password is stored hashed. The current password sent again (or
// the mask) keeps the stored form, so auth_changed stays false.
Status restorePassword(std::string& sent, const std::string& stored) {
  if (sent == kFixedMask || sent == stored) {
    sent = stored;
    return {};
  }
  if (sent.empty()) return {};
  if (!stored.empty() && api::VerifyPassword(stored, sent)) {
    sent = stored;
    return {};
  }
  auto hash = api::HashPassword(sent);
  if (!hash) return FailWrap("hash password", hash.error());
  sent = *hash;
  return {};
}

struct TemplateVar {
  const char* name;
  const char* description;
  const char* example;
};
constexpr TemplateVar kTemplateVars[] = {
    {"os_type", "操作系统类型", "windows"},
    {"os_arch", "系统架构", "amd64"},
    {"workspace_dir", "工作目录路径", "/path/to/workspace"},
};

bool requestText(const json& body, const char* key, std::string& out, std::string& err) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err =
        fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

constexpr auto kListModelsLimit = std::chrono::seconds(15);

std::string unknownProviderMessage(const config::ModelConfig& m) {
  std::string known;
  for (const auto& p : providers::registry::ListProviders()) {
    known += (known.empty() ? "" : ", ") + p.ID;
  }
  return fmt::format("模型 {} 的提供者 {} 不存在，请改为以下之一: {}", text::Quote(m.Name),
                     text::Quote(m.Provider), known);
}

}  // namespace

config::Config maskedConfig(const config::Config& cfg) {
  config::Config out = cfg;
  for (auto& m : out.Models) {
    m.HasAPIKey = !m.APIKey.empty();
    if (m.HasAPIKey) m.APIKey = maskAPIKey(m.APIKey);
  }
  out.Search.HasAPIKey = !out.Search.APIKey.empty();
  if (out.Search.HasAPIKey) out.Search.APIKey = maskAPIKey(out.Search.APIKey);
  for (auto& key : out.OpenAIAPI.APIKeys) {
    if (!key.empty()) key = maskAPIKey(key);
  }
  maskFixed(out.Server.Auth.Password);
  maskFixed(out.Server.Auth.Secret);
  maskFixed(out.Agents.SSHVisitor.Password);
  maskFixed(out.Channels.QQ.AppSecret);
  if (!out.Channels.Discord.Token.empty()) {
    out.Channels.Discord.Token = maskAPIKey(out.Channels.Discord.Token);
  }
  for (auto& s : out.Custom.MCPServers) {
    for (auto& [name, value] : s.Headers) {
      if (!value.empty()) value = maskAPIKey(value);
    }
  }
  return out;
}

Status restoreMCPHeaders(config::MCPServer& sent, const config::List<config::MCPServer>& stored) {
  const config::MCPServer* partner = nullptr;
  for (const auto& s : stored) {
    if (s.Name == sent.Name) partner = &s;  // the last of a name is the one the tools use
  }
  for (auto& [name, value] : sent.Headers) {
    if (!isMasked(value)) continue;
    if (partner != nullptr) {
      auto it = partner->Headers.find(name);
      if (it != partner->Headers.end()) {
        value = it->second;
        continue;
      }
    }
    // Saved, the mask would be sent as the value.
    return Fail(fmt::format(
        "MCP 服务「{}」的请求头 {} 是隐藏后的值，找不到已保存的原值，请重新填写", sent.Name, name));
  }
  return Ok();
}

namespace {

// The shape maskAPIKey gives: four or more stars, then at most four bytes.
bool looksLikeKeyMask(std::string_view key) {
  size_t stars = key.find_first_not_of('*');
  if (stars == std::string_view::npos) stars = key.size();
  return stars >= 4 && key.size() - stars <= 4;
}

}  // namespace

Status restoreModelAPIKeys(config::List<config::ModelConfig>& sent,
                           const config::List<config::ModelConfig>& stored) {
  for (size_t i = 0; i < sent.size(); ++i) {
    config::ModelConfig& m = sent[i];
    const std::string& lookup = m.OriginalName.empty() ? m.Name : m.OriginalName;
    const config::ModelConfig* partner = nullptr;
    for (const auto& s : stored) {
      if (s.Name == lookup) {
        partner = &s;
        break;
      }
    }
    if (partner == nullptr && i < stored.size() && stored[i].Provider == m.Provider &&
        stored[i].BaseURL == m.BaseURL) {
      partner = &stored[i];
    }
    if (partner != nullptr && (m.APIKey.empty() || (!partner->APIKey.empty() &&
                                                    m.APIKey == maskAPIKey(partner->APIKey)))) {
      m.APIKey = partner->APIKey;
    } else if (looksLikeKeyMask(m.APIKey)) {
      // A copied entry returns another model's mask: saved, it would be the key.
      return Fail(fmt::format(
          "the API key of model {} is masked and matches no saved model; enter the key again",
          text::Quote(m.Name)));
    }
  }
  return Ok();
}

void mergeSearchConfig(config::SearchConfig& sent, const config::SearchConfig& stored) {
  if (text::TrimSpace(sent.APIKey).empty() || isMasked(sent.APIKey)) sent.APIKey = stored.APIKey;
  if (text::TrimSpace(sent.BaseURL).empty()) sent.BaseURL = stored.BaseURL;
  if (sent.Count == 0) sent.Count = stored.Count;
  if (sent.Timeout == 0) sent.Timeout = stored.Timeout;
}

Status applySavedConfig() {
  // MCP clients first: the agents built next take their tools, so tools of
  // clients closed after the build would fail every call.
  tools::mcp::ApplyConfig(config::Get());
  Status registry = agents::ReloadRegistry();
  turn::ClearRunnerCache();
  // The channels restart on a task of their own; the reply does not wait.
  try {
    std::thread([] {
      try {
        channels::RestartChannels();
      } catch (const std::exception& e) {
        log::Printf("[config] RestartChannels panic: {}", e.what());
      } catch (...) {
        log::Printf("[config] RestartChannels panic: unknown exception");
      }
    }).detach();
  } catch (const std::exception& e) {
    log::Printf("[config] RestartChannels panic: {}", e.what());
  }
  // Long-term memory is switched as saved, or takes the new default model
  // with its layers read again.
  lifecycle::ApplyMemoryConfig(lifecycle::DefaultConfig(),
                               [] { return agents::common::NewChatModelForAgent(""); });
  BroadcastToAll(json{{"type", "agents_updated"}});
  return registry;
}

void GetConfigHandler(engine::Ctx& c) { api::OK(c, ojson(maskedConfig(config::Get()))); }

void UpdateConfigHandler(engine::Ctx& c) {
  json body;
  if (Status st = c.BindJSON(body); !st) {
    return api::Fail(c, 400, "invalid config: " + st.error().Message());
  }
  // The whole read-merge-save runs under the configuration's update lock,
  // so an agent bound by a template or wiki in between is never dropped.
  int fail_status = 400;
  bool auth_changed = false;
  std::vector<std::string> unread;
  Status saved = config::Update([&](config::Config& next) -> Status {
    // A section the body leaves out keeps what is stored; the unread
    // sections stay flagged, so Save never writes defaults over their rows.
    const config::Config stored = next;
    if (Status st = config::ReplaceSections(body, next); !st) {
      return Fail("invalid config: " + st.error().Message());
    }
    // A server no load could connect is refused here, not at its first use.
    if (body.contains("custom")) {
      for (auto& s : next.Custom.MCPServers) {
        if (Status st = tools::mcp::CheckTransport(s); !st) {
          return Fail("invalid config: " + st.error().Message());
        }
        TRY(restoreMCPHeaders(s, stored.Custom.MCPServers));
        TRY(tools::mcp::CheckHeaders(s));
      }
    }
    bool models_sent = body.contains("models") && !body["models"].is_null();
    if (models_sent) {
      log::Infof("[config] saving {} models", next.Models.size());
    } else {
      log::Infof("[config] models kept as stored ({})", next.Models.size());
    }

    if (models_sent) {
      std::vector<std::string> seen;
      for (const auto& m : next.Models) {
        if (m.Name.empty()) continue;
        if (std::find(seen.begin(), seen.end(), m.Name) != seen.end()) {
          return Fail("duplicate model name: " + m.Name);
        }
        seen.push_back(m.Name);
      }
      // Saved, a provider no kind answers to fails only at the model's first
      // use, and then under the name of whichever agent uses it.
      for (const auto& m : next.Models) {
        if (!m.Provider.empty() && !providers::registry::Known(m.Provider)) {
          return Fail(unknownProviderMessage(m));
        }
      }
    }
    TRY(restoreModelAPIKeys(next.Models, stored.Models));
    // The exchange-only keys are never stored.
    for (auto& m : next.Models) {
      m.HasAPIKey = false;
      m.OriginalName.clear();
    }
    mergeSearchConfig(next.Search, stored.Search);
    next.Search.HasAPIKey = false;
    restoreOpenAIKeys(next.OpenAIAPI.APIKeys, stored.OpenAIAPI.APIKeys);

    auto& auth = next.Server.Auth;
    const auto& old_auth = stored.Server.Auth;
    if (Status st = restorePassword(auth.Password, old_auth.Password); !st) {
      fail_status = 500;
      return Fail("failed to save config: " + st.error().Message());
    }
    if (auth.Secret.empty()) auth.Secret = old_auth.Secret;
    keepIfFixedMask(auth.Secret, old_auth.Secret);
    keepIfFixedMask(next.Agents.SSHVisitor.Password, stored.Agents.SSHVisitor.Password);
    keepIfFixedMask(next.Channels.QQ.AppSecret, stored.Channels.QQ.AppSecret);
    if (isMasked(next.Channels.Discord.Token)) {
      next.Channels.Discord.Token = stored.Channels.Discord.Token;
    }
    auth_changed = auth.Username != old_auth.Username || auth.Password != old_auth.Password ||
                   auth.Secret != old_auth.Secret || auth.Enabled != old_auth.Enabled;
    unread = next.UnreadSections;
    fail_status = 500;  // what fails from here on is the save itself
    return {};
  });
  if (!saved) {
    if (fail_status == 500) {
      log::Infof("[config] save failed: {}", saved.error());
      std::string msg = saved.error().Message();
      if (msg.rfind("failed to save config: ", 0) != 0) msg = "failed to save config: " + msg;
      return api::Fail(c, 500, msg);
    }
    return api::Fail(c, 400, saved.error().Message());
  }
  log::Infof("[config] saved successfully");

  Status registry = applySavedConfig();
  ojson data = ojson::object();
  data["auth_changed"] = auth_changed;
  std::vector<std::string> warnings;
  if (!registry) {
    log::Infof("[config] ReloadRegistry errors: {}", registry.error());
    warnings.push_back("配置已保存，但部分自定义智能体初始化失败: " + registry.error().Message());
  }
  if (!unread.empty()) {
    std::string names;
    for (const auto& s : unread) names += (names.empty() ? "" : ", ") + s;
    log::Infof("[config] unreadable sections kept as stored: {}", names);
    warnings.push_back("配置已保存，但以下配置段读取失败，已保留原有内容: " + names);
  }
  if (!warnings.empty()) {
    std::string text;
    for (const auto& w : warnings) text += (text.empty() ? "" : "；") + w;
    data["warning"] = text;
  }
  api::OK(c, std::move(data));
}

void GetToolNamesHandler(engine::Ctx& c) {
  ojson list = ojson::array();
  for (const auto& st : tools::ProbeToolStatus()) {
    ojson item = ojson::object();
    item["name"] = st.name;
    item["available"] = st.available;
    jsonw::PutOmitEmpty(item, "reason", st.reason);
    list.push_back(std::move(item));
  }
  api::OK(c, std::move(list));
}

void GetTemplateVarsHandler(engine::Ctx& c) {
  ojson list = ojson::array();
  for (const auto& v : kTemplateVars) {
    list.push_back(ojson{{"name", v.name}, {"description", v.description}, {"example", v.example}});
  }
  api::OK(c, std::move(list));
}

void GetProvidersHandler(engine::Ctx& c) {
  ojson list = ojson::array();
  for (const auto& p : providers::registry::ListProviders()) list.push_back(ojson(p));
  api::OK(c, std::move(list));
}

namespace {

// The body as one JSON object; else the 400 reply is sent and false comes back.
bool bindRequestObject(engine::Ctx& c, json& body) {
  if (Status st = c.BindJSON(body); !st) {
    api::Fail(c, 400, "参数错误: " + st.error().Message());
    return false;
  }
  if (!body.is_object()) {
    api::Fail(c, 400,
              fmt::format("参数错误: json: cannot unmarshal {} into request", body.type_name()));
    return false;
  }
  return true;
}

}  // namespace

void GetProviderModelsHandler(engine::Ctx& c) {
  json body;
  if (!bindRequestObject(c, body)) return;
  providers::Config req;
  std::string err;
  if (!requestText(body, "provider", req.Provider, err) ||
      !requestText(body, "base_url", req.BaseURL, err) ||
      !requestText(body, "api_key", req.APIKey, err)) {
    return api::Fail(c, 400, "参数错误: " + err);
  }
  if (req.Provider.empty()) return api::Fail(c, 400, "provider 不能为空");
  if (req.APIKey.empty() && !req.BaseURL.empty()) {
    // The UI sends a stored model's key back empty: take it from the model
    // of that base URL.
    for (const auto& m : config::Get().Models) {
      if (m.BaseURL == req.BaseURL && !m.APIKey.empty()) {
        req.APIKey = m.APIKey;
        break;
      }
    }
  }
  auto [ctx, cancel] = WithTimeout(c.Context(), kListModelsLimit);
  auto models = providers::registry::ListModels(ctx, req);
  cancel();
  if (!models) return api::Fail(c, 400, models.error().Message());
  ojson list = ojson::array();
  for (const auto& m : *models) list.push_back(ojson(m));
  api::OK(c, std::move(list));
}

void ListMCPToolsHandler(engine::Ctx& c) {
  json body;
  if (!bindRequestObject(c, body)) return;
  config::MCPServer s;
  if (Status st = config::FromJSON(body, s); !st) {
    return api::Fail(c, 400, "参数错误: " + st.error().Message());
  }
  if (Status st = tools::mcp::CheckTransport(s); !st) {
    return api::Fail(c, 400, "参数错误: " + st.error().Message());
  }
  if (Status st = restoreMCPHeaders(s, config::Get().Custom.MCPServers); !st) {
    return api::Fail(c, 400, st.error().Message());
  }
  if (Status st = tools::mcp::CheckHeaders(s); !st) {
    return api::Fail(c, 400, st.error().Message());
  }
  auto tools = tools::mcp::ListServerTools(c.Context(), s);
  if (!tools) return api::Fail(c, 400, "连接 MCP 服务失败: " + tools.error().Message());
  ojson list = ojson::array();
  for (const auto& t : *tools) {
    list.push_back(ojson{{"name", t.name}, {"description", t.description}});
  }
  api::OK(c, std::move(list));
}

void RegisterConfigRoutes(engine::Engine& e) {
  auto v = e.Group("/api/vantrel");
  v.GET("/agents", GetAgentsHandler);
  v.GET("/schedules", GetScheduleTasksHandler);
  v.POST("/schedules", AddScheduleTaskHandler);
  v.POST("/schedules/:id/cancel", CancelScheduleTaskHandler);
  v.GET("/schedules/:id/result", GetTaskResultHandler);
  v.GET("/schedules/:id/history", GetTaskHistoryHandler);
  v.GET("/schedules/:id/history/:filename", GetTaskHistoryFileHandler);
  v.GET("/config", GetConfigHandler);
  v.PUT("/config", UpdateConfigHandler);
  v.GET("/config/tools", GetToolNamesHandler);
  v.GET("/config/template-vars", GetTemplateVarsHandler);
  v.POST("/config/mcp/tools", ListMCPToolsHandler);
  v.GET("/providers", GetProvidersHandler);
  v.POST("/providers/models", GetProviderModelsHandler);
}

}  // namespace vantrel::server::handler
