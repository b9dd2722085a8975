/*
 * Reads and changes Notion databases by running the ntn command-line tool as a child process, and
 * turns its JSON replies into the template's table and field definitions. Requests go through
 * runNtn, which applies the deadline, caps the output and reports failure in one struct. A pull
 * finds the binary once, lists the databases, reads the properties of each, converts them and
 * hands the tables to detail::finishPull. Create and delete calls build a small JSON body and go
 * through notionPatch and ntnExec, which looks up the binary on each call. The token reaches the
 * child through its environment, not its arguments.
 */
#include <signal.h>

#include <atomic>

#include "common/appdir.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/process/process.h"
#include "template/connector.h"
#include "template/lark.h"

namespace vantrel::tmpl {
namespace {

namespace process = platform::process;

constexpr const char* kTokenVar = "NOTION_API_TOKEN";

// This process's environment without any NOTION_API_TOKEN entry (a child
// reads the first entry of a name), then the template's token.
std::vector<std::string> childEnv(const std::string& token) {
  const std::string prefix = std::string(kTokenVar) + "=";
  std::vector<std::string> env;
  for (auto& entry : process::Environ()) {
    if (!text::StartsWith(entry, prefix)) env.push_back(std::move(entry));
  }
  env.push_back(prefix + token);
  return env;
}

std::string ntnArgs(const std::vector<std::string>& args) {
  return "[" + text::Join(args, " ") + "]";
}

// A signal wins over the exit code. Signal 15 gives "signal: 15", and a plain exit with code 2
// gives "exit status 2".
std::string ntnExit(const process::ExitStatus& st) {
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal != 0) return fmt::format("signal: {}", st.signal);
  return fmt::format("exit status {}", st.code);
}

struct ntnRun {
  std::string out;  // standard output, or both streams when joined
  std::string err;
  std::optional<Error> failure;  // start, exit, deadline; empty on success
  // Set when the output cap was hit. failure is then set too, and callers test this first so that
  // the captured output stays out of their message.
  bool over = false;
};

// One ntn child under the connectors' deadline, each buffer capped.
ntnRun runNtn(const Context& ctx, const std::string& bin, const std::string& token,
              const std::vector<std::string>& args, bool joined) {
  // The deadline belongs to this one child, so a search of three pages gets three of them. The
  // inner context adds a cancel that the sinks can fire early.
  auto [timed, cancel_timer] = WithTimeout(ctx, cliTimeout());
  auto [run_ctx, cancel] = WithCancel(timed);
  ntnRun r;
  std::atomic<bool> over{false};
  auto sink = [&](std::string* buf) {
    return [&over, &cancel, buf](std::string_view chunk) {
      if (over.load()) return;
      // The chunk that would cross the limit is dropped whole, so a buffer never grows past it.
      // With a limit of 100, 90 bytes held and a chunk of 20, nothing is added and the run is
      // cancelled. Joined streams share one allowance; separate ones have one each.
      if (buf->size() + chunk.size() > kLarkOutputLimit) {
        over.store(true);
        cancel();
        return;
      }
      buf->append(chunk);
    };
  };
  process::Options o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(bin);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = childEnv(token);
  o.stdout_sink = sink(&r.out);
  o.stderr_sink = sink(joined ? &r.out : &r.err);

  auto proc = process::Process::Start(std::move(o));
  if (!proc) {
    r.failure = proc.error();
    return r;
  }
  auto st = (*proc)->Wait(run_ctx);
  cancel();
  cancel_timer();
  r.over = over.load();
  // The cap is tested before the wait result, because the sink's cancel() can itself make Wait
  // fail, and that error would hide the real cause.
  if (r.over) {
    r.failure = Error(kTooLarge, "ntn output exceeds 16 MiB");
  } else if (!st) {
    r.failure = st.error();
  } else if (!st->Success()) {
    r.failure = Error(ntnExit(*st));
  }
  // Only the first two arguments are logged, such as "api v1/search", which keeps the request body
  // out of the log. st is read only when failure is empty, and then it holds a value.
  log::Stderrf("[ntn] args={} {} output={} bytes",
               ntnArgs({args.begin(), args.begin() + std::min<size_t>(args.size(), 2)}),
               r.failure ? r.failure->Message() : ntnExit(*st), r.out.size() + r.err.size());
  return r;
}

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing or null options give an empty list, but options of another type, or an entry that is not
// an object, fail the read.
Result<std::vector<notionSelectOption>> readOptions(const json& holder) {
  std::vector<notionSelectOption> out;
  if (!holder.is_object()) return out;
  auto options = holder.find("options");
  if (options == holder.end() || options->is_null()) return out;
  if (!options->is_array()) return Fail("options is not a list");
  for (const auto& o : *options) {
    if (!o.is_object()) return Fail("an option is not an object");
    out.push_back({textOf(o, "id"), textOf(o, "name")});
  }
  return out;
}

Status notionPatch(const Context& ctx, const std::string& token, const std::string& database_id,
                   const ojson& body) {
  // With a null target the reply is not parsed, though ntnExec still fails on an empty one.
  return ntnExec(ctx, token, nullptr,
                 {"api", "v1/databases/" + database_id, "-X", "PATCH", "--body", ToJSON(body)});
}

}  // namespace

Result<std::string> findNotionBin() {
  if (std::string found = RuntimeBinFile("ntn"); !found.empty()) return found;
  if (std::string found = LookPath("ntn"); !found.empty()) return found;
  return Fail(kNotFound, "ntn not found, run: vantrel init");
}

Result<std::vector<notionDatabase>> listNotionDatabases(const Context& ctx, const std::string& bin,
                                                        const std::string& token) {
  std::vector<notionDatabase> out;
  std::string cursor;
  // The first request carries no cursor; after it, an empty cursor ends the loop.
  for (bool first = true; first || !cursor.empty(); first = false) {
    ojson body = {{"filter", {{"property", "object"}, {"value", "database"}}}};
    if (!first) body["start_cursor"] = cursor;
    ntnRun r = runNtn(ctx, bin, token,
                      {"api", "v1/search", "--method=POST", "--data=" + ToJSON(body)}, true);
    if (r.over) return FailWrap("ntn search databases", *r.failure);
    if (r.failure) {
      return Fail(Error::WrapAs(
          fmt::format("ntn search databases: {}: {}", r.failure->Message(), r.out), *r.failure));
    }
    auto parsed = ParseJSON(r.out);
    if (parsed && !parsed->is_object())
      parsed = tl::unexpected(Error("the reply is not an object"));
    if (!parsed) {
      return Fail(Error::WrapAs(
          fmt::format("parse databases: {} (raw: {})", parsed.error().Message(), r.out),
          parsed.error()));
    }
    const json& reply = *parsed;
    if (auto results = reply.find("results"); results != reply.end() && results->is_array()) {
      for (const auto& db : *results) {
        if (!db.is_object()) continue;
        // "Untitled" stands only when the title list is missing or empty. A title whose first item
        // has no text content gives an empty name, and later items are not read.
        std::string name = "Untitled";
        if (auto title = db.find("title");
            title != db.end() && title->is_array() && !title->empty()) {
          const json& first_title = (*title)[0];
          name.clear();
          if (first_title.is_object()) {
            if (auto t = first_title.find("text"); t != first_title.end() && t->is_object()) {
              name = textOf(*t, "content");
            }
          }
        }
        out.push_back({std::move(name), textOf(db, "id")});
      }
    }
    auto more = reply.find("has_more");
    bool has_more = more != reply.end() && more->is_boolean() && more->get<bool>();
    // The loop goes on only if has_more is true and next_cursor is a non-empty string, so a reply
    // with has_more but no cursor ends the listing instead of starting it again.
    cursor = has_more ? textOf(reply, "next_cursor") : std::string();
  }
  return out;
}

Result<std::vector<notionProperty>> listNotionFields(const Context& ctx, const std::string& bin,
                                                     const std::string& token,
                                                     const std::string& database_id) {
  ntnRun r = runNtn(ctx, bin, token, {"api", "v1/databases/" + database_id}, true);
  if (r.over) return FailWrap(fmt::format("ntn get database {}", database_id), *r.failure);
  if (r.failure) {
    return Fail(Error::WrapAs(
        fmt::format("ntn get database {}: {}: {}", database_id, r.failure->Message(), r.out),
        *r.failure));
  }
  // Ordered parsing keeps the properties, and so the template's fields, in the order of the reply.
  auto parsed = ParseOrderedJSON(r.out);
  if (parsed && !parsed->is_object()) parsed = tl::unexpected(Error("the reply is not an object"));
  if (!parsed) return FailWrap("parse database detail", parsed.error());
  std::vector<notionProperty> out;
  auto props = parsed->find("properties");
  if (props == parsed->end() || props->is_null()) return out;
  if (!props->is_object()) return Fail("parse database detail: properties is not an object");
  for (const auto& [key, value] : props->items()) {
    if (!value.is_object()) continue;
    // Copied into the plain json type because textOf and readOptions take that one; order inside a
    // single property does not matter here.
    json p = value;
    notionProperty prop;
    prop.ID = textOf(p, "id");
    prop.Name = textOf(p, "name");
    prop.Type = textOf(p, "type");
    // An absent or null key leaves dst unset, while a present one sets it even if its list is
    // empty. extractNotionOptions relies on that difference to pick the list.
    auto opt = [&](const char* k, std::optional<std::vector<notionSelectOption>>& dst) -> Status {
      auto it = p.find(k);
      if (it == p.end() || it->is_null()) return Ok();
      ASSIGN_OR_RETURN(dst, readOptions(*it));
      return Ok();
    };
    Status st = opt("select", prop.Select);
    if (st) st = opt("status", prop.Status);
    if (st) st = opt("multi_select", prop.MultiSelect);
    if (!st) return FailWrap("parse database detail", st.error());
    if (auto rel = p.find("relation"); rel != p.end() && rel->is_object()) {
      prop.RelationDatabaseID = textOf(*rel, "database_id");
    }
    out.push_back(std::move(prop));
  }
  return out;
}

// Types not in the table become "text". Both "select" and "status" become "select", so
// fieldTypeToNotion cannot give "status" back.
std::string notionTypeToFieldType(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"date", "date"},         {"files", "attachment"}, {"number", "number"},
      {"people", "person"},     {"select", "select"},    {"status", "select"},
      {"checkbox", "checkbox"}, {"relation", "link"},    {"multi_select", "multi_select"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == type) return std::string(to);
  }
  return "text";
}

std::string fieldTypeToNotion(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"text", "rich_text"}, {"number", "number"},
      {"select", "select"},  {"multi_select", "multi_select"},
      {"date", "date"},      {"checkbox", "checkbox"},
      {"person", "people"},  {"attachment", "files"},
  };
  for (const auto& [from, to] : kMap) {
    if (from == type) return std::string(to);
  }
  return "rich_text";
}

// These values are computed or set by Notion itself, so tableDefFromNotion leaves such properties
// out of the template.
bool isNotionReadOnly(std::string_view type) {
  for (std::string_view t :
       {"rollup", "formula", "created_by", "created_time", "last_edited_by", "last_edited_time"}) {
    if (t == type) return true;
  }
  return false;
}

// Takes the first list that is set, in the order select, status, multi_select, even when that list
// is empty.
std::vector<FieldOption> extractNotionOptions(const notionProperty& p) {
  const auto* opts = p.Select        ? &*p.Select
                     : p.Status      ? &*p.Status
                     : p.MultiSelect ? &*p.MultiSelect
                                     : nullptr;
  std::vector<FieldOption> out;
  if (opts == nullptr) return out;
  for (const auto& o : *opts) out.push_back({o.ID, o.Name});
  return out;
}

TableDef tableDefFromNotion(const std::string& name, const std::string& id,
                            const std::vector<notionProperty>& properties) {
  TableDef def{.Name = name, .TableID = id, .Fields = {}};
  for (const auto& p : properties) {
    if (isNotionReadOnly(p.Type)) continue;
    FieldDef f;
    f.Name = p.Name;
    f.Type = notionTypeToFieldType(p.Type);
    f.PlatformFieldID = p.ID;
    f.Options = extractNotionOptions(p);
    // This is the linked database's ID, not its name.
    if (p.RelationDatabaseID) f.LinkTable = *p.RelationDatabaseID;
    def.Fields.push_back(std::move(f));
  }
  return def;
}

Status ntnExec(const Context& ctx, const std::string& token, json* target,
               const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string bin, findNotionBin());
  // The streams are kept apart so that stdout can be parsed as JSON while stderr goes into the
  // error text.
  ntnRun r = runNtn(ctx, bin, token, args, false);
  if (r.over) return Fail(*r.failure);
  if (r.failure) {
    return Fail(Error::WrapAs(
        fmt::format("ntn (args={}): {}\nstderr: {}", ntnArgs(args), r.failure->Message(), r.err),
        *r.failure));
  }
  if (r.out.empty()) return Fail("ntn returned empty output");
  if (target != nullptr) {
    ASSIGN_OR_RETURN(*target, ParseJSON(r.out));
  }
  return Ok();
}

Status notionCreateField(const Context& ctx, const std::string& token,
                         const std::string& database_id, const FieldDef& field) {
  // For a field "Due" of type "date" the body is {"properties":{"Due":{"date":{}}}}, which creates
  // the property with default settings.
  ojson body = {{"properties", {{field.Name, {{fieldTypeToNotion(field.Type), ojson::object()}}}}}};
  return notionPatch(ctx, token, database_id, body);
}

Status notionDeleteField(const Context& ctx, const std::string& token,
                         const std::string& database_id, const std::string& field_name) {
  // A null value tells Notion to remove the property, which is addressed by name here.
  ojson body = {{"properties", {{field_name, nullptr}}}};
  return notionPatch(ctx, token, database_id, body);
}

Status notionDeleteTable(const Context& ctx, const std::string& token,
                         const std::string& database_id) {
  // The database is archived, not erased.
  return notionPatch(ctx, token, database_id, ojson{{"archived", true}});
}

Result<Schema> pullSchemaNotion(const Context& ctx, Engine* engine, const std::string& token,
                                const std::string& name) {
  auto bin = findNotionBin();
  if (!bin) return FailWrap("pull schema notion", bin.error());
  auto dbs = listNotionDatabases(ctx, *bin, token);
  if (!dbs) return FailWrap("pull schema notion: list databases", dbs.error());
  if (dbs->empty()) return Fail("pull schema notion: no databases accessible with this token");
  std::vector<TableDef> tables;
  for (const auto& db : *dbs) {
    auto props = listNotionFields(ctx, *bin, token, db.ID);
    // One unreadable database is logged and skipped; the pull fails only if none is left. The
    // error can hold the child's whole output, so failureForLog shortens and masks it.
    if (!props) {
      log::Stderrf("[template] pull schema notion: skip DB {} ({}): {}", text::Quote(db.Name),
                   db.ID, failureForLog(props.error(), token));
      continue;
    }
    tables.push_back(tableDefFromNotion(db.Name, db.ID, *props));
  }
  if (tables.empty()) return Fail("pull schema notion: no databases with readable fields");
  return detail::finishPull(ctx, engine, token, name, "notion", "database", std::move(tables),
                            "pull schema notion");
}

}  // namespace vantrel::tmpl
