/*
 * Wraps a chat model so that each Generate and Stream call sends the caller's messages plus one
 * freshly built note. Both calls extend the input through injectDynamicContext, then go straight
 * to the inner model if it reports its own callbacks, or through the framework's observe helpers
 * if it does not. Binding tools yields another wrapper around the bound model, so the note is
 * still added after WithTools.
 */
#include "agents/middlewares/inject/chatmodel.h"

#include <fmt/format.h>

#include <utility>

#include "common/appdir.h"
#include "common/time.h"
#include "common/type_name.h"
#include "platform/agentkit/callbacks.h"
#include "platform/os/os.h"

namespace vantrel::agents::middlewares::inject {

namespace {

// The note's text; its operating system and architecture are the host's.
constexpr const char* kReminderTemplate =
    "<system-reminder>\n"
    "在回答用户问题时，你可以参考以下背景信息：\n"
    "- 当前时间：{}\n"
    "- 操作系统：{} ({})\n"
    "- 工作目录：{{{}}}\n"
    "重要提示：此背景信息可能与你的任务相关，也可能不相关。除非与任务高度相关，否则你不应针对此背景信"
    "息进行回应。\n"
    "</system-reminder>";

class injectChatModel final : public ak::ToolChatModel {
 public:
  // The model must not be null, as it is asked at once whether it reports callbacks. The question
  // goes to inner_, because the parameter has been moved from by then.
  explicit injectChatModel(std::shared_ptr<ak::ToolChatModel> inner)
      : inner_(std::move(inner)), innerHandlesCallbacks_(inner_->IsCallbacksEnabled()) {}

  Result<ak::ChatMessage> Generate(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                   const ak::ModelCallOptions& opts) override {
    // The note is added before the observer runs, so handlers see what the model sees: one user
    // message is reported as two.
    auto messages = injectDynamicContext(input);
    auto generate = [&](const Context& c) { return inner_->Generate(c, messages, opts); };
    if (innerHandlesCallbacks_) return generate(ctx);
    return ak::ObserveGenerate(ctx, *this, messages, opts, generate);
  }

  Result<ak::ChatStream> Stream(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                const ak::ModelCallOptions& opts) override {
    auto messages = injectDynamicContext(input);
    auto open = [&](const Context& c) { return inner_->Stream(c, messages, opts); };
    if (innerHandlesCallbacks_) return open(ctx);
    return ak::ObserveStream(ctx, *this, messages, opts, open);
  }

  Result<std::shared_ptr<ak::ToolChatModel>> WithTools(std::vector<ak::ToolInfo> tools) const override {
    auto bound = inner_->WithTools(std::move(tools));
    if (!bound) return tl::unexpected<Error>(std::move(bound).error());
    // New wraps the bound model again and asks it afresh about callbacks; returning it bare would
    // lose the note.
    return New(std::move(*bound));
  }

  std::string GetType() const override {
    // Handlers see the wrapped model's type rather than the wrapper's.
    std::string t = inner_->GetType();
    return t.empty() ? ParseTypeName(inner_) : t;
  }

  // The framework must not report around the wrapper as well.
  bool IsCallbacksEnabled() const override { return true; }

 private:
  std::shared_ptr<ak::ToolChatModel> inner_;
  // Must stay declared after inner_: members are initialised in declaration order, and this one is
  // read from inner_.
  bool innerHandlesCallbacks_;
};

}  // namespace

std::shared_ptr<ak::ToolChatModel> New(std::shared_ptr<ak::ToolChatModel> model) {
  return std::make_shared<injectChatModel>(std::move(model));
}

std::string buildDynamicContext() {
  auto c = Time::Now().ToCivil();
  std::string now = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // The values fill the template in order. Its triple braces are an escaped pair around a
  // placeholder, so a folder /w prints as {/w}.
  return fmt::format(kReminderTemplate, now, platform::os::HostOS(), platform::os::HostArch(),
                     WorkspaceDir());
}

std::vector<ak::ChatMessage> injectDynamicContext(const std::vector<ak::ChatMessage>& messages) {
  std::vector<ak::ChatMessage> out;
  out.reserve(messages.size() + 1);
  out.insert(out.end(), messages.begin(), messages.end());
  out.push_back(ak::UserMessage(buildDynamicContext()));
  return out;
}

}  // namespace vantrel::agents::middlewares::inject
