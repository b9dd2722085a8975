/*
 * Builds the default in-memory checkpoint store and the model retry policy, whose decision is left
 * to the shared retry rule.
 */
#include "platform/agentkit/retry/retry.h"

#include "common/retry_rule.h"

namespace vantrel::platform::agentkit::retry {

namespace ak = platform::agentkit;

std::shared_ptr<ak::CheckpointStore> NewInMemoryStore() { return std::make_shared<ak::InMemoryCheckpointStore>(); }

ak::ModelRetryPolicy NewModelRetryConfig() {
  ak::ModelRetryPolicy p;
  p.max_retries = 3;
  p.decide = [](const Context& ctx, const ak::RetryContext& rc) -> std::optional<std::string> {
    // Returning nullopt means no retry; a returned string is the reason for one. No error, no
    // retry.
    if (!rc.error) return std::nullopt;
    if (!IsRetryAble(ctx, *rc.error)) return std::nullopt;
    return rc.error->Message();
  };
  return p;
}

}  // namespace vantrel::platform::agentkit::retry
