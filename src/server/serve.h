// Composition of the backend: the lifecycle with its services, the banner and
// the last clean-up, run until the backend is told to end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "lifecycle/lifecycle.h"
#include "server/engine/server.h"

namespace vantrel::wiki {
class Engine;
}  // namespace vantrel::wiki

namespace vantrel::server {

// 1: the API and health routes only (the desktop program); anything else:
// server mode with the browser pages.
inline constexpr int kAPIServiceMode = 1;
inline constexpr int kDefaultPort = 8215;

// A start refused because another program listens on the address.
inline constexpr ErrorKind kAddressInUse{"address in use"};

struct ServeOptions {
  // Runs once the listener is bound, before the services start and before
  // the Ready hook; not at all when the bind fails.
  std::function<void()> on_bound;
  // A pending restart ends Run instead of starting the executable again: the
  // caller (the desktop program) runs the backend anew in this process.
  bool restart_in_place = false;
};

struct AddrOverride {
  std::string host;  // replaces the configured host when not empty
  int port = 0;      // replaces the configured port when > 0
};

// "http": builds the engine, opens the listening socket and serves it.
class HTTPService : public lifecycle::Service {
 public:
  HTTPService(std::string host, int port, std::string log_level, int mode);
  ~HTTPService() override;
  std::string Name() const override { return "http"; }
  // Reads the configuration once and decides with that record: refuses
  // server mode (and any address beyond loopback) when its server section
  // could not be read, refuses an address beyond loopback without the login,
  // builds the engine and binds the listening socket. Connections wait until
  // Start. Start calls it when it has not run.
  Status Listen();
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  // "host:port" once started (the bound port when 0 was asked for).
  std::string Addr() const;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  std::string host_;
  int port_;
  std::string log_level_;
  int mode_;
  std::string addr_;
  std::unique_ptr<engine::Server> server_;
  bool serving_ = false;
};

// The backend in API-service mode with the address override.
Status RunServe(std::optional<AddrOverride> override, ServeOptions options = {});

// Hands the chat handlers the runners of every mode and of the registry's
// agents; Run calls it before the services start.
void InstallRunnerFactories();

// Makes the template engine over <app dir>/templates process-wide, with the
// model-backed material classifier when the model "default" can be built;
// Run calls it before the services start.
void InstallTemplateEngine();
// The wiki engine over <AppDir>/wikis, handed to the wiki routes.
std::shared_ptr<wiki::Engine> InstallWikiEngine();

// Pulls, on a task of its own, every template of the global engine whose
// stored target has a token; a pull already running is ended first. Run
// starts it after the engine and ends it (children included) when the life
// ends; StopTemplatePull cancels and waits.
void StartTemplatePull();
void StopTemplatePull();

// One life of the backend; returns after an orderly stop or a failed start.
// Before anything else it takes the application folder (one running backend
// per folder), then reads the configuration and binds the listener; only
// then do the database, the scheduler and the server start.
// Every value the last life set once (the shutdown function and its guard,
// a pending restart, cached runners, task streams, fetch's backend address)
// is reset first, so a second life in one process starts clean.
Status Run(int mode, std::optional<AddrOverride> override, ServeOptions options = {});

// The HTTP service Run would register for this configuration (host, port,
// override, mode), exposed for tests.
std::shared_ptr<HTTPService> NewHTTPService(int mode, const std::optional<AddrOverride>& override);

}  // namespace vantrel::server
