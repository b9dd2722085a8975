// The program's own Go toolchain: the SDK under <runtime>/go, and gopls and
// gofmt in its bin folder.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/bootstrap.h"
#include "platform/archive/zip_extract.h"

namespace vantrel::bootstrap {

inline constexpr const char* kGoVersion = "1.24.6";

// Settings (the environment), each with its default:
//   VANTREL_GO_DOWNLOAD_HOST  the official downloads, <host>/dl/<archive>
//   VANTREL_GO_MIRROR_HOST    the public mirror, <host>/golang/<archive>
//   VANTREL_GOPROXY           the module-proxy list written to the Go settings
//   VANTREL_GO_TOOLS_MODULE   the module gopls and gofmt are installed from
std::string GoModuleProxyList();
std::string GoToolsModule();

// "go1.24.6.<os>-<arch>.<tar.gz|zip>" for this host.
std::string GoArchiveName();
// VANTREL_PROXY_URL + "/" + the official URL when that is set, else the
// mirror's URL.
std::string GoDownloadURL(const std::string& archive);

// Archive name -> published SHA-256 digest (hexadecimal).
const std::map<std::string, std::string>& GoArchiveChecksums();
// Tests: a table of their own (nullopt: the published one).
void SetGoArchiveChecksumsForTest(std::optional<std::map<std::string, std::string>> table);
// Tests: other caps for the SDK's extraction (nullopt: the toolchain's).
void SetGoExtractOptionsForTest(std::optional<platform::archive::ExtractOptions> options);

// <runtime>/go.env: the Go settings file of every Go child of ours, so the
// user's own Go settings are never read or rewritten.
std::string GoEnvFile();
// env with "GOENV=<runtime>/go.env" in place of any inherited GOENV.
std::vector<std::string> WithGoEnv(std::vector<std::string> env);
// This process's environment as "KEY=value" entries.
std::vector<std::string> ProcessEnv();
// Sets key=value in env, dropping inherited entries of the same name.
void SetEnvEntry(std::vector<std::string>& env, const std::string& key, const std::string& value);

// "go": installs the SDK when <runtime>/go/bin/go is missing.
class GoInitializer : public Initializer, public MirrorConfigurer {
 public:
  std::string Name() const override { return "go"; }
  Status Run() override;
  void ConfigureMirror(bool mirror) override;

  Status Install(const std::string& runtime_dir);
  // Writes GOPROXY, GO111MODULE and GOPATH into go.env; never fails.
  void ConfigureEnv();
};

// "gopls": finds gopls and gofmt, installing a missing one with go install.
class GoplsInitializer : public Initializer {
 public:
  std::string Name() const override { return "gopls"; }
  Status Run() override;
};

// Whether gopls became usable in this process (false at start).
void SetGoplsReady(bool ready);
bool IsGoplsReady();
// Waits at most span for IsGoplsReady, polling every 100 ms.
bool WaitForGopls(std::chrono::milliseconds span);

// The search path first, then <folder>/<name>.
std::string FindTool(const std::string& name, const std::string& folder);
// go install module (with its version) into gobin; sets gopls' readiness on
// success when asked.
Status InstallGoTool(const std::string& module, const std::string& gobin, bool set_ready);
// The environment of go install: ours, then GOROOT (only when the bin folder
// holds the SDK's own go), GOBIN, GOPROXY, GO111MODULE, GOPATH, the proxy
// variables of VANTREL_PROXY_URL and GOENV.
std::vector<std::string> BuildGoToolEnv(const std::string& gobin, const std::string& gopath);

}  // namespace vantrel::bootstrap
