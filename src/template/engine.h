// The template engine: the stores of the templates folder and the material
// classifier, one process-wide instance, and the hook run after every pull.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "template/index.h"
#include "template/material.h"
#include "template/schema.h"
#include "template/store.h"

namespace vantrel::tmpl {

struct IngestResult;
struct LintReport;

// One mutex per template name, made on first use and kept.
class TemplateLocks {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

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

  // Classifies the material against the table and grows the table on the
  // platform by the names the model proposes, as far as the template allows.
  // Holds the template's lock throughout.
  Result<IngestResult> Ingest(const Context& ctx, const std::string& name,
                              const std::string& table, const tmpl::Material& material);
  // The governance check of the stored template.
  Result<LintReport> Lint(const Context& ctx, const std::string& name);

  // Serialises everything that reads a template's schema and then changes
  // it (here or on the platform): ingestion, the tools' changes, sync, edits.
  // Never taken by a pull itself, nor by OnSchemaPulled.
  std::unique_lock<std::mutex> LockTemplate(const std::string& name) {
    return Locks->Lock(name);
  }
  std::shared_ptr<TemplateLocks> Locks = std::make_shared<TemplateLocks>();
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
