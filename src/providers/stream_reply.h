// What the providers' stream readers share about a streamed reply that is
// not what it should be: a body that is no event stream, a data line that is
// no JSON. Both read as Chinese texts with what arrived as the detail.
#pragma once

#include <string_view>

#include "common/error.h"
#include "platform/http/client.h"

namespace vantrel::providers {

// A 2xx reply to a streamed request whose body is a web page (a proxy's
// login or error page) is no stream: reading it as one would end as a cut
// answer. The error names its content type and its start; the reply is
// closed. Any other reply passes.
Status CheckStreamReply(platform::http::Response& resp);

// A data line of a stream that does not parse: its chunk is lost, so the
// answer is a fragment, retried as a cut one is (kIncompleteStream). The
// text quotes the line's start, not the parser's report.
Error BadStreamData(std::string_view data);

}  // namespace vantrel::providers
