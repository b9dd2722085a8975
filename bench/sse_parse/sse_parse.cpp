// Throughput of the SSE parser over a large recorded chat-completions stream:
// content, reasoning and tool-call deltas as a model sends them, fed in
// network-sized pieces. Reports events per second and bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/sse.h"
#include "testing/fake_openai_server.h"

namespace {

namespace wire = vantrel::testing::fake_openai;
using vantrel::platform::http::SSEEvent;
using vantrel::platform::http::SSEParser;

// The stream's bytes with the number of events the parser must report for them, which BM_SSEParse
// checks.
struct Recorded {
  std::string bytes;
  size_t events = 0;
};

// Built once, on the first call, and shared by both piece sizes.
const Recorded& recordedStream() {
  static const Recorded r = [] {
    Recorded out;
    for (int i = 0; i < 50'000; ++i) {
      vantrel::json chunk;
      // Half of the 50000 chunks are content; reasoning and tool calls make up a quarter each.
      switch (i % 4) {
        case 0: chunk = wire::ReasoningChunk("thinking about step " + std::to_string(i)); break;
        case 1: chunk = wire::ContentChunk("Here is part " + std::to_string(i) + " of the answer. "); break;
        case 2: chunk = wire::ToolCallChunk(i % 3, "", "", "{\"path\":\"src/file_" + std::to_string(i) + "\"}"); break;
        // These characters take three bytes each in UTF-8, so a piece may end inside one.
        default: chunk = wire::ContentChunk("\u4f60\u597d\uff0c\u4e16\u754c"); break;
      }
      out.bytes += wire::Event(chunk);
      ++out.events;
    }
    // A comment line yields no event, so it is not counted, while [DONE] is an ordinary event to
    // the parser. The total is 50001.
    out.bytes += ": keep-alive\r\n\r\n";
    out.bytes += "data: [DONE]\r\n\r\n";
    ++out.events;
    return out;
  }();
  return r;
}

void BM_SSEParse(benchmark::State& state) {
  const Recorded& rec = recordedStream();
  const size_t piece = static_cast<size_t>(state.range(0));
  size_t total_events = 0;
  for (auto _ : state) {
    // A new parser per iteration keeps state from carrying over.
    SSEParser parser;
    size_t seen = 0;
    auto sink = [&](SSEEvent&& ev) {
      benchmark::DoNotOptimize(ev.data.data());
      ++seen;
    };
    std::string_view all = rec.bytes;
    // substr shortens the last piece to what is left.
    for (size_t i = 0; i < all.size(); i += piece) parser.Feed(all.substr(i, piece), sink);
    parser.Finish(sink);
    // A wrong count makes the run report an error instead of a speed.
    if (seen != rec.events) state.SkipWithError("wrong number of events");
    total_events += seen;
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(total_events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.bytes.size()));
}

BENCHMARK(BM_SSEParse)->Arg(1460)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
