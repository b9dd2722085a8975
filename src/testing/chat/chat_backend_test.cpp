#include "testing/chat/chat_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/channel.h"
#include "common/fs.h"
#include "eventlog/session_files.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"
#include "testing/ws_client.h"
#include "turn/chat.h"

namespace vantrel::testing {
namespace {

namespace fo = fake_openai;
namespace stdfs = std::filesystem;

const std::string kSession = "123e4567-e89b-12d3-a456-426614174901";

void chat(ChatBackend& b, const std::string& message) {
  WSClient c(b.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", kSession}, {"message", message}});
  auto frames = c.Until("artifacts_updated");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2]["type"], "processing_end");
}

// A turn still waiting on its model when the test ends (its client gone, as
// a client that left keeps its turn running) is cancelled and has ended by
// the time Close returns; the folder is gone after it. The client leaves
// first: a session the stopping server still holds open leaks.
TEST(ChatBackend, CloseEndsATurnInFlightAndRemovesTheFolder) {
  auto live = std::make_shared<Channel<std::string>>(4);
  ChatBackend b;
  ASSERT_TRUE(b.Open("backend-close"));
  b.Model().SetHandler([live](const FakeRequest&) -> std::optional<FakeReply> {
    FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.live = live;
    return reply;
  });
  const std::string folder = b.AppPath();
  {
    WSClient c(b.Port());
    EXPECT_EQ(c.Recv()["type"], "connected");
    c.Send({{"type", "chat"}, {"session_id", kSession}, {"message", "wait"}});
    ASSERT_TRUE(WaitFor([&] { return b.Model().RequestCount() > 0; }));
  }
  ASSERT_EQ(turn::RunningTurns(), 1u);

  b.Close();
  EXPECT_EQ(turn::RunningTurns(), 0u);
  EXPECT_FALSE(stdfs::exists(folder));
  live->Close();
}

// The second backend of a program keeps nothing of the first: the session's
// history is read from its own folder, not from a recorder of the last one.
TEST(ChatBackend, ASecondBackendStartsFromItsOwnFolder) {
  {
    ChatBackend first;
    ASSERT_TRUE(first.Open("backend-first"));
    first.Model().SetHandler([](const FakeRequest&) { return fo::StreamedReply("第一次"); });
    chat(first, "one");
  }
  ChatBackend second;
  ASSERT_TRUE(second.Open("backend-second"));
  second.Model().SetHandler([](const FakeRequest&) { return fo::StreamedReply("第二次"); });
  chat(second, "two");
  auto history = fs::ReadFile(eventlog::SessionDir(kSession) + "/history.jsonl");
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("第二次"), std::string::npos) << *history;
  EXPECT_EQ(history->find("第一次"), std::string::npos) << *history;
}

}  // namespace
}  // namespace vantrel::testing
