/*
 * Wraps the four forms of a tool call so that an error comes back as a successful result holding
 * the handler's text. Each wrapper runs the next endpoint first and returns successes and
 * interrupts untouched; other errors go to the ErrorHandler with the tool's name, arguments and
 * call id. The rich forms use toolResultText to read partial output and textToolResult to pack the
 * answer. The streaming forms act on an error returned in place of a reader and pass an opened
 * reader on as it is.
 */
#include "agents/middlewares/tools/warperror/warperror.h"

#include <fmt/format.h>

#include <utility>

#include "platform/agentkit/interrupt.h"

namespace vantrel::agents::middlewares::tools::warperror {

namespace {

class agentHandler final : public ak::BaseAgentHooks {
 public:
  explicit agentHandler(ErrorHandler handler) : handler_(std::move(handler)) {}

  Result<ak::InvokableEndpoint> WrapInvokableToolCall(const Context&, ak::InvokableEndpoint next,
                                                      const ak::ToolContext& tc) override {
    // The closure keeps its own copies of the handler and the tool context, so it depends neither
    // on this hook nor on the tc reference once the method has returned.
    ErrorHandler h = handler_;
    return ak::InvokableEndpoint(
        [next = std::move(next), h, tc](const Context& ctx, const std::string& args,
                                        const ak::ToolOptions& opts) {
          auto out = next(ctx, args, opts);
          // ok() must be tested first, because the error is dereferenced only when there is one.
          // An interrupt has to keep its error form, or the run would take it for an ordinary
          // answer and not stop.
          if (out.ok() || ak::IsInterruptSignal(*out.error)) return out;
          std::string text = h(ctx, ToolInput{tc.name, args, tc.call_id, opts}, *out.error, out.output);
          return ak::ToolOutcome<std::string>::Ok(std::move(text));
        });
  }

  Result<ak::StreamableEndpoint> WrapStreamableToolCall(const Context&, ak::StreamableEndpoint next,
                                                        const ak::ToolContext& tc) override {
    ErrorHandler h = handler_;
    return ak::StreamableEndpoint(
        [next = std::move(next), h, tc](const Context& ctx, const std::string& args,
                                        const ak::ToolOptions& opts)
            -> Result<ak::StreamReader<std::string>> {
          auto out = next(ctx, args, opts);
          if (out || ak::IsInterruptSignal(out.error())) return out;
          // A stream that failed to open has no partial output, so the handler gets an empty
          // string.
          std::string text = h(ctx, ToolInput{tc.name, args, tc.call_id, opts}, out.error(), "");
          // A one-element stream: the reader receives the text and then the end.
          return ak::StreamReader<std::string>::FromVector({std::move(text)});
        });
  }

  Result<ak::EnhancedInvokableEndpoint> WrapEnhancedInvokableToolCall(
      const Context&, ak::EnhancedInvokableEndpoint next, const ak::ToolContext& tc) override {
    ErrorHandler h = handler_;
    return ak::EnhancedInvokableEndpoint(
        [next = std::move(next), h, tc](const Context& ctx, const ak::ToolArgument& args,
                                        const ak::ToolOptions& opts) {
          auto out = next(ctx, args, opts);
          if (out.ok() || ak::IsInterruptSignal(*out.error)) return out;
          // The handler works on plain strings, so the rich arguments and the rich partial output
          // are reduced to their text here.
          std::string text = h(ctx, ToolInput{tc.name, args.text, tc.call_id, opts}, *out.error,
                               toolResultText(&out.output));
          return ak::ToolOutcome<ak::ToolResult>::Ok(textToolResult(std::move(text)));
        });
  }

  Result<ak::EnhancedStreamableEndpoint> WrapEnhancedStreamableToolCall(
      const Context&, ak::EnhancedStreamableEndpoint next, const ak::ToolContext& tc) override {
    ErrorHandler h = handler_;
    return ak::EnhancedStreamableEndpoint(
        [next = std::move(next), h, tc](const Context& ctx, const ak::ToolArgument& args,
                                        const ak::ToolOptions& opts)
            -> Result<ak::StreamReader<ak::ToolResult>> {
          auto out = next(ctx, args, opts);
          if (out || ak::IsInterruptSignal(out.error())) return out;
          std::string text = h(ctx, ToolInput{tc.name, args.text, tc.call_id, opts}, out.error(), "");
          return ak::StreamReader<ak::ToolResult>::FromVector({textToolResult(std::move(text))});
        });
  }

 private:
  ErrorHandler handler_;
};

}  // namespace

std::string defaultErrorHandler(const Context&, const ToolInput& input, const Error& err,
                                const std::string& partial) {
  if (!partial.empty()) {
    return fmt::format("工具调用失败 '{}'，错误信息: '{}'\n工具输出:\n{}", input.name, err.Message(),
                       partial);
  }
  return fmt::format("工具调用失败 '{}'，错误信息: '{}'", input.name, err.Message());
}

ak::Ptr<ak::AgentHooks> NewHandler(ErrorHandler handler) {
  // Done before the handler is stored, since calling an empty std::function throws.
  if (!handler) handler = defaultErrorHandler;
  return std::make_shared<agentHandler>(std::move(handler));
}

std::string toolResultText(const ak::ToolResult* result) {
  std::string out;
  // A null result reads as empty text, the same as a result without text parts.
  if (!result) return out;
  for (const auto& part : result->parts) {
    if (part.type != ak::ToolPartType::Text) continue;
    // The line feed is added only once something is there: "a", an image and "b" give "a\nb", with
    // no gap for the image.
    if (!out.empty()) out += '\n';
    out += part.text;
  }
  return out;
}

ak::ToolResult textToolResult(std::string text) {
  ak::ToolResult r;
  ak::ToolOutputPart part;
  part.type = ak::ToolPartType::Text;
  part.text = std::move(text);
  r.parts.push_back(std::move(part));
  return r;
}

}  // namespace vantrel::agents::middlewares::tools::warperror
