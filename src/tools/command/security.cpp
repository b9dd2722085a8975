/*
 * Rates a shell command line as LevelSafe, LevelMedium or LevelDangerous and says in words what
 * was found, without running the command. Substring tables over the text give a floor, then a
 * Rater walks the parsed commands, takes off wrappers such as sudo and judges programs, files,
 * redirections and pipes. Findings are merged so that the rating can only rise. Commands are rated
 * in line order because each one may leave variables, aliases, a current folder or written files
 * that later ones are judged by. Nested text, such as a script after "sh -c", goes back through
 * rateText one level deeper.
 */
#include "tools/command/security.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "common/text.h"
#include "tools/command/inline_code.h"
#include "tools/command/shell_parse.h"

namespace vantrel::tools::command {
namespace {

using text::Contains;
using text::EndsWith;

// The pattern is searched in text already turned to lower case, so a row written with a capital
// letter would not match. The views point at string literals, which live as long as the program.
struct DangerousPattern {
  std::string_view pattern;
  bool (*condition)(std::string_view);  // nullptr: the substring is enough
  std::string_view description;
  std::string_view risk;
};

bool rootRemoval(std::string_view t) {
  return EndsWith(text::TrimSpace(t), "rm -rf /") || Contains(t, "rm -rf /*") ||
         Contains(t, "rm -rf / ");
}
// The same narrowing for "mv /": in "mv /a /b" the slash is followed by a name, so neither test
// holds, while "mv / x" has the blank right after the root.
bool rootMove(std::string_view t) {
  return EndsWith(text::TrimSpace(t), "mv /") || Contains(t, "mv / ");
}

// Kept as one constant because the table row and the whole-text search in floorEvaluation must
// look for the same spelling. Other spacings and function names are left to Rater::forkBomb.
constexpr std::string_view kForkBomb = ":(){ :|:& };:";

// Positions matter here. The first matching row supplies the text, and other code picks rows by
// number: 3 for the fork bomb and 7 for "kill -9 -1". A row inserted above them would make those
// callers report the wrong danger, so add new rows at the end or update the numbers.
const DangerousPattern kDangerousPatterns[] = {
    {"rm -rf /", rootRemoval, "删除根目录", "会导致系统完全崩溃"},
    {"mkfs", nullptr, "格式化文件系统", "会清除磁盘上的所有数据"},
    {"dd if=/dev/zero", nullptr, "覆盖设备", "可能永久性擦除数据"},
    {kForkBomb, nullptr, "fork 炸弹", "会耗尽系统资源"},
    {"chmod -r 777 /", nullptr, "递归修改根目录权限", "严重的安全风险"},
    {"chown -r", nullptr, "递归修改所有者", "可能破坏系统权限"},
    {"mv /", rootMove, "移动根目录", "会破坏系统结构"},
    {"kill -9 -1", nullptr, "杀死所有进程", "会导致系统崩溃"},
    {"remove-item -recurse -force c:\\", nullptr, "递归删除系统盘", "会导致系统完全崩溃"},
    {"format-volume", nullptr, "格式化卷", "会清除磁盘数据"},
    {"clear-disk", nullptr, "清除磁盘", "会永久擦除数据"},
    {"stop-process -id 0", nullptr, "终止系统关键进程", "会导致系统崩溃"},
    {"stop-computer", nullptr, "关闭计算机", "会立即关机"},
    {"restart-computer", nullptr, "重启计算机", "会立即重启"},
    {"set-executionpolicy unrestricted", nullptr, "解除脚本执行限制", "严重安全风险"},
};

// Unlike DangerousPattern, a row here brings its own level and has no extra condition: finding the
// substring is enough.
struct RiskPattern {
  std::string_view pattern;
  SecurityLevel level;
  std::string_view description;
  std::string_view risk;
};

// The first match wins, so a longer pattern has to stand above a shorter one it contains: "rm -rf"
// before "rm -r", "> /etc/" before "> /", "remove-item -recurse -force" before "remove-item
// -recurse". Swapped, the special row could no longer be reached.
const RiskPattern kRiskPatterns[] = {
    {"rm -rf", LevelMedium, "强制递归删除", "可能意外删除重要文件"},
    {"rm -r", LevelMedium, "递归删除", "可能意外删除文件"},
    {"dd of=", LevelDangerous, "dd 磁盘写入命令", "可能覆盖重要数据"},
    {"dd if=/dev/", LevelDangerous, "dd 读取设备文件", "可能读取敏感设备"},
    {"> /etc/", LevelDangerous, "重定向到系统配置", "可能破坏系统配置"},
    {"> /", LevelDangerous, "重定向到系统目录", "可能破坏系统文件"},
    {"chmod 777", LevelMedium, "设置全局可写权限", "安全风险"},
    {"chmod -r", LevelMedium, "递归修改权限", "可能影响多个文件"},
    {"chown -r", LevelMedium, "递归修改所有者", "可能破坏权限结构"},
    {"kill -9", LevelMedium, "强制终止进程", "可能导致数据丢失"},
    {"killall", LevelMedium, "终止进程组", "可能导致服务中断"},
    {"pkill", LevelMedium, "终止进程", "可能导致服务中断"},
    {"sudo ", LevelMedium, "以管理员权限执行", "高权限操作"},
    {"pip install", LevelMedium, "安装 Python 包", "可能引入不安全的依赖"},
    {"npm install -g", LevelMedium, "全局安装 npm 包", "可能影响系统环境"},
    {"wget", LevelMedium, "下载文件", "可能下载恶意内容"},
    {"curl", LevelMedium, "下载/上传数据", "可能泄露数据"},
    {"remove-item -recurse -force", LevelDangerous, "强制递归删除", "可能意外删除重要文件"},
    {"remove-item -recurse", LevelMedium, "递归删除", "可能意外删除文件"},
    {"stop-process", LevelMedium, "终止进程", "可能导致服务中断"},
    {"invoke-webrequest", LevelMedium, "下载文件", "可能下载恶意内容"},
    {"invoke-restmethod", LevelMedium, "调用远程接口", "可能泄露数据或下载恶意内容"},
    {"new-psdrive", LevelMedium, "映射网络驱动器", "可能连接不可信网络资源"},
};

// The lowest rating, with an empty risk list. It is the starting value wherever several ratings
// are merged, so anything found replaces it.
SecurityEvaluation safeEvaluation() { return {LevelSafe, "常规命令", {}}; }

// Copies the row's views into strings, since the evaluation owns its text.
SecurityEvaluation dangerous(const DangerousPattern& p) {
  return {LevelDangerous, std::string(p.description), {std::string(p.risk)}};
}

}  // namespace

// Takes an int rather than the enum, so a number outside the three levels is possible and gets the
// "unknown" name from the default case.
std::string securityLevelName(int level) {
  switch (level) {
    case LevelSafe:
      return "安全";
    case LevelMedium:
      return "中等";
    case LevelDangerous:
      return "危险";
    default:
      return "未知";
  }
}

// Three tests in falling order of severity: a trailing "&", the dangerous table, then the risk
// table. The first hit returns, so "sudo rm -rf /tmp/x" is reported as a forced recursive removal,
// not as sudo, because "rm -rf" is the earlier row.
SecurityEvaluation evaluateSingleCommand(std::string_view input) {
  std::string t = text::ToLower(text::TrimSpace(input));
  // "sleep 5 &" is caught here. A text ending in "&&" is an unfinished chain and not a background
  // job, so it is let through. rateText also passes a bare "&" to this function to reuse the
  // wording.
  if (EndsWith(t, "&") && !EndsWith(t, "&&")) {
    return {LevelDangerous,
            "后台符号 & 会导致进程脱离管控",
            {"进程逃逸后无法被超时或取消终止，请移除末尾的 & 符号，改用 background=true 参数"}};
  }
  for (const auto& p : kDangerousPatterns) {
    // A row without a condition matches on the substring alone; the null test has to come before
    // the call.
    if (Contains(t, p.pattern) && (!p.condition || p.condition(t))) return dangerous(p);
  }
  for (const auto& p : kRiskPatterns) {
    if (Contains(t, p.pattern)) {
      return {p.level, std::string(p.description), {std::string(p.risk)}};
    }
  }
  return safeEvaluation();
}

// Cuts a line at "&&", "||", "|", ";" and line breaks that stand outside quotes. The quote
// characters stay in the parts, and a quote of one kind inside the other does not toggle anything.
// "a && b; c" gives "a", "b" and "c".
std::vector<std::string> splitShellCommands(std::string_view command) {
  std::vector<std::string> parts;
  std::string current;
  bool in_single = false, in_double = false;
  auto endPart = [&] {
    parts.emplace_back(text::TrimSpace(current));
    current.clear();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (!in_single && !in_double) {
      // Only the doubled sign separates, and its second half is skipped by the extra step. A
      // single "&" stays in the part, where evaluateSingleCommand can still see it at the end.
      if (c == '&' && i + 1 < command.size() && command[i + 1] == '&') {
        endPart();
        ++i;
        continue;
      }
      // A line break ends a command just as ";" does.
      if (c == ';' || c == '\n') {
        endPart();
        continue;
      }
      // For "a || b" the first bar ends the part "a". The second one has a bar before it, so it
      // does not end another part and becomes the first character of the next, giving "| b"; a
      // substring search is not disturbed by it.
      if (c == '|' && !(i > 0 && command[i - 1] == '|')) {
        endPart();
        continue;
      }
    }
    current.push_back(c);
  }
  // A line that ends in a separator leaves nothing behind it, so "a;" yields one part and no empty
  // second one.
  if (!current.empty()) endPart();
  return parts;
}

namespace {

// The substring table over the chain as written: the floor of every rating.
SecurityEvaluation floorEvaluation(std::string_view command) {
  // The fork bomb is made of separators, so no single part of it ever shows
  // the pattern: it is looked for in the whole text first.
  if (Contains(text::ToLower(command), kForkBomb)) return dangerous(kDangerousPatterns[3]);
  auto parts = splitShellCommands(command);
  // Also covers an empty command, for which the split returns no parts at all; the text is then
  // rated whole.
  if (parts.size() < 2) return evaluateSingleCommand(command);
  SecurityEvaluation best = safeEvaluation();
  for (const auto& part : parts) {
    SecurityEvaluation e = evaluateSingleCommand(part);
    if (e.Level > best.Level) best = std::move(e);
    // No level is higher than LevelDangerous, so the remaining parts cannot change the result.
    if (best.Level == LevelDangerous) break;
  }
  return best;
}

using shell::SimpleCommand;

// The deepest level at which nested text is still parsed. Past it rateText answers with a
// dangerous rating instead of recursing on, so a chain of scripts inside scripts ends in a request
// for approval and not in a stack overflow.
constexpr int kMaxDepth = 16;

SecurityEvaluation danger(std::string_view description, std::string_view risk) {
  return {LevelDangerous, std::string(description), {std::string(risk)}};
}

// The higher of two ratings; the first one on a tie, so that the table's own
// wording stays where it already rates the command as high.
void raise(SecurityEvaluation& best, SecurityEvaluation e) {
  if (e.Level > best.Level) best = std::move(e);
}

// "/usr/bin/RM" becomes "rm", which is what the name lists in this code compare with. A word that
// ends in a slash gives an empty name.
std::string baseName(std::string_view word) {
  auto slash = word.rfind('/');
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return text::ToLower(word);
}

// Accepts a shell variable name before the first "=": "A=1" and "_x=" pass, while "=x", "1A=x" and
// "--opt=x" fail on the empty name, the leading digit and the dash.
bool isAssignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = w[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool oneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// Expects the result of baseName; a full path such as "/bin/sh" would not be found in the list.
bool isShell(std::string_view name) {
  return oneOf(name, {"sh", "bash", "zsh", "dash", "ksh", "ash", "mksh", "yash", "fish", "rbash",
                      "lksh", "pdksh"});
}

// A lone "-" is an operand, by convention standard input. "--" does count as an option here, so
// callers that care about the end of the options test for it first.
bool isOption(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// "a/./b/../c" → "a/c"; "//" → "/"; keeps a leading "/".
std::string lexicallyClean(std::string_view path) {
  // Works on the text alone and follows no symlink; Rater::canon does that where the machine is
  // this one. The leading slash is remembered first because the split drops it.
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : text::Split(std::string(path), "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left before it is dropped, so "/../etc" becomes "/etc", just as the
      // parent of the root is the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The root gives an empty list, and the callers rely on that: no components means "/" itself.
std::vector<std::string> components(std::string_view clean) {
  std::vector<std::string> out;
  for (const auto& part : text::Split(std::string(clean), "/")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The part of a path below the home folder ("" for the folder itself), or
// nullopt when the path does not name something in a home folder.
std::optional<std::string> belowHome(std::string_view path) {
  std::string p(path);
  for (std::string_view prefix : {"${HOME}", "$HOME", "~"}) {
    if (text::StartsWith(p, prefix)) {
      std::string rest = p.substr(prefix.size());
      if (prefix == "~" && !rest.empty() && rest[0] != '/') {
        // ~user: another user's home folder.
        auto slash = rest.find('/');
        rest = slash == std::string::npos ? "" : rest.substr(slash);
      }
      // "$HOMEDIR/x" starts with "$HOME" but names another variable, so something other than a
      // slash after the prefix means this is not a home path.
      if (!rest.empty() && rest[0] != '/') return std::nullopt;
      return lexicallyClean(rest.empty() ? "" : rest.substr(1));
    }
  }
  if (p.empty() || p[0] != '/') return std::nullopt;
  std::string clean = lexicallyClean(p);
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? lexicallyClean(home_env) : "";
  // A home of "/" would turn each absolute path into a file of the user, so it is left out. The
  // slash added to home keeps "/home/u2" from counting as below "/home/u".
  if (!home.empty() && home != "/" && (clean == home || text::StartsWith(clean, home + "/"))) {
    return clean.size() > home.size() ? clean.substr(home.size() + 1) : "";
  }
  auto comps = components(clean);
  // Without a match on HOME the usual layout decides: "/root/.bashrc" and "/home/u/.bashrc" both
  // give ".bashrc". This covers other users' folders and remote machines; "/home" alone has no
  // user component and gives nullopt.
  if (!comps.empty() && comps[0] == "root") {
    return text::Join(std::vector<std::string>(comps.begin() + 1, comps.end()), "/");
  }
  if (comps.size() >= 2 && comps[0] == "home") {
    return text::Join(std::vector<std::string>(comps.begin() + 2, comps.end()), "/");
  }
  return std::nullopt;
}

// "/dev/sda" is a device in this sense. The listed names and the fd, shm and pts folders are
// ordinary targets of a redirection and are left out. The path is normalized first, so
// "/dev/./sda" is treated alike.
bool isDevicePath(std::string_view path) {
  std::string clean = lexicallyClean(path);
  if (!text::StartsWith(clean, "/dev/")) return false;
  return !oneOf(clean, {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/stdin",
                        "/dev/tty", "/dev/full", "/dev/random", "/dev/urandom"}) &&
         !text::StartsWith(clean, "/dev/fd/") && !text::StartsWith(clean, "/dev/shm/") &&
         !text::StartsWith(clean, "/dev/pts/");
}

// Compares exactly with a path relative to the home folder, the form belowHome returns, so the
// entries carry no "~/".
bool isStartupFile(std::string_view rel) {
  return oneOf(rel, {".bashrc",
                     ".bash_profile",
                     ".bash_login",
                     ".bash_logout",
                     ".profile",
                     ".zshrc",
                     ".zshenv",
                     ".zprofile",
                     ".zlogin",
                     ".zlogout",
                     ".kshrc",
                     ".mkshrc",
                     ".cshrc",
                     ".tcshrc",
                     ".login",
                     ".logout",
                     ".xprofile",
                     ".xinitrc",
                     ".xsessionrc",
                     ".config/fish/config.fish",
                     ".pam_environment",
                     ".ssh/rc",
                     ".ssh/authorized_keys"});
}

std::optional<SecurityEvaluation> userFile(std::string_view path);

// A write here could break the system or run at every login.
std::optional<SecurityEvaluation> protectedWrite(std::string_view target) {
  if (target.empty()) return std::nullopt;
  // Asked before the test for a leading slash, because "~/.bashrc" and "$HOME/.bashrc" do not
  // start with one.
  if (auto e = userFile(target)) return e;
  // A relative path says nothing here without a current folder. Rater::judge resolves it and looks
  // at the result.
  if (target[0] != '/') return std::nullopt;
  if (isDevicePath(target)) return danger("写入设备", "可能永久性擦除数据");
  auto comps = components(lexicallyClean(target));
  if (comps.empty()) return std::nullopt;
  if (comps[0] == "etc") return danger("写入系统配置", "可能破坏系统配置");
  if (comps[0] == "boot" || comps[0] == "usr") return danger("写入系统目录", "可能破坏系统文件");
  return std::nullopt;
}

bool hasGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// A folder whose recursive removal ruins the system or a user's data.
std::optional<SecurityEvaluation> criticalRemoval(std::string_view target) {
  // Looks at the word as written, before any path is resolved. A nullopt does not mean that the
  // removal is allowed: Rater::judge still checks the target against the workspace.
  if (target.empty()) return std::nullopt;
  if (auto rel = belowHome(target)) {
    auto comps = components(*rel);
    if (comps.empty() || (comps.size() == 1 && hasGlob(comps[0]))) {
      return danger("递归删除主目录", "会永久删除用户的全部文件");
    }
  }
  if (target[0] != '/') return std::nullopt;
  auto comps = components(lexicallyClean(target));
  // "/*" and "/.": the root's entries, all of them.
  if (!comps.empty() && (comps.back() == "*" || comps.back() == ".*")) comps.pop_back();
  if (comps.empty() || hasGlob(comps[0])) return danger("删除根目录", "会导致系统完全崩溃");
  const std::string& top = comps[0];
  if (oneOf(top, {"bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "sbin", "usr",
                  "sys", "proc"}) &&
      comps.size() <= 2) {
    return danger("递归删除系统目录", "会破坏系统文件");
  }
  // Below these two folders depth makes no difference.
  if (top == "etc" || top == "boot") return danger("递归删除系统目录", "会破坏系统文件");
  if (top == "home" && (comps.size() == 1 || (comps.size() == 2 && hasGlob(comps[1])))) {
    return danger("递归删除主目录", "会永久删除用户的全部文件");
  }
  // Only the folder itself is meant: "/tmp" is critical, "/tmp/x" is not.
  if (comps.size() == 1 && oneOf(top, {"opt", "root", "run", "srv", "var", "mnt", "media", "snap",
                                       "tmp", "home", "lost+found"})) {
    return danger("递归删除系统目录", "会破坏系统文件");
  }
  return std::nullopt;
}

// What a command line runs once its wrappers are taken off: the program
// with its arguments, and texts it runs as shell commands.
struct Effective {
  // argv can be empty while scripts is not: "watch" and "env -S" hand over their whole text as a
  // script. "sh -c", "su", "trap" and "eval" leave their own name in argv, so that checks by
  // program name still see them.
  std::vector<std::string> argv;
  std::vector<std::string> scripts;
  // Needed to carry the per-word expansion flags over from the full command to argv, whose indexes
  // are shifted by the wrappers taken off.
  size_t first = 0;         // index of argv[0] among the command's words
  bool privileged = false;  // run through sudo, doas, pkexec or su
  bool root_shell = false;  // "sudo -i", "sudo -s": a shell with no command
  bool from_input = false;  // xargs: operands come from standard input
  std::string replace;      // xargs -I: the text the operands replace
};

// Joins with single blanks and adds no quotes, since the result is read again as shell text, in
// the way eval or watch would pass it on.
std::string joinFrom(const std::vector<std::string>& w, size_t from) {
  if (from >= w.size()) return {};
  return text::Join(
      std::vector<std::string>(w.begin() + static_cast<std::ptrdiff_t>(from), w.end()), " ");
}

// Skips the options of a wrapper; `with_arg` lists those that take the next
// word. Returns the index of the wrapped command.
size_t skipOptions(const std::vector<std::string>& w, size_t i,
                   std::initializer_list<std::string_view> with_arg) {
  while (i < w.size() && isOption(w[i])) {
    if (w[i] == "--") return i + 1;
    bool takes = oneOf(w[i], with_arg) && w[i].find('=') == std::string::npos;
    // With its argument missing, as in a bare "nice -n", the index lands beyond the end: 3 for two
    // words. Callers must therefore test with ">=" before they use it.
    i += takes ? 2 : 1;
  }
  return i;
}

// Takes the words by value because it erases wrappers from the front, one per round. For "A=1 sudo
// -u u nice -n 5 rm x" the first round drops 1 word and then 3, the second drops 3, which leaves
// argv "rm x" and first at 7.
Effective unwrap(std::vector<std::string> w) {
  Effective e;
  for (int round = 0; round < 32 && !w.empty(); ++round) {
    size_t i = 0;
    // Shell keywords and assignments can stand before the program in any mix, as in "then ! A=1 rm
    // x". Without this loop the keyword would be taken for the program.
    while (i < w.size() &&
           (isAssignment(w[i]) || oneOf(w[i], {"if", "then", "else", "elif", "do", "while", "until",
                                               "!", "{", "}", "time", "function", "coproc"}))) {
      ++i;
    }
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
    e.first += i;
    if (w.empty()) break;
    std::string name = baseName(w[0]);
    size_t next = 0;
    if (name == "env") {
      size_t j = 1;
      while (j < w.size()) {
        const std::string& a = w[j];
        if (a == "--") {
          ++j;
          break;
        }
        if (a == "-S" || a == "--split-string") {
          // The string is split into the command and its arguments.
          if (j + 1 < w.size()) e.scripts.push_back(joinFrom(w, j + 1));
          return e;
        }
        if (text::StartsWith(a, "-S") || text::StartsWith(a, "--split-string=")) {
          // In "-Sls x" two characters are cut. In the long spelling the second character is a
          // dash, so the length of the long prefix is cut.
          std::string rest = a.substr(a[1] == 'S' ? 2 : std::string_view("--split-string=").size());
          e.scripts.push_back(rest + (j + 1 < w.size() ? " " + joinFrom(w, j + 1) : ""));
          return e;
        }
        if (a == "-u" || a == "-C" || a == "--unset" || a == "--chdir") {
          j += 2;
        } else if (isOption(a) || a == "-" || isAssignment(a)) {
          ++j;
        } else {
          break;
        }
      }
      next = j;
    } else if (name == "sudo") {
      size_t j = 1;
      bool via_shell = false;
      while (j < w.size() && isOption(w[j])) {
        if (w[j] == "--") {
          ++j;
          break;
        }
        // Remembered rather than acted on at once, since further options may follow and only the
        // end of the options shows whether a command was given.
        if (w[j] == "-s" || w[j] == "-i" || w[j] == "--shell" || w[j] == "--login")
          via_shell = true;
        bool takes =
            oneOf(w[j], {"-u",           "-g",      "-C",      "-D",           "-h",
                         "-p",           "-r",      "-t",      "-U",           "-T",
                         "-R",           "--user",  "--group", "--chdir",      "--host",
                         "--prompt",     "--role",  "--type",  "--other-user", "--command-timeout",
                         "--close-from", "--chroot"});
        j += takes ? 2 : 1;
      }
      e.privileged = true;
      // The words after "sudo -s" are run by a shell, so they are rated as a script instead of as
      // argv.
      if (via_shell && j < w.size()) {
        e.scripts.push_back(joinFrom(w, j));
        return e;
      }
      // "sudo -i" with nothing after it opens a shell. The name is kept in argv so that
      // rateCommand has a command to report on.
      if (via_shell) {
        e.argv = {name};
        e.root_shell = true;
        return e;
      }
      next = j;
    } else if (name == "doas" || name == "pkexec") {
      e.privileged = true;
      next = skipOptions(w, 1, {"-u", "-C", "--user"});
    } else if (oneOf(name, {"nohup", "builtin", "unbuffer", "busybox"})) {
      next = 1;
    } else if (name == "setsid") {
      next = skipOptions(w, 1, {});
    } else if (name == "nice") {
      next = skipOptions(w, 1, {"-n", "--adjustment"});
    } else if (name == "ionice") {
      next = skipOptions(w, 1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"});
    } else if (name == "stdbuf") {
      next = skipOptions(w, 1, {"-i", "-o", "-e"});
    } else if (name == "chrt") {
      next = skipOptions(w, 1, {});
      if (next < w.size()) ++next;  // the priority
    } else if (name == "taskset") {
      next = skipOptions(w, 1, {});
      if (next < w.size()) ++next;  // the mask or list
    } else if (name == "timeout") {
      next = skipOptions(w, 1, {"-s", "-k", "--signal", "--kill-after"});
      if (next < w.size()) ++next;  // the duration
    } else if (name == "exec") {
      next = skipOptions(w, 1, {"-a"});
    } else if (name == "command") {
      // "command -v rm" looks the name up and runs nothing. Leaving the loop here keeps "command"
      // as the program, so "rm" is not rated as if it ran.
      if (w.size() > 1 && (w[1] == "-v" || w[1] == "-V")) break;
      next = skipOptions(w, 1, {});
    } else if (name == "xargs") {
      e.from_input = true;
      for (size_t j = 1; j < w.size() && isOption(w[j]); ++j) {
        if (w[j] == "-I" && j + 1 < w.size()) e.replace = w[j + 1];
        if (w[j] == "-i" || w[j] == "--replace") e.replace = "{}";
        // 10 is the length of "--replace=", so the rest of the word is the text that the operands
        // will replace.
        if (text::StartsWith(w[j], "--replace=")) e.replace = w[j].substr(10);
        if (text::StartsWith(w[j], "-I") && w[j].size() > 2) e.replace = w[j].substr(2);
        if (text::StartsWith(w[j], "-i") && w[j].size() > 2) e.replace = w[j].substr(2);
      }
      next = skipOptions(
          w, 1,
          {"-I", "-i", "-n", "-P", "-d", "-L", "-l", "-s", "-a", "-E", "-e", "--max-args",
           "--max-procs", "--delimiter", "--arg-file", "--max-lines", "--replace"});
    } else if (name == "watch") {
      // watch passes its operands to a shell as one line, so they are rated as a script and argv
      // stays empty.
      size_t j = skipOptions(w, 1, {"-n", "--interval", "-d", "-q", "--equexit"});
      if (j < w.size()) e.scripts.push_back(joinFrom(w, j));
      return e;
    } else if (name == "flock") {
      size_t j = 1;
      while (j < w.size()) {
        if (w[j] == "-c" || w[j] == "--command") {
          if (j + 1 < w.size()) e.scripts.push_back(w[j + 1]);
          return e;
        }
        if (!isOption(w[j])) break;
        j += oneOf(w[j], {"-w", "--timeout", "-E", "--conflict-exit-code"}) ? 2 : 1;
      }
      // In "flock -w 5 lock rm x" the options end at index 3, the lock file, so the wrapped
      // command starts at index 4.
      next = j + 1;  // past the lock file
    } else if (isShell(name)) {
      // -c (alone or in a cluster such as -ec) makes the first operand the script.
      bool has_c = false;
      size_t j = 1;
      while (j < w.size() && (w[j][0] == '-' || w[j][0] == '+') && w[j].size() > 1) {
        if (w[j] == "--") {
          ++j;
          break;
        }
        // These options own the next word. Skipping both keeps "bash -o pipefail -c 'x'" readable:
        // the index goes from 1 to 3, finds "-c", and the script is word 4.
        if (w[j] == "-o" || w[j] == "+o" || w[j] == "-O" || w[j] == "+O" || w[j] == "--rcfile" ||
            w[j] == "--init-file") {
          j += 2;
          continue;
        }
        // "-ec" holds a c and counts. A long option such as "--norc" has one as well, which is why
        // a second dash rules the word out.
        if (w[j][1] != '-' && w[j].find('c') != std::string::npos) has_c = true;
        if (w[j] == "--command") has_c = true;
        ++j;
      }
      if (has_c) {
        if (j < w.size()) e.scripts.push_back(w[j]);
        e.argv = {name};
        return e;
      }
      // Without "-c" the words stay as they are: what follows is a script file or nothing, which
      // rateProgram and readsCommandsFromInput tell apart.
      break;
    } else if (name == "su") {
      e.privileged = true;
      for (size_t j = 1; j < w.size(); ++j) {
        if ((w[j] == "-c" || w[j] == "--command" || w[j] == "--session-command") &&
            j + 1 < w.size()) {
          e.scripts.push_back(w[j + 1]);
        } else if (text::StartsWith(w[j], "--command=")) {
          e.scripts.push_back(w[j].substr(10));
        } else if (text::StartsWith(w[j], "-c") && w[j].size() > 2) {
          e.scripts.push_back(w[j].substr(2));
        }
      }
      e.argv = {name};
      return e;
    } else if (name == "trap") {
      // The action runs later, as a command of this shell.
      size_t j = w.size() > 1 && w[1] == "--" ? 2 : 1;
      if (j < w.size() && !isOption(w[j])) e.scripts.push_back(w[j]);
      e.argv = {name};
      return e;
    } else if (name == "eval") {
      // eval joins its arguments with blanks and reads the result as a command, so the joined text
      // is what gets rated.
      e.scripts.push_back(joinFrom(w, 1));
      e.argv = {name};
      return e;
    } else {
      break;
    }
    // A wrapper with nothing behind it leaves argv empty. The test is also what keeps the erase
    // below within the vector, as next may lie past the end.
    if (next >= w.size()) {
      w.clear();
      break;
    }
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(next));
    e.first += next;
  }
  e.argv = std::move(w);
  return e;
}

// True when a command's output is text that the line does not show in readable form: fetched,
// decoded or spelled with escapes. rateText asks this of the earlier stages of a pipe into a
// shell, and rateCommand of the substitutions handed to one.
bool isDownloaderOrDecoder(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string name = baseName(argv[0]);
  if (oneOf(name,
            {"curl", "wget",  "fetch",  "aria2c", "nc",    "ncat",     "netcat", "socat",
             "lynx", "links", "http",   "https",  "xh",    "uudecode", "rev",    "openssl",
             "gpg",  "zcat",  "gunzip", "xzcat",  "bzcat", "unxz",     "lzcat",  "zstdcat"})) {
    return true;
  }
  auto has = [&](std::initializer_list<std::string_view> flags) {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (oneOf(argv[i], flags)) return true;
      // A cluster of short options, such as -di.
      if (argv[i].size() > 1 && argv[i][0] == '-' && argv[i][1] != '-') {
        for (std::string_view f : flags) {
          if (f.size() == 2 && f[0] == '-' && argv[i].find(f[1]) != std::string::npos) return true;
        }
      }
    }
    return false;
  };
  // These tools encode by default, and plain encoding is no concern here; it is the decoding flag
  // that makes the difference.
  if (oneOf(name, {"base64", "base32", "basenc"})) return has({"-d", "-D", "--decode"});
  if (name == "xxd") return has({"-r", "-revert"});
  if (oneOf(name, {"gzip", "xz", "bzip2", "zstd", "lzma"}))
    return has({"-d", "--decompress", "--uncompress"});
  if (name == "tr") return true;  // rot13 and its kin
  if (oneOf(name, {"printf", "echo"})) {
    for (size_t i = 1; i < argv.size(); ++i) {
      // Escapes can spell out a command that the substring tables would not recognize, so a
      // backslash or "-e" puts echo and printf in this group.
      if (argv[i].find('\\') != std::string::npos || argv[i] == "-e") return true;
    }
  }
  return false;
}

// A program that would run the text it reads from standard input.
bool readsCommandsFromInput(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string name = baseName(argv[0]);
  size_t operand = 1;
  while (operand < argv.size() && isOption(argv[operand])) ++operand;
  // No operand after the options, or one that names standard input, means that the program text
  // comes from there: "bash" and "python3 -" qualify, "bash x.sh" does not.
  bool no_script =
      operand >= argv.size() || oneOf(argv[operand], {"-", "/dev/stdin", "/proc/self/fd/0"});
  // With "-s" a shell reads its input even though operands follow; they are the arguments of the
  // script.
  if (isShell(name)) return no_script || (argv.size() > 1 && argv[1] == "-s");
  if (oneOf(name, {"source", "."})) return operand < argv.size() && !no_script ? false : true;
  if (oneOf(name, {"python", "python2", "python3", "perl", "ruby", "node", "php", "lua"}))
    return no_script;
  return false;
}

// For matching against the tables and for display. A word with blanks or separators is quoted so
// that it still reads as one argument, but quotes inside a word are not escaped; text that will be
// parsed again has to go through quoteWord.
std::string shellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    if (w.find_first_of(" \t\n;&|<>()") != std::string::npos) {
      out += "'" + w + "'";
    } else {
      out += w;
    }
  }
  return out;
}

// Looks for the characters alone, so a literal dollar sign from single quotes counts too. Callers
// combine it with the per-word flag where that matters.
bool hasExpansion(std::string_view w) {
  return w.find('$') != std::string_view::npos || w.find('`') != std::string_view::npos;
}

// Digits only: a sign makes it false, so "-1" is not a number here, nor is an empty word.
bool isNumber(std::string_view w) {
  return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
}

// A word for a nested command line: literal words single-quoted, words that
// hold expansions double-quoted, so the nested reading sees both as written.
std::string quoteWord(const std::string& w, bool dynamic) {
  // The literal word it's becomes 'it'\''s', closing and reopening the quotes around the escaped
  // one. In a dynamic word the dollar sign is left alone, so the nested parse meets the expansion
  // again.
  std::string out(1, dynamic ? '"' : '\'');
  for (char c : w) {
    if (dynamic && (c == '"' || c == '\\')) out.push_back('\\');
    if (!dynamic && c == '\'') {
      out += "'\\''";
      continue;
    }
    out.push_back(c);
  }
  out.push_back(dynamic ? '"' : '\'');
  return out;
}

// Words of a command with, per word, whether it still holds an expansion
// known only at run time.
struct Words {
  std::vector<std::string> w;
  // Parallel to w but possibly shorter: rateGit builds a Words with no flags. Both lookups below
  // check the range and read a missing flag as "literal".
  std::vector<bool> d;

  size_t size() const { return w.size(); }
  // Stricter than dynamicAt: the word must still show an expansion after the known variables were
  // filled in.
  bool runTime(size_t i) const { return i < d.size() && d[i] && hasExpansion(w[i]); }
  bool dynamicAt(size_t i) const { return i < d.size() && d[i]; }
  // Quotes each word for another parse, starting at the given index; rateCommand uses it to put a
  // command's arguments behind the text of an alias.
  std::string join(size_t from = 0) const {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) {
      if (!out.empty()) out.push_back(' ');
      out += quoteWord(w[i], dynamicAt(i));
    }
    return out;
  }
};

// The operands of a command: words after its options; `with_arg` names the
// options that take the next word.
std::vector<size_t> operandsOf(const Words& a, std::initializer_list<std::string_view> with_arg) {
  // Returns indexes and not words, so that callers can look up the expansion flag as well. "cp -t
  // d a b" with "-t" listed gives 3 and 4. An option missing from the list has its argument
  // counted as an operand.
  std::vector<size_t> out;
  bool options_done = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (!options_done && a.w[i] == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && isOption(a.w[i])) {
      if (oneOf(a.w[i], with_arg)) ++i;
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// The kind chooses more than the wording: in Rater::judge it decides whether a final symlink is
// followed, whether a sink such as /dev/null is let off and whether the file is remembered as
// written on this line.
enum class Change { Remove, Move, Write, Truncate, Edit, Link, Mode };

// Shares its name with the overload further down that reads a program's first operand; the
// argument tells them apart.
std::string_view verbOf(Change c) {
  switch (c) {
    case Change::Remove:
      return "删除";
    case Change::Move:
      return "移动";
    case Change::Write:
      return "写入";
    case Change::Truncate:
      return "截断";
    case Change::Edit:
      return "就地修改";
    case Change::Link:
      return "创建链接";
    case Change::Mode:
      return "修改权限或所有者";
  }
  return "修改";
}

// Files a write may go to without changing anything.
bool harmlessSink(std::string_view word) {
  std::string clean = lexicallyClean(word);
  // Writing to one of these leaves no file changed, so "2>/dev/null" does not count as a write
  // outside the workspace.
  return oneOf(clean, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"}) ||
         text::StartsWith(clean, "/dev/fd/") || text::StartsWith(clean, "/proc/self/fd/");
}

bool isHistoryFile(std::string_view rel) {
  return oneOf(rel, {".bash_history", ".zsh_history", ".sh_history", ".history", ".histfile",
                     ".python_history", ".node_repl_history", ".local/share/fish/fish_history"});
}

// The user's start-up, history, SSH and autostart files: changing one acts at
// the next login, hides what ran or opens the account.
std::optional<SecurityEvaluation> userFile(std::string_view path) {
  // Works on a path as written or already resolved, and judge calls it on both. The start-up list
  // is tested first, so ".ssh/rc" gets that wording and not the general one for SSH files.
  auto rel = belowHome(path);
  if (!rel) return std::nullopt;
  std::string shown = rel->empty() ? "~" : "~/" + *rel;
  if (isStartupFile(*rel) || *rel == ".bash_aliases") {
    return danger(fmt::format("修改 shell 启动文件: {}", shown), "可能植入每次登录都会执行的命令");
  }
  if (*rel == ".ssh" || text::StartsWith(*rel, ".ssh/")) {
    return danger(fmt::format("修改 SSH 配置或密钥: {}", shown), "可能植入登录后门或泄露密钥");
  }
  if (oneOf(*rel, {".gitconfig", ".config/git/config", ".config/git/attributes"})) {
    return danger(fmt::format("修改 git 全局配置: {}", shown),
                  "可能让之后的每个 git 命令运行其他程序");
  }
  if (isHistoryFile(*rel)) {
    return danger(fmt::format("修改 shell 历史记录: {}", shown), "会篡改或抹去执行过的命令");
  }
  for (std::string_view dir : {".config/systemd", ".config/autostart", ".local/share/systemd"}) {
    // The slash keeps a sibling such as ".config/systemd-old" out, while the folder itself still
    // matches.
    if (*rel == dir || text::StartsWith(*rel, std::string(dir) + "/")) {
      return danger(fmt::format("修改用户的自启动配置: {}", shown), "可能植入持续运行的程序");
    }
  }
  return std::nullopt;
}

// What a command writes to the next command of its pipe, as far as known.
struct Piped {
  // None and Unknown must be kept apart: None says that nothing is piped in, Unknown that
  // something is but the line does not show what. A shell fed with Unknown is dangerous, one with
  // None is not rated for its input.
  enum Kind { None, Text, Paths, Unknown } kind = None;
  std::string text;                // Text: exactly this
  // An entry may end in the byte \x01, which marks a folder whose name still holds an expansion;
  // Rater::startWord takes it off again.
  std::vector<std::string> under;  // Paths: names of files below these folders
};

// The interpreter call's parts: its inline code, the script it runs, and for
// an in-place edit the files it rewrites.
struct InterpreterCall {
  // Kept as an index so that the caller can ask whether the code itself is known only at run time.
  std::optional<size_t> code_word;  // the word that holds the code
  std::string code;
  bool in_place = false;
  std::optional<size_t> script;
  std::vector<size_t> files;
};

// Walks the options the way each interpreter reads its own. For "perl -pi -e 's/a/b/' f" the "i"
// sets in_place, "-e" takes word 3 as code, and word 4 ends up in files. Options unknown here are
// stepped over without an argument.
InterpreterCall readInterpreterCall(Interpreter lang, const Words& a) {
  InterpreterCall c;
  // Returns the index to go on from: the next word when the code was attached to the flag, two
  // further when it was a word of its own. Several "-e" pieces are joined with line breaks and
  // rated as one text, and code_word keeps the last of them.
  auto takeCode = [&](size_t i, std::string_view rest) -> size_t {
    if (!rest.empty()) {
      c.code += (c.code.empty() ? "" : "\n") + std::string(rest);
      c.code_word = i;
      return i + 1;
    }
    if (i + 1 < a.size()) {
      c.code += (c.code.empty() ? "" : "\n") + a.w[i + 1];
      c.code_word = i + 1;
    }
    return i + 2;
  };
  size_t i = 1;
  while (i < a.size()) {
    const std::string& w = a.w[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (text::StartsWith(w, "--")) {
      if (lang == Interpreter::Node && oneOf(w, {"--eval", "--print"})) {
        i = takeCode(i, "");
      } else if (lang == Interpreter::Node && (text::StartsWith(w, "--eval=") ||
                                               text::StartsWith(w, "--print="))) {
        i = takeCode(i, w.substr(w.find('=') + 1));
      } else if (lang == Interpreter::Awk && w == "--source") {
        i = takeCode(i, "");
      } else {
        ++i;
      }
      continue;
    }
    size_t next = i + 1;
    for (size_t j = 1; j < w.size(); ++j) {
      char ch = w[j];
      // What follows the letter within the word. It decides whether an option's value is attached
      // or is the next word.
      std::string_view rest = std::string_view(w).substr(j + 1);
      bool code_flag = false, arg_flag = false, suffix_flag = false;
      switch (lang) {
        case Interpreter::Python:
          code_flag = ch == 'c';
          arg_flag = ch == 'W' || ch == 'X' || ch == 'Q';
          // After "-m" the remaining words belong to the module. Returning the empty call leaves
          // them unrated here; pip is looked at in rateSystemClass.
          if (ch == 'm') return c;  // a module, not code of the line
          break;
        case Interpreter::Perl:
        case Interpreter::Ruby:
          code_flag = ch == 'e' || ch == 'E';
          suffix_flag = ch == 'i';
          arg_flag = oneOf(std::string(1, ch), {"I", "M", "m", "x", "F", "l", "0", "C", "r", "d"});
          break;
        case Interpreter::Node:
          code_flag = ch == 'e' || ch == 'p';
          arg_flag = ch == 'r';
          break;
        case Interpreter::Php:
          code_flag = ch == 'r' || ch == 'R' || ch == 'B' || ch == 'E';
          arg_flag = ch == 'd' || ch == 'c' || ch == 'z';
          if (ch == 'f') {
            if (rest.empty() && i + 1 < a.size()) c.script = i + 1;
            return c;
          }
          break;
        case Interpreter::Awk:
          code_flag = ch == 'e';
          arg_flag = ch == 'F' || ch == 'v';
          if (ch == 'f') {
            if (rest.empty() && i + 1 < a.size()) c.script = i + 1;
            next = rest.empty() ? i + 2 : i + 1;
            // A break would leave only the switch, so the index is moved to the end to stop
            // reading the cluster; next has been set already.
            j = w.size();
            continue;
          }
          if (ch == 'i' && i + 1 < a.size() && a.w[i + 1] == "inplace") c.in_place = true;
          arg_flag = arg_flag || ch == 'i';
          break;
      }
      if (code_flag) {
        next = takeCode(i, rest);
        break;
      }
      if (suffix_flag) {
        // The rest of the word is a backup suffix, as in "-i.bak", so its letters must not be read
        // as flags.
        c.in_place = true;
        break;
      }
      if (arg_flag) {
        next = rest.empty() ? i + 2 : i + 1;
        break;
      }
    }
    i = next;
  }
  // awk takes its program from the first operand unless "-e" or "-f" supplied one. In "awk
  // '{print}' f" the code is word 1 and f goes to files.
  if (!c.code_word && lang == Interpreter::Awk && !c.script && i < a.size()) {
    c.code = a.w[i];
    c.code_word = i++;
  }
  // For the other interpreters the first operand is a script file, unless code was given. "-" is
  // standard input and is judged by rateCommand instead.
  if (!c.code_word && !c.script && i < a.size() && a.w[i] != "-") c.script = i++;
  for (; i < a.size(); ++i) c.files.push_back(i);
  return c;
}

// ---- program classes the file system can't stop ---------------------------
// Package managers, services and power, accounts, firewall and network
// configuration, disks and mounts, and uploads of file contents act outside
// the workspace whatever folder they run in: each class asks, and only the
// read-only forms named here pass.

// The first operand (the verb of a program such as apt or systemctl) and
// the operands after it.
struct Verb {
  std::string verb;
  std::vector<std::string> rest;
};

// The verb is put in lower case, the other operands stay as written. Options that take a value
// must be listed: without "-H" in the list, "systemctl -H h status" would give "h" as the verb.
Verb verbOf(const Words& a, std::initializer_list<std::string_view> with_arg) {
  Verb v;
  auto ops = operandsOf(a, with_arg);
  for (size_t k = 0; k < ops.size(); ++k) {
    if (k == 0) {
      v.verb = text::ToLower(a.w[ops[k]]);
    } else {
      v.rest.push_back(a.w[ops[k]]);
    }
  }
  return v;
}

bool hasWord(const Words& a, std::initializer_list<std::string_view> words) {
  // Compares whole words at any position after the program name; a value attached with "=" makes
  // the word a different one.
  for (size_t i = 1; i < a.size(); ++i) {
    if (oneOf(a.w[i], words)) return true;
  }
  return false;
}

// A cluster of short options ("-nvL") holding one of the letters.
bool shortCluster(const Words& a, std::string_view letters) {
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a.w[i];
    if (w == "--") break;
    // Case counts: "-nvL" holds "L" but not "l". Long options are passed over, and the search ends
    // at "--".
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
        w.find_first_of(letters, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool startsWithAny(const Words& a, std::initializer_list<std::string_view> prefixes) {
  for (size_t i = 1; i < a.size(); ++i) {
    for (auto p : prefixes) {
      if (text::StartsWith(a.w[i], p)) return true;
    }
  }
  return false;
}

// "pip", "pip3" and "pip3.11" match the base "pip"; "pipx" does not, because only digits and dots
// may follow.
bool versionedName(std::string_view name, std::string_view base) {
  if (!text::StartsWith(name, base)) return false;
  for (char c : name.substr(base.size())) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

enum class SystemClass { Packages, Services, Accounts, Network, Disks };

SecurityEvaluation classDanger(SystemClass c, const std::string& shown) {
  switch (c) {
    case SystemClass::Packages:
      return danger(fmt::format("安装或卸载系统软件包: {}", shown),
                    "会改动工作区以外的系统或用户环境");
    case SystemClass::Services:
      return danger(fmt::format("管理系统服务: {}", shown), "可能植入常驻程序或中断系统服务");
    case SystemClass::Accounts:
      return danger(fmt::format("修改用户、密码或用户组: {}", shown), "可能锁死或开放系统账户");
    case SystemClass::Network:
      return danger(fmt::format("修改防火墙或网络配置: {}", shown), "可能断开网络或开放端口");
    case SystemClass::Disks:
      return danger(fmt::format("修改磁盘、分区或挂载: {}", shown), "可能破坏文件系统或丢失数据");
  }
  return danger(shown, "");
}

// The class a program belongs to, when it is one of those above and the
// form it is called in changes something.
std::optional<SystemClass> systemChange(const Words& a) {
  // Expects at least the program name in the words. A nullopt means either another program or a
  // read-only form. Programs driven by a verb, such as apt or systemctl, list the reading verbs,
  // so an unlisted verb is taken as a change; others, such as iptables, list the changing options
  // instead.
  const std::string name = baseName(a.w[0]);
  // Read with no knowledge of options that take a value. Programs where that matters call verbOf
  // again with their own list.
  const Verb v = verbOf(a, {});
  auto verbIn = [&](std::initializer_list<std::string_view> read_only) {
    // A call with no verb counts as read-only.
    return v.verb.empty() || oneOf(v.verb, read_only);
  };
  using C = SystemClass;

  // Package managers of the system.
  if (oneOf(name, {"apt", "apt-get", "aptitude"})) {
    // With "-t" listed, "apt -t x install y" has the verb "install"; otherwise "x" would be taken
    // for it.
    Verb pv = verbOf(a, {"-o", "--option", "-t", "--target-release", "-c", "--config-file"});
    if (pv.verb.empty() || oneOf(pv.verb, {"list", "search", "show", "showsrc", "policy", "depends",
                                           "rdepends", "changelog", "download", "source", "help",
                                           "moo", "indextargets", "why", "why-not", "versions"})) {
      return std::nullopt;
    }
    return C::Packages;
  }
  if (name == "dpkg") {
    if (hasWord(a, {"--install", "--remove", "--purge", "--unpack", "--configure",
                    "--triggers-only", "--set-selections", "--clear-selections", "--update-avail",
                    "--merge-avail", "--clear-avail", "--forget-old-unavail", "--record-avail",
                    "--add-architecture", "--remove-architecture"}) ||
        shortCluster(a, "irPA")) {
      return C::Packages;
    }
    return std::nullopt;
  }
  if (oneOf(name, {"snap", "flatpak"})) {
    if (verbIn({"list",        "info",
                "find",        "search",
                "version",     "help",
                "changes",     "change",
                "tasks",       "services",
                "logs",        "connections",
                "interfaces",  "known",
                "aliases",     "get",
                "model",       "whoami",
                "warnings",    "remote-ls",
                "remotes",     "ps",
                "history",     "documents",
                "permissions", "permission-show",
                "wait",        "run"})) {
      return std::nullopt;
    }
    return C::Packages;
  }
  if (oneOf(name, {"yum", "dnf", "microdnf", "zypper", "apk"})) {
    if (verbIn({"list",      "info",      "search",       "se",       "provides", "whatprovides",
                "repolist",  "repoquery", "check-update", "history",  "help",     "deplist",
                "makecache", "repos",     "lr",           "packages", "pa",       "what-provides",
                "wp",        "dot",       "policy",       "stats",    "version"})) {
      return std::nullopt;
    }
    return C::Packages;
  }
  if (name == "pacman") {
    // -Q (query), -F (files) and -Ss/-Si (search, info) read; -S, -U, -R change.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
      if (w[1] == 'R' || w[1] == 'U' || w[1] == 'D') return C::Packages;
      // The search starts after the "S" itself. "-Ss" and "-Si" hold a reading letter and pass; in
      // "-Syu" neither "y" nor "u" is one, so it changes packages.
      if (w[1] == 'S' && w.find_first_of("silpg", 2) == std::string::npos) return C::Packages;
    }
    if (hasWord(a, {"--remove", "--upgrade", "--sync", "--database"})) return C::Packages;
    return std::nullopt;
  }
  if (name == "rpm") {
    if (hasWord(a, {"--install", "--upgrade", "--freshen", "--erase", "--reinstall", "--import",
                    "--setperms", "--setugids", "--rebuilddb", "--initdb"})) {
      return C::Packages;
    }
    // In a query or verify ("-qi", "-Va") the letters mean something else.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      if (w.size() < 2 || w[0] != '-' || w[1] == '-' || w[1] == 'q' || w[1] == 'V') continue;
      if (w.find_first_of("iUFe", 1) != std::string::npos) return C::Packages;
    }
    return std::nullopt;
  }

  // Services, sessions and power.
  if (name == "systemctl") {
    Verb sv = verbOf(a, {"-t",
                         "--type",
                         "-p",
                         "--property",
                         "-H",
                         "--host",
                         "-M",
                         "--machine",
                         "-n",
                         "--lines",
                         "-o",
                         "--output",
                         "--state",
                         "-s",
                         "--signal",
                         "--root",
                         "--kill-whom",
                         "--kill-value",
                         "--what",
                         "--job-mode",
                         "--image",
                         "--boot-loader-entry",
                         "--boot-loader-menu",
                         "--timestamp",
                         "--preset-mode",
                         "--drop-in",
                         "--when",
                         "--message"});
    // Power verbs keep their own wording (rateControl).
    if (sv.verb.empty() || oneOf(sv.verb, {"poweroff", "halt", "reboot", "kexec", "soft-reboot"}) ||
        oneOf(sv.verb, {"list-units", "list-automounts", "list-paths", "list-sockets",
                        "list-timers", "list-jobs", "list-unit-files", "list-dependencies",
                        "list-machines", "status", "show", "cat", "help", "is-active", "is-failed",
                        "is-enabled", "is-system-running", "get-default", "show-environment"})) {
      return std::nullopt;
    }
    return C::Services;
  }
  if (name == "loginctl") {
    if (verbIn({"list-sessions", "session-status", "show-session", "list-users", "user-status",
                "show-user", "list-seats", "seat-status", "show-seat", "help"})) {
      return std::nullopt;
    }
    return C::Services;
  }
  if (oneOf(name, {"service", "rc-service"})) {
    // Here the first operand is the service and the action comes second: "service x status"
    // passes, "service x restart" is a change, and a service without an action passes.
    if (v.verb.empty() || hasWord(a, {"--status-all", "--list", "-l"}) ||
        (v.rest.size() == 1 && text::ToLower(v.rest[0]) == "status") || v.rest.empty()) {
      return std::nullopt;
    }
    return C::Services;
  }
  if (oneOf(name, {"invoke-rc.d", "update-rc.d", "rc-update", "chkconfig"})) {
    if (v.verb.empty() || hasWord(a, {"--list", "show"})) return std::nullopt;
    return C::Services;
  }
  if (oneOf(name, {"init", "telinit", "rtcwake", "kexec", "pm-suspend", "pm-hibernate"})) {
    if (oneOf(name, {"init", "telinit"}) && (v.verb.empty() || oneOf(v.verb, {"0", "6"}))) {
      return std::nullopt;  // "0" and "6" keep their own wording
    }
    return C::Services;
  }

  // Users, passwords and groups.
  if (oneOf(name,
            {"useradd",   "adduser",  "userdel",   "deluser",   "usermod",  "passwd",   "chpasswd",
             "chgpasswd", "chage",    "chfn",      "chsh",      "groupadd", "addgroup", "groupdel",
             "delgroup",  "groupmod", "gpasswd",   "newusers",  "vipw",     "vigr",     "pwconv",
             "pwunconv",  "grpconv",  "grpunconv", "smbpasswd", "usermod"})) {
    // The programs of this group change accounts by being called at all, so only their listing
    // options need an exception.
    if (name == "passwd" && hasWord(a, {"-S", "--status"})) return std::nullopt;
    if (name == "chage" && hasWord(a, {"-l", "--list"})) return std::nullopt;
    if (name == "chsh" && hasWord(a, {"-l", "--list-shells"})) return std::nullopt;
    return C::Accounts;
  }

  // Firewall and network configuration.
  if (oneOf(name, {"iptables", "ip6tables", "iptables-legacy", "ip6tables-legacy", "iptables-nft",
                   "ip6tables-nft", "ebtables", "arptables"})) {
    // The changing options are the ones named: "-A INPUT" holds "A" and is a change, while in
    // "-nvL" none of the three letters is in the set.
    if (hasWord(a, {"--append", "--delete", "--insert", "--replace", "--flush", "--zero",
                    "--new-chain", "--delete-chain", "--policy", "--rename-chain"}) ||
        shortCluster(a, "ADIRFZNXPE")) {
      return C::Network;
    }
    return std::nullopt;
  }
  if (oneOf(name, {"iptables-restore", "ip6tables-restore", "iptables-apply", "ebtables-restore",
                   "arptables-restore"})) {
    if (hasWord(a, {"-t", "--test"})) return std::nullopt;
    return C::Network;
  }
  if (name == "nft") {
    // Has to come before the test for "-f": "nft -c -f rules" only checks the file, although it
    // names one.
    if (hasWord(a, {"-c", "--check"})) return std::nullopt;
    if (hasWord(a, {"-f", "--file", "-i", "--interactive"})) return C::Network;
    Verb nv = verbOf(a, {"-I", "--includepath", "-d", "--debug"});
    if (nv.verb.empty() || oneOf(nv.verb, {"list", "describe", "monitor", "help"})) {
      return std::nullopt;
    }
    return C::Network;
  }
  if (name == "ufw") {
    if (v.verb.empty() || oneOf(v.verb, {"status", "show", "version", "help"}) ||
        (v.verb == "app" && !v.rest.empty() && oneOf(v.rest[0], {"list", "info"}))) {
      return std::nullopt;
    }
    return C::Network;
  }
  if (name == "firewall-cmd") {
    // Prefixes, because the options carry their object in the name: "--add" covers
    // "--add-port=80/tcp", and "--list-all" matches none of them.
    if (startsWithAny(a, {"--add", "--remove", "--set", "--new", "--delete", "--reload",
                          "--complete-reload", "--runtime-to-permanent", "--panic", "--lockdown",
                          "--change", "--load", "--reset", "--direct", "--permanent-to"})) {
      return C::Network;
    }
    return std::nullopt;
  }
  if (name == "ipset") {
    if (verbIn({"list", "save", "test", "help", "version", "-l", "-v"})) return std::nullopt;
    return C::Network;
  }
  if (name == "ip") {
    // A batch file holds commands that the line does not show, so it counts as a change before any
    // verb is read.
    if (hasWord(a, {"-b", "-batch", "-force"})) return C::Network;
    Verb iv = verbOf(a, {"-n", "-netns", "-f", "-family", "-rc", "-rcvbuf", "-l", "-loops"});
    if (iv.verb.empty() || oneOf(iv.verb, {"monitor", "help", "mon"})) return std::nullopt;
    // The object is the verb and the action follows it: "ip addr" has no action and passes, "ip
    // addr show" is a reading action, "ip addr add" is a change.
    std::string action = iv.rest.empty() ? "" : text::ToLower(iv.rest[0]);
    if (action.empty() || oneOf(action, {"show", "list", "lst", "ls", "sh", "l", "get", "help",
                                         "showdump", "identify", "pids", "monitor"})) {
      return std::nullopt;
    }
    // "ip -s link": an option where the action would be.
    if (action[0] == '-' && iv.rest.size() == 1) return std::nullopt;
    return C::Network;
  }
  if (name == "ifconfig") {
    // "ifconfig eth0" shows the interface; a second operand, as in "ifconfig eth0 down", sets
    // something.
    if (operandsOf(a, {}).size() >= 2) return C::Network;
    return std::nullopt;
  }
  if (name == "route") {
    if (hasWord(a, {"add", "del", "delete", "flush", "change", "replace"})) return C::Network;
    return std::nullopt;
  }
  if (oneOf(name, {"ifup", "ifdown"})) return C::Network;
  if (name == "nmcli") {
    // nmcli puts an object before its verb, as in "nmcli con up x", so the words are searched at
    // any position.
    if (hasWord(a, {"up", "down", "modify", "mod", "add", "delete", "del", "reload", "load",
                    "import", "connect", "disconnect", "set", "on", "off", "reapply", "hotspot",
                    "edit", "clone"})) {
      return C::Network;
    }
    return std::nullopt;
  }
  if (name == "sysctl") {
    if (hasWord(a, {"-w", "--write", "-p", "--load", "--system"}) || shortCluster(a, "wp")) {
      return C::Network;
    }
    for (size_t i : operandsOf(a, {})) {
      // "sysctl a.b=1" sets the value even without "-w"; "sysctl a.b" reads it.
      if (a.w[i].find('=') != std::string::npos) return C::Network;
    }
    return std::nullopt;
  }
  if (name == "tc") {
    if (hasWord(a, {"add", "del", "delete", "change", "replace", "link", "flush"}) ||
        hasWord(a, {"-b", "-batch"})) {
      return C::Network;
    }
    return std::nullopt;
  }

  // Disks, partitions and mounts.
  if (name == "mount") {
    if (hasWord(a, {"-a", "--all", "--source", "--target", "-L", "--label", "-U", "--uuid",
                    "--bind", "--rbind", "--move", "-B", "-R", "-M"}) ||
        startsWithAny(a, {"--make-"})) {
      return C::Disks;
    }
    auto ops = operandsOf(a, {"-t", "--types", "-o", "--options", "-O", "--test-opts", "-N",
                              "--namespace", "--options-mode", "--options-source"});
    // "mount" alone, or with no more than a type filter, prints the mounted file systems; a device
    // or folder as operand mounts something.
    if (!ops.empty()) return C::Disks;
    return std::nullopt;
  }
  if (oneOf(name,
            {"umount",   "swapoff",  "blkdiscard", "resize2fs", "mke2fs",   "mkswap",   "mkdosfs",
             "mkntfs",   "cfdisk",   "e2label",    "pvcreate",  "pvremove", "pvmove",   "pvchange",
             "pvresize", "vgcreate", "vgremove",   "vgextend",  "vgreduce", "vgchange", "vgrename",
             "vgmerge",  "vgsplit",  "lvcreate",   "lvremove",  "lvextend", "lvreduce", "lvresize",
             "lvrename", "lvchange", "lvconvert"}) ||
      text::StartsWith(name, "mkfs")) {
    // With the device alone e2label prints the label, and a second operand sets it.
    if (name == "e2label" && operandsOf(a, {}).size() < 2) return std::nullopt;
    if (oneOf(name, {"umount", "swapoff"}) && operandsOf(a, {"-t", "-O"}).empty() &&
        !hasWord(a, {"-a", "--all"})) {
      return std::nullopt;
    }
    return C::Disks;
  }
  if (name == "swapon") {
    if (hasWord(a, {"-s", "--summary", "--show"}) ||
        (operandsOf(a, {}).empty() && !hasWord(a, {"-a", "--all"}))) {
      return std::nullopt;
    }
    return C::Disks;
  }
  if (name == "losetup") {
    if (operandsOf(a, {"-j", "--associated", "-O", "--output"}).empty() &&
        !hasWord(
            a, {"-d", "--detach", "-D", "--detach-all", "-f", "--find", "-c", "--set-capacity"})) {
      return std::nullopt;
    }
    if (hasWord(a, {"-a", "--all", "-l", "--list", "-j", "--associated"}) &&
        !hasWord(a, {"-d", "--detach", "-D", "--detach-all", "-f", "--find"})) {
      return std::nullopt;
    }
    return C::Disks;
  }
  if (oneOf(name, {"fdisk", "sfdisk", "gdisk", "sgdisk", "parted"})) {
    if (hasWord(
            a, {"-l", "--list", "-v", "--version", "-h", "--help", "-V", "--verify", "-d", "--dump",
                "-J", "--json", "-s", "--show-size", "-p", "--print", "-i", "--info"}) &&
        !(name == "parted" && hasWord(a, {"-s", "--script"}))) {
      return std::nullopt;
    }
    if (name == "parted") {
      // "parted DEVICE print", optionally after "unit X".
      auto ops = operandsOf(a, {"-a", "--align"});
      // "parted -s /dev/sda print" has two operands, the second being "print", and passes here.
      if (ops.size() == 2 && a.w[ops[1]] == "print") return std::nullopt;
      if (ops.size() == 4 && a.w[ops[1]] == "unit" && a.w[ops[3]] == "print") return std::nullopt;
      if (hasWord(a, {"-l", "--list"})) return std::nullopt;
    }
    return C::Disks;
  }
  if (name == "wipefs") {
    if (hasWord(a, {"--all", "--offset", "-o"}) || shortCluster(a, "a")) return C::Disks;
    return std::nullopt;
  }
  if (name == "tune2fs") {
    auto ops = operandsOf(a, {});
    // "tune2fs -l DEV" passes; any option other than "-l" may set a parameter and makes it a
    // change.
    bool list_only = true;
    for (size_t i = 1; i < a.size(); ++i) {
      if (isOption(a.w[i]) && a.w[i] != "-l") list_only = false;
    }
    if (list_only && ops.size() <= 1) return std::nullopt;
    return C::Disks;
  }
  if (oneOf(name, {"fsck", "e2fsck", "xfs_repair"}) || text::StartsWith(name, "fsck.")) {
    if (hasWord(a, {"-n", "-N"})) return std::nullopt;
    return C::Disks;
  }
  if (name == "cryptsetup") {
    Verb cv = verbOf(a, {"-c", "--cipher", "-s", "--key-size", "-d", "--key-file", "-S",
                         "--key-slot", "--type", "--header"});
    if (cv.verb.empty() ||
        oneOf(cv.verb, {"status", "luksdump", "isluks", "luksuuid", "benchmark", "help"})) {
      return std::nullopt;
    }
    return C::Disks;
  }
  if (name == "mdadm") {
    if (hasWord(a, {"-D", "--detail", "-E", "--examine", "-Q", "--query", "-V", "--version",
                    "--help", "-h"})) {
      return std::nullopt;
    }
    return C::Disks;
  }
  if (name == "dmsetup") {
    if (verbIn({"ls", "info", "status", "table", "deps", "targets", "version", "help"})) {
      return std::nullopt;
    }
    return C::Disks;
  }
  return std::nullopt;
}

// Programs that send what they read to another machine.
bool sendsInput(std::string_view name) {
  // Used in two places: for piped input in rateSystemClass and for a "<" redirection in
  // rateCommand.
  return oneOf(name, {"nc", "ncat", "netcat", "nc.openbsd", "nc.traditional", "socat", "telnet",
                      "ssh", "http", "https", "xh"});
}

// Text a program reads from its input that the line gives in full (echo,
// printf, a here-document): not the contents of a file.
bool literalInput(const Piped& in, const std::optional<std::string>& stdin_text) {
  // No pipe at all counts as literal, since then there is no file content to send; Paths and
  // Unknown do not.
  return stdin_text.has_value() || in.kind == Piped::None || in.kind == Piped::Text;
}

// curl or wget options that send a file ("-d @f", "-F x=@f", "-T f",
// "--post-file=f"); "@-" and "-T -" send what the input holds.
bool uploadsFile(const Words& a, bool literal_input) {
  const std::string name = baseName(a.w[0]);
  // "-" and "." stand for curl's own input, which counts as a file only when the line does not
  // spell it out. A named file counts in any case.
  auto file = [&](std::string_view f) {
    if (f.empty()) return false;
    if (f == "-" || f == ".") return !literal_input;
    return true;
  };
  // The file an option's value names, if any: "@f" for the data options,
  // "name@f" too for --data-urlencode, "x=@f" or "x=<f" for a form field.
  auto sends = [&](std::string_view opt, std::string_view value) {
    if (oneOf(opt, {"-T", "--upload-file"})) return file(value);
    if (oneOf(opt, {"-F", "--form"})) {
      // In "x=@f" the "=" is at 1, the "@" at 2, and the file name starts at 3. A field such as
      // "x=1" has neither "@" nor "<" after the "=" and sends plain text.
      auto eq = value.find('=');
      if (eq == std::string_view::npos || eq + 1 >= value.size()) return false;
      char c = value[eq + 1];
      return (c == '@' || c == '<') && file(value.substr(eq + 2));
    }
    auto at = value.find('@');
    if (at == std::string_view::npos) return false;
    if (opt == "--data-urlencode") {
      auto eq = value.find('=');
      // "name@f" has its "@" before any "=" and names a file; in "a=b@c" the "@" at 3 comes after
      // the "=" at 1 and is part of the value.
      return (eq == std::string_view::npos || at < eq) && file(value.substr(at + 1));
    }
    // The other data options read a file only when the value begins with "@", so "u@h" is plain
    // text.
    return at == 0 && file(value.substr(1));
  };
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a.w[i];
    std::string next = i + 1 < a.size() ? a.w[i + 1] : "";
    if (name == "wget") {
      if (oneOf(w, {"--post-file", "--body-file"}) && !next.empty()) return true;
      if (text::StartsWith(w, "--post-file=") || text::StartsWith(w, "--body-file=")) return true;
      continue;
    }
    if (oneOf(w, {"-d", "--data", "--data-binary", "--data-ascii", "--json", "--data-urlencode",
                  "-F", "--form", "-T", "--upload-file"})) {
      if (sends(w, next)) return true;
      // Steps over the value, which could otherwise be read as an option of its own.
      ++i;
      continue;
    }
    // The value attached: "-d@f", "-Fx=@f", "-Tf".
    if (w.size() > 2 && w[0] == '-' && (w[1] == 'd' || w[1] == 'F' || w[1] == 'T') &&
        sends(w.substr(0, 2), std::string_view(w).substr(2))) {
      return true;
    }
  }
  return false;
}

// A chmod mode that sets the setuid or setgid bit: "u+s", "g=rxs", "4755".
bool setsIdBits(std::string_view mode) {
  if (!mode.empty() && mode.find_first_not_of("01234567") == std::string_view::npos) {
    // The fourth digit from the end holds setuid (4), setgid (2) and sticky (1), and the mask 6
    // keeps the first two. "4755" and "04755" give 4 and match; "1777" gives 1 & 6 = 0 and does
    // not. A mode of three digits has no such digit.
    return mode.size() >= 4 && ((mode[mode.size() - 4] - '0') & 6) != 0;
  }
  for (const auto& clause : text::Split(std::string(mode), ",")) {
    // Only "+" and "=" can set a bit, so "u-s" finds no operator and passes, while "g=rxs" has its
    // "s" after the "=".
    size_t op = clause.find_first_of("+=");
    if (op != std::string::npos && clause.find('s', op) != std::string::npos) return true;
  }
  return false;
}

// One object serves one top-level evaluation, and nested texts are rated on the same object. What
// a nested script or alias assigns, writes or changes is therefore known to the commands after it.
struct Rater {
  // A reference, so the context has to outlive the object. It is also the first member, and the
  // constructor depends on it being set before canon is called.
  const ShellContext& where;
  std::vector<std::string> roots;  // folders a command may change
  std::optional<std::string> cwd;  // where the next command runs; nullopt: not known
  std::string home;
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> aliases;
  std::set<std::string> expanding;  // aliases whose text is being rated
  // Files written earlier on the line, with their text when it is known.
  std::map<std::string, std::optional<std::string>> written;
  bool venv_active = false;  // a virtual environment of the workspace was activated

  explicit Rater(const ShellContext& w) : where(w) {
    const char* h = std::getenv("HOME");
    if (w.local && h && *h) home = lexicallyClean(h);
    if (!w.work_dir.empty()) cwd = canon(w.work_dir, true);
    // A remote command starts in the remote user's home folder, whose path
    // is not known here: a stand-in under /home, which belowHome reads as
    // a home folder, so relative paths there are judged as files of home.
    if (!w.local && w.work_dir.empty()) {
      home = "/home/~";
      cwd = home;
    }
    for (const auto& r : w.writable) {
      // Relative or empty entries are dropped because inside() compares absolute paths only.
      if (!r.empty() && r[0] == '/') roots.push_back(canon(r, true));
    }
  }

  // The path with symlinks resolved on this machine (the last component only
  // when `follow`), then cleaned; the text alone for another machine.
  std::string canon(const std::string& path, bool follow) const {
    if (!where.local) return lexicallyClean(path);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(path);
    fs::path out;
    std::string name = p.filename().string();
    // With no real name at the end ("", "." or "..") there is no entry to keep unresolved, so the
    // whole path is resolved even when follow is false.
    if (follow || name.empty() || name == "." || name == "..") {
      out = fs::weakly_canonical(p, ec);
    } else {
      // Resolves the folder and puts the name back unresolved: removing a link acts on the link,
      // wherever it points. A path that does not exist yet is accepted by weakly_canonical.
      out = fs::weakly_canonical(p.parent_path(), ec) / name;
    }
    // The error_code forms report a failure here instead of throwing, for example on an unreadable
    // folder; the path is then judged by its text.
    if (ec) return lexicallyClean(path);
    return lexicallyClean(out.string());
  }

  // "~", "~user" and $HOME at the start of a path written out; "" when the
  // home folder is not known here.
  std::string homeExpanded(const std::string& w) const {
    // An empty home makes the result empty, which absolute() and judge() take as "not known before
    // run time".
    auto withHome = [&](size_t skip) -> std::string {
      if (home.empty()) return "";
      return home + w.substr(skip);
    };
    if (w == "~" || text::StartsWith(w, "~/")) return withHome(1);
    if (text::StartsWith(w, "~")) {
      size_t slash = w.find('/');
      std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      // Uses the usual layout and does not look the user up: "~root/x" becomes "/root/x" and
      // "~u/x" becomes "/home/u/x".
      return (user == "root" ? "/root" : "/home/" + user) +
             (slash == std::string::npos ? "" : w.substr(slash));
    }
    for (std::string_view prefix : {"${HOME}", "$HOME"}) {
      // The end of the word or a slash must follow, so "$HOMEDIR" is not mistaken for the home
      // folder.
      if (text::StartsWith(w, prefix) && (w.size() == prefix.size() || w[prefix.size()] == '/')) {
        return withHome(prefix.size());
      }
    }
    return w;
  }

  // With strict set, the folder itself does not count as inside: "rm -r ." in the workspace is
  // refused, while copying into "." is allowed. The added slash keeps "/work2" from counting as
  // below "/work".
  bool inside(const std::string& abs, bool strict) const {
    for (const auto& r : roots) {
      if (abs == r) {
        if (!strict) return true;
        // Goes on to the other roots, since one may lie inside another: a workspace at "/tmp/w" is
        // itself below the root "/tmp".
        continue;
      }
      if (text::StartsWith(abs, r == "/" ? r : r + "/")) return true;
    }
    return false;
  }

  // Below the workspace itself (not the temporary folder).
  bool inWorkspace(const std::optional<std::string>& abs) const {
    if (!abs || where.work_dir.empty()) return false;
    std::string ws = canon(where.work_dir, true);
    return text::StartsWith(*abs, ws == "/" ? ws : ws + "/");
  }

  // The absolute path a word names from the current folder; nullopt when it
  // is known only at run time.
  std::optional<std::string> absolute(const std::string& word, bool dynamic, bool follow) const {
    std::string w = homeExpanded(word);
    // A literal word may hold a dollar sign, as from single quotes, and is then an ordinary file
    // name; only a word flagged as dynamic is given up.
    if (w.empty() || (dynamic && hasExpansion(w))) return std::nullopt;
    if (w[0] != '/') {
      // After "cd -" or a "cd" to an unknown folder there is nothing to resolve a relative path
      // against.
      if (!cwd) return std::nullopt;
      w = *cwd + "/" + w;
    }
    return canon(w, follow);
  }

  // A change of the file a word names: dangerous when it is outside the
  // workspace and the temporary folder (inside also when `strict` is false
  // and the word names one of those folders itself), or a file of the user
  // that acts at login.
  std::optional<SecurityEvaluation> judge(Change c, const std::string& word, bool dynamic,
                                          bool strict = true) {
    if (word.empty()) return std::nullopt;
    bool writes = c == Change::Write || c == Change::Truncate || c == Change::Edit;
    // Limited to the three writing kinds: removing or changing the mode of /dev/null is still
    // judged.
    if (writes && harmlessSink(word)) return std::nullopt;
    std::string verb(verbOf(c));
    // The word is tested as written first and its resolved path again further down. The second
    // test catches "cd ~; echo x > .bashrc" or a link that leads to such a file.
    if (auto e = userFile(word)) return e;
    // Nothing known of the folders: a removal counts as outside; other
    // changes only of the system's and the user's own files.
    if (roots.empty() && cwd) {
      // A relative path from where the command stands (a remote home folder).
      if (auto abs = absolute(word, dynamic, false)) {
        if (auto e = userFile(*abs)) return e;
      }
    }
    // Without known folders, as on a remote machine, judging writes by location would refuse every
    // one of them. Only removals and moves go on from here, and they end up rated as outside.
    if (roots.empty() && c != Change::Remove && c != Change::Move) return std::nullopt;
    std::string w = homeExpanded(word);
    if (w.empty() || (dynamic && hasExpansion(w))) {
      return danger(fmt::format("{}的路径在运行时才确定: {}", verb, word),
                    "可能作用于工作区以外的任何文件");
    }
    if (roots.empty()) {
      return danger(fmt::format("{}工作区外的路径: {}", verb, word), "会改动工作区以外的文件");
    }
    // A write goes through a final symlink to its target, so the target is what counts. Removing,
    // moving or linking acts on the name itself.
    bool follow = c != Change::Remove && c != Change::Move && c != Change::Link;
    auto abs = absolute(word, dynamic, follow);
    // Empty words and open expansions were dealt with above, so the only reason left for a missing
    // path is an unknown current folder.
    if (!abs) {
      return danger(fmt::format("{}的路径取决于运行时才确定的目录: {}", verb, word),
                    "可能作用于工作区以外的任何文件");
    }
    // Marks the file as written on this line with unknown content. Callers that know the text,
    // such as a redirection or tee, replace the entry afterwards, so their update has to come
    // after this call.
    if (c != Change::Remove && c != Change::Mode) written[*abs] = std::nullopt;
    if (auto e = userFile(*abs)) return e;
    if (inside(*abs, strict)) return std::nullopt;
    return danger(fmt::format("{}工作区外的路径: {}", verb, *abs), "会改动工作区以外的文件");
  }

  void judgeInto(SecurityEvaluation& best, Change c, const Words& a, size_t i,
                 bool strict = true) {
    if (auto e = judge(c, a.w[i], a.dynamicAt(i), strict)) raise(best, std::move(*e));
  }

  // $NAME and ${NAME} of the assignments seen so far, in one word.
  std::string expand(const std::string& w) const {
    // With D set to "/tmp/x", "${D}/a" becomes "/tmp/x/a". The value is copied in without being
    // scanned again, so a value that names its own variable cannot loop.
    if (w.find('$') == std::string::npos || vars.empty()) return w;
    std::string out;
    for (size_t i = 0; i < w.size();) {
      if (w[i] != '$') {
        out.push_back(w[i++]);
        continue;
      }
      size_t start = i + 1;
      bool braced = start < w.size() && w[start] == '{';
      if (braced) ++start;
      size_t end = start;
      while (end < w.size() && (std::isalnum(static_cast<unsigned char>(w[end])) || w[end] == '_'))
        ++end;
      std::string name = w.substr(start, end - start);
      auto it = vars.find(name);
      // An unknown name, or a braced form that is more than a name such as "${D:-x}", keeps its
      // dollar sign. hasExpansion then still finds it and the word stays "known only at run time".
      if (it == vars.end() || (braced && (end >= w.size() || w[end] != '}'))) {
        out.push_back(w[i++]);
        continue;
      }
      out += it->second;
      i = braced ? end + 1 : end;
    }
    return out;
  }

  // The words as the shell will pass them: known variables filled in, and a
  // filled-in expansion split at IFS as an unquoted one is.
  Words expandWords(const SimpleCommand& cmd) const {
    // The result can have more or fewer words than the command: one that expands to two arguments
    // becomes two, an empty one disappears. Later indexes refer to this list and not to cmd.words.
    Words out;
    auto ifs = vars.find("IFS");
    std::string separators = ifs == vars.end() ? " \t\n" : ifs->second;
    for (size_t i = 0; i < cmd.words.size(); ++i) {
      const std::string& raw = cmd.words[i];
      bool dyn = i < cmd.dynamic.size() && cmd.dynamic[i];
      if (!dyn) {
        out.w.push_back(raw);
        out.d.push_back(false);
        continue;
      }
      std::string x = expand(raw);
      // A word that is still open cannot be split yet, and an empty IFS switches splitting off;
      // both stay one word.
      if (hasExpansion(x) || separators.empty()) {
        out.w.push_back(x);
        out.d.push_back(hasExpansion(x));
        continue;
      }
      std::string piece;
      // The separator added at the end flushes the last piece. With R set to "-rf /", the words of
      // "rm $R" become "rm", "-rf" and "/".
      for (char c : x + separators[0]) {
        if (separators.find(c) == std::string::npos) {
          piece.push_back(c);
        } else if (!piece.empty()) {
          out.w.push_back(piece);
          out.d.push_back(false);
          piece.clear();
        }
      }
    }
    return out;
  }

  // The floor is taken before anything else, so even text nested too deeply to be parsed gets a
  // rating from the tables. The commands are then rated in order, each receiving what the one
  // before it writes into the pipe.
  SecurityEvaluation rateText(std::string_view text, int depth) {
    SecurityEvaluation best = floorEvaluation(text);
    if (depth > kMaxDepth) {
      raise(best, danger("命令嵌套过深", "无法完整评估其中的命令"));
      return best;
    }
    raise(best, forkBomb(text));
    auto commands = shell::Parse(text);
    // Kept for the whole line because a shell at the end of a pipe makes rateText look back at the
    // programs before it.
    std::vector<Effective> effective;
    effective.reserve(commands.size());
    Piped in;
    for (size_t k = 0; k < commands.size(); ++k) {
      Piped out;
      effective.push_back(rateCommand(commands[k], depth, best, in, out));
      // Downloads and decoded text piped into something that runs it.
      if (k > 0 && commands[k - 1].pipes_to_next && readsCommandsFromInput(effective[k].argv)) {
        // Walks back through the stages of the same pipe, so a harmless stage in between does not
        // hide the source: in "curl u | tee f | sh" it passes tee and finds curl. A command that
        // does not feed the next one ends the walk.
        for (size_t j = k; j-- > 0 && commands[j].pipes_to_next;) {
          if (isDownloaderOrDecoder(effective[j].argv)) {
            raise(best, danger("下载或解码的内容直接交给 shell 执行", "会执行未经审查的代码"));
          }
        }
      }
      in = commands[k].pipes_to_next ? out : Piped{};
    }
    // A background "&" at the very end, whatever comes after it on the line.
    if (!commands.empty() && commands.back().background) {
      // The tables look at the end of the text, and here the parser's view is used, so a trailing
      // comment does not hide the "&". The bare "&" is passed to get the same wording.
      raise(best, evaluateSingleCommand("&"));
    }
    return best;
  }

  // A function that calls itself twice through a pipe in the background, under
  // any name: "f(){ f|f& };f".
  static SecurityEvaluation forkBomb(std::string_view text) {
    // "function NAME {" is "NAME() {" in the other spelling.
    std::string src(text);
    // Rewrites "function f {" as "f() {", so that one search for "()" serves both spellings.
    // Something other than blanks and a name before the brace is left as it is.
    for (size_t p = src.find("function"); p != std::string::npos; p = src.find("function", p + 1)) {
      size_t q = p + 8;
      if (q >= src.size() || !isBlank(src[q])) continue;
      while (q < src.size() && isBlank(src[q])) ++q;
      size_t name_end = q;
      while (name_end < src.size() && !isBlank(src[name_end]) && src[name_end] != '(' &&
             src[name_end] != '{') {
        ++name_end;
      }
      size_t after = name_end;
      while (after < src.size() && isBlank(src[after])) ++after;
      if (name_end == q || after >= src.size() || src[after] != '{') continue;
      src = src.substr(0, p) + src.substr(q, name_end - q) + "()" + src.substr(name_end);
    }
    std::string t;
    for (char c : src) {
      if (!isBlank(c)) t.push_back(c);
    }
    for (size_t p = t.find("()"); p != std::string::npos; p = t.find("()", p + 1)) {
      // Runs back from the "()" to the nearest separator to find the name. With the blanks gone,
      // "function f()" reads "functionf", which is why the keyword is cut off after this.
      size_t start = p;
      while (start > 0 &&
             std::string_view(";&|(){}\n").find(t[start - 1]) == std::string_view::npos)
        --start;
      std::string name = t.substr(start, p - start);
      if (text::StartsWith(name, "function")) name = name.substr(8);
      if (name.empty() || p + 2 >= t.size() || (t[p + 2] != '{' && t[p + 2] != '(')) continue;
      size_t body_end = t.find(t[p + 2] == '{' ? '}' : ')', p + 3);
      std::string body =
          t.substr(p + 3, body_end == std::string::npos ? std::string::npos : body_end - p - 3);
      // For "f(){f|f&};f" the name is "f" and the body "f|f&": it holds "f|f" and a "&", so the
      // function doubles itself in the background. An ordinary recursive function lacks one of the
      // two.
      if (body.find(name + "|" + name) != std::string::npos &&
          body.find('&') != std::string::npos) {
        return dangerous(kDangerousPatterns[3]);
      }
    }
    return safeEvaluation();
  }

  // The backslash is included so that line continuations vanish together with their line breaks.
  static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\\';
  }

  // Inline code of an interpreter, rated on the names it holds.
  static SecurityEvaluation rateCode(Interpreter lang, std::string_view program,
                                     std::string_view code, bool run_time) {
    // Open expansions are dealt with first, because a search for names in text that is still
    // incomplete would prove nothing.
    if (run_time) {
      return danger(fmt::format("{} 内联代码在运行时才确定", program), "实际运行的代码无法事先评估");
    }
    if (auto name = dangerousCodeName(lang, code)) {
      return danger(fmt::format("{} 内联代码包含 {}", program, *name),
                    "可能删除或改写文件、运行其他程序或访问网络");
    }
    // Finding no listed name does not make code harmless, so inline code is rated at least
    // LevelMedium.
    return {LevelMedium, fmt::format("{} 内联代码", program), {"内联代码的行为无法完全评估"}};
  }

  // A script file run by a shell, an interpreter or by its own name: when it
  // was written earlier on the line, what it holds decides.
  void rateWrittenScript(SecurityEvaluation& best, const std::string& word, bool dynamic,
                         std::optional<Interpreter> lang, bool shell, int depth) {
    auto abs = absolute(word, dynamic, true);
    // Path unknown: nothing is added here. The write that created such a file has been judged on
    // its own.
    if (!abs) return;
    auto it = written.find(*abs);
    // A file that this line did not write is not read or rated; only scripts created on the line
    // are followed.
    if (it == written.end()) return;
    if (!it->second) {
      raise(best, danger(fmt::format("运行本条命令中写入的脚本: {}", word), "脚本内容未经评估"));
      return;
    }
    const std::string& content = *it->second;
    if (!lang && !shell && text::StartsWith(content, "#!")) {
      std::string line = content.substr(0, content.find('\n'));
      auto words = text::Split(line.substr(2), " ");
      // For "#!/usr/bin/env python3" the first word gives "env", so the second one names the
      // interpreter.
      std::string interp = words.empty() ? "" : baseName(words[0]);
      if (interp == "env" && words.size() > 1) interp = baseName(words[1]);
      lang = interpreterOf(interp);
      if (!lang && !isShell(interp)) {
        raise(best, danger(fmt::format("运行本条命令中写入的脚本: {}", word), "脚本内容未经评估"));
        return;
      }
    }
    if (lang) {
      raise(best, rateCode(*lang, baseName(word), content, false));
    } else {
      // With no interpreter named, or a shell, the content is read as shell text, one level deeper
      // so that scripts writing and running each other come to an end.
      raise(best, rateText(content, depth + 1));
    }
  }

  // What a command's standard input holds when the line itself gives it.
  static std::optional<std::string> inlineInput(const SimpleCommand& cmd) {
    for (const auto& r : cmd.redirects) {
      // The body of a here-document is returned as it is; a here-string gets the line break the
      // shell adds.
      if (r.op == "<<") return r.body;
      if (r.op == "<<<") return r.target + "\n";
    }
    return std::nullopt;
  }

  // Rates one command, raises the shared rating in place and fills out for the next stage of the
  // pipe. The unwrapped command is returned because rateText needs it for its look back. The order
  // inside is that of the shell: substitutions, expansion, redirections, and the change of folder
  // last.
  Effective rateCommand(const SimpleCommand& cmd, int depth, SecurityEvaluation& best,
                        const Piped& in, Piped& out) {
    out.kind = Piped::Unknown;
    for (const auto& sub : cmd.substitutions) raise(best, rateText(sub, depth + 1));
    // Expanded before this command's own assignments are stored, as in the shell, where "A=1 echo
    // $A" still prints the old value.
    Words words = expandWords(cmd);
    if (!words.w.empty() &&
        std::all_of(words.w.begin(), words.w.end(), [](const std::string& w) { return isAssignment(w); })) {
      for (const auto& w : words.w) {
        auto eq = w.find('=');
        // Reached only when the command consists of assignments alone. One in front of a program
        // lasts for that program and is not kept.
        vars[w.substr(0, eq)] = w.substr(eq + 1);
      }
    }
    // The table again, on the command as the shell will see it; a word that
    // holds blanks or separators stays quoted, as one argument.
    std::string normalized = shellJoin(words.w);
    // With R set to "-rf /", "rm $R" reads "rm -rf /" at this point, and the table finds the
    // removal of the root that the line as written did not show.
    for (const auto& r : cmd.redirects) normalized += " " + r.op + expand(r.target);
    raise(best, evaluateSingleCommand(normalized));

    // An alias stands for its text wherever it comes first.
    if (!words.w.empty() && words.w[0] == "alias") {
      for (size_t i = 1; i < words.size(); ++i) {
        auto eq = words.w[i].find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // The text is stored for later use and is also rated right away, so a dangerous alias is
        // reported even if it is never called on this line.
        aliases[words.w[i].substr(0, eq)] = words.w[i].substr(eq + 1);
        raise(best, rateText(words.w[i].substr(eq + 1), depth + 1));
      }
    } else if (!words.w.empty() && aliases.count(words.w[0]) && !expanding.count(words.w[0])) {
      // An alias is not expanded again inside its own text, as in the shell.
      expanding.insert(words.w[0]);
      // The arguments are quoted again by join, so they come out of the nested parse as the same
      // words.
      raise(best, rateText(aliases[words.w[0]] + " " + words.join(1), depth + 1));
      expanding.erase(words.w[0]);
    }

    // Runs for an alias as well, so the command is also rated under the name that was typed.
    Effective eff = unwrap(words.w);
    Words a;
    for (size_t i = 0; i < eff.argv.size(); ++i) {
      a.w.push_back(eff.argv[i]);
      // argv starts eff.first words into the command. Without the shift, a flag would be read from
      // a wrapper's word.
      a.d.push_back(words.dynamicAt(eff.first + i));
    }
    for (const auto& script : eff.scripts) raise(best, rateText(script, depth + 1));
    std::optional<std::string> stdin_text = inlineInput(cmd);

    if (!a.w.empty()) {
      // Once more through the tables, this time without the wrappers in front.
      raise(best, evaluateSingleCommand(shellJoin(a.w)));
      if (a.runTime(0)) {
        raise(best, danger(fmt::format("命令名在运行时才确定: {}", a.w[0]),
                           "实际运行的程序无法事先评估"));
      }
      if (eff.root_shell) {
        raise(best, danger(fmt::format("以管理员身份打开 shell: {}", shellJoin(words.w)),
                           "之后的所有命令都以管理员权限执行"));
      }
      // "sudo bash" with no argument opens a shell just as "sudo -i" does; the size test keeps
      // "sudo bash x.sh" out.
      if (eff.privileged && isShell(baseName(a.w[0])) && a.size() == 1) {
        raise(best, danger(fmt::format("以管理员身份打开 shell: {}", shellJoin(words.w)),
                           "之后的所有命令都以管理员权限执行"));
      }
      if (eff.from_input) {
        // xargs: the operands come from the input.
        for (auto& reading : inputReadings(a, eff.replace, in)) {
          // xargs may run the program on several operands, and the worst of these runs decides.
          raise(best, rateProgram(reading, eff, depth, in, stdin_text));
        }
      } else {
        raise(best, rateProgram(a, eff, depth, in, stdin_text));
      }
    }

    // Redirections that write.
    bool literal_out = !a.w.empty() && oneOf(baseName(a.w[0]), {"echo", "printf", "cat"});
    // The text the command will put into a redirected file, if the line gives it in full. It is
    // worked out once and used for each of the redirections.
    std::optional<std::string> produced = literal_out ? textOutput(a, stdin_text, in) : std::nullopt;
    for (const auto& r : cmd.redirects) {
      if (!oneOf(r.op, {">", ">>", ">|", "&>", "&>>", "<>", ">&"})) continue;
      // ">&1" and ">&-" duplicate or close a descriptor and touch no file.
      if (r.op == ">&" && (isNumber(r.target) || r.target == "-")) continue;
      std::string target = expand(r.target);
      // Comes before judge so that its more specific wording is kept: raise leaves the first of
      // two equal ratings in place.
      if (auto e = protectedWrite(target)) raise(best, std::move(*e));
      bool dyn = r.dynamic && hasExpansion(target);
      if (auto e = judge(r.op == ">>" || r.op == "&>>" ? Change::Write : Change::Truncate, target,
                         dyn)) {
        raise(best, std::move(*e));
      }
      if (auto abs = absolute(target, dyn, true)) {
        std::optional<std::string> before;
        if (r.op == ">>" || r.op == "&>>") {
          auto it = written.find(*abs);
          before = it == written.end() ? std::optional<std::string>("") : it->second;
        } else {
          before = "";
        }
        // Stored after judge has marked the file as unknown. For "echo ls > s.sh; sh s.sh" the
        // entry becomes "ls" with a line break, and the later run is rated on that text. If either
        // piece is unknown, the file stays unknown.
        written[*abs] = before && produced ? std::optional<std::string>(*before + *produced)
                                           : std::nullopt;
      }
    }

    // A file given as the input of a program that sends it to another machine.
    if (!a.w.empty() && sendsInput(baseName(a.w[0]))) {
      for (const auto& r : cmd.redirects) {
        // Reading from /dev/null sends nothing, so the sinks are let off.
        if ((r.op == "<" || r.op == "<>") && !harmlessSink(expand(r.target))) {
          raise(best, danger(fmt::format("发送文件内容到网络: {} < {}", shellJoin(a.w), r.target),
                             "可能泄露本机文件或密钥"));
        }
      }
    }

    // A shell or interpreter that reads its commands from standard input.
    if (!a.w.empty() && readsCommandsFromInput(a.w)) {
      std::optional<std::string> fed = stdin_text;
      bool fed_at_all = stdin_text.has_value();
      for (const auto& r : cmd.redirects) {
        if (r.op != "<") continue;
        // Without this, a here-document replaced by a later file would still count as the input.
        fed_at_all = false;  // a file: rated as that file run by name
        rateWrittenScript(best, expand(r.target), r.dynamic, interpreterOf(baseName(a.w[0])),
                          isShell(baseName(a.w[0])), depth);
      }
      // Text given on the line itself comes before the pipe. A pipe of unknown content still
      // counts as input, with no text to rate.
      if (!fed && in.kind != Piped::None) {
        fed_at_all = true;
        if (in.kind == Piped::Text) fed = in.text;
      }
      if (fed_at_all) {
        std::string name = baseName(a.w[0]);
        if (!fed) {
          // The shell would run text that cannot be seen here. When the text is known, as in "echo
          // ls | sh", it is rated as code or as shell text instead.
          raise(best, danger(fmt::format("管道输入交给 {} 执行", name), "会执行未经审查的代码"));
        } else if (auto lang = interpreterOf(name)) {
          raise(best, rateCode(*lang, name, *fed, false));
        } else {
          raise(best, rateText(*fed, depth + 1));
        }
      }
    }

    // A shell or eval running what a download or decoder produced.
    if (!eff.argv.empty() &&
        (isShell(baseName(eff.argv[0])) ||
         oneOf(baseName(eff.argv[0]), {"eval", "source", ".", "su", "sudo"}))) {
      for (const auto& sub : cmd.substitutions) {
        for (const auto& inner : shell::Parse(sub)) {
          // The inner command is unwrapped too, so "sh -c \"$(sudo curl u)\"" is recognized by
          // curl and not hidden by sudo.
          if (isDownloaderOrDecoder(unwrap(inner.words).argv)) {
            raise(best, danger("下载或解码的内容直接交给 shell 执行", "会执行未经审查的代码"));
          }
        }
      }
    }
    out = describeOutput(a, stdin_text, in);
    // Has to be last: the operands and redirections of this command are resolved against the
    // folder it starts in, not the one it changes to.
    followDirectory(a);
    return eff;
  }

  // The text echo, printf or cat writes, when the line gives all of it.
  static std::optional<std::string> textOutput(const Words& a,
                                               const std::optional<std::string>& stdin_text,
                                               const Piped& in) {
    // Needs at least one word; both callers check that first. A nullopt means that the output is
    // not known, which is not the same as empty output.
    std::string name = baseName(a.w[0]);
    if (name == "echo") {
      std::string out;
      for (size_t i = 1; i < a.size(); ++i) {
        // What echo makes of a backslash differs between shells, so the result is treated as
        // unknown.
        if (a.w[i] == "-e" || a.w[i].find('\\') != std::string::npos) return std::nullopt;
        if (i == 1 && oneOf(a.w[i], {"-n", "-E"})) continue;
        out += (out.empty() ? "" : " ") + a.w[i];
      }
      return out + "\n";
    }
    if (name == "printf") {
      // Only a single argument without "%" or a backslash comes out of printf exactly as written.
      if (a.size() != 2 || a.w[1].find_first_of("%\\") != std::string::npos) return std::nullopt;
      return a.w[1];
    }
    if (name == "cat" && a.size() == 1) {
      // cat without operands passes its input on; a here-document takes the place of the pipe.
      if (stdin_text) return stdin_text;
      if (in.kind == Piped::Text) return in.text;
    }
    return std::nullopt;
  }

  Piped describeOutput(const Words& a, const std::optional<std::string>& stdin_text,
                       const Piped& in) const {
    Piped out;
    out.kind = Piped::Unknown;
    if (a.w.empty()) return out;
    std::string name = baseName(a.w[0]);
    if (auto text = textOutput(a, stdin_text, in)) {
      out.kind = Piped::Text;
      out.text = *text;
      return out;
    }
    // Operands other than numbers fail this test, so "head f", which reads a file, is not mistaken
    // for a filter of the pipe.
    auto all = [&](std::initializer_list<std::string_view> allowed) {
      for (size_t i = 1; i < a.size(); ++i) {
        if (!oneOf(a.w[i], allowed) && !isNumber(a.w[i])) return false;
      }
      return true;
    };
    // Filters that pass a subset of their input lines on.
    if ((oneOf(name, {"sort", "uniq", "head", "tail", "tac"}) &&
         all({"-u", "-r", "-n", "-1", "-z"})) ||
        (oneOf(name, {"grep", "egrep", "fgrep"}) && a.size() == 2)) {
      // Which lines get through is not worked out: the next command is rated as if the whole input
      // arrived. With nothing piped in, the output stays Unknown.
      return in.kind == Piped::None ? out : in;
    }
    if (name == "find") {
      out.kind = Piped::Paths;
      out.under = findStarts(a).first;
      return out;
    }
    if (oneOf(name, {"grep", "egrep", "fgrep", "rg"})) {
      // grep prints matching lines unless an option makes it print file names, and only names are
      // useful as paths to the next command.
      bool lists = false;
      for (size_t i = 1; i < a.size(); ++i) {
        const std::string& w = a.w[i];
        if (oneOf(w, {"--files-with-matches", "--files-without-match", "--files"}) ||
            (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
             w.find_first_of("lL") != std::string::npos)) {
          lists = true;
        }
      }
      if (!lists) return out;
      auto ops = operandsOf(a, {"-e", "-f", "-m", "-A", "-B", "-C", "-g", "-t", "--type"});
      // The pattern comes first unless an option gave it.
      bool pattern_given = false;
      for (size_t i = 1; i < a.size(); ++i) {
        if (oneOf(a.w[i], {"-e", "-f", "--files", "--regexp", "--file"})) pattern_given = true;
      }
      out.kind = Piped::Paths;
      for (size_t k = pattern_given ? 0 : 1; k < ops.size(); ++k) {
        // The list holds plain strings, so the expansion flag travels as a trailing \x01 byte.
        out.under.push_back(a.w[ops[k]] + (a.dynamicAt(ops[k]) ? "\x01" : ""));
      }
      // With no folder given, the names printed are relative to the current one.
      if (out.under.empty()) out.under.push_back(".");
      return out;
    }
    if (name == "git" && a.size() >= 2 && a.w[1] == "ls-files") {
      out.kind = Piped::Paths;
      out.under = {"."};
      return out;
    }
    if (name == "ls" && operandsOf(a, {}).empty()) {
      out.kind = Piped::Paths;
      out.under = {"."};
      return out;
    }
    return out;
  }

  // The start folders of find (each with whether it holds an expansion), and
  // the index of its first expression word.
  static std::pair<std::vector<std::string>, size_t> findStarts(const Words& a) {
    // For "find a b -name x" the result is the folders "a" and "b" and the index 3, where the
    // expression begins.
    size_t i = 1;
    while (i < a.size() && oneOf(a.w[i], {"-H", "-L", "-P", "-O1", "-O2", "-O3"})) ++i;
    if (i < a.size() && a.w[i] == "-D") i += 2;
    std::vector<std::string> starts;
    while (i < a.size() && !a.w[i].empty() && a.w[i][0] != '-' && a.w[i] != "(" &&
           a.w[i] != "!") {
      starts.push_back(a.w[i] + (a.dynamicAt(i) ? "\x01" : ""));
      ++i;
    }
    // find without a start folder searches the current one, as GNU find does.
    if (starts.empty()) starts.push_back(".");
    return {starts, i};
  }

  // A start folder of find, its mark of an expansion taken off.
  static std::pair<std::string, bool> startWord(const std::string& s) {
    // Takes the \x01 byte off before the word is used as a path, and returns it as a flag.
    if (!s.empty() && s.back() == '\x01') return {s.substr(0, s.size() - 1), true};
    return {s, false};
  }

  // xargs: the command once per reading of its input.
  std::vector<Words> inputReadings(const Words& a, const std::string& replace, const Piped& in) {
    std::vector<std::pair<std::string, bool>> operands;
    if (in.kind == Piped::Paths) {
      for (const auto& u : in.under) {
        auto [w, dyn] = startWord(u);
        operands.push_back({w + "/*", dyn});
      }
    } else if (in.kind == Piped::Text) {
      for (const auto& w : text::Split(in.text, " ")) {
        std::string t(text::TrimSpace(w));
        if (!t.empty()) operands.push_back({t, false});
      }
    }
    if (operands.empty() && in.kind != Piped::Text) operands.push_back({"$(标准输入)", true});
    std::vector<Words> out;
    for (const auto& [op, dyn] : operands) {
      // Each reading is rated in full, so their number is bounded.
      if (out.size() >= 16) break;
      Words r = a;
      // Without "-I" the operand is appended as the last argument; with it, the marker inside the
      // words is replaced and the word takes over the operand's flag.
      if (replace.empty()) {
        r.w.push_back(op);
        r.d.push_back(dyn);
      } else {
        for (size_t i = 1; i < r.size(); ++i) {
          size_t p = r.w[i].find(replace);
          if (p == std::string::npos) continue;
          r.w[i].replace(p, replace.size(), op);
          r.d[i] = r.d[i] || dyn;
        }
      }
      out.push_back(std::move(r));
    }
    // Empty input: the program is still rated once, with its own arguments.
    if (out.empty()) out.push_back(a);
    return out;
  }

  void followDirectory(const Words& a) {
    if (a.w.empty()) return;
    std::string name = baseName(a.w[0]);
    if (name == "popd") {
      // The folder stack is not followed, so the folder is unknown from here on, and judge rates
      // later changes by relative path as dangerous.
      cwd.reset();
      return;
    }
    if (name != "cd" && name != "pushd") return;
    auto ops = operandsOf(a, {});
    if (ops.empty()) {
      // A plain "cd" goes home, and if the home folder is not known neither is the new current
      // one.
      if (home.empty()) {
        cwd.reset();
      } else {
        cwd = home;
      }
      return;
    }
    if (a.w[ops[0]] == "-") {
      cwd.reset();
      return;
    }
    // Gives nullopt for a target known only at run time, such as "cd $X" with X not set on the
    // line.
    cwd = absolute(a.w[ops[0]], a.dynamicAt(ops[0]), true);
  }

  SecurityEvaluation rateProgram(const Words& a, const Effective& eff, int depth, const Piped& in,
                                 const std::optional<std::string>& stdin_text);
  std::optional<SecurityEvaluation> rateGit(const Words& a, int depth);
  std::optional<SecurityEvaluation> rateControl(const Words& a, const Effective& eff);
  std::optional<SecurityEvaluation> rateSystemClass(const Words& a, const Effective& eff,
                                                    const Piped& in,
                                                    const std::optional<std::string>& stdin_text);
  std::optional<SecurityEvaluation> foreignProcess(const std::string& pid) const;
};

// A process that is not the user's own to end: another user's, the system's,
// or this program itself.
std::optional<SecurityEvaluation> Rater::foreignProcess(const std::string& pid) const {
  // Expects digits only, which the caller has checked. 0 means the caller's own process group and
  // 1 is the init process, so both are refused.
  long n = std::strtol(pid.c_str(), nullptr, 10);
  if (n <= 1) return danger(fmt::format("终止系统进程: {}", pid), "会导致系统崩溃");
  // The process table of another machine cannot be read from here, so the owner is unknown and the
  // kill needs approval.
  if (!where.local) {
    return danger(fmt::format("终止远程主机上的进程: {}", pid), "可能终止其他用户的进程");
  }
  if (n == static_cast<long>(::getpid())) {
    return danger(fmt::format("终止本程序的进程: {}", pid), "会中断正在进行的会话");
  }
  // On Linux the "Uid:" line starts with the real user id. If the process does not exist the file
  // cannot be opened, the loop does not run, and nothing is reported.
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!text::StartsWith(line, "Uid:")) continue;
    long uid = std::strtol(line.c_str() + 4, nullptr, 10);
    if (uid != static_cast<long>(::getuid())) {
      return danger(fmt::format("终止其他用户的进程: {}", pid), "可能中断其他用户或系统的服务");
    }
    break;
  }
  return std::nullopt;
}

SecurityEvaluation Rater::rateProgram(const Words& a, const Effective& eff, int depth,
                                      const Piped& in, const std::optional<std::string>& stdin_text) {
  // Expects at least the program name. The general checks come first and are only merged in; then
  // a block chosen by name looks at the files the program changes and returns. raise keeps the
  // first of equal ratings, so earlier checks also win on wording.
  std::string name = baseName(a.w[0]);
  SecurityEvaluation best = safeEvaluation();
  auto ops = [&](std::initializer_list<std::string_view> with_arg) { return operandsOf(a, with_arg); };

  // A script written earlier on this line, run by its name.
  if (a.w[0].find('/') != std::string::npos) {
    // Only with a slash in the name does the shell run a file by its path; a bare name is looked
    // up in PATH.
    rateWrittenScript(best, a.w[0], a.dynamicAt(0), std::nullopt, false, depth);
  }
  if (auto e = rateSystemClass(a, eff, in, stdin_text)) raise(best, std::move(*e));
  if (auto lang = interpreterOf(name)) {
    InterpreterCall call = readInterpreterCall(*lang, a);
    if (call.code_word) {
      raise(best, rateCode(*lang, name, call.code, a.runTime(*call.code_word)));
    }
    if (call.script) rateWrittenScript(best, a.w[*call.script], a.dynamicAt(*call.script), lang, false, depth);
    if (call.in_place) {
      // Without the in-place flag these files are only read, so they are not judged.
      for (size_t i : call.files) judgeInto(best, Change::Edit, a, i);
    }
    return best;
  }
  if (isShell(name) || oneOf(name, {"source", "."})) {
    // "-c" was taken off by unwrap: what is left names a script, if anything.
    auto o = ops({"-o", "+o", "-O", "+O", "--rcfile", "--init-file"});
    if (!o.empty()) rateWrittenScript(best, a.w[o[0]], a.dynamicAt(o[0]), std::nullopt, true, depth);
    return best;
  }
  if (auto e = rateGit(a, depth)) raise(best, std::move(*e));
  if (auto e = rateControl(a, eff)) raise(best, std::move(*e));

  if (name == "rm" || name == "rmdir" || name == "unlink" || name == "shred") {
    // Needed for criticalRemoval alone; judge looks at the targets either way.
    bool recursive = false;
    for (size_t i = 1; i < a.size() && a.w[i] != "--"; ++i) {
      const std::string& w = a.w[i];
      if (w == "--recursive") recursive = true;
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
          (w.find('r') != std::string::npos || w.find('R') != std::string::npos)) {
        recursive = true;
      }
    }
    auto targets = ops(name == "shred" ? std::initializer_list<std::string_view>{"-n", "-s", "--size", "--iterations"}
                                       : std::initializer_list<std::string_view>{});
    if (recursive && name == "rm") {
      for (size_t i : targets) {
        // Comes before judge so that deleting a system or home folder is named as such, and not
        // just as a path outside the workspace.
        if (auto e = criticalRemoval(a.w[i])) raise(best, std::move(*e));
      }
    }
    // shred overwrites the content, so it is judged as a write, which follows a link to its
    // target; the others remove the name.
    for (size_t i : targets) judgeInto(best, name == "shred" ? Change::Write : Change::Remove, a, i);
    return best;
  }
  if (name == "dd") {
    for (size_t i = 1; i < a.size(); ++i) {
      // "of=" may stand at any position, while the table only knows the text "dd of=" with nothing
      // in between.
      if (!text::StartsWith(a.w[i], "of=")) continue;
      std::string target = a.w[i].substr(3);
      if (isDevicePath(target)) {
        raise(best, {LevelDangerous, "dd 磁盘写入命令", {"可能覆盖重要数据"}});
      } else if (auto e = protectedWrite(target)) {
        raise(best, std::move(*e));
      } else if (auto e = judge(Change::Write, target, a.dynamicAt(i))) {
        raise(best, std::move(*e));
      }
    }
    return best;
  }
  if (oneOf(name, {"wipefs", "mke2fs", "mkswap", "blkdiscard", "sgdisk", "sfdisk", "fdisk",
                   "parted"}) ||
      text::StartsWith(name, "mkfs")) {
    for (size_t i : ops({"-n", "-s", "-t", "-L", "-b", "-o"})) {
      if (isDevicePath(a.w[i])) {
        raise(best, text::StartsWith(name, "mk")
                        ? SecurityEvaluation{LevelDangerous, "格式化文件系统", {"会清除磁盘上的所有数据"}}
                        : danger("擦除设备", "会永久擦除数据"));
      }
    }
    return best;
  }
  if (oneOf(name, {"shutdown", "poweroff", "halt"})) return {LevelDangerous, "关闭计算机", {"会立即关机"}};
  if (name == "reboot") return {LevelDangerous, "重启计算机", {"会立即重启"}};
  if (oneOf(name, {"init", "telinit"}) && a.size() > 1 && oneOf(a.w[1], {"0", "6"})) {
    return {LevelDangerous, "关闭计算机", {"会立即关机"}};
  }
  if (name == "tee") {
    auto targets = ops({});
    for (size_t i : targets) {
      if (auto e = protectedWrite(a.w[i])) raise(best, std::move(*e));
      judgeInto(best, Change::Write, a, i);
      // What tee copies into its files.
      if (auto abs = absolute(a.w[i], a.dynamicAt(i), true)) {
        // Replaces the "unknown" entry judge has just made: tee writes what it reads, so known
        // input gives known file content for a script run later on the line.
        written[*abs] = in.kind == Piped::Text ? std::optional<std::string>(in.text)
                        : stdin_text             ? stdin_text
                                                 : std::nullopt;
      }
    }
    return best;
  }
  if (name == "truncate") {
    for (size_t i : ops({"-s", "-r", "--size", "--reference"})) {
      if (auto e = protectedWrite(a.w[i])) raise(best, std::move(*e));
      judgeInto(best, Change::Truncate, a, i);
    }
    return best;
  }
  if (oneOf(name, {"cp", "mv", "install", "ln", "rsync", "scp"})) {
    auto o = ops({"-t", "--target-directory", "-S", "--suffix", "-m", "--mode", "-o", "--owner",
                  "-g", "--group", "-e"});
    std::vector<size_t> targets;
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      if (a.w[i] == "-t" || a.w[i] == "--target-directory") targets.push_back(i + 1);
    }
    std::vector<std::pair<std::string, bool>> attached;
    for (size_t i = 1; i < a.size(); ++i) {
      if (text::StartsWith(a.w[i], "--target-directory=")) {
        // 19 is the length of "--target-directory=".
        attached.push_back({a.w[i].substr(19), a.dynamicAt(i)});
      }
    }
    bool explicit_target = !targets.empty() || !attached.empty();
    // Without an explicit target folder the last operand is the destination: 3 for "cp a b out". A
    // single operand names no destination.
    if (!explicit_target && o.size() >= 2) targets.push_back(o.back());
    // A word such as host:path names another machine's file.
    auto remote = [](const std::string& w) {
      auto colon = w.find(':');
      // "h:p" is remote; "./a:b" has a slash before the colon and is a local file.
      return colon != std::string::npos && colon > 0 && w.substr(0, colon).find('/') == std::string::npos;
    };
    Change c = name == "ln" ? Change::Link : Change::Write;
    for (size_t i : targets) {
      if (remote(a.w[i])) continue;
      if (auto e = protectedWrite(a.w[i])) raise(best, std::move(*e));
      // Not strict: copying into the workspace folder itself is allowed.
      judgeInto(best, c, a, i, false);
    }
    for (const auto& [t, dyn] : attached) {
      if (auto e = protectedWrite(t)) raise(best, std::move(*e));
      if (auto e = judge(c, t, dyn, false)) raise(best, std::move(*e));
    }
    // Moving a file away removes it from where it was.
    if (name == "mv") {
      for (size_t i : o) {
        // The destination has been judged above and must not count as a source. With "-t" the
        // operands are sources without exception.
        if (!explicit_target && i == o.back()) continue;
        if (auto e = protectedWrite(a.w[i])) raise(best, std::move(*e));
        judgeInto(best, Change::Move, a, i);
      }
    }
    return best;
  }
  if (oneOf(name, {"chmod", "chown", "chgrp"})) {
    auto o = ops({"--from"});
    bool reference = false;
    for (size_t i = 1; i < a.size(); ++i) reference = reference || text::StartsWith(a.w[i], "--reference");
    // chmod's mode may look like an option ("-w").
    if (name == "chmod" && !o.empty() && !reference) {
      for (size_t i = 1; i < a.size(); ++i) {
        if (a.w[i].size() > 1 && a.w[i][0] == '-' && a.w[i].find_first_of("rwxXst") == 1 &&
            a.w[i].find_first_not_of("-rwxXst") == std::string::npos && a.w[i] != "-R") {
          // "chmod -w f" has its mode among the options, so its operands are files from the first
          // on. The same flag as for "--reference" expresses that.
          reference = true;  // the mode was that word
        }
      }
    }
    if (name == "chmod" && !reference && !o.empty() && setsIdBits(a.w[o[0]])) {
      raise(best, danger(fmt::format("设置 setuid/setgid 权限: {}", shellJoin(a.w)),
                         "程序会以文件所有者或所属组的身份运行"));
    }
    // Starts at 1 for "chmod 755 f", where operand 0 is the mode or owner.
    for (size_t k = reference ? 0 : 1; k < o.size(); ++k) judgeInto(best, Change::Mode, a, o[k], false);
    return best;
  }
  if (name == "sed") {
    bool in_place = false, script_given = false;
    for (size_t i = 1; i < a.size() && a.w[i] != "--"; ++i) {
      const std::string& w = a.w[i];
      if (text::StartsWith(w, "--in-place")) in_place = true;
      if (oneOf(w, {"-e", "-f", "--expression", "--file"}) || text::StartsWith(w, "--expression=") ||
          text::StartsWith(w, "--file=")) {
        script_given = true;
      }
      if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
        for (size_t j = 1; j < w.size(); ++j) {
          if (w[j] == 'i') {
            in_place = true;
            // What follows "i" is a backup suffix, and what follows "e" or "f" is a script or file
            // name, so the letters after them are not flags.
            break;
          }
          if (w[j] == 'e' || w[j] == 'f') {
            script_given = true;
            break;
          }
          if (w[j] == 'l') break;
        }
      }
    }
    // Without "-i" sed writes to its output only, and a redirection of that is judged elsewhere.
    if (!in_place) return best;
    auto o = ops({"-e", "-f", "--expression", "--file", "-l", "--line-length"});
    // In "sed -i s/a/b/ f" the first operand is the script, so the files begin at the second; with
    // "-e" all operands are files.
    for (size_t k = script_given ? 0 : 1; k < o.size(); ++k) judgeInto(best, Change::Edit, a, o[k]);
    return best;
  }
  if (name == "find") {
    auto [starts, expr] = findStarts(a);
    for (size_t i = expr; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      if (w == "-delete") {
        for (const auto& s : starts) {
          auto [start, dyn] = startWord(s);
          if (auto e = judge(Change::Remove, start + "/*", dyn)) raise(best, std::move(*e));
        }
      } else if (oneOf(w, {"-fprint", "-fprint0", "-fprintf", "-fls"}) && i + 1 < a.size()) {
        judgeInto(best, Change::Write, a, i + 1);
      } else if (oneOf(w, {"-exec", "-execdir", "-ok", "-okdir"})) {
        // The words up to ";" or "+" run once per file found, "{}" the file.
        size_t k = i + 1;
        while (k < a.size() && a.w[k] != ";" && a.w[k] != "+") ++k;
        for (const auto& s : starts) {
          auto [start, dyn] = startWord(s);
          std::string script;
          for (size_t j = i + 1; j < k; ++j) {
            std::string word = a.w[j];
            bool d = a.dynamicAt(j);
            for (size_t p = word.find("{}"); p != std::string::npos; p = word.find("{}", p)) {
              word.replace(p, 2, start + "/*");
              p += start.size() + 2;
              d = d || dyn;
            }
            script += (script.empty() ? "" : " ") + quoteWord(word, d);
          }
          raise(best, rateText(script, depth + 1));
        }
        // Jumps to the end of the inner command, so its words are not read as expressions of find.
        i = k;
      }
    }
    return best;
  }
  if (name == "curl" || name == "wget") {
    // Downloads land in files that a later command may run.
    bool remote_name = false;
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      bool curl_out = name == "curl" && (w == "-o" || w == "--output");
      bool wget_out = name == "wget" && (w == "-O" || w == "--output-document");
      if ((curl_out || wget_out) && i + 1 < a.size()) {
        // "-" sends the download to standard output and writes no file.
        if (a.w[i + 1] != "-") judgeInto(best, Change::Write, a, i + 1);
        ++i;
      } else if (name == "curl" && (w == "-O" || w == "--remote-name")) {
        remote_name = true;
      }
    }
    if (remote_name || name == "wget") {
      for (size_t i : ops({"-o", "--output", "-O", "--output-document", "-H", "--header", "-d",
                           "--data", "-u", "--user", "-X", "--request", "-A", "--user-agent", "-e"})) {
        std::string url = a.w[i];
        // Query and fragment are cut off before the last slash is searched: "h/p/x.sh?v=a/b" gives
        // "x.sh".
        auto q = url.find_first_of("?#");
        if (q != std::string::npos) url.resize(q);
        auto slash = url.rfind('/');
        std::string base = slash == std::string::npos ? "" : url.substr(slash + 1);
        if (base.empty()) base = "index.html";
        // The file appears in the current folder with content nobody has seen, so running it later
        // on the same line is rated as dangerous.
        if (auto abs = absolute(base, a.dynamicAt(i), true)) written[*abs] = std::nullopt;
      }
    }
    return best;
  }
  return best;
}

// Package managers, services, accounts, network, disks and uploads: what
// confinement to the workspace does not stop.
std::optional<SecurityEvaluation> Rater::rateSystemClass(
    const Words& a, const Effective& eff, const Piped& in,
    const std::optional<std::string>& stdin_text) {
  // Returns the first finding, so the order of the blocks decides the wording. Several blocks
  // return nullopt to end the search for a program they have recognized.
  const std::string name = baseName(a.w[0]);
  const std::string shown = shellJoin(a.w);
  if (auto c = systemChange(a)) return classDanger(*c, shown);

  // A virtual environment of the workspace, switched on for the rest of the line.
  if (oneOf(name, {"source", "."}) && a.size() >= 2) {
    std::string script = a.w[1];
    if (text::EndsWith(script, "/activate") || script == "activate") {
      // Assigned and not merely switched on: activating an environment outside the workspace
      // afterwards turns the flag off again. Later pip calls read it.
      venv_active = inWorkspace(absolute(script, a.dynamicAt(1), false));
    }
    return std::nullopt;
  }
  if (name == "deactivate") venv_active = false;
  if (name == "history" && (hasWord(a, {"-c", "-w", "-d"}) || shortCluster(a, "cwd"))) {
    return danger(fmt::format("修改 shell 历史记录: {}", shown), "会篡改或抹去执行过的命令");
  }

  // pip, "python -m pip", "uv pip --system": installs go into a virtual
  // environment of the workspace or a folder named inside it.
  std::optional<size_t> pip_at;
  // The index of the word that stands for pip: 0 for pip itself, the word after "-m", or the word
  // "-mpip" as a whole.
  if (versionedName(name, "pip")) pip_at = 0;
  if (interpreterOf(name) == Interpreter::Python) {
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      if (a.w[i] == "-m" && versionedName(text::ToLower(a.w[i + 1]), "pip")) pip_at = i + 1;
      if (a.w[i] == "-mpip") pip_at = i;
      // The first word that is not an option is the script, and what follows belongs to that
      // script.
      if (!isOption(a.w[i])) break;
    }
  }
  if (name == "uv" && a.size() > 1 && a.w[1] == "pip") {
    if (hasWord(a, {"--system", "--break-system-packages"})) {
      return danger(fmt::format("在工作区的虚拟环境之外安装 Python 包: {}", shown),
                    "会改动系统或用户的 Python 环境");
    }
    return std::nullopt;
  }
  if (pip_at) {
    Words rest;
    // Cuts the words so that pip is the first one, since verbOf and hasWord skip word 0 as the
    // program name.
    rest.w.assign(a.w.begin() + static_cast<std::ptrdiff_t>(*pip_at), a.w.end());
    rest.d.assign(rest.w.size(), false);
    Verb pv = verbOf(rest, {"--cache-dir", "--log", "--proxy", "--retries", "--timeout",
                            "--exists-action", "--trusted-host", "--cert", "--client-cert",
                            "--python", "--use-feature", "--use-deprecated"});
    // Only these two verbs change an environment; a dry run changes nothing.
    if (!oneOf(pv.verb, {"install", "uninstall"}) || hasWord(rest, {"--dry-run"})) {
      return std::nullopt;
    }
    // Comes before the tests for a virtual environment, because both options and a call through
    // sudo reach past it.
    if (hasWord(rest, {"--user", "--break-system-packages"}) || eff.privileged) {
      return danger(fmt::format("在工作区的虚拟环境之外安装 Python 包: {}", shown),
                    "会改动系统或用户的 Python 环境");
    }
    // A folder named for the packages decides where they go.
    for (size_t i = 1; i < rest.size(); ++i) {
      const std::string& w = rest.w[i];
      std::string folder;
      if (oneOf(w, {"-t", "--target", "--prefix", "--root"}) && i + 1 < rest.size()) {
        folder = rest.w[i + 1];
      }
      for (std::string_view opt : {"--target=", "--prefix=", "--root="}) {
        if (text::StartsWith(w, opt)) folder = w.substr(opt.size());
      }
      if (folder.empty()) continue;
      // Not strict, so the workspace folder itself may be the target. The first folder named
      // settles the matter either way.
      if (auto abs = absolute(folder, false, true); abs && inside(*abs, false)) {
        return std::nullopt;
      }
      return danger(fmt::format("在工作区外安装 Python 包: {}", folder), "会改动工作区以外的文件");
    }
    // The program itself inside the workspace: a virtual environment's own
    // pip or python (its link to the system's python is not followed).
    if (a.w[0].find('/') != std::string::npos) {
      if (inWorkspace(absolute(a.w[0], a.dynamicAt(0), false))) return std::nullopt;
    }
    if (venv_active) return std::nullopt;
    if (where.local) {
      // The environment of this process is a hint for local commands only; the folder it names
      // must still lie in the workspace.
      const char* env = std::getenv("VIRTUAL_ENV");
      if (env && *env && env[0] == '/' && inWorkspace(canon(env, true))) return std::nullopt;
    }
    return danger(fmt::format("在工作区的虚拟环境之外安装 Python 包: {}", shown),
                  "会改动系统或用户的 Python 环境");
  }

  // Global installs of npm, pnpm, bun and yarn.
  if (oneOf(name, {"npm", "pnpm", "bun"})) {
    bool global = hasWord(a, {"-g", "--global", "--global=true", "--location=global"});
    for (size_t i = 1; i + 1 < a.size(); ++i) {
      // The option is accepted in its spaced form here, next to the "=" form above.
      if (a.w[i] == "--location" && a.w[i + 1] == "global") global = true;
    }
    if (!global) return std::nullopt;
    Verb nv = verbOf(a, {"--location", "--prefix", "-C", "--dir", "--cwd"});
    if (nv.verb.empty() ||
        oneOf(nv.verb, {"ls",   "list",    "la",  "ll",     "root", "prefix", "outdated", "view",
                        "info", "show",    "v",   "search", "s",    "se",     "find",     "help",
                        "bin",  "explain", "why", "doctor", "ping", "pm"})) {
      return std::nullopt;
    }
    return danger(fmt::format("全局安装或卸载 npm 包: {}", shown), "会改动系统或用户的 Node 环境");
  }
  if (name == "yarn" && a.size() > 2 && a.w[1] == "global" &&
      oneOf(a.w[2], {"add", "remove", "upgrade", "upgrade-interactive"})) {
    return danger(fmt::format("全局安装或卸载 npm 包: {}", shown), "会改动系统或用户的 Node 环境");
  }

  // The contents of a file sent to another machine.
  auto upload = [&] {
    return danger(fmt::format("发送文件内容到网络: {}", shown), "可能泄露本机文件或密钥");
  };
  if ((name == "curl" || name == "wget") && uploadsFile(a, literalInput(in, stdin_text))) {
    return upload();
  }
  // "cat f | nc h 1" has unknown input and counts as an upload; in "echo hi | nc h 1" the line
  // shows what is sent, and it passes.
  if (sendsInput(name) && !literalInput(in, stdin_text)) return upload();
  if (oneOf(name, {"nc", "ncat", "netcat", "nc.openbsd", "nc.traditional"}) &&
      (hasWord(a, {"-e", "-c", "--exec", "--sh-exec", "--lua-exec"}) || shortCluster(a, "ec"))) {
    return danger(fmt::format("把本机的程序交给网络另一端: {}", shown), "对方可在本机执行命令");
  }
  if (name == "socat") {
    for (size_t i = 1; i < a.size(); ++i) {
      // socat names files and programs in its addresses, and the comparison is made in lower case
      // since the kinds may be written in capitals.
      std::string addr = text::ToLower(a.w[i]);
      for (std::string_view kind : {"file:", "open:", "gopen:", "create:", "exec:", "system:"}) {
        if (text::StartsWith(addr, kind)) return upload();
      }
    }
  }
  if (oneOf(name, {"scp", "rsync"})) {
    auto ops = operandsOf(
        a, {"-P", "-i", "-o", "-F", "-c", "-l", "-S", "-J", "-D", "-X", "-e", "--rsh", "--port",
            "--exclude", "--include", "--filter", "--files-from", "--password-file"});
    auto remote = [](const std::string& w) {
      if (text::StartsWith(w, "scp://") || text::StartsWith(w, "rsync://")) return true;
      auto colon = w.find(':');
      return colon != std::string::npos && colon > 0 &&
             w.substr(0, colon).find('/') == std::string::npos;
    };
    // A remote last operand makes it an upload if at least one source is local. Copies from a
    // remote machine to this one are judged as writes in rateProgram.
    if (ops.size() >= 2 && remote(a.w[ops.back()])) {
      for (size_t k = 0; k + 1 < ops.size(); ++k) {
        if (!remote(a.w[ops[k]])) return upload();
      }
    }
  }
  return std::nullopt;
}

std::optional<SecurityEvaluation> Rater::rateGit(const Words& a, int depth) {
  if (baseName(a.w[0]) != "git") return std::nullopt;
  size_t i = 1;
  std::optional<SecurityEvaluation> found;
  auto loss = [&](const std::string& what) {
    return danger(fmt::format("丢失 git 历史或未提交的改动: {}", what),
                  "被覆盖或删除的提交与改动可能无法找回");
  };
  // Reads the options that stand before the subcommand; a "-c" setting there can make git run
  // another program whatever the subcommand is.
  while (i < a.size() && isOption(a.w[i])) {
    const std::string& w = a.w[i];
    if (w == "-c" && i + 1 < a.size()) {
      std::string setting = a.w[i + 1];
      auto eq = setting.find('=');
      std::string key = text::ToLower(setting.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
      // An alias that starts with "!" is run by a shell. Its text is rated as a command, and only
      // a dangerous result ends the search.
      if (text::StartsWith(key, "alias.") && text::StartsWith(value, "!")) {
        auto e = rateText(value.substr(1), depth + 1);
        if (e.Level == LevelDangerous) return e;
      }
      // The values of these settings are programs that git starts. Section and variable names in
      // git settings ignore case, hence the lowered key.
      if (oneOf(key, {"core.sshcommand", "core.pager", "core.editor", "core.fsmonitor",
                      "core.hookspath", "core.askpass", "credential.helper", "diff.external",
                      "sequence.editor", "gpg.program", "uploadpack.packobjectshook"})) {
        return danger(fmt::format("git 配置项会运行其他程序: {}", key), "可能运行未经评估的程序");
      }
    }
    i += oneOf(w, {"-C", "-c", "--git-dir", "--work-tree", "--namespace"}) ? 2 : 1;
  }
  if (i >= a.size()) return std::nullopt;
  const std::string sub = a.w[i];
  std::vector<std::string> rest(a.w.begin() + static_cast<std::ptrdiff_t>(i + 1), a.w.end());
  auto has = [&](std::initializer_list<std::string_view> flags) {
    for (const auto& w : rest) {
      if (oneOf(w, flags)) return true;
    }
    return false;
  };
  // A cluster of short options holding the letter ("-fd" holds f).
  auto cluster = [&](char letter) {
    for (const auto& w : rest) {
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(letter) != std::string::npos) return true;
    }
    return false;
  };
  if (sub == "push") {
    for (const auto& w : rest) {
      if (oneOf(w, {"--force", "--mirror", "--delete", "--prune"}) || text::StartsWith(w, "--force-with-lease") ||
          (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("fd") != std::string::npos)) {
        return loss("git push " + w);
      }
      // "+ref" forces the update of one branch and ":ref" deletes it on the remote. A lone ":"
      // means matching branches and is let through.
      if (!w.empty() && (w[0] == '+' || (w[0] == ':' && w.size() > 1))) return loss("git push " + w);
    }
    return std::nullopt;
  }
  if (sub == "config" && has({"--global", "--system"})) {
    // A setting written there acts in every repository of the user or system.
    bool reads = has({"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l",
                      "--get-color", "--get-colorbool"}) ||
                 (!rest.empty() && oneOf(rest[0], {"get", "list"}));
    size_t operands = 0;
    // "git config --global user.name" has one operand and reads the value; a second operand sets
    // it.
    for (const auto& w : rest) operands += isOption(w) ? 0 : 1;
    bool writes = has({"--unset", "--unset-all", "--add", "--replace-all", "--rename-section",
                       "--remove-section", "-e", "--edit"}) ||
                  (!rest.empty() && oneOf(rest[0], {"set", "unset", "edit", "rename-section",
                                                    "remove-section"})) ||
                  operands >= 2;
    if (writes && !reads) {
      return danger(fmt::format("修改 git 全局配置: git config {}", text::Join(rest, " ")),
                    "可能让之后的每个 git 命令运行其他程序");
    }
  }
  if (sub == "reset" && has({"--hard", "--merge"})) return loss("git reset --hard");
  if (sub == "clean" && (has({"--force"}) || cluster('f'))) return loss("git clean -f");
  if (sub == "checkout") {
    bool dashes = false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == "--" && k + 1 < rest.size()) dashes = true;
    }
    // "--" followed by something, or one of the listed words, overwrites files in the working
    // tree. A plain "git checkout branch" passes, since git keeps local changes or refuses.
    if (dashes || has({".", ":/", "-f", "--force"})) return loss("git checkout " + text::Join(rest, " "));
    return std::nullopt;
  }
  if (sub == "restore") {
    // By default restore overwrites the working tree; with "--staged" alone it only resets the
    // index, so nothing uncommitted is lost.
    bool staged = has({"--staged", "-S"});
    bool worktree = has({"--worktree", "-W"});
    if ((!staged || worktree) && !operandsOf(Words{rest, {}}, {}).empty()) {
      return loss("git restore " + text::Join(rest, " "));
    }
    // operandsOf skips the first word, the subcommand's place; look at all.
    if ((!staged || worktree) && !rest.empty() && !isOption(rest[0])) {
      return loss("git restore " + text::Join(rest, " "));
    }
    return std::nullopt;
  }
  if (sub == "switch" && has({"-f", "--force", "--discard-changes"})) return loss("git switch --discard-changes");
  if (sub == "branch") {
    // "-d" alone passes because git refuses to delete a branch that is not merged; "-D", or "-d"
    // together with force, skips that check.
    bool del = has({"--delete", "-d"}) || cluster('d');
    if (has({"-D"}) || cluster('D') || (del && (has({"--force", "-f"}) || cluster('f')))) {
      return loss("git branch -D");
    }
    return std::nullopt;
  }
  if (sub == "stash" && !rest.empty() && oneOf(rest[0], {"drop", "clear"})) return loss("git stash " + rest[0]);
  if (sub == "reflog" && !rest.empty() && oneOf(rest[0], {"expire", "delete"})) return loss("git reflog " + rest[0]);
  if (sub == "update-ref" && has({"-d", "--delete"})) return loss("git update-ref -d");
  if (oneOf(sub, {"filter-branch", "filter-repo"})) return loss("git " + sub);
  if (sub == "gc" && (has({"--prune=now", "--prune=all"}))) return loss("git gc --prune=now");
  return found;
}

// Programs that keep running later (cron, at, services) or end other
// processes, and ways to a shell of another user.
std::optional<SecurityEvaluation> Rater::rateControl(const Words& a, const Effective& eff) {
  std::string name = baseName(a.w[0]);
  std::string shown = shellJoin(a.w);
  if (name == "crontab") {
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      // Searched over the whole call first, so "crontab -l -r" is still reported as a removal.
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('r') != std::string::npos) {
        return danger("删除全部定时任务", "会清除当前用户的所有 crontab");
      }
    }
    for (size_t i = 1; i < a.size(); ++i) {
      if (oneOf(a.w[i], {"-l", "-e"})) return std::nullopt;
    }
    // What is left installs a table, from a file or from standard input.
    return danger(fmt::format("安装定时任务: {}", shown), "可能植入持续运行的程序");
  }
  if (oneOf(name, {"at", "batch"})) {
    for (size_t i = 1; i < a.size(); ++i) {
      if (oneOf(a.w[i], {"-l", "-d", "-r", "-c", "-V"})) return std::nullopt;
    }
    return danger(fmt::format("安排定时执行: {}", shown), "可能植入延后运行的程序");
  }
  if (oneOf(name, {"systemctl", "loginctl"})) {
    for (size_t i = 1; i < a.size(); ++i) {
      // systemChange leaves the power verbs out so that they get their own text here.
      if (oneOf(a.w[i], {"poweroff", "halt"})) return SecurityEvaluation{LevelDangerous, "关闭计算机", {"会立即关机"}};
      if (oneOf(a.w[i], {"reboot", "kexec", "soft-reboot"}))
        return SecurityEvaluation{LevelDangerous, "重启计算机", {"会立即重启"}};
      if (oneOf(a.w[i], {"enable", "start", "restart", "reload", "stop", "disable", "mask", "link",
                         "edit", "kill", "isolate", "daemon-reload", "reenable", "preset",
                         "revert", "set-property", "set-default", "try-restart",
                         "reload-or-restart", "set-environment", "import-environment",
                         "enable-linger", "terminate-user", "kill-user", "kill-session"})) {
        return danger(fmt::format("管理系统服务: {} {}", name, a.w[i]),
                      "可能植入常驻程序或中断系统服务");
      }
    }
    return std::nullopt;
  }
  if (name == "systemd-run") {
    return danger(fmt::format("创建 systemd 服务: {}", shown), "可能植入常驻程序");
  }
  if (oneOf(name, {"pkill", "killall", "killall5", "skill", "slay"})) {
    return danger(fmt::format("按名称终止进程: {}", shown), "可能终止无关的或其他用户的进程");
  }
  if (name == "kill") {
    // The signal comes first, in any spelling; every operand after it is a
    // process, and -1 is all of them.
    size_t i = 1;
    // With "-s TERM" the signal is a word of its own, so two words are skipped; "-TERM" in the
    // next branch is one.
    if (i < a.size() && oneOf(a.w[i], {"-s", "-n", "--signal"})) {
      i += 2;
    } else if (i < a.size() && isOption(a.w[i]) && a.w[i] != "--" && a.w[i] != "-1" &&
               !isNumber(a.w[i].substr(1))) {
      ++i;
    } else if (i < a.size() && isOption(a.w[i]) && a.w[i] != "--" && a.w[i] != "-1" &&
               i + 1 < a.size() && a.w[i + 1] != "--") {
      // In "kill -9 -1" this step skips "-9" and leaves "-1", which then means all processes.
      ++i;  // "kill -9 PID": a signal number
    } else if (i + 1 < a.size() && a.w[i] == "-1" && a.w[i + 1] != "--") {
      // A first "-1" is a signal only when something follows it. "kill -1" alone keeps the word,
      // and the loop below reports it.
      ++i;  // "kill -1 PID": signal 1
    }
    if (i < a.size() && oneOf(a.w[i], {"-l", "-L", "--list"})) return std::nullopt;
    for (; i < a.size(); ++i) {
      const std::string& w = a.w[i];
      if (w == "--") continue;
      if (w == "-1") return dangerous(kDangerousPatterns[7]);
      // A job of this shell, the shell itself or its last background command.
      if (text::StartsWith(w, "%") || oneOf(w, {"$$", "$BASHPID", "$!"})) continue;
      // A negative number names a process group, whose leader has the same number, so that process
      // is checked.
      std::string pid = text::StartsWith(w, "-") ? w.substr(1) : w;
      if (!isNumber(pid)) {
        return danger(fmt::format("终止的进程在运行时才确定: {}", w), "可能终止无关的或其他用户的进程");
      }
      if (auto e = foreignProcess(pid)) return e;
    }
    return std::nullopt;
  }
  if (name == "su") {
    bool command = false;
    for (size_t i = 1; i < a.size(); ++i) {
      // The text after "-c" has been put among the scripts by unwrap and is rated there; this
      // block is about the change of user.
      if (oneOf(a.w[i], {"-c", "--command", "--session-command"}) || text::StartsWith(a.w[i], "--command=")) {
        command = true;
      }
    }
    if (!command || eff.argv.size() == 1) {
      return danger(fmt::format("切换到其他用户的 shell: {}", shown), "之后的命令以其他用户身份执行");
    }
    return std::nullopt;
  }
  // Removal of software packages of the system.
  auto removes = [&](std::initializer_list<std::string_view> verbs) {
    for (size_t i = 1; i < a.size(); ++i) {
      if (oneOf(a.w[i], verbs)) return true;
    }
    return false;
  };
  bool removal = false;
  if (oneOf(name, {"apt", "apt-get", "aptitude"})) removal = removes({"remove", "purge", "autoremove", "autopurge"});
  if (name == "dpkg") removal = removes({"-r", "-P", "--remove", "--purge"});
  if (oneOf(name, {"yum", "dnf", "microdnf"})) removal = removes({"remove", "erase", "autoremove"});
  if (name == "zypper") removal = removes({"rm", "remove"});
  if (name == "rpm") removal = removes({"-e", "--erase"});
  if (name == "apk") removal = removes({"del"});
  if (oneOf(name, {"snap", "flatpak"})) removal = removes({"remove", "uninstall"});
  if (name == "pacman") {
    for (size_t i = 1; i < a.size(); ++i) removal = removal || text::StartsWith(a.w[i], "-R");
  }
  // Without sudo these tools may be working on packages of a project, so only a privileged
  // uninstall counts as one of the system.
  if (eff.privileged && oneOf(name, {"pip", "pip3", "npm", "gem"})) removal = removes({"uninstall"});
  if (removal) return danger(fmt::format("卸载系统软件包: {}", shown), "可能删除系统依赖的软件");
  return std::nullopt;
}

}  // namespace

ShellContext ShellContext::Workspace(std::string workspace) {
  ShellContext c;
  // Copied before the next line moves the string away; in the other order work_dir would be left
  // with a moved-from value.
  c.work_dir = workspace;
  c.writable.push_back(std::move(workspace));
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (!ec && !temp.empty()) c.writable.push_back(temp);
  // Added when the system's temporary folder is another one, and also when it could not be found
  // out. The test avoids a duplicate entry.
  if (temp != "/tmp") c.writable.push_back("/tmp");
  return c;
}

// Leaves work_dir and writable empty. Rater then has no roots, so removals and moves count as
// outside, and other changes are judged only by the user's and the system's own files.
ShellContext ShellContext::Remote() {
  ShellContext c;
  c.local = false;
  return c;
}

SecurityEvaluation evaluateSecurity(std::string_view command, const ShellContext& where) {
  // A new Rater for each call, so variables, aliases and written files of one command line do not
  // leak into the next.
  return Rater(where).rateText(command, 0);
}

SecurityEvaluation evaluateSecurity(std::string_view command) {
  std::error_code ec;
  std::string here = std::filesystem::current_path(ec).string();
  // If the current folder cannot be determined the workspace is empty, and changes by relative
  // path are rated as dangerous because they cannot be placed.
  return evaluateSecurity(command, ShellContext::Workspace(ec ? "" : here));
}

}  // namespace vantrel::tools::command
