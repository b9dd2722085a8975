// Self-update from an appcast feed: an RSS document whose items each carry a
// release (version, notes) and enclosures, one per system and processor. An
// installation downloads the host's enclosure to a temporary file beside the
// program, checks its Ed25519 signature against the configured public key,
// renames it over the program, lets the program's locks go and starts it
// again in place.
//
//   <rss><channel><item>
//     <title>1.2.0</title>
//     <description>notes</description>
//     <enclosure url="https://.../vantrel-linux-amd64" length="123"
//                version="1.2.0" os="linux" arch="amd64"
//                signature="<base64 Ed25519 signature of the file>"/>
//   </item></channel></rss>
//
// Attributes may carry a namespace prefix (any "x:version" counts as version).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vantrel::platform::updater {

struct Settings {
  std::string current_version;
  std::string feed_url;
  // An Ed25519 public key: PEM text, or the base64 of its 32 raw bytes.
  std::string public_key;
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
  // Empty: the host's (platform::os HostOS / HostArch).
  std::string os;
  std::string arch;
  // The file an installation replaces; empty: the running executable.
  std::string program_path;
  // Runs after the new program is in place and before it is started: the
  // caller lets its locks go there.
  std::function<void()> before_restart;
  // Starts the new program; empty: exec it in place with this process's
  // arguments. Returns only on failure.
  std::function<Status(const std::string& program)> restart;
};

struct Release {
  std::string version;
  std::string notes;
  std::string url;
  int64_t length = -1;
  std::string signature;  // base64
};

// -1, 0 or 1 as a is older than, the same as or newer than b ("1.10.0" >
// "1.9.3"; a leading "v" is ignored; "1.2.0-beta" < "1.2.0").
int CompareVersions(const std::string& a, const std::string& b);

// The newest release in feed for os/arch that is newer than current and not
// in skipped; nullopt when none.
Result<std::optional<Release>> PickRelease(const std::string& feed_xml, const std::string& current,
                                           const std::string& os, const std::string& arch,
                                           const std::set<std::string>& skipped);

// Whether signature (base64) is a valid Ed25519 signature of data under key.
Status VerifySignature(const std::string& public_key, const std::string& data,
                       const std::string& signature_base64);

class Updater {
 public:
  // Fails on a missing or unusable key, or a feed address that cannot be
  // requested.
  static Result<std::unique_ptr<Updater>> New(Settings settings);

  // The newest release newer than the current version and not skipped.
  Result<std::optional<Release>> Check(const Context& ctx);
  // Downloads, verifies and puts release in place, then restarts (which
  // returns only on failure). A release that does not verify changes nothing.
  Status Install(const Context& ctx, const Release& release);
  // Check, then Install when there is a release.
  Status CheckAndInstall(const Context& ctx);
  void SkipVersion(const std::string& version);

  const Settings& Config() const { return settings_; }

 private:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
  std::mutex mu_;
  std::set<std::string> skipped_;
  std::mutex install_mu_;
};

}  // namespace vantrel::platform::updater
