// Live panels of a console run: the tool panel lists the calls of the current
// turn with their state; the member panel shows one card per team member with
// its state, task, error and tool chain. Each redraws itself in place after
// every update and only on a terminal; elsewhere updates are refused, so the
// caller prints plain lines instead.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tui/preview.h"

namespace vantrel::tui {

struct ToolItem {
  std::string key, name, status, args, result, error;
  std::string summary;  // ToolArgsSummary(args), kept as args change
};

struct ToolModel {
  std::vector<ToolItem> items;
  std::map<std::string, size_t> indexes;
  int width = 80;
  bool done = false;

  void ApplyEvent(const std::string& key, const std::string& name, std::string_view kind,
                  const std::string& text, bool append);
  // The whole view, or with max_rows above 0 only its last lines that fit in
  // that many screen rows (items above them are not even laid out).
  std::string View(int max_rows = 0) const;
};

// One update of a member card.
struct MemberEvent {
  std::string Key, NewKey, Name, Type, Content, ToolKey, ToolName;
  bool Append = false;
};

struct MemberToolFlow {
  std::string key, name, status, args, result, error;
  std::string summary;  // ToolArgsSummary(args), kept as args change
};

struct MemberCard {
  std::string key, name, status;  // status: "waiting", "running", "done", "error"
  std::vector<std::string> operations;
  std::string content, errorText, task;
  std::vector<MemberToolFlow> tools;
  std::map<std::string, size_t> toolIndex;

  MemberToolFlow& EnsureTool(const std::string& key, const std::string& name);
};

struct MemberModel {
  std::vector<MemberCard> members;
  std::map<std::string, size_t> indexes;
  int width = 80;
  bool done = false;
  std::string emptyText;

  void ApplyEvent(const MemberEvent& ev);
  std::string View(int max_rows = 0) const;
};

class ToolPanel {
 public:
  explicit ToolPanel(PreviewOutput out = {});
  // False at once on a non-terminal; else applies the update and redraws.
  // Kinds: "start", "args", "result", "done", "error"; others only create or
  // name the item.
  bool Send(std::string_view key, std::string_view name, std::string_view kind,
            std::string_view text, bool append);
  // Draws the panel a last time and leaves it on screen; the next Send
  // starts a new panel below it.
  void Finish();

  bool enabled() const { return enabled_; }
  bool active() const { return active_; }

 private:
  void renderLocked();
  std::mutex mu_;
  PreviewOutput out_;
  ToolModel model_;
  bool active_ = false, enabled_ = false;
  int last_lines_ = 0;
  std::string last_view_;
};

class MemberPanel {
 public:
  explicit MemberPanel(PreviewOutput out = {});
  bool Send(MemberEvent ev);
  void Finish();

  bool enabled() const { return enabled_; }
  bool active() const { return active_; }

 private:
  void renderLocked();
  std::mutex mu_;
  PreviewOutput out_;
  MemberModel model_;
  bool active_ = false, enabled_ = false;
  std::string empty_text_ = "等待子智能体启动...";
  int last_lines_ = 0;
  std::string last_view_;
};

// A panel each over out (standard output for unset members); each decides
// now whether it draws at all.
std::unique_ptr<ToolPanel> NewToolPanel(PreviewOutput out = {});
std::unique_ptr<MemberPanel> NewMemberPanel(PreviewOutput out = {});

// The trimmed arguments: for a JSON object the first telling value (query,
// url, path, ... first), else the text with white space runs as one blank.
std::string ToolArgsSummary(std::string_view arguments);
// "name(summary)" cut to the columns; "tool" for an empty name.
std::string ToolLabel(std::string_view name, std::string_view arguments, int columns);
// The task an operation text names, or "" for the placeholder texts.
std::string MemberTaskFromOperation(std::string_view text);
// One line from an error text: its "error"/"message"/... when it is a JSON
// object, else the text with white space collapsed.
std::string ErrorSummary(std::string_view text);
bool IsErrorSummary(std::string_view text);
// White space runs as single blanks, the ends trimmed.
std::string CollapseSpaces(std::string_view text);

}  // namespace vantrel::tui
