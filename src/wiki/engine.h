// The wiki engine: lays out a wiki in its vault, counts its pages and tags,
// and copies its pages into a Lark wiki space.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "wiki/store.h"

namespace vantrel::wiki {

struct LarkSyncResult {
  int64_t Total = 0;
  int64_t Completed = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t DurationMs = 0;
  std::vector<std::string> Errors;
};
ojson ToJSON(const LarkSyncResult& r);

struct LarkSyncStatus {
  std::string LarkSpaceID;
  std::string LastSyncTime;
  bool SyncInProgress = false;
  int64_t SyncedCount = 0;
};
ojson ToJSON(const LarkSyncStatus& s);

// What the engine takes from its surroundings; the defaults are the
// application's folders, lark-cli's look-up and a sleep that ends with ctx.
struct EngineOptions {
  std::function<std::string()> workspace_dir;
  std::function<std::string()> app_dir;
  std::function<Result<std::string>()> find_lark;
  // Sleeps d unless ctx ends first; false when cut short.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> sleep;
};

// Linux takes one argument of at most 32 pages (with its terminating NUL).
inline constexpr size_t kMaxLarkArgBytes = 128 * 1024 - 1;

class Engine {
 public:
  explicit Engine(std::shared_ptr<Store> store, EngineOptions opts = {});

  std::shared_ptr<Store> Configs;

  // Lays out sources/, pages/ and the missing starting files; returns the
  // cleaned vault and sub folder.
  Result<std::pair<std::string, std::string>> InitWiki(const Context& ctx, const std::string& name,
                                                       const std::string& vault_path,
                                                       const std::string& sub_dir,
                                                       const std::vector<std::string>& tags);
  // Counts the pages and distinct tags below pages/ and records them; a
  // context that ends during the count records nothing.
  Status SyncWiki(const Context& ctx, const std::string& name);

  // One copy of the wiki's pages into its Lark space. On an error that ends
  // the run the partial result travels with it.
  Result<LarkSyncResult> SyncToLark(const Context& ctx, const std::string& name,
                                    LarkSyncResult* partial = nullptr);
  Result<LarkSyncStatus> GetLarkSyncStatus(const Context& ctx, const std::string& name);

  // Refuses a vault that is neither empty nor an absolute folder outside the
  // application folder (its workspace excepted) and a sub folder that is
  // absolute or leaves the vault once cleaned.
  Status CheckLocation(const std::string& vault_path, const std::string& sub_dir) const;
  // vault_path (the workspace when empty) joined with sub_dir.
  std::string RootOf(const std::string& vault_path, const std::string& sub_dir) const;

 private:
  struct Run;
  Result<LarkSyncResult> fullSync(const Context& ctx, const WikiConfig& config,
                                  const std::string& bin, Run& run);
  Result<LarkSyncResult> incrementalSync(const Context& ctx, const WikiConfig& config,
                                         const std::string& bin, Run& run);
  Result<LarkSyncResult> copyPages(const Context& ctx, const WikiConfig& config,
                                   const std::string& bin, bool incremental, Run& run);

  EngineOptions opts_;
  std::mutex larkSyncMu;
  std::mutex in_progress_mu_;
  std::set<std::string> in_progress_;
};

std::shared_ptr<Engine> NewEngine(std::shared_ptr<Store> store, EngineOptions opts = {});

// The tags of a text read piece by piece: a "#" at the start or after a
// blank, tab, line break, carriage return or form feed, followed by ASCII
// letters, digits, "_", "-" or "/". A tag cut by a piece boundary is carried
// over to the next piece.
class TagScanner {
 public:
  explicit TagScanner(std::unordered_set<std::string>& tags) : tags_(tags) {}
  void Feed(std::string_view piece);
  // Ends the text (a tag that runs to its end counts).
  void Finish();

 private:
  void take();
  std::unordered_set<std::string>& tags_;
  bool after_space_ = true;  // the start of a text counts as white space
  bool hash_ = false;        // a "#" that may begin a tag
  bool in_tag_ = false;
  std::string tag_;
};

// Lower-cases and adds a captured tag unless it is digits and "-" only.
bool isNumeric(std::string_view s);

// The node title and the text uploaded for a page.
std::pair<std::string, std::string> formatDocContent(const std::string& page_path,
                                                     std::string_view content);

// Page paths ("pages/<path below the pages folder>") in walk order.
Result<std::vector<std::string>> collectMarkdownFiles(const std::string& pages_dir);

}  // namespace vantrel::wiki
