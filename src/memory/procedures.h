// The procedure files (L3, one Markdown file with front matter each) and the
// session archives (L4, plain JSON despite the ".json.gz" name).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/time.h"

namespace vantrel::memory {

struct SOPStep {
  std::string Action;
  std::string Expected;
  bool operator==(const SOPStep&) const = default;
};

struct L3SOP {
  std::string ID;
  std::string Title;
  std::vector<std::string> TriggerKeywords;
  std::vector<SOPStep> Steps;
  std::vector<std::string> Prerequisites;
  std::vector<std::string> Pitfalls;
};

ojson SOPToJSON(const L3SOP& sop);
std::string RenderSOP(const L3SOP& sop);
Result<L3SOP> ParseSOP(std::string_view text);
Result<L3SOP> ParseSOPFile(const std::string& path);
// One step line of the body; nullopt when the line is no step.
std::optional<SOPStep> ParseStepLine(std::string_view line);

using SOPPtr = std::shared_ptr<const L3SOP>;

// Guarded by its own lock, always taken after the manager's.
class L3Store {
 public:
  explicit L3Store(std::string dir) : dir_(std::move(dir)) {}

  // Keeps the procedure (an empty id becomes a fresh "sop_<n>") and writes
  // its file; the procedure stays kept when the write fails. Returns the
  // stored procedure.
  Result<SOPPtr> Register(L3SOP sop);
  std::vector<SOPPtr> FindByTrigger(const std::vector<std::string>& words) const;
  Result<SOPPtr> Get(const std::string& id) const;
  std::vector<SOPPtr> ListAll() const;
  size_t Count() const;

  Status Load(const Context& ctx);
  Status Save(const Context& ctx);
  const std::string& Dir() const { return dir_; }

 private:
  Status write(const L3SOP& sop) const;

  std::string dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, SOPPtr> sops_;
};

struct L4Archive {
  std::string SessionID;
  std::string CompressedSummary;
  std::vector<std::string> KeyDecisions;
  Time CreatedAt;
};

std::string EncodeArchive(const L4Archive& a);

// No lock: the manager's guards it.
class L4Store {
 public:
  L4Store(std::string dir, int capacity) : dir_(std::move(dir)), capacity_(capacity) {}

  Status Load(const Context& ctx);
  Status Save(const Context& ctx) const;
  // Newest first; n <= 0 means all.
  std::vector<L4Archive> ListRecent(int n) const;
  size_t Count() const { return archives_.size(); }
  // Tests and tools: adds one archive in creation order.
  void Put(L4Archive a);
  const std::string& Dir() const { return dir_; }

 private:
  Status writeArchive(const L4Archive& a) const;

  std::string dir_;
  // Set by the manager; nothing adds archives, so nothing applies it.
  [[maybe_unused]] int capacity_;
  std::vector<L4Archive> archives_;
};

}  // namespace vantrel::memory
