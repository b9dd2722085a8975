/*
 * Checks the error wrapper by running it around a fake agent that plays prepared events. The cases
 * compare the exact report text, the number of events passed on before it, and the partial output
 * it quotes. Streamed output is tested more loosely, because a separate task collects it. Tests
 * that run the wrapper finish with JoinAllTasks, so that no background task is left running into
 * the next test.
 */
#include "agents/agentcall/error_safe.h"

#include <gtest/gtest.h>

#include "platform/agentkit/tasks.h"
#include "testing/builder_support.h"

namespace vantrel::agents::agentcall {
namespace {

// Plays fixed events; counts how many were taken.
class fakeAgent final : public ak::RunnableAgent {
 public:
  // Takes a factory instead of a list, so a run builds its own events; the wrapper modifies
  // streamed events while it observes them.
  explicit fakeAgent(std::function<std::vector<ak::Ptr<ak::RawAgentEvent>>()> make) : make_(std::move(make)) {}
  std::string Name(const Context&) const override { return "coder"; }
  std::string Description(const Context&) const override { return "writes code"; }
  ak::EventIterator Run(const Context&, ak::AgentInput, ak::RunOptions) override {
    auto events = std::make_shared<std::vector<ak::Ptr<ak::RawAgentEvent>>>(make_());
    auto pos = std::make_shared<size_t>(0);
    auto taken = taken_;
    // The lambda owns the list and the position through shared_ptr, since the iterator is used
    // after Run has returned.
    return ak::EventIterator::FromFunction([events, pos, taken]() -> std::optional<ak::Ptr<ak::RawAgentEvent>> {
      if (*pos >= events->size()) return std::nullopt;
      ++*taken;
      return (*events)[(*pos)++];
    });
  }
  std::shared_ptr<int> taken_ = std::make_shared<int>(0);

 private:
  std::function<std::vector<ak::Ptr<ak::RawAgentEvent>>()> make_;
};

// One chunk per part: {"He", "llo"} gives a stream of two chunks that reads as "Hello".
ak::Ptr<ak::RawAgentEvent> streamed(std::vector<std::string> parts) {
  std::vector<ak::ChatMessage> chunks;
  for (auto& p : parts) chunks.push_back(ak::AssistantMessage(p));
  return ak::StreamEvent("coder", ak::ChatStream::FromVector(std::move(chunks)), ak::Role::Assistant);
}

std::string report(const std::string& partial, const std::string& err) {
  return formatAgentError("coder", Error(err), partial);
}

// The first check fixes the full text without partial output, where that section is left out with
// its heading. The second fixes the order when there is some: partial output first, then the
// error.
TEST(ErrorSafeTest, ReportText) {
  EXPECT_EQ(report("", "rate limited"),
            "[执行出错] coder 执行任务时遇到错误，任务未完整完成。\n\n"
            "## 错误信息\nrate limited\n\n"
            "## 给 coordinator 的处理建议\n"
            "- 不要丢弃“已产生的可用内容”，先判断哪些信息仍可用于回答。\n"
            "- 分析错误类型；如果是内容风控、限流或临时网络错误，调整任务表述、缩小范围或换用其他成员/工具补齐缺口。\n"
            "- 若已有内容足够回答，直接整合并说明不确定性；不要无意义重复同一个失败调用。");
  EXPECT_TRUE(report("abc", "x").starts_with(
      "[执行出错] coder 执行任务时遇到错误，任务未完整完成。\n\n## 已产生的可用内容\nabc\n\n## 错误信息\nx\n\n## 给"));
}

TEST(ErrorSafeTest, ErrorsBecomeReports) {
  struct Case {
    std::string name;
    std::function<std::vector<ak::Ptr<ak::RawAgentEvent>>()> events;
    size_t forwarded;     // events before the report
    std::string partial;  // "" : no partial section
  };
  // Placed behind the error; if the wrapper went on after its report, the event count below would
  // be one too high.
  auto after = [] { return ak::MessageEvent("coder", ak::AssistantMessage("never seen")); };
  const std::vector<Case> cases = {
      {"first event", [&] { return std::vector{ak::ErrorEvent("coder", Error("boom")), after()}; }, 0, ""},
      {"two messages",
       [&] {
         // The tool message counts as output too, and the texts are joined without a separator:
         // "abc" and "def" give "abcdef".
         return std::vector{ak::MessageEvent("coder", ak::AssistantMessage("abc")),
                            ak::MessageEvent("coder", ak::ToolMessage("def", "c1", "file_read")),
                            ak::ErrorEvent("coder", Error("boom")), after()};
       },
       2, "abcdef"},
      {"white space only",
       [&] {
         // The blank message is still passed on, hence one forwarded event, but trimming leaves
         // nothing to quote.
         return std::vector{ak::MessageEvent("coder", ak::AssistantMessage("  \n ")),
                            ak::ErrorEvent("coder", Error("boom"))};
       },
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<fakeAgent>(c.events);
    auto safe = WrapErrorSafe(inner);
    EXPECT_EQ(safe->Name(Context::Background()), "coder");
    EXPECT_EQ(safe->Description(Context::Background()), "writes code");
    auto events = testing::CollectRun(*safe, Context::Background(), {});
    // Forwarded events plus the report, so 2 + 1 = 3 for the two messages. It has to be an ASSERT
    // because back() below needs a non-empty list.
    ASSERT_EQ(events.size(), c.forwarded + 1);
    const auto& last = events.back().event;
    // With no error and no action left, the parent sees an ordinary final answer.
    EXPECT_FALSE(last->error);
    EXPECT_FALSE(last->action);
    EXPECT_EQ(last->agent_name, "coder");
    ASSERT_TRUE(last->output && !last->output->is_streaming);
    EXPECT_EQ(last->output->role, ak::Role::Assistant);
    EXPECT_EQ(last->output->message->role, ak::Role::Assistant);
    EXPECT_EQ(last->output->message->content, formatAgentError("coder", Error("boom"), c.partial));
  }
  ak::JoinAllTasks();
}

TEST(ErrorSafeTest, StreamsPassWholeAndCountAsPartialOutput) {
  auto inner = std::make_shared<fakeAgent>([] {
    return std::vector{streamed({"He", "llo"}), ak::ErrorEvent("coder", Error("cut"))};
  });
  auto events = testing::CollectRun(*WrapErrorSafe(inner), Context::Background(), {});
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].message);
  EXPECT_EQ(events[0].message->content, "Hello");  // downstream still reads every chunk
  // The copy is read by a task of its own, so the report holds what that
  // task had read by then: a prefix of the stream's text.
  const std::string& rep = events[1].message->content;
  const std::string head = "## 已产生的可用内容\n";
  // The section is missing if the copy's task had read nothing when the report was written.
  auto at = rep.find(head);
  if (at != std::string::npos) {
    auto end = rep.find("\n\n## 错误信息", at);
    std::string partial = rep.substr(at + head.size(), end - at - head.size());
    // Chunks are added whole, so the quoted text is "He" or "Hello".
    EXPECT_TRUE(std::string("Hello").starts_with(partial)) << partial;
  }
  // The error section doesn't depend on how far the copy was read.
  EXPECT_NE(rep.find("## 错误信息\ncut\n\n"), std::string::npos);

  // Without an error everything passes unchanged, streams included.
  auto ok = std::make_shared<fakeAgent>([] {
    return std::vector{streamed({"a", "b"}), ak::MessageEvent("coder", ak::AssistantMessage("done"))};
  });
  auto clean = testing::CollectRun(*WrapErrorSafe(ok), Context::Background(), {});
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean[0].message->content, "ab");
  EXPECT_EQ(clean[1].message->content, "done");
  ak::JoinAllTasks();
}

// Empty text, a null event and an error event must add nothing; " x " comes back as "x" because
// String trims the ends.
TEST(ErrorSafeTest, CollectorWaitsForNothing) {
  partialOutputCollector c;
  c.Append("");
  c.Append(" x ");
  c.Observe(nullptr);
  c.Observe(ak::ErrorEvent("a", Error("e")));
  EXPECT_EQ(c.String(), "x");
}

}  // namespace
}  // namespace vantrel::agents::agentcall
