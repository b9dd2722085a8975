// Session ids and the session id a run's context carries.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"

namespace vantrel {

// The one session every scheduled run shares.
inline constexpr const char* kSchedulerSessionID = "vantrel_scheduler";

// A random (version 4) UUID, 36 lower-case characters with hyphens.
std::string GenerateSessionID();

// Whether id has the text form of a UUID: 36 characters, hex digits of
// either case with hyphens at 8, 13, 18 and 23.
bool IsUUIDText(std::string_view id);

// A child context that carries the session id.
Context WithSessionID(const Context& ctx, std::string session_id);
// The session id the context carries; empty when none.
std::string SessionIDFromCtx(const Context& ctx);

}  // namespace vantrel
