// Script runs through the environment tools beside the same run started
// directly: bun_run_script of a one-line script against `bun run` from the
// shell, uv_run_code "pass" against the interpreter's -c. Prints the median
// of 20 runs of each, in milliseconds.
//
//   bench_script_tools [bun]   (default: the bun of the npm test peers)
// Run it from its build folder (build/rel): the test programs are found
// relative to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/fake_uv.h"
#include "testing/temp_dir.h"
#include "tools/bun/bun.h"
#include "tools/uv/uv.h"

namespace {

using namespace vantrel;
namespace stdfs = std::filesystem;

double medianMs(const std::function<bool()>& once) {
  std::vector<double> ms;
  once();  // warm the caches
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!once()) return -1;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return (ms[9] + ms[10]) / 2;
}

bool direct(const std::vector<std::string>& argv, const std::string& dir) {
  auto out = platform::process::Run(Context::Background(), {.argv = argv, .dir = dir});
  return out && out->status.Success();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bun = argc > 1 ? argv[1] : testing::NpmBun();
  testing::TempDir tmp("bench-scripts");
  const std::string env = (tmp / "runtime").string(), work = (tmp / "workspace").string();
  auto ctx = Context::Background();

  if (!bun.empty()) {
    auto tools = tools::bun::NewBunToolsWith(env, work, bun);
    if (!tools) return std::fprintf(stderr, "%s\n", tools.error().Message().c_str()), 1;
    std::ofstream(stdfs::path(work) / "one.js") << "console.log(1)\n";
    tools::bun::RunScriptRequest req;
    req.script_content = "console.log(1)\n";
    double viaTool = medianMs([&] {
      auto r = tools->RunScript(ctx, req);
      if (!r || !r->success) {
        std::fprintf(
            stderr, "bun_run_script: %s\n",
            r ? (r->error_message + " " + r->output).c_str() : r.error().Message().c_str());
        return false;
      }
      return true;
    });
    double fromShell = medianMs([&] {
      return direct({"/bin/sh", "-c", "'" + bun + "' run one.js"}, work);
    });
    std::printf(
        "bun_run_script one line      %8.2f ms   bun run from the shell %8.2f ms   diff %+7.2f "
        "ms\n",
        viaTool, fromShell, viaTool - fromShell);
  } else {
    std::printf("bun: not found (npm ci --prefix src/testing/npm)\n");
  }

  auto uv = tools::uv::NewUVToolsWith(env, work, testing::InstallFakeUV(tmp / "bin"));
  if (!uv) return std::fprintf(stderr, "%s\n", uv.error().Message().c_str()), 1;
  if (auto init = uv->InitEnv(ctx, {}); !init.success) {
    return std::fprintf(stderr, "%s\n", init.error_message.c_str()), 1;
  }
  tools::uv::RunCodeRequest code;
  code.code = "pass";
  double viaTool = medianMs([&] { return uv->RunCode(ctx, code).success; });
  double directRun = medianMs([&] { return direct({uv->getPythonPath(), "-c", "pass"}, work); });
  std::printf(
      "uv_run_code \"pass\"           %8.2f ms   python -c pass         %8.2f ms   diff %+7.2f "
      "ms\n",
      viaTool, directRun, viaTool - directRun);
  return 0;
}
