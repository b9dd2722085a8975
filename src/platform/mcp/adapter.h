// Turns an MCP server's tools into agent tools: the server's name,
// description and input schema; a call sends tools/call with the model's
// JSON arguments and hands the server's result back as JSON text, and a
// result the server flags as an error fails the call.
#pragma once

#include <memory>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/mcp/client.h"

namespace vantrel::platform::mcp {

// Every tool the server lists. The tools keep the client alive.
Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools(const Context& ctx,
                                                            std::shared_ptr<Client> client);

}  // namespace vantrel::platform::mcp
