// A quick decoder for history lines of the shape this program writes, which
// spares building a JSON tree per line. It takes a line only when it fully
// understands it: known fields, each at most once, with values of the
// expected kinds, strings that are valid UTF-8 and escapes that are sound.
// Anything else (unknown fields, bad values, a record cut off) is left to
// the general decoder, so results and errors stay exactly the general ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "eventlog/recorder.h"

namespace vantrel::eventlog::detail {

struct HistoryRecord {
  std::string message_id;
  AgentMessage head;  // message fields and contents; no events
  Time end_time;
  MessageEvent item;
};

// Decodes the record at the front of data into out and returns its length,
// or returns 0 when the general decoder has to decide.
size_t DecodeUsualRecord(std::string_view data, HistoryRecord& out);

// LoadMessagesJSONL with the general decoder alone; tests hold the two to
// the same results.
Result<std::vector<AgentMessage>> LoadMessagesJSONLGeneral(std::string_view data,
                                                           bool* dropped_tail = nullptr);

}  // namespace vantrel::eventlog::detail
