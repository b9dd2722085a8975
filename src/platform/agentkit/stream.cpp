#include "platform/agentkit/stream.h"

namespace vantrel::platform::agentkit {

Result<ChatMessage> ConcatStream(ChatStream stream) {
  // Chunks are merged a batch at a time, so a long reply holds one merged
  // message per batch rather than every chunk.
  constexpr size_t kBatch = 256;
  std::vector<ChatMessage> batch, merged;
  batch.reserve(kBatch);
  auto fold = [&]() -> Status {
    if (batch.empty()) return Ok();
    ASSIGN_OR_RETURN(ChatMessage m, ConcatMessages(batch));
    merged.push_back(std::move(m));
    batch.clear();
    return Ok();
  };
  for (;;) {
    auto r = stream.Recv();
    if (!r) return tl::unexpected<Error>(std::move(r).error());
    if (!*r) break;
    batch.push_back(std::move(**r));
    if (batch.size() == kBatch) TRY(fold());
  }
  if (merged.empty()) return ConcatMessages(batch);
  TRY(fold());
  return ConcatMessages(merged);
}

}  // namespace vantrel::platform::agentkit
