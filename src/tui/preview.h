// The live preview of a streamed answer: the text so far rendered as
// Markdown and redrawn in place at most every 100 ms, each fenced code block
// folded to one progress line; at the end it is erased and the answer is
// printed once (flush) or not at all (discard).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::tui {

// Where a preview draws. Every unset member means standard output.
struct PreviewOutput {
  std::function<void(std::string_view)> direct;   // preview and erase sequences
  std::function<void(std::string_view)> colored;  // the flushed answer, colours adapted
  std::function<bool()> is_terminal;
  std::function<int()> width;   // columns, as TermWidth
  std::function<int()> height;  // rows; 0 when unknown
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The preview area on screen.
class LiveResponseStatus {
 public:
  explicit LiveResponseStatus(PreviewOutput out = {});
  // On first use only: the preview is drawn only on a terminal.
  void Ensure();
  // Draws the rendered Markdown of text in place of the view on screen. A
  // view taller than the screen shows only its last (rows - 1) rows, so the
  // next redraw can still reach its top.
  void Update(std::string_view text);
  // Erases the view on screen.
  void Finish();

  bool enabled() const { return enabled_; }
  bool active() const { return active_; }
  int last_lines() const { return last_lines_; }
  const PreviewOutput& output() const { return out_; }

 private:
  PreviewOutput out_;
  bool enabled_ = false, checked_ = false, active_ = false;
  int last_lines_ = 0;
  std::string last_view_;
};

// The answer text of the current stream.
class StreamBuf {
 public:
  explicit StreamBuf(PreviewOutput out = {});
  // Appends; redraws the preview unless the last render is under 100 ms old.
  void AddChunk(std::string_view text);
  // Erases the preview and prints the whole answer rendered; then Reset.
  void Flush();
  // Erases the preview, prints nothing; then Reset.
  void Discard();
  const std::string& Content() const { return buf_; }
  void Reset();

  std::string agent, path;  // set by the printer with a stream header
  LiveResponseStatus& status() { return status_; }

 private:
  std::string buf_;
  bool rendered_ = false;
  std::chrono::steady_clock::time_point last_render_{};
  LiveResponseStatus status_;
};

// The text the preview renders: "" for blank text, else code blocks folded.
std::string StreamPreviewMarkdown(std::string_view text);
// Every fenced block, closed or still streaming, replaced by one progress line.
std::string FoldCodeBlocksForStream(std::string_view text);
// The code of a block's text, its fences removed.
std::string CodeProgressContent(std::string_view block);
// "> **代码生成中** · n 字 · m 行" cut to width - 1 columns (79 below 40), and "\n".
std::string ResponseStatusView(std::string_view code, int width);
// The text cut to w columns, "..." marking a cut.
std::string TruncateVisible(std::string_view text, int w);
// Moves the cursor to the start of the row `rows` rows up and erases from
// there to the end of the screen; "" for no rows.
std::string EraseRows(int rows);
// Screen rows the text takes at width columns (80 below 20), escapes not counted.
int RenderedScreenLines(std::string_view text, int width);
// The last lines of a view that fit in `rows` screen rows at width columns;
// a last line taller than that keeps its beginning.
std::string LastScreenRows(const std::string& view, int width, int rows);
// The output with every unset member filled in with standard output's.
PreviewOutput WithStdoutDefaults(PreviewOutput out);

}  // namespace vantrel::tui
