/*
 * Supplies the non-template parts of the tool layer. The detail helpers word the errors of the
 * argument decoder, which extends a path as it descends into nested values and reports the first
 * mismatch with it. The other functions convert between plain text and multi-part tool results.
 */
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

namespace detail {

std::string JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// An empty path means the top-level value, so no field is named. Path "limit", expected "integer"
// and a JSON string give "field limit: expected integer, got string".
Error FieldError(std::string_view path, std::string_view expected, const json& got) {
  if (path.empty()) {
    return Error(kInvalidArgument, fmt::format("expected {}, got {}", expected, JsonTypeName(got)));
  }
  return Error(kInvalidArgument,
               fmt::format("field {}: expected {}, got {}", path, expected, JsonTypeName(got)));
}

std::string JoinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

}  // namespace detail

std::string_view ToolPartTypeName(ToolPartType type) {
  switch (type) {
    case ToolPartType::Text:
      return "text";
    case ToolPartType::Image:
      return "image";
    case ToolPartType::Audio:
      return "audio";
    case ToolPartType::Video:
      return "video";
    case ToolPartType::File:
      return "file";
  }
  // Reached only by a value outside the enumerators.
  return "text";
}

std::string ToolResultText(const ToolResult& result) {
  std::string out;
  // Tracks parts rather than testing out for emptiness, so an empty first part still gets its
  // separator: "" and "a" give "\na".
  bool wrote = false;
  for (const auto& p : result.parts) {
    if (p.type != ToolPartType::Text) continue;
    if (wrote) out += '\n';
    out += p.text;
    wrote = true;
  }
  return out;
}

ToolResult TextToolResult(std::string text) {
  ToolResult r;
  ToolOutputPart p;
  p.type = ToolPartType::Text;
  p.text = std::move(text);
  r.parts.push_back(std::move(p));
  return r;
}

}  // namespace vantrel::platform::agentkit
