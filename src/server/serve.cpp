#include "server/serve.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "agents/common/builder.h"
#include "agents/registry.h"
#include "channels/channels.h"
#include "channels/discord/discord.h"
#include "channels/qq/qq.h"
#include "channels/weixin/weixin.h"
#include "common/appdir.h"
#include "config/config.h"
#include "eventlog/session_files.h"
#include "lifecycle/instance_lock.h"
#include "lifecycle/services.h"
#include "log/log.h"
#include "platform/process/confine.h"
#include "runner/runner.h"
#include "server/api/access.h"
#include "server/api/auth.h"
#include "server/cleanup.h"
#include "server/handler/files.h"
#include "server/handler/templates.h"
#include "server/handler/wechat_qr.h"
#include "server/handler/wikis.h"
#include "server/handler/ws.h"
#include "server/router.h"
#include "template/connector.h"
#include "template/engine.h"
#include "tools/fetch/fetch.h"
#include "turn/chat.h"
#include "turn/scheduled.h"
#include "turn/taskstream/taskstream.h"
#include "version/version.h"
#include "wiki/engine.h"

namespace vantrel::server {

HTTPService::HTTPService(std::string host, int port, std::string log_level, int mode)
    : host_(std::move(host)), port_(port), log_level_(std::move(log_level)), mode_(mode) {}

HTTPService::~HTTPService() = default;

std::string HTTPService::Addr() const { return addr_; }

Status HTTPService::Listen() {
  if (server_) return Ok();
  engine::SetReleaseMode(log_level_ != "debug");
  int port = port_ <= 0 ? kDefaultPort : port_;
  bool server_mode = mode_ != kAPIServiceMode;
  bool loopback = api::IsLoopbackHost(host_);

  // One record decides the login and whether this address may be used.
  config::Config cfg = config::Get();
  if (cfg.IsUnread("server")) {
    // Its login settings are unknown: never serve the browser pages or the
    // network without them.
    if (server_mode || !loopback) {
      return vantrel::Fail(
          "refusing to start: the server section of the configuration could not be read, so "
          "the login settings are unknown");
    }
    log::Warnf(
        "[http] the server section of the configuration could not be read; serving "
        "the API on {} without login",
        host_);
  }

  api::AccessOptions access;
  access.port = port;
  access.host = host_;
  access.server_mode = server_mode;
  auto e = mode_ == kAPIServiceMode ? InitAPI(access, cfg) : Init(access, cfg);
  if (!e) return FailWrap("init router", e.error());

  // Reachable from the network only behind the login.
  if (!loopback) {
    auto login = api::AuthEnabledIn(cfg.Server.Auth);
    if (!login || !*login) {
      return vantrel::Fail(fmt::format(
          "refusing to listen on {}:{} while login is disabled: enable [server.auth] or listen "
          "on 127.0.0.1",
          host_, port));
    }
  }

  engine::ServerOptions opts;
  opts.body_limit = api::kMaxBodyBytes;
  // Every descriptor the system allows, and a connection cap that leaves
  // room in them for files, the database and children.
  uint64_t fds = engine::RaiseDescriptorLimit();
  opts.max_connections = engine::ConnectionCapFor(fds);
  auto server = std::make_unique<engine::Server>(*e, opts);
  TRY(server->Listen(host_, port));
  addr_ = fmt::format("{}:{}", host_, port);
  server_ = std::move(server);
  return Ok();
}

Status HTTPService::Start(const Context&) {
  TRY(Listen());
  if (serving_) return Ok();
  // The agents' fetch tool must never reach this API: tell it the real address.
  tools::fetch::SetBackendAddress(host_, server_->Port());
  // At shutdown every socket hears 1001 and every running turn is cancelled.
  server_->RegisterOnShutdown(handler::CloseAllWebSockets);
  server_->Serve();
  serving_ = true;
  log::Printf("[http] 服务运行在 [{}]", addr_);
  return Ok();
}

Status HTTPService::Stop(const Context& ctx) {
  if (!server_) return Ok();
  if (!serving_) {
    // Bound but never served: closing the socket is all there is.
    server_.reset();
    return Ok();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  log::Printf("[http] 正在关闭 HTTP 服务...");
  auto st = server_->Shutdown(deadline);
  server_.reset();
  serving_ = false;
  if (!st) return FailWrap("http shutdown error", st.error());
  log::Printf("[http] HTTP 服务已关闭");
  return Ok();
}

std::shared_ptr<HTTPService> NewHTTPService(int mode, const std::optional<AddrOverride>& override) {
  config::Config cfg = config::Get();
  // Loopback unless the configuration names another host (which then needs
  // the login, see HTTPService::Start).
  std::string host = cfg.Server.Host.empty() ? "127.0.0.1" : cfg.Server.Host;
  int port = static_cast<int>(cfg.Server.Port);
  if (override) {
    if (!override->host.empty()) host = override->host;
    if (override->port > 0) port = override->port;
  }
  return std::make_shared<HTTPService>(host, port, cfg.Server.LogLevel, mode);
}

void InstallRunnerFactories() {
  turn::RunnerFactories f;
  f.Team = runner::CreateTeamRunner;
  f.Deep = runner::CreateDeepAgentsRunner;
  f.Custom = runner::CreateCustomRunner;
  f.Loop = runner::CreateLoopAgentRunner;
  f.Agent = [](const Context& ctx, const std::string& name) -> Result<turn::RunnerPtr> {
    auto info = agents::GetAgentByName(name);
    if (!info || !info->Creator) return vantrel::Fail(fmt::format("agent not found: {}", name));
    auto agent = info->Creator(ctx);
    if (!agent) return vantrel::Fail(fmt::format("agent not found: {}", name));
    return runner::CreateAgentRunner(std::move(agent));
  };
  turn::SetRunnerFactories(std::move(f));
  // Runners built before the factories were installed must not be reused.
  turn::ClearRunnerCache();
}

namespace {

// The start-up pull of the templates bound to a platform. One per life: the
// end of a life cancels it (ending its lark-cli or ntn child) and waits for
// it, so a restart in place never has two pulling side by side.
class TemplatePullTask {
 public:
  void Start(std::shared_ptr<tmpl::Engine> engine) {
    Stop();
    if (!engine) return;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
    thread_ = std::jthread([ctx = ctx, engine = std::move(engine)] {
      try {
        tmpl::PullBoundTemplates(ctx, *engine);
      } catch (const std::exception& e) {
        log::Printf("[template] auto-pull stopped: {}", e.what());
      }
    });
  }
  // Cancels the pass; returns at once.
  void Cancel() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }
  void Stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
      cancel_ = nullptr;
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex mu_;
  CancelFunc cancel_;
  std::jthread thread_;
};

TemplatePullTask& templatePull() {
  static TemplatePullTask task;
  return task;
}

}  // namespace

void StartTemplatePull() { templatePull().Start(tmpl::GlobalEngine()); }
void StopTemplatePull() { templatePull().Stop(); }

void InstallTemplateEngine() {
  auto engine = tmpl::NewEngine(AppDir() + "/templates");
  // Built once: a later change of the model configuration does not reach it.
  if (auto model = agents::common::NewChatModel()) {
    engine->Material = tmpl::NewMaterialProcessor(tmpl::NewLLMAdapter(*model));
  } else {
    log::Printf("[template] no chat model for material classification: {}", model.error());
  }
  tmpl::SetGlobalEngine(engine);
  handler::InitTemplateEngine(std::move(engine));
}

std::shared_ptr<wiki::Engine> InstallWikiEngine() {
  auto engine = wiki::NewEngine(wiki::NewStore(AppDir() + "/wikis"));
  handler::InitWikiEngine(engine);
  return engine;
}

void SyncWikiStats(const Context& ctx, wiki::Engine& engine) {
  auto list = engine.Configs->List(ctx);
  if (!list) {
    log::Printf("[wiki] failed to list wikis for startup sync: {}", list.error());
    return;
  }
  for (const auto& entry : *list) {
    if (ctx.Done()) return;
    log::Printf("[wiki] auto-syncing stats for '{}'...", entry.Name);
    if (auto st = engine.SyncWiki(ctx, entry.Name); !st) {
      log::Printf("[wiki] auto-sync '{}' failed: {}", entry.Name, st.error());
    }
  }
}

Status Run(int mode, std::optional<AddrOverride> override, ServeOptions options) {
  // The folder first: a second backend on it must not open the database or
  // start the scheduler (which would reset the first one's running tasks).
  std::string dir = AppDir();
  bool held = lifecycle::HoldsAppDir(dir);
  if (auto st = lifecycle::LockAppDir(dir); !st) return FailWrap("application error", st.error());
  struct UnlockAtEnd {
    bool held;
    ~UnlockAtEnd() {
      if (!held) lifecycle::UnlockAppDir();
    }
  } unlock{held};
  if (auto st = config::Init(); !st) return FailWrap("初始化配置失败", st.error());
  // The folder is ours alone now: what writes cut short by a crash left
  // behind can go before any session is used.
  if (auto swept = eventlog::SweepSessionsDir(SessionsDir()); !swept) {
    log::Printf("[server] sweeping the sessions folder failed: {}", swept.error());
  } else if (swept->temp_files > 0 || swept->empty_folders > 0 || swept->cut_turns > 0) {
    log::Printf(
        "[server] removed {} unfinished temporary files and {} empty session folders; {} cut "
        "turns marked \"error\"",
        swept->temp_files, swept->empty_folders, swept->cut_turns);
  }

  // Whether what the user does not approve can reach outside the workspace.
  log::Printf("[server] {}", platform::process::ConfinementStatusLine());

  // What an earlier life in this process left set.
  lifecycle::ResetRequests();
  turn::taskstream::StreamManager().CancelAll();
  tools::fetch::ResetBackendAddress();
  InstallRunnerFactories();
  InstallTemplateEngine();
  StartTemplatePull();
  struct StopPullAtEnd {
    ~StopPullAtEnd() { StopTemplatePull(); }
  } stop_pull;
  // The statistics pass runs beside the start-up and ends with this run.
  auto [stats_ctx, stop_stats] = WithCancel(Context::Background());
  std::jthread wiki_stats(
      [engine = InstallWikiEngine(), ctx = stats_ctx] { SyncWikiStats(ctx, *engine); });
  struct StopStats {
    CancelFunc cancel;
    ~StopStats() { cancel(); }
  } stop_stats_at_end{stop_stats};
  // The share links are back before the first request can ask for one.
  handler::InitFileStores();
  auto app = std::make_shared<lifecycle::Application>();
  // The function holds the application, so a late request never reaches a
  // destroyed one.
  lifecycle::SetShutdownFunc([app] { app->Shutdown(); });

  // The listener is bound before any service starts, so a taken address
  // ends the start before the database or the scheduler are touched.
  auto http = NewHTTPService(mode, override);
  if (auto st = http->Listen(); !st) {
    Error cause = st.error();
    if (cause.Message().find("Address already in use") != std::string::npos) {
      cause = std::move(cause).WithKind(kAddressInUse);
    }
    return FailWrap(
        "application error",
        Error::Wrap("start failed", Error::Wrap("service http start failed", std::move(cause))));
  }
  // Its cleanup task starts once the start can no longer fail on the port.
  handler::InitWechatQR();
  if (options.on_bound) options.on_bound();
  app->RegisterService(lifecycle::NewDBService(AppDir()));
  // Also while memory is off: a save may switch it on, and the stop then
  // waits for its work.
  app->RegisterService(lifecycle::NewMemoryService(app->Config().WorkspaceDir, app->Config(), [] {
    return agents::common::NewChatModelForAgent("");
  }));
  if (app->Config().SchedulerEnabled) {
    app->RegisterService(lifecycle::NewSchedulerService(
        SchedulerDir(), runner::CreateBackgroundTaskRunner, turn::RunScheduledTurn));
  }
  app->RegisterService(http);
  // Last, so the channels stop first; a channel that fails to start is
  // logged and left stopped.
  channels::discord::Register();
  channels::qq::Register();
  channels::weixin::Register();
  channels::weixin::SetBroadcastFunc(handler::BroadcastToAll);
  auto channel_service = channels::Setup(config::Get().Channels.List());
  if (!channel_service)
    return FailWrap("application error", Error::Wrap("setup channels", channel_service.error()));
  if (*channel_service) app->RegisterService(*channel_service);

  // Printed whether or not the memory service could build its model.
  bool memory = app->Config().MemoryEnabled;
  app->OnReady([http, mode, memory](const Context&) -> Status {
    std::string v = version::Get().String();
    if (mode == kAPIServiceMode) {
      std::printf("欢迎来到Molvane - API 服务模式: %s\n", v.c_str());
      std::printf("当前服务运行在 [%s]\n", http->Addr().c_str());
      // This mode serves no pages (/ is 404): say where the UI is.
      std::printf("界面: 运行桌面程序 vantrel-desktop，或以 --server 启动后在浏览器中打开页面\n");
    } else {
      std::printf("欢迎来到Molvane - 服务端模式: %s\n", v.c_str());
      std::printf("当前服务运行在 [%s]\n", http->Addr().c_str());
      std::printf("前端页面地址: http://%s\n", http->Addr().c_str());
    }
    if (memory) std::printf("全局长期记忆已启用\n");
    std::fflush(stdout);
    return Ok();
  });
  // A pull in flight must not hold up the stop.
  app->OnPreStop([](const Context&) -> Status {
    templatePull().Cancel();
    return Ok();
  });
  bool in_place = options.restart_in_place;
  app->OnCleanup([in_place](const Context&) -> Status {
    handler::ShutdownWechatQR();
    RunProcessCleanup();
    // Everything has stopped: the successor of a restart takes the folder.
    if (lifecycle::RestartPending()) lifecycle::UnlockAppDir();
    if (in_place) {
      // The caller runs the next life itself.
    } else if (auto st = lifecycle::ExecutePendingRestart(); !st) {
      log::Printf("[server] restart failed: {}", st.error());
    }
    std::printf("服务安全退出\n");
    std::fflush(stdout);
    return Ok();
  });

  auto st = app->Run(Context::Background());
  if (!st) return FailWrap("application error", st.error());
  return Ok();
}

Status RunServe(std::optional<AddrOverride> override, ServeOptions options) {
  return Run(kAPIServiceMode, override, std::move(options));
}

}  // namespace vantrel::server
