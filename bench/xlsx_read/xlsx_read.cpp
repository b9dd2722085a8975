// Reading every row of a large workbook: ours (the workbook layer's
// streaming sheet reader, every cell's formatted text) against openpyxl's
// read-only mode on the same file, which openpyxl writes in write-only mode.
// Each reader runs in a fresh process; the figures are wall time and peak
// RSS, printed with their ratios.
//
//   bench_xlsx_read [megabytes=50]
//   bench_xlsx_read --read <file.xlsx>   (the measured child)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/ooxml/workbook.h"
#include "platform/process/process.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ok stays false unless the child was started and exited successfully, so callers test it before
// parsing out.
struct Ran {
  bool ok = false;
  std::string out;
};

// Runs a command and keeps its standard output. A command that could not be run returns the
// default Ran with nothing printed; one that ran and failed has its error text passed on to
// stderr.
Ran run(std::vector<std::string> argv) {
  vantrel::platform::process::Options opts;
  opts.argv = std::move(argv);
  auto r = vantrel::platform::process::Run(vantrel::Context::Background(), std::move(opts));
  Ran out;
  if (!r) return out;
  out.ok = r->status.Success();
  out.out = r->stdout_text;
  if (!out.ok) std::fprintf(stderr, "%s", r->stderr_text.c_str());
  return out;
}

// The kernel's high-water mark of this process's resident memory, in KiB. The offset 6 is the
// length of "VmHWM:"; atol skips the blanks after it and stops at the unit. Without such a line
// the result is -1.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int readChild(const std::string& file) {
  // Opening the workbook is timed too, as load_workbook is in the openpyxl script.
  auto t0 = Clock::now();
  auto wb = vantrel::platform::ooxml::Workbook::Open(file);
  if (!wb) {
    std::fprintf(stderr, "open: %s\n", wb.error().Message().c_str());
    return 1;
  }
  long cells = 0, rows = 0, lastRow = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < (*wb)->SheetList().size(); ++i) {
    auto st = (*wb)->ScanSheetAt(static_cast<int>(i), [&](int row, int, const std::string& t) {
      ++cells;
      bytes += t.size();
      // A row is counted when its number differs from the previous cell's, so the cells of one row
      // must arrive together: twenty cells of one row add 1.
      if (row != lastRow) ++rows, lastRow = row;
      return true;
    });
    if (!st) {
      std::fprintf(stderr, "read: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // main's sscanf reads these fields in this order: seconds, peak KiB, rows, cells, text bytes.
  // Change both together.
  std::printf("%.3f %ld %ld %ld %zu\n", s, peakKiB(), rows, cells, bytes);
  return 0;
}

// A trial file of 20,000 rows gives the bytes per row, then the same path is overwritten with the
// number of rows that should reach the target. If the trial takes 2 MB, a row costs 100 bytes, and
// a 50 MB target asks for 500,000 rows.
const char* kMake = R"(
import openpyxl, sys, os, datetime
target = float(sys.argv[2]) * 1e6
# Twenty cells a row, a sheet at most 500000 rows (a sheet holds 1048576).
def write(path, n):
    wb = openpyxl.Workbook(write_only=True)
    d = datetime.date(2024, 1, 1)
    ws = None
    for i in range(n):
        if i % 500000 == 0:
            ws = wb.create_sheet('Data%d' % (i // 500000 + 1))
        ws.append([i, i * 1.25, 'name %d' % (i % 5000), 'note %d' % (i * 7919 % 100003), d,
                   i % 3 == 0] + [i * k for k in range(14)])
    wb.save(path)
write(sys.argv[1], 20000)
per_row = os.path.getsize(sys.argv[1]) / 20000
write(sys.argv[1], int(target / per_row))
)";

// The import comes before the clock starts, so it adds to the peak memory but not to the time.
// Empty cells are left out of the count.
const char* kOpenpyxl = R"(
import openpyxl, sys, time, resource
t0 = time.monotonic()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
rows = cells = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        rows += 1
        cells += sum(1 for v in row if v is not None)
wb.close()
print('%.3f %d %d %d' % (time.monotonic() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, rows, cells))
)";

}  // namespace

int main(int argc, char** argv) {
  // The child leaves here, before any folder is made, so it never removes the parent's workbook.
  if (argc == 3 && std::string(argv[1]) == "--read") return readChild(argv[2]);
  const double mb = argc > 1 ? std::atof(argv[1]) : 50;
  // Under TMPDIR, one folder per run: two runs side by side never share or
  // remove each other's workbook.
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("bench_xlsx_read_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  // The destructor clears the folder on the early error returns as well. The error_code overload
  // reports a failed removal there instead of throwing from the destructor.
  struct RemoveAtEnd {
    stdfs::path dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } remove_at_end{dir};
  const stdfs::path file = dir / "big.xlsx";
  auto t0 = Clock::now();
  if (!run({"/usr/bin/python3", "-c", kMake, file.string(), std::to_string(mb)}).ok) return 1;
  double makeS = std::chrono::duration<double>(Clock::now() - t0).count();
  const double fileMb = static_cast<double>(stdfs::file_size(file)) / 1e6;
  std::printf("workbook: %.1f MB written by openpyxl (write-only) in %.1f s\n", fileMb, makeS);

  // Starting this same binary afresh keeps the parent's memory out of the child's peak. The two
  // readers run one after the other, so they don't compete.
  Ran ours = run({"/proc/self/exe", "--read", file.string()});
  Ran theirs = run({"/usr/bin/python3", "-c", kOpenpyxl, file.string()});
  if (!ours.ok || !theirs.ok) return 1;
  double oursS = 0, theirsS = 0;
  long oursKiB = 0, theirsKiB = 0, oursRows = 0, oursCells = 0, theirsRows = 0, theirsCells = 0;
  size_t textBytes = 0;
  std::sscanf(ours.out.c_str(), "%lf %ld %ld %ld %zu", &oursS, &oursKiB, &oursRows, &oursCells,
              &textBytes);
  std::sscanf(theirs.out.c_str(), "%lf %ld %ld %ld", &theirsS, &theirsKiB, &theirsRows,
              &theirsCells);
  std::printf("ours:     %.2f s, peak RSS %.1f MB, %ld rows, %ld cells\n", oursS, oursKiB / 1024.0,
              oursRows, oursCells);
  std::printf("openpyxl: %.2f s, peak RSS %.1f MB, %ld rows, %ld cells\n", theirsS,
              theirsKiB / 1024.0, theirsRows, theirsCells);
  std::printf("speed ratio (openpyxl time / ours): %.1fx  (target >= 5x)\n", theirsS / oursS);
  // KiB / 1024 gives MiB, and 1.048576 turns that into the decimal MB of fileMb: 102,400 KiB is
  // 104.9 MB, or 2.10x a 50 MB file.
  std::printf("peak RSS / file size: ours %.2fx, openpyxl %.2fx  (target <= 5x)\n",
              oursKiB / 1024.0 * 1.048576 / fileMb, theirsKiB / 1024.0 * 1.048576 / fileMb);
  return 0;
}
