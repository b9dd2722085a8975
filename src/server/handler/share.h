// The share links under /api/vantrel/preview (their store starts with the
// file stores, files.h).
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterShareRoutes(engine::Engine& e);

// Tests: reload the share links from disk, as a start would.
void LoadShareLinks();

}  // namespace vantrel::server::handler
