// Secrets as the web UI and the log see them.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::mask {

// "*" repeated (length - 4) times, at least 4 times, then the last 4 bytes;
// "****" for 4 bytes or fewer.
std::string APIKey(std::string_view key);
// True when the text holds "**" anywhere: what the UI sent back is a mask.
bool IsMasked(std::string_view text);

// The fixed mask of passwords and secrets.
inline constexpr const char* kFixedMask = "***";

}  // namespace vantrel::mask
