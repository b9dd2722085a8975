// The runtimes behind the script tools: bun (JavaScript) and uv (Python),
// each a pinned release checked against a published digest and put in the
// program's own bin folder (<AppDir>/runtime/bin); no install script runs
// and no tool updates itself. Their mirror settings go to files in the
// runtime folder that only our own children read.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "bootstrap/bootstrap.h"

namespace vantrel::bootstrap {

inline constexpr const char* kBunVersion = "1.4.4";
inline constexpr const char* kUVVersion = "0.9.5";

// Settings (the environment), each with its default:
//   VANTREL_NPM_REGISTRY   where bun's npm package is fetched
//   (uv comes from the code host through the download proxy, see cli_tools.h)
std::string NpmRegistry();

// bun's platform package on this host ("" where none is vouched for) and its
// tarball's URL on the registry.
std::string BunPackageName();
std::string BunPackageURL();
// uv's release asset on this host, its URL through the download proxy and
// the release's path on the code host.
std::string UVAssetName();
std::string UVAssetURL();
std::string UVReleasePath();

// Built-in SHA-512 integrity texts ("sha512-<base64>") of bun's packages by
// "<package>@<version>". Tests: a table of their own (nullopt: built-in).
void SetBunIntegrityForTest(std::optional<std::map<std::string, std::string>> table);

// The version inside a tool's "--version" text: the first word that starts
// with a digit ("uv 0.9.5 (abc)" -> "0.9.5"); "" when none.
std::string VersionWord(const std::string& text);
// a < b comparing dotted numbers (missing parts are 0; other text stops).
bool VersionLess(const std::string& a, const std::string& b);

// The runtime folder's settings files our children are pointed at.
std::string BunConfigPath();  // <runtime>/bunfig.toml
std::string UVConfigPath();   // <runtime>/uv.toml

class BunInitializer : public Initializer, public MirrorConfigurer {
 public:
  std::string Name() const override { return "bun"; }
  Status Run() override;
  void ConfigureMirror(bool mirror) override;
  Status install();
  Status upgrade(const std::string& current);
};

class UVInitializer : public Initializer, public MirrorConfigurer {
 public:
  std::string Name() const override { return "uv"; }
  Status Run() override;
  void ConfigureMirror(bool mirror) override;
  Status install();
  Status upgrade(const std::string& current);
};

}  // namespace vantrel::bootstrap
