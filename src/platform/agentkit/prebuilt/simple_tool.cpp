/*
 * Adapts a description and a function to the tool interface: the description is stored once, and
 * each run is passed straight to the function, without the tool options.
 */
#include "platform/agentkit/prebuilt/simple_tool.h"

#include <memory>
#include <utility>

namespace vantrel::platform::agentkit {
namespace {

class SimpleTool final : public InvokableTool {
 public:
  SimpleTool(ToolInfo info, SimpleToolFunc fn)
      : info_(std::make_shared<ToolInfo>(std::move(info))), fn_(std::move(fn)) {}

  // Callers share one ToolInfo object, so a change made through the returned pointer is seen by
  // the others.
  Result<Ptr<ToolInfo>> Info(const Context&) override { return info_; }

  ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                        const ToolOptions&) override {
    return fn_(ctx, args);
  }

 private:
  Ptr<ToolInfo> info_;
  SimpleToolFunc fn_;
};

}  // namespace

Ptr<InvokableTool> NewSimpleTool(ToolInfo info, SimpleToolFunc fn) {
  return std::make_shared<SimpleTool>(std::move(info), std::move(fn));
}

ojson StringProperty(std::string_view desc) {
  ojson p = ojson::object();
  p["type"] = "string";
  p["description"] = std::string(desc);
  return p;
}

}  // namespace vantrel::platform::agentkit
