// The detached chat turns under /api/vantrel/stream, registered together with
// the plain POST /api/vantrel/chat (plain_chat.h).
#pragma once

#include <cstddef>

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void StreamStartHandler(engine::Ctx& c);
void StreamStopHandler(engine::Ctx& c);
void StreamSubscribeHandler(engine::Ctx& c);
void StreamStatusHandler(engine::Ctx& c);
void StreamEventsHandler(engine::Ctx& c);
void StreamApprovalHandler(engine::Ctx& c);
void StreamAskResponseHandler(engine::Ctx& c);
// Event-stream subscriptions still open (tests, diagnostics).
size_t OpenSubscriptionCount();

// /api/vantrel/stream/... and POST /api/vantrel/chat.
void RegisterChatRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler
