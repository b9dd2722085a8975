// The bridge turns one channel's messages into agent runs and the runs'
// events into chat replies. Each conversation is a session of its own; its
// messages wait in a bounded queue worked off by one worker per session, up
// to ten at a time in one run.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channels.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/runner.h"
#include "qlevent/event.h"

namespace vantrel::channels {

inline constexpr size_t kSessionQueueCapacity = 50;
inline constexpr size_t kMaxBatch = 10;
inline constexpr std::chrono::milliseconds kBatchWindow{500};
inline constexpr std::chrono::minutes kWorkerIdle{10};
inline constexpr size_t kReplyPieceChars = 2000;
// The last line of a failed turn: the prefix, then why (kUnknownFailure when
// the run gave no reason), on one line of at most kFailureChars characters.
inline constexpr const char* kTurnFailedPrefix = "本轮处理失败：";
inline constexpr const char* kUnknownFailure = "未知错误";
inline constexpr size_t kFailureChars = 500;

struct queuedMessage {
  Context ctx;
  std::string channelName;
  std::string chatID;
  std::string senderID;
  Message msg;
  bool isGroup = false;
  std::string userInput;
};

struct sessionQueue {
  vantrel::Channel<queuedMessage> ch{kSessionQueueCapacity};
  std::atomic<int32_t> pending{0};
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using RunnerPtr = std::shared_ptr<platform::agentkit::AgentRunner>;

  Bridge(std::shared_ptr<Manager> manager, std::string mode, std::string default_agent);

  // Returns once the message is queued or refused; never waits for a run.
  void HandleMessage(const Context& ctx, const std::string& chat_id, const std::string& sender_id,
                     const Message& msg, bool is_group);

  const std::string& Mode() const { return mode_; }
  const std::string& DefaultAgent() const { return default_agent_; }

  // Built once, at the first batch, and kept (a failure too) for the
  // bridge's life.
  Result<RunnerPtr> getRunner(const Context& ctx);
  void processBatch(const std::string& session_id, const std::vector<queuedMessage>& batch);

 private:
  void sessionWorker(std::string session_id, std::shared_ptr<sessionQueue> queue);

  std::shared_ptr<Manager> manager_;
  std::string mode_;
  std::string default_agent_;

  std::mutex runner_mu_;
  bool runner_built_ = false;
  RunnerPtr runner_;
  std::optional<Error> runner_err_;

  std::mutex queue_mu_;
  std::map<std::string, std::shared_ptr<sessionQueue>> queues_;
};

std::shared_ptr<Bridge> NewBridge(std::shared_ptr<Manager> manager, std::string mode,
                                  std::string default_agent);

// "channel_<channel>_<chat id>"; a chat id that would make an unsafe session
// id (a folder name) has each unsafe character replaced and a hash added.
std::string ChannelSessionID(const std::string& channel, const std::string& chat_id);
std::string buildUserInput(const Message& msg);
// Trimmed; longer than n characters: the first n and "...".
std::string truncateText(std::string_view text, size_t n);
// Pieces of at most n characters, cut after a newline in a window's second
// half when there is one.
std::vector<std::string> splitMessage(std::string_view text, size_t n);

// What the chat sees of one run.
class replyCollector {
 public:
  replyCollector(std::shared_ptr<Manager> manager, std::string channel, std::string chat_id)
      : manager_(std::move(manager)), channel_(std::move(channel)), chat_id_(std::move(chat_id)) {}

  Status handleEvent(const qlevent::Event& ev);
  void flush();
  void flushToolResultChunks();
  void send(std::string_view text);
  bool Replied() const { return replied_.load(); }
  // Why the run failed, from its first error; empty while none is known.
  std::string Failure();
  void noteFailure(std::string why);

 private:
  struct pendingToolCall {
    std::string name;
    std::string args;
  };
  // Streamed text and the stream it came with, so a try the model is asked
  // again for can be taken back before it is sent.
  struct pendingPart {
    std::string stream;
    std::string text;
  };
  std::string toolLine(const pendingToolCall& call, std::string_view result) const;

  std::shared_ptr<Manager> manager_;
  std::string channel_;
  std::string chat_id_;
  std::mutex mu_;
  std::vector<pendingPart> pending_parts_;
  std::string failure_;
  std::map<std::string, pendingToolCall> pending_calls_;
  std::map<std::string, std::string> result_chunks_;
  std::string current_agent_;
  std::atomic<bool> replied_{false};
};

namespace detail {
// The workers of every bridge, so tests can end them.
void StopWorkersForTest();
}  // namespace detail

}  // namespace vantrel::channels
