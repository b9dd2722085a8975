// Session ids and the session id a run's context carries.
#pragma once

#include <string>

#include "common/context.h"

namespace vantrel {

// The one session every scheduled run shares.
inline constexpr const char* kSchedulerSessionID = "vantrel_scheduler";

// A random (version 4) UUID, 36 lower-case characters with hyphens.
std::string GenerateSessionID();

// A child context that carries the session id.
Context WithSessionID(const Context& ctx, std::string session_id);
// The session id the context carries; empty when none.
std::string SessionIDFromCtx(const Context& ctx);

}  // namespace vantrel
