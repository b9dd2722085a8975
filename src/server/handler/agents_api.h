// GET /api/vantrel/agents and the schedule routes, registered with the
// configuration routes (config_api.h).
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// GET /api/vantrel/agents.
void GetAgentsHandler(engine::Ctx& c);
// /api/vantrel/schedules...
void GetScheduleTasksHandler(engine::Ctx& c);
void AddScheduleTaskHandler(engine::Ctx& c);
void CancelScheduleTaskHandler(engine::Ctx& c);
void GetTaskResultHandler(engine::Ctx& c);
void GetTaskHistoryHandler(engine::Ctx& c);
void GetTaskHistoryFileHandler(engine::Ctx& c);

}  // namespace vantrel::server::handler
