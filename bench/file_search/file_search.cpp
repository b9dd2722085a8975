// The grep and glob tools over a generated workspace, over generated C-like
// trees of 10,000 and 100,000 small files, and over a real tree too (default
// /usr/include), against GNU grep -rn (-E for a regex), ripgrep (with its
// default threads) and find on the same tree with the same pattern. Ours is
// timed twice: in process, and as a whole process that writes its matches
// (this program's --grep mode), the way the peers are timed. Prints median
// times and ratios (ours / theirs) and the match counts.
//
//   bench_file_search [megabytes=200] [folder] [real_tree=/usr/include]
//   bench_file_search --grep <tree> <pattern> <0|1 regex>   (the timed process)
//
// Without a folder the trees are generated under TMPDIR in folders of this
// run's own and removed at the end; a folder given is generated once and
// kept for later runs (the C-like trees beside it).
#include <fmt/format.h>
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

// C-like sources in folders of 100: most lines start with "struct ", and
// none has "struct <word>_ops {", so a regex with that literal start meets a
// candidate on almost every line and fails on each.
void generateC(const stdfs::path& root, int files) {
  std::mt19937_64 rng(7);
  static const char* names[] = {"file", "inode", "dentry", "sock", "page", "task", "queue", "net"};
  std::string buf;
  for (int i = 0; i < files; ++i) {
    buf.clear();
    buf += "#include <linux/types.h>\n\n";
    for (int l = 0; l < 40; ++l) {
      const char* a = names[rng() % std::size(names)];
      const char* b = names[rng() % std::size(names)];
      switch (rng() % 4) {
        case 0:
          buf += fmt::format("struct {}_ops *{}_{} = &{}_default_ops;\n", a, b, l, a);
          break;
        case 1:
          buf += fmt::format("struct {}_{} {{ int {}; }};\n", a, b, l);
          break;
        case 2:
          buf += fmt::format("struct {}_opsx {{\n", a);
          break;
        default:
          buf += fmt::format("static int {}_{}(struct {} *p) {{ return p->{}; }}\n", a, l, b, b);
      }
    }
    stdfs::path dir =
        root / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100 % 10));
    stdfs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".c"), std::ios::binary) << buf;
  }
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

// The measured child: our grep as a process, its matches on standard output.
int grepMode(int argc, char** argv) {
  if (argc < 5) return 2;
  auto ft = FileTools::NewFileToolsWithTrusted(argv[2], "");
  if (!ft) return 1;
  auto r = ft->Grep(vantrel::Context(), {argv[3], "", "", std::string(argv[4]) == "1", 0, 1000000});
  if (!r) return 1;
  std::string out;
  for (const auto& m : r->matches) {
    out += m.file;
    out += ':';
    out += std::to_string(m.line);
    out += ':';
    out += m.text;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--grep") return grepMode(argc, argv);
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const bool keep = argc > 2;
  stdfs::path root = keep ? stdfs::path(argv[2])
                          : stdfs::temp_directory_path() /
                                ("vantrel_bench_file_search_" + std::to_string(::getpid()));
  const int c_trees[] = {10000, 100000};
  struct RemoveAtEnd {
    std::vector<stdfs::path> dirs;
    ~RemoveAtEnd() {
      std::error_code ec;
      for (const auto& dir : dirs) stdfs::remove_all(dir, ec);
    }
  } remove_at_end;
  if (!keep) {
    remove_at_end.dirs.push_back(root);
    for (int n : c_trees) remove_at_end.dirs.push_back(root.string() + "_c" + std::to_string(n));
  }
  bool generated = false;
  if (!stdfs::exists(root / ".done")) {
    stdfs::remove_all(root);
    generate(root, mb);
    std::ofstream(root / ".done") << mb;
    generated = true;
  }
  for (int n : c_trees) {
    stdfs::path tree = root.string() + "_c" + std::to_string(n);
    if (!stdfs::exists(tree / ".done")) {
      stdfs::remove_all(tree);
      generateC(tree, n);
      std::ofstream(tree / ".done") << n;
      std::printf("C-like tree: %d files in %s\n", n, tree.c_str());
    }
  }
  const std::string self = stdfs::canonical("/proc/self/exe").string();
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
    const std::string ours_cmd = "'" + self + "' --grep '" + tree.string() + "' '" + pattern +
                                 "' " + (regex ? "1" : "0") + " > '" + out + "'";
    int ours_hits = 0, proc_hits = 0, gnu_hits = 0, rg_hits = 0;
    std::vector<double> ours, proc, gnu, rg;
    for (int i = 0; i < kRuns; ++i) {
      ours.push_back(bestOf(1, [&] {
        auto r = tools.Grep(ctx, {pattern, "", "", regex, 0, 1000000});
        ours_hits = r ? r->total_matches : -1;
      }));
      proc.push_back(bestOf(1, [&] { shell(ours_cmd); }));
      proc_hits = lines();
      // Output goes to a file: GNU grep stops at the first hit when it sees /dev/null.
      gnu.push_back(bestOf(1, [&] { shell(gnu_cmd); }));
      gnu_hits = lines();
      if (have_rg) {
        rg.push_back(bestOf(1, [&] { shell(rg_cmd); }));
        rg_hits = lines();
      }
    }
    const double o = median(ours), p = median(proc), g = median(gnu);
    std::printf(
        "grep %-9s %-7s %-28s ours %.3f s (%d matches), GNU grep -rn%s %.3f s (%d lines), "
        "ratio %.2f\n",
        label, regex ? "regex" : "literal", ("'" + pattern + "'").c_str(), o, ours_hits,
        regex ? "E" : "", g, gnu_hits, o / g);
    std::printf("%*s ours as a process %.3f s (%d lines), ratio %.2f\n", 47, "", p, proc_hits,
                p / g);
    if (have_rg) {
      const double r = median(rg);
      std::printf(
          "%*s ripgrep -n -uu -a %.3f s (%d lines), ratio ours / ripgrep %.2f, as a process %.2f\n",
          47, "", r, rg_hits, o / r, p / r);
    }
  };

  grepBoth("generated", *ft, root, kNeedle, false);
  grepBoth("generated", *ft, root, "zq[x-z]needle[a-z]+", true);
  grepBoth("generated", *ft, root, "[0-9]+x", true);
  for (int n : c_trees) {
    stdfs::path tree = root.string() + "_c" + std::to_string(n);
    auto ct = FileTools::NewFileToolsWithTrusted(tree.string(), "");
    if (ct) grepBoth(n == 10000 ? "c-10k" : "c-100k", *ct, tree, "struct [a-z]+_ops \\{", true);
  }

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
