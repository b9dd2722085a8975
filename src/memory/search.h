// Layered search: the index first, then (when no index line leads anywhere)
// the facts and the procedures' trigger words, scored.
#pragma once

#include <string>
#include <vector>

#include "memory/layers.h"
#include "memory/procedures.h"

namespace vantrel::memory {

struct SearchResult {
  Layer layer = kL2;
  const MemoryEntry* entry = nullptr;  // layer 2; valid under the caller's lock
  SOPPtr sop;                          // layer 3
  double Score = 0;
  std::string SourcePointer;
};

std::vector<std::string> QueryWords(std::string_view query);
// Best first; limit <= 0 means all.
std::vector<SearchResult> LayeredSearch(std::string_view query, const L1Store& l1,
                                        const L2Store& l2, const L3Store& l3, int limit);
std::vector<SearchResult> ResolveL1Hits(const std::vector<L1Entry>& entries, const L2Store& l2,
                                        const L3Store& l3, int limit);
double L2KeywordScore(const MemoryEntry& e, const std::vector<std::string>& words);
double L3TriggerScore(const L3SOP& sop, const std::vector<std::string>& words);

}  // namespace vantrel::memory
