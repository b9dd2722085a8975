/*
 * Runs an agent to its end inside a tool call and folds its events into one tool outcome.
 * RunAgentAsToolCall pulls the events in order, forwards all but interrupts to the calling run,
 * and remembers the last assistant text, the last error and the interrupt until the iterator ends.
 * AgentTool puts a cached schema and argument parsing in front of it.
 */
#include "platform/agentkit/agent_tool.h"

#include <mutex>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"

namespace vantrel::platform::agentkit {

ToolOutcome<std::string> RunAgentAsToolCall(const Context& tool_ctx, const Ptr<Agent>& agent,
                                            const std::string& request) {
  auto* scope = detail::ScopeOf(tool_ctx);
  AgentInput input;
  input.messages.push_back(UserMessage(request));
  input.enable_streaming = scope && scope->enable_streaming;
  RunOptions opts;
  auto st = GetInterruptState(tool_ctx);
  // Without saved JSON state the agent starts afresh on the request, even if the call was
  // interrupted before.
  if (st.was_interrupted && st.has_state) {
    if (const json* saved = st.state.Get<json>()) {
      ResumeInfo ri;
      ri.state = *saved;
      ri.targets = scope ? scope->targets : nullptr;
      opts.resume = std::move(ri);
    }
  }
  auto it = agent->Run(tool_ctx, std::move(input), std::move(opts));
  std::optional<InterruptInfo> interrupted;
  std::optional<Error> error;
  std::string last_text;
  // An error or interrupt does not leave the loop: later events are still forwarded and the
  // outcome is chosen once the agent has closed its side.
  while (auto next = it.Next()) {
    Ptr<RawAgentEvent> ev = *next;
    // The member's interrupt is reported by the caller, as nested points.
    if (ev->action && ev->action->interrupted) {
      interrupted = std::move(ev->action->interrupted);
      continue;
    }
    if (ev->error) error = *ev->error;
    std::optional<ChatStream> mine;
    if (ev->output && ev->output->role == Role::Assistant) {
      if (ev->output->is_streaming) {
        // Reading a stream consumes it, so it is split: one copy goes back into the event before
        // the event is forwarded, the other is kept to build the result text.
        auto copies = std::move(ev->output->stream).Copy(2, tool_ctx, 1);
        ev->output->stream = std::move(copies[0]);
        mine = std::move(copies[1]);
      } else if (ev->output->message) {
        last_text = ev->output->message->content;
      }
    }
    // Forward before reading our copy: ConcatStream waits for the whole stream, and the caller
    // would otherwise get the event only after the last chunk. The return value is ignored because
    // the result is needed even when nobody takes the events.
    EmitInternalEvent(tool_ctx, ev);
    if (mine) {
      auto whole = ConcatStream(std::move(*mine));
      // A stream that fails to concatenate leaves the text of the earlier message in place.
      if (whole) last_text = whole->content;
    }
  }
  // An interrupt outranks an error, and an error outranks text. The state stored here is the JSON
  // that the resume branch above reads back.
  if (interrupted) {
    return ToolOutcome<std::string>::Err(CompositeInterrupt(tool_ctx, AnyValue{}, AnyValue::Of(interrupted->state),
                                                            std::move(interrupted->points)));
  }
  if (error) return ToolOutcome<std::string>::Err(*error);
  return ToolOutcome<std::string>::Ok(std::move(last_text));
}

namespace {

class AgentTool final : public InvokableTool {
 public:
  explicit AgentTool(Ptr<Agent> agent) : agent_(std::move(agent)) {}

  Result<Ptr<ToolInfo>> Info(const Context& ctx) override {
    // The lock makes concurrent first calls build the info once. Name and description come from
    // the first caller's context and stay fixed for later ones.
    std::lock_guard lock(mu_);
    if (!info_) {
      auto info = std::make_shared<ToolInfo>();
      info->name = agent_->Name(ctx);
      info->desc = agent_->Description(ctx);
      ojson params = ojson::object();
      params["type"] = "object";
      ojson request = ojson::object();
      request["type"] = "string";
      request["description"] = "the task for the agent";
      params["properties"] = ojson::object();
      params["properties"]["request"] = std::move(request);
      params["required"] = ojson::array({"request"});
      info->params = std::move(params);
      info_ = std::move(info);
    }
    return info_;
  }

  ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args, const ToolOptions&) override {
    // Anything that is not {"request": text} is taken whole as the request.
    std::string request = args;
    if (auto j = ParseJSON(args); j && j->is_object()) {
      // {"request": "sum"} yields sum; {"request": 5} keeps the full argument string.
      if (auto it = j->find("request"); it != j->end() && it->is_string()) request = it->get<std::string>();
    }
    return RunAgentAsToolCall(ctx, agent_, request);
  }

 private:
  Ptr<Agent> agent_;
  std::mutex mu_;
  Ptr<ToolInfo> info_;
};

}  // namespace

Ptr<InvokableTool> AgentAsTool(const Context&, Ptr<Agent> agent) { return std::make_shared<AgentTool>(std::move(agent)); }

}  // namespace vantrel::platform::agentkit
