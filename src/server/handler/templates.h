// The template routes under /api/vantrel/templates, and the skill and agent
// that each template gets beside it.
#pragma once

#include <memory>

#include "common/error.h"
#include "server/engine/engine.h"
#include "template/engine.h"

namespace vantrel::server::handler {

// Called once at start-up, before the server runs: the engine the routes
// use, and the hook that gives every pulled template its agent.
void InitTemplateEngine(std::shared_ptr<tmpl::Engine> engine);
// Forgets the engine (tests).
void ResetTemplateEngineForTest();

void RegisterTemplateRoutes(engine::Engine& e);

// Writes <skills>/template-<name>/SKILL.md for the schema.
Status ensureTemplateSkill(const tmpl::Schema& schema);
// Adds the agent template-<name> unless one of that name exists; a new agent
// rebuilds the registry and tells the sockets.
Status ensureTemplateAgent(const tmpl::Schema& schema);

}  // namespace vantrel::server::handler
