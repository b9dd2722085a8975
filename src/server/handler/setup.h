// The first-run set-up and maintenance routes: set-up status, the set-up job
// (toolchains and preset skills) with its progress, the runtime status, and
// the log download (logs.h).
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// /api/vantrel/setup/..., /runtime/... and /system/logs.
void RegisterSetupRoutes(engine::Engine& e);

// Tests: waits for a set-up job that is still running, then forgets its state.
void ResetSetupJobForTest();

}  // namespace vantrel::server::handler
