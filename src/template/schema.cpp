/*
 * Converts a schema between its struct, YAML text and JSON, and checks names. Marshal writes YAML
 * and SchemaUnmarshal reads it back, while SchemaToJSON and the SchemaFromJSON functions do the
 * same for JSON. Each direction has its own set of small helpers, and the key names are spelled
 * out in all four, so a new key has to be added to each of them to survive a round trip. Readers
 * fill a default-built struct, and a section that is absent leaves its defaults in place. A value
 * of the wrong kind ends the read with an error instead of a partly filled schema.
 */
#include "template/schema.h"

#include <yaml-cpp/yaml.h>

#include "common/text.h"
#include "template/yaml_io.h"

namespace vantrel::tmpl {

namespace {

using yamlio::EmitString;

// Null and {} count as the same thing, so neither is written out and a field with an empty
// property reads back with its default.
bool propertyEmpty(const ojson& p) { return p.is_null() || (p.is_object() && p.empty()); }

// ---- YAML writing ----

void keyString(YAML::Emitter& out, const char* key, const std::string& v) {
  // String values go through EmitString, as do the keys of the sync rules, so that one place
  // decides how text is written.
  out << YAML::Key << key << YAML::Value;
  EmitString(out, v);
}
// For optional values: an empty one drops the key as well, whereas keyString keeps the key with an
// empty value.
void keyStringOmit(YAML::Emitter& out, const char* key, const std::string& v) {
  if (!v.empty()) keyString(out, key, v);
}
// int64_t is long on some platforms and long long on others; the cast picks the same emitter
// overload on both.
void keyInt(YAML::Emitter& out, const char* key, int64_t v) {
  out << YAML::Key << key << YAML::Value << static_cast<long long>(v);
}
// The word is spelled out here instead of passing a bool, so the emitter's own bool format
// settings play no part.
void keyBool(YAML::Emitter& out, const char* key, bool v) {
  out << YAML::Key << key << YAML::Value << (v ? "true" : "false");
}

// Writes the keys in the same order, and leaves out the same optional ones, as FieldToJSON; change
// the two together.
void emitField(YAML::Emitter& out, const FieldDef& f) {
  out << YAML::BeginMap;
  keyString(out, "name", f.Name);
  keyString(out, "type", f.Type);
  keyBool(out, "required", f.Required);
  keyString(out, "description", f.Description);
  keyStringOmit(out, "platform_field_id", f.PlatformFieldID);
  // Written only when true; a missing key stands for false.
  if (f.AutoCreated) keyBool(out, "auto_created", true);
  if (!f.Options.empty()) {
    out << YAML::Key << "options" << YAML::Value << YAML::BeginSeq;
    for (const auto& o : f.Options) {
      out << YAML::BeginMap;
      // An option may have no id yet, but its name is written even when empty.
      keyStringOmit(out, "id", o.ID);
      keyString(out, "name", o.Name);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  // The presence of this map is itself information: table_id and field_id are written even when
  // empty, so a source that is set but blank is still set after reading.
  if (f.OptionSource) {
    out << YAML::Key << "option_source" << YAML::Value << YAML::BeginMap;
    keyString(out, "table_id", f.OptionSource->TableID);
    keyString(out, "field_id", f.OptionSource->FieldID);
    keyStringOmit(out, "table", f.OptionSource->Table);
    keyStringOmit(out, "field", f.OptionSource->Field);
    out << YAML::EndMap;
  }
  keyStringOmit(out, "link_table", f.LinkTable);
  if (!propertyEmpty(f.Property)) {
    out << YAML::Key << "property" << YAML::Value;
    // The property is free-form JSON, so it is written through the shared JSON emitter and not key
    // by key.
    yamlio::EmitJSON(out, f.Property);
  }
  out << YAML::EndMap;
}

// The key is written even for an empty list, with an explicit empty sequence. Callers that want
// the key gone test for empty first, as is done for options and relationships. `each` must emit
// exactly one node per item, or the sequence goes out of step.
template <class T, class F>
void emitList(YAML::Emitter& out, const char* key, const std::vector<T>& items, F each) {
  out << YAML::Key << key << YAML::Value;
  if (items.empty()) {
    yamlio::EmitEmptySeq(out);
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& item : items) each(item);
  out << YAML::EndSeq;
}

// ---- YAML reading ----

using yamlio::ReadBool;
using yamlio::ReadInt;
using yamlio::ReadString;
using yamlio::RequireMap;
using yamlio::RequireSeq;

// Reads a list of records with `each`; null or missing is an empty list.
template <class T, class F>
Status readList(const YAML::Node& node, std::string_view key, std::vector<T>& out, F each) {
  // Cleared first so that the list is replaced and not appended to, and is left empty when the
  // node is refused.
  out.clear();
  TRY(RequireSeq(node, key));
  // The test for an undefined node comes first, since yaml-cpp throws when asked for the type of a
  // node that a const lookup did not find.
  if (!node || node.IsNull()) return Ok();
  for (const auto& item : node) {
    T v;
    TRY(RequireMap(item, key));
    // An item that passes RequireMap without being a map is still pushed as a default-built
    // record, so later items keep their positions.
    if (item.IsMap()) TRY(each(item, v));
    out.push_back(std::move(v));
  }
  return Ok();
}

// Indexing a const node never adds the key; a missing one gives an undefined node, which
// ReadString receives as it is.
Status readOption(const YAML::Node& n, FieldOption& o) {
  TRY(ReadString(n["id"], "id", o.ID));
  TRY(ReadString(n["name"], "name", o.Name));
  return Ok();
}

// Reads one item of a table's "fields" list. Any failure returns at once, and since readList
// pushes an item only after `each` succeeds, a half-read field never reaches the list.
Status readField(const YAML::Node& n, FieldDef& f) {
  TRY(ReadString(n["name"], "name", f.Name));
  TRY(ReadString(n["type"], "type", f.Type));
  TRY(ReadBool(n["required"], "required", f.Required));
  TRY(ReadString(n["description"], "description", f.Description));
  TRY(ReadString(n["platform_field_id"], "platform_field_id", f.PlatformFieldID));
  TRY(ReadBool(n["auto_created"], "auto_created", f.AutoCreated));
  TRY(readList(n["options"], "options", f.Options, readOption));
  YAML::Node src = n["option_source"];
  TRY(RequireMap(src, "option_source"));
  // Existence is tested before IsMap for the reason given in readList. Without a map OptionSource
  // stays unset, which is different from a source with blank ids.
  if (src && src.IsMap()) {
    OptionSourceDef d;
    TRY(ReadString(src["table_id"], "table_id", d.TableID));
    TRY(ReadString(src["field_id"], "field_id", d.FieldID));
    TRY(ReadString(src["table"], "table", d.Table));
    TRY(ReadString(src["field"], "field", d.Field));
    // Assigned only after all four texts were read.
    f.OptionSource = d;
  }
  TRY(ReadString(n["link_table"], "link_table", f.LinkTable));
  YAML::Node prop = n["property"];
  TRY(RequireMap(prop, "property"));
  // Kept as ordered JSON, the form that emitField and FieldToJSON write from.
  if (prop && prop.IsMap()) f.Property = yamlio::ToJSON(prop);
  return Ok();
}

// Tables nest two levels deeper: readList calls this for each table, which calls readList with
// readField, which reads its options the same way.
Status readTable(const YAML::Node& n, TableDef& t) {
  TRY(ReadString(n["name"], "name", t.Name));
  TRY(ReadString(n["table_id"], "table_id", t.TableID));
  TRY(readList(n["fields"], "fields", t.Fields, readField));
  return Ok();
}

// An empty to_field is left out by the writer, so a relation without that key is normal input.
Status readRelation(const YAML::Node& n, TableRelation& r) {
  TRY(ReadString(n["from_table"], "from_table", r.FromTable));
  TRY(ReadString(n["from_field"], "from_field", r.FromField));
  TRY(ReadString(n["to_table"], "to_table", r.ToTable));
  TRY(ReadString(n["to_field"], "to_field", r.ToField));
  TRY(ReadString(n["type"], "type", r.Type));
  return Ok();
}

// An action is a map holding just a type, not a bare text, hence the inner record reader.
Status readRule(const YAML::Node& n, MaterialRule& r) {
  TRY(ReadString(n["match"], "match", r.Match));
  TRY(readList(n["actions"], "actions", r.Actions, [](const YAML::Node& a, MaterialAction& act) {
    return ReadString(a["type"], "type", act.Type);
  }));
  TRY(ReadString(n["fallback_field"], "fallback_field", r.FallbackField));
  return Ok();
}

// Fills s in place and looks only at the keys named here; any other key in the map is ignored and
// will be missing when the schema is written again.
Status readSchema(const YAML::Node& root, Schema& s) {
  TRY(ReadString(root["name"], "name", s.Name));
  TRY(ReadInt(root["version"], "version", s.Version));
  TRY(ReadString(root["description"], "description", s.Description));
  TRY(ReadString(root["created"], "created", s.Created));
  TRY(ReadString(root["updated"], "updated", s.Updated));
  YAML::Node target = root["target"];
  TRY(RequireMap(target, "target"));
  // When a section is absent, its members keep the values that the default-built Schema gave them.
  // The same holds for auto_extend, governance and sync below.
  if (target && target.IsMap()) {
    TRY(ReadString(target["platform"], "platform", s.Target.Platform));
    TRY(ReadString(target["app_token"], "app_token", s.Target.AppToken));
  }
  TRY(readList(root["tables"], "tables", s.Tables, readTable));
  TRY(readList(root["relationships"], "relationships", s.Relationships, readRelation));
  YAML::Node ae = root["auto_extend"];
  TRY(RequireMap(ae, "auto_extend"));
  // The limits and switches are read one by one, so a map holding only "enabled" leaves the other
  // two at their defaults.
  if (ae && ae.IsMap()) {
    TRY(ReadBool(ae["enabled"], "enabled", s.AutoExtend.Enabled));
    TRY(ReadInt(ae["max_auto_fields"], "max_auto_fields", s.AutoExtend.MaxAutoFields));
    TRY(ReadBool(ae["require_confirmation"], "require_confirmation",
                 s.AutoExtend.RequireConfirmation));
  }
  TRY(readList(root["material_rules"], "material_rules", s.MaterialRules, readRule));
  YAML::Node gov = root["governance"];
  TRY(RequireMap(gov, "governance"));
  if (gov && gov.IsMap()) {
    TRY(ReadString(gov["lint_interval"], "lint_interval", s.Governance.LintInterval));
    TRY(ReadInt(gov["max_instances"], "max_instances", s.Governance.MaxInstances));
    TRY(ReadString(gov["archive_after"], "archive_after", s.Governance.ArchiveAfter));
    TRY(ReadBool(gov["required_fields_check"], "required_fields_check",
                 s.Governance.RequiredFieldsCheck));
  }
  YAML::Node sync = root["sync"];
  TRY(RequireMap(sync, "sync"));
  if (sync && sync.IsMap()) {
    TRY(ReadString(sync["strategy"], "strategy", s.Sync.Strategy));
    TRY(ReadString(sync["drift_check"], "drift_check", s.Sync.DriftCheck));
    TRY(ReadString(sync["on_conflict"], "on_conflict", s.Sync.OnConflict));
    YAML::Node rules = sync["rules"];
    TRY(RequireMap(rules, "rules"));
    if (rules && rules.IsMap()) {
      // The rules have free keys, so they are walked instead of looked up. A bad key is reported
      // under "rules", a bad value under its own key, and a repeated key keeps the last value.
      for (const auto& kv : rules) {
        std::string k, v;
        TRY(ReadString(kv.first, "rules", k));
        TRY(ReadString(kv.second, k, v));
        s.Sync.Rules[k] = v;
      }
    }
  }
  return Ok();
}

// ---- JSON reading ----

Error jsonKind(std::string_view key, std::string_view want) {
  return Errorf("cannot read the value of {} as {}", key, want);
}

// Absent and null both leave out untouched, so the caller's default stands. There is no
// conversion: a number under a text key is an error.
template <class J>
Status jString(const J& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(jsonKind(key, "text"));
  out = it->template get<std::string>();
  return Ok();
}

template <class J>
Status jInt(const J& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    out = it->template get<int64_t>();
    return Ok();
  }
  if (it->is_number_unsigned() && it->template get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->template get<uint64_t>());
    return Ok();
  }
  return Fail(jsonKind(key, "an integer"));
}

// Only true and false are taken; 1 or "true" fails.
template <class J>
Status jBool(const J& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(jsonKind(key, "true or false"));
  out = it->template get<bool>();
  return Ok();
}

// The object under key, or nullptr when absent or null.
template <class J>
Result<const J*> jObject(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const J*>(nullptr);
  if (!it->is_object()) return Fail(jsonKind(key, "an object"));
  // Points into obj, so it is valid only while obj is alive and unchanged.
  return &*it;
}

// Counterpart of readList, but it appends without clearing, which relies on callers passing a
// fresh struct. A null item becomes a default record: [null, {"name":"A"}] gives two entries, the
// second named A. Any other item that is not an object is refused.
template <class J, class T, class F>
Status jList(const J& obj, const char* key, std::vector<T>& out, F each) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(jsonKind(key, "a list"));
  for (const auto& item : *it) {
    T v;
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(jsonKind(key, "a list of objects"));
      TRY(each(item, v));
    }
    out.push_back(std::move(v));
  }
  return Ok();
}

// A template so that plain and ordered JSON share one reader; src and prop below are pointers into
// the same kind of value.
template <class J>
Status jField(const J& o, FieldDef& f) {
  TRY(jString(o, "name", f.Name));
  TRY(jString(o, "type", f.Type));
  TRY(jBool(o, "required", f.Required));
  TRY(jString(o, "description", f.Description));
  TRY(jString(o, "platform_field_id", f.PlatformFieldID));
  TRY(jBool(o, "auto_created", f.AutoCreated));
  TRY(jList(o, "options", f.Options, [](const auto& x, FieldOption& opt) -> Status {
    TRY(jString(x, "id", opt.ID));
    return jString(x, "name", opt.Name);
  }));
  ASSIGN_OR_RETURN(const J* src, jObject(o, "option_source"));
  if (src) {
    OptionSourceDef d;
    TRY(jString(*src, "table_id", d.TableID));
    TRY(jString(*src, "field_id", d.FieldID));
    TRY(jString(*src, "table", d.Table));
    TRY(jString(*src, "field", d.Field));
    f.OptionSource = d;
  }
  TRY(jString(o, "link_table", f.LinkTable));
  ASSIGN_OR_RETURN(const J* prop, jObject(o, "property"));
  // Dumping and parsing again turns either JSON kind into the ordered one. Key order survives only
  // from ordered input, since plain json has already sorted its keys.
  if (prop) f.Property = ojson::parse(prop->dump());
  return Ok();
}

template <class J>
Status jSchema(const J& o, Schema& s) {
  // This check is needed because find on an array or a text simply finds nothing, so such input
  // would otherwise pass as a schema full of defaults.
  if (!o.is_object()) return Fail("schema: not a JSON object");
  TRY(jString(o, "name", s.Name));
  TRY(jInt(o, "version", s.Version));
  TRY(jString(o, "description", s.Description));
  TRY(jString(o, "created", s.Created));
  TRY(jString(o, "updated", s.Updated));
  ASSIGN_OR_RETURN(const J* target, jObject(o, "target"));
  if (target) {
    TRY(jString(*target, "platform", s.Target.Platform));
    TRY(jString(*target, "app_token", s.Target.AppToken));
  }
  // The lambdas take `const auto&` because items have the type J, which is either JSON kind;
  // jField is named with J for the same reason.
  TRY(jList(o, "tables", s.Tables, [](const auto& x, TableDef& t) -> Status {
    TRY(jString(x, "name", t.Name));
    TRY(jString(x, "table_id", t.TableID));
    return jList(x, "fields", t.Fields, jField<J>);
  }));
  TRY(jList(o, "relationships", s.Relationships, [](const auto& x, TableRelation& r) -> Status {
    TRY(jString(x, "from_table", r.FromTable));
    TRY(jString(x, "from_field", r.FromField));
    TRY(jString(x, "to_table", r.ToTable));
    TRY(jString(x, "to_field", r.ToField));
    return jString(x, "type", r.Type);
  }));
  ASSIGN_OR_RETURN(const J* ae, jObject(o, "auto_extend"));
  if (ae) {
    TRY(jBool(*ae, "enabled", s.AutoExtend.Enabled));
    TRY(jInt(*ae, "max_auto_fields", s.AutoExtend.MaxAutoFields));
    TRY(jBool(*ae, "require_confirmation", s.AutoExtend.RequireConfirmation));
  }
  // Two lists deep: each rule reads its own actions before fallback_field, and a failure inside an
  // action stops the whole schema.
  TRY(jList(o, "material_rules", s.MaterialRules, [](const auto& x, MaterialRule& r) -> Status {
    TRY(jString(x, "match", r.Match));
    TRY(jList(x, "actions", r.Actions,
              [](const auto& a, MaterialAction& act) { return jString(a, "type", act.Type); }));
    return jString(x, "fallback_field", r.FallbackField);
  }));
  ASSIGN_OR_RETURN(const J* gov, jObject(o, "governance"));
  if (gov) {
    TRY(jString(*gov, "lint_interval", s.Governance.LintInterval));
    TRY(jInt(*gov, "max_instances", s.Governance.MaxInstances));
    TRY(jString(*gov, "archive_after", s.Governance.ArchiveAfter));
    TRY(jBool(*gov, "required_fields_check", s.Governance.RequiredFieldsCheck));
  }
  ASSIGN_OR_RETURN(const J* sync, jObject(o, "sync"));
  if (sync) {
    TRY(jString(*sync, "strategy", s.Sync.Strategy));
    TRY(jString(*sync, "drift_check", s.Sync.DriftCheck));
    TRY(jString(*sync, "on_conflict", s.Sync.OnConflict));
    ASSIGN_OR_RETURN(const J* rules, jObject(*sync, "rules"));
    if (rules) {
      // Stricter than the other texts: a null here is refused, so {"a": null} fails instead of
      // being skipped. The message names "rules" and not the single key.
      for (const auto& [k, v] : rules->items()) {
        if (!v.is_string()) return Fail(jsonKind("rules", "an object of texts"));
        s.Sync.Rules[k] = v.template get<std::string>();
      }
    }
  }
  return Ok();
}

}  // namespace

// Produces the whole file as one string. Keys go out in a fixed order, so equal schemas give equal
// text, and a failure of the emitter or an exception comes back as an error with the prefix "yaml:
// ".
Result<std::string> Marshal(const Schema& s) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    keyString(out, "name", s.Name);
    keyInt(out, "version", s.Version);
    keyString(out, "description", s.Description);
    keyString(out, "created", s.Created);
    keyString(out, "updated", s.Updated);
    out << YAML::Key << "target" << YAML::Value << YAML::BeginMap;
    keyString(out, "platform", s.Target.Platform);
    // A target without a token has no app_token key at all, while platform is written even when
    // empty.
    keyStringOmit(out, "app_token", s.Target.AppToken);
    out << YAML::EndMap;
    emitList(out, "tables", s.Tables, [&](const TableDef& t) {
      out << YAML::BeginMap;
      keyString(out, "name", t.Name);
      keyString(out, "table_id", t.TableID);
      emitList(out, "fields", t.Fields, [&](const FieldDef& f) { emitField(out, f); });
      out << YAML::EndMap;
    });
    // Relationships vanish when empty, unlike tables and material_rules, which stay as empty
    // lists.
    if (!s.Relationships.empty()) {
      emitList(out, "relationships", s.Relationships, [&](const TableRelation& r) {
        out << YAML::BeginMap;
        keyString(out, "from_table", r.FromTable);
        keyString(out, "from_field", r.FromField);
        keyString(out, "to_table", r.ToTable);
        keyStringOmit(out, "to_field", r.ToField);
        keyString(out, "type", r.Type);
        out << YAML::EndMap;
      });
    }
    out << YAML::Key << "auto_extend" << YAML::Value << YAML::BeginMap;
    keyBool(out, "enabled", s.AutoExtend.Enabled);
    keyInt(out, "max_auto_fields", s.AutoExtend.MaxAutoFields);
    keyBool(out, "require_confirmation", s.AutoExtend.RequireConfirmation);
    out << YAML::EndMap;
    emitList(out, "material_rules", s.MaterialRules, [&](const MaterialRule& r) {
      out << YAML::BeginMap;
      keyString(out, "match", r.Match);
      // Actions are written even when there are none, so a rule that does nothing shows an empty
      // list.
      emitList(out, "actions", r.Actions, [&](const MaterialAction& a) {
        out << YAML::BeginMap;
        keyString(out, "type", a.Type);
        out << YAML::EndMap;
      });
      keyString(out, "fallback_field", r.FallbackField);
      out << YAML::EndMap;
    });
    out << YAML::Key << "governance" << YAML::Value << YAML::BeginMap;
    keyString(out, "lint_interval", s.Governance.LintInterval);
    keyInt(out, "max_instances", s.Governance.MaxInstances);
    keyString(out, "archive_after", s.Governance.ArchiveAfter);
    keyBool(out, "required_fields_check", s.Governance.RequiredFieldsCheck);
    out << YAML::EndMap;
    out << YAML::Key << "sync" << YAML::Value << YAML::BeginMap;
    keyString(out, "strategy", s.Sync.Strategy);
    keyString(out, "drift_check", s.Sync.DriftCheck);
    keyString(out, "on_conflict", s.Sync.OnConflict);
    out << YAML::Key << "rules" << YAML::Value;
    // The rules key is kept with an explicit empty map, matching the {} that SchemaToJSON gives.
    if (s.Sync.Rules.empty()) {
      yamlio::EmitEmptyMap(out);
    } else {
      out << YAML::BeginMap;
      for (const auto& [k, v] : s.Sync.Rules) {
        out << YAML::Key;
        // The keys are free text too, so they are written like values and not as bare names.
        EmitString(out, k);
        out << YAML::Value;
        EmitString(out, v);
      }
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
    out << YAML::EndMap;
    // The emitter records misuse, such as an unbalanced map, in its state instead of throwing, so
    // one check after the last EndMap covers everything written above.
    if (!out.good()) return Fail(Errorf("yaml: {}", out.GetLastError()));
    std::string text = out.c_str();
    // The emitter does not end its output with a line break, so the closing one is added here.
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

// An empty or null document is a valid schema made of defaults, but a document holding a list or a
// single value is refused. Exceptions thrown while the nodes are read are turned into errors with
// the same prefix as in Marshal.
Result<Schema> SchemaUnmarshal(std::string_view data, std::string_view file) {
  ASSIGN_OR_RETURN(YAML::Node root, yamlio::Load(data, file));
  Schema s;
  try {
    if (!root || root.IsNull()) return s;
    if (!root.IsMap()) return Fail("yaml: a schema file must hold a map");
    TRY(readSchema(root, s));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  return s;
}

// Keys appear in the order they are set, because ojson keeps insertion order; to_field is left out
// when empty, as in the YAML.
ojson RelationToJSON(const TableRelation& r) {
  ojson o = ojson::object();
  o["from_table"] = r.FromTable;
  o["from_field"] = r.FromField;
  o["to_table"] = r.ToTable;
  jsonw::PutOmitEmpty(o, "to_field", r.ToField);
  o["type"] = r.Type;
  return o;
}

// Here PutOmitEmpty also covers the bool: auto_created appears only when it is true. The omitted
// keys are the ones jField accepts as missing, so the result can be read back.
ojson FieldToJSON(const FieldDef& f) {
  ojson o = ojson::object();
  o["name"] = f.Name;
  o["type"] = f.Type;
  o["required"] = f.Required;
  o["description"] = f.Description;
  jsonw::PutOmitEmpty(o, "platform_field_id", f.PlatformFieldID);
  jsonw::PutOmitEmpty(o, "auto_created", f.AutoCreated);
  if (!f.Options.empty()) {
    ojson opts = ojson::array();
    for (const auto& opt : f.Options) {
      ojson x = ojson::object();
      jsonw::PutOmitEmpty(x, "id", opt.ID);
      x["name"] = opt.Name;
      opts.push_back(std::move(x));
    }
    o["options"] = std::move(opts);
  }
  // As in the YAML, both ids are written even when empty, so that a source which is set stays set.
  if (f.OptionSource) {
    ojson x = ojson::object();
    x["table_id"] = f.OptionSource->TableID;
    x["field_id"] = f.OptionSource->FieldID;
    jsonw::PutOmitEmpty(x, "table", f.OptionSource->Table);
    jsonw::PutOmitEmpty(x, "field", f.OptionSource->Field);
    o["option_source"] = std::move(x);
  }
  jsonw::PutOmitEmpty(o, "link_table", f.LinkTable);
  if (!propertyEmpty(f.Property)) o["property"] = f.Property;
  return o;
}

// Mirrors Marshal key for key, including which empty parts are kept, so both forms show the same
// schema. Moving an assignment changes the output order.
ojson SchemaToJSON(const Schema& s) {
  ojson o = ojson::object();
  o["name"] = s.Name;
  o["version"] = s.Version;
  o["description"] = s.Description;
  o["created"] = s.Created;
  o["updated"] = s.Updated;
  ojson target = ojson::object();
  target["platform"] = s.Target.Platform;
  jsonw::PutOmitEmpty(target, "app_token", s.Target.AppToken);
  o["target"] = std::move(target);
  // Starting from array() makes an empty list print as [] and not null.
  ojson tables = ojson::array();
  for (const auto& t : s.Tables) {
    ojson x = ojson::object();
    x["name"] = t.Name;
    x["table_id"] = t.TableID;
    ojson fields = ojson::array();
    for (const auto& f : t.Fields) fields.push_back(FieldToJSON(f));
    x["fields"] = std::move(fields);
    tables.push_back(std::move(x));
  }
  o["tables"] = std::move(tables);
  if (!s.Relationships.empty()) {
    ojson rels = ojson::array();
    for (const auto& r : s.Relationships) rels.push_back(RelationToJSON(r));
    o["relationships"] = std::move(rels);
  }
  ojson ae = ojson::object();
  ae["enabled"] = s.AutoExtend.Enabled;
  ae["max_auto_fields"] = s.AutoExtend.MaxAutoFields;
  ae["require_confirmation"] = s.AutoExtend.RequireConfirmation;
  o["auto_extend"] = std::move(ae);
  ojson rules = ojson::array();
  for (const auto& r : s.MaterialRules) {
    ojson x = ojson::object();
    x["match"] = r.Match;
    ojson actions = ojson::array();
    // One pair inside the braces, led by a text, makes an object such as {"type":"x"} and not an
    // array.
    for (const auto& a : r.Actions) actions.push_back(ojson{{"type", a.Type}});
    x["actions"] = std::move(actions);
    x["fallback_field"] = r.FallbackField;
    rules.push_back(std::move(x));
  }
  o["material_rules"] = std::move(rules);
  ojson gov = ojson::object();
  gov["lint_interval"] = s.Governance.LintInterval;
  gov["max_instances"] = s.Governance.MaxInstances;
  gov["archive_after"] = s.Governance.ArchiveAfter;
  gov["required_fields_check"] = s.Governance.RequiredFieldsCheck;
  o["governance"] = std::move(gov);
  ojson sync = ojson::object();
  sync["strategy"] = s.Sync.Strategy;
  sync["drift_check"] = s.Sync.DriftCheck;
  sync["on_conflict"] = s.Sync.OnConflict;
  // Starting from object() makes a schema without rules print {} and not null.
  ojson srules = ojson::object();
  for (const auto& [k, v] : s.Sync.Rules) srules[k] = v;
  sync["rules"] = std::move(srules);
  o["sync"] = std::move(sync);
  return o;
}

// Checks only the kinds of the values; the name does not go through ValidateName here. Properties
// arrive with sorted keys, as plain json does not keep their order.
Result<Schema> SchemaFromJSON(const json& value) {
  Schema s;
  TRY(jSchema(value, s));
  return s;
}

// The same reader for ordered input, which keeps the key order inside each property.
Result<Schema> SchemaFromJSON(const ojson& value) {
  Schema s;
  TRY(jSchema(value, s));
  return s;
}

// Parses into ordered JSON, so the overload that keeps property key order is the one called.
Result<Schema> SchemaFromJSONText(std::string_view text) {
  ASSIGN_OR_RETURN(ojson value, ParseOrderedJSON(text));
  return SchemaFromJSON(value);
}

// Accepts a name only if it can serve as a file name on common systems, Windows included. The
// first rule broken decides the message, and the checks run from the whole name to its single
// bytes to its ends.
Status ValidateName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return Fail(kInvalidArgument, fmt::format("invalid name {}: {}", text::Quote(name), why));
  };
  if (name.empty()) return refuse("empty");
  // Counts bytes, not characters: 33 characters of three bytes each make 99 and pass, 34 make 102
  // and fail.
  if (name.size() > 100) return refuse("longer than 100 bytes");
  // The check of the ends would refuse these as well; testing them here gives the clearer reason.
  if (name == "." || name == "..") return refuse("not a file name");
  for (size_t i = 0; i < name.size(); ++i) {
    // Without the cast, bytes from 0x80 up are negative where char is signed, would compare below
    // 0x20, and every non-ASCII letter would be refused as a control character.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      // For example, C2 85 is refused, while C2 A0 and the letter é, which is C3 A9, pass.
      unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return refuse("holds a control character");
    }
    if (c == '/' || c == '\\') return refuse("holds a path separator");
    // These are the characters that Windows does not allow in file names, besides the separators
    // handled above.
    if (std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return refuse(fmt::format("holds {}", static_cast<char>(c)));
    }
  }
  // Windows drops a blank or a dot at the end of a name, so "a" and "a." would meet in one file.
  // front() and back() need a name that is not empty, which the first check ensures.
  auto edge = [](char c) { return c == ' ' || c == '.'; };
  if (edge(name.front()) || edge(name.back())) {
    return refuse("begins or ends with a blank or a dot");
  }
  return Ok();
}

}  // namespace vantrel::tmpl
