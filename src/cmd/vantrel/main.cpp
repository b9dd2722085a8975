// The backend entry point: the configuration, then the backend on
// 127.0.0.1:8215 until it is told to end.
#include <cstdio>

#include "config/config.h"
#include "platform/agentkit/prebuilt/language.h"
#include "server/serve.h"

int main() {
  using namespace vantrel;
  config::RegisterFrameworkLanguageStep(
      [] { platform::agentkit::SetLanguage(platform::agentkit::Language::Chinese); });
  if (auto st = config::Init(); !st) {
    std::fprintf(stderr, "初始化配置失败: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto st = server::RunServe(server::AddrOverride{"127.0.0.1", server::kDefaultPort});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
