/*
 * Speaks the Lark Base part of lark-cli: it lists tables and fields, and creates or deletes them.
 * A call builds its argument list, goes through larkExec and, where a payload is wanted, decodes
 * it in a lambda that fills a local of the calling function. Field types arrive as a number or a
 * name, are kept as raw JSON text in fieldItem, and are later reduced to the schema's own type
 * names, which tableDefFromFeishu uses to build a TableDef without the fields Lark fills itself.
 */
#include <charconv>

#include "common/text.h"
#include "template/connector.h"
#include "template/lark.h"

namespace vantrel::tmpl {
namespace {

// A text member of a listing record: absent or null reads as empty.
Status readText(const json& obj, const char* key, std::string& out) {
  // out keeps its old value when the member is absent or null, so callers pass a fresh string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("{} is not a text", key));
  out = it->get<std::string>();
  return Ok();
}

// The list under key of the payload; absent or null is an empty list.
Result<const json*> readList(const json& data, const char* key) {
  // Static, because a pointer to it is returned. Otherwise the pointer leads into data, so it must
  // not outlive the payload.
  static const json kEmpty = json::array();
  if (data.is_null()) return &kEmpty;
  if (!data.is_object()) return Fail("the payload is not an object");
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return Fail(fmt::format("{} is not a list", key));
  return &*it;
}

LarkOptions opts() { return {.mode = LarkMode::kTemplate, .timeout = cliTimeout()}; }

}  // namespace

Result<std::vector<tableItem>> listFeishuTables(const Context& ctx, const std::string& bin,
                                                const std::string& app_token) {
  std::vector<tableItem> out;
  // decode writes to out by reference, which works because larkExec calls it before returning. A
  // failure partway leaves some items in out, but TRY then returns the error and they are dropped.
  auto decode = [&out](const json& data) -> Status {
    ASSIGN_OR_RETURN(const json* list, readList(data, "tables"));
    for (const auto& t : *list) {
      if (!t.is_object()) return Fail("decode tables: a table is not an object");
      tableItem item;
      if (auto st = readText(t, "id", item.ID); !st) return FailWrap("decode tables", st.error());
      if (auto st = readText(t, "name", item.Name); !st) {
        return FailWrap("decode tables", st.error());
      }
      out.push_back(std::move(item));
    }
    return Ok();
  };
  TRY(larkExec(ctx, bin, LarkRecord(decode), {"base", "+table-list", "--base-token", app_token},
               opts()));
  return out;
}

Result<std::vector<fieldItem>> listFeishuFields(const Context& ctx, const std::string& bin,
                                                const std::string& app_token,
                                                const std::string& table_id) {
  std::vector<fieldItem> out;
  auto decode = [&out](const json& data) -> Status {
    ASSIGN_OR_RETURN(const json* list, readList(data, "fields"));
    for (const auto& f : *list) {
      if (!f.is_object()) return Fail("decode fields: a field is not an object");
      fieldItem item;
      // The chain stops at the first failure, so the one check after it reports the first bad
      // member.
      Status st = readText(f, "id", item.ID);
      if (st) st = readText(f, "name", item.Name);
      if (st) st = readText(f, "link_table", item.LinkTable);
      if (!st) return FailWrap("decode fields", st.error());
      // Kept as JSON text so that both forms survive: the number 2 becomes 2, the name text
      // becomes "text" with its quotes, and feishuRawTypeName tells them apart by that first
      // quote. An absent type stays empty.
      if (auto type = f.find("type"); type != f.end()) item.Type = ToJSON(*type);
      ASSIGN_OR_RETURN(const json* options, readList(f, "options"));
      for (const auto& o : *options) {
        if (!o.is_object()) return Fail("decode fields: an option is not an object");
        FieldOption opt;
        st = readText(o, "id", opt.ID);
        if (st) st = readText(o, "name", opt.Name);
        if (!st) return FailWrap("decode fields", st.error());
        item.Options.push_back(std::move(opt));
      }
      out.push_back(std::move(item));
    }
    return Ok();
  };
  TRY(larkExec(ctx, bin, LarkRecord(decode),
               {"base", "+field-list", "--base-token", app_token, "--table-id", table_id}, opts()));
  return out;
}

// An unknown code reads as text, so a field of a kind not listed here still enters the schema.
std::string feishuTypeName(int64_t code) {
  switch (code) {
    case 1:
      return "text";
    case 2:
      return "number";
    case 3:
      return "select";
    case 4:
      return "multi_select";
    case 5:
      return "date";
    case 7:
      return "checkbox";
    case 11:
      return "person";
    case 17:
      return "attachment";
    case 18:
      return "link";
    case 19:
      return "lookup";
    case 20:
      return "formula";
    case 21:
      return "duplex_link";
    case 22:
      return "location";
    case 23:
      return "group";
    case 25:
      return "auto_number";
    case 1001:
      return "created_time";
    case 1002:
      return "modified_time";
    case 1003:
      return "created_user";
    case 1004:
      return "modified_user";
    default:
      return "text";
  }
}

// Folds Lark's names into the smaller set used in schemas: percent and currency both become
// number, created_time becomes date. The match is case-sensitive, and a name outside the table
// gives text.
std::string feishuStringTypeName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"text", "text"},
      {"number", "number"},
      {"percent", "number"},
      {"currency", "number"},
      {"progress", "number"},
      {"select", "select"},
      {"multi_select", "multi_select"},
      {"multiSelect", "multi_select"},
      {"date", "date"},
      {"date_time", "date"},
      {"created_time", "date"},
      {"modified_time", "date"},
      {"checkbox", "checkbox"},
      {"user", "person"},
      {"person", "person"},
      {"group_chat", "person"},
      {"created_user", "person"},
      {"modified_user", "person"},
      {"file", "attachment"},
      {"image", "attachment"},
      {"media", "attachment"},
      {"attachment", "attachment"},
      {"link", "link"},
      {"relation", "link"},
      {"url", "link"},
      {"lookup", "lookup"},
      {"rollup", "lookup"},
      {"formula", "formula"},
      {"location", "location"},
      {"auto_number", "auto_number"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == name) return std::string(to);
  }
  return "text";
}

std::string feishuRawTypeName(std::string_view raw) {
  if (raw.empty()) return "text";
  if (raw.front() == '"') {
    auto parsed = ParseJSON(raw);
    // Input that starts with a quote but doesn't parse gives an empty name, which
    // feishuStringTypeName turns into text.
    return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
  }
  // A fraction, an object or broken JSON ends up as 0, which no case lists, so the result is text.
  auto parsed = ParseJSON(raw);
  int64_t code = parsed && parsed->is_number_integer() ? parsed->get<int64_t>() : 0;
  return feishuTypeName(code);
}

// Two steps: 2 gives number by its code and stays number, "currency" skips the code table and
// becomes number, 1001 gives created_time and then date.
std::string parseFieldType(std::string_view raw) {
  return feishuStringTypeName(feishuRawTypeName(raw));
}

bool isReadOnlyType(std::string_view type) {
  for (std::string_view t : {"lookup", "formula", "auto_number", "created_time", "modified_time",
                             "created_user", "modified_user"}) {
    if (t == type) return true;
  }
  return false;
}

TableDef tableDefFromFeishu(const std::string& table_id, const std::string& table_name,
                            const std::vector<fieldItem>& fields) {
  TableDef def{.Name = table_name, .TableID = table_id, .Fields = {}};
  for (const auto& f : fields) {
    // Both names are needed for the read-only check: 1001 is created_time here but date after the
    // mapping, and date alone would pass as writable.
    std::string lark_name = feishuRawTypeName(f.Type);
    std::string type = feishuStringTypeName(lark_name);
    // Lark fills its created/modified fields itself, as it does the computed ones.
    if (isReadOnlyType(type) || isReadOnlyType(lark_name)) continue;
    FieldDef field;
    field.Name = f.Name;
    field.Type = std::move(type);
    field.PlatformFieldID = f.ID;
    field.Options = f.Options;
    field.LinkTable = f.LinkTable;
    def.Fields.push_back(std::move(field));
  }
  return def;
}

Status larkCreateField(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id, const FieldDef& field) {
  // An ordered object, so the body text has name before type. The type is sent as the schema has
  // it, without a mapping back to Lark's names.
  ojson body = {{"name", field.Name}, {"type", field.Type}};
  // The empty target drops the payload, but ok and code are still checked, so a refused create is
  // an error.
  return larkExec(ctx, bin, {},
                  {"base", "+field-create", "--base-token", app_token, "--table-id", table_id,
                   "--body", ToJSON(body)},
                  opts());
}

Result<std::string> larkCreateTable(const Context& ctx, const std::string& bin,
                                    const std::string& app_token, const std::string& name) {
  ojson body = {{"name", name}};
  std::string id;
  auto decode = [&id](const json& data) -> Status {
    // Null is accepted here and leaves id empty; the check after the call then reports it.
    if (data.is_null()) return Ok();
    if (!data.is_object()) return Fail("the payload is not an object");
    return readText(data, "table_id", id);
  };
  if (auto st = larkExec(
          ctx, bin, LarkRecord(decode),
          {"base", "+table-create", "--base-token", app_token, "--body", ToJSON(body)}, opts());
      !st) {
    return FailWrap("larkCreateTable", st.error());
  }
  if (id.empty()) return Fail("larkCreateTable: response has empty table_id");
  return id;
}

// Takes the platform's field id, as kept in FieldDef::PlatformFieldID, not the name.
Status larkDeleteField(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id, const std::string& field_id) {
  return larkExec(ctx, bin, {},
                  {"base", "+field-delete", "--base-token", app_token, "--table-id", table_id,
                   "--field-id", field_id},
                  opts());
}

Status larkDeleteTable(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id) {
  return larkExec(ctx, bin, {},
                  {"base", "+table-delete", "--base-token", app_token, "--table-id", table_id},
                  opts());
}

}  // namespace vantrel::tmpl
