// A list of chat messages whose contents hold brace placeholders: "{name}" is
// replaced by the value of name, "{{" and "}}" stand for single braces.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"

namespace vantrel::platform::agentkit {

// Formats one text. A name is [A-Za-z_][A-Za-z0-9_]*; anything else between
// braces (a JSON example, say) is an error, so a template that meant literal
// braces fails loudly instead of sending a half-formatted prompt.
Result<std::string> FormatBraces(std::string_view text,
                                 const std::map<std::string, std::string>& values);

class PromptTemplate {
 public:
  PromptTemplate() = default;
  explicit PromptTemplate(std::vector<ChatMessage> messages) : messages_(std::move(messages)) {}

  // The messages with every content formatted; the first failure is returned.
  Result<std::vector<ChatMessage>> Format(const Context& ctx,
                                          const std::map<std::string, std::string>& values) const;

  const std::vector<ChatMessage>& Messages() const { return messages_; }

 private:
  std::vector<ChatMessage> messages_;
};

}  // namespace vantrel::platform::agentkit
