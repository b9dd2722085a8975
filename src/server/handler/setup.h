// The first-run set-up and maintenance routes: set-up status, the set-up job
// (toolchains and preset skills) with its progress, the runtime status, the
// log download, and the skill routes.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// /api/vantrel/setup/..., /runtime/... and /system/logs.
void RegisterSetupRoutes(engine::Engine& e);
// /api/vantrel/skills...
void RegisterSkillRoutes(engine::Engine& e);

// GET /api/vantrel/system/logs: the plain files of <AppDir>/log as one zip,
// written into the reply while it is made.
void DownloadLogsHandler(engine::Ctx& c);

// Tests: waits for a set-up job that is still running, then forgets its state.
void ResetSetupJobForTest();

}  // namespace vantrel::server::handler
