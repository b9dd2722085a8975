// The slot of the process-wide long-term memory. Empty while memory is off
// (or its model could not be built); every caller copes with that.
#pragma once

#include <memory>
#include <string>

#include "eventlog/recorder.h"

namespace vantrel::memory {

// What a chat turn asks of the long-term memory.
class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  // The L1 index as it goes into the model input ("" when empty).
  virtual std::string GetL1Index() = 0;
  // The memories relevant to `query` (at most `limit`), rendered as the
  // memory context block ("" when none).
  virtual std::string SearchContext(const std::string& query, int limit) = 0;
  // Extracts memories from a finished chat; returns when done.
  virtual void OnChatFinished(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                              const std::string& session_id) = 0;
};

// The current manager, or nullptr.
std::shared_ptr<MemoryManager> ActiveMemoryManager();
void SetActiveMemoryManager(std::shared_ptr<MemoryManager> manager);

}  // namespace vantrel::memory
