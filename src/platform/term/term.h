// A small terminal toolkit: terminal facts (is it one, how wide), text laid
// out by display width, styled spans in the 16-colour palette, rounded
// borders, raw key input, and a model/update/view loop that redraws in place
// on the normal screen.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform::term {

bool IsTerminal(int fd);
// Columns of the terminal on fd; 0 when unknown.
int Width(int fd);
// Rows of the terminal on fd; 0 when unknown.
int Height(int fd);

// Removes C0 and C1 control characters (and DEL) except the line feed, so
// text from elsewhere cannot move the cursor or reconfigure the terminal;
// malformed UTF-8 becomes U+FFFD.
std::string StripControl(std::string_view s);
// Columns the UTF-8 text takes: wide characters two, combining marks none.
// The text holds no control characters.
int DisplayWidth(std::string_view s);

// For text from elsewhere that is about to be rendered: CR LF and lone CR
// become LF, tab and LF stay, every other C0 and C1 character (ESC among
// them) and DEL becomes a space, malformed UTF-8 becomes U+FFFD. Spaces keep
// the layout of what was written, but nothing left can steer the terminal.
std::string ReplaceControl(std::string_view s);
// Length of the CSI or OSC sequence that starts at s[i]; 0 when none does
// (s[i] is no ESC, or the sequence is unfinished).
size_t EscapeLength(std::string_view s, size_t i);
// Removes CSI sequences and OSC sequences ended by BEL or ESC backslash.
std::string StripEscapes(std::string_view s);
// Columns one line takes on screen, its escape sequences not counted.
int StringWidth(std::string_view s);
// Columns of the widest line of a text, escape sequences not counted.
int BlockWidth(std::string_view s);
// Greedy word wrap of plain text to width columns: lines break at spaces,
// between wide characters, and inside a word too long for a line.
std::vector<std::string> WrapText(std::string_view s, int width);

// A foreground colour of the 16-colour palette (0..15), or -1 for none.
struct Style {
  int fg = -1;
  bool bold = false;
  std::string Render(std::string_view text) const;
  // Render(text) appended to out.
  void RenderTo(std::string& out, std::string_view text) const;
};

struct Span {
  Style style;
  std::string text;
};
using Line = std::vector<Span>;

// Splits spans at line feeds, then cuts every line that is wider than width
// columns between characters, never inside one.
std::vector<Line> Layout(const Line& spans, int width);
int DisplayWidth(const Line& line);
std::string Render(const Line& line);

// Frames the laid-out content in a rounded border `width` columns wide in
// all, with one column of padding on either side inside it.
std::vector<std::string> Border(const Line& content, int width, Style border);

struct Key {
  std::string name;  // "enter", "esc", "up", "ctrl+c", ... or the text itself
  std::string text;  // what a printable key types; empty for the others
};
// Decodes and removes the keys at the front of buf. An escape sequence that
// may still be arriving stays in buf unless flush is set.
std::vector<Key> DecodeKeys(std::string& buf, bool flush);

struct KeyMsg {
  Key key;
};
struct WindowSizeMsg {
  int width = 0;
};

class Program;

class Model {
 public:
  virtual ~Model() = default;
  virtual void Init(Program&) {}
  // Every message: a KeyMsg, a WindowSizeMsg, or one the program was sent.
  virtual void Update(Program& program, const std::any& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  int input_fd = 0;                     // keys are read only when it is a terminal
  int output_fd = 1;                    // where the view is drawn
  std::chrono::milliseconds frame{30};  // redraws at most this often
};

// Runs a model until it quits, redrawing its view in place. While it runs,
// the input terminal is in raw mode; that mode and the cursor are restored on
// every way out, SIGTERM, SIGHUP and SIGINT included (then the signal takes
// its usual effect).
class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Run();
  // Thread-safe; waits while the inbox is full; false once the program ended.
  bool Send(std::any msg);
  // From Update: deliver msg after d.
  void After(std::chrono::milliseconds d, std::any msg);
  // From Update: stop after this message.
  void Quit();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace vantrel::platform::term
