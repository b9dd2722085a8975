#include "platform/agentkit/stream.h"

namespace vantrel::platform::agentkit {

Result<ChatMessage> ConcatStream(ChatStream stream) {
  std::vector<ChatMessage> chunks;
  for (;;) {
    auto r = stream.Recv();
    if (!r) return tl::unexpected<Error>(std::move(r).error());
    if (!*r) break;
    chunks.push_back(std::move(**r));
  }
  return ConcatMessages(chunks);
}

}  // namespace vantrel::platform::agentkit
