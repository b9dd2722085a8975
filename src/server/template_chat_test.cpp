// A chat turn over /ws whose agent removes a template field: the removal
// waits for the user's answer, and only an approval reaches the platform.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "template/engine.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_lark_cli.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "testing/ws_client.h"

namespace vantrel::server {
namespace template_chat {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
using testing::FakeCli;
using testing::FakeReply;
using testing::WSClient;

// The same value appears in the schema's target and in every scripted argv below, so the calls
// made for this template line up with the replies.
const std::string kToken = "bt-chat-token-1";

// Wraps the data in a success envelope and dumps it to a string, since a scripted reply carries
// the raw stdout text of the command.
json larkOk(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"data", std::move(data)}}.dump()}};
}

class TemplateChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent gets the template tool and nothing else. The chat message has to name this agent,
    // "tm", for the turn to run with it.
    ASSERT_TRUE(backend_.Open("tmplchat", {.configure = [](config::Config& cfg) {
                                config::CustomAgent a;
                                a.Name = "tm";
                                a.Model = "default";
                                a.Tools = {"template"};
                                cfg.Custom.Agents.push_back(a);
                              }}));
    lark_.emplace(stdfs::path(backend_.AppPath()) / "runtime" / "bin");
    // The replies cover the delete and the reading of the tables afterwards. The field list is
    // empty because by then the sole field, f1, has been removed.
    lark_->SetScenario(
        {{"replies",
          {FakeCli::Reply({"base", "+table-list", "--base-token", kToken},
                          larkOk({{"tables", {{{"id", "tO"}, {"name", "Orders"}}}}})),
           FakeCli::Reply({"base", "+field-list", "--base-token", kToken, "--table-id", "tO"},
                          larkOk({{"fields", json::array()}})),
           FakeCli::Reply({"base", "+field-delete", "--base-token", kToken, "--table-id", "tO",
                           "--field-id", "f1"},
                          larkOk({}))}}});
    auto engine = tmpl::NewEngine(backend_.AppPath() + "/templates");
    tmpl::Schema s;
    s.Name = "shop";
    s.Version = 2;
    s.Target = {"lark", kToken};
    s.Tables = {{"Orders", "tO", {{.Name = "价格", .Type = "number", .PlatformFieldID = "f1"}}}};
    ASSERT_TRUE(engine->Schemas->Save(Context(), s));
    tmpl::SetGlobalEngine(engine);
    // The engine is set as a global, so it is cleared on close to keep it from leaking into
    // another test in the same process.
    backend_.AtClose([] { tmpl::ResetGlobalsForTest(); });
    // The handler keeps no state and decides from the messages alone: without a tool message it
    // calls the tool, with one it ends the turn with plain text.
    backend_.Model().SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
      for (const auto& m : r.JSON().value("messages", json::array())) {
        if (m.value("role", "") == "tool") return fo::StreamedReply("完成");
      }
      // The model claims the confirmation itself. The test shows that this flag alone deletes
      // nothing before the user answers.
      json args = {{"template", "shop"},
                   {"action", "remove_field"},
                   {"field", {{"name", "价格"}}},
                   {"confirmed", true}};
      return fo::StreamedReply("", {{"call_1", "template_schema", args.dump()}});
    });
  }
  void TearDown() override { backend_.Close(); }

  size_t deletes() const {
    size_t n = 0;
    // The comparison adds 0 or 1. Element 0 of argv is "base", so the subcommand is at index 1.
    for (const auto& c : lark_->Calls()) n += c["argv"][1] == "+field-delete";
    return n;
  }
  // What the tool answered, as the model got it on its last call.
  std::string toolAnswer() {
    std::string out;
    for (const auto& req : backend_.Model().Requests()) {
      for (const auto& m : req.JSON().value("messages", json::array())) {
        if (m.value("role", "") == "tool" && m["content"].is_string()) out = m["content"];
      }
    }
    return out;
  }

  testing::ChatBackend backend_;
  // Built in SetUp because its directory lies under the app path, which is read after the backend
  // has opened.
  std::optional<testing::FakeLarkCli> lark_;
};

TEST_F(TemplateChat, ConfirmedRemovalWaitsForTheUser) {
  struct Case {
    // The order of the cases matters: the call log is shared by both turns, and each turn expects
    // zero deletions before its answer, so the refusal has to come before the approval.
    int decision;
    size_t deletes;
    std::string answer;
  } cases[] = {
      {0, 0, "请确认：是否确认删除表\"Orders\"的字段\"价格\"？如需确认，请设置 confirmed=true"},
      {1, 1, R"({"status":"removed","field":"价格","table":"Orders","version":1})"},
  };
  int turn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    WSClient ws(backend_.Port());
    EXPECT_EQ(ws.Recv()["type"], "connected");
    // Each case gets its own session, ending in 00 and then 01. A tool message carried over from
    // the first turn would make the handler finish without calling the tool.
    const std::string sid = fmt::format("123e4567-e89b-12d3-a456-4266141742{:02d}", turn++);
    ws.Send({{"type", "chat"}, {"session_id", sid}, {"message", "删掉价格"}, {"agent_name", "tm"}});
    auto asked = ws.Until("approval_required");
    EXPECT_EQ(deletes(), 0u);
    // The answer echoes the interrupt_seq of the event just received, which ties the decision to
    // that pending question.
    ws.Send({{"type", "approval"},
             {"session_id", sid},
             {"decision", c.decision},
             {"interrupt_seq", asked.back()["interrupt_seq"]}});
    // Counting waits for the end of the turn, as a deletion could otherwise still be under way.
    ws.Until("processing_end");
    EXPECT_EQ(deletes(), c.deletes);
    EXPECT_EQ(toolAnswer(), c.answer);
  }
  // The approved removal pulled the schema again.
  size_t lists = 0;
  for (const auto& c : lark_->Calls()) lists += c["argv"][1] == "+table-list";
  // The count spans both turns, so a total of one also shows that the refused turn listed no
  // tables.
  EXPECT_EQ(lists, 1u);
}

}  // namespace
}  // namespace template_chat
}  // namespace vantrel::server
