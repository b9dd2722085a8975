// The desktop page (frontend/ in the source tree, its tests left out),
// compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace vantrel::desktop::assets {

struct File {
  std::string_view name;  // path under frontend/, "js/main.js"
  std::span<const unsigned char> data;
};

std::span<const File> Frontend();

}  // namespace vantrel::desktop::assets
