// The schemas of the templates, one YAML file per template, with a snapshot
// of the file each time a save changes its version.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "template/schema.h"

namespace vantrel::tmpl {

class SchemaStore {
 public:
  // Touches no file.
  explicit SchemaStore(std::string schemas_dir);

  const std::string& GetSchemasDir() const { return dir_; }

  // Stores the schema under its name; when the stored file parses and holds
  // another version, its bytes go to .history/<name>/v<old>_<stamp>.yaml
  // first. The record is stored as given.
  Status Save(const Context& ctx, const Schema& schema);
  Result<Schema> Load(const Context& ctx, const std::string& name);
  // Names of the stored schemas, ascending byte order.
  Result<std::vector<std::string>> List(const Context& ctx);
  // Removes <name>.yaml; snapshots and the relationship document stay.
  Status Delete(const Context& ctx, const std::string& name);
  // Makes the earliest snapshot of that version the current file.
  Status Rollback(const Context& ctx, const std::string& name, int64_t version);
  // The version of every snapshot, ascending.
  Result<std::vector<int64_t>> GetHistory(const Context& ctx, const std::string& name);

 private:
  std::string filePath(const std::string& name) const;
  std::string historyDir(const std::string& name) const;

  std::string dir_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<SchemaStore> NewSchemaStore(std::string schemas_dir);

}  // namespace vantrel::tmpl
