// The desktop program: the window over the local backend (on
// 127.0.0.1:8215, or the address of --addr HOST:PORT).
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/desktop.h"
#include "platform/agentkit/prebuilt/language.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  // Orphans of the commands we run come back to us, so a command's whole tree
  // can be ended with it.
  platform::process::BecomeChildSubreaper();
  config::RegisterFrameworkLanguageStep(
      [] { platform::agentkit::SetLanguage(platform::agentkit::Language::Chinese); });
  return desktop::RunDesktop(std::vector<std::string>(argv + (argc > 0), argv + argc));
}
