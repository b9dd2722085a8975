// Extraction of memories from a finished chat (one model call) and the
// prompt block that carries found memories into a chat turn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "memory/entry.h"
#include "platform/agentkit/model.h"

namespace vantrel::memory {

// The memory's one-operation model client.
class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual Result<std::string> Complete(const Context& ctx, const std::string& prompt) = 0;
};

inline constexpr std::string_view kExtractionSystemLine =
    "You are a memory extraction assistant. Respond only in the requested format.";

// Over one chat model; calls carry the agent-initiator flag.
std::shared_ptr<LLMClient> NewLLMClient(
    platform::agentkit::Ptr<platform::agentkit::ToolChatModel> model);

struct Message {
  std::string Role;  // "user" or "assistant"
  std::string Content;
};

// The conversation as the prompt shows it; "" when under 200 code points.
std::string FormatConversation(const std::vector<Message>& messages);
// The extraction prompt (116 lines, the conversation last).
std::string ExtractionPrompt(std::string_view conversation);
// The model's reply without code fences; fails unless it is a JSON array of
// objects.
Result<std::vector<MemoryEntry>> ParseExtraction(std::string_view reply,
                                                 const std::string& session_id);

// One extraction: no entries and no model call for a short conversation.
Result<std::vector<MemoryEntry>> Extract(const Context& ctx, const std::vector<Message>& messages,
                                         const std::string& session_id, LLMClient& client);

// The prompt block for the entries ("" when none has one of the seven types).
std::string BuildMemoryContext(const std::vector<MemoryEntry>& entries);
extern const std::string_view kMemoryGuide;

}  // namespace vantrel::memory
