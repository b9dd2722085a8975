// A schema pull of a Base of many tables against the same number of bare
// runs of lark-cli: what the pull adds to its children (decoding, building
// the schema, saving it with its diagram and index row). Both sides run the
// fake lark-cli with the same replies; the figures are wall times and their
// ratio.
//
//   bench_template_pull [tables=200] [fields=50] [rounds=3]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/appdir.h"
#include "common/json.h"
#include "platform/process/process.h"
#include "template/connector.h"
#include "template/engine.h"
#include "template/graph.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::json;

namespace {

const std::string kBase = "bench-base-token";

// Builds one scripted reply. The data is dumped to a string here and dumped again as part of the
// scenario file, so it is JSON text inside JSON. The caller adds the argv that the reply belongs
// to.
json envelope(json data) {
  return {{"stdout", json{{"ok", true}, {"code", 0}, {"msg", ""}, {"data", data}}.dump()}};
}

// Writes one reply per expected command line and returns those command lines in the same order:
// the table list first, then one field list per table. With 200 tables that makes 201 calls, and
// main replays exactly these as the plain runs.
std::vector<std::vector<std::string>> writeScenario(const stdfs::path& bin_dir, int tables,
                                                    int fields) {
  std::vector<std::vector<std::string>> calls;
  json replies = json::array();
  json list = json::array();
  for (int t = 0; t < tables; ++t) {
    list.push_back({{"id", "tbl" + std::to_string(t)}, {"name", "Table " + std::to_string(t)}});
  }
  calls.push_back({"base", "+table-list", "--base-token", kBase});
  replies.push_back(envelope({{"tables", list}, {"total", tables}}));
  replies.back()["argv"] = calls.back();
  // Numbers and names are mixed on purpose of the json element type. The index is f % 10, so the
  // array must keep at least ten entries; 50 fields use each entry five times.
  const json types[] = {1, 2, 3, "multiSelect", 5, 7, 11, 17, 20, "percent"};
  for (int t = 0; t < tables; ++t) {
    json fs = json::array();
    for (int f = 0; f < fields; ++f) {
      json field = {{"id", "fld" + std::to_string(f)},
                    {"name", "Field " + std::to_string(f)},
                    {"type", types[f % 10]}};
      // Index 2 is the entry with type 3, the one kind of field here that carries an options list.
      if (f % 10 == 2)
        field["options"] = {{{"id", "o1"}, {"name", "A"}}, {{"id", "o2"}, {"name", "B"}}};
      // Field 0 of every table but the first is turned into a link to the table before it, so tbl2
      // points to tbl1 and tbl1 to tbl0. Table 0 has no predecessor and keeps its plain type.
      if (f == 0 && t > 0) {
        field["type"] = 18;
        field["link_table"] = "tbl" + std::to_string(t - 1);
      }
      fs.push_back(field);
    }
    calls.push_back(
        {"base", "+field-list", "--base-token", kBase, "--table-id", "tbl" + std::to_string(t)});
    replies.push_back(envelope({{"fields", fs}, {"total", fields}}));
    replies.back()["argv"] = calls.back();
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child process can look for it.
  std::ofstream(bin_dir / "lark-cli.scenario.json") << json{{"replies", replies}}.dump();
  return calls;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int tables = argc > 1 ? std::atoi(argv[1]) : 200;
  int fields = argc > 2 ? std::atoi(argv[2]) : 50;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vantrel-bench-pull-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const stdfs::path dir = tmpl;
  setenv("VANTREL_APP_DIR", dir.c_str(), 1);
  vantrel::ResetAppDirForTest();
  const stdfs::path bin_dir = dir / "runtime" / "bin";
  stdfs::create_directories(bin_dir);
  const stdfs::path bin = bin_dir / "lark-cli";
  stdfs::copy_file(VANTREL_FAKE_CLI, bin);
  stdfs::permissions(bin, stdfs::perms::owner_all);
  auto calls = writeScenario(bin_dir, tables, fields);
  auto engine = vantrel::tmpl::NewEngine((dir / "templates").string());

  // Each figure is the minimum over the rounds, and 1e9 seconds is just a start value that a real
  // time will undercut.
  double best_pull = 1e9, best_plain = 1e9, best_bare = 1e9;
  size_t got_tables = 0, got_fields = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto s = vantrel::tmpl::PullSchema({}, engine.get(), kBase, "bench", "lark");
    best_pull = std::min(best_pull, seconds(Clock::now() - t0));
    if (!s) {
      std::fprintf(stderr, "pull failed: %s\n", s.error().Message().c_str());
      return 1;
    }
    got_tables = s->Tables.size();
    // Reset in each round, so the printed count is that of the last pull and not a sum: 200 tables
    // of 50 fields give 10000 if all are kept.
    got_fields = 0;
    for (const auto& t : s->Tables) got_fields += t.Fields.size();

    // The same pull without storing: the children and the decoding alone.
    t0 = Clock::now();
    if (!vantrel::tmpl::PullSchema({}, nullptr, kBase, "bench", "lark")) return 1;
    best_bare = std::min(best_bare, seconds(Clock::now() - t0));

    t0 = Clock::now();
    // Runs the same commands one after another and captures their output without decoding it. A
    // child that could not be run and one that exited with an error both end the benchmark, since
    // a failed run would make the baseline meaningless.
    for (const auto& args : calls) {
      vantrel::platform::process::Options o;
      o.argv = {bin.string()};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      auto out = vantrel::platform::process::Run({}, std::move(o));
      if (!out || !out->status.Success()) {
        std::fprintf(stderr, "plain run failed\n");
        return 1;
      }
    }
    best_plain = std::min(best_plain, seconds(Clock::now() - t0));
    // Cleared after every round so that nothing gathered in it carries over into the next one.
    // Removing a file that does not exist is not an error.
    stdfs::remove(bin_dir / "lark-cli.calls.jsonl");
  }
  // The storing steps alone, over the last pulled schema.
  auto last = engine->Schemas->Load({}, "bench");
  // "bench" is the name the pulls above were given, so this reads back what the last stored pull
  // left behind.
  if (!last) return 1;
  auto t1 = Clock::now();
  // These three step times are averages over the rounds, unlike the best-of figures above.
  for (int r = 0; r < rounds; ++r) (void)engine->Schemas->Load({}, "bench");
  double load = seconds(Clock::now() - t1) / rounds;
  t1 = Clock::now();
  for (int r = 0; r < rounds; ++r) (void)engine->Schemas->Save({}, *last);
  double save = seconds(Clock::now() - t1) / rounds;
  t1 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    (void)vantrel::tmpl::WriteMermaidFile(engine->Schemas->GetSchemasDir(), *last);
  }
  double mermaid = seconds(Clock::now() - t1) / rounds;
  std::printf("template_pull: %d tables x %d fields (%zu tables, %zu fields kept), best of %d\n",
              tables, fields, got_tables, got_fields, rounds);
  std::printf("  pull              %8.3f s\n", best_pull);
  std::printf("  pull, not stored  %8.3f s\n", best_bare);
  std::printf("  %zu plain runs     %8.3f s\n", calls.size(), best_plain);
  std::printf("  schema load %.3f s, save %.3f s, diagram %.3f s\n", load, save, mermaid);
  // The two bests may come from different rounds. A pull of 2.6 s against plain runs of 2.0 s
  // prints 1.300.
  std::printf("  ratio pull/plain  %8.3f  (target <= 1.3)\n", best_pull / best_plain);
  stdfs::remove_all(dir);
  return 0;
}
