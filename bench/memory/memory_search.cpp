// The memory's layered search over many facts, through the index and
// through the fallback scan, and a load plus save of the fact file.
// Prints p50/p99 per search and the mean load + save time.
//
//   bench_memory [facts, default 10000] [searches, default 2000] [load+save runs, default 20]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/manager.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector in run order. The rank is
// truncated, not interpolated: with 2000 samples, p = 0.99 gives 0.99 * 1999 = 1979.01, so element
// 1979. The vector must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int facts = argc > 1 ? std::atoi(argv[1]) : 10000;
  int searches = argc > 2 ? std::atoi(argv[2]) : 2000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  // mkdtemp replaces the trailing XXXXXX in this buffer, so the real folder name can be read from
  // tmpl only after the call.
  std::string tmpl = (stdfs::temp_directory_path() / "vantrel-bench-memory-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::string base = tmpl;
  stdfs::create_directories(base + "/memory");

  // Facts spread over the eight sections, an index of 30 lines (the
  // default capacity) pointing at them.
  const auto& sections = memory::AllSectionNames();
  std::string text;
  for (size_t s = 0; s < sections.size(); ++s) {
    text += "## " + sections[s] + "\n\n";
    // Starting at s and stepping by the section count puts each fact number in exactly one
    // section: with eight sections, section 2 gets 2, 10, 18 and so on.
    for (int i = static_cast<int>(s); i < facts; i += static_cast<int>(sections.size())) {
      text += "- **偏好条目 " + std::to_string(i) + " topic" + std::to_string(i % 97) +
              "**: 用户在项目 " + std::to_string(i) + " 中使用工具 tool" + std::to_string(i % 13) +
              " 的经验与细节说明\n";
    }
    text += "\n";
  }
  if (!memory::AtomicWrite(base + "/memory/l2_facts.md", text)) return 1;
  std::string index;
  for (int i = 0; i < 30; ++i) {
    index += "## 场景 scene" + std::to_string(i) + " → " +
             sections[static_cast<size_t>(i) % sections.size()] + "\n";
  }
  if (!memory::AtomicWrite(base + "/memory/l1_index.md", index)) return 1;

  auto m = memory::Manager::New(base, nullptr);
  std::printf("facts=%zu index_lines=%zu file_bytes=%zu\n", m->Count(), m->GetLayerStats()[1],
              text.size());

  // "scene7" occurs in an index line but in no fact; "tool7" occurs in no index line but in each
  // fact with i % 13 == 7, which is 769 of 10000; the last query's text is in neither.
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {
      {"index path", "scene7 的问题"},
      {"fallback", "tool7 的经验"},
      {"fallback, no hit", "不存在的词"},
  };
  for (const auto& c : cases) {
    std::vector<double> t;
    size_t hits = 0;
    for (int i = 0; i < searches; ++i) {
      auto start = Clock::now();
      // Taking the size inside the timed span uses the result of every search; the count printed
      // is that of the last run.
      hits = m->Search(c.query, 3).size();
      t.push_back(micros(Clock::now() - start));
    }
    std::printf("search %-18s hits=%zu  p50=%.1f us  p99=%.1f us  (%d searches)\n", c.name, hits,
                pct(t, 0.5), pct(t, 0.99), searches);
  }

  memory::L2Store store(base + "/memory/l2_facts.md", 0);
  double total = 0, load_total = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    if (!store.Load(Context::Background())) return 1;
    auto loaded = Clock::now();
    if (!store.Save(Context::Background())) return 1;
    // Both sums start at the same instant, so the mean save time is the printed total minus the
    // load figure.
    total += micros(Clock::now() - start);
    load_total += micros(loaded - start);
  }
  std::printf("load + save of %zu facts: %.2f ms mean (load %.2f ms) over %d runs\n", store.Total(),
              total / runs / 1000.0, load_total / runs / 1000.0, runs);
  // With an error code, a failed cleanup does not throw and the exit status stays 0.
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return 0;
}
