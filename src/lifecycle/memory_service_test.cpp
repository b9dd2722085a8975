// The memory service: off, without a model, on (every slot filled, the stop
// waits and withdraws), and the model swap after a configuration save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agents/middlewares/evolution/evolution.h"
#include "common/fs.h"
#include "eventlog/recorder.h"
#include "lifecycle/services.h"
#include "memory/manager.h"
#include "memory/slot.h"
#include "testing/scripted_model.h"
#include "testing/temp_dir.h"

namespace vantrel::lifecycle {
namespace {

namespace stdfs = std::filesystem;
namespace evo = agents::middlewares::evolution;

class MemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.String();
    cfg_.MemoryEnabled = true;
    cfg_.MemoryMaxL1Entries = 7;
  }
  // Runs even when an ASSERT has left the test body before its Stop, so a manager published
  // process-wide does not reach the next test.
  void TearDown() override { PublishMemory(nullptr); }
  // Start publishes through three separate accessors; memory counts as withdrawn here once all
  // three are empty.
  static bool noneActive() {
    return !memory::ActiveManager() && !memory::ActiveMemoryManager() && !evo::ActiveMemory();
  }
  // The returned factory adds one to built on each call, so a test can tell whether a model was
  // asked for; the int must outlive the factory. A null m comes back as a successful result
  // holding null, not as an error.
  ChatModelFactory factoryOf(std::shared_ptr<testing::ScriptedModel> m, int* built = nullptr) {
    return [m, built]() -> Result<std::shared_ptr<platform::agentkit::ToolChatModel>> {
      if (built) ++*built;
      return m;
    };
  }
  testing::TempDir tmp_{"memsvc"};
  std::string dir_;
  AppConfig cfg_;
};

std::shared_ptr<eventlog::HistoryRecorder> longChat() {
  auto r = std::make_shared<eventlog::HistoryRecorder>();
  r->RecordUserInput(std::string(250, 'q'), {});
  return r;
}

// The summary is spliced in unescaped, so it must not hold quotes or backslashes. factReply("old")
// gives [{"type":"fact","summary":"old","detail":"d"}].
std::string factReply(const std::string& summary) {
  return R"([{"type":"fact","summary":")" + summary + R"(","detail":"d"}])";
}

TEST_F(MemoryServiceTest, OffOrWithoutAModelThereIsNoMemory) {
  int built = 0;
  AppConfig off = cfg_;
  off.MemoryEnabled = false;
  auto svc = NewMemoryService(dir_, off, factoryOf(nullptr, &built));
  EXPECT_EQ(svc->Name(), "memory");
  EXPECT_TRUE(svc->Stop({}));  // before Start
  ASSERT_TRUE(svc->Start({}));
  // The switch must be looked at before the factory is called: Start succeeds without asking for a
  // model.
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(noneActive());

  auto failing = NewMemoryService(dir_, cfg_, [] {
    return Result<std::shared_ptr<platform::agentkit::ToolChatModel>>(
        vantrel::Fail("no default model"));
  });
  // A missing model must not fail Start, because Application::Run would then stop every service
  // and return an error.
  ASSERT_TRUE(failing->Start({}));
  EXPECT_TRUE(noneActive());
  ASSERT_TRUE(failing->Stop({}));
}

TEST_F(MemoryServiceTest, OnItPublishesTheManagerAndStopSavesAndWithdrawsIt) {
  auto model = std::make_shared<testing::ScriptedModel>(
      std::vector<testing::ScriptStep>{testing::ReplyStep(factReply("first"))});
  auto svc = NewMemoryService(dir_, cfg_, factoryOf(model));
  ASSERT_TRUE(svc->Start({}));
  auto m = memory::ActiveManager();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->StoreDir(), dir_ + "/memory");
  EXPECT_EQ(memory::ActiveMemoryManager(), m);
  ASSERT_TRUE(evo::ActiveMemory());

  m->OnChatFinished(longChat(), "s");
  // Read with no wait, so the test relies on the model having been called by the time
  // OnChatFinished returns.
  ASSERT_EQ(model->Calls(), 1);
  auto sent = model->Inputs()[0];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content, std::string(memory::kExtractionSystemLine));
  // The middleware's index block lists what is stored.
  auto listed = evo::ActiveMemory()->List(30);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Summary, "first");

  ASSERT_TRUE(svc->Stop({}));
  EXPECT_TRUE(noneActive());
  // An unreadable file becomes an empty string, which fails the search instead of touching a
  // missing value.
  EXPECT_NE(vantrel::fs::ReadFile(dir_ + "/memory/l2_facts.md").value_or("").find("first"),
            std::string::npos);
}

TEST_F(MemoryServiceTest, ResetMemoryLLMSwapsTheModelAndReloadsTheLayers) {
  int built = 0;
  ResetMemoryLLM(factoryOf(nullptr, &built));  // memory off: nothing is built
  EXPECT_EQ(built, 0);

  auto old_model = std::make_shared<testing::ScriptedModel>(
      std::vector<testing::ScriptStep>{testing::ReplyStep(factReply("old"))});
  auto svc = NewMemoryService(dir_, cfg_, factoryOf(old_model));
  ASSERT_TRUE(svc->Start({}));
  auto m = memory::ActiveManager();

  // A model that cannot be built keeps the old one.
  ResetMemoryLLM([] {
    return Result<std::shared_ptr<platform::agentkit::ToolChatModel>>(vantrel::Fail("bad key"));
  });
  m->OnChatFinished(longChat(), "s");
  // The count going from 0 to 1 shows that the failed reset left the old model in use.
  EXPECT_EQ(old_model->Calls(), 1);

  // A fact written by hand meanwhile is there after the reset.
  ASSERT_TRUE(
      vantrel::fs::AtomicWriteFile(dir_ + "/memory/l2_facts.md", "## facts\n\n- **by hand**: x\n"));
  auto new_model = std::make_shared<testing::ScriptedModel>(
      std::vector<testing::ScriptStep>{testing::ReplyStep(factReply("new"))});
  ResetMemoryLLM(factoryOf(new_model, &built));
  EXPECT_EQ(built, 1);
  // m was taken before the reset and still finds the new fact, so the reset reloads the same
  // manager rather than publishing another.
  EXPECT_EQ(m->Search("hand", 3).size(), 1u);
  m->OnChatFinished(longChat(), "s");
  EXPECT_EQ(old_model->Calls(), 1);
  EXPECT_EQ(new_model->Calls(), 1);
  // The handwritten file replaced the stored "old" fact before the reload, which leaves one entry;
  // the chat after it adds "new", making 2. Had "old" survived in memory, this would be 3.
  EXPECT_EQ(m->Count(), 2u);
  ASSERT_TRUE(svc->Stop({}));
}

}  // namespace
}  // namespace vantrel::lifecycle
