// Rendering of agents' answers for the terminal: RenderMarkdown of 10, 100
// and 500 KB answers (prose, tables, code) beside cmark-gfm's parse of the
// same text alone; a 41 KB README beside cmark-gfm's parse and its own
// plain-text, CommonMark and HTML output, in process and as whole processes;
// and every preview render while a 500 KB answer streams in. Prints
// milliseconds and ratios; asserts nothing.
#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tui/preview.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU time of one run: on a shared machine the CPU time of the
// thread is the steadier of the two.
struct span {
  double wall = 0, cpu = 0;
};

class stopwatch {
 public:
  span Stop() const { return {msSince(wall_), threadCpuMs() - cpu_}; }

 private:
  clock_type::time_point wall_ = clock_type::now();
  double cpu_ = threadCpuMs();
};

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

// exec → exit of this program rendering `file` one way ("render-file" ours,
// "cmark-file" cmark-gfm's plain text) to /dev/null: the same start-up
// under both, as a command-line run of either would pay.
double processMs(const char* self, const char* mode, const std::string& file) {
  std::vector<char*> args = {const_cast<char*>(self), const_cast<char*>(mode),
                             const_cast<char*>(file.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto t = clock_type::now();
  int rc = posix_spawn(&pid, self, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return msSince(t);
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

enum class cmarkOutput { none, html, plaintext, commonmark };

// cmark-gfm alone on the same text: its parse, and its own rendering of the
// tree when asked (plain text and CommonMark wrapped to `width`, as ours is).
span cmarkRun(const std::string& text, cmarkOutput out = cmarkOutput::none, int width = 0) {
  cmark_gfm_core_extensions_ensure_registered();
  stopwatch t;
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  char* rendered = nullptr;
  switch (out) {
    case cmarkOutput::none:
      break;
    case cmarkOutput::html:
      rendered = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
      break;
    case cmarkOutput::plaintext:
      rendered = cmark_render_plaintext(doc, CMARK_OPT_DEFAULT, width);
      break;
    case cmarkOutput::commonmark:
      rendered = cmark_render_commonmark(doc, CMARK_OPT_DEFAULT, width);
      break;
  }
  span took = t.Stop();
  std::free(rendered);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes in KB may be given (then the preview part runs only when
  // "preview" is given too); the default is 10, 100 and 500, the README and
  // the preview. "readme" runs the README part alone; "profile" renders the
  // README 1,000 times and prints nothing else, for perf; "write-readme
  // FILE" writes the README to FILE, for timing whole processes on it.
  std::vector<size_t> sizes;
  bool preview = argc == 1, readme_part = argc == 1, profile = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "preview")
      preview = true;
    else if (a == "readme")
      readme_part = true;
    else if (a == "profile")
      profile = true;
    else if (a == "write-readme" && i + 1 < argc) {
      std::ofstream(argv[++i], std::ios::binary) << readme(41 * 1024);
      return 0;
    } else if (a == "render-file" && i + 1 < argc) {
      std::string out = vantrel::tui::RenderMarkdownWithWidth(readFile(argv[++i]), 96);
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    } else if (a == "cmark-file" && i + 1 < argc) {
      std::string text = readFile(argv[++i]);
      cmark_gfm_core_extensions_ensure_registered();
      cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
      for (const char* name : {"table", "strikethrough", "tasklist"})
        cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
      cmark_parser_feed(p, text.data(), text.size());
      cmark_node* doc = cmark_parser_finish(p);
      char* out = cmark_render_plaintext(doc, CMARK_OPT_DEFAULT, 96);
      std::fputs(out, stdout);
      std::free(out);
      cmark_node_free(doc);
      cmark_parser_free(p);
      return 0;
    }
    else
      sizes.push_back(std::stoul(a));
  }
  if (!sizes.empty()) readme_part = true;
  if (sizes.empty() && argc == 1) sizes = {10, 100, 500};
  const int width = 96;
  vantrel::tui::RenderMarkdownWithWidth("warm the renderer cache", width);
  if (profile) {
    std::string text = readme(41 * 1024);
    size_t n = 0;
    for (int i = 0; i < 1000; ++i) n += vantrel::tui::RenderMarkdownWithWidth(text, width).size();
    std::printf("%zu bytes rendered\n", n);
    return 0;
  }
  if (!sizes.empty())
    std::printf(
        "answer_kb render_ms cmark_parse_ms (medians of 50 runs below 50 KB, else of 5) "
        "output_kb\n");
  for (size_t kb : sizes) {
    std::string text = answer(kb * 1024);
    std::vector<double> render, parse;
    size_t out_bytes = 0;
    for (int i = 0; i < (kb < 50 ? 50 : 5); ++i) {
      auto t = clock_type::now();
      out_bytes = vantrel::tui::RenderMarkdownWithWidth(text, width).size();
      render.push_back(msSince(t));
      parse.push_back(cmarkRun(text).wall);
    }
    std::printf("%zu %.2f %.2f %zu\n", kb, median(render), median(parse), out_bytes / 1024);
  }

  if (readme_part) {
    // A README made here (this repository's own is a third of the size).
    // Each run times every side once, one after another, so load hits all
    // sides alike.
    std::string text = readme(41 * 1024);
    struct side {
      const char* name;
      std::vector<double> wall, cpu;
      void Add(span s) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
      }
    };
    side ours{"ours (RenderMarkdownWithWidth)"}, parse{"cmark-gfm parse alone"},
        plain{"cmark-gfm parse + plain text"}, commonmark{"cmark-gfm parse + CommonMark"},
        html{"cmark-gfm parse + HTML"};
    for (int i = 0; i < 101; ++i) {
      stopwatch t;
      (void)vantrel::tui::RenderMarkdownWithWidth(text, width);
      ours.Add(t.Stop());
      parse.Add(cmarkRun(text));
      plain.Add(cmarkRun(text, cmarkOutput::plaintext, width));
      commonmark.Add(cmarkRun(text, cmarkOutput::commonmark, width));
      html.Add(cmarkRun(text, cmarkOutput::html));
    }
    std::printf("README %zu KB, width %d, medians of 101 runs (wall ms, thread CPU ms):\n",
                text.size() / 1024, width);
    for (const side* s : {&parse, &plain, &commonmark, &html, &ours})
      std::printf("  %-32s %7.3f %7.3f\n", s->name, median(s->wall), median(s->cpu));
    std::printf(
        "  ratio ours / (parse + plain text): wall %.2f, CPU %.2f (goal <= 1.20); "
        "ours / (parse + CommonMark): CPU %.2f; ours / parse alone: CPU %.2f\n",
        median(ours.wall) / median(plain.wall), median(ours.cpu) / median(plain.cpu),
        median(ours.cpu) / median(commonmark.cpu), median(ours.cpu) / median(parse.cpu));

    // Whole processes on the same README in a file.
    std::string file = "/tmp/bench_markdown_readme_" + std::to_string(::getpid()) + ".md";
    std::ofstream(file, std::ios::binary) << text;
    std::vector<double> ours_p, cmark_p;
    for (int i = 0; i < 21; ++i) {
      ours_p.push_back(processMs(argv[0], "render-file", file));
      cmark_p.push_back(processMs(argv[0], "cmark-file", file));
    }
    std::remove(file.c_str());
    std::printf(
        "  whole processes (exec -> exit, medians of 21): cmark-gfm plain text %.2f ms, ours "
        "%.2f ms, ratio %.2f\n",
        median(cmark_p), median(ours_p), median(ours_p) / median(cmark_p));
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
