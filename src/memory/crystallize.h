// Turns a conversation in which an agent used several different tools into
// a stored procedure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/procedures.h"

namespace vantrel::memory {

struct CrystalMsg {
  std::string Role;
  std::string Content;
  std::vector<std::string> ToolCalls;  // names, one per call
  std::vector<std::string> Results;    // matched to ToolCalls by position
};

// At least 5 non-empty tool names, at least 3 of them distinct.
bool ShouldCrystallize(const std::vector<CrystalMsg>& messages);
std::string GenerateTitle(const std::vector<CrystalMsg>& messages, const std::string& fallback);
std::vector<std::string> ExtractKeywords(const std::vector<CrystalMsg>& messages);
std::vector<SOPStep> BuildSteps(const std::vector<CrystalMsg>& messages);

class CrystallizationEngine {
 public:
  explicit CrystallizationEngine(std::shared_ptr<L3Store> l3) : l3_(std::move(l3)) {}

  // nullptr below the threshold. `add_index` is called with the registered
  // procedure to add its index line (the caller holds the index's lock).
  Result<SOPPtr> Crystallize(const std::string& fallback_title,
                             const std::vector<CrystalMsg>& messages,
                             const std::function<void(const L3SOP&)>& add_index);

 private:
  std::shared_ptr<L3Store> l3_;
};

}  // namespace vantrel::memory
