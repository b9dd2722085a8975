// POST /api/vantrel/chat, registered with the stream routes (stream.h).
#pragma once

#include "server/engine/engine.h"
#include "turn/chat.h"

namespace vantrel::server::handler {

// One turn inside the request, whole or streamed.
void ChatHandler(engine::Ctx& c);

// The HTTP status of a refused chat turn, here and at the stream start.
int admitStatus(const turn::AdmitError& err);

}  // namespace vantrel::server::handler
