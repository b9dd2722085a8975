// Long-term memory over a whole chat turn on /ws: extraction after the
// turn's last frames, the memory block in the next turn, the fact after a
// restart of the memory, the one crystallisation of the team's agent, and
// memory switched off and on by a configuration save.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/common/builder.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "config/config.h"
#include "lifecycle/services.h"
#include "memory/extract.h"
#include "memory/manager.h"
#include "platform/agentkit/tasks.h"
#include "server/handler/config_api.h"
#include "server/handler/route_call.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"
#include "testing/ws_client.h"
#include "turn/chat.h"

namespace vantrel::server {
namespace {

namespace stdfs = std::filesystem;
namespace fo = testing::fake_openai;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::WSClient;

// Tells the memory's own model calls from chat calls by the exact text of the first message. An
// empty message list is ruled out before msgs[0] is touched, and a first message without content
// compares as null and so counts as chat.
bool isExtraction(const json& body) {
  auto msgs = body.value("messages", json::array());
  return !msgs.empty() &&
         msgs[0].value("content", json()) == std::string(memory::kExtractionSystemLine);
}

// Joins every user message without a separator, so a test can look for the memory block without
// knowing which user message carries it. Content that is not a plain string is skipped.
std::string allUserText(const json& body) {
  std::string out;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "user" && m["content"].is_string())
      out += m["content"].get<std::string>();
  }
  return out;
}

// The count is of whole strings, not bytes: repeat("记", 182) is 182 code points but 546 bytes in
// UTF-8. The length tests below rely on code points.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class MemoryChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log file is what the last test polls, and the configuration route is what it sends its
    // PUT to.
    ASSERT_TRUE(backend_.Open(
        "memorychat", {.app = {.log_to_file = true}, .routes = {handler::RegisterConfigRoutes}}));
    ASSERT_TRUE(config::Get().Memory.Enabled);  // as the example configuration has it
    // The callback reads memory_ when it runs, not now. It is still null at this point, and a test
    // may put a second service in its place through startMemory.
    backend_.AtClose([this] {
      if (memory_) (void)memory_->Stop({});
    });
    backend_.Model().SetHandler([this](const testing::FakeRequest& r) { return answer(r); });
    startMemory();
  }
  void TearDown() override { backend_.Close(); }
  // Also called in the middle of a test, where a new service over the same workspace can know only
  // what the old one left on disk. A failed ASSERT here leaves this helper alone, and the caller
  // carries on.
  void startMemory() {
    memory_ = lifecycle::NewMemoryService(WorkspaceDir(), lifecycle::DefaultConfig(),
                                          [] { return agents::common::NewChatModelForAgent(""); });
    ASSERT_TRUE(memory_->Start({}));
    ASSERT_TRUE(memory::ActiveManager());
  }

  // Plays the model for both kinds of call. Extraction is tested first, otherwise such a request
  // would get a chat reply and overwrite last_user_text_.
  std::optional<FakeReply> answer(const testing::FakeRequest& r) {
    auto body = r.JSON();
    if (isExtraction(body)) {
      // Stored before the counter goes up: a test that has seen extractions_ reach 1 may then read
      // this string.
      last_extraction_ = body["messages"][1].value("content", "");
      ++extractions_;
      return FakeOpenAIServer::JSONReply(fo::Completion(extraction_reply_));
    }
    // A tool message means the requested tools have run. Without this check the user's text would
    // still match below, and the same five calls would be asked for on every round.
    bool answered = false;
    for (const auto& m : body.value("messages", json::array()))
      answered |= m.value("role", "") == "tool";
    if (answered) return fo::StreamedReply("完成");
    std::string text = allUserText(body);
    // Not reached once tool results are present, so this keeps the text of the latest request that
    // had none.
    last_user_text_ = text;
    if (text.find("整理文件") != std::string::npos) {
      return fo::StreamedReply("", {{"c1", "file_read", R"({"path":"a.txt"})"},
                                    {"c2", "grep", R"({"pattern":"x"})"},
                                    {"c3", "file_read", R"({"path":"b.txt"})"},
                                    {"c4", "grep", R"({"pattern":"y"})"},
                                    {"c5", "glob", R"({"pattern":"*.txt"})"}});
    }
    return fo::StreamedReply("好的");
  }

  // One turn; its frames up to "artifacts_updated".
  std::vector<json> turn(const std::string& sid, const std::string& message,
                         const std::string& agent = "coder") {
    // Each turn opens its own connection and must take the greeting off it before reading turn
    // frames. The extraction may still be running when this returns, so callers wait for its
    // effect or join the tasks.
    WSClient c(backend_.Port());
    EXPECT_EQ(c.Recv()["type"], "connected");
    json frame = {{"type", "chat"}, {"session_id", sid}, {"message", message}};
    // An empty name leaves the field out altogether, which is how the crystallisation test reaches
    // the team's agent.
    if (!agent.empty()) frame["agent_name"] = agent;
    c.Send(frame);
    return c.Until("artifacts_updated");
  }

  std::string memoryFile(const std::string& name) {
    return fs::ReadFile(WorkspaceDir() + "/memory/" + name).value_or("<none>");
  }

  testing::ChatBackend backend_;
  std::shared_ptr<lifecycle::Service> memory_;
  // Raised in the model's handler while the test body polls it, hence atomic.
  std::atomic<int> extractions_{0};
  // Wrapped in a Markdown code fence, so the first test also covers a reply that is not bare JSON.
  std::string extraction_reply_ =
      "```json\n[{\"type\":\"preference\",\"summary\":\"喜欢 Rust 语言\",\"detail\":\"用户偏好 "
      "Rust\","
      "\"tags\":[\"rust\"]}]\n```";
  std::string last_user_text_;
  std::string last_extraction_;
};

// Each turn has its own session id, so the fact seen in the third turn comes from memory and not
// from that session's chat history.
TEST_F(MemoryChat, ATurnIsExtractedAfterItsFramesAndTheNextTurnCarriesTheMemory) {
  // "[用户]: " 7 code points, "[AI助手]: " and "好的" 11 more: 182 of the
  // user's own give 200.
  auto frames = turn("123e4567-e89b-12d3-a456-426614174201", repeat("记", 181));
  // Guards the index below: with fewer than two frames, size() - 2 would wrap around to a huge
  // unsigned number.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2]["type"], "processing_end");
  EXPECT_EQ(frames.back()["type"], "artifacts_updated");

  frames = turn("123e4567-e89b-12d3-a456-426614174202", repeat("记", 182));
  EXPECT_EQ(frames[frames.size() - 2]["type"], "processing_end");
  ASSERT_TRUE(testing::WaitFor([&] { return memoryFile("l2_facts.md") != "<none>"; }));
  // One extraction, of the 200: the 199 made no model call.
  EXPECT_EQ(extractions_.load(), 1);
  // The closing newline shows that the user's text reached the extraction whole, with nothing cut
  // from its end.
  EXPECT_NE(last_extraction_.find("[用户]: " + repeat("记", 182) + "\n"), std::string::npos);
  // The reply's type picks the section, its summary becomes the bold name and its detail follows
  // the colon. The index line then leads from the summary to that section.
  EXPECT_EQ(memoryFile("l2_facts.md"), "## preferences\n\n- **喜欢 Rust 语言**: 用户偏好 Rust\n\n");
  EXPECT_EQ(memoryFile("l1_index.md"), "## 喜欢 Rust 语言 → preferences\n");

  // The question shares the word "Rust" with the stored fact, which is what the relevant block is
  // expected to match on.
  turn("123e4567-e89b-12d3-a456-426614174203", "Rust 的所有权怎么理解");
  EXPECT_NE(last_user_text_.find("<!-- MEMORY L1 (Index) -->\n## L1 Memory Index"),
            std::string::npos)
      << last_user_text_;
  EXPECT_NE(last_user_text_.find("<!-- MEMORY L2/L3 (Relevant) -->\n<!-- MEMORY_CONTEXT_START -->"),
            std::string::npos);
  EXPECT_NE(last_user_text_.find("### 用户偏好\n\n- **喜欢 Rust 语言**：用户偏好 Rust"),
            std::string::npos);

  // The memory started again reads the fact back with its type.
  platform::agentkit::JoinAllTasks();
  // The tasks are joined first so that no background work of the earlier turns is still using the
  // memory while it stops.
  ASSERT_TRUE(memory_->Stop({}));
  EXPECT_FALSE(memory::ActiveManager());
  startMemory();
  // The manager is asked for afresh, since the one used before the stop is no longer the active
  // one.
  auto found = memory::ActiveManager()->Search("Rust", 3);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Type, "preference");
  EXPECT_NE(memory::ActiveManager()->SearchContext("Rust", 3).find("### 用户偏好"),
            std::string::npos);
}

TEST_F(MemoryChat, TheTeamAgentCrystallisesItsToolUseOnce) {
  // Should an extraction run here, it yields no facts, so the procedure does not compete with them
  // in the search below.
  extraction_reply_ = "[]";
  std::string sop_dir = memory::ActiveManager()->ProcedureDir();
  turn("123e4567-e89b-12d3-a456-426614174211", "请 整理文件 然后 汇报", "");
  platform::agentkit::JoinAllTasks();
  std::vector<stdfs::path> files;
  for (const auto& f : stdfs::directory_iterator(sop_dir)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  // The file name without its extension has to equal the ID inside the file, because the index
  // line names the file by it.
  std::string id = files[0].stem().string();
  auto sop = memory::ParseSOPFile(files[0].string());
  ASSERT_TRUE(sop);
  EXPECT_EQ(sop->ID, id);
  // Keywords drop repeats and keep the order of first use: file_read, grep, file_read, grep, glob
  // gives three. The steps keep all five calls.
  EXPECT_EQ(sop->TriggerKeywords, (std::vector<std::string>{"file_read", "grep", "glob"}));
  EXPECT_EQ(sop->Steps.size(), 5u);
  // Its index line leads to it.
  EXPECT_NE(memoryFile("l1_index.md").find(" → " + id + ".md\n"), std::string::npos);
  auto hits = memory::ActiveManager()->Search(sop->Title, 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].ID, id);

  // Never again for that agent, in another session too.
  turn("123e4567-e89b-12d3-a456-426614174212", "再 整理文件 一次", "");
  platform::agentkit::JoinAllTasks();
  size_t n = 0;
  // This turn makes the same five calls again, so there was material for a second procedure, and
  // the count must still be one.
  for (const auto& f : stdfs::directory_iterator(sop_dir)) n += f.path().extension() == ".md";
  EXPECT_EQ(n, 1u);
}

TEST_F(MemoryChat, ANewDefaultModelTakesTheNextExtractionAndTheLayersAreReloaded) {
  FakeOpenAIServer other;
  std::atomic<int> other_extractions{0};
  // The new default model serves the chat turn as well, so it needs an ordinary answer beside the
  // extraction reply.
  other.SetHandler([&](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    if (!isExtraction(r.JSON())) return fo::StreamedReply("好的");
    ++other_extractions;
    return FakeOpenAIServer::JSONReply(
        fo::Completion(R"([{"type":"fact","summary":"来自新模型","detail":"d"}])"));
  });
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(other.BaseURL())};
  ASSERT_TRUE(config::Save(cfg));
  // Written by hand since the start: the reload reads it.
  ASSERT_TRUE(fs::MkdirAll(WorkspaceDir() + "/memory"));
  ASSERT_TRUE(
      fs::AtomicWriteFile(WorkspaceDir() + "/memory/l2_facts.md", "## facts\n\n- **手写**: x\n"));
  // What the configuration save runs after saving.
  turn::ClearRunnerCache();
  lifecycle::ResetMemoryLLM([] { return agents::common::NewChatModelForAgent(""); });
  // The store was empty at the start, so the one entry is the handwritten fact picked up by the
  // reload.
  EXPECT_EQ(memory::ActiveManager()->Count(), 1u);

  turn("123e4567-e89b-12d3-a456-426614174221", repeat("新", 300));
  // The handwritten line must survive the next write. Had the layers not been reloaded, the file
  // would be written from a store that lacks it.
  const std::string want = "## facts\n\n- **手写**: x\n- **来自新模型**: d\n\n";
  EXPECT_TRUE(testing::WaitFor([&] { return memoryFile("l2_facts.md") == want; }))
      << memoryFile("l2_facts.md");
  // Zero on the fixture's model and one on the new model show that the extraction moved and did
  // not run on both.
  EXPECT_EQ(extractions_.load(), 0);
  EXPECT_EQ(other_extractions.load(), 1);
}

TEST_F(MemoryChat, ASaveSwitchesMemoryOffAndOnForTheNextTurn) {
  // Sends the whole current memory section with just the switch changed, so the other settings go
  // back as they were.
  auto memoryWith = [&](bool enabled) {
    json mem = ojson(config::Get().Memory);
    mem["enabled"] = enabled;
    json r = handler::RouteCall(backend_.Engine(), "PUT", "/api/vantrel/config",
                                json{{"memory", mem}}.dump());
    EXPECT_EQ(r["_status"], 200) << r.dump();
  };
  const std::string block = "<!-- MEMORY L1 (Index) -->";
  // At 202 code points plus 18 of labels and answer this is well over 200, so length cannot be why
  // the turn is not extracted.
  const std::string off_text = "关 " + repeat("记", 200);
  const std::string on_text = "开 " + repeat("记", 200);

  memoryWith(false);
  EXPECT_FALSE(memory::ActiveManager());
  // Written while memory is off: the memory the next save starts reads it.
  ASSERT_TRUE(fs::MkdirAll(WorkspaceDir() + "/memory"));
  ASSERT_TRUE(fs::AtomicWriteFile(WorkspaceDir() + "/memory/l2_facts.md",
                                  "## facts\n\n- **手写的事实**: x\n"));
  ASSERT_TRUE(
      fs::AtomicWriteFile(WorkspaceDir() + "/memory/l1_index.md", "## 手写的事实 → facts\n"));
  const std::string off_sid = "123e4567-e89b-12d3-a456-426614174231";
  turn(off_sid, off_text);
  // The files are already on disk at this point, so the missing block is due to the switch and not
  // to an empty memory.
  EXPECT_EQ(last_user_text_.find(block), std::string::npos) << last_user_text_;
  // The turn's end looked for a memory to extract into and found none.
  ASSERT_TRUE(testing::WaitFor([&] {
    // Waiting for this line also settles the order: the first turn's end is dealt with before
    // memory comes back, so it cannot be extracted by the new one.
    return fs::ReadFile(backend_.AppPath() + "/log/vantrel.log")
               .value_or("")
               .find("skipping extraction: session=" + off_sid) != std::string::npos;
  }));

  memoryWith(true);
  ASSERT_TRUE(memory::ActiveManager());
  turn("123e4567-e89b-12d3-a456-426614174232", on_text);
  EXPECT_NE(last_user_text_.find(block + "\n## L1 Memory Index"), std::string::npos)
      << last_user_text_;
  EXPECT_NE(last_user_text_.find("手写的事实"), std::string::npos);
  // One extraction, holding the second text, shows that the turn made while memory was off was
  // dropped and not put off until later.
  ASSERT_TRUE(testing::WaitFor([&] { return extractions_.load() == 1; }));
  EXPECT_NE(last_extraction_.find(on_text), std::string::npos);
}

}  // namespace
}  // namespace vantrel::server
