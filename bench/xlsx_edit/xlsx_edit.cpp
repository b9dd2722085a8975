// Editing a large workbook: removing 1,000 rows at row 2 of a 100,000 x 20
// sheet that openpyxl writes, through the row-removal tool against openpyxl's
// delete_rows and save, each in a fresh process (wall time and peak RSS); and
// one batch call writing 10,000 cells against one single-cell call, on that
// large sheet and on a new workbook.
//
//   bench_xlsx_edit [rows=100000]
//   bench_xlsx_edit --remove <file.xlsx>     (a measured child)
//   bench_xlsx_edit --cells <dir>            (a measured child)
//   bench_xlsx_edit --big-cells <file.xlsx>  (a measured child)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/process/process.h"
#include "tools/excel/excel.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::Context;
using vantrel::tools::excel::ExcelTools;

namespace {

struct Ran {
  bool ok = false;
  std::string out;
};

Ran run(std::vector<std::string> argv) {
  vantrel::platform::process::Options opts;
  opts.argv = std::move(argv);
  auto r = vantrel::platform::process::Run(Context::Background(), std::move(opts));
  Ran out;
  if (!r) return out;
  out.ok = r->status.Success();
  out.out = r->stdout_text;
  if (!out.ok) std::fprintf(stderr, "%s", r->stderr_text.c_str());
  return out;
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int removeChild(const std::string& file) {
  auto tools = ExcelTools::NewExcelTools(stdfs::path(file).parent_path().string());
  if (!tools) return 1;
  auto t0 = Clock::now();
  auto r = tools->RemoveRow(Context::Background(), {file, "Data", 2, 1000});
  const double s = since(t0);
  if (!r->error_message.empty()) {
    std::fprintf(stderr, "%s\n", r->error_message.c_str());
    return 1;
  }
  std::printf("%.3f %ld\n", s, peakKiB());
  return 0;
}

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Median {
  double wall = -1, cpu = -1;
};

// The wall and processor times of calls, and their medians. Processor time
// leaves out waiting for the disk, which on a shared machine can swamp a
// short call.
struct Samples {
  std::vector<double> walls, cpus;
  template <class Call>
  bool take(Call& call, const std::string& file) {
    auto t0 = Clock::now();
    const double c0 = cpuNow();
    if (!call(file)) return false;
    cpus.push_back(cpuNow() - c0);
    walls.push_back(since(t0));
    return true;
  }
  Median median() {
    if (walls.empty()) return {};
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
  }
};

// The medians of `runs` calls, each on the file `prepare(i)` gives.
template <class Prepare, class Call>
Median median(int runs, Prepare prepare, Call call) {
  Samples s;
  for (int i = 0; i < runs; ++i) {
    if (!s.take(call, prepare(i))) return {};
  }
  return s.median();
}

// The same for two kinds of call taken in turn, so that a change in the
// machine's speed while they run (other work, a busy disk) weighs on both.
template <class Prepare, class CallA, class CallB>
std::pair<Median, Median> medians(int runs, Prepare prepare, CallA a, CallB b) {
  Samples sa, sb;
  for (int i = 0; i < runs; ++i) {
    if (!sa.take(a, prepare(2 * i)) || !sb.take(b, prepare(2 * i + 1))) return {};
  }
  return {sa.median(), sb.median()};
}

// 10,000 cells: rows 1 to 500 of columns A to T, numbers and texts in turn.
std::vector<vantrel::tools::excel::CellValueItem> tenThousandCells() {
  using vantrel::json;
  std::vector<vantrel::tools::excel::CellValueItem> items;
  for (int r = 1; r <= 500; ++r) {
    for (int c = 0; c < 20; ++c) {
      items.push_back({std::string(1, static_cast<char>('A' + c)) + std::to_string(r),
                       c % 2 ? json("text " + std::to_string(r)) : json(r * 1.5 + c)});
    }
  }
  return items;
}

// One cell and then 10,000 cells set on copies of the large sheet: each call
// reads and writes the whole 2,000,000-cell sheet once.
int bigCellsChild(const std::string& file) {
  const stdfs::path dir = stdfs::path(file).parent_path();
  auto tools = ExcelTools::NewExcelTools(dir.string());
  if (!tools) return 1;
  const auto items = tenThousandCells();
  // Each call on a fresh copy of the large sheet.
  auto copy = [&](int i) {
    const std::string work = (dir / ("edit" + std::to_string(i) + ".xlsx")).string();
    stdfs::copy_file(file, work, stdfs::copy_options::overwrite_existing);
    return work;
  };
  const Median one = median(3, copy, [&](const std::string& f) {
    return tools->SetCellValue(Context::Background(), {f, "Data", "B7", vantrel::json(42)})
        ->error_message.empty();
  });
  // The request is made before the clock starts: copying 10,000 items is
  // the caller's cost, not the call's.
  vantrel::tools::excel::BatchSetCellValuesRequest req{"", "Data", items};
  const Median batch = median(3, copy, [&](const std::string& f) {
    req.path = f;
    auto r = tools->BatchSetCellValues(Context::Background(), req);
    return r->error_message.empty() && r->failed.empty();
  });
  if (one.wall < 0 || batch.wall < 0) return 1;
  std::printf("%.6f %.6f %zu %.6f %.6f\n", one.wall, batch.wall, items.size(), one.cpu, batch.cpu);
  return 0;
}

int cellsChild(const std::string& dir) {
  auto tools = ExcelTools::NewExcelTools(dir);
  if (!tools) return 1;
  using vantrel::json;
  const auto items = tenThousandCells();
  // Each call on a new small workbook.
  auto fresh = [&](int i) {
    const std::string file = dir + "/cells" + std::to_string(i) + ".xlsx";
    tools->CreateWorkbook(Context::Background(), {file});
    return file;
  };
  vantrel::tools::excel::BatchSetCellValuesRequest req{"", "Sheet1", items};
  const auto [one, batch] = medians(
      31, fresh,
      [&](const std::string& f) {
        return tools->SetCellValue(Context::Background(), {f, "Sheet1", "B7", json(42)})
            ->error_message.empty();
      },
      [&](const std::string& f) {
        req.path = f;
        auto r = tools->BatchSetCellValues(Context::Background(), req);
        return r->error_message.empty() && r->failed.empty();
      });
  if (one.wall < 0 || batch.wall < 0) return 1;
  std::printf("%.6f %.6f %zu %.6f %.6f\n", one.wall, batch.wall, items.size(), one.cpu, batch.cpu);
  return 0;
}

const char* kMake = R"(
import openpyxl, sys
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet('Data')
for i in range(int(sys.argv[2])):
    ws.append([i, i * 1.25, 'name %d' % (i % 5000), 'note %d' % (i * 7919 % 100003)] +
              [i * k for k in range(16)])
wb.save(sys.argv[1])
)";

const char* kOpenpyxl = R"(
import openpyxl, sys, time, resource
t0 = time.monotonic()
wb = openpyxl.load_workbook(sys.argv[1])
wb['Data'].delete_rows(2, 1000)
wb.save(sys.argv[1])
print('%.3f %d' % (time.monotonic() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--remove") return removeChild(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--cells") return cellsChild(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--big-cells") return bigCellsChild(argv[2]);
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const stdfs::path dir = stdfs::temp_directory_path() / "bench_xlsx_edit";
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const stdfs::path file = dir / "big.xlsx", copy = dir / "theirs.xlsx";
  auto t0 = Clock::now();
  if (!run({"/usr/bin/python3", "-c", kMake, file.string(), std::to_string(rows)}).ok) return 1;
  const double fileMb = static_cast<double>(stdfs::file_size(file)) / 1e6;
  std::printf("workbook: %ld x 20 cells, %.1f MB, written by openpyxl in %.1f s\n", rows, fileMb,
              since(t0));
  stdfs::copy_file(file, copy);
  const stdfs::path pristine = dir / "big-cells" / "big.xlsx";
  stdfs::create_directories(pristine.parent_path());
  stdfs::copy_file(file, pristine);

  Ran ours = run({"/proc/self/exe", "--remove", file.string()});
  Ran theirs = run({"/usr/bin/python3", "-c", kOpenpyxl, copy.string()});
  if (!ours.ok || !theirs.ok) return 1;
  double oursS = 0, theirsS = 0;
  long oursKiB = 0, theirsKiB = 0;
  std::sscanf(ours.out.c_str(), "%lf %ld", &oursS, &oursKiB);
  std::sscanf(theirs.out.c_str(), "%lf %ld", &theirsS, &theirsKiB);
  std::printf("remove 1000 rows at row 2, open to saved:\n");
  std::printf("  ours:     %.2f s, peak RSS %.1f MB\n", oursS, oursKiB / 1024.0);
  std::printf("  openpyxl: %.2f s, peak RSS %.1f MB\n", theirsS, theirsKiB / 1024.0);
  std::printf("  speed ratio (openpyxl time / ours): %.1fx  (target >= 3x)\n", theirsS / oursS);
  std::printf("  peak RSS / file size: ours %.2fx  (target <= 5x)\n",
              oursKiB / 1024.0 * 1.048576 / fileMb);

  Ran cells = run({"/proc/self/exe", "--cells", (dir / "cells").string()});
  if (!cells.ok) return 1;
  auto report = [](const char* what, const Ran& ran) {
    double one = 0, batch = 0, oneCpu = 0, batchCpu = 0;
    size_t n = 0;
    std::sscanf(ran.out.c_str(), "%lf %lf %zu %lf %lf", &one, &batch, &n, &oneCpu, &batchCpu);
    std::printf("cells on %s, median call (wall, processor):\n", what);
    std::printf("  one excel_set_cell_value:            %.2f ms, %.2f ms\n", one * 1e3,
                oneCpu * 1e3);
    std::printf("  excel_batch_set_cell_values of %zu: %.2f ms, %.2f ms\n", n, batch * 1e3,
                batchCpu * 1e3);
    std::printf("  batch / single: %.2fx, processor %.2fx  (target <= 3x)\n", batch / one,
                batchCpu / oneCpu);
  };
  Ran big = run({"/proc/self/exe", "--big-cells", pristine.string()});
  if (!big.ok) return 1;
  report("the large sheet", big);
  report("a new workbook", cells);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
