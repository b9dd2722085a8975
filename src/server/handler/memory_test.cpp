// The /memory routes with memory off and on, over the route table.
#include "server/handler/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "eventlog/recorder.h"
#include "memory/manager.h"
#include "platform/agentkit/tasks.h"
#include "server/handler/route_call.h"
#include "testing/temp_dir.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;

// Gives the same three entries for any prompt, so the counts below follow from it: two share the
// summary "a" with different types, one has "b".
class FixedClient : public memory::LLMClient {
 public:
  Result<std::string> Complete(const Context&, const std::string&) override {
    return std::string(R"([{"type":"fact","summary":"a","detail":"x"},)"
                       R"({"type":"lesson","summary":"a","detail":"y"},)"
                       R"({"type":"preference","summary":"b","detail":"z"}])");
  }
};

class MemoryRoutes : public ::testing::Test {
 protected:
  // Sets no manager, so a test starts with memory off until it calls SetActiveManager itself.
  void SetUp() override {
    dir_ = tmp_.String();
    RegisterMemoryRoutes(e_);
  }
  // The active manager outlives the fixture unless it is reset here. Both calls run before the
  // fixture's members are destroyed, so the temp directory still exists while tasks are joined.
  void TearDown() override {
    memory::SetActiveManager(nullptr);
    platform::agentkit::JoinAllTasks();
  }
  json call(std::string method, std::string target, std::string body = "") {
    return RouteCall(e_, std::move(method), std::move(target), std::move(body));
  }
  // Declared first and so destroyed last, after the engine.
  testing::TempDir tmp_{"memroutes"};
  std::string dir_;
  engine::Engine e_;
};

TEST_F(MemoryRoutes, MemoryOffAnswersAnEmptyListAndOtherwiseRefuses) {
  auto list = call("GET", "/api/vantrel/memory");
  EXPECT_EQ(list["_status"], 200);
  EXPECT_EQ(list["data"], json::array());
  // The refusal message differs from the "参数错误" replies in the next test, so these 400s show the
  // check for memory being off, not a complaint about the body.
  struct {
    std::string method, path, body;
  } routes[] = {
      {"DELETE", "/api/vantrel/memory", R"({"summary":"a"})"},
      {"POST", "/api/vantrel/memory/clear", ""},
      {"GET", "/api/vantrel/memory/stats", ""},
      {"GET", "/api/vantrel/memory/l1-index", ""},
      {"POST", "/api/vantrel/memory/crystallize", R"({"session_id":"s","messages":[]})"},
  };
  for (const auto& r : routes) {
    auto got = call(r.method, r.path, r.body);
    EXPECT_EQ(got["_status"], 400) << r.path;
    EXPECT_EQ(got["code"], 1) << r.path;
    EXPECT_EQ(got["message"], "长期记忆未启用") << r.path;
    EXPECT_TRUE(got["data"].is_null()) << r.path;
  }
}

// One running story: each step depends on what the earlier ones stored or removed, so the order of
// calls matters.
TEST_F(MemoryRoutes, MemoryOnListsDeletesCountsAndClears) {
  auto m = memory::Manager::New(dir_, std::make_shared<FixedClient>());
  memory::SetActiveManager(m);
  auto empty = call("GET", "/api/vantrel/memory");
  EXPECT_EQ(empty["_status"], 200);
  // With memory on, an empty store lists as null; with memory off the same route gives [].
  EXPECT_TRUE(empty["data"].is_null());
  EXPECT_EQ(call("GET", "/api/vantrel/memory/l1-index")["data"], json({{"index", ""}}));
  EXPECT_EQ(call("GET", "/api/vantrel/memory/stats")["data"],
            json({{"0", 4}, {"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}}));

  auto rec = std::make_shared<eventlog::HistoryRecorder>();
  rec->RecordUserInput(std::string(300, 'u'), {});
  m->OnChatFinished(rec, "sess");

  // Nothing waits between OnChatFinished and this call, so the entries have to be visible once it
  // returns.
  auto list = call("GET", "/api/vantrel/memory")["data"];
  // The client names the preference last, yet it is listed first, so the order is not that of the
  // reply.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["summary"], "b");  // preferences come first
  EXPECT_EQ(list[0]["type"], "preference");
  EXPECT_EQ(list[0]["layer"], 2);
  EXPECT_EQ(list[0]["session_id"], "sess");
  EXPECT_FALSE(list[0].contains("parent_id"));
  EXPECT_EQ(call("GET", "/api/vantrel/memory/stats")["data"]["2"], 3);
  // The two "a" entries keep a line each: an equal summary with another type is not merged.
  EXPECT_EQ(call("GET", "/api/vantrel/memory/l1-index")["data"]["index"],
            "## L1 Memory Index\n\n## a → facts\n## a → lessons\n## b → preferences\n");

  for (std::string bad : {"", "{}", R"({"summary":""})", R"({"summary":3})", "not json"}) {
    auto got = call("DELETE", "/api/vantrel/memory", bad);
    EXPECT_EQ(got["_status"], 400) << bad;
    EXPECT_EQ(got["message"], "参数错误: summary 不能为空") << bad;
  }
  // A valid summary that matches nothing is a 404, not a success with a count of 0.
  auto missing = call("DELETE", "/api/vantrel/memory", R"({"summary":"zzz"})");
  EXPECT_EQ(missing["_status"], 404);
  EXPECT_EQ(missing["message"], "未找到匹配的记忆条目");
  // The capitalised key and the padded value still match. Both the fact and the lesson named "a"
  // go, hence 2, and only "b" stays.
  EXPECT_EQ(call("DELETE", "/api/vantrel/memory", R"({"Summary":" a "})")["data"],
            json({{"deleted", 2}}));

  // Roles and texts only: never enough for a procedure.
  auto cr = call(
      "POST", "/api/vantrel/memory/crystallize",
      R"({"session_id":"s","messages":[{"Role":"user","Content":"a b c"},{"role":"assistant","content":"x"}]})");
  // Too little material is no error: the reply is 200 with null data. The first message's
  // capitalised keys are not refused either.
  EXPECT_EQ(cr["_status"], 200);
  EXPECT_TRUE(cr["data"].is_null());
  // In turn: no body, no session_id, no messages, and a message that is no object. Only the prefix
  // is compared, leaving the detail after it free.
  for (std::string bad : {"", R"({"messages":[]})", R"({"session_id":"s"})",
                          R"({"session_id":"s","messages":[1]})"}) {
    auto got = call("POST", "/api/vantrel/memory/crystallize", bad);
    EXPECT_EQ(got["_status"], 400) << bad;
    EXPECT_TRUE(got["message"].get<std::string>().starts_with("参数错误: ")) << bad;
  }

  // Three stored less two deleted leaves one, which also shows that crystallize added nothing.
  EXPECT_EQ(call("POST", "/api/vantrel/memory/clear")["data"], json({{"cleared", 1}}));
  EXPECT_EQ(call("GET", "/api/vantrel/memory/stats")["data"]["2"], 0);
  EXPECT_TRUE(call("GET", "/api/vantrel/memory")["data"].is_null());
}

}  // namespace
}  // namespace vantrel::server::handler
