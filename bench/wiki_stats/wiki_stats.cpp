// The statistics pass over a large wiki beside grep looking for the same
// tags in the same tree: throughput of each and the pass's peak resident set.
// WIKI_BENCH_PAGES and WIKI_BENCH_PAGE_KIB change the tree (20,000 pages of
// 25 KiB, about 500 MB, by default).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/context.h"
#include "platform/process/process.h"
#include "wiki/engine.h"

using namespace vantrel;
namespace stdfs = std::filesystem;

namespace {

// Returns the number after a key at the start of a line, or -1 when there is none. The key
// includes its colon; stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives
// 5120.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// An empty variable counts as unset. Text that is no number gives 0, not the fallback.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Text with a tag now and then, some cut by the 1 MiB read boundary of a
// large page.
std::string pageText(std::mt19937& rng, size_t bytes) {
  static const char* words[] = {"agent", "memory", "vault", "index", "note",
                                "link",  "page",   "draft", "query", "answer"};
  std::string out;
  // The last piece may run past the target, so a little extra room avoids a reallocation.
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    unsigned r = rng();
    // The tag test comes first, so a value divisible by both 17 and 29 becomes a tag. For example
    // 34 gives #tag34, 58 gives "Heading 58" and 23 gives the word at index 3, "index".
    if (r % 17 == 0) {
      out += " #tag" + std::to_string(r % 5000);
    } else if (r % 29 == 0) {
      out += "\n## Heading " + std::to_string(r % 100) + "\n";
    } else {
      out += ' ';
      out += words[r % 10];
    }
  }
  // Cuts the page to the exact size, even in the middle of a word or tag.
  out.resize(bytes);
  return out;
}

}  // namespace

int main() {
  const int pages = envInt("WIKI_BENCH_PAGES", 20000);
  const size_t page_bytes = static_cast<size_t>(envInt("WIKI_BENCH_PAGE_KIB", 25)) * 1024;
  std::string tmpl = (stdfs::temp_directory_path() / "vantrel-bench-wiki-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  stdfs::path dir = tmpl;
  stdfs::path pages_dir = dir / "vault/w/pages";

  // A fixed seed gives the same tree on every run with the same settings.
  std::mt19937 rng(42);
  size_t total = 0;
  for (int i = 0; i < pages; ++i) {
    stdfs::path p = pages_dir / ("d" + std::to_string(i % 100)) / ("p" + std::to_string(i) + ".md");
    // Pages are spread over 100 folders, and the first 100 pages create one each. Page 137 goes to
    // d37, which page 37 already made.
    if (i < 100) stdfs::create_directories(p.parent_path());
    std::string text = pageText(rng, page_bytes);
    std::ofstream(p, std::ios::binary) << text;
    total += text.size();
  }

  wiki::EngineOptions o;
  // The path is captured by value, so the callbacks do not depend on the local variable.
  o.workspace_dir = [dir] { return (dir / "workspace").string(); };
  o.app_dir = [dir] { return (dir / "app").string(); };
  auto engine = wiki::NewEngine(wiki::NewStore((dir / "app/wikis").string()), o);
  wiki::WikiConfig c;
  c.Name = "w";
  c.VaultPath = (dir / "vault").string();
  // Together with the vault path this names vault/w, the folder that holds the generated pages.
  c.SubDir = "w";
  if (!engine->Configs->Save(Context::Background(), c)) return 1;

  long rss_before = statusKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto st = engine->SyncWiki(Context::Background(), "w");
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // VmHWM is the peak since the process started, so it is read right after the pass, before later
  // work can raise it.
  long hwm = statusKiB("VmHWM:");
  if (!st) {
    std::fprintf(stderr, "sync failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto entry = engine->Configs->List(Context::Background())->at(0);

  auto g0 = std::chrono::steady_clock::now();
  // The folder arrives as $0, so its path needs no quoting inside the script. With -o each match
  // gets a line of its own, so wc counts matches and not matching lines.
  auto grep = platform::process::Run(
      Context::Background(),
      {.argv = {"sh", "-c", "grep -rhoE '(^|[[:space:]])#[A-Za-z0-9_/-]+' \"$0\" | wc -l",
                pages_dir.string()}});
  double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();

  // Decimal megabytes: 20,000 pages of 25,600 bytes are 512.0 MB.
  double mb = static_cast<double>(total) / 1e6;
  std::printf("tree: %d pages, %.1f MB\n", pages, mb);
  std::printf("SyncWiki: %.2f s, %.1f MB/s, %lld pages, %lld distinct tags\n", ours, mb / ours,
              static_cast<long long>(entry.FileCount), static_cast<long long>(entry.TagCount));
  std::printf("grep -rhoE: %.2f s, %.1f MB/s, %s matches\n", theirs, mb / theirs,
              grep ? grep->stdout_text.substr(0, grep->stdout_text.find('\n')).c_str() : "?");
  std::printf("peak RSS: %.1f MB (%.1f MB before the pass)\n", hwm / 1024.0, rss_before / 1024.0);
  std::error_code ec;
  // The error code form keeps a failed cleanup from throwing after the results are printed.
  stdfs::remove_all(dir, ec);
  return 0;
}
