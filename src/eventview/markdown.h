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
// The same; `reply_mark` is set to what takes a streamed reply back out of the
// transcript when the model is asked for it again: called before the reply's
// first event, it returns what undoes the reply's text (a run's retried-reply
// mark, engine::WithRetriedReplyMark).
std::pair<qlevent::EventCallback, std::function<std::string()>> NewMarkdownCollector(
    std::function<std::function<void()>(const qlevent::Event& like)>* reply_mark);

}  // namespace vantrel::eventview
