// One run of a model agent with the agents' retry policy, its waits made
// zero, as the engine drives it: every stream event is read on a thread of
// its own while the run goes on. For tests of how a model's replies end a
// turn: the answer it ends with, or its error events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "testing/fake_openai_server.h"

namespace vantrel::testing {

struct RetriedTurn {
  std::optional<platform::agentkit::ChatMessage> answer;  // the model's last message
  std::vector<std::string> errors;                        // error events, in order
  // Per stream event: its text, then how it failed, if it did: "retried: ..."
  // (the call was tried again), "failed: ..." (its last try) or "error: ...".
  std::vector<std::string> streamed;
};

RetriedTurn RunWithRetries(std::shared_ptr<platform::agentkit::ToolChatModel> model);

// How a provider's streamed replies end a turn, one row per way a reply can
// end, over the fake server in the provider's own wire format.
// The replies a proxy gives in place of a stream, and the texts they end with.
inline FakeReply WebPageReply() {
  FakeReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<!DOCTYPE html>\n<html><head><title>Proxy login</title></head>\n<body>sign in</body></html>";
  return r;
}
inline constexpr const char* kWebPageError =
    "模型服务返回的不是流式数据：text/html; charset=utf-8 <!DOCTYPE html> <html><head><title>Proxy "
    "login";
inline constexpr const char* kBadDataError = "模型服务返回的流式数据无法解析";

struct StreamEndingRow {
  const char* name;
  std::vector<FakeReply> replies;  // one per model call, in order
  std::string want_answer;         // the content the turn ends with, or ...
  std::string want_error;          // ... a text its one error event holds
  size_t want_requests;
};

inline void ExpectStreamEndings(
    FakeOpenAIServer& server,
    const std::function<std::shared_ptr<platform::agentkit::ToolChatModel>()>& model,
    std::vector<StreamEndingRow> rows) {
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = server.RequestCount();
    for (auto& r : row.replies) server.Enqueue(std::move(r));
    RetriedTurn got = RunWithRetries(model());
    EXPECT_EQ(server.RequestCount() - before, row.want_requests);
    // Every try shown but the last ended as one that is tried again, never
    // as a failure of the turn.
    for (size_t i = 0; i + 1 < got.streamed.size(); ++i) {
      EXPECT_NE(got.streamed[i].find("retried: "), std::string::npos) << got.streamed[i];
    }
    std::string last = got.streamed.empty() ? "" : got.streamed.back();
    if (row.want_error.empty()) {
      EXPECT_TRUE(got.errors.empty()) << got.errors.front();
      ASSERT_TRUE(got.answer);
      EXPECT_EQ(got.answer->content, row.want_answer);
      for (const char* end : {"retried: ", "failed: ", "error: "}) {
        EXPECT_EQ(last.find(end), std::string::npos) << last;
      }
      continue;
    }
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find(row.want_error), std::string::npos) << got.errors[0];
    // What a user reads: never the JSON parser's report with its byte position.
    EXPECT_EQ(got.errors[0].find("json.exception"), std::string::npos) << got.errors[0];
    // No fragment became the answer; a last try shown ended as the call's failure.
    EXPECT_FALSE(got.answer) << got.answer->content;
    if (!got.streamed.empty()) {
      EXPECT_NE(last.find("failed: "), std::string::npos) << last;
    }
  }
}

}  // namespace vantrel::testing
