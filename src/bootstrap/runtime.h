// Whether the toolchain the set-up installs is usable: go, gopls and gofmt,
// found and asked for their versions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"

namespace vantrel::bootstrap {

struct RuntimeItem {
  std::string Name;
  bool Ready = false;
  std::string Path;
  std::string Version;
  std::string Detail;
};
void to_json(ojson& j, const RuntimeItem& item);

// Always three items: go, gopls, gofmt. Never fails.
std::vector<RuntimeItem> CheckRuntime();
// AppDir() + "/runtime", with a forward slash on every system.
std::string GetRuntimeDir();

// <AppDir>/runtime/go/bin, where the SDK's tools live.
std::string GoBinDir();
// The bin folder's go first, then the search path; "" for none.
std::string FindGoBinary();
// The bin folder's gopls first, then the search path; "" for none.
std::string GetGoplsPath();
// The search path's gofmt first, then the bin folder's; "" for none.
std::string GetGofmtPath();

// name (with the system's executable suffix) on the search path; "" for none.
std::string FindOnSearchPath(const std::string& name);
// name with the system's executable suffix ("go" -> "go.exe" on Windows).
std::string ExeName(const std::string& name);

// "go version go1.24.6 linux/amd64" -> "1.24.6 linux/amd64".
std::string CleanVersion(std::string_view text);

// How long one probe command may run (10 s; tests lower it).
void SetProbeTimeout(std::chrono::milliseconds timeout);

}  // namespace vantrel::bootstrap
