#include "tools/command/security.h"

#include "common/text.h"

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
  return EndsWith(text::TrimSpace(t), "rm -rf /") || Contains(t, "rm -rf /*") || Contains(t, "rm -rf / ");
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

SecurityEvaluation evaluateSecurity(std::string_view command) {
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

}  // namespace vantrel::tools::command
