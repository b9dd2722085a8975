// The backend of a chat test: a temporary application folder, the fake
// OpenAI model, the configuration pointing at it, the agent registry and the
// runner factories, and the engine with the routes served on a free loopback
// port. Close() takes it all down in one order, so that no test leaves a
// turn, a socket or a process-wide cache behind for the next one (or for the
// leak check at exit).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "server/engine/engine.h"
#include "server/engine/server.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"

namespace vantrel::testing {

struct ChatBackendOptions {
  AppDirOptions app;
  // Edits the configuration before it is saved; its model list already
  // holds the "default" entry served by the fake model.
  std::function<void(config::Config&)> configure;
  // Routes beyond the session routes (handler::RegisterRoutes), e.g.
  // handler::RegisterConfigRoutes.
  std::vector<std::function<void(server::engine::Engine&)>> routes;
};

class ChatBackend {
 public:
  ChatBackend() = default;
  ChatBackend(const ChatBackend&) = delete;
  ChatBackend& operator=(const ChatBackend&) = delete;
  ~ChatBackend() { Close(); }

  // The folder <tmp>/vantrel-<name>-XXXXXX, the configuration saved, the
  // registry fresh, the runner factories installed, the server listening.
  Status Open(const std::string& name, ChatBackendOptions opts = {});

  // Runs at Close() once every turn and task has ended, before the
  // process-wide services are reset and the folder goes; the last added
  // runs first. For what a test started beside the backend (a service, an
  // endpoint override).
  void AtClose(std::function<void()> fn);

  // In this order:
  //  1. the server stops: its shutdown hook closes every WebSocket (which
  //     cancels their turns), then its io threads are joined;
  //  2. the detached turns' streams are cancelled and dropped;
  //  3. every running turn has ended (saving what it had) — a turn still
  //     running after five minutes fails the test;
  //  4. the agent tasks are joined;
  //  5. the AtClose hooks;
  //  6. the process-wide services are reset: MCP clients, runner factories
  //     and cache, agent registry, history recorders;
  //  7. the application folder: database closed, environment back, removed.
  // Safe to call twice; the destructor calls it.
  void Close();

  FakeOpenAIServer& Model() { return model_; }
  server::engine::Engine& Engine() { return *engine_; }
  server::engine::Server& Server() { return *server_; }
  int Port() const;
  const std::string& AppPath() const { return app_.Path(); }

 private:
  FakeOpenAIServer model_;
  TempAppDir app_;
  std::shared_ptr<server::engine::Engine> engine_;
  std::unique_ptr<server::engine::Server> server_;
  std::vector<std::function<void()>> at_close_;
  bool open_ = false;
};

}  // namespace vantrel::testing
