// Turns the run events of one unattended run into a readable Markdown
// transcript: agent headers, text, tool calls, short result renderings,
// hand-overs and errors.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "qlevent/event.h"

namespace vantrel::eventview {

// The event sink (always succeeds) and the result function over one shared
// state. Pass the sink as the run's event callback and read the result once
// the run has returned. Both may be called from any thread.
std::pair<qlevent::EventCallback, std::function<std::string()>> NewMarkdownCollector();

}  // namespace vantrel::eventview
