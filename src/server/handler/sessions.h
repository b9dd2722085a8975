// The session routes under /api/vantrel/sessions, registered together with
// GET /ws (ws.h), and their history-page rule. The session-id rule is the
// chat turn's (turn::validateSessionID, turn/chat.h).
#pragma once

#include <cstddef>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

void ListSessionsHandler(engine::Ctx& c);
void CreateSessionHandler(engine::Ctx& c);
void GetSessionHandler(engine::Ctx& c);
void DeleteSessionHandler(engine::Ctx& c);
void RenameSessionHandler(engine::Ctx& c);
void UpdateSessionAgentHandler(engine::Ctx& c);

struct Page {
  size_t start = 0, end = 0;
};
// "before" (exclusive end) and "limit" (page size back from it).
Result<Page> parseHistoryPagination(const engine::Ctx& c, size_t total);

// /ws and /api/vantrel/sessions...
void RegisterRoutes(engine::Engine& e);

namespace detail {
// Whole-history loads a session's GET runs at most at once, and the most
// that ran at once so far (reset to none running by a call with reset).
inline constexpr size_t kWholeLoadsAtOnce = 2;
size_t WholeLoadsPeakForTest(bool reset = false);
}  // namespace detail

}  // namespace vantrel::server::handler
