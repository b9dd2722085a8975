// The long-term memory routes under /api/vantrel/memory.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterMemoryRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler
