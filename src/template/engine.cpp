/*
 * Wires a templates folder into an Engine, hands out one mutex per template name, and keeps the
 * process-wide engine and pull hook in function-local statics behind a single shared mutex.
 */
#include "template/engine.h"

#include <filesystem>
#include <mutex>

namespace vantrel::tmpl {

namespace {

std::mutex& globalsMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Engine>& globalEngine() {
  static std::shared_ptr<Engine> engine;
  return engine;
}
SchemaPulledHook& pulledHook() {
  static SchemaPulledHook hook;
  return hook;
}

}  // namespace

// mu_ covers only the map lookup and is free again before the wait, so a thread blocked on crm
// does not hold up one asking for another name. The mutexes are not recursive: a holder must not
// ask for the same name again.
std::unique_lock<std::mutex> TemplateLocks::Lock(const std::string& name) {
  std::mutex* m;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

std::shared_ptr<Engine> NewEngine(const std::string& folder) {
  std::filesystem::path dir(folder);
  auto e = std::make_shared<Engine>();
  e->Schemas = NewSchemaStore((dir / "schemas").string());
  e->Index = NewIndexStore((dir / "index.yaml").string());
  e->Log = NewLogger((dir / "log.md").string());
  e->Material = NewMaterialProcessor(nullptr);
  e->Users = NewUserMappingStore((dir / "user_mappings.json").string());
  return e;
}

void SetGlobalEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(globalsMutex());
  globalEngine() = std::move(engine);
}

std::shared_ptr<Engine> GlobalEngine() {
  std::lock_guard lock(globalsMutex());
  return globalEngine();
}

void SetOnSchemaPulled(SchemaPulledHook hook) {
  std::lock_guard lock(globalsMutex());
  pulledHook() = std::move(hook);
}

// Returns a copy, so the caller runs the hook with the globals mutex free and the hook may itself
// call GlobalEngine.
SchemaPulledHook OnSchemaPulled() {
  std::lock_guard lock(globalsMutex());
  return pulledHook();
}

void ResetGlobalsForTest() {
  std::lock_guard lock(globalsMutex());
  globalEngine().reset();
  pulledHook() = nullptr;
}

}  // namespace vantrel::tmpl
