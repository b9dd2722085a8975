// The toolbox routes under /api/vantrel/toolbox: the programs built by
// go_build, their versions and files, and launching them on the desktop.
#pragma once

#include <string>

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterToolboxRoutes(engine::Engine& e);

// Ends every launched program (and what it started); the shutdown clean-up
// runs it, and so may tests.
void StopAllToolboxPrograms();

}  // namespace vantrel::server::handler
