/*
 * Copies a template to its output from left to right, collapsing doubled braces and replacing
 * named placeholders, and stops with an error at the first piece that fits neither form.
 * PromptTemplate::Format applies this to a copy of its messages, so the template stays reusable.
 */
#include "platform/agentkit/prebuilt/prompt_template.h"

#include <fmt/format.h>

namespace vantrel::platform::agentkit {
namespace {

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool isName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> FormatBraces(std::string_view text,
                                 const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{') {
      // Doubled braces are tried before placeholders. "{{{x}}}" thus gives a brace, the value of
      // x, and a closing brace.
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out.push_back('{');
        i += 2;
        continue;
      }
      size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) return Fail(fmt::format("unclosed '{{' at byte {}", i));
      std::string_view name = text.substr(i + 1, close - i - 1);
      // The name runs to the first closing brace, spaces included, so "{os type}" and "{}" are
      // refused here.
      if (!isName(name)) return Fail(fmt::format("invalid placeholder {{{}}}", name));
      auto it = values.find(std::string(name));
      if (it == values.end()) return Fail(fmt::format("missing value for {{{}}}", name));
      // The value goes straight to the output and is not scanned again, so braces in it stay as
      // they are.
      out += it->second;
      i = close + 1;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      return Fail(fmt::format("unexpected '}}' at byte {}", i));
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

Result<std::vector<ChatMessage>> PromptTemplate::Format(
    const Context& /*ctx*/, const std::map<std::string, std::string>& values) const {
  std::vector<ChatMessage> out = messages_;
  for (ChatMessage& message : out) {
    ASSIGN_OR_RETURN(message.content, FormatBraces(message.content, values));
  }
  return out;
}

}  // namespace vantrel::platform::agentkit
