// Outside command-line tools in the program's own bin folder
// (<AppDir>/runtime/bin): lark-cli from its latest release, AutoCLI from a
// fixed one, and ntn, which is only looked for.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "bootstrap/bootstrap.h"

namespace vantrel::bootstrap {

inline constexpr const char* kLarkFallbackTag = "v1.0.55";
inline constexpr const char* kAutocliTag = "v0.3.8";
// The file each release publishes its assets' SHA-256 digests in
// ("<hex>  <asset>" lines).
inline constexpr const char* kReleaseChecksumFile = "checksums.txt";

// Settings (the environment), each with its default:
//   VANTREL_DOWNLOAD_PROXY    the download proxy: <proxy>/<full asset URL>
//   VANTREL_CODE_HOST         where the tools are published (https)
//   VANTREL_CODE_HOST_API     that host's API
//   VANTREL_AUTOCLI_OWNER     AutoCLI's owner there
std::string CodeHost();
std::string DownloadProxy();

// The digest of a release asset: the built-in entry, else the release's own
// checksum file (CodeHost() + release_path + "/" + checksum_file, "<hex>
// <asset>" lines), read from the code host itself over HTTPS, never through
// the download proxy that serves the archive. Neither: "missing SHA256
// checksum for <asset>".
Result<std::string> ReleaseDigest(const std::string& release_path, const std::string& asset,
                                  const std::string& checksum_file);
// Downloads url, checks it against ReleaseDigest and writes the archive's
// one executable exe to target; the archive never stays.
Status InstallReleaseExecutable(const std::string& exe, const std::string& url,
                                const std::string& release_path, const std::string& asset,
                                const std::string& checksum_file, const std::string& target);

// "lark-cli-<version>-<os>-<arch>.<tar.gz|zip>" for tag (one leading "v"
// dropped for the version) on this host.
std::string LarkAssetName(const std::string& tag);
// "autocli-<target triple>.<tar.gz|zip>" on this host.
std::string AutocliAssetName();
// The asset's URL on the code host and through the download proxy.
std::string LarkAssetURL(const std::string& tag);
std::string AutocliAssetURL();

// Built-in digests of release assets (asset name -> hexadecimal); empty as
// shipped. Tests: a table of their own (nullopt: the built-in one).
void SetToolChecksumsForTest(std::optional<std::map<std::string, std::string>> table);

// The latest release's tag of lark-cli, through the download proxy.
Result<std::string> GetLatestLarkVersion();

class LarkInitializer : public Initializer {
 public:
  std::string Name() const override { return "lark"; }
  Status Run() override;
  Status Install(const std::string& target);
};

class NotionInitializer : public Initializer {
 public:
  std::string Name() const override { return "notion"; }
  Status Run() override;
};

class AutocliInitializer : public Initializer {
 public:
  std::string Name() const override { return "autocli"; }
  Status Run() override;
  Status Install(const std::string& target);
};

}  // namespace vantrel::bootstrap
