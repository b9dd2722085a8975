// The platform connectors of the templates: read a Lark Base or the Notion
// databases a token reaches into a fresh Schema (a pull), and create or
// delete fields and tables there. Lark goes through lark-cli (template mode
// of the runner), Notion through ntn's api command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "template/engine.h"
#include "template/schema.h"

namespace vantrel::tmpl {

// The one pull entry of both platforms: "notion" (exactly) pulls Notion,
// every other value Lark Base. With an engine the schema is saved (keeping
// what only the local copy holds, see keepLocalSettings), drawn as Mermaid
// and entered in the index; OnSchemaPulled runs either way.
Result<Schema> PullSchema(const Context& ctx, Engine* engine, const std::string& app_token,
                          const std::string& name, const std::string& platform);

// The start-up pass: pulls every template of the index whose stored target
// has a token, one after the other, logging each outcome (tokens masked).
// Ends early once ctx does; its children are ended with it.
void PullBoundTemplates(const Context& ctx, Engine& engine);

// What the stored schema has that no platform knows, carried into a pulled
// one: its description, times, auto-extension, material rules, governance
// and sync, and per field (same table, same platform field id) the
// description, required and auto_created flags. Without this every
// ingestion, which pulls first, would wipe the user's settings.
void keepLocalSettings(Schema& pulled, const Schema& stored);

// The time each lark-cli and ntn child of the connectors gets: 30 s, or what
// a test set (zero restores the 30 s).
std::chrono::nanoseconds cliTimeout();
void setCLITimeoutForTest(std::chrono::nanoseconds timeout);

// The secret as a log line may show it.
std::string maskedToken(std::string_view token);
// text with every occurrence of token masked; text as it is for an empty token.
std::string maskTokenIn(std::string text, std::string_view token);
// An error's text for a log line: token masked, cut at 4 KiB.
std::string failureForLog(const Error& e, std::string_view token);

// --- Lark Base ---

struct tableItem {
  std::string ID;
  std::string Name;
};

struct fieldItem {
  std::string ID;
  std::string Name;
  std::string Type;  // the raw JSON of "type"; empty when absent
  std::string LinkTable;
  std::vector<FieldOption> Options;
};

Result<std::vector<tableItem>> listFeishuTables(const Context& ctx, const std::string& bin,
                                                const std::string& app_token);
Result<std::vector<fieldItem>> listFeishuFields(const Context& ctx, const std::string& bin,
                                                const std::string& app_token,
                                                const std::string& table_id);
TableDef tableDefFromFeishu(const std::string& table_id, const std::string& table_name,
                            const std::vector<fieldItem>& fields);
// The schema type of a field's raw "type".
std::string parseFieldType(std::string_view raw);
// Lark's name of a numeric type code; "text" for an unknown code.
std::string feishuTypeName(int64_t code);
// Lark's type name (given as text, or of the code) before the mapping.
std::string feishuRawTypeName(std::string_view raw);
// A Lark type name as a schema type.
std::string feishuStringTypeName(std::string_view name);
// Schema types the platform computes, and Lark's created/modified time and
// user names: no field of a pulled table.
bool isReadOnlyType(std::string_view type);

Status larkCreateField(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id, const FieldDef& field);
Result<std::string> larkCreateTable(const Context& ctx, const std::string& bin,
                                    const std::string& app_token, const std::string& name);
Status larkDeleteField(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id, const std::string& field_id);
Status larkDeleteTable(const Context& ctx, const std::string& bin, const std::string& app_token,
                       const std::string& table_id);

// --- Notion ---

struct notionSelectOption {
  std::string ID;
  std::string Name;
};

struct notionProperty {
  std::string ID;
  std::string Name;
  std::string Type;
  // Present when the key was: the options of select, status, multi_select.
  std::optional<std::vector<notionSelectOption>> Select, Status, MultiSelect;
  std::optional<std::string> RelationDatabaseID;
};

struct notionDatabase {
  std::string Name;
  std::string ID;
};

// <AppDir>/runtime/bin/ntn when that is an executable file, else ntn on
// PATH; "ntn not found, run: vantrel init" otherwise.
Result<std::string> findNotionBin();
Result<std::vector<notionDatabase>> listNotionDatabases(const Context& ctx, const std::string& bin,
                                                        const std::string& token);
Result<std::vector<notionProperty>> listNotionFields(const Context& ctx, const std::string& bin,
                                                     const std::string& token,
                                                     const std::string& database_id);
TableDef tableDefFromNotion(const std::string& name, const std::string& id,
                            const std::vector<notionProperty>& properties);
std::vector<FieldOption> extractNotionOptions(const notionProperty& property);
std::string notionTypeToFieldType(std::string_view type);
std::string fieldTypeToNotion(std::string_view type);
bool isNotionReadOnly(std::string_view type);
// Runs ntn (found by findNotionBin) under a 30 s deadline; with a target the
// standard output is decoded into it, else it only has to be non-empty.
Status ntnExec(const Context& ctx, const std::string& token, json* target,
               const std::vector<std::string>& args);
Status notionCreateField(const Context& ctx, const std::string& token,
                         const std::string& database_id, const FieldDef& field);
Status notionDeleteField(const Context& ctx, const std::string& token,
                         const std::string& database_id, const std::string& field_name);
Status notionDeleteTable(const Context& ctx, const std::string& token,
                         const std::string& database_id);
Result<Schema> pullSchemaNotion(const Context& ctx, Engine* engine, const std::string& token,
                                const std::string& name);

namespace detail {
// Builds the pulled schema around its tables and stores it (with an engine);
// shared by both platforms. what prefixes the save error.
Result<Schema> finishPull(const Context& ctx, Engine* engine, const std::string& token,
                          const std::string& name, const std::string& platform,
                          const std::string& target_type, std::vector<TableDef> tables,
                          std::string_view what);
}  // namespace detail

}  // namespace vantrel::tmpl
