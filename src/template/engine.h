// The template engine: the stores of the templates folder and the material
// classifier, one process-wide instance, and the hook run after every pull.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "template/index.h"
#include "template/material.h"
#include "template/schema.h"
#include "template/store.h"

namespace vantrel::tmpl {

struct Engine {
  std::shared_ptr<SchemaStore> Schemas;
  std::shared_ptr<IndexStore> Index;
  std::shared_ptr<Logger> Log;
  // Replaced once at start-up, before any request, when a model can be built.
  std::shared_ptr<MaterialIngester> Material;
  std::shared_ptr<UserMappingStore> Users;
};

// Stores over <folder>/schemas, index.yaml, log.md and user_mappings.json,
// and a processor without a model. Touches no file.
std::shared_ptr<Engine> NewEngine(const std::string& folder);

void SetGlobalEngine(std::shared_ptr<Engine> engine);
// Empty until SetGlobalEngine.
std::shared_ptr<Engine> GlobalEngine();

// Run after a pulled schema is saved; its outcome is not looked at.
using SchemaPulledHook = std::function<void(const std::string& name, const Schema& schema)>;
void SetOnSchemaPulled(SchemaPulledHook hook);
// The hook, empty by default.
SchemaPulledHook OnSchemaPulled();

// Clears the engine and the hook.
void ResetGlobalsForTest();

}  // namespace vantrel::tmpl
