/*
 * Runs AskQuestions against a hand-made tool-call scope and checks the interrupt it raises, the
 * outcomes of a resume, the tool's schema and the encoding of its values. A resume is simulated by
 * filling in the scope before the call, and a raised signal is read back from the same scope
 * afterwards. No approval registry is involved.
 */
#include "tools/ask/ask.h"

#include <gtest/gtest.h>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"

namespace vantrel::tools::ask {
namespace {

namespace agentkit = vantrel::platform::agentkit;

struct Call {
  std::shared_ptr<agentkit::detail::ToolCallScope> scope =
      std::make_shared<agentkit::detail::ToolCallScope>();
  Context ctx = Context::Background().WithValue(agentkit::detail::kToolCallScopeKey, scope);

  // Makes the call a re-run of point "p1". Passing "p1" as target addresses this call; another
  // name means that a different interrupt was answered. It must come before AskQuestions, which
  // reads the scope.
  void resumeWith(std::string target, agentkit::AnyValue value) {
    scope->was_interrupted = true;
    scope->point_id = "p1";
    scope->targets = std::make_shared<agentkit::ResumeTargets>(
        agentkit::ResumeTargets{{std::move(target), std::move(value)}});
  }
};

TEST(AskTest, FirstCallInterruptsWithAskInfo) {
  Call c;
  auto got = AskQuestions(c.ctx, {"用哪个数据库?", {"SQLite（推荐）", "Postgres"}, false});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(got.error()));
  std::lock_guard lock(c.scope->mu);
  ASSERT_TRUE(c.scope->signal.has_value());
  const AskInfo* info = c.scope->signal->info.Get<AskInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->question, "用哪个数据库?");
  EXPECT_EQ(info->options.size(), 2u);
  // The text form of the information is the question alone, without the options.
  EXPECT_EQ(c.scope->signal->info.Text(), "用哪个数据库?");
}

TEST(AskTest, ResumeOutcomes) {
  struct Case {
    const char* name;
    const char* target;
    agentkit::AnyValue value;
    const char* want_json;  // result, or null
    const char* want_err;   // error text, "interrupt", or null
  } cases[] = {
      {"answer", "p1", agentkit::AnyValue::Of(AskResponse{{"a", "b"}, "more"}),
       R"({"selected":["a","b"],"free_text":"more"})", nullptr},
      {"empty answer", "p1", agentkit::AnyValue::Of(AskResponse{}), "{}", nullptr},
      {"integer from a run without handler", "p1", agentkit::AnyValue::Of(0), nullptr,
       "no response received"},
      {"no value", "p1", agentkit::AnyValue{}, nullptr, "no response received"},
      {"other interrupt answered", "other", agentkit::AnyValue::Of(AskResponse{{"x"}, ""}),
       nullptr, "interrupt"},
  };
  // A row with want_json expects success. Otherwise want_err must not be null, as it is made into
  // a std::string: "interrupt" expects a signal, other text that exact error message.
  for (auto& c : cases) {
    Call call;
    call.resumeWith(c.target, c.value);
    auto got = AskQuestions(call.ctx, {"q", {}, false});
    if (c.want_json) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      // Empty fields are omitted from the encoded result, so an empty answer becomes {} and is
      // still a success.
      EXPECT_EQ(agentkit::EncodeResult(*got), c.want_json) << c.name;
    } else if (std::string(c.want_err) == "interrupt") {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(agentkit::IsInterruptSignal(got.error())) << c.name;
      std::lock_guard lock(call.scope->mu);
      // The call goes on waiting: its new signal carries no information, so the question is not
      // sent a second time.
      EXPECT_FALSE(call.scope->signal->info.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
    }
  }
}

TEST(AskTest, EmptyQuestionFailsAlsoOnResume) {
  Call c;
  // This answer would be accepted for a non-empty question, so the failure can only come from the
  // question.
  c.resumeWith("p1", agentkit::AnyValue::Of(AskResponse{{"a"}, ""}));
  auto got = AskQuestions(c.ctx, {"", {}, false});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "question is required");
}

TEST(AskTest, ToolSchemaAndCheckpointRoundTrip) {
  auto tools = GetTools();
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 1u);
  auto info = (*tools)[0]->Info(Context::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->name, "ask_questions");
  // Only the question is required; the other two parameters are declared with kOmitEmpty.
  EXPECT_EQ(ToJSON((*info)->params->at("required")), R"(["question"])");
  EXPECT_EQ((*info)->params->at("properties").at("multi_select").at("type"), "boolean");

  // The non-null Get after decoding shows that the concrete type comes back and not just its JSON,
  // which depends on the type being registered.
  auto enc = agentkit::EncodeValue(agentkit::AnyValue::Of(AskInfo{"q", {"a"}, true}));
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  auto dec = agentkit::DecodeValue(*enc);
  ASSERT_TRUE(dec.has_value());
  ASSERT_NE(dec->Get<AskInfo>(), nullptr);
  EXPECT_TRUE(dec->Get<AskInfo>()->multi_select);
  auto resp = agentkit::DecodeValue(*agentkit::EncodeValue(agentkit::AnyValue::Of(AskResponse{{}, "t"})));
  ASSERT_TRUE(resp.has_value());
  ASSERT_NE(resp->Get<AskResponse>(), nullptr);
  EXPECT_EQ(resp->Get<AskResponse>()->free_text, "t");
}

}  // namespace
}  // namespace vantrel::tools::ask
