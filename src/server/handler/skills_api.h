// The skill routes under /api/vantrel/skills.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterSkillRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler
