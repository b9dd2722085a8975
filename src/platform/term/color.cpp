/*
 * Turns styled text into what a terminal can show. A colour profile is worked out from the output
 * and the environment. ConvertColors and ColorWriter::Write then both run text through
 * convertInto, which copies plain stretches, measures an escape sequence with sequenceAt and
 * passes SGR parameters to convertSgr. ConvertColors treats its text as complete, while a writer
 * keeps an unfinished sequence in pending_, under its mutex, and puts it in front of the next
 * text.
 */
#include "platform/term/color.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/term/term.h"

namespace vantrel::platform::term {

ColorProfile DetectColorProfile(bool is_terminal,
                                const std::function<const char*(const char*)>& getenv) {
  // A missing variable becomes an empty string, so unset and empty are treated alike below.
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? v : "";
  };
  std::string term = env("TERM");
  // Tested before NO_COLOR, because None also removes cursor and title sequences, which Ascii lets
  // through.
  if (!is_terminal || term == "dumb") return ColorProfile::None;
  if (!env("NO_COLOR").empty()) return ColorProfile::Ascii;
  std::string colorterm = env("COLORTERM");
  // COLORTERM is looked at before the 256color test, so xterm-256color together with
  // COLORTERM=truecolor gives TrueColor.
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::TrueColor;
  if (term.find("direct") != std::string::npos || term.find("truecolor") != std::string::npos)
    return ColorProfile::TrueColor;
  if (term.find("256color") != std::string::npos) return ColorProfile::Ansi256;
  return ColorProfile::Ansi16;
}

ColorProfile DetectColorProfile(int fd) {
  return DetectColorProfile(IsTerminal(fd), [](const char* n) { return std::getenv(n); });
}

namespace {

struct rgb {
  int r, g, b;
};

// The usual xterm values of the 16 basic colours.
constexpr rgb kBasic[16] = {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                            {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
                            {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                            {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
constexpr int kCube[6] = {0, 95, 135, 175, 215, 255};

// Squared distance is enough, since results are just compared with each other.
int dist(rgb a, rgb b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// Takes an index from 0 to 255: 16 basic colours, a 6x6x6 cube, then 24 greys. For 196 the cube
// offset is 180, whose base-6 digits 5, 0, 0 give (255, 0, 0); 232 to 255 give greys 8 to 238.
rgb paletteColor(int i) {
  if (i < 16) return kBasic[i];
  if (i < 232) {
    i -= 16;
    return {kCube[i / 36], kCube[(i / 6) % 6], kCube[i % 6]};
  }
  int v = 8 + 10 * (i - 232);
  return {v, v, v};
}

// A tie keeps the lower level: 115 is 20 away from both 95 and 135 and yields index 1.
int cubeIndex(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(kCube[i] - v) < std::abs(kCube[best] - v)) best = i;
  return best;
}

// Compares the nearest cube colour with the nearest grey. For (92, 156, 245) the cube levels are
// 1, 3, 5, so 16 + 36 + 18 + 5 = 75, which beats grey 248.
int to256(rgb c) {
  int ri = cubeIndex(c.r), gi = cubeIndex(c.g), bi = cubeIndex(c.b);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int avg = (c.r + c.g + c.b) / 3;
  // The 5 rounds to the nearest step: an average of 35 gives 32 / 10 = 3, which is grey 235 with
  // value 38.
  int gi_ = avg < 8 ? 0 : avg > 238 ? 23 : (avg - 8 + 5) / 10;
  if (gi_ > 23) gi_ = 23;
  int grey = 232 + gi_;
  return dist(c, paletteColor(grey)) < dist(c, paletteColor(cube)) ? grey : cube;
}

int to16(rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i)
    if (dist(c, kBasic[i]) < dist(c, kBasic[best])) best = i;
  return best;
}

// Reads the whole view as one number. Empty, partly numeric or overflowing input gives -1; a minus
// sign is accepted, so callers test for a value of at least 0.
int num(std::string_view s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// The parameters of one SGR sequence, rewritten for a palette profile.
std::string convertSgr(std::string_view params, ColorProfile profile) {
  if (profile == ColorProfile::TrueColor) return std::string(params);
  std::vector<std::string_view> ps;
  size_t start = 0;
  while (true) {
    size_t semi = params.find(';', start);
    ps.push_back(params.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::vector<std::string> out;
  // An index of 0 or more names a palette colour and c is ignored; -1 means the colour is in c.
  auto emitColor = [&](bool bg, rgb c, int index) {
    if (profile == ColorProfile::Ansi256) {
      int n = index >= 0 ? index : to256(c);
      out.push_back(bg ? "48" : "38");
      out.push_back("5");
      out.push_back(std::to_string(n));
      return;
    }
    // The first 16 indexes keep their number. Higher ones go through their RGB value: 196 is (255,
    // 0, 0), nearest to basic colour 9, written as 91 for text or 101 for background.
    int n = index >= 0 && index < 16 ? index : to16(index >= 0 ? paletteColor(index) : c);
    int base = n < 8 ? (bg ? 40 : 30) + n : (bg ? 100 : 90) + n - 8;
    out.push_back(std::to_string(base));
  };
  for (size_t i = 0; i < ps.size(); ++i) {
    int v = num(ps[i]);
    // A colour is consumed along with its arguments. Left in the list, the 5 and 1 of 38;5;1 would
    // read as blink and bold.
    if ((v == 38 || v == 48) && i + 1 < ps.size()) {
      bool bg = v == 48;
      int mode = num(ps[i + 1]);
      if (mode == 5 && i + 2 < ps.size()) {
        int n = num(ps[i + 2]);
        i += 2;
        if (n >= 0 && n < 256) emitColor(bg, {}, n);
        continue;
      }
      if (mode == 2 && i + 4 < ps.size()) {
        rgb c{num(ps[i + 2]), num(ps[i + 3]), num(ps[i + 4])};
        i += 4;
        if (c.r >= 0 && c.g >= 0 && c.b >= 0 && c.r < 256 && c.g < 256 && c.b < 256)
          emitColor(bg, c, -1);
        continue;
      }
      ++i;
      continue;
    }
    if (ps[i].find(':') != std::string_view::npos) continue;  // sub-parameters: dropped
    out.emplace_back(ps[i]);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ';';
    joined += out[i];
  }
  return joined;
}

// Length of the escape sequence at s[i] (ESC); 0 when s ends inside it;
// npos when ESC starts no sequence we know (it is then passed on or dropped
// as a lone character).
constexpr size_t kNotSequence = std::string_view::npos;

// A CSI runs over bytes 0x20 to 0x3F up to a final byte from 0x40 to 0x7E. An OSC ends at BEL or
// at ESC and a backslash.
size_t sequenceAt(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  char intro = s[i + 1];
  size_t j = i + 2;
  if (intro == '[') {
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x3F)
      ++j;
    if (j >= s.size()) return 0;
    if (static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E)
      return j + 1 - i;
    return kNotSequence;
  }
  if (intro == ']') {
    for (; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      // An ESC as the last byte may be the first half of the OSC terminator, so the sequence
      // counts as unfinished.
      if (s[j] == '\x1b')
        return j + 1 < s.size() ? (s[j + 1] == '\\' ? j + 2 - i : kNotSequence) : 0;
    }
    return 0;
  }
  return kNotSequence;
}

// Converts the complete part of text; returns how many bytes were used (a
// sequence cut off at the end is left).
size_t convertInto(std::string& out, std::string_view s, ColorProfile profile, bool final) {
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      return s.size();
    }
    out.append(s.substr(i, esc - i));
    size_t n = sequenceAt(s, esc);
    // The text before the ESC is already in out, so the caller has to keep just the part from esc
    // on.
    if (n == 0 && !final) return esc;
    if (n == 0 || n == kNotSequence) {
      if (profile != ColorProfile::None) out += '\x1b';
      i = esc + 1;
      continue;
    }
    std::string_view seq = s.substr(esc, n);
    i = esc + n;
    if (profile == ColorProfile::None) continue;
    if (seq[1] != '[' || seq.back() != 'm') {
      out.append(seq);
      continue;
    }
    if (profile == ColorProfile::Ascii) continue;
    std::string_view params = seq.substr(2, seq.size() - 3);
    // A bare ESC[m is a reset. It is copied here because convertSgr would return an empty string
    // for it, and that is dropped below.
    if (params.empty()) {
      out.append(seq);
      continue;
    }
    std::string conv = convertSgr(params, profile);
    // Nothing is left when all parameters were dropped. Writing ESC[m then would reset the style
    // instead of doing nothing.
    if (conv.empty()) continue;
    out += "\x1b[";
    out += conv;
    out += 'm';
  }
  return s.size();
}

void writeFully(int fd, std::string_view s) {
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

std::string ConvertColors(std::string_view text, ColorProfile profile) {
  std::string out;
  out.reserve(text.size());
  convertInto(out, text, profile, true);
  return out;
}

// The lock covers both conversion and output, so texts from several threads reach the descriptor
// whole and a held tail is joined to the text converted next.
void ColorWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string in = std::move(pending_);
  pending_.clear();
  in.append(text);
  std::string out;
  out.reserve(in.size());
  size_t used = convertInto(out, in, profile_, false);
  // Either empty or starting at the ESC of an unfinished sequence.
  pending_ = in.substr(used);
  // Nothing waits for ever: a held tail that grew long is no sequence.
  if (pending_.size() > 4096) {
    convertInto(out, pending_, profile_, true);
    pending_.clear();
  }
  writeFully(fd_, out);
}

ColorWriter& StdoutColorWriter() {
  static ColorWriter writer(STDOUT_FILENO, DetectColorProfile(STDOUT_FILENO));
  return writer;
}

}  // namespace vantrel::platform::term
