// The configuration routes (read masked, replace with the secrets put back,
// then bring the running system in line) and the tool, template-variable and
// provider lists of the settings pages; registered with the agent list and
// the schedule routes (agents_api.h).
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

// /api/vantrel/config...
void GetConfigHandler(engine::Ctx& c);
void UpdateConfigHandler(engine::Ctx& c);
void GetToolNamesHandler(engine::Ctx& c);
void GetTemplateVarsHandler(engine::Ctx& c);
void GetProvidersHandler(engine::Ctx& c);
void GetProviderModelsHandler(engine::Ctx& c);
// POST /config/mcp/tools: the tools of the one server entry in the body,
// its masked header values taken from the stored entry of its name.
void ListMCPToolsHandler(engine::Ctx& c);

// The copy GET /config shows: every secret masked, has_api_key set.
config::Config maskedConfig(const config::Config& cfg);
// Puts the stored key back into each sent model that returned it empty or
// masked. A model is matched by original_name (else name); a model matched
// by neither takes the key of the stored model at its position only when
// provider and base URL are that model's, so no key reaches another service.
// A key still in the mask's shape after that fails, naming the model.
Status restoreModelAPIKeys(config::List<config::ModelConfig>& sent,
                           const config::List<config::ModelConfig>& stored);
// Each masked header value of sent is the stored value of that header in the
// stored server of sent's name; one with no stored value fails, naming it.
Status restoreMCPHeaders(config::MCPServer& sent, const config::List<config::MCPServer>& stored);
// Blank or masked key, blank base URL, zero count and timeout take the stored values.
void mergeSearchConfig(config::SearchConfig& sent, const config::SearchConfig& stored);
// After a save, in this order: agent registry, runner cache, MCP tool cache,
// channel restart (background), memory model, "agents_updated" to every
// socket. Returns the registry's error (failed custom agents).
Status applySavedConfig();

// /agents, /schedules, /config and /providers under /api/vantrel.
void RegisterConfigRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler
