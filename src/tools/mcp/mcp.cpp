#include "tools/mcp/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/http/client.h"
#include "platform/mcp/adapter.h"
#include "platform/mcp/client.h"

namespace vantrel::tools::mcp {

namespace pmcp = vantrel::platform::mcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kInitializeTimeout = 10s;
// Listing a server's tools has a bound too, so that a server that never
// answers can't hold the one load (and every caller waiting on it) forever.
constexpr auto kListToolsTimeout = 60s;

struct MCPClient {
  std::string name;
  std::string desc;
  std::shared_ptr<pmcp::Client> client;
};

// One successful load: the groups and the clients behind them.
struct Loaded {
  DictToolGroup groups;
  std::vector<std::shared_ptr<pmcp::Client>> clients;
  std::string settings;  // the servers' settings it was loaded with
};

std::string settingsOf(const config::Config& cfg) { return ojson(cfg.Custom.MCPServers).dump(); }

std::mutex cache_mu;                  // guards cache and generation
std::shared_ptr<const Loaded> cache;  // absent until a load succeeds
uint64_t generation = 0;              // bumped by every ClearCache
std::mutex load_mu;                   // one load at a time

void closeAll(const std::vector<MCPClient>& clients) {
  for (const auto& c : clients) c.client->Close();
}

Result<std::unique_ptr<pmcp::Transport>> newTransport(const config::MCPServer& s) {
  if (s.TransportType == "sse" || s.TransportType == "http") {
    if (auto st = platform::http::CheckURL(s.URL); !st) return Fail(st.error());
    return s.TransportType == "sse" ? pmcp::NewSSETransport(s.URL, s.Headers)
                                    : pmcp::NewStreamableHTTPTransport(s.URL, s.Headers);
  }
  if (s.Command.empty()) return Fail(Error("no command given"));
  std::string name = s.Name;
  return pmcp::NewStdioTransport({.command = s.Command,
                                  .args = {s.Args.begin(), s.Args.end()},
                                  .env = {s.EnvVars.begin(), s.EnvVars.end()},
                                  .stderr_line = [name](std::string_view line) {
                                    log::Stderrf("MCP server {} stderr: {}", name, line);
                                  }});
}

// One server's client, started and past the handshake; the handshake is
// bounded by parent and kInitializeTimeout, whichever ends first.
Result<MCPClient> connect(const Context& parent, const config::MCPServer& s) {
  log::Stderrf("Connecting to MCP server: {}", s.Name);
  TRY(CheckTransport(s));
  auto transport = newTransport(s);
  if (!transport) {
    return Fail(Error::WrapAs(
        fmt::format("failed to create MCP client for {}: {}", s.Name, transport.error()),
        transport.error()));
  }
  auto client = std::make_shared<pmcp::Client>(std::move(*transport));
  if (auto st = client->Start(parent); !st) {
    client->Close();
    return Fail(Error::WrapAs(
        fmt::format("failed to start MCP client for {}: {}", s.Name, st.error()), st.error()));
  }
  // Before the handshake: a server may notify the moment it is initialized.
  std::string name = s.Name;
  client->OnNotification([name](const pmcp::Notification& n) {
    log::Stderrf("Received notification from MCP server {}: {}", name, pmcp::FormatNotification(n));
  });
  auto [init_ctx, cancel] = WithTimeout(parent, kInitializeTimeout);
  auto init = client->Initialize(
      init_ctx, pmcp::InitializeRequest{.protocol_version = pmcp::kLatestProtocolVersion,
                                        .client_info = {"vantrel", "1.0.0"}});
  cancel();
  if (!init) {
    client->Close();
    return Fail(Error::WrapAs(
        fmt::format("failed to initialize MCP client for {}: {}", s.Name, init.error()),
        init.error()));
  }
  log::Stderrf("Initialized MCP client for {}", s.Name);
  return MCPClient{s.Name, init->instructions.empty() ? s.Desc : init->instructions, client};
}

Result<std::vector<MCPClient>> setupMCPClients(const Context& ctx, const config::Config& cfg) {
  std::vector<MCPClient> out;
  for (const auto& s : cfg.Custom.MCPServers) {
    if (!s.Enabled) {
      log::Stderrf("Skipping disabled MCP server: {}", s.Name);
      continue;
    }
    auto c = connect(ctx, s);
    if (!c) {
      // Clients started before a failing server are never handed out.
      closeAll(out);
      return Fail(std::move(c).error());
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::shared_ptr<const Loaded>> getAllMCPTools() {
  // The configuration is read once: the settings kept are those connected.
  const config::Config cfg = config::Get();
  ASSIGN_OR_RETURN(auto clients, setupMCPClients(Context::Background(), cfg));
  auto loaded = std::make_shared<Loaded>();
  loaded->settings = settingsOf(cfg);
  std::map<std::string, std::shared_ptr<pmcp::Client>> owners;
  for (const auto& c : clients) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kListToolsTimeout);
    auto tools = pmcp::GetTools(ctx, c.client);
    cancel();
    if (!tools) {
      closeAll(clients);
      return Fail(Error::WrapAs(
          fmt::format("failed to get tools from MCP server {}: {}", c.name, tools.error()),
          tools.error()));
    }
    // A later entry of the same name replaces an earlier one, whose client
    // then has no users and closes when this load returns.
    loaded->groups[c.name] = ToolGroup{c.name, c.desc, std::move(*tools)};
    owners[c.name] = c.client;
  }
  for (auto& [name, client] : owners) loaded->clients.push_back(std::move(client));
  return std::shared_ptr<const Loaded>(std::move(loaded));
}

// The cache, loading it when absent; concurrent callers share one load.
Result<std::shared_ptr<const Loaded>> loadedCache() {
  {
    std::lock_guard lock(cache_mu);
    if (cache) return cache;
  }
  std::lock_guard load(load_mu);
  uint64_t gen;
  {
    std::lock_guard lock(cache_mu);
    if (cache) return cache;
    gen = generation;
  }
  ASSIGN_OR_RETURN(auto loaded, getAllMCPTools());
  std::lock_guard lock(cache_mu);
  if (generation == gen) {
    cache = loaded;
  }
  // Otherwise the configuration changed during the load: this caller gets
  // what it asked for, uncached (its clients close with its last tool), and
  // the next use loads the new configuration.
  return loaded;
}

}  // namespace

Result<ToolList> GetToolsByName(const std::string& server) {
  ASSIGN_OR_RETURN(auto loaded, loadedCache());
  auto it = loaded->groups.find(server);
  if (it == loaded->groups.end()) {
    return Fail(kNotFound, fmt::format("MCP tool {} not found", server));
  }
  return it->second.tools;
}

Result<DictToolGroup> GetAllToolGroups() {
  ASSIGN_OR_RETURN(auto loaded, loadedCache());
  return loaded->groups;
}

void ClearCache() {
  std::shared_ptr<const Loaded> old;
  {
    std::lock_guard lock(cache_mu);
    old = std::move(cache);
    cache.reset();
    ++generation;
  }
  if (!old) return;
  for (const auto& c : old->clients) c->CloseWhenIdle();
}

void ApplyConfig(const config::Config& cfg) {
  {
    std::lock_guard lock(cache_mu);
    if (cache && cache->settings == settingsOf(cfg)) return;
  }
  ClearCache();
}

Result<std::vector<ToolInfo>> ListServerTools(const Context& ctx, const config::MCPServer& s) {
  auto [bounded, cancel] =
      s.Timeout > 0 ? WithTimeout(ctx, std::chrono::seconds(s.Timeout)) : WithCancel(ctx);
  auto c = connect(bounded, s);
  if (!c) {
    cancel();
    return Fail(std::move(c).error());
  }
  auto [list_ctx, cancel_list] = WithTimeout(bounded, kListToolsTimeout);
  auto tools = c->client->ListAllTools(list_ctx);
  cancel_list();
  c->client->Close();
  cancel();
  if (!tools) {
    return Fail(Error::WrapAs(
        fmt::format("failed to get tools from MCP server {}: {}", s.Name, tools.error()),
        tools.error()));
  }
  std::vector<ToolInfo> out;
  for (auto& t : *tools) out.push_back({std::move(t.name), std::move(t.description)});
  return out;
}

Status CheckHeaders(const config::MCPServer& s) {
  // Every request carries them all, and the client's header set is meant for
  // a handful: thousands would hold each request for seconds.
  if (s.Headers.size() > kMaxHeaders) {
    return Fail(fmt::format("MCP 服务「{}」的请求头太多：最多 {} 个", s.Name, kMaxHeaders));
  }
  for (const auto& [name, value] : s.Headers) {
    if (name.empty()) return Fail(fmt::format("MCP 服务「{}」的请求头名称不能为空", s.Name));
    if (!platform::http::IsHeaderName(name)) {
      return Fail(
          fmt::format("MCP 服务「{}」的请求头名称 {} 无效：只能包含字母、数字和 !#$%&'*+-.^_`|~",
                      s.Name, text::Quote(name)));
    }
    // The value is left out of the message: it is often a secret.
    if (!platform::http::IsHeaderValue(value)) {
      return Fail(
          fmt::format("MCP 服务「{}」的请求头 {} 的值不能包含换行等控制字符", s.Name, name));
    }
  }
  return Ok();
}

Status CheckTransport(const config::MCPServer& s) {
  if (s.TransportType == "sse" || s.TransportType == "http" || s.TransportType == "stdio") {
    return Ok();
  }
  return Fail(fmt::format("unsupported MCP transport type for {}: {}", s.Name, s.TransportType));
}

}  // namespace vantrel::tools::mcp
