// The browser UI of the server mode (web/ in the source tree), compiled into
// the program.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::assets {

// Files by their path under web/ ("login.html", "css/style.css").
const engine::EmbeddedFS& Web();

}  // namespace vantrel::server::assets
