/*
 * Maps tool names to the labels shown to users. RegisterAgentToolDisplay stores an entry for a
 * member agent, and FormatToolDisplay looks it up or falls back to the bare tool name. Both share
 * one process-wide map behind a reader-writer lock.
 */
#include "agenttool/display.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/text.h"

namespace vantrel::agenttool {
namespace {

// Keyed by tool name; it holds one entry per member-agent tool ever built, so
// it stays as small as the set of agents.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, ToolDisplay> displays;
};

Registry& registry() {
  // Never deleted, so calls made while static objects are being destroyed still find a live map
  // and mutex.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::string TitleIdentifier(std::string_view t) {
  std::string out;
  std::string word;
  auto flush = [&] {
    // Skips empty words, so "a--b" gives "A B", and guarantees that w[0] exists below.
    if (word.empty()) return;
    std::string w = text::ToLower(word);
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (!out.empty()) out += ' ';
    out += w;
    word.clear();
  };
  for (char c : t) {
    if (c == '_' || c == '-') {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return out;
}

void RegisterAgentToolDisplay(const std::string& tool_name, const std::string& display_name) {
  if (tool_name.empty()) return;
  std::string name = display_name;
  if (name.empty()) {
    std::string_view rest = tool_name;
    // "agent_data_analyst" becomes "data_analyst", then "Data Analyst", and is shown as "指派给 Data
    // Analyst".
    if (text::StartsWith(rest, "agent_")) rest.remove_prefix(6);
    name = TitleIdentifier(rest);
  }
  ToolDisplay d{tool_name, "指派给 " + name, "agent", name};
  std::unique_lock lock(registry().mu);
  // Registering the same tool name again replaces its entry.
  registry().displays[tool_name] = std::move(d);
}

ToolDisplay FormatToolDisplay(const std::string& tool_name) {
  {
    std::shared_lock lock(registry().mu);
    auto it = registry().displays.find(tool_name);
    // The entry is copied while the shared lock is held, so a later registration cannot change
    // what the caller got.
    if (it != registry().displays.end()) return it->second;
  }
  return {tool_name, tool_name, "tool", ""};
}

}  // namespace vantrel::agenttool
