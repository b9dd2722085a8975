#include "tools/command/security.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "common/text.h"
#include "tools/command/shell_parse.h"

namespace vantrel::tools::command {
namespace {

using text::Contains;
using text::EndsWith;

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
bool rootMove(std::string_view t) {
  return EndsWith(text::TrimSpace(t), "mv /") || Contains(t, "mv / ");
}

constexpr std::string_view kForkBomb = ":(){ :|:& };:";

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

struct RiskPattern {
  std::string_view pattern;
  SecurityLevel level;
  std::string_view description;
  std::string_view risk;
};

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

SecurityEvaluation safeEvaluation() { return {LevelSafe, "常规命令", {}}; }

SecurityEvaluation dangerous(const DangerousPattern& p) {
  return {LevelDangerous, std::string(p.description), {std::string(p.risk)}};
}

}  // namespace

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

SecurityEvaluation evaluateSingleCommand(std::string_view input) {
  std::string t = text::ToLower(text::TrimSpace(input));
  if (EndsWith(t, "&") && !EndsWith(t, "&&")) {
    return {LevelDangerous,
            "后台符号 & 会导致进程脱离管控",
            {"进程逃逸后无法被超时或取消终止，请移除末尾的 & 符号，改用 background=true 参数"}};
  }
  for (const auto& p : kDangerousPatterns) {
    if (Contains(t, p.pattern) && (!p.condition || p.condition(t))) return dangerous(p);
  }
  for (const auto& p : kRiskPatterns) {
    if (Contains(t, p.pattern)) {
      return {p.level, std::string(p.description), {std::string(p.risk)}};
    }
  }
  return safeEvaluation();
}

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
      if (c == '|' && !(i > 0 && command[i - 1] == '|')) {
        endPart();
        continue;
      }
    }
    current.push_back(c);
  }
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
  if (parts.size() < 2) return evaluateSingleCommand(command);
  SecurityEvaluation best = safeEvaluation();
  for (const auto& part : parts) {
    SecurityEvaluation e = evaluateSingleCommand(part);
    if (e.Level > best.Level) best = std::move(e);
    if (best.Level == LevelDangerous) break;
  }
  return best;
}

using shell::SimpleCommand;

constexpr int kMaxDepth = 16;

SecurityEvaluation danger(std::string_view description, std::string_view risk) {
  return {LevelDangerous, std::string(description), {std::string(risk)}};
}

// The higher of two ratings; the first one on a tie, so that the table's own
// wording stays where it already rates the command as high.
void raise(SecurityEvaluation& best, SecurityEvaluation e) {
  if (e.Level > best.Level) best = std::move(e);
}

std::string baseName(std::string_view word) {
  auto slash = word.rfind('/');
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return text::ToLower(word);
}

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

bool isShell(std::string_view name) {
  return oneOf(name, {"sh", "bash", "zsh", "dash", "ksh", "ash", "mksh", "yash", "fish", "rbash",
                      "lksh", "pdksh"});
}

bool isOption(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// "a/./b/../c" → "a/c"; "//" → "/"; keeps a leading "/".
std::string lexicallyClean(std::string_view path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : text::Split(std::string(path), "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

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
      if (!rest.empty() && rest[0] != '/') return std::nullopt;
      return lexicallyClean(rest.empty() ? "" : rest.substr(1));
    }
  }
  if (p.empty() || p[0] != '/') return std::nullopt;
  std::string clean = lexicallyClean(p);
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? lexicallyClean(home_env) : "";
  if (!home.empty() && home != "/" && (clean == home || text::StartsWith(clean, home + "/"))) {
    return clean.size() > home.size() ? clean.substr(home.size() + 1) : "";
  }
  auto comps = components(clean);
  if (!comps.empty() && comps[0] == "root") {
    return text::Join(std::vector<std::string>(comps.begin() + 1, comps.end()), "/");
  }
  if (comps.size() >= 2 && comps[0] == "home") {
    return text::Join(std::vector<std::string>(comps.begin() + 2, comps.end()), "/");
  }
  return std::nullopt;
}

bool isDevicePath(std::string_view path) {
  std::string clean = lexicallyClean(path);
  if (!text::StartsWith(clean, "/dev/")) return false;
  return !oneOf(clean, {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/stdin",
                        "/dev/tty", "/dev/full", "/dev/random", "/dev/urandom"}) &&
         !text::StartsWith(clean, "/dev/fd/") && !text::StartsWith(clean, "/dev/shm/") &&
         !text::StartsWith(clean, "/dev/pts/");
}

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

// A write here could break the system or run at every login.
std::optional<SecurityEvaluation> protectedWrite(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (auto rel = belowHome(target); rel && isStartupFile(*rel)) {
    return danger("修改 shell 启动文件", "可能植入每次登录都会执行的命令");
  }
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
  if (top == "etc" || top == "boot") return danger("递归删除系统目录", "会破坏系统文件");
  if (top == "home" && (comps.size() == 1 || (comps.size() == 2 && hasGlob(comps[1])))) {
    return danger("递归删除主目录", "会永久删除用户的全部文件");
  }
  if (comps.size() == 1 && oneOf(top, {"opt", "root", "run", "srv", "var", "mnt", "media", "snap",
                                       "tmp", "home", "lost+found"})) {
    return danger("递归删除系统目录", "会破坏系统文件");
  }
  return std::nullopt;
}

// What a command line runs once its wrappers are taken off: the program
// with its arguments, and texts it runs as shell commands.
struct Effective {
  std::vector<std::string> argv;
  std::vector<std::string> scripts;
};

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
    i += takes ? 2 : 1;
  }
  return i;
}

Effective unwrap(std::vector<std::string> w) {
  Effective e;
  for (int round = 0; round < 32 && !w.empty(); ++round) {
    size_t i = 0;
    while (i < w.size() &&
           (isAssignment(w[i]) || oneOf(w[i], {"if", "then", "else", "elif", "do", "while", "until",
                                               "!", "{", "}", "time", "function", "coproc"}))) {
      ++i;
    }
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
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
      if (via_shell && j < w.size()) {
        e.scripts.push_back(joinFrom(w, j));
        return e;
      }
      next = j;
    } else if (name == "doas") {
      next = skipOptions(w, 1, {"-u", "-C"});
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
      if (w.size() > 1 && (w[1] == "-v" || w[1] == "-V")) break;
      next = skipOptions(w, 1, {});
    } else if (name == "xargs") {
      next = skipOptions(
          w, 1,
          {"-I", "-i", "-n", "-P", "-d", "-L", "-l", "-s", "-a", "-E", "-e", "--max-args",
           "--max-procs", "--delimiter", "--arg-file", "--max-lines", "--replace"});
    } else if (name == "watch") {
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
        if (w[j] == "-o" || w[j] == "+o" || w[j] == "-O" || w[j] == "+O" || w[j] == "--rcfile" ||
            w[j] == "--init-file") {
          j += 2;
          continue;
        }
        if (w[j][1] != '-' && w[j].find('c') != std::string::npos) has_c = true;
        if (w[j] == "--command") has_c = true;
        ++j;
      }
      if (has_c) {
        if (j < w.size()) e.scripts.push_back(w[j]);
        e.argv = {name};
        return e;
      }
      break;
    } else if (name == "su") {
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
      e.scripts.push_back(joinFrom(w, 1));
      e.argv = {name};
      return e;
    } else if (name == "find") {
      // -exec and its kin run the words up to ";" or "+".
      for (size_t j = 1; j < w.size(); ++j) {
        if (!oneOf(w[j], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        size_t k = j + 1;
        while (k < w.size() && w[k] != ";" && w[k] != "+") ++k;
        std::vector<std::string> sub(w.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                     w.begin() + static_cast<std::ptrdiff_t>(k));
        std::string joined;
        for (const auto& s : sub) joined += (joined.empty() ? "" : " ") + ("'" + s + "'");
        e.scripts.push_back(joined);
        j = k;
      }
      break;
    } else {
      break;
    }
    if (next >= w.size()) {
      w.clear();
      break;
    }
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(next));
  }
  e.argv = std::move(w);
  return e;
}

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
  if (oneOf(name, {"base64", "base32", "basenc"})) return has({"-d", "-D", "--decode"});
  if (name == "xxd") return has({"-r", "-revert"});
  if (oneOf(name, {"gzip", "xz", "bzip2", "zstd", "lzma"}))
    return has({"-d", "--decompress", "--uncompress"});
  if (name == "tr") return true;  // rot13 and its kin
  if (oneOf(name, {"printf", "echo"})) {
    for (size_t i = 1; i < argv.size(); ++i) {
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
  bool no_script =
      operand >= argv.size() || oneOf(argv[operand], {"-", "/dev/stdin", "/proc/self/fd/0"});
  if (isShell(name)) return no_script || (argv.size() > 1 && argv[1] == "-s");
  if (oneOf(name, {"source", "."})) return operand < argv.size() && !no_script ? false : true;
  if (oneOf(name, {"python", "python2", "python3", "perl", "ruby", "node", "php", "lua"}))
    return no_script;
  return false;
}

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

struct Rater {
  std::map<std::string, std::string> vars;

  // $NAME and ${NAME} of the assignments seen so far, in one word.
  std::string expand(const std::string& w) const {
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
      if (it == vars.end() || (braced && (end >= w.size() || w[end] != '}'))) {
        out.push_back(w[i++]);
        continue;
      }
      out += it->second;
      i = braced ? end + 1 : end;
    }
    return out;
  }

  SecurityEvaluation rateText(std::string_view text, int depth) {
    SecurityEvaluation best = floorEvaluation(text);
    if (depth > kMaxDepth) {
      raise(best, danger("命令嵌套过深", "无法完整评估其中的命令"));
      return best;
    }
    raise(best, forkBomb(text));
    auto commands = shell::Parse(text);
    std::vector<Effective> effective;
    effective.reserve(commands.size());
    for (size_t k = 0; k < commands.size(); ++k) {
      effective.push_back(rateCommand(commands[k], depth, best));
      // Downloads and decoded text piped into something that runs it.
      if (k > 0 && commands[k - 1].pipes_to_next && readsCommandsFromInput(effective[k].argv)) {
        for (size_t j = k; j-- > 0 && commands[j].pipes_to_next;) {
          if (isDownloaderOrDecoder(effective[j].argv)) {
            raise(best, danger("下载或解码的内容直接交给 shell 执行", "会执行未经审查的代码"));
          }
        }
      }
    }
    // A background "&" at the very end, whatever comes after it on the line.
    if (!commands.empty() && commands.back().background) {
      raise(best, evaluateSingleCommand("&"));
    }
    return best;
  }

  // A function that calls itself twice through a pipe in the background, under
  // any name: "f(){ f|f& };f".
  static SecurityEvaluation forkBomb(std::string_view text) {
    // "function NAME {" is "NAME() {" in the other spelling.
    std::string src(text);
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
      if (body.find(name + "|" + name) != std::string::npos &&
          body.find('&') != std::string::npos) {
        return dangerous(kDangerousPatterns[3]);
      }
    }
    return safeEvaluation();
  }

  static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\\';
  }

  Effective rateCommand(const SimpleCommand& cmd, int depth, SecurityEvaluation& best) {
    for (const auto& sub : cmd.substitutions) raise(best, rateText(sub, depth + 1));
    std::vector<std::string> words;
    words.reserve(cmd.words.size());
    for (const auto& w : cmd.words) words.push_back(expand(w));
    if (!words.empty() && std::all_of(words.begin(), words.end(),
                                      [](const std::string& w) { return isAssignment(w); })) {
      for (const auto& w : words) {
        auto eq = w.find('=');
        vars[w.substr(0, eq)] = w.substr(eq + 1);
      }
    }
    // The table again, on the command as the shell will see it; a word that
    // holds blanks or separators stays quoted, as one argument.
    std::string normalized = shellJoin(words);
    for (const auto& r : cmd.redirects) normalized += " " + r.op + expand(r.target);
    raise(best, evaluateSingleCommand(normalized));

    for (const auto& r : cmd.redirects) {
      if (oneOf(r.op, {">", ">>", ">|", "&>", "&>>", "<>", ">&"})) {
        if (auto e = protectedWrite(expand(r.target))) raise(best, std::move(*e));
      }
    }
    Effective eff = unwrap(words);
    for (const auto& script : eff.scripts) raise(best, rateText(script, depth + 1));
    if (!eff.argv.empty()) {
      raise(best, evaluateSingleCommand(shellJoin(eff.argv)));
      raise(best, rateProgram(eff.argv, cmd));
    }
    // A shell or eval running what a download or decoder produced.
    if (!eff.argv.empty() &&
        (isShell(baseName(eff.argv[0])) ||
         oneOf(baseName(eff.argv[0]), {"eval", "source", ".", "su", "sudo"}))) {
      for (const auto& sub : cmd.substitutions) {
        for (const auto& inner : shell::Parse(sub)) {
          if (isDownloaderOrDecoder(unwrap(inner.words).argv)) {
            raise(best, danger("下载或解码的内容直接交给 shell 执行", "会执行未经审查的代码"));
          }
        }
      }
    }
    return eff;
  }

  static SecurityEvaluation rateProgram(const std::vector<std::string>& argv,
                                        const SimpleCommand& cmd) {
    (void)cmd;
    std::string name = baseName(argv[0]);
    auto operands = [&](std::initializer_list<std::string_view> with_arg) {
      std::vector<std::string> out;
      bool options_done = false;
      for (size_t i = 1; i < argv.size(); ++i) {
        if (!options_done && argv[i] == "--") {
          options_done = true;
          continue;
        }
        if (!options_done && isOption(argv[i])) {
          if (oneOf(argv[i], with_arg)) ++i;
          continue;
        }
        out.push_back(argv[i]);
      }
      return out;
    };
    SecurityEvaluation best = safeEvaluation();
    if (name == "rm" || name == "rmdir") {
      bool recursive = false;
      for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
        const std::string& a = argv[i];
        if (a == "--recursive") recursive = true;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
            (a.find('r') != std::string::npos || a.find('R') != std::string::npos)) {
          recursive = true;
        }
      }
      if (recursive) {
        for (const auto& t : operands({})) {
          if (auto e = criticalRemoval(t)) raise(best, std::move(*e));
        }
      }
      return best;
    }
    if (name == "dd") {
      for (size_t i = 1; i < argv.size(); ++i) {
        if (!text::StartsWith(argv[i], "of=")) continue;
        std::string target = argv[i].substr(3);
        if (isDevicePath(target)) {
          raise(best, {LevelDangerous, "dd 磁盘写入命令", {"可能覆盖重要数据"}});
        } else if (auto e = protectedWrite(target)) {
          raise(best, std::move(*e));
        }
      }
      return best;
    }
    if (oneOf(name, {"shred", "wipefs", "mke2fs", "mkswap", "blkdiscard", "sgdisk", "sfdisk",
                     "fdisk", "parted"}) ||
        text::StartsWith(name, "mkfs")) {
      for (const auto& t : operands({"-n", "-s", "-t", "-L", "-b", "-o"})) {
        if (isDevicePath(t)) {
          raise(best, text::StartsWith(name, "mk") ? SecurityEvaluation{LevelDangerous,
                                                                        "格式化文件系统",
                                                                        {"会清除磁盘上的所有数据"}}
                                                   : danger("擦除设备", "会永久擦除数据"));
        }
      }
      return best;
    }
    if (name == "kill") {
      // The signal comes first, in any spelling; every operand after it is a
      // process, and -1 is all of them.
      size_t i = 1;
      if (i < argv.size() && oneOf(argv[i], {"-s", "-n", "--signal"})) {
        i += 2;
      } else if (i < argv.size() && isOption(argv[i]) && argv[i] != "--" && argv[i] != "-1") {
        ++i;
      } else if (i + 1 < argv.size() && argv[i] == "-1" && argv[i + 1] != "--") {
        ++i;  // "kill -1 PID": signal 1
      }
      for (; i < argv.size(); ++i) {
        if (argv[i] == "-1") raise(best, dangerous(kDangerousPatterns[7]));
      }
      return best;
    }
    if (oneOf(name, {"shutdown", "poweroff", "halt"}))
      return {LevelDangerous, "关闭计算机", {"会立即关机"}};
    if (name == "reboot") return {LevelDangerous, "重启计算机", {"会立即重启"}};
    if (oneOf(name, {"systemctl", "loginctl"})) {
      for (size_t i = 1; i < argv.size(); ++i) {
        if (oneOf(argv[i], {"poweroff", "halt"}))
          return {LevelDangerous, "关闭计算机", {"会立即关机"}};
        if (oneOf(argv[i], {"reboot", "kexec", "soft-reboot"}))
          return {LevelDangerous, "重启计算机", {"会立即重启"}};
      }
      return best;
    }
    if (oneOf(name, {"init", "telinit"}) && argv.size() > 1 && oneOf(argv[1], {"0", "6"})) {
      return {LevelDangerous, "关闭计算机", {"会立即关机"}};
    }
    if (name == "crontab") {
      for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != std::string::npos) {
          return danger("删除全部定时任务", "会清除当前用户的所有 crontab");
        }
      }
      return best;
    }
    if (name == "tee") {
      for (const auto& t : operands({})) {
        if (auto e = protectedWrite(t)) raise(best, std::move(*e));
      }
      return best;
    }
    if (name == "truncate") {
      for (const auto& t : operands({"-s", "-r", "--size", "--reference"})) {
        if (auto e = protectedWrite(t)) raise(best, std::move(*e));
      }
      return best;
    }
    if (oneOf(name, {"cp", "mv", "install", "ln", "rsync", "scp"})) {
      auto ops = operands({"-t", "--target-directory", "-S", "--suffix", "-m", "--mode", "-o",
                           "--owner", "-g", "--group", "-e"});
      std::vector<std::string> targets;
      for (size_t i = 1; i < argv.size(); ++i) {
        if ((argv[i] == "-t" || argv[i] == "--target-directory") && i + 1 < argv.size())
          targets.push_back(argv[i + 1]);
        if (text::StartsWith(argv[i], "--target-directory=")) targets.push_back(argv[i].substr(19));
      }
      if (targets.empty() && ops.size() >= 2) targets.push_back(ops.back());
      // Moving a file away removes it from where it was.
      if (name == "mv") targets.insert(targets.end(), ops.begin(), ops.end());
      for (const auto& t : targets) {
        if (auto e = protectedWrite(t)) raise(best, std::move(*e));
      }
      return best;
    }
    return best;
  }
};

}  // namespace

SecurityEvaluation evaluateSecurity(std::string_view command) {
  return Rater{}.rateText(command, 0);
}

}  // namespace vantrel::tools::command
