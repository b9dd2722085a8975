#include <re2/re2.h>

#include <array>

#include "common/text.h"
#include "tools/command/security.h"
#include "tools/ssh/ssh.h"

namespace vantrel::tools::ssh {

namespace {

// Blanks belong to the keywords: "rm " is not "rmdir".
constexpr std::array<std::string_view, 9> kForbiddenKeywords = {
    "rm ", "mkfs", "dd ", "shutdown", "reboot", "chmod 777", "chown ", "passwd", ":(){:|:&};:"};
constexpr std::array<std::string_view, 5> kSystemDirs = {"/etc/", "/boot/", "/root/", "/sys/",
                                                         "/proc/"};

const RE2& remoteScript() {
  static const RE2 re(R"((curl|wget).+?\|\s*(bash|sh|python|php))");
  return re;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

DangerousCommandChecker::Verdict DangerousCommandChecker::IsDangerous(
    std::string_view command) const {
  const std::string cmd = text::ToLower(text::TrimSpace(command));
  for (auto kw : kForbiddenKeywords) {
    if (contains(cmd, kw)) return {true, "包含禁用关键词: " + std::string(kw)};
  }
  for (auto dir : kSystemDirs) {
    if (contains(cmd, ">") && contains(cmd, dir)) {
      return {true, "禁止通过重定向修改系统目录: " + std::string(dir)};
    }
    if ((contains(cmd, "mv ") || contains(cmd, "cp ")) && contains(cmd, dir)) {
      return {true, "禁止移动/复制文件到系统目录: " + std::string(dir)};
    }
  }
  if (RE2::PartialMatch(cmd, remoteScript())) {
    return {true, "检测到远程脚本直接执行风险 (curl/wget | sh)"};
  }
  // Above the fixed lists: the command as the remote shell reads it, rated
  // as the local execute tool rates its commands.
  auto rating = command::evaluateSecurity(command, command::ShellContext::Remote());
  if (rating.Level == command::LevelDangerous) return {true, "检测到危险命令: " + rating.Description};
  return {};
}

const DangerousCommandChecker& DangerousCommandChecker::Global() {
  static const DangerousCommandChecker checker;
  return checker;
}

}  // namespace vantrel::tools::ssh
