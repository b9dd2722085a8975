/*
 * Measures, wraps and styles text in display columns, decodes terminal input into keys, and runs a
 * Model in a message loop. Program::Run puts the terminal in raw mode and starts a thread that
 * turns input bytes and resize signals into messages. The calling thread takes them from the
 * inbox, updates the model, fires timers and redraws. What the signal handlers need is kept in
 * globals, set up before the handlers are installed, and g_program_mu admits one run at a time.
 */
#include "platform/term/term.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/channel.h"

namespace vantrel::platform::term {

bool IsTerminal(int fd) { return isatty(fd) == 1; }

// Gives 0 when the descriptor is no terminal. The program loop takes that as unknown and counts
// rows as if there were 80 columns.
int Width(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

int Height(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Calls f(code point, its bytes) for every character; malformed bytes come as
// U+FFFD one at a time.
template <class F>
void eachChar(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII needs no decoding
      f(static_cast<utf8proc_int32_t>(s[i]), s.substr(i, 1));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Moving on by one byte lets decoding pick up again at the next good character. The callback
    // gets the bytes of U+FFFD and not the bad one, so text built from the pieces is valid UTF-8.
    if (n <= 0) {
      f(0xFFFD, std::string_view(kReplacement));
      ++i;
      continue;
    }
    f(cp, s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
}

// Control characters count as 0 columns, tabs included.
int charWidth(utf8proc_int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F ? 1 : 0;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Drops control characters from both ranges and DEL, keeping line feeds. Of an escape sequence
// just the ESC goes; its remaining characters stay as text.
std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachChar(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp == '\n' || !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) out += bytes;
  });
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are counted here, the rest by character.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      w += c >= 0x20 && c != 0x7F ? 1 : 0;
      ++i;
      continue;
    }
    // Multi-byte UTF-8 has no byte below 0x80, so a run that ends at an ASCII byte cannot split a
    // character.
    size_t j = i + 1;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    eachChar(s.substr(i, j - i), [&](utf8proc_int32_t cp, std::string_view) { w += charWidth(cp); });
    i = j;
  }
  return w;
}

namespace {

// ReplaceControl of the characters of s, after_cr carried across calls.
void replaceControlOf(std::string_view s, std::string& out, bool& after_cr) {
  // A CR becomes a line feed and an LF right after it is swallowed, so a, CR, LF, b gives two
  // lines and not three. Tabs stay, other controls turn into a space.
  eachChar(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    bool cr = cp == '\r';
    if (cr) {
      out += '\n';
    } else if (cp == '\n') {
      if (!after_cr) out += '\n';
    } else if (cp == '\t') {
      out += '\t';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out += bytes;
    }
    after_cr = cr;
  });
}

}  // namespace

std::string ReplaceControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_cr = false;
  // Runs of printable ASCII and line feeds not after a CR go in whole.
  auto plain = [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n'; };
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // A line feed after a CR must take the slow path, or a CR LF pair would come out as two line
    // feeds.
    if (!after_cr || s[j] != '\n')
      while (j < s.size() && plain(s[j])) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      after_cr = false;
      i = j;
      continue;
    }
    // One character the slow way.
    size_t n = 1;
    // The whole character is handed on, since its bytes decoded one by one would turn into
    // replacement characters.
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      utf8proc_int32_t cp = 0;
      auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      n = got <= 0 ? 1 : static_cast<size_t>(got);
    }
    replaceControlOf(s.substr(i, n), out, after_cr);
    i += n;
  }
  return out;
}

// Returns 0 both for an unfinished sequence and for one of another kind, so callers treat the ESC
// as a lone character in either case. ESC[1;31m gives 7.
size_t EscapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b') return 0;
  char intro = s[i + 1];
  size_t j = i + 2;
  if (intro == '[') {
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 &&
           static_cast<unsigned char>(s[j]) <= 0x3F)
      ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x2F)
      ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 &&
        static_cast<unsigned char>(s[j]) <= 0x7E)
      return j + 1 - i;
    return 0;
  }
  if (intro == ']') {
    for (; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return 0;
  }
  return 0;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    size_t n = EscapeLength(s, esc);
    if (n == 0) {
      out += '\x1b';
      i = esc + 1;
    } else {
      i = esc + n;
    }
  }
  return out;
}

// Sequences take no columns. A lone ESC counts 0 as well, and what follows it is measured as text.
int StringWidth(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    w += DisplayWidth(s.substr(i, esc == std::string_view::npos ? esc : esc - i));
    if (esc == std::string_view::npos) break;
    size_t n = EscapeLength(s, esc);
    i = esc + (n == 0 ? 1 : n);
  }
  return w;
}

int BlockWidth(std::string_view s) {
  int widest = 0;
  size_t start = 0;
  // Running up to and including s.size() gives empty text one pass, and stepping beyond it ends
  // the loop.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    widest = std::max(widest, StringWidth(s.substr(start, nl - start)));
    start = nl + 1;
  }
  return widest;
}

// Fills lines greedily and breaks at spaces or beside wide characters. With width 4, "ab cdef g"
// becomes "ab", "cdef" and "g". Empty text gives one empty line.
std::vector<std::string> WrapText(std::string_view s, int width) {
  if (width < 1) width = 1;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view para = s.substr(start, nl - start);
    start = nl + 1;
    // Printable ASCII that fits is the line itself, its edge spaces dropped.
    if (para.size() <= static_cast<size_t>(width) &&
        std::all_of(para.begin(), para.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
      size_t b = para.find_first_not_of(' ');
      lines.emplace_back(b == std::string_view::npos
                             ? std::string_view()
                             : para.substr(b, para.find_last_not_of(' ') + 1 - b));
      continue;
    }
    // Pieces: runs of spaces, words, and single wide characters.
    std::string line;
    int used = 0;
    std::string word;
    int word_w = 0;
    auto emitLine = [&] {
      // A space is added before the next word is known, so a line that ends there has to lose it
      // again.
      while (!line.empty() && line.back() == ' ') {
        line.pop_back();
        --used;
      }
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
    };
    auto placeWord = [&] {
      if (word.empty()) return;
      // The test on used keeps an empty line from appearing in front of a word that is too long
      // for a line of its own.
      if (used + word_w > width && used > 0) emitLine();
      if (word_w <= width) {
        line += word;
        used += word_w;
      } else {
        // Too long for any line: cut between characters.
        eachChar(word, [&](utf8proc_int32_t cp, std::string_view bytes) {
          int w = charWidth(cp);
          // A character wider than the whole width is still placed, alone on its line, so no text
          // is lost.
          if (used + w > width && used > 0) emitLine();
          line += bytes;
          used += w;
        });
      }
      word.clear();
      word_w = 0;
    };
    eachChar(para, [&](utf8proc_int32_t cp, std::string_view bytes) {
      int w = charWidth(cp);
      if (cp == ' ') {
        placeWord();
        // Spaces at the start of a line are dropped, as are those that no longer fit.
        if (used > 0 && used + 1 <= width) {
          line += ' ';
          ++used;
        }
        return;
      }
      // Text in wide characters may have no spaces, so a line may break on either side of one. The
      // narrow word collected so far goes first to keep the order.
      if (w >= 2) {
        placeWord();
        word.assign(bytes);
        word_w = w;
        placeWord();
        return;
      }
      word += bytes;
      word_w += w;
    });
    placeWord();
    // Runs for an empty paragraph too, so blank lines are kept.
    emitLine();
  }
  return lines;
}

std::string Style::Render(std::string_view text) const {
  std::string out;
  RenderTo(out, text);
  return out;
}

// Unstyled text is copied without sequences. Colours 0 to 7 use codes 30 to 37 and 8 to 15 use 90
// to 97, so bold colour 12 starts with ESC[1;94m. The closing reset clears every attribute, so a
// styled piece inside styled text would end the outer style as well.
void Style::RenderTo(std::string& out, std::string_view text) const {
  if (fg < 0 && !bold) {
    out.append(text);
    return;
  }
  out += "\x1b[";
  if (bold) out += '1';
  if (fg >= 0) {
    if (bold) out += ';';
    out += std::to_string(fg < 8 ? 30 + fg : 90 + fg - 8);
  }
  out += 'm';
  out.append(text);
  out += "\x1b[0m";
}

// Breaks between characters and not at words. The column count carries on from one span to the
// next, so a line can hold pieces of several styles.
std::vector<Line> Layout(const Line& spans, int width) {
  if (width < 1) width = 1;
  std::vector<Line> lines(1);
  int used = 0;
  for (const auto& span : spans) {
    std::string piece;
    // Closes the current piece under its span's style; needed before a new line starts and at the
    // end of a span.
    auto flush = [&] {
      if (!piece.empty()) lines.back().push_back({span.style, std::move(piece)});
      piece.clear();
    };
    eachChar(span.text, [&](utf8proc_int32_t cp, std::string_view bytes) {
      if (cp == '\n') {
        flush();
        lines.emplace_back();
        used = 0;
        return;
      }
      int w = charWidth(cp);
      if (used + w > width && used > 0) {
        flush();
        lines.emplace_back();
        used = 0;
      }
      piece += bytes;
      used += w;
    });
    flush();
  }
  return lines;
}

int DisplayWidth(const Line& line) {
  int w = 0;
  for (const auto& s : line) w += DisplayWidth(s.text);
  return w;
}

std::string Render(const Line& line) {
  std::string out;
  for (const auto& s : line) out += s.style.Render(s.text);
  return out;
}

std::vector<std::string> Border(const Line& content, int width, Style border) {
  // The four columns are the two sides and a space inside each. A width of 20 leaves 16 for text,
  // and the rule of 18 plus two corners is 20 again. Below 5 the box stays 5 wide.
  int inner = width - 4;
  if (inner < 1) inner = 1;
  std::string rule;
  for (int i = 0; i < inner + 2; ++i) rule += "─";
  std::vector<std::string> out;
  out.push_back(border.Render("╭" + rule + "╮"));
  std::string side = border.Render("│");
  for (const auto& line : Layout(content, inner)) {
    // Negative when a wide character sits in an inner width of 1, hence the guard below.
    int pad = inner - DisplayWidth(line);
    out.push_back(side + " " + Render(line) + std::string(pad > 0 ? pad : 0, ' ') + " " + side);
  }
  out.push_back(border.Render("╰" + rule + "╯"));
  return out;
}

// Takes decoded bytes off the front of buf and leaves an unfinished sequence or character there
// for the next call. With flush nothing is held back: a lone ESC becomes the esc key and other
// incomplete input is dropped.
std::vector<Key> DecodeKeys(std::string& buf, bool flush) {
  std::vector<Key> keys;
  size_t i = 0;
  while (i < buf.size()) {
    auto c = static_cast<unsigned char>(buf[i]);
    if (c == 0x1b) {
      if (i + 1 >= buf.size()) {
        if (!flush) break;
        keys.push_back({"esc", ""});
        ++i;
        continue;
      }
      char intro = buf[i + 1];
      // No sequence starts here, so ESC followed by x gives esc, and x is then decoded as a key of
      // its own.
      if (intro != '[' && intro != 'O') {
        keys.push_back({"esc", ""});
        ++i;
        continue;
      }
      // CSI or SS3: parameters, then one final byte.
      size_t j = i + 2;
      while (j < buf.size() && static_cast<unsigned char>(buf[j]) >= 0x20 &&
             static_cast<unsigned char>(buf[j]) < 0x40)
        ++j;
      if (j >= buf.size()) {
        if (!flush) break;
        i = j;  // an unfinished sequence at the end is dropped
        continue;
      }
      std::string params = buf.substr(i + 2, j - i - 2);
      // Stays null for a sequence without a name here. It is still consumed, so its bytes do not
      // show up as typed text.
      const char* name = nullptr;
      switch (buf[j]) {
        case 'A':
          name = "up";
          break;
        case 'B':
          name = "down";
          break;
        case 'C':
          name = "right";
          break;
        case 'D':
          name = "left";
          break;
        case 'H':
          name = "home";
          break;
        case 'F':
          name = "end";
          break;
        case '~':
          if (params == "5") name = "pgup";
          if (params == "6") name = "pgdown";
          if (params == "3") name = "delete";
          break;
        default:
          break;
      }
      if (name) keys.push_back({name, ""});
      i = j + 1;
      continue;
    }
    // With ICRNL switched off in Run, the Enter key arrives as a carriage return.
    if (c == '\r' || c == '\n') {
      keys.push_back({"enter", ""});
    } else if (c == '\t') {
      keys.push_back({"tab", ""});
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back({"backspace", ""});
    } else if (c == ' ') {
      keys.push_back({"space", " "});
    } else if (c < 0x20) {
      // Tab, enter and backspace also lie in this range, so they are tested earlier. Byte 3 gives
      // ctrl+c.
      keys.push_back({std::string("ctrl+") + static_cast<char>('a' + c - 1), ""});
    } else {
      // One character of text; a cut-off one waits for the rest.
      utf8proc_int32_t cp = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(buf.data() + i),
                                static_cast<utf8proc_ssize_t>(buf.size() - i), &cp);
      if (n <= 0) {
        // Tells a cut-off character from a malformed one. A lead byte of 0xE5 needs three bytes,
        // so with two present the loop stops and waits.
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (!flush && i + need > buf.size()) break;
        ++i;  // malformed: skipped
        continue;
      }
      std::string text = buf.substr(i, static_cast<size_t>(n));
      if (cp >= 0x80 && cp <= 0x9F) text.clear();
      if (!text.empty()) keys.push_back({text, text});
      i += static_cast<size_t>(n);
      continue;
    }
    ++i;
  }
  buf.erase(0, i);
  return keys;
}

// ---- the program loop ----

namespace {

// What the signal handlers restore; set while a program runs.
struct restoreState {
  // Whoever swaps this to false restores the terminal, so a stop signal during shutdown does not
  // restore it twice.
  std::atomic<bool> active{false};
  int in_fd = -1;
  int out_fd = -1;
  bool raw = false;
  // Holds usable settings when raw is true.
  termios saved{};
  int wake_fd = -1;
};
restoreState g_restore;
std::mutex g_program_mu;  // one program owns the terminal at a time

constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// Indexed like kStopSignals, so the size has to follow the number of signals there.
struct sigaction g_old_actions[4];
struct sigaction g_old_winch;

// Also runs inside a signal handler, so it must keep to calls that are allowed there, such as
// tcsetattr and write.
void restoreTerminal() {
  if (g_restore.raw) tcsetattr(g_restore.in_fd, TCSANOW, &g_restore.saved);
  ssize_t n = ::write(g_restore.out_fd, kShowCursor, std::strlen(kShowCursor));
  (void)n;
}

// Puts the previous action back and raises the signal again, so the process reacts as it would
// have without the program. The signal is blocked while its handler runs, so the second one
// arrives once this returns.
void onStopSignal(int sig) {
  if (g_restore.active.exchange(false)) restoreTerminal();
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] == sig) sigaction(sig, &g_old_actions[i], nullptr);
  }
  raise(sig);
}

// Just wakes the input thread, which reads the new width outside the handler. The pipe does not
// block, and if it is full a wake-up is already waiting.
void onWinch(int) {
  int fd = g_restore.wake_fd;
  if (fd >= 0) {
    char b = 'w';
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
}

struct timerEntry {
  std::chrono::steady_clock::time_point due;
  std::any msg;
};

}  // namespace

struct Program::impl {
  Model& model;
  ProgramOptions opt;
  Channel<std::any> inbox{256};
  // The loop reads timers and quit without a lock, so After and Quit belong on the thread that is
  // in Run, for instance in a model's update.
  std::vector<timerEntry> timers;
  bool quit = false;
  int drawn_rows = 0;
  int cols = 0;
  std::vector<int> drawn_widths;  // display width of every line last drawn

  impl(Model& m, ProgramOptions o) : model(m), opt(o) {}

  // Moves back to the first row of the last frame, then writes the new one.
  void draw() {
    std::string view = model.View();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= view.size()) {
      size_t nl = view.find('\n', start);
      if (nl == std::string::npos) nl = view.size();
      lines.push_back(view.substr(start, nl - start));
      start = nl + 1;
    }
    // A final line feed ends the last line and is not a row of its own.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    // Rows of the last frame at today's width: a terminal rewraps what it
    // shows when it is resized.
    int rows = 0;
    int c = cols > 0 ? cols : 80;
    for (int w : drawn_widths) rows += w <= c ? 1 : (w + c - 1) / c;
    out += "\r";
    // The last frame ended with a line feed, so the cursor is one row below it. With no rows the
    // move is skipped, because terminals take a count of 0 as 1.
    if (rows > 0) out += "\x1b[" + std::to_string(rows) + "A";
    drawn_widths.clear();
    for (const auto& l : lines) {
      out += l;
      // Clears what a longer old line left to the right. The ESC[J after the loop clears the rows
      // of a taller old frame.
      out += "\x1b[K\n";
      drawn_widths.push_back(visibleWidth(l));
    }
    out += "\x1b[J";
    writeAll(opt.output_fd, out);
  }

  // Display width of a drawn line, its colour sequences skipped.
  static int visibleWidth(const std::string& l) {
    std::string plain;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\x1b' && i + 1 < l.size() && l[i + 1] == '[') {
        // Stops on the final byte of the sequence, which the loop's own increment then passes.
        i += 2;
        while (i < l.size() && !(l[i] >= 0x40 && l[i] <= 0x7e)) ++i;
        continue;
      }
      plain += l[i];
    }
    return DisplayWidth(plain);
  }
};

Program::Program(Model& model, ProgramOptions options)
    : impl_(std::make_unique<impl>(model, options)) {}
Program::~Program() = default;

bool Program::Send(std::any msg) { return impl_->inbox.Send(std::move(msg)); }

void Program::After(std::chrono::milliseconds d, std::any msg) {
  impl_->timers.push_back({std::chrono::steady_clock::now() + d, std::move(msg)});
}

void Program::Quit() { impl_->quit = true; }

void Program::Run() {
  // Held for the whole run, since g_restore and the saved signal actions have room for one
  // program; a second Run waits here.
  std::lock_guard own(g_program_mu);
  auto& s = *impl_;
  int wake[2];
  // Without a pipe the loop still works: poll skips negative descriptors and onWinch tests for
  // them.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;

  g_restore.in_fd = s.opt.input_fd;
  g_restore.out_fd = s.opt.output_fd;
  g_restore.wake_fd = wake[1];
  g_restore.raw = false;
  bool keys = IsTerminal(s.opt.input_fd);
  if (keys && tcgetattr(s.opt.input_fd, &g_restore.saved) == 0) {
    termios raw = g_restore.saved;
    // Bytes arrive at once and without echo, and Ctrl-C comes as a key instead of a signal. Output
    // processing is left on, because draw relies on a line feed returning to the first column.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
    // A read returns as soon as one byte is there, with no timer of its own.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_restore.raw = tcsetattr(s.opt.input_fd, TCSANOW, &raw) == 0;
  }
  // Set after the saved settings are complete and before the handlers are installed, so a handler
  // finds usable values.
  g_restore.active = true;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(kStopSignals[i], &sa, &g_old_actions[i]);
    // A signal the process ignores stays ignored.
    if (g_old_actions[i].sa_handler == SIG_IGN)
      sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
  }
  {
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &g_old_winch);
  }

  std::atomic<bool> stop{false};
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
  std::thread input([&] {
    std::string buf;
    while (!stop) {
      pollfd fds[3] = {{stop_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}, {-1, POLLIN, 0}};
      if (keys) fds[2].fd = s.opt.input_fd;
      // A lone escape is the esc key once nothing follows it for a moment.
      int timeout = buf.empty() ? 200 : 50;
      int n = poll(fds, 3, timeout);
      // A signal can interrupt poll even with SA_RESTART. The revents fields are then still 0, so
      // the pass does nothing and polls again.
      if (n < 0 && errno != EINTR) break;
      // Bytes were held and nothing followed within 50 ms, so they are decoded as they stand.
      if (n == 0 && !buf.empty()) {
        for (auto& k : DecodeKeys(buf, true)) s.inbox.Send(KeyMsg{std::move(k)});
        continue;
      }
      if (fds[1].revents & POLLIN) {
        char tmp[64];
        // Emptying the pipe folds a burst of resizes into one message with the width as it is now.
        while (::read(wake[0], tmp, sizeof tmp) > 0) {
        }
        s.inbox.Send(WindowSizeMsg{Width(s.opt.output_fd)});
      }
      // Hang-up and error are included so that the read below notices the end of input; otherwise
      // poll would keep returning at once.
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        char tmp[256];
        ssize_t got = ::read(s.opt.input_fd, tmp, sizeof tmp);
        if (got <= 0) {
          keys = false;  // the input is gone; keep watching resizes
          continue;
        }
        buf.append(tmp, static_cast<size_t>(got));
        for (auto& k : DecodeKeys(buf, false)) s.inbox.Send(KeyMsg{std::move(k)});
      }
    }
  });

  // The order matters. The thread is woken and joined before its pipes are closed, and the old
  // resize action is back before the pipe that onWinch writes to goes away.
  auto finish = [&] {
    stop = true;
    if (stop_pipe[1] >= 0) {
      char b = 'q';
      ssize_t n = ::write(stop_pipe[1], &b, 1);
      (void)n;
    }
    s.inbox.Close();
    input.join();
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
    sigaction(SIGWINCH, &g_old_winch, nullptr);
    g_restore.wake_fd = -1;
    if (g_restore.active.exchange(false)) restoreTerminal();
    for (int fd : {wake[0], wake[1], stop_pipe[0], stop_pipe[1]})
      if (fd >= 0) ::close(fd);
  };

  try {
    using clock = std::chrono::steady_clock;
    writeAll(s.opt.output_fd, kHideCursor);
    s.cols = Width(s.opt.output_fd);
    s.model.Init(*this);
    // Gives the model its width before the first frame; an unknown width is not sent.
    if (s.cols > 0) s.model.Update(*this, WindowSizeMsg{s.cols});
    s.draw();
    auto last_draw = clock::now();
    bool dirty = false;
    while (!s.quit) {
      auto now = clock::now();
      auto wait = std::chrono::milliseconds(200);
      // With a change waiting, sleep no longer than until the next frame is due. A timer due
      // sooner shortens the wait further, and a time already past counts as 0.
      if (dirty)
        wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(s.opt.frame - (now - last_draw));
      for (const auto& t : s.timers)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now));
      if (wait < std::chrono::milliseconds(0)) wait = std::chrono::milliseconds(0);
      auto msg = s.inbox.RecvFor(wait);
      // Take what waits in one go, so a burst costs one redraw.
      for (int taken = 0; msg && !s.quit && taken < 4096; ++taken) {
        if (auto* ws = std::any_cast<WindowSizeMsg>(&*msg)) {
          s.cols = ws->width;  // the next frame counts the old one's rows at this width
        }
        s.model.Update(*this, *msg);
        dirty = true;
        // The cap of 4096 lets timers and drawing have their turn while messages keep pouring in.
        msg = s.inbox.TryRecv();
      }
      now = clock::now();
      for (size_t i = 0; i < s.timers.size() && !s.quit;) {
        if (s.timers[i].due <= now) {
          // The message is taken out and its entry erased before the update, because the model may
          // call After, which changes the vector. For the same reason the scan restarts at 0.
          auto m = std::move(s.timers[i].msg);
          s.timers.erase(s.timers.begin() + static_cast<long>(i));
          s.model.Update(*this, m);
          dirty = true;
          i = 0;
        } else {
          ++i;
        }
      }
      // Changes are drawn at most once per frame interval, except on quitting, when the last state
      // is drawn at once.
      if (dirty && (s.quit || clock::now() - last_draw >= s.opt.frame)) {
        s.draw();
        last_draw = clock::now();
        dirty = false;
      }
    }
  } catch (...) {
    // A model that throws must not leave the terminal raw, and destroying the input thread without
    // joining it would end the process.
    finish();
    throw;
  }
  finish();
}

}  // namespace vantrel::platform::term
