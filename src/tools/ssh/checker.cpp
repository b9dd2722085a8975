#include <re2/re2.h>

#include <array>
#include <cctype>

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

// The interpreter is a whole word: "| sha256sum" checks a download, it does
// not run it.
const RE2& remoteScript() {
  static const RE2 re(R"((curl|wget).+?\|\s*(bash|sh|python[0-9.]*|php)\b)");
  return re;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool separator(char c) {
  return std::string_view(" \t\n;&|(){}`'\"$=<>\\").find(c) != std::string_view::npos;
}

// A keyword names a program, so it counts where a word starts: at the start,
// after a blank or a shell separator, or after the bin folder of a path
// ("/usr/sbin/reboot"). "git add ." holds no "dd ", "perform now" no "rm ",
// and "/etc/passwd" names a file, not the program. A keyword that ends in a
// letter must end its word too, except "mkfs" ("mkfs.ext4").
bool keywordAt(std::string_view cmd, std::string_view kw) {
  if (kw.front() == ':') return contains(cmd, kw);
  for (size_t p = cmd.find(kw); p != std::string_view::npos; p = cmd.find(kw, p + 1)) {
    bool starts = p == 0 || separator(cmd[p - 1]);
    if (!starts && cmd[p - 1] == '/') {
      size_t word = p;
      while (word > 0 && !separator(cmd[word - 1])) --word;
      std::string_view dir = cmd.substr(word, p - word);
      starts = text::EndsWith(dir, "/bin/") || text::EndsWith(dir, "/sbin/");
    }
    if (!starts) continue;
    size_t end = p + kw.size();
    bool word_kw = std::isalpha(static_cast<unsigned char>(kw.back())) && kw != "mkfs";
    bool ends = !word_kw || end >= cmd.size() || separator(cmd[end]);
    if (ends) return true;
  }
  return false;
}

// A system folder as the target of a redirection ("> /etc/x", ">>'/etc/x'"),
// not merely named on a line that redirects elsewhere ("cat /etc/hosts
// 2>/dev/null").
bool redirectsInto(std::string_view cmd, std::string_view dir) {
  for (size_t p = cmd.find('>'); p != std::string_view::npos; p = cmd.find('>', p + 1)) {
    size_t q = p + 1;
    while (q < cmd.size() && (cmd[q] == '>' || cmd[q] == '|')) ++q;
    if (q < cmd.size() && cmd[q] == '&' && q + 1 < cmd.size() &&
        (std::isdigit(static_cast<unsigned char>(cmd[q + 1])) || cmd[q + 1] == '-')) {
      continue;  // a descriptor: 2>&1
    }
    if (q < cmd.size() && cmd[q] == '&') ++q;
    while (q < cmd.size() && (cmd[q] == ' ' || cmd[q] == '\t' || cmd[q] == '\'' || cmd[q] == '"')) {
      ++q;
    }
    if (cmd.substr(q).starts_with(dir)) return true;
  }
  return false;
}

// mv changes both ends; cp only its target: the last operand, or the folder
// after -t / --target-directory. A copy out of a system folder is a read.
bool copiesOrMovesInto(std::string_view cmd, std::string_view dir) {
  for (std::string_view verb : {"mv ", "cp "}) {
    for (size_t p = cmd.find(verb); p != std::string_view::npos; p = cmd.find(verb, p + 1)) {
      if (p > 0 && !separator(cmd[p - 1]) && cmd[p - 1] != '/') continue;
      size_t end = cmd.find_first_of(";&|\n", p);
      std::string_view rest =
          cmd.substr(p + verb.size(), end == std::string_view::npos ? std::string_view::npos
                                                                    : end - p - verb.size());
      if (verb == "mv ") {
        if (contains(rest, dir)) return true;
        continue;
      }
      std::vector<std::string> words;
      for (const auto& w : text::Split(std::string(rest), " ")) {
        std::string t(text::TrimSpace(w));
        if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
          t = t.substr(1, t.size() - 2);
        }
        if (!t.empty()) words.push_back(t);
      }
      for (size_t i = 0; i < words.size(); ++i) {
        if ((words[i] == "-t" || words[i] == "--target-directory") && i + 1 < words.size() &&
            words[i + 1].starts_with(dir)) {
          return true;
        }
        if (words[i].starts_with("--target-directory=") &&
            std::string_view(words[i]).substr(19).starts_with(dir)) {
          return true;
        }
      }
      if (!words.empty() && words.back()[0] != '-' && words.back().starts_with(dir)) return true;
    }
  }
  return false;
}

}  // namespace

DangerousCommandChecker::Verdict DangerousCommandChecker::IsDangerous(
    std::string_view command) const {
  const std::string cmd = text::ToLower(text::TrimSpace(command));
  for (auto kw : kForbiddenKeywords) {
    if (keywordAt(cmd, kw)) return {true, "包含禁用关键词: " + std::string(kw)};
  }
  for (auto dir : kSystemDirs) {
    if (redirectsInto(cmd, dir)) {
      return {true, "禁止通过重定向修改系统目录: " + std::string(dir)};
    }
    if (copiesOrMovesInto(cmd, dir)) {
      return {true, "禁止移动/复制文件到系统目录: " + std::string(dir)};
    }
  }
  if (RE2::PartialMatch(cmd, remoteScript())) {
    return {true, "检测到远程脚本直接执行风险 (curl/wget | sh)"};
  }
  // Above the fixed lists: the command as the remote shell reads it, rated
  // as the local execute tool rates its commands; it starts in the remote
  // user's home folder.
  auto rating = command::evaluateSecurity(command, command::ShellContext::Remote());
  if (rating.Level == command::LevelDangerous)
    return {true, "检测到危险命令: " + rating.Description};
  return {};
}

const DangerousCommandChecker& DangerousCommandChecker::Global() {
  static const DangerousCommandChecker checker;
  return checker;
}

}  // namespace vantrel::tools::ssh
