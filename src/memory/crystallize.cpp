/*
 * Decides whether a conversation used enough tools to be worth keeping and, if so, builds a titled
 * list of steps from it and registers that with the L3 store. The free functions read the same
 * message list and hold no state; Crystallize runs the threshold test first, then the three
 * builders, then the store and the index callback.
 */
#include "memory/crystallize.h"

#include <set>

#include "common/text.h"
#include "memory/search.h"

namespace vantrel::memory {

bool ShouldCrystallize(const std::vector<CrystalMsg>& messages) {
  size_t total = 0;
  std::set<std::string> distinct;
  for (const auto& m : messages) {
    for (const auto& t : m.ToolCalls) {
      if (t.empty()) continue;
      ++total;
      distinct.insert(t);
    }
  }
  // Repeats count toward the total but not the variety: a, a, b, b, c passes with 5 and 3, while
  // a, a, a, b, b, b fails with 2 distinct names.
  return total >= 5 && distinct.size() >= 3;
}

std::string GenerateTitle(const std::vector<CrystalMsg>& messages, const std::string& fallback) {
  for (const auto& m : messages) {
    if (m.Role != "user" || text::TrimSpace(m.Content).empty()) continue;
    auto words = QueryWords(m.Content);
    if (words.size() > 2) return words[0] + " " + words[1] + " " + words[2];
    // With fewer than three query words, the whole message becomes the title.
    return m.Content;
  }
  return fallback;
}

std::vector<std::string> ExtractKeywords(const std::vector<CrystalMsg>& messages) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : messages) {
    for (const auto& t : m.ToolCalls) {
      std::string k(text::TrimSpace(t));
      if (k.empty() || !seen.insert(k).second) continue;
      out.push_back(std::move(k));
    }
  }
  if (out.empty()) out.push_back("general");
  return out;
}

std::vector<SOPStep> BuildSteps(const std::vector<CrystalMsg>& messages) {
  std::vector<SOPStep> out;
  for (const auto& m : messages) {
    size_t n = std::max(m.ToolCalls.size(), m.Results.size());
    for (size_t i = 0; i < n; ++i) {
      std::string action = i < m.ToolCalls.size() ? m.ToolCalls[i] : "";
      // Skipping by index keeps later calls paired with their own results.
      if (action.empty()) continue;
      std::string expected = i < m.Results.size() ? m.Results[i] : "";
      expected = text::TruncateRunes(expected, 100);
      out.push_back({std::move(action), std::move(expected)});
    }
  }
  return out;
}

Result<SOPPtr> CrystallizationEngine::Crystallize(
    const std::string& fallback_title, const std::vector<CrystalMsg>& messages,
    const std::function<void(const L3SOP&)>& add_index) {
  if (!ShouldCrystallize(messages)) return SOPPtr();
  L3SOP sop;
  sop.Title = GenerateTitle(messages, fallback_title);
  sop.TriggerKeywords = ExtractKeywords(messages);
  sop.Steps = BuildSteps(messages);
  auto stored = l3_->Register(std::move(sop));
  if (!stored) return FailWrap("failed to register SOP", std::move(stored).error());
  // Runs after Register has succeeded, so no index line is added for a procedure the store
  // refused.
  if (add_index) add_index(**stored);
  return *stored;
}

}  // namespace vantrel::memory
