// The one JSON writer of the program. Output matches what peers and stored
// files expect: keys in the order they were added (ordered_json), "<", ">",
// "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029,
// invalid UTF-8 replaced by U+FFFD, no trailing newline.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Compact form.
std::string ToJSON(const ojson& value);
std::string ToJSON(const json& value);
// Indented form: each element on its own line, `indent` spaces per level.
std::string ToJSONIndent(const ojson& value, int indent = 2);
std::string ToJSONIndent(const json& value, int indent = 2);

// Parses text; the error names the position ("invalid JSON: ...").
Result<json> ParseJSON(std::string_view text);
Result<ojson> ParseOrderedJSON(std::string_view text);

// Helpers for writing records field by field.
namespace jsonw {

// Writes key unless the value is empty in Go's sense (omitempty): "", 0,
// false, empty list/map, absent optional.
template <class T>
void PutOmitEmpty(ojson& obj, const char* key, const T& value);

inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
template <class T>
  requires std::is_arithmetic_v<T>
bool IsEmptyValue(T v) {
  return v == T{};
}
template <class T>
bool IsEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool IsEmptyValue(const std::map<K, V>& v) {
  return v.empty();
}
template <class T>
bool IsEmptyValue(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool IsEmptyValue(const ojson& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}
inline bool IsEmptyValue(const json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

template <class T>
void PutOmitEmpty(ojson& obj, const char* key, const T& value) {
  if (!IsEmptyValue(value)) obj[key] = value;
}

// A list written as `null` when absent or empty-and-nil: Go writes a nil
// slice as null. Callers pass nullopt for "nil".
template <class T>
void PutList(ojson& obj, const char* key, const std::optional<std::vector<T>>& list) {
  if (list) {
    obj[key] = *list;
  } else {
    obj[key] = nullptr;
  }
}

}  // namespace jsonw
}  // namespace vantrel
