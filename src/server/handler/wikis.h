// The wiki routes under /api/vantrel/wikis, and the skill and agent that
// every wiki brings along.
#pragma once

#include <memory>
#include <string>

#include "server/engine/engine.h"

namespace vantrel::wiki {
class Engine;
struct WikiConfig;
}  // namespace vantrel::wiki

namespace vantrel::server::handler {

// Set once at start-up; nullptr puts the routes back to "not initialized".
void InitWikiEngine(std::shared_ptr<wiki::Engine> engine);
std::shared_ptr<wiki::Engine> WikiEngine();

void RegisterWikiRoutes(engine::Engine& e);

// The agent prompt of a wiki bound to an agent.
std::string WikiPrompt(const std::string& name, const std::string& root);
// <AppDir>/skills/wiki-<name>/SKILL.md.
std::string WikiSkillText(const wiki::WikiConfig& config, const std::string& root);

}  // namespace vantrel::server::handler
