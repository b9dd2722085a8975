// Keeps old results of noisy tools (web fetches, say) out of the model's
// context: before each model call, a result of such a tool that an assistant
// text already follows is replaced by a one-line note of its length.
#pragma once

#include <string>
#include <vector>

#include "platform/agentkit/hooks.h"
#include "platform/agentkit/message.h"

namespace vantrel::agents::middlewares::tools::trimresult {

namespace ak = platform::agentkit;

// A tool is noisy when its name begins with one of the prefixes.
ak::Ptr<ak::AgentHooks> New(std::vector<std::string> prefixes, std::string placeholder);

// The list with the old noisy results replaced by "<placeholder> (~N chars)";
// the given messages are not changed.
std::vector<ak::ChatMessage> trimNoisyResults(const std::vector<ak::ChatMessage>& messages,
                                              const std::vector<std::string>& prefixes,
                                              const std::string& placeholder);

}  // namespace vantrel::agents::middlewares::tools::trimresult
