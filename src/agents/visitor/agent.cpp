/*
 * Builds the SSH agent from the stored configuration: it checks the credentials, announces the
 * target on stdout, then hands prompt, host, user and the ssh tool group to the builder.
 */
#include "agents/visitor/agent.h"

#include <fmt/format.h>

#include <cstdio>

#include "agents/common/builder.h"
#include "agents/visitor/prompt.h"
#include "config/config.h"

namespace vantrel::agents::visitor {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto ssh = config::Get().Agents.SSHVisitor;
  // One empty field is enough to stop here, before anything is printed or built.
  if (ssh.Host.empty() || ssh.Username.empty() || ssh.Password.empty()) {
    return Fail(
        "SSH 连接信息未配置，请在配置文件 [agents.ssh_visitor] 中设置 host, username, password");
  }
  fmt::print("[tips] SSH 访问者智能体已初始化，连接到: {} (用户: {})\n", ssh.Host, ssh.Username);
  // Pushes the line out at once even when stdout is buffered.
  std::fflush(stdout);

  // The ssh group reads the password itself; it never reaches the prompt.
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithTemplateVar("ssh_host", ssh.Host)
      .WithTemplateVar("ssh_username", ssh.Username)
      .WithToolNames({"ssh"});
  return b.Build(ctx);
}

}  // namespace vantrel::agents::visitor
