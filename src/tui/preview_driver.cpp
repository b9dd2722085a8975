// Streams an answer into the live preview the way the console printer does,
// for tests that watch it in a real terminal.
//
//   vantrel_tui_preview_driver --text FILE [--chunk BYTES] [--delay-ms MS]
//       [--settle-ms MS] [--header LINE] [--hold FILE] [--report FILE] [--discard]
//
// --settle-ms waits that long before the last chunk, so that chunk redraws
// (the preview has no timer: what arrives within 100 ms of a render waits
// for the next chunk).
// --hold waits, before the flush, until FILE exists. --report writes, at the
// end, the chunk count, the preview's writes while streaming and the time (ms
// from the start) of each chunk that redrew. On a terminal the program then
// waits to be killed, so what it drew stays on screen.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/term/term.h"
#include "tui/preview.h"

namespace {

void writeOut(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string text_file, header, hold, report;
  size_t chunk = 16;
  int delay_ms = 5;
  int settle_ms = 0;
  bool discard = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--text")
      text_file = next();
    else if (a == "--chunk")
      chunk = std::max(1, std::atoi(next().c_str()));
    else if (a == "--delay-ms")
      delay_ms = std::atoi(next().c_str());
    else if (a == "--settle-ms")
      settle_ms = std::atoi(next().c_str());
    else if (a == "--header")
      header = next();
    else if (a == "--hold")
      hold = next();
    else if (a == "--report")
      report = next();
    else if (a == "--discard")
      discard = true;
  }
  std::ifstream in(text_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();

  auto start = std::chrono::steady_clock::now();
  int writes = 0;
  vantrel::tui::PreviewOutput out;
  out.direct = [&](std::string_view s) {
    ++writes;
    writeOut(s);
  };
  vantrel::tui::StreamBuf buf(out);
  if (!header.empty()) writeOut(header + "\n");

  int chunks = 0;
  std::vector<long> redraws;
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min(chunk, text.size() - at);
    // Never cut a character in two.
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
    if (at + n >= text.size() && settle_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    auto t0 = std::chrono::steady_clock::now();
    int before = writes;
    buf.AddChunk(std::string_view(text).substr(at, n));
    if (writes > before)
      redraws.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count());
    ++chunks;
    at += n;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  int streaming_writes = writes;
  if (!hold.empty()) {
    while (!std::filesystem::exists(hold))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (discard)
    buf.Discard();
  else
    buf.Flush();

  if (!report.empty()) {
    std::ofstream r(report + ".tmp");
    r << "chunks " << chunks << "\nwrites " << streaming_writes << "\nredraws";
    for (long t : redraws) r << ' ' << t;
    r << "\ndone\n";
    r.close();
    std::filesystem::rename(report + ".tmp", report);
  }
  if (vantrel::platform::term::IsTerminal(STDOUT_FILENO)) {
    for (;;) pause();
  }
  return 0;
}
