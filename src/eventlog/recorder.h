// The conversation history of one session, folded from the run events of
// every turn into messages (one per stretch of output of one agent or member
// call), plus the context-compression summary.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "qlevent/event.h"

namespace vantrel::eventlog {

// Tool-name prefixes whose results are left out of the filtered text view.
inline const std::vector<std::string> NoisyToolPrefixes = {"fetch", "doc"};

inline constexpr std::string_view kUserAgentName = "用户";

// The marks a turn that ended without its answer leaves at its end, so the
// history and the model's next input say why it stops there.
inline constexpr std::string_view kActionTurnCancelled = "turn_cancelled";
inline constexpr std::string_view kTurnCancelledText = "本轮对话已取消";
inline constexpr std::string_view kActionTurnCut = "turn_cut";
inline constexpr std::string_view kTurnCutText = "本轮对话因程序退出而中断";

struct ContentPart {
  std::string Type;
  std::string Text;
  std::string URL;
  std::string Base64Data;
  std::string MIMEType;
  std::string Detail;
};

// Never changed once made: an update puts a new record in place, so item
// lists copied earlier keep what they had.
struct ToolCallRecord {
  std::string Ref;
  std::string ID;
  std::optional<int> Index;
  std::string Name;
  std::string DisplayName;
  std::string Kind;
  std::string Target;
  std::string Arguments;
  std::string Result;
  // The service's own fields on the call (a signature, say), sent back with it
  // when the history is replayed; null when there are none.
  json Extra;
};

struct ActionRecord {
  std::string ActionType;
  std::string Content;
  std::string Detail;
};

inline constexpr std::string_view kMsgText = "text";
inline constexpr std::string_view kMsgReasoning = "reasoning";
inline constexpr std::string_view kMsgToolCall = "tool_call";
inline constexpr std::string_view kMsgAction = "action";
inline constexpr std::string_view kMsgError = "error";

struct MessageEvent {
  std::string Type;
  std::string Content;
  std::shared_ptr<const ToolCallRecord> ToolCall;
  std::optional<ActionRecord> Action;
};

struct AgentMessage {
  std::string AgentName;
  std::string RunPath;
  std::string MemberCallID;
  std::string MemberToolName;
  std::string MemberName;
  bool IsMemberEvent = false;
  Time StartTime;
  Time EndTime;
  std::vector<MessageEvent> Events;
  std::vector<ContentPart> Contents;

  std::string GetTextContent() const;
  std::string GetReasoningContent() const;
  std::string GetContentWithTools() const;
  std::string GetContentWithToolsFiltered() const;
};

ojson ContentPartToJSON(const ContentPart& p);
ojson ToolCallRecordToJSON(const ToolCallRecord& r);
ojson MessageEventToJSON(const MessageEvent& e);
ojson AgentMessageToJSON(const AgentMessage& m);
void to_json(ojson& j, const AgentMessage& m);

Result<ContentPart> ContentPartFromJSON(const json& j);
Result<MessageEvent> MessageEventFromJSON(const json& j);

class HistoryRecorder {
 public:
  HistoryRecorder() = default;
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  void RecordEvent(const qlevent::Event& ev);
  void RecordUserInput(std::string text, const std::vector<ContentPart>& contents);
  void FinalizeCurrent();
  // Finishes what is being written, then appends one message holding the
  // action under the name of the last agent that spoke (none when none did):
  // the model reads it as the end of its own turn, never as the user's.
  void AppendTurnMark(std::string_view action_type, std::string_view content);

  std::vector<AgentMessage> GetMessages() const;
  std::vector<AgentMessage> GetMessagesSnapshot() const;
  // Messages [start, end) of the snapshot, where `pick` gives the range from
  // the snapshot's count (also put in `total`), at one look: a page without
  // a copy of the whole history.
  std::vector<AgentMessage> GetMessagesSnapshotPage(
      const std::function<std::pair<size_t, size_t>(size_t total)>& pick, size_t* total) const;
  int GetMessageCount() const;

  // Where the message of one agent (or member call) stood before a streamed
  // reply began, `like` being any event of that reply, so that a reply the
  // model is asked for again can be taken back out: a try's fragment is no
  // part of the answer. A mark from before the messages were finished (the
  // turn's end, a user's input) takes nothing back.
  struct StreamMark {
    std::string key;
    uint64_t finishes = 0;
    bool existed = false;
    size_t events = 0;
    size_t last_content = 0;  // bytes of the last item, which the reply may extend
    size_t pending = 0;
  };
  StreamMark MarkStream(const qlevent::Event& like) const;
  void TakeBack(const StreamMark& mark);

  void SetSummary(std::string summary, int count);
  std::pair<std::string, int> GetSummary() const;

  // history.jsonl of the session (see history_file.cpp). Saves of one
  // recorder run one at a time, each writing what the recorder held when it
  // began; messages added since the last save to the same file are appended
  // to it, anything else rewrites it whole beside and renames it over.
  Status SaveToFile(const std::string& path) const;
  Status LoadFromFile(const std::string& path);
  // Every later save fails with this cause: for a recorder that stands in for
  // a history that could not be read, so it never replaces that file.
  void RefuseSaves(Error why);

 private:
  struct PendingToolCall {
    std::string Ref;
    std::string ID;
    std::optional<int> Index;
    int EventIndex = -1;
    std::string Name, DisplayName, Kind, Target, Arguments;
    json Extra;
  };
  struct ActiveMessage {
    AgentMessage msg;
    std::vector<PendingToolCall> pending;
    std::map<std::string, std::string> result_chunks;
    int order = 1000000;
    int64_t created_seq = 0;
  };

  ActiveMessage& ensureContextLocked(const qlevent::Event& ev);
  void finalizeLocked(const std::string& key);
  void finalizeAllLocked();
  std::vector<std::string> sortedActiveKeysLocked() const;
  std::vector<AgentMessage> snapshotLocked() const;
  // The messages still being written, as a snapshot shows them.
  std::vector<AgentMessage> activeSnapshotLocked() const;
  void reconstructSummaryLocked();

  // What the history file holds as this recorder last wrote or read it.
  struct FileState {
    std::string path;
    bool appendable = false;  // holds exactly messages_[0, messages), ready to take more
    size_t messages = 0;
    uint64_t bytes = 0;
    uint64_t dev = 0, ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    uint64_t edits = 0;  // edits_ when it was written or read
  };
  Status rewriteLocked(const std::string& path) const;
  Result<bool> appendLocked(const std::string& path) const;

  // Held over a whole save or load (before mu_).
  mutable std::mutex save_mu_;
  mutable FileState file_;
  std::optional<Error> saves_refused_;

  mutable std::shared_mutex mu_;
  // Bumped whenever messages_ changes other than by taking more at its end.
  uint64_t edits_ = 0;
  std::vector<AgentMessage> messages_;
  std::map<std::string, ActiveMessage> active_;
  std::vector<std::string> active_order_;
  uint64_t finishes_ = 0;  // times the active messages were finished
  std::string summary_;
  int summarized_count_ = 0;
};

// Encodes messages as history.jsonl text.
Result<std::string> MarshalMessagesJSONL(const std::vector<AgentMessage>& messages);
// Decodes history.jsonl text. A last record cut off by an interrupted write
// is dropped; `dropped_tail` (when given) reports it.
Result<std::vector<AgentMessage>> LoadMessagesJSONL(std::string_view data,
                                                    bool* dropped_tail = nullptr);

namespace detail {
// The clock of the recorder and the artifact extraction; tests pin it.
Time Now();
void SetClockForTest(std::function<Time()> clock);
}  // namespace detail

}  // namespace vantrel::eventlog
