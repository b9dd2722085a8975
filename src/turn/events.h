// What the web UI receives during a live chat: run events turned into plain
// JSON objects, the notices of the chat handlers, and the short texts that
// describe interrupts and the user's answers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/message.h"
#include "qlevent/event.h"
#include "tools/ask/ask.h"

namespace vantrel::turn {

namespace ak = platform::agentkit;

// A run event as a key-sorted JSON object (the UI reads these keys).
json convertEventToMap(const qlevent::Event& ev);
// A notice of the chat handlers: {"type", "session_id"}, its own keys added.
json turnNotice(std::string_view type, const std::string& session_id);
bool isConnectionClosed(const Context& ctx, const Error& err);

std::optional<tools::ask::AskInfo> extractAskInfo(const std::vector<ak::InterruptPoint>& points);
std::string extractInterruptMessage(const std::vector<ak::InterruptPoint>& points);
std::string approvalDecisionText(const std::map<std::string, ak::AnyValue>& answers);
std::string askResponseText(const std::map<std::string, ak::AnyValue>& answers);

}  // namespace vantrel::turn
