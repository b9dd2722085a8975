/*
 * Finds remembered facts and procedures for a text query. LayeredSearch splits the query into
 * words and first follows the matching index entries to the facts and procedures they point to,
 * scored 1.0. Only when that yields nothing does it search facts and procedures directly, rank
 * both kinds in one list by score and cut it to the limit. The two keyword scores stay below 1.0
 * and their ranges overlap, so a good trigger match can outrank a weak fact.
 */
#include "memory/search.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace vantrel::memory {

std::vector<std::string> QueryWords(std::string_view query) {
  std::vector<std::string> out;
  size_t i = 0;
  // The unsigned char casts matter: std::isspace is undefined for negative values, which bytes of
  // UTF-8 text can have as plain char.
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

// Counts matching pairs, so a keyword hit by several words counts more than once, and the ratio is
// capped at 1. One pair for two keywords gives 0.5 + 0.3 * 0.5 = 0.65.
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

std::vector<SearchResult> ResolveL1Hits(const std::vector<L1Entry>& entries, const L2Store& l2,
                                        const L3Store& l3, int limit) {
  std::vector<SearchResult> hits;
  // A limit of 0 or less means no limit.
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
      // The id is tried as written first; only then is "sop_1.md" looked up as "sop_1".
      if (!sop && p.ends_with(".md")) sop = l3.Get(p.substr(0, p.size() - 3));
      if (sop) {
        if (full()) return hits;
        hits.push_back({kL3, nullptr, *sop, 1.0, p});
      }
    }
  }
  return hits;
}

std::vector<SearchResult> LayeredSearch(std::string_view query, const L1Store& l1,
                                        const L2Store& l2, const L3Store& l3, int limit) {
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
  std::vector<std::string> lower_words;
  for (const auto& w : words) lower_words.push_back(text::ToLower(w));
  // Ranked on light records; only the kept ones become results.
  struct Ranked {
    double score;
    const MemoryEntry* entry;
    size_t sop;  // index into sops when entry is null
  };
  std::vector<Ranked> ranked;
  // The same formula as L2KeywordScore, fed with the word count the store returns.
  for (const auto& h : l2.SearchCounting(query, lower_words)) {
    double score =
        h.words_found == 0
            ? 0.7
            : 0.7 + 0.2 * (static_cast<double>(h.words_found) / static_cast<double>(words.size()));
    ranked.push_back({score, h.entry, 0});
  }
  auto sops = l3.FindByTrigger(words);
  for (size_t i = 0; i < sops.size(); ++i)
    ranked.push_back({L3TriggerScore(*sops[i], words), nullptr, i});
  // The sort is stable, so at equal scores facts stay ahead of procedures, which were added after
  // them.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  size_t keep = limit > 0 ? std::min(ranked.size(), static_cast<size_t>(limit)) : ranked.size();
  std::vector<SearchResult> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const auto& r = ranked[i];
    if (r.entry) {
      hits.push_back({kL2, r.entry, nullptr, r.score, ""});
    } else {
      hits.push_back({kL3, nullptr, sops[r.sop], r.score, ""});
    }
  }
  return hits;
}

}  // namespace vantrel::memory
