/*
 * Holds two process-wide tables, each behind its own mutex: pids of detached commands, and command
 * lines that were refused at the confinement boundary. The first lets a plain kill of those pids
 * run unconfined; the second makes the next run of the same text in the same session ask for
 * approval. The confinement for a working folder and the note about a refusal are built here too.
 */
#include <map>
#include <mutex>
#include <set>

#include "common/appdir.h"
#include "common/text.h"
#include "tools/command/internal.h"

namespace vantrel::tools::command {
namespace {

// Command lines that hit the boundary, by session; bounded, and forgetting
// all of it at the bound only costs a confined run that fails again.
constexpr size_t kBoundaryStopsKept = 4096;
std::mutex stopsMu;
std::map<std::pair<std::string, std::string>, std::string> stops;  // guarded by stopsMu

constexpr size_t kBackgroundPidsKept = 1024;
std::mutex pidsMu;
std::set<int> backgroundPids;  // guarded by pidsMu

}  // namespace

void rememberBackgroundPid(int pid) {
  std::lock_guard lock(pidsMu);
  if (backgroundPids.size() >= kBackgroundPidsKept) backgroundPids.erase(backgroundPids.begin());
  backgroundPids.insert(pid);
}

bool killsOwnBackground(std::string_view command) {
  // One shell operator, quote, expansion or glob character rules the text out, so the words split
  // at spaces below are the words the shell will see.
  if (command.find_first_of(";&|<>`$()\\\n'\"*?~{}") != std::string_view::npos) return false;
  std::vector<std::string> words;
  for (auto& w : text::Split(text::TrimSpace(command), " ")) {
    if (!w.empty()) words.push_back(std::move(w));
  }
  if (words.size() < 2 || words[0] != "kill") return false;
  std::lock_guard lock(pidsMu);
  bool any = false;
  // One signal option, first: a later "-1" would name every process.
  size_t i = 1;
  if (words[1] == "-s" || words[1] == "-n") {
    i = 3;
  } else if (words[1][0] == '-') {
    i = 2;
  }
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Nine digits at most keep std::stoi within int (999999999 fits), and a signed word such as
    // "-1" is refused.
    if (w.find_first_not_of("0123456789") != std::string::npos || w.size() > 9) return false;
    if (!backgroundPids.count(std::stoi(w))) return false;
    any = true;
  }
  // Stays false for "kill -9", which gets past the loop without naming a pid.
  return any;
}

std::shared_ptr<const platform::process::Confinement> confinementFor(const std::string& work_dir) {
  return std::make_shared<platform::process::Confinement>(
      platform::process::DefaultConfinement({work_dir}, std::nullopt, AppDir()));
}

std::string boundaryNote(const std::string& path) {
  return fmt::format(
      "命令在隔离环境中运行，越界访问被拒绝：{}"
      "（如确需此操作，请再次执行同一命令，由用户审批后不受隔离）",
      path);
}

void noteBoundaryStop(const std::string& session, const std::string& command,
                      const std::string& path) {
  std::lock_guard lock(stopsMu);
  if (stops.size() >= kBoundaryStopsKept) stops.clear();
  stops[{session, command}] = path;
}

std::optional<std::string> boundaryStop(const std::string& session, const std::string& command) {
  std::lock_guard lock(stopsMu);
  // The key is the exact text, so one more space makes it another command.
  auto it = stops.find({session, command});
  if (it == stops.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantrel::tools::command
