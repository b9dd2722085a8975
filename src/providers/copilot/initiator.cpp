/*
 * Sets and reads a context mark for calls an agent makes itself; a context without the mark reads
 * as false.
 */
#include "providers/copilot/initiator.h"

namespace vantrel::providers::copilot {
namespace {
const ContextKey<bool> kAgentInitiatorKey{"copilot agent initiator"};
}  // namespace

Context WithAgentInitiator(const Context& ctx) { return ctx.WithValue(kAgentInitiatorKey, true); }

bool isAgentInitiator(const Context& ctx) {
  const bool* v = ctx.Value(kAgentInitiatorKey);
  return v != nullptr && *v;
}

}  // namespace vantrel::providers::copilot
