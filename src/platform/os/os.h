// What the program needs to know about the machine it runs on.
#pragma once

#include <optional>
#include <string>

namespace vantrel::platform::os {

// The running executable's path, symbolic links resolved; nullopt when the
// system cannot tell.
std::optional<std::string> ExecutablePath();

// The user's home folder ($HOME, else the password database); nullopt when
// neither knows it.
std::optional<std::string> HomeDir();

// The host's operating system and processor architecture in the short forms
// toolchains use: "linux", "darwin", "windows"; "amd64", "arm64", "386", ...
std::string HostOS();
std::string HostArch();

}  // namespace vantrel::platform::os
