// The checkpoint store every runner owns and the retry policy every
// ModelAgent gets.
#pragma once

#include <memory>

#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"

namespace vantrel::platform::agentkit::retry {

// An empty in-memory checkpoint store, one per runner.
std::shared_ptr<platform::agentkit::CheckpointStore> NewInMemoryStore();

// At most 3 retries; a retry when IsRetryAble(ctx, error) holds, with the
// error's text as the reason. The framework's back-off applies.
platform::agentkit::ModelRetryPolicy NewModelRetryConfig();

}  // namespace vantrel::platform::agentkit::retry
