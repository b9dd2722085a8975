/*
 * Exercises Require by building by hand the tool-call scope it reads, then reducing the returned
 * Status to pass, reject or interrupt. A registry placed in a base context is shared by the calls
 * derived from it, so a decision given to a resumed call can be observed by a later first run.
 * What a call asks lands in its own scope as a signal, whose state reaches a re-run only when a
 * test copies it over. DirMatchFunc is also checked directly, on plain sets.
 */
#include "tools/approval/approval.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::approval {
namespace {

namespace agentkit = vantrel::platform::agentkit;

// A tool call as the agent sets it up: first run, or a re-run after an
// interrupt, optionally targeted by a resume value.
struct Call {
  std::shared_ptr<agentkit::detail::ToolCallScope> scope =
      std::make_shared<agentkit::detail::ToolCallScope>();
  Context ctx;

  static Call First(const Context& base) {
    Call c;
    c.ctx = base.WithValue(agentkit::detail::kToolCallScopeKey, c.scope);
    return c;
  }
  // Targets the interrupt point "p1" with the value; nullopt still makes the call a target, but
  // without data, which Require rejects. No state is set here, so Require cannot tell which item
  // was pending and applies the answer to the key it is called with.
  static Call Resumed(const Context& base, std::optional<agentkit::AnyValue> value) {
    Call c = First(base);
    c.scope->was_interrupted = true;
    c.scope->point_id = "p1";
    auto targets = std::make_shared<agentkit::ResumeTargets>();
    (*targets)["p1"] = value.value_or(agentkit::AnyValue{});  // targeted, maybe without data
    c.scope->targets = targets;
    return c;
  }
  std::string signalText() const {
    std::lock_guard lock(scope->mu);
    return scope->signal ? scope->signal->info.Text() : "<none>";
  }
};

enum class Want { kPass, kReject, kInterrupt };

// An error that is neither a rejection nor an interrupt signal fails the test through EXPECT_TRUE,
// yet is still reported as kInterrupt because that check does not return.
Want outcome(const Status& st) {
  if (st) return Want::kPass;
  if (IsUserRejected(st.error())) return Want::kReject;
  EXPECT_TRUE(agentkit::IsInterruptSignal(st.error())) << st.error().Message();
  return Want::kInterrupt;
}

TEST(RequireTest, FirstCallInterruptsWithTheMessage) {
  Context ctx = WithRegistry(Context::Background(), NewRegistry());
  Call c = Call::First(ctx);
  auto st = Require(c.ctx, kKindCommand, "rm -rf x", "危险命令需要审批");
  EXPECT_EQ(outcome(st), Want::kInterrupt);
  EXPECT_EQ(c.signalText(), "危险命令需要审批");
}

TEST(RequireTest, DecisionsOnResume) {
  struct Case {
    const char* name;
    std::optional<agentkit::AnyValue> value;
    Want now;
    Want same_key_later;
    Want other_key_later;
  } cases[] = {
      {"deny", agentkit::AnyValue::Of(0), Want::kReject, Want::kInterrupt, Want::kInterrupt},
      {"once", agentkit::AnyValue::Of(1), Want::kPass, Want::kInterrupt, Want::kInterrupt},
      {"key", agentkit::AnyValue::Of(2), Want::kPass, Want::kPass, Want::kInterrupt},
      {"all", agentkit::AnyValue::Of(3), Want::kPass, Want::kPass, Want::kPass},
      {"seven", agentkit::AnyValue::Of(7), Want::kReject, Want::kInterrupt, Want::kInterrupt},
      {"minus one", agentkit::AnyValue::Of(-1), Want::kReject, Want::kInterrupt, Want::kInterrupt},
      {"a text", agentkit::AnyValue::Of("2"), Want::kReject, Want::kInterrupt, Want::kInterrupt},
      {"no value", std::nullopt, Want::kReject, Want::kInterrupt, Want::kInterrupt},
  };
  // A fresh registry per row keeps decisions from leaking between rows. The resumed call must come
  // first: the later ones are first runs and can pass only through what it stored. With 2 the
  // store holds the exact key, so the variant with one more blank interrupts; with 1 nothing is
  // stored and both interrupt.
  for (const auto& c : cases) {
    auto reg = NewRegistry();
    Context ctx = WithRegistry(Context::Background(), reg);
    EXPECT_EQ(outcome(Require(Call::Resumed(ctx, c.value).ctx, kKindCommand, "ls  -la", "m")),
              c.now)
        << c.name;
    EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kKindCommand, "ls  -la", "m")),
              c.same_key_later)
        << c.name;
    // One more blank is another command.
    EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kKindCommand, "ls   -la", "m")),
              c.other_key_later)
        << c.name;
    // A decision on commands never approves files.
    EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kKindFile, "/data", "m")), Want::kInterrupt)
        << c.name;
  }
}

TEST(RequireTest, NotATargetRaisesAgainWithoutInformation) {
  Context ctx = WithRegistry(Context::Background(), NewRegistry());
  Call c = Call::Resumed(ctx, std::nullopt);
  // The resume names another point only.
  c.scope->targets = std::make_shared<agentkit::ResumeTargets>(
      agentkit::ResumeTargets{{"other", agentkit::AnyValue::Of(1)}});
  EXPECT_EQ(outcome(Require(c.ctx, kKindCommand, "x", "m")), Want::kInterrupt);
  EXPECT_EQ(c.signalText(), "");
}

// A call that asks for two items (an outside path, then a hook in it): the
// answer counts only for the item it was asked about; the second is asked on
// its own and a denial of it never denies or grants the first.
TEST(RequireTest, AnAnswerCountsOnlyForTheItemAsked) {
  struct Case {
    int second;
    Want first_now, second_now;
  } cases[] = {{1, Want::kPass, Want::kPass}, {0, Want::kPass, Want::kReject}};
  for (const auto& c : cases) {
    Context ctx = WithRegistry(Context::Background(), NewRegistry());
    // Carries the state of the previous call's signal into the new scope; without it Require would
    // not know which item the answer belongs to.
    auto rerun = [&](const Call& prev, int answer) {
      Call next = Call::Resumed(ctx, agentkit::AnyValue::Of(answer));
      std::lock_guard lock(prev.scope->mu);
      next.scope->has_state = prev.scope->signal->has_state;
      next.scope->state = prev.scope->signal->state;
      return next;
    };
    Call first = Call::First(ctx);
    ASSERT_EQ(outcome(Require(first.ctx, kKindFile, "/out/a", "ask a")), Want::kInterrupt);
    Call second = rerun(first, 1);
    EXPECT_EQ(outcome(Require(second.ctx, kKindFile, "/out/a", "ask a")), Want::kPass);
    // The pending item is still "file:/out/a", so the answer 1 is credited to that item, which
    // moves to the allowed list, and the hook is asked with itself as pending.
    EXPECT_EQ(outcome(Require(second.ctx, kKindFile, "/out/.git/config", "ask hook")),
              Want::kInterrupt);
    EXPECT_EQ(second.signalText(), "ask hook");
    Call third = rerun(second, c.second);
    // Passes from the allowed list before the answer is looked at, so a 0 meant for the hook
    // cannot reject it. The store does not help here: the first decision was 1, which stores
    // nothing.
    EXPECT_EQ(outcome(Require(third.ctx, kKindFile, "/out/a", "ask a")), c.first_now) << c.second;
    EXPECT_EQ(outcome(Require(third.ctx, kKindFile, "/out/.git/config", "ask hook")), c.second_now)
        << c.second;
  }
}

TEST(RequireTest, OneDecisionAnswersEveryCallOfAStop) {
  auto reg = NewRegistry();
  Context ctx = WithRegistry(Context::Background(), reg);
  for (const char* key : {"/a/x", "/b/y"}) {
    Call c = Call::Resumed(ctx, agentkit::AnyValue::Of(2));
    EXPECT_EQ(outcome(Require(c.ctx, kKindFile, key, "m")), Want::kPass) << key;
  }
  EXPECT_TRUE(reg->get(kKindFile)->IsApproved("/a/x/deeper"));
  EXPECT_TRUE(reg->get(kKindFile)->IsApproved("/b/y"));
}

TEST(RequireTest, FolderApprovalCoversSubfoldersNotParent) {
  auto reg = NewRegistry();
  Context ctx = WithRegistry(Context::Background(), reg);
  ASSERT_TRUE(
      Require(Call::Resumed(ctx, agentkit::AnyValue::Of(2)).ctx, kKindFile, "/data/proj", "m"));
  struct Case {
    const char* key;
    Want want;
  } cases[] = {{"/data/proj", Want::kPass},
               {"/data/proj/src/deep", Want::kPass},
               {"/data", Want::kInterrupt},
               {"/data/project", Want::kInterrupt},
               {"/other", Want::kInterrupt}};
  // Matching goes by whole path components: "/data/project" walks up to "/data" and "/" without
  // meeting "/data/proj", though it begins with the same characters.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kKindFile, c.key, "m")), c.want) << c.key;
  }
}

TEST(RequireTest, BroadFolderKeysAreAllowedOnceOnly) {
  const char* old_home = std::getenv("HOME");
  // A copy is needed because setenv may invalidate the pointer returned by getenv.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/home/someone", 1);
  // All three count as too broad: "/" is the root, "/home/someone" is home itself (relative path
  // "."), and "/home" is above it (relative path "someone"). Each passes this once but is not
  // stored.
  for (const char* key : {"/", "/home/someone", "/home"}) {
    auto reg = NewRegistry();
    Context ctx = WithRegistry(Context::Background(), reg);
    EXPECT_EQ(
        outcome(Require(Call::Resumed(ctx, agentkit::AnyValue::Of(2)).ctx, kKindFile, key, "m")),
        Want::kPass)
        << key;
    EXPECT_FALSE(reg->get(kKindFile)->IsApproved("/etc")) << key;
    EXPECT_FALSE(reg->get(kKindFile)->IsApproved(key)) << key;
  }
  // A folder inside home is still remembered.
  auto reg = NewRegistry();
  Context ctx = WithRegistry(Context::Background(), reg);
  // Seen from this folder, home is "..", so the folder does not contain home and may be stored.
  ASSERT_TRUE(Require(Call::Resumed(ctx, agentkit::AnyValue::Of(2)).ctx, kKindFile,
                      "/home/someone/proj", "m"));
  EXPECT_TRUE(reg->get(kKindFile)->IsApproved("/home/someone/proj/a"));
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(RequireTest, LinkedHomeIsResolvedBeforeJudgingBreadth) {
  namespace stdfs = std::filesystem;
  vantrel::testing::TempDir tmp("approval-home");
  const stdfs::path& dir = tmp.Path();
  stdfs::create_directories(dir / "real_home" / "proj");
  stdfs::create_directory_symlink(dir / "real_home", dir / "home_link");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // HOME names the link while the keys name its target. Compared unresolved, home would be
  // "../home_link" as seen from real_home, so that key would look narrow enough and be remembered.
  setenv("HOME", (dir / "home_link").c_str(), 1);
  // Keys name resolved places: the real home folder.
  struct Case {
    stdfs::path key;
    bool remembered;
  } cases[] = {{dir / "real_home", false}, {dir, false}, {dir / "real_home" / "proj", true}};
  for (const auto& c : cases) {
    auto reg = NewRegistry();
    Context ctx = WithRegistry(Context::Background(), reg);
    EXPECT_EQ(outcome(Require(Call::Resumed(ctx, agentkit::AnyValue::Of(2)).ctx, kKindFile,
                              c.key.string(), "m")),
              Want::kPass);
    EXPECT_EQ(reg->get(kKindFile)->IsApproved(c.key.string()), c.remembered) << c.key;
  }
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// With no registry getStore gives nullptr, so the answer 2 lets this call pass but has nowhere to
// be kept, and the next first run asks again.
TEST(RequireTest, WithoutRegistryEveryCallAsksAndNothingIsRemembered) {
  Context ctx = Context::Background();
  EXPECT_EQ(
      outcome(Require(Call::Resumed(ctx, agentkit::AnyValue::Of(2)).ctx, kKindCommand, "x", "m")),
      Want::kPass);
  EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kKindCommand, "x", "m")), Want::kInterrupt);
  EXPECT_EQ(FromContext(ctx), nullptr);
}

TEST(RequireTest, AutoApproveNeverInterrupts) {
  Context ctx = WithRegistry(Context::Background(), NewAutoApproveRegistry());
  // kKindFetch is left out because the auto-approve registry does not approve it.
  for (auto kind : {kKindCommand, kKindFile, kKindDispatch}) {
    EXPECT_EQ(outcome(Require(Call::First(ctx).ctx, kind, "anything", "m")), Want::kPass) << kind;
  }
  EXPECT_EQ(getStore(ctx, "unknown"), nullptr);
}

TEST(DirMatchTest, Ancestors) {
  // The walk replaces an empty parent by "." and stops when a path is its own parent: "/a" goes to
  // "/" and ends there, while "other/x" goes through "other" to "." and ends.
  std::set<std::string> approved{"/a/b", "rel"};
  EXPECT_TRUE(DirMatchFunc("/a/b/c/d", approved));
  EXPECT_FALSE(DirMatchFunc("/a", approved));
  EXPECT_TRUE(DirMatchFunc("rel/x", approved));
  EXPECT_FALSE(DirMatchFunc("other/x", approved));
  // A relative key such as this one reaches "." as its last step, so an approved "." covers it.
  EXPECT_TRUE(DirMatchFunc("x", {"."}));
}

}  // namespace
}  // namespace vantrel::tools::approval
