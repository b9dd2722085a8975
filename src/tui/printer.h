// The console printer: turns the events of agent runs into text on standard
// output. Streamed answers show as a live preview and then as rendered
// Markdown, reasoning as a wrapped grey block, tool calls and team members in
// the live panels (on a terminal) or as plain blocks at their results, and
// everything else as short coloured blocks. While members run, the other
// events are held back and replayed once the members end.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "qlevent/event.h"
#include "tui/preview.h"

namespace vantrel::tui {

using PrintFunc = std::function<void(const qlevent::Event&)>;
using FlushFunc = std::function<void()>;

// A printer of its own over out (standard output for unset members): the
// print operation, handed events one at a time, and the flush at the end of
// a run. Not for concurrent use.
std::pair<PrintFunc, FlushFunc> NewPrintEvent(PreviewOutput out = {});

// The process-wide printer over standard output, made on first use.
void PrintEvent(const qlevent::Event& ev);
void FlushPrint();

// Events held at most while members run; past either bound the hold ends as
// at a flush.
inline constexpr size_t kMaxHeldEvents = 10000;
inline constexpr size_t kMaxHeldBytes = size_t{64} << 20;

}  // namespace vantrel::tui
