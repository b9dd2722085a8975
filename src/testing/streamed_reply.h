// A scripted streamed answer of the fake OpenAI server.
#pragma once

#include <string>
#include <vector>

#include "testing/fake_openai_server.h"

namespace vantrel::testing::fake_openai {

// The text, then the tool calls, then the finish reason that fits them.
inline FakeReply StreamedReply(const std::string& content,
                               const std::vector<ToolCall>& calls = {}) {
  std::vector<json> chunks;
  if (!content.empty()) chunks.push_back(ContentChunk(content));
  for (size_t i = 0; i < calls.size(); ++i) {
    chunks.push_back(
        ToolCallChunk(static_cast<int>(i), calls[i].id, calls[i].name, calls[i].arguments));
  }
  chunks.push_back(FinishChunk(calls.empty() ? "stop" : "tool_calls"));
  return FakeOpenAIServer::Stream(chunks);
}

}  // namespace vantrel::testing::fake_openai
