// The live-chat and session routes: GET /ws, the session endpoints, and the
// process-wide socket registry with its broadcast and shutdown close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

void ListSessionsHandler(engine::Ctx& c);
void CreateSessionHandler(engine::Ctx& c);
void GetSessionHandler(engine::Ctx& c);
void DeleteSessionHandler(engine::Ctx& c);
void RenameSessionHandler(engine::Ctx& c);
void UpdateSessionAgentHandler(engine::Ctx& c);

// A session id from outside: a 36-character UUID, or "channel_" and
// [A-Za-z0-9_.:@-] up to 200 bytes. Nothing else names a folder.
bool validateSessionID(std::string_view id);

struct Page {
  size_t start = 0, end = 0;
};
// "before" (exclusive end) and "limit" (page size back from it).
Result<Page> parseHistoryPagination(const engine::Ctx& c, size_t total);

// /ws and /api/vantrel/sessions...
void RegisterRoutes(engine::Engine& e);

// The detached chat turns under /api/vantrel/stream.
void StreamStartHandler(engine::Ctx& c);
void StreamStopHandler(engine::Ctx& c);
void StreamSubscribeHandler(engine::Ctx& c);
void StreamStatusHandler(engine::Ctx& c);
void StreamEventsHandler(engine::Ctx& c);
void StreamApprovalHandler(engine::Ctx& c);
void StreamAskResponseHandler(engine::Ctx& c);
// POST /api/vantrel/chat: one turn inside the request, whole or streamed.
void ChatHandler(engine::Ctx& c);
// Event-stream subscriptions still open (tests, diagnostics).
size_t OpenSubscriptionCount();

// /api/vantrel/stream/... and POST /api/vantrel/chat.
void RegisterChatRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler
