/*
 * Wraps an agent so that its run ends in a readable report instead of an error. Run starts the
 * inner agent and hands back one end of a pipe; a background task moves events into the other end
 * and shows them to a partialOutputCollector on the way. At the first error the task sends the
 * text collected so far as an assistant message and stops. Streamed messages are split and read by
 * further tasks, so the report doesn't wait for them.
 */
#include "agents/agentcall/error_safe.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/text.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::agents::agentcall {

namespace {

class errorSafeAgent final : public ak::RunnableAgent {
 public:
  explicit errorSafeAgent(ak::Ptr<ak::RunnableAgent> inner) : inner_(std::move(inner)) {}

  std::string Description(const Context& ctx) const override { return inner_->Description(ctx); }
  std::string Name(const Context& ctx) const override { return inner_->Name(ctx); }

  ak::EventIterator Run(const Context& ctx, ak::AgentInput input, ak::RunOptions options) override {
    // Held by shared_ptr so that the task keeps the iterator alive after Run has returned.
    auto inner_it =
        std::make_shared<ak::EventIterator>(inner_->Run(ctx, std::move(input), std::move(options)));
    auto [it, gen] = ak::NewEventPipe();
    // Fetched before the task starts, which then needs neither ctx nor this object.
    std::string name = inner_->Name(ctx);
    ak::SpawnTask([inner_it, gen = gen, name] {
      auto collector = std::make_unique<partialOutputCollector>();
      while (auto ev = inner_it->Next()) {
        const ak::Ptr<ak::RawAgentEvent>& e = *ev;
        if (!e) continue;
        if (!e->error) {
          // Must come before Send: Observe may replace the event's stream with a copy, which can't
          // be done once a reader has the event.
          collector->Observe(e);
          if (!gen.Send(e)) break;  // nobody reads any more
          continue;
        }
        auto report = std::make_shared<ak::RawAgentEvent>();
        report->agent_name = e->agent_name;
        report->run_path = e->run_path;
        ak::MessageVariant mv;
        mv.role = ak::Role::Assistant;
        mv.message = ak::AssistantMessage(formatAgentError(name, *e->error, collector->String()));
        report->output = std::move(mv);
        gen.Send(std::move(report));
        break;
      }
      // Dropping the inner iterator detaches it: whatever the run would do
      // next is not forwarded.
      *inner_it = ak::EventIterator();
      // Reached from all three ways out of the loop: the run's end, a reader that has gone, and a
      // sent report.
      gen.Close();
    });
    return std::move(it);
  }

 private:
  ak::Ptr<ak::RunnableAgent> inner_;
};

}  // namespace

ak::Ptr<ak::RunnableAgent> WrapErrorSafe(ak::Ptr<ak::RunnableAgent> agent) {
  return std::make_shared<errorSafeAgent>(std::move(agent));
}

std::string formatAgentError(const std::string& agent_name, const Error& err,
                             const std::string& partial) {
  std::string out = fmt::format("[执行出错] {} 执行任务时遇到错误，任务未完整完成。\n\n", agent_name);
  if (!partial.empty()) out += fmt::format("## 已产生的可用内容\n{}\n\n", partial);
  out += fmt::format("## 错误信息\n{}\n\n", err.Message());
  out += "## 给 coordinator 的处理建议\n";
  out += "- 不要丢弃“已产生的可用内容”，先判断哪些信息仍可用于回答。\n";
  out +=
      "- 分析错误类型；如果是内容风控、限流或临时网络错误，调整任务表述、缩小范围或换用其他成员/"
      "工具补齐缺口。\n";
  out += "- 若已有内容足够回答，直接整合并说明不确定性；不要无意义重复同一个失败调用。";
  return out;
}

void partialOutputCollector::Append(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(s_->mu);
  s_->sb += text;
}

std::string partialOutputCollector::String() const {
  std::lock_guard lock(s_->mu);
  return std::string(text::TrimSpace(s_->sb));
}

void partialOutputCollector::Observe(const ak::Ptr<ak::RawAgentEvent>& event) {
  if (!event || !event->output) return;
  ak::MessageVariant& mv = *event->output;
  // Complete text wins over a stream, so one message isn't counted twice.
  if (mv.message && !mv.message->content.empty()) {
    Append(mv.message->content);
    return;
  }
  if (!mv.is_streaming || !mv.stream.Valid()) return;
  // Reading the stream directly would take its chunks away from the event's reader.
  auto copies = std::move(mv.stream).Copy(2);
  mv.stream = std::move(copies[0]);
  consumeStream(std::move(copies[1]));
}

void partialOutputCollector::consumeStream(ak::ChatStream stream) {
  auto reader = std::make_shared<ak::ChatStream>(std::move(stream));
  ak::SpawnTask([s = s_, reader] {
    for (;;) {
      auto r = reader->Recv();
      if (!r || !*r) break;
      if ((*r)->content.empty()) continue;
      // Locked after Recv, so String() never waits for a slow stream; called between chunks "He"
      // and "llo" it returns "He".
      std::lock_guard lock(s->mu);
      s->sb += (*r)->content;
    }
    reader->Close();
  });
}

}  // namespace vantrel::agents::agentcall
