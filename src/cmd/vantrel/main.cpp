// The backend entry point: the command line, then the backend until it is
// told to end.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/agentkit/prebuilt/language.h"
#include "platform/process/process.h"
#include "server/command_line.h"
#include "server/serve.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string program = argc > 0 ? argv[0] : "vantrel";
  auto cl = server::ParseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
  switch (cl.action) {
    case server::CommandLine::Action::Help:
      std::fputs(server::Usage(program).c_str(), stdout);
      return 0;
    case server::CommandLine::Action::Version:
      std::printf("%s\n", version::Get().String().c_str());
      return 0;
    case server::CommandLine::Action::UsageError:
      std::fprintf(stderr, "%s\n\n%s", cl.error.c_str(), server::Usage(program).c_str());
      return 2;
    case server::CommandLine::Action::Run:
      break;
  }
  // Orphans of the commands we run come back to us, so a command's whole tree
  // can be ended with it.
  platform::process::BecomeChildSubreaper();
  config::RegisterFrameworkLanguageStep(
      [] { platform::agentkit::SetLanguage(platform::agentkit::Language::Chinese); });
  if (auto st = server::Run(cl.Mode(), cl.Override()); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
