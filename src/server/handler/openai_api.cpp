// The OpenAI-compatible endpoint: the configured models under one local
// address and one set of keys. A completion request is forwarded, unchanged
// but for its model id, to the model's own service with that model's key and
// extra headers, and the reply is relayed as it arrives, never buffered whole.
#include "server/handler/openai_api.h"

#include <array>
#include <chrono>
#include <string>

#include "common/text.h"
#include "common/time.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/http/client.h"
#include "providers/copilot/copilot.h"
#include "providers/registry/registry.h"
#include "server/api/access.h"
#include "server/api/auth.h"

namespace vantrel::server::handler {

namespace {

namespace http = platform::http;

// Each upstream read of at most this many bytes is written and flushed
// before the next one.
constexpr size_t kRelayBuffer = 4096;
constexpr auto kProxyTimeout = std::chrono::seconds(300);

// Upstream reply headers that reach the client (canonical names).
constexpr std::array<const char*, 8> kAllowedHeaders = {
    "Content-Type",
    "X-Request-Id",
    "X-Ratelimit-Limit-Requests",
    "X-Ratelimit-Limit-Tokens",
    "X-Ratelimit-Remaining-Requests",
    "X-Ratelimit-Remaining-Tokens",
    "X-Ratelimit-Reset-Requests",
    "X-Ratelimit-Reset-Tokens",
};

bool allowedHeader(const std::string& name) {
  std::string canonical = http::CanonicalHeaderKey(name);
  for (const char* a : kAllowedHeaders) {
    if (canonical == a) return true;
  }
  return false;
}

void openAIError(engine::Ctx& c, int status, const char* type, std::string_view message) {
  ojson inner = ojson::object();
  inner["message"] = message;
  inner["type"] = type;
  c.JSON(status, ojson{{"error", std::move(inner)}});
}

// One client for every forwarded request, so connections to a service are
// reused. VANTREL_PROXY_URL (when it parses) carries every request; the
// overall limit covers the whole reply body.
const http::Client& proxyHTTPClient() {
  static const http::Client client(http::ClientOptions{.timeout = kProxyTimeout});
  return client;
}

}  // namespace

void APIKeyAuth(engine::Ctx& c) {
  config::Config cfg = config::Get();
  if (cfg.OpenAIAPI.APIKeys.empty()) {
    openAIError(c, 401, "invalid_api_key",
                "API key not configured, please set [[openai_api]].api_keys in config.toml");
    return c.Abort();
  }
  std::string header = c.Req().Header("Authorization");
  bool ok = false;
  if (text::StartsWith(header, "Bearer ")) {
    std::string_view given = std::string_view(header).substr(7);
    for (const std::string& key : cfg.OpenAIAPI.APIKeys) {
      if (api::ConstantTimeEqual(given, key)) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) {
    openAIError(c, 401, "invalid_api_key", "invalid API key");
    return c.Abort();
  }
}

void OpenAIModelsHandler(engine::Ctx& c) {
  config::Config cfg = config::Get();
  int64_t created = Time::Now().Unix();
  ojson data = ojson::array();
  for (const auto& m : cfg.Models) {
    ojson entry = ojson::object();
    entry["id"] = m.Name;
    entry["object"] = "model";
    entry["created"] = created;
    entry["owned_by"] = "vantrel";
    data.push_back(std::move(entry));
  }
  c.JSON(200, ojson{{"data", std::move(data)}, {"object", "list"}});
}

void OpenAIChatCompletionsHandler(engine::Ctx& c) {
  const engine::Request& in = c.Req();
  if (in.body_too_large || in.declared_too_large) {
    return openAIError(c, 400, "invalid_request_error", "failed to read request body");
  }
  std::optional<ojson> body(std::in_place);
  if (!c.BindOrderedJSON(*body) || !body->is_object()) {
    return openAIError(c, 400, "invalid_request_error", "invalid JSON");
  }
  std::string name;
  if (auto it = body->find("model"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return openAIError(c, 400, "invalid_request_error", "invalid JSON");
    name = it->get<std::string>();
  }
  if (name.empty()) return openAIError(c, 400, "invalid_request_error", "model is required");

  config::Config cfg = config::Get();
  auto model = cfg.ResolveModel(name);
  if (!model) {
    return openAIError(c, 404, "model_not_found",
                       fmt::format("model {} not found", text::Quote(name)));
  }
  std::string kind = model->Provider.empty()
                         ? providers::registry::Detect(model->BaseURL, model->Model)
                         : model->Provider;
  std::string base = model->BaseURL;
  const bool copilot = kind == "copilot";
  if (base.empty()) {
    base = copilot ? providers::copilot::BaseURL() : providers::registry::DefaultBaseURL(kind);
  }
  if (base.empty()) {
    return openAIError(c, 500, "server_error", "no base_url configured for model");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + "/chat/completions";

  (*body)["model"] = model->Model;
  http::Request req;
  req.method = "POST";
  req.url = target;
  req.body = ToJSON(*body);
  if (!http::CheckURL(target)) {
    return openAIError(c, 500, "server_error", "failed to create proxy request");
  }
  req.headers.Set("Content-Type", "application/json");
  // The Copilot client adds its token and headers itself; the model's key
  // and extra headers are not sent there.
  if (!copilot) {
    if (!model->APIKey.empty()) req.headers.Set("Authorization", "Bearer " + model->APIKey);
    if (auto extra = model->ParseExtraHeaders()) {
      for (const auto& [k, v] : *extra) req.headers.Set(k, v);
    }
  }

  // Bound to the request: a client that goes away cancels the upstream call.
  auto resp = copilot ? providers::copilot::NewHTTPClient().Send(c.Context(), std::move(req))
                      : proxyHTTPClient().Send(c.Context(), std::move(req));
  if (!resp) {
    log::Stderrf("[openai-proxy] upstream request failed: model={}, url={}, err={}", name, target,
                 resp.error().Message());
    return openAIError(c, 502, "upstream_error", "upstream request failed");
  }
  for (const auto& [k, v] : resp->Header().Entries()) {
    if (allowedHeader(k)) c.AddHeader(http::CanonicalHeaderKey(k), v);
  }
  engine::BodyStream& out = c.Stream(resp->StatusCode());
  std::array<char, kRelayBuffer> buf;
  while (true) {
    auto n = resp->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!out.Write(std::string_view(buf.data(), *n))) break;
  }
  resp->Close();
}

void RegisterOpenAIRoutes(engine::Engine& e) {
  auto v1 = e.Group("/v1", {APIKeyAuth});
  // A request may carry large attachments: up to the server's limit, on disk.
  v1.SetBodyLimit(api::kMaxBodyBytes);
  v1.SpoolBodyToFile();
  v1.GET("/models", OpenAIModelsHandler);
  v1.POST("/chat/completions", OpenAIChatCompletionsHandler);
}

}  // namespace vantrel::server::handler
