/*
 * Checks how the outcome of a tool method reaches the caller: as a full record, as a record
 * holding the failure's text, or as the call's own error. The request's name picks the way the
 * sample method leaves. The tests run it through a bound tool, where results arrive as JSON, and
 * by direct call, where they arrive as C++ values. Both must agree, because an error is folded
 * while the method's return value is built, before the binder sees it. A method returning a plain
 * Result shows the contrast: its error is not folded.
 */
#include "platform/agentkit/tool_reply.h"

#include <gtest/gtest.h>

namespace vantrel::platform::agentkit {
namespace {

struct CountRequest {
  std::string name;
  int limit = 0;
};
// Default-constructible and with an error_message that takes a string, as RepliesWithError
// demands; without both, ToolReply<CountResponse> would not compile.
struct CountResponse {
  std::vector<std::string> items;
  int count = 0;
  std::string error_message;
};

}  // namespace

// A specialization of Params must stand in a namespace that encloses the template, so the unnamed
// namespace is closed here and reopened afterwards.
VANTREL_TOOL_PARAMS(CountRequest, Member(&T::name, "name", "what to count"),
                    Member(&T::limit, "limit", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(CountResponse, Member(&T::items, "items", "", kOmitEmpty),
                    Member(&T::count, "count"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

namespace {

// A limit of 0 (left out) becomes 2, 1 to 5 pass unchanged, and 9 fails with "limit 9 too large".
Result<int> parsedLimit(int limit) {
  if (limit > 5) return Fail(fmt::format("limit {} too large", limit));
  return OrDefault(limit, 2);
}

class Counter {
 public:
  // Fills part of its reply before each failure: none of it may leak out.
  ToolReply<CountResponse> Count(const Context&, const CountRequest& req) const {
    CountResponse out;
    out.items.push_back("partial");
    TRY(Require(!req.name.empty(), "名称不能为空"));
    // The prefix is added before the macro returns the error, so the folded text already holds
    // both halves.
    ASSIGN_OR_RETURN(const int limit, parsedLimit(req.limit).map_error(WrapError("读取失败")));
    if (req.name == "boom") return Fail("炸了");
    if (req.name == "ask") return tl::unexpected(Interrupt(Context{}, AnyValue::Of("q")));
    // Hands out over explicitly, so "partial" survives this failure; count is still 0 because it
    // is set only on success.
    if (req.name == "half") return PartialReply(std::move(out), Error("半途失败"));
    if (req.name == "outside") return FailCall("不在工作目录内");
    if (req.name == "declined") {
      // Marked where it arises, then passed up with context.
      Result<int> refused = tl::unexpected(CallFailure(Error(kUserRejected, "用户拒绝了访问")));
      // The wrap puts a new error around the marked one. The mark must still be found through the
      // cause, or the refusal would be folded into error_message.
      TRY(refused.map_error(WrapError("打开失败")));
    }
    // Replaces the "partial" entry, so a success holds exactly limit copies of the name.
    out.items.assign(static_cast<size_t>(limit), req.name);
    out.count = limit;
    return out;
  }
  // A helper's Result, returned as it is.
  ToolReply<CountResponse> Passed(const Context&, const CountRequest& req) const {
    // Enters ToolReply through its Result constructor, which folds an error just as the unexpected
    // one does.
    return Result<CountResponse>(Fail(req.name));
  }
  // A plain Result keeps its failure a call error.
  Result<CountResponse> Plain(const Context&, const CountRequest&) const {
    return Fail("call failed");
  }
};

TEST(ToolReply, FailuresBecomeErrorMessageWithDefaults) {
  auto tool = MethodTool(Counter{}, "count", "counts", &Counter::Count);
  struct Case {
    std::string args, want;
  };
  // count has no kOmitEmpty, so a folded record still prints "count":0, while empty items and an
  // empty error_message drop out of the JSON.
  const Case cases[] = {
      {R"({"name":"a"})", R"({"items":["a","a"],"count":2})"},
      {R"({"name":"a","limit":3})", R"({"items":["a","a","a"],"count":3})"},
      {R"({})", R"({"count":0,"error_message":"名称不能为空"})"},
      {R"({"name":"a","limit":9})", R"({"count":0,"error_message":"读取失败: limit 9 too large"})"},
      {R"({"name":"boom"})", R"({"count":0,"error_message":"炸了"})"},
      {R"({"name":"half"})", R"({"items":["partial"],"count":0,"error_message":"半途失败"})"},
  };
  for (const auto& c : cases) {
    auto out = tool->InvokableRun(Context::Background(), c.args);
    ASSERT_TRUE(out.ok()) << c.args;
    EXPECT_EQ(out.output, c.want) << c.args;
  }
  auto direct = Counter{}.Count(Context::Background(), {"", 0});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->error_message, "名称不能为空");
  EXPECT_TRUE(direct->items.empty());

  // An interrupt stops the run instead.
  auto asked = Counter{}.Count(Context::Background(), {"ask", 0});
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(IsInterruptSignal(asked.error()));

  // A refused call stays the call's error, its text and kind kept.
  for (const char* name : {"outside", "declined"}) {
    SCOPED_TRACE(name);
    // Doubled braces are fmt's escape for single ones: "outside" gives {"name":"outside"}.
    auto refused = tool->InvokableRun(Context::Background(), fmt::format(R"({{"name":"{}"}})", name));
    ASSERT_FALSE(refused.ok()) << refused.output;
    EXPECT_TRUE(refused.error->Is(kCallFailure));
  }
  auto outside = Counter{}.Count(Context::Background(), {"outside", 0});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(), "不在工作目录内");
  auto declined = Counter{}.Count(Context::Background(), {"declined", 0});
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().Message(), "打开失败: 用户拒绝了访问");
  EXPECT_TRUE(declined.error().Is(kUserRejected));
  // Marking an interrupt leaves it an interrupt.
  EXPECT_TRUE(IsInterruptSignal(CallFailure(Interrupt(Context{}, AnyValue::Of("q")))));

  auto passed = Counter{}.Passed(Context::Background(), {"from helper", 0});
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->error_message, "from helper");
}

TEST(ToolReply, BinderKeepsSchemaAndCallErrors) {
  auto tool = MethodTool(Counter{}, "plain", "plain result", &Counter::Plain);
  auto info = tool->Info(Context::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->name, "plain");
  EXPECT_EQ(ToJSON(*(*info)->params),
            R"({"type":"object","properties":{"name":{"type":"string","description":)"
            R"("what to count"},"limit":{"type":"integer"}},"required":["name"]})");
  auto out = tool->InvokableRun(Context::Background(), R"({"name":"x"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->Message(), "call failed");
  // The wrong type fails while the arguments are decoded, before Plain runs, hence a text other
  // than "call failed". rfind from position 0 tests for a prefix.
  auto bad = tool->InvokableRun(Context::Background(), R"({"name":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->Message().rfind("invalid arguments for tool plain: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::platform::agentkit
