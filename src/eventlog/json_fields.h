// Field readers shared by the history and session-file decoders: an absent
// or null field leaves the target unchanged; a present value of another kind
// is an error naming the field.
#pragma once

#include <fmt/format.h>

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::eventlog::detail {

inline Status DecodeText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("field {} is not a string", key));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace vantrel::eventlog::detail
