// YAML reading and writing shared by the template files: typed readers that
// fail on a value of the wrong kind, and a writer that quotes every text a
// reader would take for something else.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::tmpl::yamlio {

// A text; quoted when a plain scalar would read back as null, a boolean or
// a number, or when it is empty.
void EmitString(YAML::Emitter& out, const std::string& value);
// Any JSON value as YAML (objects as maps, arrays as sequences).
void EmitJSON(YAML::Emitter& out, const ojson& value);
// An empty sequence or map in flow form.
void EmitEmptySeq(YAML::Emitter& out);
void EmitEmptyMap(YAML::Emitter& out);

// A YAML node as a JSON value: plain scalars resolve to null, booleans and
// numbers, everything else (dates included) stays text.
ojson ToJSON(const YAML::Node& node);

// Typed reads: null reads as the empty value; a value of the wrong kind fails
// with an error naming the key.
Status ReadString(const YAML::Node& node, std::string_view key, std::string& out);
Status ReadInt(const YAML::Node& node, std::string_view key, int64_t& out);
Status ReadBool(const YAML::Node& node, std::string_view key, bool& out);
// Node must be a map or null.
Status RequireMap(const YAML::Node& node, std::string_view key);
// Node must be a sequence or null.
Status RequireSeq(const YAML::Node& node, std::string_view key);

// Parses a document; yaml-cpp's exceptions become errors, as does a quoted
// value that is never closed. A non-empty file is named in the errors.
Result<YAML::Node> Load(std::string_view data, std::string_view file = {});

}  // namespace vantrel::tmpl::yamlio
