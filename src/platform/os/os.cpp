/*
 * Answers questions about the host from /proc, the environment, the password database and uname,
 * with a fallback where a source has nothing to say. Nothing is cached, so a changed HOME shows in
 * the next call.
 */
#include "platform/os/os.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantrel::platform::os {

std::optional<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // Copied out, because pw_dir points into buf, which is gone after the return.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

std::string HostArch() {
  utsname u{};
  std::string_view m;
  if (uname(&u) == 0) m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (m.starts_with("armv")) return "arm";
  if (m == "riscv64") return "riscv64";
  if (m == "ppc64le") return "ppc64le";
  if (m == "s390x") return "s390x";
  // An unlisted machine name is passed on as it is; the compile-time answers below serve only when
  // uname gave none.
  if (!m.empty()) return std::string(m);
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace vantrel::platform::os
