// The rule file (L0, read only), the index (L1) and the fact file (L2).
// None has a lock: the manager's lock guards them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "memory/entry.h"

namespace vantrel::memory {

struct Axiom {
  std::string Name;
  std::string Description;
  std::string Enforcement;
};

const std::vector<Axiom>& BuiltinAxioms();
// Fails when the text holds no usable axiom.
Result<std::vector<Axiom>> ParseAxioms(std::string_view text);

class L0Store {
 public:
  explicit L0Store(std::string path) : path_(std::move(path)) {}
  // A missing or unusable file gives the built-in axioms.
  Status Load(const Context& ctx);
  const std::vector<Axiom>& GetAxioms() const { return axioms_; }

 private:
  std::string path_;
  std::vector<Axiom> axioms_;
};

struct L1Entry {
  std::string Scene;
  std::vector<std::string> Pointers;
  std::vector<std::string> Rules;
};

// The scene as the index file keeps it: one line, no arrow (which would
// split it when read back), trimmed.
std::string IndexSafeScene(std::string_view scene);
// One index line without its line end; nullopt for a line the reader skips.
std::optional<L1Entry> ParseL1Line(std::string_view line);
std::string RenderL1Line(const L1Entry& e);

class L1Store {
 public:
  // The file l1_index.md in dir; a capacity of 0 or less is 30.
  L1Store(const std::string& dir, int capacity);

  // Fails with "L1 index full: ..." at capacity.
  Status Add(std::string scene, std::vector<std::string> pointers,
             std::vector<std::string> rules = {});
  // True when a line with this scene and exactly these pointers exists.
  bool Has(std::string_view scene, const std::vector<std::string>& pointers) const;
  // Removes the lines whose scene is `scene` and whose only pointer is
  // `pointer`; returns how many.
  size_t RemoveSingle(std::string_view scene, std::string_view pointer);
  // At most 5 entries, those whose scene holds the most words first.
  std::vector<L1Entry> Search(const std::vector<std::string>& words) const;
  size_t Count() const { return entries_.size(); }
  const std::vector<L1Entry>& Entries() const { return entries_; }
  int Capacity() const { return capacity_; }
  const std::string& Path() const { return path_; }

  Status Load(const Context& ctx);
  Status Save(const Context& ctx) const;
  std::string Render() const;

 private:
  std::string path_;
  int capacity_;
  std::vector<L1Entry> entries_;
  std::vector<std::string> lower_scenes_;
};

// The summary as the fact file keeps it: one line, and no "**: " (which
// would end it early when read back).
std::string FactSafeSummary(std::string_view summary);
std::string FactSafeDetail(std::string_view detail);

class L2Store {
 public:
  // capacity 0: no cap.
  L2Store(std::string path, int capacity) : path_(std::move(path)), capacity_(capacity) {}

  // The entry is stored with layer 2; one with the same summary in the
  // section is replaced in place.
  Status Upsert(const std::string& section, MemoryEntry entry);
  // Entries whose summary or detail holds the query (lower-cased).
  std::vector<const MemoryEntry*> Search(std::string_view query) const;
  // The same, each with the share of the (lower-case) words its text holds.
  struct Hit {
    const MemoryEntry* entry;
    size_t words_found;
  };
  std::vector<Hit> SearchCounting(std::string_view query,
                                  const std::vector<std::string>& lower_words) const;
  Status Remove(const std::string& section, const std::string& id);
  std::vector<const MemoryEntry*> Query(const std::string& section) const;
  bool HasSection(const std::string& section) const { return sections_.count(section) > 0; }
  size_t SectionSize(const std::string& section) const;
  size_t Total() const;

  Status Load(const Context& ctx);
  Status Save(const Context& ctx) const;
  std::string Render() const;
  const std::string& Path() const { return path_; }

 private:
  struct Stored {
    MemoryEntry entry;
    std::string lower_summary, lower_detail;
  };
  static Stored make(MemoryEntry e);

  std::string path_;
  int capacity_;
  std::map<std::string, std::vector<Stored>> sections_;
};

}  // namespace vantrel::memory
