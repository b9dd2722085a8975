// Writes styled text to a terminal in the colours it can show: 24-bit
// colours are brought down to the 256- or 16-colour palette, or dropped.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::platform::term {

enum class ColorProfile {
  None,       // not a terminal, or a dumb one: no escape sequences at all
  Ascii,      // NO_COLOR: no SGR, other sequences pass
  Ansi16,     // the 16-colour palette
  Ansi256,    // the 256-colour palette
  TrueColor,  // 24-bit colour: text passes unchanged
};

// What a terminal on an output shows, from whether the output is a terminal
// and the environment (NO_COLOR, COLORTERM, TERM).
ColorProfile DetectColorProfile(bool is_terminal,
                                const std::function<const char*(const char*)>& getenv);
ColorProfile DetectColorProfile(int fd);

// The text with its SGR sequences reduced to what the profile shows.
std::string ConvertColors(std::string_view text, ColorProfile profile);

class ColorWriter {
 public:
  ColorWriter(int fd, ColorProfile profile) : fd_(fd), profile_(profile) {}
  // Converts and writes the whole text. An escape sequence cut off at the
  // end waits for the next write, so it is never split by a conversion.
  void Write(std::string_view text);
  ColorProfile profile() const { return profile_; }

 private:
  int fd_;
  ColorProfile profile_;
  std::mutex mu_;
  std::string pending_;
};

// The writer for standard output, its profile chosen once on first use.
ColorWriter& StdoutColorWriter();

}  // namespace vantrel::platform::term
