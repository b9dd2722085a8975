// The test programs of the environment tools: the fake uv (fake_cli/uv, a
// Python 3 script over the system's venv and pip) and the real bun that
// `npm ci` puts in src/testing/npm. Header-only.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::testing {

// Copies the fake uv to <dir>/uv (dir is created) and returns its path.
inline std::string InstallFakeUV(const std::filesystem::path& dir) {
  const auto script =
      std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "fake_cli" / "uv";
  std::filesystem::create_directories(dir);
  const auto bin = dir / "uv";
  std::filesystem::copy_file(script, bin, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  return bin.string();
}

// The pinned bun of the npm test peers ("" when `npm ci` has not run).
inline std::string NpmBun() {
  // Absolute: the tools start it from other working folders.
  const auto bin = std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() /
                   "npm" / "node_modules" / "@oven" / "bun-linux-x64-baseline" / "bin" / "bun";
  return std::filesystem::exists(bin) ? bin.string() : "";
}

}  // namespace vantrel::testing
