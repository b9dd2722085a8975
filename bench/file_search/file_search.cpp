// The grep and glob tools over a generated workspace against GNU grep -rn and
// find on the same tree. Prints times and ratios (ours / theirs).
//
//   bench_file_search [megabytes=200] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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
    std::string name = "f" + std::to_string(files) + (special < 60 && files % 3 == 0 ? ".special" : ".txt");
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

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  stdfs::path root = argc > 2 ? stdfs::path(argv[2])
                              : stdfs::temp_directory_path() / "vantrel_bench_file_search";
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
  const std::string out = (stdfs::temp_directory_path() / "vantrel_bench_grep.out").string();
  // Warm the page cache so both sides read from memory.
  shell("grep -rn " + std::string(kNeedle) + " '" + root.string() + "' > '" + out + "'");

  int ours_hits = 0;
  double ours = bestOf(3, [&] {
    auto r = ft->Grep(ctx, {kNeedle, "", "", false, 0, 0});
    ours_hits = r ? r->total_matches : -1;
  });
  double gnu = bestOf(3, [&] {
    // Output goes to a file: GNU grep stops at the first hit when it sees /dev/null.
    shell("grep -rn " + std::string(kNeedle) + " '" + root.string() + "' > '" + out + "'");
  });
  std::printf("grep:  ours %.3f s (%d matches), GNU grep -rn %.3f s, ratio %.2f\n", ours,
              ours_hits, gnu, ours / gnu);

  int glob_hits = 0;
  double gours = bestOf(5, [&] {
    auto r = ft->Glob(ctx, {"**/*.special", ""});
    glob_hits = r ? r->total_files : -1;
  });
  double gfind = bestOf(5, [&] {
    shell("find '" + root.string() + "' -name '*.special' > '" + out + "'");
  });
  std::printf("glob:  ours %.4f s (%d files), find %.4f s, ratio %.2f\n", gours, glob_hits, gfind,
              gours / gfind);
  std::remove(out.c_str());
  if (generated) std::printf("(tree kept in %s for later runs)\n", root.c_str());
  return 0;
}
