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

  // Changes on the template's platform, addressed through the stored schema
  // (its target, the tables' ids); the stored copy changes only when the
  // caller pulls afterwards.
  Status CreateFieldRemote(const Context& ctx, const std::string& name, const std::string& table,
                           const FieldDef& field);
  // No check that the name is new there; the new table's id is not returned.
  Status CreateTableRemote(const Context& ctx, const std::string& name, const std::string& table);
  Status DeleteFieldRemote(const Context& ctx, const std::string& name, const std::string& table,
                           const std::string& field);
  Status DeleteTableRemote(const Context& ctx, const std::string& name, const std::string& table);
  // PullSchema with the stored target; the pulled schema is saved.
  Result<Schema> PullSchemaRemote(const Context& ctx, const std::string& name);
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
