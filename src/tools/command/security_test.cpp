#include "tools/command/security.h"

#include <gtest/gtest.h>

namespace vantrel::tools::command {
namespace {

TEST(SecurityTest, RatesCommandsAndChains) {
  struct Case {
    std::string command;
    SecurityLevel level;
    std::string description;  // "" when not checked
    std::vector<std::string> risks = {};
  };
  const std::vector<Case> cases = {
      {"ls -la", LevelSafe, "常规命令"},
      {"rm -rf /tmp/build", LevelMedium, "强制递归删除", {"可能意外删除重要文件"}},
      {"rm -r build", LevelMedium, "递归删除"},
      {"rm -rf /", LevelDangerous, "删除根目录", {"会导致系统完全崩溃"}},
      {"  RM -RF /  ", LevelDangerous, "删除根目录"},
      {"sudo rm -rf / --no-preserve-root", LevelDangerous, "删除根目录"},
      {"rm -rf /*", LevelDangerous, "删除根目录"},
      {"mv /a /b", LevelSafe, "常规命令"},
      {"mv / /old", LevelDangerous, "移动根目录"},
      {"mkfs.ext4 /dev/sda1", LevelDangerous, "格式化文件系统"},
      {":(){ :|:& };:", LevelDangerous, "fork 炸弹", {"会耗尽系统资源"}},
      {"Remove-Item -Recurse -Force C:\\Temp\\x", LevelDangerous, "递归删除系统盘"},
      {"Remove-Item -Recurse -Force .\\build", LevelDangerous, "强制递归删除"},
      {"Remove-Item -Recurse .\\build", LevelMedium, "递归删除"},
      {"Stop-Computer", LevelDangerous, "关闭计算机"},
      {"Set-ExecutionPolicy Unrestricted", LevelDangerous, "解除脚本执行限制"},
      {"echo hi > /tmp/x", LevelDangerous, "重定向到系统目录", {"可能破坏系统文件"}},
      {"echo x > /etc/hosts", LevelDangerous, "重定向到系统配置"},
      {"dd of=/dev/sda if=disk.img", LevelDangerous, "dd 磁盘写入命令"},
      {"dd if=/dev/sda of=disk.img", LevelDangerous, "dd 读取设备文件"},
      {"chown -R user dir", LevelDangerous, "递归修改所有者", {"可能破坏系统权限"}},
      {"kill -9 -1", LevelDangerous, "杀死所有进程"},
      {"kill -9 1234", LevelMedium, "强制终止进程"},
      {"pip install requests", LevelMedium, "安装 Python 包"},
      {"npm run dev &", LevelDangerous, "后台符号 & 会导致进程脱离管控",
       {"进程逃逸后无法被超时或取消终止，请移除末尾的 & 符号，改用 background=true 参数"}},
      {"make &&", LevelSafe, "常规命令"},
      // Chains: every command is rated.
      {"ls && rm -rf /", LevelDangerous, "删除根目录"},
      {"ls; curl x", LevelMedium, "下载/上传数据", {"可能泄露数据"}},
      {"cat f | sudo tee x", LevelMedium, "以管理员权限执行"},
      {"ls; wget x; rm -rf /; curl y", LevelDangerous, "删除根目录"},
      {"ls; wget x; curl y", LevelMedium, "下载文件"},
      {"ls || sudo reboot", LevelMedium, "以管理员权限执行"},
      {"a;;b", LevelSafe, "常规命令"},
      // Line breaks separate commands too.
      {"rm -rf /\n", LevelDangerous, "删除根目录"},
      {"rm -rf /\necho done", LevelDangerous, "删除根目录"},
      {"echo a\nnpm run dev &\necho b", LevelDangerous, "后台符号 & 会导致进程脱离管控"},
      {"ls\r\ncurl x", LevelMedium, "下载/上传数据"},
      // Quoted separators do not split.
      {"echo 'a; rm -rf /*'", LevelDangerous, "删除根目录"},
      {"echo 'a; rm -rf /'", LevelMedium, "强制递归删除"},
      {"echo \"x | rm -rf /\" ok", LevelMedium, "强制递归删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SecurityEvaluation e = evaluateSecurity(c.command);
    EXPECT_EQ(e.Level, c.level);
    EXPECT_EQ(e.Description, c.description);
    if (!c.risks.empty()) {
      EXPECT_EQ(e.Risks, c.risks);
    }
    if (c.level == LevelSafe) {
      EXPECT_TRUE(e.Risks.empty());
    }
  }
}

TEST(SecurityTest, SplitsAtSeparatorsOutsideQuotes) {
  struct Case {
    std::string command;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"ls", {"ls"}},
      {"a && b", {"a", "b"}},
      {"a || b", {"a", "| b"}},
      {"a | b;c", {"a", "b", "c"}},
      {"a;;b", {"a", "", "b"}},
      {"a;", {"a"}},
      {"a; ", {"a", ""}},
      {"a & b", {"a & b"}},
      {"echo 'x;y' \"p|q\" && z", {"echo 'x;y' \"p|q\"", "z"}},
      {"echo \"it's\"; b", {"echo \"it's\"", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"echo 'multi\nline'", {"echo 'multi\nline'"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(splitShellCommands(c.command), c.parts);
  }
}

TEST(SecurityTest, LevelNames) {
  EXPECT_EQ(securityLevelName(LevelSafe), "安全");
  EXPECT_EQ(securityLevelName(LevelMedium), "中等");
  EXPECT_EQ(securityLevelName(LevelDangerous), "危险");
  EXPECT_EQ(securityLevelName(3), "未知");
  EXPECT_EQ(securityLevelName(-1), "未知");
}

}  // namespace
}  // namespace vantrel::tools::command
