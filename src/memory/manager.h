// The long-term memory's one entry point: owns the five layer stores, the
// procedure engine and the extraction's model client.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "memory/crystallize.h"
#include "memory/entry.h"
#include "memory/extract.h"
#include "memory/layers.h"
#include "memory/procedures.h"
#include "memory/search.h"
#include "memory/slot.h"

namespace vantrel::eventlog {
class HistoryRecorder;
}

namespace vantrel::memory {

struct ManagerOptions {
  int MaxEntries = 0;
  double MinScore = 0;
  int EvictionDays = 0;
  int MaxL1Entries = 0;
  int MaxL2Entries = 0;
  int MaxL4Archives = 0;
  std::string L3Dir;
};

// Judges whether an entry rests on a successful tool call. Held, not
// consulted by any operation of the manager.
class QualityGate {
 public:
  virtual ~QualityGate() = default;
  virtual std::pair<bool, std::string> Validate(const Context& ctx, const MemoryEntry& e) = 0;
};

class SourceTracker {
 public:
  virtual ~SourceTracker() = default;
  virtual bool IsToolResult(const std::string& id) = 0;
  virtual bool WasSuccessful(const std::string& id) = 0;
};

class NoExecutionNoMemory : public QualityGate {
 public:
  explicit NoExecutionNoMemory(std::shared_ptr<SourceTracker> tracker = nullptr)
      : tracker_(std::move(tracker)) {}
  std::pair<bool, std::string> Validate(const Context& ctx, const MemoryEntry& e) override;

 private:
  std::shared_ptr<SourceTracker> tracker_;
};

class Manager : public MemoryManager, public std::enable_shared_from_this<Manager> {
 public:
  // The memory folder is <base>/memory; the layers are loaded (failures only
  // logged).
  static std::shared_ptr<Manager> New(const std::string& base, std::shared_ptr<LLMClient> llm,
                                      const ManagerOptions* options = nullptr);

  std::vector<MemoryEntry> Search(std::string_view query, int limit);
  std::vector<MemoryEntry> List();
  size_t Count();
  // Removes every fact whose summary is the trimmed text, with the index
  // lines that only pointed at it; returns how many facts.
  size_t Delete(std::string_view summary);
  void Clear();
  std::map<Layer, size_t> GetLayerStats();

  // MemoryManager
  std::string GetL1Index() override;
  std::string SearchContext(const std::string& query, int limit) override;
  void OnChatFinished(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                      const std::string& session_id) override;

  // A procedure from the messages' tool calls, or nullptr below the
  // threshold; its index line is added under the write lock.
  Result<SOPPtr> Crystallize(const std::string& fallback_title,
                             const std::vector<CrystalMsg>& messages);
  // The same in a background task that Wait waits for.
  void CrystallizeInBackground(std::string fallback_title, std::vector<CrystalMsg> messages);

  static std::vector<Message> ConvertRecorderMessages(eventlog::HistoryRecorder& recorder);

  // Waits for running extractions and crystallisations (each bounded), then
  // saves what changed.
  void Wait();
  // Memory switched off: extractions under way are cancelled and write
  // nothing, and none starts from now on.
  void StopExtractions();
  void ResetLLM(std::shared_ptr<LLMClient> llm);
  void ReloadLayers(const Context& ctx);

  const std::string& StoreDir() const { return store_dir_; }
  const std::string& ProcedureDir() const { return l3_dir_; }

 private:
  Manager() = default;
  void loadLayers(const Context& ctx);
  void saveLayers(const Context& ctx);
  void beginWork();
  void endWork();
  bool stoppedNow();

  std::shared_mutex mu_;
  std::string store_dir_, l3_dir_;
  ManagerOptions opts_;
  std::unique_ptr<L0Store> l0_;
  std::unique_ptr<L1Store> l1_;
  std::unique_ptr<L2Store> l2_;
  std::shared_ptr<L3Store> l3_;
  std::unique_ptr<L4Store> l4_;
  std::shared_ptr<QualityGate> gate_;
  std::shared_ptr<CrystallizationEngine> evolution_;
  std::shared_ptr<LLMClient> llm_;
  bool dirty_ = false;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int running_ = 0;
  // Under work_mu_: the cancels of the extractions under way, and whether
  // they were stopped. The flag is read again under mu_ before entries go in.
  std::map<uint64_t, CancelFunc> extractions_;
  uint64_t next_extraction_ = 0;
  bool stopped_ = false;
};

// The process-wide manager for the memory's own callers (routes, the
// configuration save). SetActiveManager also fills the chat turn's slot (slot.h).
std::shared_ptr<Manager> ActiveManager();
void SetActiveManager(std::shared_ptr<Manager> manager);

}  // namespace vantrel::memory
