// Secrets as the web UI and the log see them (the names the routes use; the
// rule itself lives in common/mask.h, below the template and wiki code).
#pragma once

#include <string>
#include <string_view>

#include "common/mask.h"

namespace vantrel::server::api {

inline std::string maskAPIKey(std::string_view key) { return mask::APIKey(key); }
inline bool isMasked(std::string_view text) { return mask::IsMasked(text); }

using mask::kFixedMask;

}  // namespace vantrel::server::api
