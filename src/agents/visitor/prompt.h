// The visitor persona's system prompt: one fixed text held as the single system
// message of a brace-placeholder template.
#pragma once

#include <string_view>

#include "platform/agentkit/prebuilt/prompt_template.h"

namespace vantrel::agents::visitor {

std::string_view PromptText();
// Made once, on first use.
const platform::agentkit::PromptTemplate& Prompt();

}  // namespace vantrel::agents::visitor
