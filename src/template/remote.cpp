/*
 * Carries out single changes on the remote platform for a stored template. Each Engine method
 * loads the schema by template name, takes the platform, token and IDs from it, and calls the
 * matching Lark or Notion function. The create and delete methods do not write the stored schema,
 * so it shows their effect only after a pull, which PullSchemaRemote does. Names are therefore
 * looked up in the last saved copy, not on the platform.
 */
#include <algorithm>

#include "common/text.h"
#include "template/connector.h"
#include "template/engine.h"
#include "template/lark.h"

namespace vantrel::tmpl {
namespace {

// Returns a pointer into s, so the schema must outlive it. The callers keep the loaded schema in a
// local for that reason. With duplicate names the first table wins.
const TableDef* findTable(const Schema& s, const std::string& name) {
  auto it = std::find_if(s.Tables.begin(), s.Tables.end(),
                         [&](const TableDef& t) { return t.Name == name; });
  return it == s.Tables.end() ? nullptr : &*it;
}

const FieldDef* findField(const TableDef& t, const std::string& name) {
  auto it = std::find_if(t.Fields.begin(), t.Fields.end(),
                         [&](const FieldDef& f) { return f.Name == name; });
  return it == t.Fields.end() ? nullptr : &*it;
}

}  // namespace

Status Engine::CreateFieldRemote(const Context& ctx, const std::string& name,
                                 const std::string& table, const FieldDef& field) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("create field remote: load schema", s.error());
  // The table must be in the stored schema, because its TableID is what the platform call needs. A
  // table just made by CreateTableRemote is not found until the schema has been pulled again.
  const TableDef* t = findTable(*s, table);
  if (t == nullptr) {
    return Fail(fmt::format("create field remote: table {} not found in template {}",
                            text::Quote(table), text::Quote(name)));
  }
  const std::string what = "create field remote " + text::Quote(field.Name);
  const auto& target = s->Target;
  if (target.Platform == "lark") {
    auto bin = findLarkBin();
    if (!bin) return FailWrap("create field remote", bin.error());
    if (auto st = larkCreateField(ctx, *bin, target.AppToken, t->TableID, field); !st) {
      return FailWrap(what, st.error());
    }
    return Ok();
  }
  // No binary lookup is needed here, since the Notion calls find ntn themselves inside ntnExec.
  if (target.Platform == "notion") {
    if (auto st = notionCreateField(ctx, target.AppToken, t->TableID, field); !st) {
      return FailWrap(what, st.error());
    }
    return Ok();
  }
  return Fail("create field remote: unsupported platform: " + target.Platform);
}

// The table name is not checked against the stored schema, so a name already listed there is still
// sent to the platform.
Status Engine::CreateTableRemote(const Context& ctx, const std::string& name,
                                 const std::string& table) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("create table remote: load schema", s.error());
  const auto& target = s->Target;
  if (target.Platform == "lark") {
    auto bin = findLarkBin();
    if (!bin) return FailWrap("create table remote", bin.error());
    auto id = larkCreateTable(ctx, *bin, target.AppToken, table);
    if (!id) return FailWrap("create table remote " + text::Quote(table), id.error());
    // The new ID serves only as proof that the table was made; it is not stored or returned.
    if (id->empty()) {
      return Fail(fmt::format("create table remote {}: got empty table ID", text::Quote(table)));
    }
    return Ok();
  }
  if (target.Platform == "notion") {
    return Fail(
        "create table remote: Notion create table requires a parent page ID (not yet supported)");
  }
  return Fail("create table remote: unsupported platform: " + target.Platform);
}

Status Engine::DeleteFieldRemote(const Context& ctx, const std::string& name,
                                 const std::string& table, const std::string& field) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("delete field remote: load schema", s.error());
  const TableDef* t = findTable(*s, table);
  if (t == nullptr) {
    return Fail(fmt::format("delete field remote: table {} not found", text::Quote(table)));
  }
  // The field is looked up for both platforms, but they use different parts of it: Lark gets
  // PlatformFieldID, Notion gets the stored name. A Notion property renamed since the last pull is
  // thus addressed by its old name.
  const FieldDef* f = findField(*t, field);
  if (f == nullptr) {
    return Fail(fmt::format("delete field remote: field {} not found in table {}",
                            text::Quote(field), text::Quote(table)));
  }
  const std::string what = "delete field remote " + text::Quote(field);
  const auto& target = s->Target;
  if (target.Platform == "lark") {
    auto bin = findLarkBin();
    if (!bin) return FailWrap("delete field remote", bin.error());
    if (auto st = larkDeleteField(ctx, *bin, target.AppToken, t->TableID, f->PlatformFieldID);
        !st) {
      return FailWrap(what, st.error());
    }
    return Ok();
  }
  if (target.Platform == "notion") {
    if (auto st = notionDeleteField(ctx, target.AppToken, t->TableID, f->Name); !st) {
      return FailWrap(what, st.error());
    }
    return Ok();
  }
  return Fail("delete field remote: unsupported platform: " + target.Platform);
}

Status Engine::DeleteTableRemote(const Context& ctx, const std::string& name,
                                 const std::string& table) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("delete table remote: load schema", s.error());
  const TableDef* t = findTable(*s, table);
  if (t == nullptr) {
    return Fail(fmt::format("delete table remote: table {} not found", text::Quote(table)));
  }
  const std::string what = "delete table remote " + text::Quote(table);
  const auto& target = s->Target;
  // Holds the result of whichever platform ran, so both share the error wrapping below. The
  // unsupported case returns before st is read.
  Status st;
  if (target.Platform == "lark") {
    auto bin = findLarkBin();
    if (!bin) return FailWrap("delete table remote", bin.error());
    st = larkDeleteTable(ctx, *bin, target.AppToken, t->TableID);
  } else if (target.Platform == "notion") {
    // For Notion this archives the database.
    st = notionDeleteTable(ctx, target.AppToken, t->TableID);
  } else {
    return Fail("delete table remote: unsupported platform: " + target.Platform);
  }
  if (!st) return FailWrap(what, st.error());
  return Ok();
}

Result<Schema> Engine::PullSchemaRemote(const Context& ctx, const std::string& name) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("pull schema remote: load schema", s.error());
  // Passing this engine makes finishPull merge the stored settings and save the result, so the
  // caller need not save it. Any platform value other than "notion" takes the Lark path and is
  // saved as "lark".
  auto pulled = PullSchema(ctx, this, s->Target.AppToken, name, s->Target.Platform);
  if (!pulled) return FailWrap("pull schema remote", pulled.error());
  return pulled;
}

}  // namespace vantrel::tmpl
