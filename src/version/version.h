// The build's version record.
#pragma once

#include <string>

#include "common/json.h"

namespace vantrel::version {

struct Info {
  std::string Version;    // "1.1.7"
  std::string BuildTime;  // "YYYY-MM-DD HH:MM:SS", stamped at build time

  // "<version> (<build time>)".
  std::string String() const;
};

Info Get();

// {"version": ..., "buildDate": ...}, each left out when empty.
void to_json(ojson& j, const Info& info);

}  // namespace vantrel::version
