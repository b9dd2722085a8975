// The discussant persona.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::discussant {

namespace ak = platform::agentkit;

// One roundtable member. Its model is the configured model of that name
// ("" means "default"); there is no fall-back. The index is not used.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx, int64_t index, const std::string& name,
                                            const std::string& description,
                                            const std::string& model_name);

}  // namespace vantrel::agents::discussant
