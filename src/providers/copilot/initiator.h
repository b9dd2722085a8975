// The agent-initiator mark: model calls that an agent makes on its own (a
// sub-task of a parallel dispatch, the memory's model client) carry it in
// their context, so the Copilot transport can send them as agent-initiated.
#pragma once

#include "common/context.h"

namespace vantrel::providers::copilot {

Context WithAgentInitiator(const Context& ctx);
bool isAgentInitiator(const Context& ctx);

}  // namespace vantrel::providers::copilot
