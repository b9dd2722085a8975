#include "memory/search.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace vantrel::memory {

std::vector<std::string> QueryWords(std::string_view query) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    size_t start = i;
    while (i < query.size() && !std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    if (i > start) out.emplace_back(query.substr(start, i - start));
  }
  return out;
}

double L2KeywordScore(const MemoryEntry& e, const std::vector<std::string>& words) {
  if (words.empty()) return 0.7;
  std::string hay = text::ToLower(e.Summary + " " + e.Detail);
  size_t found = 0;
  for (const auto& w : words) {
    if (hay.find(text::ToLower(w)) != std::string::npos) ++found;
  }
  if (found == 0) return 0.7;
  return 0.7 + 0.2 * (static_cast<double>(found) / static_cast<double>(words.size()));
}

double L3TriggerScore(const L3SOP& sop, const std::vector<std::string>& words) {
  size_t pairs = 0;
  for (const auto& k : sop.TriggerKeywords) {
    std::string lk = text::ToLower(k);
    for (const auto& w : words) {
      std::string lw = text::ToLower(w);
      if (lk.find(lw) != std::string::npos || lw.find(lk) != std::string::npos) ++pairs;
    }
  }
  if (pairs == 0 || sop.TriggerKeywords.empty()) return 0.5;
  double ratio = static_cast<double>(pairs) / static_cast<double>(sop.TriggerKeywords.size());
  return 0.5 + 0.3 * std::min(1.0, ratio);
}

namespace {

void cut(std::vector<SearchResult>& hits, int limit) {
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(static_cast<size_t>(limit));
}

}  // namespace

std::vector<SearchResult> ResolveL1Hits(const std::vector<L1Entry>& entries, const L2Store& l2,
                                        const L3Store& l3, int limit) {
  std::vector<SearchResult> hits;
  auto full = [&] { return limit > 0 && hits.size() >= static_cast<size_t>(limit); };
  for (const auto& e : entries) {
    for (const auto& p : e.Pointers) {
      for (const auto* entry : l2.Query(p)) {
        if (full()) return hits;  // every hit scores 1.0: the first ones are the answer
        hits.push_back({kL2, entry, nullptr, 1.0, p});
      }
      // A procedure by its id, or by its file name as the crystallisation
      // writes it.
      auto sop = l3.Get(p);
      if (!sop && p.ends_with(".md")) sop = l3.Get(p.substr(0, p.size() - 3));
      if (sop) {
        if (full()) return hits;
        hits.push_back({kL3, nullptr, *sop, 1.0, p});
      }
    }
  }
  return hits;
}

std::vector<SearchResult> LayeredSearch(std::string_view query, const L1Store& l1, const L2Store& l2,
                                        const L3Store& l3, int limit) {
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return {};
  auto words = QueryWords(q);
  if (words.empty()) return {};
  auto matched = l1.Search(words);
  if (!matched.empty()) {
    auto resolved = ResolveL1Hits(matched, l2, l3, limit);
    // Lines that lead nowhere (their entries deleted) must not hide the
    // facts that do match.
    if (!resolved.empty()) return resolved;
  }
  std::vector<SearchResult> hits;
  for (const auto* e : l2.Search(query)) hits.push_back({kL2, e, nullptr, L2KeywordScore(*e, words), ""});
  for (auto& sop : l3.FindByTrigger(words)) {
    double s = L3TriggerScore(*sop, words);
    hits.push_back({kL3, nullptr, std::move(sop), s, ""});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.Score > b.Score; });
  cut(hits, limit);
  return hits;
}

}  // namespace vantrel::memory
