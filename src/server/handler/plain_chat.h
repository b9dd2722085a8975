// POST /api/vantrel/chat, registered with the stream routes (stream.h).
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// One turn inside the request, whole or streamed.
void ChatHandler(engine::Ctx& c);

}  // namespace vantrel::server::handler
