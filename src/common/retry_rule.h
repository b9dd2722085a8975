// The one retry rule for the agents' model calls.
#pragma once

#include <optional>

#include "common/context.h"
#include "common/error.h"

namespace vantrel {

// Whether a failed call may be tried again: never once ctx is done; yes for
// errors of the network kind (kNetwork anywhere in the chain: refused or
// reset connections, TLS failures, time-outs, requests never sent) and for
// texts that report status 429/500/502/503/504, a rate limit, a reset or
// refused connection, a stream error, an internal error or an end of input.
bool IsRetryAble(const Context& ctx, const std::optional<Error>& err);
bool IsRetryAble(const Context& ctx, const Error& err);

}  // namespace vantrel
