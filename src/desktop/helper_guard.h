// The web view's helper processes (WebKit's web and network processes and
// their sandbox) are started by the library, which does not tie them to the
// program's life: a program killed by SIGKILL, which it cannot see, would
// leave them running. A small guard process, forked before any thread,
// watches the program and ends those helpers once it is gone.
#pragma once

namespace vantrel::desktop {

// Starts the guard (once per process; a no-op where there is no fork or no
// /proc). Call before any thread is started.
void StartHelperGuard();

}  // namespace vantrel::desktop
