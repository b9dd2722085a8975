// The configuration rows: one row of the config table per section, holding
// the section's JSON document. The configuration package encodes and
// decodes the documents; this layer stores the texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/db.h"

namespace vantrel::storage {

// Upserts one section's JSON text and refreshes its updated_at.
Status SaveConfigSection(DB* db, std::string_view section, std::string_view data);
// Writes every (section, JSON text) pair in one transaction: all or none.
Status SaveConfig(DB* db, const std::vector<std::pair<std::string, std::string>>& sections);

// One section's JSON text; an error of kind kNoRows when the row is missing.
Result<std::string> LoadConfigSection(DB* db, std::string_view section);
// Every stored section (name -> JSON text) read in one snapshot; an error of
// kind kNoRows when the table is empty.
Result<std::map<std::string, std::string>> LoadConfig(DB* db);

}  // namespace vantrel::storage
