// The set-up routes of the outside command-line tools the agents use:
// lark-cli (state, configuration, login, the user list of the template
// skills), ntn (state, login) and AutoCLI (state, installation).
#pragma once

#include <chrono>

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// /api/vantrel/lark/..., /notion/... and /autocli/....
void RegisterCliSetupRoutes(engine::Engine& e);

// How long a Lark configuration or login waits for its link (30 s), how long
// its command may live (VANTREL_LARK_AUTH_TTL_SECONDS, 10 minutes), and how
// long one state probe may run (10 s). Tests lower them.
void SetLarkURLWaitForTest(std::chrono::milliseconds wait);
void SetLarkAuthLifetimeForTest(std::chrono::milliseconds lifetime);
void SetCliProbeTimeoutForTest(std::chrono::milliseconds timeout);
// Tests: ends the Lark command still running, if any.
void StopLarkAuthForTest();
// The pid of the Lark command still running, or -1.
int LarkAuthPidForTest();

}  // namespace vantrel::server::handler
