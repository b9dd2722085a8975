#include "tools/todo/todo.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"

#include "common/session.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::todo {
namespace {

namespace stdfs = std::filesystem;

class TodoToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<vantrel::testing::TempDir>("todo");
    // Kept as a string besides the TempDir because tests pass it to InitDB again to reopen the
    // same database.
    dir_ = tmp_->String();
    ASSERT_TRUE(storage::InitDB(dir_));
  }
  static void TearDownTestSuite() {
    // Closing comes before the reset so that the database is not still open inside a directory
    // that is being deleted.
    if (auto db = storage::GetDB()) db->Close();
    tmp_.reset();
  }
  void SetUp() override {
    session_ = GenerateSessionID();
    ctx_ = WithSessionID(Context::Background(), session_);
  }

  // Calls a tool by name with JSON arguments, as a model would.
  ojson call(const std::shared_ptr<TodoTools>& set, const Context& ctx, const std::string& name,
             const std::string& args) {
    auto tools = set->GetTools();
    // EXPECT and not ASSERT: gtest's fatal assertions need a function returning void, and this one
    // returns the parsed record.
    EXPECT_TRUE(tools);
    for (const auto& t : *tools) {
      auto info = t->Info(ctx);
      if ((*info)->name != name) continue;
      // GetTools() hands out base Tool pointers, and running needs the InvokableTool interface,
      // hence the cast.
      auto inv = std::dynamic_pointer_cast<ak::InvokableTool>(t);
      auto out = inv->InvokableRun(ctx, args);
      // A refused request still has to pass here. Refusals travel inside the JSON record as
      // success=false, so an error from the run itself means that the call never produced a
      // record.
      EXPECT_TRUE(out.ok()) << name << ": " << (out.error ? out.error->Message() : "");
      auto parsed = ParseOrderedJSON(out.output);
      EXPECT_TRUE(parsed) << out.output;
      return *parsed;
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  ojson call(const std::string& name, const std::string& args) { return call(tools_, ctx_, name, args); }
  // Bypasses the tools and reads this test's session from storage, so a wrong answer from a
  // handler cannot hide what was really saved.
  std::vector<storage::TodoItem> stored() { return *storage::LoadTodos(storage::GetDB().get(), session_); }

  static inline std::unique_ptr<vantrel::testing::TempDir> tmp_;
  static inline std::string dir_;
  std::string session_;
  Context ctx_;
  std::shared_ptr<TodoTools> tools_ = NewTodoTools();
};

// Pins the order of the tool list as well as the names; the indexes 0, 2 and 4 used below rely on
// it.
TEST_F(TodoToolsTest, ToolsAndSchemas) {
  auto tools = tools_->GetTools();
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back((*t->Info(ctx_))->name);
  EXPECT_EQ(names, (std::vector<std::string>{"todo_add", "todo_list", "todo_update", "todo_delete",
                                             "todo_batch_add", "todo_batch_delete", "todo_clear"}));
  auto add = *(*tools)[0]->Info(ctx_);
  // Description and priority are declared with kOmitEmpty and so are not required. In the update
  // request the fields besides id are std::optional, which leaves id alone in its list.
  EXPECT_EQ(add->params->at("required"), ojson::array({"title"}));
  auto update = *(*tools)[2]->Info(ctx_);
  EXPECT_EQ(update->params->at("required"), ojson::array({"id"}));
  auto batch = *(*tools)[4]->Info(ctx_);
  EXPECT_EQ(batch->params->at("properties").at("todos").at("items").at("required"),
            ojson::array({"title"}));
}

TEST_F(TodoToolsTest, AddListAcrossSessionsAndRestart) {
  ojson added = call("todo_add", R"({"title":"x"})");
  EXPECT_EQ(added["success"], true);
  EXPECT_EQ(added["message"], "待办事项已添加");
  const ojson& todo = added["todo"];
  EXPECT_EQ(todo["status"], "pending");
  // Empty or unset values are left out of the record altogether, not sent as "" or null.
  for (const char* absent : {"priority", "description", "completed_at"}) {
    EXPECT_FALSE(todo.contains(absent)) << absent;
  }
  EXPECT_FALSE(added.contains("error_message"));
  EXPECT_TRUE(text::StartsWith(todo["id"].get<std::string>(), "todo_"));

  ojson listed = call("todo_list", "{}");
  EXPECT_EQ(listed["total_count"], 1);
  EXPECT_EQ(listed["todos"][0]["title"], "x");
  EXPECT_FALSE(listed["todos"][0].contains("priority"));
  EXPECT_EQ(listed["message"], "共有 1 个待办事项");

  // A prefix on the current ID gives a second session that is certain to differ from the first but
  // uses the same database and the same tool set.
  Context other = WithSessionID(Context::Background(), "T-" + session_);
  ojson none = call(tools_, other, "todo_list", "{}");
  EXPECT_EQ(none["total_count"], 0);
  EXPECT_FALSE(none.contains("todos"));

  // Closing and reopening the database is a restart for the list.
  storage::GetDB()->Close();
  ASSERT_TRUE(storage::InitDB(dir_));
  // A new tool set is used so that nothing held in tools_ could supply the answer; the item has to
  // come from the reopened file.
  ojson again = call(NewTodoTools(), ctx_, "todo_list", "{}");
  EXPECT_EQ(again["total_count"], 1);
  EXPECT_EQ(again["todos"][0]["id"], todo["id"]);
}

TEST_F(TodoToolsTest, RefusedCallsStoreNothing) {
  // One valid item goes in first. The check at the end then shows both that refused calls added
  // nothing and that they left existing rows alone.
  call("todo_add", R"({"title":"keep"})");
  // Each row is one refused call with its exact error. The first two run without a session: the
  // empty title is reported although the session is missing too, so the title check must precede
  // the session check. Positions in batch errors count from 1, so the bad priority at index 2 is
  // reported as item 3.
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
    bool with_session = true;
  } cases[] = {
      {"todo_add", R"({"title":""})", "待办事项标题不能为空", false},
      {"todo_add", R"({"title":"a"})", "会话 ID 未设置，todo 工具需要在会话上下文中使用", false},
      {"todo_add", R"({"title":"a","priority":"High"})", "优先级必须是 low, medium, high 或 urgent 之一"},
      {"todo_update", R"({"id":""})", "待办事项 ID 不能为空"},
      {"todo_update", R"({"id":"todo_1","status":""})",
       "状态必须是 pending, in_progress, completed 或 cancelled 之一"},
      {"todo_update", R"({"id":"todo_1","priority":""})", "优先级必须是 low, medium, high 或 urgent 之一"},
      {"todo_update", R"({"id":"todo_1","title":"y"})", "未找到 ID 为 todo_1 的待办事项"},
      {"todo_delete", R"({"id":"todo_1"})", "未找到 ID 为 todo_1 的待办事项"},
      {"todo_batch_add", R"({"todos":[]})", "待办事项列表不能为空"},
      {"todo_batch_add", R"({"todos":[{"title":"a"},{"title":"b"},{"title":"c","priority":"p0"}]})",
       "第 3 个待办事项优先级必须是 low, medium, high 或 urgent 之一"},
      {"todo_batch_add", R"({"todos":[{"title":"a"},{"title":""}]})", "第 2 个待办事项标题不能为空"},
      {"todo_batch_delete", R"({"ids":[]})", "ID 列表不能为空"},
      {"todo_clear", R"({"status":"done"})", "状态必须是 pending, in_progress, completed 或 cancelled 之一"},
  };
  for (const auto& c : cases) {
    Context ctx = c.with_session ? ctx_ : Context::Background();
    ojson r = call(tools_, ctx, c.tool, c.args);
    EXPECT_EQ(r["success"], false) << c.tool << " " << c.args;
    EXPECT_EQ(r["message"], "") << c.args;
    EXPECT_EQ(r["error_message"], c.error) << c.args;
    EXPECT_FALSE(r.contains("todo") || r.contains("todos") || r.contains("added_todos")) << c.args;
  }
  // The batch rows matter here: titles a and b were valid but came with a bad third entry, and
  // neither may be stored. A batch is accepted whole or not at all.
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "keep");
}

TEST_F(TodoToolsTest, UpdateKeepsFirstCompletionAndAbsentFields) {
  std::string id = call("todo_add", R"({"title":"t","description":"d","priority":"low"})")["todo"]["id"];
  ojson r = call("todo_update", fmt::format(R"({{"id":"{}","status":"completed"}})", id));
  ASSERT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "待办事项已更新");
  EXPECT_EQ(r["todo"]["title"], "t");
  EXPECT_EQ(r["todo"]["priority"], "low");
  // Read back from the database, times are whole seconds.
  int64_t first = Time::ParseRFC3339(r["todo"]["completed_at"].get<std::string>())->Unix();

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Goes back to in_progress and then completes again. The first completion time must survive both
  // steps: leaving the completed state does not clear it and re-entering does not replace it.
  for (const char* status : {"in_progress", "completed"}) {
    r = call("todo_update", fmt::format(R"({{"id":"{}","status":"{}"}})", id, status));
    EXPECT_EQ(Time::ParseRFC3339(r["todo"]["completed_at"].get<std::string>())->Unix(), first)
        << status;
  }
  // A present empty description empties it; the title stays.
  r = call("todo_update", fmt::format(R"({{"id":"{}","description":""}})", id));
  // The emptied description vanishes from the JSON, while the stored row further down holds it as
  // an empty string.
  EXPECT_FALSE(r["todo"].contains("description"));
  EXPECT_EQ(r["todo"]["title"], "t");
  EXPECT_EQ(r["todo"]["status"], "completed");
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].CompletedAt);
  EXPECT_EQ(items[0].Description, "");
}

// The steps build on each other: a and c have high priority, b has none and gets completed, a is
// deleted by ID, b is cleared by status, and c remains for the final clear.
TEST_F(TodoToolsTest, ListFiltersBatchesAndClear) {
  ojson batch = call("todo_batch_add",
                     R"({"todos":[{"title":"a","priority":"high"},{"title":"b"},{"title":"c","priority":"high"}]})");
  ASSERT_EQ(batch["success"], true);
  EXPECT_EQ(batch["message"], "成功添加 3 个待办事项");
  EXPECT_EQ(batch["added_count"], 3);
  const ojson& added = batch["added_todos"];
  std::set<std::string> ids;
  for (const auto& t : added) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
  // The items of one batch share a creation time, so that time cannot serve as a unique key; the
  // IDs checked above must differ.
  EXPECT_EQ(added[0]["created_at"], added[2]["created_at"]);
  call("todo_update", fmt::format(R"({{"id":"{}","status":"completed"}})", added[1]["id"].get<std::string>()));

  struct ListCase {
    const char* args;
    int count;
    const char* message;
  } lists[] = {
      {R"({"priority":"high"})", 2, "共有 2 个待办事项（优先级: high）"},
      {R"({"status":"completed"})", 1, "共有 1 个待办事项（状态: completed）"},
      {R"({"status":"pending","priority":"high"})", 2, "共有 2 个待办事项（状态: pending）（优先级: high）"},
      {R"({"status":"Done"})", 0, "共有 0 个待办事项（状态: Done）"},
  };
  for (const auto& c : lists) {
    ojson r = call("todo_list", c.args);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["total_count"], c.count) << c.args;
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r.contains("todos"), c.count > 0);
  }

  // The same ID is given twice with two unknown ones. The repeat counts as neither a second
  // deletion nor a missing ID, hence 1 deleted and 2 not found.
  ojson del = call("todo_batch_delete",
                   fmt::format(R"({{"ids":["{}","{}","nope1","nope2"]}})", added[0]["id"].get<std::string>(),
                               added[0]["id"].get<std::string>()));
  EXPECT_EQ(del["success"], true);
  EXPECT_EQ(del["deleted_count"], 1);
  EXPECT_EQ(del["message"], "成功删除 1 个待办事项，2 个 ID 未找到");
  EXPECT_EQ(del["not_found_ids"].size(), 2u);

  ojson cleared = call("todo_clear", R"({"status":"completed"})");
  EXPECT_EQ(cleared["cleared_count"], 1);
  EXPECT_EQ(cleared["message"], "成功清空 1 个状态为 completed 的待办事项");
  auto items = stored();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "c");
  cleared = call("todo_clear", "{}");
  EXPECT_EQ(cleared["message"], "成功清空 1 个待办事项");
  // Clearing an already empty list is a success with count 0, not an error.
  cleared = call("todo_clear", "{}");
  EXPECT_EQ(cleared["success"], true);
  EXPECT_EQ(cleared["cleared_count"], 0);
}

// Two tool sets write to one session from two threads. Each add loads and saves the whole list, so
// without a lock common to both sets one save could overwrite the other's item and the total would
// fall below 100.
TEST_F(TodoToolsTest, TwoToolSetsOfOneSessionLoseNothing) {
  auto a = NewTodoTools();
  auto b = NewTodoTools();
  auto add = [&](std::shared_ptr<TodoTools> set, const char* prefix) {
    for (int i = 0; i < 50; i++) {
      // Calls the handler directly, without JSON. Titles run from a00 to a49 and b00 to b49, so
      // the prefix tells the writer and the digits its position.
      ojson r = set->TodoAdd(ctx_, {fmt::format("{}{:02}", prefix, i), "", ""});
      EXPECT_EQ(r["success"], true) << r.dump();
    }
  };
  std::thread ta(add, a, "a");
  std::thread tb(add, b, "b");
  ta.join();
  tb.join();
  auto items = stored();
  ASSERT_EQ(items.size(), 100u);
  // Each writer's items come back in the order it added them.
  int next_a = 0, next_b = 0;
  // The threads may interleave in any way, so only the order within one prefix is checked. For
  // a00, b00, a01 the counters go next_a=1, next_b=1, next_a=2, each title matching its counter
  // before the increment.
  for (const auto& it : items) {
    int& next = it.Title[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(it.Title.substr(1), fmt::format("{:02}", next)) << it.Title;
    next++;
  }
}

TEST_F(TodoToolsTest, WithoutDatabase) {
  storage::GetDB()->Close();
  ojson r = call("todo_list", "{}");
  EXPECT_EQ(r["error_message"], "数据库未初始化");
  // The count is present in a failed list reply too, as 0.
  EXPECT_EQ(r["total_count"], 0);
  r = call("todo_add", R"({"title":""})");  // checks come first
  EXPECT_EQ(r["error_message"], "待办事项标题不能为空");
  // Restores the shared database for tests that may run after this one.
  ASSERT_TRUE(storage::InitDB(dir_));
}

}  // namespace
}  // namespace vantrel::tools::todo
