/*
 * Brings up and tears down the process-wide state a chat test runs against. Open builds from the
 * folder up to the listening server, each fallible step returning early through TRY; Close undoes
 * this from the server down. The two share open_, which lets Close follow a partial Open.
 */
#include "testing/chat/chat_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "agents/registry.h"
#include "eventlog/manager.h"
#include "platform/agentkit/tasks.h"
#include "server/handler/sessions.h"
#include "server/handler/ws.h"
#include "server/serve.h"
#include "testing/wait.h"
#include "tools/mcp/mcp.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::testing {

Status ChatBackend::Open(const std::string& name, ChatBackendOptions opts) {
  // Reopening takes the previous backend down first; when none is open this returns at once and
  // keeps hooks already added.
  Close();
  // Set before the first step that can fail, so Close still cleans up after a failed Open.
  open_ = true;
  TRY(app_.Open(name, opts.app));
  auto cfg = config::Get();
  cfg.Models = {DefaultModelConfig(model_.BaseURL())};
  // Runs after Models is replaced, so a test can change that list too.
  if (opts.configure) opts.configure(cfg);
  TRY(config::Save(cfg));
  agents::ResetRegistryForTest();
  server::InstallRunnerFactories();

  engine_ = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*engine_);
  for (const auto& add : opts.routes) add(*engine_);
  server_ = std::make_unique<server::engine::Server>(engine_);
  // Port 0 lets the system pick a free port, which Port() then reports.
  TRY(server_->Listen("127.0.0.1", 0));
  server_->RegisterOnShutdown(server::handler::CloseAllWebSockets);
  server_->Serve();
  return {};
}

void ChatBackend::AtClose(std::function<void()> fn) { at_close_.push_back(std::move(fn)); }

int ChatBackend::Port() const { return server_ ? server_->Port() : 0; }

void ChatBackend::Close() {
  if (!open_) return;
  open_ = false;
  // Null when Open failed before creating the server; the steps below still run.
  if (server_) {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    server_.reset();
  }
  engine_.reset();
  turn::taskstream::StreamManager().CancelAll();
  // Five minutes: a long backlog fed to a dropped socket takes more than one
  // under the sanitizers on a loaded two-core machine.
  EXPECT_TRUE(WaitFor([] { return turn::RunningTurns() == 0; }, std::chrono::minutes(5)))
      << turn::RunningTurns() << " turns still running";
  platform::agentkit::JoinAllTasks();
  for (auto it = at_close_.rbegin(); it != at_close_.rend(); ++it) (*it)();
  // Emptied so a reopened backend does not run old hooks again.
  at_close_.clear();
  tools::mcp::ClearCache();
  turn::SetRunnerFactories({});
  turn::ClearRunnerCache();
  agents::ResetRegistryForTest();
  eventlog::GlobalSessionHistoryManager().Clear();
  app_.Close();
}

}  // namespace vantrel::testing
