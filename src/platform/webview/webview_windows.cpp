// The Windows form is kept small on purpose: it is compiled only on Windows,
// never on the machines that build and test this project, so it offers no
// window yet and says so instead of pretending.
#include "platform/webview/webview.h"

namespace vantrel::platform::webview {

Result<std::unique_ptr<App>> NewApp(AppOptions) {
  return Fail("the desktop window is not available on Windows in this build");
}

}  // namespace vantrel::platform::webview
