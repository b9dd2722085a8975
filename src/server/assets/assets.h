// The browser pages, compiled into the program.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::assets {

// The login and share pages: files by their path under web/ ("login.html",
// "css/style.css").
const engine::EmbeddedFS& Web();

// The application (frontend/, its tests left out, the libraries under
// "vendor/"): the desktop window's page and the server mode's chat page.
const engine::EmbeddedFS& App();

}  // namespace vantrel::server::assets
