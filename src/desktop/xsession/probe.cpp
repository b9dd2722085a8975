// The desktop program with one more page script, given by the window tests
// in VANTREL_DESKTOP_PROBE_SCRIPT: a test's way into the page without a hook
// in the program itself.
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/desktop.h"
#include "platform/agentkit/prebuilt/language.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  config::RegisterFrameworkLanguageStep(
      [] { platform::agentkit::SetLanguage(platform::agentkit::Language::Chinese); });
  desktop::DesktopOptions o;
  if (const char* s = ::getenv("VANTREL_DESKTOP_PROBE_SCRIPT")) o.extra_page_script = s;
  return desktop::RunDesktop(std::vector<std::string>(argv + (argc > 0), argv + argc), o);
}
