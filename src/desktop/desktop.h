// The desktop program: the single-instance guard, the shell with its bound
// services, the backend in a task of this process (run again in place after
// a restart request), the wait for it, and the main or the error window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.h"

namespace vantrel::desktop {

inline constexpr const char* kAppName = "Molvane";
inline constexpr const char* kAppDescription = "AI 智能工具构建平台";
inline constexpr const char* kUniqueID = "com.orvik.molvane";

// The embedded page's files at vantrel://app/<path>; "" is index.html.
std::optional<platform::webview::Asset> FrontendAsset(std::string_view path);

struct DesktopOptions {
  // Appended to the main window's page script (the window tests' probe).
  std::string extra_page_script;
};

// The whole life of the desktop program; returns its exit status.
int RunDesktop(const std::vector<std::string>& args, const DesktopOptions& options = {});

}  // namespace vantrel::desktop
