// The one retry rule for the agents' model calls.
#pragma once

#include <optional>

#include "common/context.h"
#include "common/error.h"

namespace vantrel {

// A model's streamed answer that ended without the protocol's end marker:
// what arrived is a fragment, never an answer.
inline constexpr ErrorKind kIncompleteStream{"incomplete stream"};
inline constexpr const char* kIncompleteStreamText =
    "model stream ended before the answer was complete";
Error IncompleteStream();
// The same for a transfer that failed after the head; a failure of another
// kind (a cancellation, a reply over its limit) is returned unchanged.
Error IncompleteStream(Error read_failure);

// Whether a failed call may be tried again: never once ctx is done; yes for
// errors of the network kind (kNetwork anywhere in the chain: refused or
// reset connections, TLS failures, time-outs, requests never sent), for a
// cut stream, and for texts that report status 429/500/502/503/504/529, a
// rate limit, a reset or refused connection, a stream error, an internal
// error or an end of input.
bool IsRetryAble(const Context& ctx, const std::optional<Error>& err);
bool IsRetryAble(const Context& ctx, const Error& err);

}  // namespace vantrel
