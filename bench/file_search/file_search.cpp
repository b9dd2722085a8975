// The grep and glob tools over a generated workspace, and grep over a real
// tree too (default /usr/include), against GNU grep -rn (-E for a regex),
// ripgrep (with its default threads) and find on the same tree with the same
// pattern. Prints median times and ratios (ours / theirs) and the match counts.
//
//   bench_file_search [megabytes=200] [folder] [real_tree=/usr/include]
//
// Without a folder the tree is generated under TMPDIR in a folder of this
// run's own and removed at the end; a folder given is generated once and
// kept for later runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/file/file.h"

namespace stdfs = std::filesystem;
using vantrel::tools::file::FileTools;

namespace {

constexpr const char* kNeedle = "zqxneedlewq";

// Text files of 40 KB to 4 MB (all under the 10 MiB limit) in nested folders;
// 37 lines carry the needle, 60 files the ".special" suffix.
void generate(const stdfs::path& root, size_t megabytes) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"alpha", "beta",  "gamma", "delta", "return", "func",
                                "int",   "value", "{",     "}",     "if",     "for",
                                "const", "std::", "x",     "=",     "+",      ";"};
  const size_t target = megabytes << 20;
  size_t written = 0, files = 0, planted = 0, special = 0;
  std::string buf;
  while (written < target) {
    size_t size = 40'000 + rng() % 4'000'000;
    if (size > target - written) size = target - written;
    buf.clear();
    while (buf.size() < size) {
      int n = 3 + rng() % 10;
      for (int i = 0; i < n; ++i) {
        buf += words[rng() % std::size(words)];
        buf += ' ';
      }
      if (planted < 37 && rng() % 20000 == 0) {
        buf += kNeedle;
        ++planted;
      }
      buf += '\n';
    }
    stdfs::path dir = root / ("d" + std::to_string(files % 17)) / ("e" + std::to_string(files % 5));
    stdfs::create_directories(dir);
    std::string name =
        "f" + std::to_string(files) + (special < 60 && files % 3 == 0 ? ".special" : ".txt");
    if (name.ends_with(".special")) ++special;
    std::ofstream(dir / name, std::ios::binary) << buf;
    written += buf.size();
    ++files;
  }
  // Many small files too, as real source trees have.
  for (int i = 0; i < 3000; ++i) {
    stdfs::path dir = root / "small" / ("s" + std::to_string(i % 40));
    stdfs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + ".c"), std::ios::binary)
        << "int f" << i << "() { return " << i << "; }\n";
  }
  std::printf("workspace: %zu MB in %zu large files + 3000 small, %zu needle lines, %zu .special\n",
              written >> 20, files, planted, special);
}

template <class F>
double bestOf(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

constexpr int kRuns = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const bool keep = argc > 2;
  stdfs::path root = keep ? stdfs::path(argv[2])
                          : stdfs::temp_directory_path() /
                                ("vantrel_bench_file_search_" + std::to_string(::getpid()));
  struct RemoveAtEnd {
    stdfs::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      if (!dir.empty()) stdfs::remove_all(dir, ec);
    }
  } remove_at_end{keep ? stdfs::path() : root};
  bool generated = false;
  if (!stdfs::exists(root / ".done")) {
    stdfs::remove_all(root);
    generate(root, mb);
    std::ofstream(root / ".done") << mb;
    generated = true;
  }
  auto ft = FileTools::NewFileToolsWithTrusted(root.string(), "");
  if (!ft) {
    std::fprintf(stderr, "%s\n", ft.error().Message().c_str());
    return 1;
  }
  const vantrel::Context ctx;
  const std::string out =
      (stdfs::temp_directory_path() / ("vantrel_bench_grep_" + std::to_string(::getpid()) + ".out"))
          .string();

  const bool have_rg = shell("rg --version > /dev/null 2>&1") == 0;
  if (!have_rg) std::printf("(ripgrep not found: its column is left out)\n");
  // One pattern on one tree, each side the median of its runs from a warm
  // cache, the runs of the sides taking turns so a change in the machine's
  // load meets them alike.
  auto grepBoth = [&](const char* label, const FileTools& tools, const stdfs::path& tree,
                      const std::string& pattern, bool regex) {
    const std::string gnu_cmd = std::string("grep -rn") + (regex ? "E" : "") + " -e '" + pattern +
                                "' '" + tree.string() + "' > '" + out + "'";
    // Every file as text, hidden ones too and nothing ignored, as ours
    // searches them; its own choice of threads.
    const std::string rg_cmd =
        "rg -n -uu -a -e '" + pattern + "' '" + tree.string() + "' > '" + out + "'";
    auto lines = [&] {
      std::ifstream in(out);
      std::string line;
      int n = 0;
      while (std::getline(in, line)) ++n;
      return n;
    };
    shell(gnu_cmd);  // warms the page cache
    int ours_hits = 0, gnu_hits = 0, rg_hits = 0;
    std::vector<double> ours, gnu, rg;
    for (int i = 0; i < kRuns; ++i) {
      ours.push_back(bestOf(1, [&] {
        auto r = tools.Grep(ctx, {pattern, "", "", regex, 0, 1000000});
        ours_hits = r ? r->total_matches : -1;
      }));
      // Output goes to a file: GNU grep stops at the first hit when it sees /dev/null.
      gnu.push_back(bestOf(1, [&] { shell(gnu_cmd); }));
      gnu_hits = lines();
      if (have_rg) {
        rg.push_back(bestOf(1, [&] { shell(rg_cmd); }));
        rg_hits = lines();
      }
    }
    const double o = median(ours), g = median(gnu);
    std::printf(
        "grep %-9s %-7s %-28s ours %.3f s (%d matches), GNU grep -rn%s %.3f s (%d lines), "
        "ratio %.2f\n",
        label, regex ? "regex" : "literal", ("'" + pattern + "'").c_str(), o, ours_hits,
        regex ? "E" : "", g, gnu_hits, o / g);
    if (have_rg) {
      const double r = median(rg);
      std::printf("%*s ripgrep -n -uu -a %.3f s (%d lines), ratio ours / ripgrep %.2f\n", 47, "",
                  r, rg_hits, o / r);
    }
  };

  grepBoth("generated", *ft, root, kNeedle, false);
  grepBoth("generated", *ft, root, "zq[x-z]needle[a-z]+", true);
  grepBoth("generated", *ft, root, "[0-9]+x", true);

  const stdfs::path real_tree = argc > 3 ? stdfs::path(argv[3]) : stdfs::path("/usr/include");
  if (stdfs::is_directory(real_tree)) {
    auto rt = FileTools::NewFileToolsWithTrusted(real_tree.string(), "");
    if (rt) {
      grepBoth("real", *rt, real_tree, "fprintf", false);
      grepBoth("real", *rt, real_tree, "SQLITE_IOERR", false);
      grepBoth("real", *rt, real_tree, "[a-z_]+_alloc_[a-z]+\\(", true);
      grepBoth("real", *rt, real_tree, "struct [a-z]+_ops \\{", true);
    }
  }

  int glob_hits = 0;
  double gours = bestOf(5, [&] {
    auto r = ft->Glob(ctx, {"**/*.special", ""});
    glob_hits = r ? r->total_files : -1;
  });
  double gfind =
      bestOf(5, [&] { shell("find '" + root.string() + "' -name '*.special' > '" + out + "'"); });
  std::printf("glob:  ours %.4f s (%d files), find %.4f s, ratio %.2f\n", gours, glob_hits, gfind,
              gours / gfind);
  std::remove(out.c_str());
  if (generated && keep) std::printf("(tree kept in %s for later runs)\n", root.c_str());
  return 0;
}
