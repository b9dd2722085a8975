// Rendering of agents' answers for the terminal: RenderMarkdown of 10, 100
// and 500 KB answers (prose, tables, code) beside cmark-gfm's parse of the
// same text alone, and every preview render while a 500 KB answer streams
// in. Prints milliseconds; asserts nothing.
#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tui/preview.h"

namespace {

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// An answer as models write them: headings, prose in two languages, lists,
// a table and a code block, repeated up to the size.
std::string answer(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "## Step " + std::to_string(i) + "\n\n";
    out += "This step reads the **configuration**, checks the *workspace* and writes `result_" +
           std::to_string(i) +
           ".json`; see [the guide](https://example.com/guide) for details. "
           "接下来我们检查配置文件，确认工作区中的文件都已经准备好，然后继续下一步。\n\n";
    out +=
        "- first point of the step\n- second point, a little longer than the first one\n"
        "  - a nested detail\n- [x] a finished task\n\n";
    out += "| name | value | note |\n|---|:---:|---:|\n";
    for (int r = 0; r < 4; ++r)
      out += "| item " + std::to_string(r) + " | " + std::to_string(r * 17) + " | 说明文字 " +
             std::to_string(r) + " |\n";
    out += "\n```python\ndef step_" + std::to_string(i) +
           "(path):\n    # read and check\n    with open(path) as f:\n"
           "        data = f.read()\n    return len(data) > 42\n```\n\n";
  }
  return out;
}

// A project README of about `bytes`: sections of prose with links and code
// spans, install steps in shell blocks, option tables, nested lists, quotes.
std::string readme(size_t bytes) {
  std::string out = "# vantrel-example\n\n> A small tool that does one thing well.\n\n";
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    out += "## Section " + n + ": configuration\n\n";
    out += "The `config_" + n +
           ".toml` file holds the settings; each key is described below. See the "
           "[reference](https://example.org/ref/" +
           n + ") and **the notes** on *upgrades* before changing `timeout` or `retries`.\n\n";
    out += "1. Install the package:\n\n   ```sh\n   sudo apt-get install example-" + n +
           "\n   example --init\n   ```\n\n2. Edit the file\n   - set `name`\n   - set "
           "`port` (default 8080)\n3. Start it with `example run`.\n\n";
    out += "| option | type | default | description |\n|---|---|---|---|\n";
    for (int r = 0; r < 5; ++r) {
      out += "| `opt_" + std::to_string(r) + "` | int | " + std::to_string(r * 10) +
             " | what option " + std::to_string(r) + " changes, in a few words |\n";
    }
    out += "\n> **Note**: values are read once at start; restart to apply a change.\n\n";
    out += "```cpp\n#include <example.h>\n\nint main() {\n  example::Client c(\"localhost\", " +
           n + ");\n  return c.Run() ? 0 : 1;\n}\n```\n\n";
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// cmark-gfm alone on the same text: its parse, and its own rendering (to
// HTML) too when `render`.
double cmarkMs(const std::string& text, bool render = false) {
  cmark_gfm_core_extensions_ensure_registered();
  auto t = clock_type::now();
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  char* html = render ? cmark_render_html(doc, CMARK_OPT_DEFAULT,
                                          cmark_parser_get_syntax_extensions(p))
                      : nullptr;
  double ms = msSince(t);
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes in KB may be given (then the preview part runs only when
  // "preview" is given too); the default is 10, 100 and 500 and the preview.
  std::vector<size_t> sizes;
  bool preview = argc == 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "preview")
      preview = true;
    else
      sizes.push_back(std::stoul(argv[i]));
  }
  if (sizes.empty()) sizes = {10, 100, 500};
  const int width = 96;
  vantrel::tui::RenderMarkdownWithWidth("warm the renderer cache", width);
  std::printf(
      "answer_kb render_ms cmark_parse_ms (medians of 50 runs below 50 KB, else of 5) output_kb\n");
  for (size_t kb : sizes) {
    std::string text = answer(kb * 1024);
    std::vector<double> render, parse;
    size_t out_bytes = 0;
    for (int i = 0; i < (kb < 50 ? 50 : 5); ++i) {
      auto t = clock_type::now();
      out_bytes = vantrel::tui::RenderMarkdownWithWidth(text, width).size();
      render.push_back(msSince(t));
      parse.push_back(cmarkMs(text));
    }
    std::printf("%zu %.2f %.2f %zu\n", kb, median(render), median(parse), out_bytes / 1024);
  }

  {
    std::string text = readme(41 * 1024);
    std::vector<double> render, alone;
    for (int i = 0; i < 30; ++i) {
      auto t = clock_type::now();
      (void)vantrel::tui::RenderMarkdownWithWidth(text, width);
      render.push_back(msSince(t));
      alone.push_back(cmarkMs(text, true));
    }
    std::printf(
        "README %zu KB: render %.2f ms, cmark-gfm alone (parse + HTML) %.2f ms, ratio %.2f "
        "(medians of 30)\n",
        text.size() / 1024, median(render), median(alone), median(render) / median(alone));
  }

  if (!preview) return 0;
  // The preview re-renders the whole buffer, code folded, as it grows;
  // here once for every 2 KB of a 500 KB answer.
  std::string text = answer(500 * 1024);
  std::vector<double> renders;
  for (size_t at = 2048; at <= text.size(); at += 2048) {
    std::string_view prefix(text.data(), at);
    auto t = clock_type::now();
    std::string view =
        vantrel::tui::RenderMarkdownWithWidth(vantrel::tui::StreamPreviewMarkdown(prefix), width);
    renders.push_back(msSince(t));
  }
  std::vector<double> sorted = renders;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "preview renders over a streamed 500 KB answer: %zu renders, median %.2f ms, "
      "p95 %.2f ms, max %.2f ms (at the full 500 KB: %.2f ms)\n",
      renders.size(), sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100], sorted.back(),
      renders.back());
  return 0;
}
