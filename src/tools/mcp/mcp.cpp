#include "tools/mcp/mcp.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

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

std::string settingsOf(const config::Config& cfg) {
  return ojson(cfg.Custom.MCPServers).dump();
}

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
    return s.TransportType == "sse" ? pmcp::NewSSETransport(s.URL)
                                    : pmcp::NewStreamableHTTPTransport(s.URL);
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

Result<std::vector<MCPClient>> setupMCPClients(const Context& ctx, const config::Config& cfg) {
  std::vector<MCPClient> out;
  // Clients started before a failing server are never handed out.
  auto failWith = [&](Error e) -> Result<std::vector<MCPClient>> {
    closeAll(out);
    return Fail(std::move(e));
  };
  for (const auto& s : cfg.Custom.MCPServers) {
    if (!s.Enabled) {
      log::Stderrf("Skipping disabled MCP server: {}", s.Name);
      continue;
    }
    log::Stderrf("Connecting to MCP server: {}", s.Name);
    if (auto st = CheckTransport(s); !st) return failWith(std::move(st).error());
    auto transport = newTransport(s);
    if (!transport) {
      return failWith(Error::WrapAs(
          fmt::format("failed to create MCP client for {}: {}", s.Name, transport.error()),
          transport.error()));
    }
    auto client = std::make_shared<pmcp::Client>(std::move(*transport));
    if (auto st = client->Start(ctx); !st) {
      client->Close();
      return failWith(Error::WrapAs(
          fmt::format("failed to start MCP client for {}: {}", s.Name, st.error()), st.error()));
    }
    // Before the handshake: a server may notify the moment it is initialized.
    std::string name = s.Name;
    client->OnNotification([name](const pmcp::Notification& n) {
      log::Stderrf("Received notification from MCP server {}: {}", name,
                   pmcp::FormatNotification(n));
    });
    auto [init_ctx, cancel] = WithTimeout(Context::Background(), kInitializeTimeout);
    auto init = client->Initialize(
        init_ctx, pmcp::InitializeRequest{.protocol_version = pmcp::kLatestProtocolVersion,
                                          .client_info = {"vantrel", "1.0.0"}});
    cancel();
    if (!init) {
      client->Close();
      return failWith(Error::WrapAs(
          fmt::format("failed to initialize MCP client for {}: {}", s.Name, init.error()),
          init.error()));
    }
    log::Stderrf("Initialized MCP client for {}", s.Name);
    out.push_back({s.Name, init->instructions.empty() ? s.Desc : init->instructions, client});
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

Status CheckTransport(const config::MCPServer& s) {
  if (s.TransportType == "sse" || s.TransportType == "http" || s.TransportType == "stdio") {
    return Ok();
  }
  return Fail(fmt::format("unsupported MCP transport type for {}: {}", s.Name, s.TransportType));
}

}  // namespace vantrel::tools::mcp
