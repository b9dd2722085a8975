/*
 * Plays one approval conversation in which the model's reply is computed from the message history
 * alone and the tool's outcome from its arguments and resume context. The first model pass yields
 * a tool call, the tool interrupts the run, and the resumed run turns the answer into a tool
 * result that the next model pass quotes. The two counters are the only state that changes.
 */
#include "testing/approval_turn.h"

#include <cstdint>

#include "platform/agentkit/interrupt.h"
#include "testing/scripted_model.h"

namespace vantrel::testing {

namespace {

ak::ChatMessage replyTo(const std::vector<ak::ChatMessage>& input) {
  std::string question;
  const ak::ChatMessage* result = nullptr;
  for (const auto& m : input) {
    if (m.role == ak::Role::User) {
      question = m.content;
      // A new question discards the results of earlier turns: after user a, tool r, user b the
      // reply is a call for b, not "done b: r".
      result = nullptr;
    } else if (m.role == ak::Role::Tool) {
      result = &m;
    }
  }
  if (result) return ak::AssistantMessage("done " + question + ": " + result->content);
  json args = {{"turn", question}};
  return ak::AssistantMessage("", {Call("call_" + question, "guarded", args.dump())});
}

}  // namespace

Result<ak::ChatMessage> TurnModel::Generate(const Context&,
                                            const std::vector<ak::ChatMessage>& input,
                                            const ak::ModelCallOptions&) {
  return replyTo(input);
}

Result<ak::ChatStream> TurnModel::Stream(const Context&, const std::vector<ak::ChatMessage>& input,
                                         const ak::ModelCallOptions&) {
  return ak::ChatStream::FromVector(SplitIntoChunks(replyTo(input)));
}

Result<std::shared_ptr<ak::ToolChatModel>> TurnModel::WithTools(std::vector<ak::ToolInfo>) const {
  return std::shared_ptr<ak::ToolChatModel>(std::make_shared<TurnModel>());
}

Result<ak::Ptr<ak::ToolInfo>> ApprovalTool::Info(const Context&) { return info_; }

ak::ToolOutcome<std::string> ApprovalTool::InvokableRun(const Context& ctx, const std::string& args,
                                                        const ak::ToolOptions&) {
  auto answer = ak::GetResumeContext<int64_t>(ctx);
  // Being re-run is not enough: unless the answer is addressed to this call, it interrupts again
  // and counts one more ask.
  if (!ak::GetInterruptState(ctx).was_interrupted || !answer.is_target) {
    ++asked;
    return ak::ToolOutcome<std::string>::Err(
        ak::Interrupt(ctx, ak::AnyValue::Of("approve " + args + "?")));
  }
  if (answer.has_data && answer.data == 1) {
    ++ran;
    return ak::ToolOutcome<std::string>::Ok("ran " + args);
  }
  return ak::ToolOutcome<std::string>::Ok("rejected " + args);
}

}  // namespace vantrel::testing
