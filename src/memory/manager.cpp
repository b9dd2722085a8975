/*
 * Turns finished chats into stored facts and procedures, and serves them back as search hits,
 * index text and counts. A chat is converted to plain messages and sent to the model; the entries
 * that come back go into L2 with index lines in L1, are saved, and the chat is then handed to a
 * background crystallisation that may add a procedure to L3. The stores, the model client and the
 * dirty flag are guarded by mu_, the count of running work and the stop flag by work_mu_. Where
 * both are needed mu_ is taken first, and the model is called with neither held.
 */
#include "memory/manager.h"

#include <chrono>
#include <filesystem>

#include "common/text.h"
#include "eventlog/recorder.h"
#include "log/log.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::memory {

namespace {

namespace stdfs = std::filesystem;

constexpr auto kExtractionLimit = std::chrono::seconds(120);
// Longer than one extraction, so a stop waits for the one running.
constexpr auto kWaitLimit = std::chrono::seconds(150);

std::mutex g_active_mu;
std::shared_ptr<Manager> g_active;

// Gives a procedure the shape of a fact, so that Search returns one kind of result: the title
// stands as summary and the keywords as detail, so a, b and c read "a, b, c".
MemoryEntry sopEntry(const L3SOP& sop) {
  MemoryEntry e;
  e.ID = sop.ID;
  e.Type = std::string(kInsight);
  e.Summary = sop.Title;
  e.Detail = text::Join(sop.TriggerKeywords, ", ");
  e.layer = kL3;
  return e;
}

}  // namespace

// The checks run in order and the first that applies decides. A verified entry from "human:42"
// passes without a tracker, while one from "call_7" needs a tracker that knows the call and its
// success.
std::pair<bool, std::string> NoExecutionNoMemory::Validate(const Context&, const MemoryEntry& e) {
  if (!e.Verified) return {false, "entry not verified: requires action-verified information"};
  if (e.SourceToolCallID.starts_with("human:")) return {true, ""};
  if (e.SourceToolCallID.empty()) return {false, "entry has no source tool call ID"};
  // With no tracker nothing can be confirmed, so every source that is not human is refused.
  if (!tracker_ || !tracker_->IsToolResult(e.SourceToolCallID)) {
    return {false, "source is not a tool execution result"};
  }
  if (!tracker_->WasSuccessful(e.SourceToolCallID))
    return {false, "tool execution was not successful"};
  return {true, ""};
}

std::shared_ptr<Manager> Manager::New(const std::string& base, std::shared_ptr<LLMClient> llm,
                                      const ManagerOptions* options) {
  // The constructor is private, which rules out make_shared; the shared_ptr is needed for
  // shared_from_this in the background task.
  std::shared_ptr<Manager> m(new Manager());
  ManagerOptions o = options ? *options : ManagerOptions{};
  // Zero or negative means "use the default" for these four, so a default-built ManagerOptions is
  // valid. The two limits after them keep zero as it is and only raise negatives to it.
  if (o.MaxEntries <= 0) o.MaxEntries = 500;
  if (o.MinScore <= 0) o.MinScore = 1.0;
  if (o.EvictionDays <= 0) o.EvictionDays = 30;
  if (o.MaxL1Entries <= 0) o.MaxL1Entries = 30;
  if (o.MaxL2Entries < 0) o.MaxL2Entries = 0;
  if (o.MaxL4Archives < 0) o.MaxL4Archives = 0;
  m->opts_ = o;
  m->store_dir_ = (stdfs::path(base) / "memory").string();
  // Three cases: empty gives <base>/memory/sop, a relative "procs" gives <base>/memory/procs, and
  // an absolute path is taken as it stands, outside the memory folder.
  if (o.L3Dir.empty()) {
    m->l3_dir_ = (stdfs::path(m->store_dir_) / "sop").string();
  } else if (stdfs::path(o.L3Dir).is_absolute()) {
    m->l3_dir_ = o.L3Dir;
  } else {
    m->l3_dir_ = (stdfs::path(m->store_dir_) / o.L3Dir).string();
  }
  m->l0_ = std::make_unique<L0Store>((stdfs::path(m->store_dir_) / "l0_rules.md").string());
  m->l1_ = std::make_unique<L1Store>(m->store_dir_, o.MaxL1Entries);
  m->l2_ = std::make_unique<L2Store>((stdfs::path(m->store_dir_) / "l2_facts.md").string(),
                                     o.MaxL2Entries);
  m->l3_ = std::make_shared<L3Store>(m->l3_dir_);
  m->l4_ =
      std::make_unique<L4Store>((stdfs::path(m->store_dir_) / "archive").string(), o.MaxL4Archives);
  m->gate_ = std::make_shared<NoExecutionNoMemory>();
  // The engine shares the L3 store with the manager, so a procedure it adds is seen by Search and
  // written by saveLayers. Whoever replaces l3_ must rebuild the engine too.
  m->evolution_ = std::make_shared<CrystallizationEngine>(m->l3_);
  m->llm_ = std::move(llm);
  std::unique_lock lock(m->mu_);
  m->loadLayers(Context::Background());
  return m;
}

// The caller holds mu_ for writing. Each layer loads on its own, so one unreadable file costs a
// warning and not the other layers.
void Manager::loadLayers(const Context& ctx) {
  if (auto st = l0_->Load(ctx); !st) log::Warnf("[memory] warn: l0 load: {}", st.error());
  if (auto st = l1_->Load(ctx); !st) log::Warnf("[memory] warn: l1 load: {}", st.error());
  if (auto st = l2_->Load(ctx); !st) log::Warnf("[memory] warn: l2 load: {}", st.error());
  if (auto st = l3_->Load(ctx); !st) log::Warnf("[memory] warn: l3 load: {}", st.error());
  if (auto st = l4_->Load(ctx); !st) log::Warnf("[memory] warn: l4 load: {}", st.error());
}

// The caller holds mu_ for writing. L0 is loaded but not written back here. The flag is cleared
// first and raised again by any failure: if only L3 fails, the other layers are on disk and the
// next save tries all four again.
void Manager::saveLayers(const Context& ctx) {
  dirty_ = false;
  // A layer that could not be written stays owed to the next save.
  if (auto st = l1_->Save(ctx); !st) {
    log::Warnf("[memory] warn: l1 save: {}", st.error());
    dirty_ = true;
  }
  if (auto st = l2_->Save(ctx); !st) {
    log::Warnf("[memory] warn: l2 save: {}", st.error());
    dirty_ = true;
  }
  if (auto st = l3_->Save(ctx); !st) {
    log::Warnf("[memory] warn: l3 save: {}", st.error());
    dirty_ = true;
  }
  if (auto st = l4_->Save(ctx); !st) {
    log::Warnf("[memory] warn: l4 save: {}", st.error());
    dirty_ = true;
  }
}

// Every call needs exactly one endWork, on each way out, or Wait sits out its whole limit.
void Manager::beginWork() {
  std::lock_guard lk(work_mu_);
  ++running_;
}

void Manager::endWork() {
  std::lock_guard lk(work_mu_);
  if (--running_ == 0) work_cv_.notify_all();
}

std::vector<MemoryEntry> Manager::Search(std::string_view query, int limit) {
  std::shared_lock lock(mu_);
  std::vector<MemoryEntry> out;
  // Hits are copied while the lock is held, because another thread may change the stores as soon
  // as it is released.
  for (const auto& r : LayeredSearch(query, *l1_, *l2_, *l3_, limit)) {
    if (r.entry) {
      out.push_back(*r.entry);
    } else if (r.sop) {
      out.push_back(sopEntry(*r.sop));
    }
  }
  return out;
}

std::vector<MemoryEntry> Manager::List() {
  std::shared_lock lock(mu_);
  std::vector<MemoryEntry> out;
  for (const auto& s : AllSectionNames()) {
    for (const auto* e : l2_->Query(s)) out.push_back(*e);
  }
  return out;
}

// Counts L2 facts only; procedures and archives are left out, as they are in List.
size_t Manager::Count() {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& s : AllSectionNames()) n += l2_->SectionSize(s);
  return n;
}

size_t Manager::Delete(std::string_view summary) {
  std::unique_lock lock(mu_);
  // Only the argument is trimmed; the comparison is exact and minds case, so " gone " removes
  // "gone" but not "Gone". The same summary may sit in several sections, hence the walk through
  // all of them.
  std::string target(text::TrimSpace(summary));
  size_t removed = 0;
  for (const auto& s : AllSectionNames()) {
    size_t here = 0;
    for (const auto* e : l2_->Query(s)) {
      if (e->Summary != target) continue;
      std::string id = e->ID;
      if (l2_->Remove(s, id)) ++here;
    }
    // The index lines made for these entries would lead nowhere now.
    if (here > 0) l1_->RemoveSingle(target, s);
    removed += here;
  }
  // No match means no write. After a failed write the count is still returned and the save stays
  // owed.
  if (removed > 0) {
    dirty_ = true;
    saveLayers(Context::Background());
    log::Infof("[memory] deleted {} entries with summary {}", removed, text::Quote(target));
  }
  return removed;
}

void Manager::Clear() {
  std::unique_lock lock(mu_);
  l1_ = std::make_unique<L1Store>(store_dir_, 30);
  l2_ = std::make_unique<L2Store>((stdfs::path(store_dir_) / "l2_facts.md").string(), 0);
  l3_ = std::make_shared<L3Store>(l3_dir_);
  l4_ = std::make_unique<L4Store>((stdfs::path(store_dir_) / "archive").string(), 0);
  // The old engine still points at the old L3 store; without a new one, later procedures would go
  // where Search does not look.
  evolution_ = std::make_shared<CrystallizationEngine>(l3_);
  dirty_ = true;
  saveLayers(Context::Background());
}

std::string Manager::GetL1Index() {
  std::shared_lock lock(mu_);
  // Without entries the result is empty, not a lone heading.
  if (l1_->Count() == 0) return "";
  std::string out = "## L1 Memory Index\n\n";
  for (const auto& e : l1_->Entries()) out += RenderL1Line(e) + "\n";
  return out;
}

std::map<Layer, size_t> Manager::GetLayerStats() {
  std::shared_lock lock(mu_);
  size_t facts = 0;
  for (const auto& s : AllSectionNames()) facts += l2_->SectionSize(s);
  return {{kL0, l0_->GetAxioms().size()},
          {kL1, l1_->Count()},
          {kL2, facts},
          {kL3, l3_->Count()},
          {kL4, l4_->ListRecent(0).size()}};
}

std::string Manager::SearchContext(const std::string& query, int limit) {
  // Takes no lock itself: Search locks and returns copies, and a shared_mutex must not be locked
  // twice by one thread.
  return BuildMemoryContext(Search(query, limit));
}

std::vector<Message> Manager::ConvertRecorderMessages(eventlog::HistoryRecorder& recorder) {
  recorder.FinalizeCurrent();
  auto messages = recorder.GetMessages();
  log::Debugf("[memory] converting recorder messages: count={}", messages.size());
  std::vector<Message> out;
  for (const auto& m : messages) {
    Message msg;
    // Two spellings count as the user; any other agent name, such as "coder", becomes "assistant".
    // Only the assistant's side has its tool content filtered, and a message left with no text is
    // dropped.
    if (m.AgentName == eventlog::kUserAgentName || m.AgentName == "user") {
      msg.Role = "user";
      msg.Content = m.GetTextContent();
    } else {
      msg.Role = "assistant";
      msg.Content = m.GetContentWithToolsFiltered();
    }
    if (msg.Content.empty()) continue;
    out.push_back(std::move(msg));
  }
  log::Debugf("[memory] converted messages: count={}", out.size());
  return out;
}

void Manager::OnChatFinished(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                             const std::string& session_id) {
  log::Infof("[memory] onChatFinished started: session={}", session_id);
  if (!recorder) return;
  // Counted before any real work, so a Wait that starts now covers this chat. The guard declared
  // next gives the count back on every return and, being declared first, is destroyed last.
  beginWork();
  struct Done {
    Manager* m;
    ~Done() { m->endWork(); }
  } done{this};
  auto messages = ConvertRecorderMessages(*recorder);
  if (messages.empty()) {
    log::Infof("[memory] onChatFinished: no messages to process, skipping session={}", session_id);
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kExtractionLimit);
  uint64_t extraction = 0;
  {
    std::lock_guard lk(work_mu_);
    // The flag is read and the cancel registered under one lock. StopExtractions therefore either
    // finds this cancel in the map or has already set the flag seen here; no extraction slips
    // between.
    if (stopped_) {
      // The guard that cancels at the end does not exist yet, so this return must do it by hand.
      cancel();
      log::Infof("[memory] onChatFinished: memory is off, skipping session={}", session_id);
      return;
    }
    extraction = ++next_extraction_;
    extractions_[extraction] = cancel;
  }
  struct CancelAtEnd {
    Manager* m;
    uint64_t id;
    CancelFunc f;
    ~CancelAtEnd() {
      {
        std::lock_guard lk(m->work_mu_);
        m->extractions_.erase(id);
      }
      if (f) f();
    }
  } cancel_at_end{this, extraction, cancel};
  log::Infof("[memory] onChatFinished: extracting entries from {} messages for session={}",
             messages.size(), session_id);
  // Copied out so that the lock is not held through a model call of up to 120 seconds. A ResetLLM
  // meanwhile takes effect from the next chat.
  std::shared_ptr<LLMClient> llm;
  {
    std::shared_lock lock(mu_);
    llm = llm_;
  }
  if (!llm) {
    log::Warnf("[memory] onChatFinished extract failed: no model client");
    return;
  }
  auto entries = Extract(ctx, messages, session_id, *llm);
  if (!entries) {
    log::Warnf("[memory] onChatFinished extract failed: {}", entries.error());
    return;
  }
  if (entries->empty()) {
    log::Infof("[memory] onChatFinished: no entries extracted for session={}", session_id);
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Asked again because the model may have answered in spite of the cancel. Holding mu_ from
    // here through the save is what lets StopExtractions wait for a write already begun.
    if (stoppedNow()) {
      log::Infof("[memory] onChatFinished: memory was switched off, {} entries dropped: session={}",
                 entries->size(), session_id);
      return;
    }
    int counted = 0;
    for (auto& e : *entries) {
      e.layer = RouteToLayer(e.Type);
      std::string section = SectionName(e.Type);
      std::string scene = FactSafeSummary(e.Summary);
      // An entry the store does not take gets no index line either.
      if (!l2_->Upsert(section, e)) continue;
      // A replaced entry keeps its one index line.
      if (!l1_->Has(scene, {section})) (void)l1_->Add(scene, {section});
      ++counted;
    }
    if (counted == 0) {
      log::Infof("[memory] onChatFinished: no new entries upserted for session={}", session_id);
    } else {
      dirty_ = true;
      // Not the extraction's context: its time may be spent.
      saveLayers(Context::Background());
      log::Infof("[memory] onChatFinished: upserted {} entries to L2 for session={}", counted,
                 session_id);
    }
  }
  std::vector<CrystalMsg> crystal;
  for (const auto& m : messages) crystal.push_back({m.Role, m.Content, {}, {}});
  // The task is counted before this function's own guard lets go, so the count goes 1, 2, 1 and
  // Wait cannot see a zero in between.
  CrystallizeInBackground(session_id, std::move(crystal));
}

Result<SOPPtr> Manager::Crystallize(const std::string& fallback_title,
                                    const std::vector<CrystalMsg>& messages) {
  // The engine is copied so that Clear can replace it during the run. The shared lock must be gone
  // before the call, since the callback takes mu_ for writing.
  std::shared_ptr<CrystallizationEngine> engine;
  {
    std::shared_lock lock(mu_);
    engine = evolution_;
  }
  auto sop = engine->Crystallize(fallback_title, messages, [this](const L3SOP& s) {
    std::unique_lock lock(mu_);
    std::string pointer = s.ID + ".md";
    if (!l1_->Has(s.Title, {pointer})) (void)l1_->Add(s.Title, {pointer});  // full: no line
    dirty_ = true;
    saveLayers(Context::Background());
  });
  if (!sop) {
    // The procedure is kept; the next save writes its file.
    std::unique_lock lock(mu_);
    dirty_ = true;
    return FailWrap("crystallize", std::move(sop).error());
  }
  return *sop;
}

void Manager::CrystallizeInBackground(std::string fallback_title,
                                      std::vector<CrystalMsg> messages) {
  // Counted on the calling thread, not in the task, so a Wait right after this call already sees
  // it.
  beginWork();
  // Keeps the manager alive until the task ends, even if all other owners let go.
  auto self = shared_from_this();
  platform::agentkit::SpawnTask(
      [self, title = std::move(fallback_title), msgs = std::move(messages)] {
        auto sop = self->Crystallize(title, msgs);
        if (!sop) {
          log::Warnf("[memory] onChatFinished crystallize: {}", sop.error());
        } else if (*sop) {
          log::Infof("[memory] onChatFinished: crystallized SOP {}", text::Quote((*sop)->Title));
        }
        self->endWork();
      });
}

void Manager::Wait() {
  {
    std::unique_lock lk(work_mu_);
    // One limit covers all running work together. When it passes, the save below still happens
    // with what is in the stores.
    if (!work_cv_.wait_for(lk, kWaitLimit, [this] { return running_ == 0; })) {
      log::Warnf("[memory] {} memory tasks still running at stop", running_);
    }
  }
  std::unique_lock lock(mu_);
  if (dirty_) saveLayers(Context::Background());
}

void Manager::StopExtractions() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(work_mu_);
    stopped_ = true;
    for (auto& [id, c] : extractions_) cancels.push_back(c);
  }
  // Called with work_mu_ released, as an extraction that ends takes that lock to remove itself
  // from the map.
  for (auto& c : cancels) c();
  // An extraction putting its entries in finishes first; any later one reads
  // the flag under this lock and writes nothing.
  std::unique_lock lock(mu_);
}

// Called with mu_ held, which fixes the lock order; taking mu_ while holding work_mu_ could
// deadlock against it.
bool Manager::stoppedNow() {
  std::lock_guard lk(work_mu_);
  return stopped_;
}

void Manager::ResetLLM(std::shared_ptr<LLMClient> llm) {
  std::unique_lock lock(mu_);
  llm_ = std::move(llm);
}

void Manager::ReloadLayers(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Owed changes go to disk before the files are read again. The store objects stay the same, so
  // the engine's link to L3 holds.
  if (dirty_) saveLayers(ctx);
  loadLayers(ctx);
  log::Infof("[memory] L0-L4 layers reinitialized from config reload");
}

std::shared_ptr<Manager> ActiveManager() {
  std::lock_guard lock(g_active_mu);
  return g_active;
}

void SetActiveManager(std::shared_ptr<Manager> manager) {
  std::lock_guard lock(g_active_mu);
  // Both places change under one lock, so two setters at once cannot leave them with different
  // managers. The slot is filled first because the move empties the argument.
  SetActiveMemoryManager(manager);
  g_active = std::move(manager);
}

}  // namespace vantrel::memory
