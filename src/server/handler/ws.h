// The live chat over GET /ws (registered with the session routes, sessions.h)
// and the process-wide socket registry with its broadcast and shutdown close.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/json.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

// GET /ws.
void WebSocketHandler(engine::Ctx& c);
// Sends one value to every open socket.
void BroadcastToAll(const json& value);
// Cancels every running turn and closes every socket with 1001.
void CloseAllWebSockets();
// Number of open sockets (tests, diagnostics).
size_t OpenWebSocketCount();
// How long a turn waits for a socket after its last one went away (60 s).
// Tests whose feeding outlasts that on a loaded machine lengthen it.
void SetSocketGracePeriodForTest(std::chrono::milliseconds d);

}  // namespace vantrel::server::handler
