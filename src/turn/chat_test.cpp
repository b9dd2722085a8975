/*
 * Checks how titles are judged and cut, what a turn writes to the session metadata, how a long
 * message travels into the model input, and when runners are reused. The title tests are tables of
 * input and wanted result. The metadata test runs the start step and then the end step on one
 * session, reading the file back after each. The runner test installs counting factories in
 * process-wide state, so it clears the cache before it starts and removes both factories and
 * runners when it ends.
 */
#include "turn/chat.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "eventlog/session_files.h"
#include "testing/app_dir.h"

namespace vantrel::turn {
namespace {

// A title is default when it is the fixed placeholder or exactly a real date and time in the form
// "2024-05-01 10:00:00". The false rows break one thing each, such as hour 24, a "T" between the
// halves, a one-digit month or a space at either end.
TEST(ChatTitles, DefaultTitles) {
  struct Case {
    const char* title;
    bool want;
  } cases[] = {
      {"未命名会话", true},
      {"2024-05-01 10:00:00", true},
      {"0000-01-01 00:00:00", true},
      {"2024-02-29 23:59:59", true},   // leap year
      {"2000-02-29 10:00:00", true},   // divisible by 400
      {"2023-02-29 10:00:00", false},  // no such day
      {"1900-02-29 10:00:00", false},  // divisible by 100
      {"2024-02-30 10:00:00", false},
      {"2024-04-31 10:00:00", false},
      {"2024-12-32 10:00:00", false},
      {"2024-00-10 10:00:00", false},
      {"2024-13-01 10:00:00", false},
      {"2024-05-00 10:00:00", false},
      {"2024-05-01 24:00:00", false},
      {"2024-05-01 10:60:00", false},
      {"2024-05-01 10:00:60", false},
      {"2024-05-01T10:00:00", false},
      {"2024-5-01 10:00:00", false},
      {" 2024-05-01 10:00:00", false},
      {"2024-05-01 10:00:00 ", false},
      {"2024-05-01 10:00", false},
      {"未命名会话 ", false},
      {"My chat", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDefaultTitle(c.title), c.want) << c.title;
}

TEST(ChatTitles, Cut) {
  // The limit is 50 characters and the dots come on top of it: 50 pass unchanged, while 51 become
  // the first 50 plus "...", 53 in all.
  std::string fifty(50, 'a');
  std::string han;
  for (int i = 0; i < 60; i++) han += "字";
  std::string han50;
  for (int i = 0; i < 50; i++) han50 += "字";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {fifty, fifty},
      {fifty + "b", fifty + "..."},
      {han, han50 + "..."},  // counted in characters, not bytes
      {han50, han50},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateTitle(c.in), c.want) << c.in;
}

TEST(ChatTitles, MetadataAtStartAndEndOfATurn) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("chat-titles"));
  std::string long_text;
  for (int i = 0; i < 60; i++) long_text += "问";
  std::string cut;
  for (int i = 0; i < 50; i++) cut += "问";
  cut += "...";
  struct Case {
    const char* name;
    std::optional<std::string> stored_title;  // none: the session has no metadata
    std::string text;
    std::string want_after_start;  // "" : still no metadata
    std::string want_after_end;
  } cases[] = {
      {"no metadata: nothing at start, made at the end", std::nullopt, "hello", "", "hello"},
      {"no metadata and no text", std::nullopt, "", "", "未命名会话"},
      {"a time as title gets the cut text", "2024-05-01 10:00:00", long_text, cut, cut},
      {"an impossible date is a real title", "2024-02-30 10:00:00", "hello", "2024-02-30 10:00:00",
       "2024-02-30 10:00:00"},
      {"a chosen title stays", "Plans", "hello", "Plans", "Plans"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own session (endings 10, 11, 12 and so on), so metadata
    // saved by one case is not found by the next. Starting at 10 keeps the suffix at two digits
    // and the ID at the length of a UUID.
    std::string sid = "123e4567-e89b-12d3-a456-4266141741" + std::to_string(10 + n++);
    std::string dir = eventlog::SessionDir(sid);
    if (c.stored_title) {
      eventlog::SessionMetadata m;
      m.ID = sid;
      m.Title = *c.stored_title;
      m.Status = "completed";
      m.CreatedAt = Time::Now().Add(-std::chrono::hours(1));
      m.UpdatedAt = m.CreatedAt;
      ASSERT_TRUE(eventlog::SaveMetadataToFile(dir, m));
    }
    // The start step changes only metadata that exists: it sets the status and replaces a default
    // title. Without stored metadata it must leave none behind.
    updateSessionTitleAndStatus(sid, c.text, "processing");
    auto meta = eventlog::LoadMetadataFromFile(dir);
    if (c.want_after_start.empty()) {
      // The loaded value has two layers, the load itself and the metadata inside it; if either is
      // empty, this check passes.
      EXPECT_FALSE(meta && *meta);
    } else {
      ASSERT_TRUE(meta && *meta);
      EXPECT_EQ((*meta)->Title, c.want_after_start);
      EXPECT_EQ((*meta)->Status, "processing");
    }
    // The end step creates missing metadata, titled with the text or, when that is empty, the
    // placeholder. It keeps the title of existing metadata and sets the status to "completed".
    ensureSessionMetadata(sid, c.text);
    meta = eventlog::LoadMetadataFromFile(dir);
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->Title, c.want_after_end);
    EXPECT_EQ((*meta)->Status, "completed");
    // Metadata made by the end step carries one time in both fields. Stored cases are left out
    // because their creation time lies an hour back.
    if (!c.stored_title) {
      EXPECT_EQ((*meta)->CreatedAt, (*meta)->UpdatedAt);
    }
  }
}

// A long message goes from the request body to the model input as one
// buffer, not copied on the way; its title is the stored cut of it.
TEST(ChatInput, ALongMessageReachesTheInputWithoutACopy) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("chat-input"));
  std::string han;
  for (int i = 0; i < 60; i++) han += "长";
  // The text must be long: moving a very short std::string copies its characters, and the pointer
  // comparisons below would then fail even without a real copy.
  const std::string text = han + std::string(1 << 20, 'm');
  json body = {{"message", text}, {"session_id", "s1"}};
  // The address is taken by reference before the body is moved away. Finding the same address
  // later shows that the buffer itself was handed on.
  const char* buffer = body["message"].get_ref<const std::string&>().data();
  auto req = parseChatRequest(std::move(body));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Message.data(), buffer);
  EXPECT_EQ(req->SessionID, "s1");

  eventlog::HistoryRecorder rec;
  // The message is moved out of the request here, so later checks compare with the separate text
  // constant.
  auto [input, title] = buildChatInput(rec, std::move(req->Message), {});
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input.back().role, ak::Role::User);
  EXPECT_EQ(input.back().content.data(), buffer);
  EXPECT_EQ(input.back().content, text);
  EXPECT_EQ(title, truncateTitle(text));
  // The title is 50 characters plus "...", thus 53 and over the limit; cutting keeps the same 50
  // and adds the same dots.
  EXPECT_EQ(truncateTitle(title), title);  // stored titles are cut again on the way
}

TEST(RunnerCache, KeysFactoriesAndFailures) {
  struct Made {
    std::map<std::string, int> calls;
  } made;
  // The agent factory reads this flag by reference, so the test can turn its failure into success
  // without installing new factories.
  bool agent_known = false;
  // Every call makes a new object, so equal pointers below mean a cached runner and different
  // pointers mean separate entries.
  auto runner = [] { return std::make_shared<ak::AgentRunner>(ak::RunnerConfig{}); };
  RunnerFactories f;
  f.Team = [&](const Context&) -> Result<RunnerPtr> {
    made.calls["team"]++;
    return runner();
  };
  f.Deep = [&](const Context&) -> Result<RunnerPtr> {
    made.calls["deep"]++;
    return runner();
  };
  f.Agent = [&](const Context&, const std::string& name) -> Result<RunnerPtr> {
    made.calls["agent"]++;
    if (!agent_known) return Fail("agent not found: " + name);
    return runner();
  };
  SetRunnerFactories(f);
  ProcessRunnerCache().Clear();
  auto ctx = Context::Background();

  auto team = resolveRunner(ctx, "team", "");
  ASSERT_TRUE(team);
  EXPECT_EQ(*resolveRunner(ctx, "team", ""), *team);  // the empty mode arrives as "team"
  auto supervisor = resolveRunner(ctx, "supervisor", "");
  auto unknown = resolveRunner(ctx, "whatever", "");
  ASSERT_TRUE(supervisor && unknown);
  EXPECT_NE(*supervisor, *team);
  EXPECT_NE(*unknown, *supervisor);
  EXPECT_EQ(made.calls["team"], 3);  // a team runner per distinct mode text
  ASSERT_TRUE(resolveRunner(ctx, "deep", ""));
  EXPECT_EQ(made.calls["deep"], 1);
  // "custom" has no factory here: a clear error, nothing cached.
  auto custom = resolveRunner(ctx, "custom", "");
  ASSERT_FALSE(custom);
  // The four entries are the modes "team", "supervisor", "whatever" and "deep".
  EXPECT_EQ(ProcessRunnerCache().Size(), 4u);

  auto missing = resolveRunner(ctx, "team", "helper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "agent not found: helper");
  EXPECT_EQ(ProcessRunnerCache().Size(), 4u);  // a failure is not kept
  agent_known = true;
  ClearRunnerCache();
  EXPECT_EQ(ProcessRunnerCache().Size(), 0u);
  auto helper = resolveRunner(ctx, "team", "helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(*resolveRunner(ctx, "", "helper"), *helper);  // the agent key ignores the mode
  // One failed call and one successful call make two; the last lookup came from the cache and
  // added none.
  EXPECT_EQ(made.calls["agent"], 2);
  // The factories refer to local variables of this test, so they are replaced before those
  // variables go out of scope.
  SetRunnerFactories({});
  ProcessRunnerCache().Clear();
}

}  // namespace
}  // namespace vantrel::turn
