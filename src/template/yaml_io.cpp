/*
 * Moves values between YAML and the program: Load parses a text, the Read and Require functions
 * take typed settings from its nodes, and ToJSON and EmitJSON carry free-form values in each
 * direction. The word functions at the top decide which plain texts mean null, a bool or a number.
 * ToJSON uses them to pick a kind and EmitString to decide what needs quotes, so a spelling added
 * to one side has to hold for the other or texts change kind on a round trip. Wrong kinds come
 * back as errors that name the key and, where known, the line.
 */
#include "template/yaml_io.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

namespace vantrel::tmpl::yamlio {

namespace {

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Words such as yes and on are not in the list and stay text.
std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Accepts decimal digits with an optional sign, so 0x1F is no integer. A value beyond 64 bits
// gives nothing here, and ToJSON then tries it as a float.
std::optional<int64_t> intWord(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  // from_chars reads a minus but refuses a plus, so the plus is stepped over. Reading s[0] is fine
  // because at least one digit was found above.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// YAML 1.2 core floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// and the infinities and NaN, which JSON cannot hold and so stay text.
std::optional<double> floatWord(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the dot: .5 and 1. pass, a lone dot or sign
  // does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    // An e without digits after it makes the whole word text, so 1e is not read as 1.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise. The form was checked
  // above, so its wider syntax, such as hex or inf, does not get this far.
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  // A word like 1e999 has a valid form but overflows to infinity, so it stays text.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// yaml-cpp tags quoted and block scalars with "!" when they carry no tag of their own. This is the
// one trace left of the quotes, and it keeps "42" from becoming a number.
bool isPlain(const YAML::Node& node) { return node.Tag() != "!"; }

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "text " + node.Scalar();
    default:
      return "an unknown value";
  }
}

Error wrongKind(std::string_view key, const YAML::Node& node, std::string_view want) {
  // Marks count lines from zero, so one is added for the reader. Nodes that were not parsed from
  // text have no mark and get no line.
  std::string where = node.Mark().is_null() ? "" : fmt::format(" at line {}", node.Mark().line + 1);
  return Errorf("cannot read {} as {} for key {}{}", kindName(node), want, key, where);
}

}  // namespace

void EmitString(YAML::Emitter& out, const std::string& value) {
  // Quotes whatever would read back as something other than text: 123 goes out in double quotes
  // and returns as text. The infinity and NaN words are text to this reader but numbers to others,
  // so they are quoted too. Syntax characters are left to the emitter.
  bool ambiguous = value.empty() || isNullWord(value) || boolWord(value) || intWord(value) ||
                   floatWord(value) || value == ".inf" || value == "-.inf" || value == ".nan";
  if (ambiguous) {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

// Block style has no way to write a collection without items, so empty ones go out in flow style
// as [] and {}.
void EmitEmptySeq(YAML::Emitter& out) { out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq; }
void EmitEmptyMap(YAML::Emitter& out) { out << YAML::Flow << YAML::BeginMap << YAML::EndMap; }

void EmitJSON(YAML::Emitter& out, const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::null:
    case ojson::value_t::discarded:
      out << YAML::Null;
      break;
    case ojson::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      break;
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      // The JSON text of a number keeps its kind: 2.0 is written with its fraction and reads back
      // as a float, not as the integer 2.
      out << value.dump();
      break;
    case ojson::value_t::string:
      EmitString(out, value.get<std::string>());
      break;
    case ojson::value_t::array:
      if (value.empty()) {
        EmitEmptySeq(out);
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& item : value) EmitJSON(out, item);
      out << YAML::EndSeq;
      break;
    case ojson::value_t::object:
      if (value.empty()) {
        EmitEmptyMap(out);
        break;
      }
      out << YAML::BeginMap;
      for (const auto& [k, v] : value.items()) {
        out << YAML::Key;
        EmitString(out, k);
        out << YAML::Value;
        EmitJSON(out, v);
      }
      out << YAML::EndMap;
      break;
    case ojson::value_t::binary:
      // Binary data has no form here and is written as null.
      out << YAML::Null;
      break;
  }
}

ojson ToJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      // The quote check comes first so that quoted words stay text. Integers are tried before
      // floats because floatWord accepts 42 as well and would turn it into 42.0.
      if (!isPlain(node)) return s;
      if (isNullWord(s)) return nullptr;
      if (auto b = boolWord(s)) return *b;
      if (auto i = intWord(s)) return *i;
      if (auto f = floatWord(s)) return *f;
      return s;
    }
    case YAML::NodeType::Sequence: {
      ojson arr = ojson::array();
      for (const auto& item : node) arr.push_back(ToJSON(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      ojson obj = ojson::object();
      for (const auto& kv : node) {
        // JSON keys are text, so a key typed as 1 becomes "1", and a list or map used as a key is
        // replaced by its YAML text.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        obj[key] = ToJSON(kv.second);
      }
      return obj;
    }
  }
  return nullptr;
}

// Takes a scalar as typed, whatever it looks like, so an unquoted 123 or a date is valid text. A
// missing or null node clears out, so no earlier value survives.
Status ReadString(const YAML::Node& node, std::string_view key, std::string& out) {
  if (!node || node.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!node.IsScalar()) return Fail(wrongKind(key, node, "text"));
  out = node.Scalar();
  return Ok();
}

Status ReadInt(const YAML::Node& node, std::string_view key, int64_t& out) {
  if (!node || node.IsNull()) {
    out = 0;
    return Ok();
  }
  if (!node.IsScalar()) return Fail(wrongKind(key, node, "an integer"));
  // Quotes are not looked at here, so "3" is read as 3, unlike in ToJSON.
  auto v = intWord(node.Scalar());
  if (!v) return Fail(wrongKind(key, node, "an integer"));
  out = *v;
  return Ok();
}

Status ReadBool(const YAML::Node& node, std::string_view key, bool& out) {
  if (!node || node.IsNull()) {
    out = false;
    return Ok();
  }
  if (!node.IsScalar()) return Fail(wrongKind(key, node, "true or false"));
  auto v = boolWord(node.Scalar());
  if (!v) return Fail(wrongKind(key, node, "true or false"));
  out = *v;
  return Ok();
}

Status RequireMap(const YAML::Node& node, std::string_view key) {
  // Null passes, since a key with nothing after it stands for an empty map; callers must be ready
  // for a node that is not a map after Ok.
  if (!node || node.IsNull() || node.IsMap()) return Ok();
  return Fail(wrongKind(key, node, "a map"));
}

Status RequireSeq(const YAML::Node& node, std::string_view key) {
  if (!node || node.IsNull() || node.IsSequence()) return Ok();
  return Fail(wrongKind(key, node, "a list"));
}

namespace {

// Whether the quoted scalar opening at data[pos] has its closing quote.
bool quoteCloses(std::string_view data, size_t pos) {
  const char q = data[pos];
  for (size_t i = pos + 1; i < data.size(); ++i) {
    // A backslash escapes the next character in double quotes alone; in single quotes it is
    // ordinary text, so 'a\' closes at its second quote.
    if (q == '"' && data[i] == '\\') {
      ++i;
    } else if (data[i] == q) {
      if (q == '\'' && i + 1 < data.size() && data[i + 1] == '\'') {
        ++i;  // '' is a quote inside a single-quoted value
        continue;
      }
      return true;
    }
  }
  return false;
}

// yaml-cpp 0.7 takes the end of the text as the close of a quoted value that
// never closes, so the rest of the file would load as that value; the line
// such a value opens on, found from the marks of the quoted scalars.
std::optional<int> unclosedQuoteLine(const YAML::Node& node, std::string_view data,
                                     std::set<int>& seen) {
  const YAML::Mark m = node.Mark();
  if (node.IsScalar()) {
    // The position is checked against the text before it is used as an index.
    if (isPlain(node) || m.is_null() || m.pos < 0 || static_cast<size_t>(m.pos) >= data.size())
      return std::nullopt;
    // Block scalars are not plain either, but they do not start at a quote character, so a stray
    // quote inside them is not mistaken for an open value.
    const char c = data[static_cast<size_t>(m.pos)];
    if ((c == '"' || c == '\'') && !quoteCloses(data, static_cast<size_t>(m.pos)))
      return m.line + 1;
    return std::nullopt;
  }
  // An alias shares its anchor's node (and mark); each is walked once.
  if (!(node.IsMap() || node.IsSequence()) || !seen.insert(m.pos).second) return std::nullopt;
  for (const auto& item : node) {
    if (node.IsMap()) {
      // Keys can be quoted too and stand before their values, so they are checked first.
      if (auto l = unclosedQuoteLine(item.first, data, seen)) return l;
      if (auto l = unclosedQuoteLine(item.second, data, seen)) return l;
    } else if (auto l = unclosedQuoteLine(item, data, seen)) {
      return l;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<YAML::Node> Load(std::string_view data, std::string_view file) {
  const std::string where = file.empty() ? std::string() : fmt::format("{}: ", file);
  try {
    // The copy has the same bytes as data, so positions in the marks of its nodes can be used to
    // index data.
    YAML::Node root = YAML::Load(std::string(data));
    std::set<int> seen;
    if (auto line = unclosedQuoteLine(root, data, seen)) {
      return Fail(Errorf("yaml: {}line {}: quoted value is never closed", where, *line));
    }
    return root;
  } catch (const std::exception& e) {
    // Parser exceptions end here and become a Result, so callers have one way to handle errors.
    return Fail(Errorf("yaml: {}{}", where, e.what()));
  }
}

}  // namespace vantrel::tmpl::yamlio
