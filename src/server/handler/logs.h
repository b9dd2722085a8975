// The log download, registered with the set-up routes (setup.h).
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// GET /api/vantrel/system/logs: the plain files of <AppDir>/log as one zip,
// written into the reply while it is made.
void DownloadLogsHandler(engine::Ctx& c);

}  // namespace vantrel::server::handler
