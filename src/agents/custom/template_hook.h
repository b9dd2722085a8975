// Binds an agent to a data template: each run's instruction names the
// template and the template tools (which come from the template group).
#pragma once

#include <string>

#include "platform/agentkit/hooks.h"

namespace vantrel::agents::custom {

// One hook; an empty template name adds nothing.
platform::agentkit::Ptr<platform::agentkit::AgentHooks> NewTemplateHook(std::string template_name);

}  // namespace vantrel::agents::custom
