/*
 * Masks keys for display and recognises a mask by two stars in a row.
 */
#include "common/mask.h"

#include <algorithm>

namespace vantrel::mask {

std::string APIKey(std::string_view key) {
  if (key.size() <= 4) return "****";
  // A 6-byte key gets 4 stars, not 2.
  size_t stars = std::max<size_t>(key.size() - 4, 4);
  return std::string(stars, '*') + std::string(key.substr(key.size() - 4));
}

bool IsMasked(std::string_view text) { return text.find("**") != std::string_view::npos; }

}  // namespace vantrel::mask
