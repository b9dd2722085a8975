// A plain tool from a ready description and a function, for the composites'
// own tools, whose descriptions depend on the language and so cannot come
// from a compile-time Params<T> table.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

using SimpleToolFunc =
    std::function<ToolOutcome<std::string>(const Context&, const std::string& args)>;

Ptr<InvokableTool> NewSimpleTool(ToolInfo info, SimpleToolFunc fn);

// {"type":"string","description":desc}
ojson StringProperty(std::string_view desc);

}  // namespace vantrel::platform::agentkit
