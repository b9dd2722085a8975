// HTML to text and HTML to Markdown over a generated 5 MiB page, against
// gumbo's parse time alone (each conversion parses the page once itself).
// Prints MB/s and milliseconds per run.
#include <gumbo.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/htmlmd/htmlmd.h"

namespace {

// The size is tested before each entry is added, so the page ends up slightly larger than asked:
// by at most one entry plus the closing tags. The running number makes the entries differ.
std::string page(size_t bytes) {
  std::string s = "<!doctype html><html><head><title>Bench</title><style>p{color:red}</style></head><body>";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "<div class=\"post\"><h2>Entry " + std::to_string(i) + "</h2><p>Some <b>bold</b> and <em>emphasis</em> text with a "
         "<a href=\"https://example.com/p/" + std::to_string(i) + "\">link</a> &amp; entities.</p>"
         "<ul><li>one</li><li>two<ul><li>nested</li></ul></li></ul>"
         "<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td><code>x</code></td></tr></table>"
         "<pre><code>for (;;) {}\n</code></pre><script>var x = " + std::to_string(i) + ";</script></div>\n";
  }
  return s + "</body></html>";
}

// Returns the fastest run in seconds, since other load on the machine can only make a run slower.
double best(int runs, const std::function<void()>& fn) {
  double best_s = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best_s = std::min(best_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best_s;
}

}  // namespace

int main() {
  namespace h = vantrel::platform::htmlmd;
  const std::string html = page(5 * 1024 * 1024);
  // Taken from the real length, because the page overshoots the requested size a little.
  const double mb = html.size() / (1024.0 * 1024.0);
  const int runs = 5;
  // Collects something from every run and is printed at the end, so the optimizer cannot drop the
  // measured work as unused.
  size_t sink = 0;
  double parse = best(runs, [&] {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    sink += out->root != nullptr;
    // Freeing the tree is inside the timed function, so it counts as part of the parse figure. It
    // has to get the same options as the parse, as they hold the deallocator.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  double text = best(runs, [&] { sink += h::ExtractText(html)->size(); });
  double md = best(runs, [&] { sink += h::ToMarkdown(html)->size(); });
  double body = best(runs, [&] { sink += h::RenderBody(html)->size(); });
  std::printf("page: %.2f MiB (best of %d runs)\n", mb, runs);
  std::printf("%-22s %8.1f ms %8.2f MB/s\n", "gumbo parse only", parse * 1e3, mb / parse);
  // Shows a conversion relative to the bare parse: with a parse of 50 ms and a conversion of 80 ms
  // it adds 30 ms, or 60 %.
  auto row = [&](const char* name, double s) {
    std::printf("%-22s %8.1f ms %8.2f MB/s   adds %6.1f ms = %5.1f%% of the parse\n", name, s * 1e3, mb / s,
                (s - parse) * 1e3, 100.0 * (s - parse) / parse);
  };
  row("html -> text", text);
  row("html -> markdown", md);
  row("html -> body html", body);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
