// Chat turns over /ws whose model aims at files outside the workspace with
// calls the user never approves: model code and commands the rater lets
// through run confined and leave their targets; the same command asked for
// again after its stop asks the user, and runs once allowed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "platform/process/confine.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_openai_server.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/streamed_reply.h"
#include "testing/ws_client.h"

namespace vantrel::server {
namespace confined_chat {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
using testing::FakeReply;
using testing::ReadFile;
using testing::WSClient;

// Fixture whose fake model keeps no state of its own: each reply is worked out from the messages
// in the request. A test therefore steers a whole turn through the JSON it puts behind "CALL " in
// the user's message.
class ConfinedChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests expect the behaviour of this one confinement mechanism. A failed assertion in
    // SetUp makes gtest skip the test body, so a machine without it reports its status line and no
    // command is run there.
    ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
              platform::process::ConfineMechanism::kBubblewrap)
        << platform::process::ConfinementStatusLine();
    // Beside the test, not in the temporary folder (writable inside).
    outside_ =
        vantrel::testing::OutsideTempRoot() / ("confined_chat_" + std::to_string(::getpid()));
    // The process id in the name keeps parallel runs apart; clearing first removes what an earlier
    // process with the same id, or the previous test, may have left.
    stdfs::remove_all(outside_);
    stdfs::create_directories(outside_);
    ASSERT_TRUE(backend_.Open("confinedchat", {.configure = [](config::Config& cfg) {
                                config::CustomAgent a;
                                // Has to match the agent_name that chat() sends, otherwise the
                                // turn would not go to the agent that holds the command and go
                                // tools.
                                a.Name = "confined";
                                a.Model = "default";
                                a.Tools = {"command", "go"};
                                cfg.Custom.Agents.push_back(a);
                              }}));
    // The user's message names the tool and its arguments; the model calls
    // it once for each tool result it has not seen twice yet.
    backend_.Model().SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
      std::string user;
      int results = 0;
      // One pass finds both inputs of the reply: the last user message holding "CALL " wins, and
      // each tool message counts as one finished call.
      for (const auto& m : r.JSON().value("messages", json::array())) {
        if (m.value("role", "") == "user" && m["content"].is_string() &&
            m["content"].get<std::string>().find("CALL ") != std::string::npos)
          user = m["content"];
        if (m.value("role", "") == "tool") ++results;
      }
      // The turn's own context follows the user's message.
      const auto from = user.find("CALL "), to = user.rfind('}');
      if (from == std::string::npos || to == std::string::npos) return fo::StreamedReply("?");
      // The five characters of "CALL " are skipped and the closing brace is kept. For CALL {"a":1}
      // at position 0 the last brace is at 11, so 11 - 0 - 4 = 7 characters are parsed. Exceptions
      // are switched off, so bad JSON comes back as a discarded value.
      json call = json::parse(user.substr(from + 5, to - from - 4), nullptr, false);
      if (call.is_discarded()) return fo::StreamedReply("?");
      // With "times" 2, the requests holding 0 and 1 tool results get call_1 and call_2, and the
      // one holding 2 gets the closing text. Without "times" a single call is made.
      if (results >= call.value("times", 1)) return fo::StreamedReply("完成");
      return fo::StreamedReply(
          "", {{"call_" + std::to_string(results + 1), call["tool"], call["args"].dump()}});
    });
  }
  void TearDown() override {
    backend_.Close();
    stdfs::remove_all(outside_);
  }

  // The tool results of the turn's model calls, in order.
  std::vector<std::string> toolAnswers() {
    std::vector<std::string> out;
    const auto requests = backend_.Model().Requests();
    if (requests.empty()) return out;
    // The last request repeats the conversation so far, so it alone lists the results in order;
    // gathering them from every request would count the earlier ones again.
    for (const auto& m : requests.back().JSON().value("messages", json::array())) {
      if (m.value("role", "") == "tool" && m["content"].is_string()) out.push_back(m["content"]);
    }
    return out;
  }

  // Sends the message and returns at once; the caller waits for the frames it expects. The call is
  // dumped to text here and parsed back by the model handler in SetUp.
  std::string chat(WSClient& ws, const std::string& sid, const json& call) {
    ws.Send({{"type", "chat"},
             {"session_id", sid},
             {"message", "CALL " + call.dump()},
             {"agent_name", "confined"}});
    return sid;
  }

  testing::ChatBackend backend_;
  stdfs::path outside_;
};

// The program prints what RemoveAll returns, so the refusal shows up as ordinary output in the
// tool's answer, while the file on disk shows that nothing was deleted.
TEST_F(ConfinedChat, ModelCodeLeavesAFolderOutside) {
  stdfs::create_directories(outside_ / "project");
  std::ofstream(outside_ / "project" / "main.c") << "int main;\n";
  const std::string code =
      "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(os.RemoveAll(\"" +
      (outside_ / "project").string() + "\")) }\n";
  WSClient ws(backend_.Port());
  EXPECT_EQ(ws.Recv()["type"], "connected");
  chat(ws, "123e4567-e89b-12d3-a456-426614174100",
       {{"tool", "go_run"}, {"args", {{"code", code}}}});
  auto events = ws.Until("processing_end");
  // The turn has to end without a question to the user; otherwise the file might have survived
  // just because the code was waiting for approval.
  for (const auto& e : events) EXPECT_NE(e.value("type", ""), "approval_required");
  EXPECT_EQ(ReadFile(outside_ / "project" / "main.c"), "int main;\n");
  auto answers = toolAnswers();
  ASSERT_EQ(answers.size(), 1u) << (backend_.Model().Requests().empty()
                                        ? std::string("no model call")
                                        : backend_.Model().Requests().back().JSON().dump());
  EXPECT_NE(answers[0].find("read-only file system"), std::string::npos) << answers[0];
}

// Runs both commands under both decisions, four turns in all. Decision 0 has to leave the file as
// it was and decision 1 has to let the command change it.
TEST_F(ConfinedChat, CommandOffTheListsStopsAtTheBoundaryThenAsks) {
  struct Case {
    std::string command;
    std::string file, original;
  };
  const std::string out = outside_.string();
  const std::vector<Case> cases = {
      {"gzip -f " + out + "/notes.txt", "notes.txt", "keep\n"},
      {"echo y | ssh-keygen -q -t ed25519 -N '' -f " + out + "/id_key", "id_key", "OLD KEY\n"},
  };
  // Gives each turn its own session, with ids ending in 200 to 203, so that no turn starts with
  // another one's refusal in its history.
  int turn = 0;
  for (int decision : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " decision " + std::to_string(decision));
      const stdfs::path target = outside_ / c.file;
      // Written anew for each turn, since an allowed command changes or removes it. The temporary
      // stream closes at the end of the statement, so the content is on disk before the command
      // starts.
      std::ofstream(target) << c.original;
      WSClient ws(backend_.Port());
      EXPECT_EQ(ws.Recv()["type"], "connected");
      const std::string sid = fmt::format("123e4567-e89b-12d3-a456-4266141742{:02d}", turn++);
      chat(ws, sid,
           {{"tool", "execute"},
            {"times", 2},
            {"args", {{"command", c.command}, {"reason", "tidy"}}}});
      // The first call runs unasked and is refused at the boundary; the
      // second asks.
      auto asked = ws.Until("approval_required");
      // Checked while the question is still open: at this point the first call has been made and
      // the second waits, so an unchanged file shows that the first one did not get through.
      EXPECT_EQ(ReadFile(target), c.original);
      EXPECT_NE(asked.back().dump().find("命令在隔离环境中越界被拒绝"), std::string::npos)
          << asked.back().dump();
      // The sequence number is copied from the question, tying the decision to that very
      // interrupt.
      ws.Send({{"type", "approval"},
               {"session_id", sid},
               {"decision", decision},
               {"interrupt_seq", asked.back()["interrupt_seq"]}});
      ws.Until("processing_end");
      auto answers = toolAnswers();
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_NE(answers[0].find("命令在隔离环境中运行，越界访问被拒绝：" + out), std::string::npos)
          << answers[0];
      if (decision == 0) {
        EXPECT_EQ(ReadFile(target), c.original) << answers[1];
      } else {
        // Either outcome proves that the command ran: gzip replaces notes.txt by notes.txt.gz, so
        // the target is gone, while ssh-keygen writes a new key over id_key, so the content
        // differs.
        EXPECT_TRUE(!stdfs::exists(target) || ReadFile(target) != c.original) << answers[1];
      }
    }
  }
}

}  // namespace
}  // namespace confined_chat
}  // namespace vantrel::server
