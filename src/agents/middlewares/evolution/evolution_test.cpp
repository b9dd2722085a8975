// The evolution middleware over a recording memory: the index block, the
// tool-call counts and the one crystallisation per agent.
#include "agents/middlewares/evolution/evolution.h"

#include <gtest/gtest.h>

namespace vantrel::agents::middlewares::evolution {
namespace {

// Records what the middleware passes in. List returns every entry whatever the limit, which leaves
// the trimming to FormatIndex, and Crystallize stores its arguments at once, so a test can check
// them right after the turn.
class FakeMemory : public Memory {
 public:
  std::vector<IndexEntry> List(size_t limit) override {
    last_limit = limit;
    return entries;
  }
  void Crystallize(const std::string& title, std::vector<CrystalMsg> messages) override {
    titles.push_back(title);
    calls.push_back(std::move(messages));
  }
  std::vector<IndexEntry> entries;
  size_t last_limit = 0;
  std::vector<std::string> titles;
  std::vector<std::vector<CrystalMsg>> calls;
};

// Installs a memory for one test. The destructor clears it even when an ASSERT returns early, so
// the next test starts with none; it does not bring back an earlier memory.
struct MemoryScope {
  explicit MemoryScope(std::shared_ptr<Memory> m) { SetActiveMemory(std::move(m)); }
  ~MemoryScope() { SetActiveMemory(nullptr); }
};

// An assistant message with pending calls, which AfterModel takes as a turn still going on.
ak::ChatMessage toolCallReply(const std::vector<std::string>& names) {
  std::vector<ak::MessageToolCall> calls;
  for (const auto& n : names) {
    ak::MessageToolCall c;
    c.id = "call_" + n;
    c.function.name = n;
    calls.push_back(c);
  }
  return ak::AssistantMessage("", calls);
}

// One turn: the calls as the agent would run them, then the final answer.
void turn(const ak::ModelCallHooks& h, const std::vector<std::string>& tools) {
  // The state is new for each turn, so a crystallised history holds this turn's messages only,
  // while the counts carry over in the middleware.
  ak::AgentState state{{ak::UserMessage("do it")}};
  if (!tools.empty()) {
    state.messages.push_back(toolCallReply(tools));
    // Runs before this turn's tools are counted, and returns early because the last message still
    // has calls.
    ASSERT_TRUE(h.after_model(Context::Background(), state));
    for (const auto& t : tools) {
      auto ep = h.wrap_tool_call.invokable(
          [](const Context&, const std::string&, const ak::ToolOptions&)
              -> ak::ToolOutcome<std::string> { return ak::ToolOutcome<std::string>::Ok("ok"); },
          ak::ToolContext{t, "id"});
      (void)ep(Context::Background(), "{}", {});
    }
  }
  state.messages.push_back(ak::AssistantMessage("done"));
  ASSERT_TRUE(h.after_model(Context::Background(), state));
}

TEST(Evolution, CrystallisesOnceAfterFiveCallsOfThreeTools) {
  auto mem = std::make_shared<FakeMemory>();
  MemoryScope scope(mem);
  auto mw = New();
  auto h = ToAgentMiddleware(mw);
  EXPECT_TRUE(h.additional_instruction.empty());
  EXPECT_TRUE(h.additional_tools.empty());
  EXPECT_FALSE(h.wrap_tool_call.enhanced_invokable);

  // Four calls of four tools: enough names, but one call short of kMinToolCalls.
  turn(h, {"a", "b", "c", "d"});
  EXPECT_TRUE(mem->calls.empty());
  // The repeated name brings the count to five and leaves the distinct names at four, so both
  // thresholds are now met.
  turn(h, {"a"});
  ASSERT_EQ(mem->calls.size(), 1u);
  EXPECT_EQ(mem->titles[0], "session");
  // The turn's own messages, with the names of their calls.
  ASSERT_EQ(mem->calls[0].size(), 3u);
  EXPECT_EQ(mem->calls[0][0].Role, "user");
  EXPECT_EQ(mem->calls[0][1].ToolCalls, std::vector<std::string>{"a"});
  EXPECT_EQ(mem->calls[0][2].Content, "done");
  // Never again for this agent, whatever follows.
  turn(h, {"x", "y", "z", "w", "v"});
  EXPECT_EQ(mem->calls.size(), 1u);
  EXPECT_TRUE(mw->Crystallized());

  // Many calls of only two tools never crystallise.
  auto two = ToAgentMiddleware(New());
  // A new middleware starts from zero; it ends at ten calls but only two names, below
  // kMinUniqueTools.
  for (int i = 0; i < 5; ++i) turn(two, {"a", "b"});
  EXPECT_EQ(mem->calls.size(), 1u);
}

TEST(Evolution, WithoutMemoryNothingIsAddedAndALaterTurnTriesAgain) {
  auto mw = New();  // made while no memory is active: no index block ever
  auto h = ToAgentMiddleware(mw);
  // The thresholds are met here, but AfterModel finds no memory and returns before setting its
  // flag, so the counts stay usable.
  turn(h, {"a", "b", "c", "d", "e"});
  EXPECT_FALSE(mw->Crystallized());
  EXPECT_EQ(mw->ToolCallCount(), 5u);

  auto mem = std::make_shared<FakeMemory>();
  mem->entries = {{"s", "d", {"t1", "t2"}}};
  MemoryScope scope(mem);
  ak::AgentState call{{ak::UserMessage("hi")}};
  ASSERT_TRUE(h.before_model(Context::Background(), call));
  // The memory now has an entry, yet nothing is inserted, because the constructor saw no memory.
  EXPECT_EQ(call.messages.size(), 1u);
  // This state has no tool calls of its own; the five counted in the first turn are enough.
  ak::AgentState end{{ak::AssistantMessage("final")}};
  ASSERT_TRUE(h.after_model(Context::Background(), end));
  EXPECT_TRUE(mw->Crystallized());
  EXPECT_EQ(mem->calls.size(), 1u);
}

TEST(Evolution, IndexBlockGoesIntoTheSystemMessage) {
  auto mem = std::make_shared<FakeMemory>();
  MemoryScope scope(mem);
  auto h = ToAgentMiddleware(New());
  ak::AgentState empty_memory{{ak::UserMessage("hi")}};
  ASSERT_TRUE(h.before_model(Context::Background(), empty_memory));
  // With no entries FormatIndex gives an empty string, and BeforeModel then adds no message, not
  // even the heading.
  EXPECT_EQ(empty_memory.messages.size(), 1u);

  mem->entries = {{"用户偏好简洁", "回答短", {"风格", "简洁"}}, {"only summary", "", {}}};
  ak::AgentState user_first{{ak::UserMessage("hi")}};
  ASSERT_TRUE(h.before_model(Context::Background(), user_first));
  ASSERT_EQ(user_first.messages.size(), 2u);
  EXPECT_EQ(user_first.messages[0].role, ak::Role::System);
  // The second entry shows that an empty detail drops the colon and an empty tag list drops the
  // brackets.
  EXPECT_EQ(user_first.messages[0].content,
            "\n\n[MEMORY L1 INDEX]\n- 用户偏好简洁: 回答短 [风格, 简洁]\n- only summary\n");
  EXPECT_EQ(mem->last_limit, kMaxL1Entries);

  ak::AgentState system_first{{ak::SystemMessage("inst"), ak::UserMessage("hi")}};
  ASSERT_TRUE(h.before_model(Context::Background(), system_first));
  // Still two messages: the block was appended to the existing system message, not inserted as
  // another one.
  ASSERT_EQ(system_first.messages.size(), 2u);
  EXPECT_TRUE(system_first.messages[0].content.starts_with("inst\n\n[MEMORY L1 INDEX]\n- "));

  mem->entries.assign(40, IndexEntry{"e", "", {}});
  // Each entry formats to "- e" and a newline, four bytes, so 40 entries cut to 30 give 120.
  EXPECT_EQ(FormatIndex(30).size(), 30u * 4u);
}

}  // namespace
}  // namespace vantrel::agents::middlewares::evolution
