/*
 * Pulls a schema from its platform and stores it without losing what was set locally. PullSchema
 * sends "notion" to the Notion path and reads the tables itself for other platforms; both end in
 * detail::finishPull, which merges the stored settings, saves, updates the index and calls the
 * hook. PullBoundTemplates repeats this for each indexed template that has a token. The deadline
 * and token-masking helpers used by the command runners and logs are here too.
 */
#include <algorithm>
#include <atomic>

#include "common/mask.h"
#include "common/text.h"
#include "log/log.h"
#include "template/connector.h"
#include "template/graph.h"
#include "template/lark.h"

namespace vantrel::tmpl {

namespace {
std::atomic<int64_t> test_timeout_ns{0};
}  // namespace

// A test value above zero replaces kLarkTimeout; setting zero or less brings the normal limit
// back.
std::chrono::nanoseconds cliTimeout() {
  int64_t ns = test_timeout_ns.load();
  if (ns > 0) return std::chrono::nanoseconds(ns);
  return kLarkTimeout;
}

void setCLITimeoutForTest(std::chrono::nanoseconds timeout) {
  test_timeout_ns.store(timeout.count());
}

std::string maskedToken(std::string_view token) { return mask::APIKey(token); }

std::string maskTokenIn(std::string text, std::string_view token) {
  // find() matches an empty token at every position, so without this check the loop would not end.
  if (token.empty()) return text;
  const std::string masked = maskedToken(token);
  // The search resumes after the inserted mask, so the mask's own characters are never matched
  // again.
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + masked.size())) {
    text.replace(at, token.size(), masked);
  }
  return text;
}

// Names, types and options stay as pulled; only settings kept locally are copied over. Tables
// match by ID, so one renamed on the platform keeps its settings, and by name only if the pulled
// table has no ID. Fields match by ID alone, so a field without one keeps its pulled values.
void keepLocalSettings(Schema& pulled, const Schema& stored) {
  pulled.Description = stored.Description;
  pulled.Created = stored.Created;
  pulled.Updated = stored.Updated;
  pulled.AutoExtend = stored.AutoExtend;
  pulled.MaterialRules = stored.MaterialRules;
  pulled.Governance = stored.Governance;
  pulled.Sync = stored.Sync;
  for (auto& table : pulled.Tables) {
    auto old_table = std::find_if(stored.Tables.begin(), stored.Tables.end(), [&](const auto& t) {
      return table.TableID.empty() ? t.Name == table.Name : t.TableID == table.TableID;
    });
    if (old_table == stored.Tables.end()) continue;
    for (auto& field : table.Fields) {
      if (field.PlatformFieldID.empty()) continue;
      auto old =
          std::find_if(old_table->Fields.begin(), old_table->Fields.end(),
                       [&](const auto& f) { return f.PlatformFieldID == field.PlatformFieldID; });
      if (old == old_table->Fields.end()) continue;
      field.Description = old->Description;
      field.Required = old->Required;
      field.AutoCreated = old->AutoCreated;
    }
  }
}

namespace detail {

Result<Schema> finishPull(const Context& ctx, Engine* engine, const std::string& token,
                          const std::string& name, const std::string& platform,
                          const std::string& target_type, std::vector<TableDef> tables,
                          std::string_view what) {
  Schema s;
  s.Name = name;
  s.Version = 1;
  s.Target = {platform, token};
  s.Tables = std::move(tables);
  // These defaults last only for a first pull or an engine without a schema store, since
  // keepLocalSettings replaces them with the stored ones.
  s.AutoExtend = {.Enabled = true, .MaxAutoFields = 20, .RequireConfirmation = false};
  // Built from s, so the tables must already be in place.
  s.Relationships = BuildFromSchema(s).ToRelationships();

  if (engine != nullptr && engine->Schemas) {
    // The stored copy may be missing or unreadable: then there is nothing to keep.
    if (auto stored = engine->Schemas->Load(ctx, name)) keepLocalSettings(s, *stored);
    // The stored copy has to be loaded and merged before this save replaces it. A failed save ends
    // the pull before the index and hook, while failures of the diagram file and the index update
    // are ignored.
    if (auto st = engine->Schemas->Save(ctx, s); !st) {
      return FailWrap(fmt::format("{}: save", what), st.error());
    }
    (void)WriteMermaidFile(engine->Schemas->GetSchemasDir(), s);
    if (engine->Index) {
      IndexEntry entry;
      entry.Name = name;
      entry.Description = s.Description;
      entry.Version = 1;
      entry.Platform = platform;
      entry.TargetType = target_type;
      entry.Status = "active";
      (void)engine->Index->UpdateTemplate(ctx, entry);
    }
  }
  // Runs without an engine too, so the hook cannot assume that the schema was saved.
  if (auto hook = OnSchemaPulled()) hook(name, s);
  return s;
}

}  // namespace detail

Result<Schema> PullSchema(const Context& ctx, Engine* engine, const std::string& app_token,
                          const std::string& name, const std::string& platform) {
  if (platform == "notion") return pullSchemaNotion(ctx, engine, app_token, name);
  auto bin = findLarkBin();
  if (!bin) return FailWrap("pull schema", bin.error());
  auto tables = listFeishuTables(ctx, *bin, app_token);
  if (!tables) return FailWrap("pull schema: list tables", tables.error());
  const std::string base = maskedToken(app_token);
  log::Stderrf("[lark-cli] +table-list returned {} tables for base {}", tables->size(), base);
  if (tables->empty())
    return Fail(fmt::format("pull schema: no tables found in Base {}", app_token));

  std::vector<TableDef> defs;
  defs.reserve(tables->size());
  for (const auto& t : *tables) {
    auto fields = listFeishuFields(ctx, *bin, app_token, t.ID);
    // Unlike the Notion path, one unreadable table ends the whole pull, and the stored schema
    // stays as it was because finishPull is not reached.
    if (!fields) {
      return Fail(Error::Wrap(
          fmt::format("pull schema: list fields for table {} ({})", text::Quote(t.Name), t.ID),
          fields.error()));
    }
    log::Stderrf("[lark-cli] +field-list returned {} fields for table {} ({}) in base {}",
                 fields->size(), text::Quote(t.Name), t.ID, base);
    defs.push_back(tableDefFromFeishu(t.ID, t.Name, *fields));
  }
  return detail::finishPull(ctx, engine, app_token, name, "lark", "base", std::move(defs),
                            "pull schema");
}

namespace {

// A failure as one log line may carry it: a child's whole output can be in
// the text, so it is cut, and the token masked.
std::string logText(const Error& e, std::string_view token) {
  constexpr size_t kMax = 4096;
  // Masking comes before the cut: a cut through the middle of the token would leave a piece that
  // no longer matches.
  std::string text = maskTokenIn(e.Message(), token);
  if (text.size() <= kMax) return text;
  return std::string(text::TruncateUTF8(text, kMax)) + "…";
}

}  // namespace

std::string failureForLog(const Error& e, std::string_view token) { return logText(e, token); }

// Needs both engine.Index and engine.Schemas to be set. A template that fails is logged and
// skipped, and cancellation is checked between templates.
void PullBoundTemplates(const Context& ctx, Engine& engine) {
  auto entries = engine.Index->ListTemplates(ctx);
  if (!entries) {
    log::Printf("[template] failed to list templates for auto-pull: {}", entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    if (ctx.Done()) return;
    auto stored = engine.Schemas->Load(ctx, entry.Name);
    if (!stored) {
      log::Printf("[template] skip pull {}: load schema failed: {}", entry.Name, stored.error());
      continue;
    }
    const std::string& token = stored->Target.AppToken;
    if (token.empty()) continue;
    log::Printf("[template] auto-pulling schema for '{}' (platform={})...", entry.Name,
                stored->Target.Platform);
    auto pulled = PullSchema(ctx, &engine, token, entry.Name, stored->Target.Platform);
    if (!pulled) {
      // The runner's text names its whole argument list, the Base token with it.
      log::Printf("[template] auto-pull '{}' failed: {}", entry.Name,
                  logText(pulled.error(), token));
      continue;
    }
    // PullSchema has saved it already; a second save would only repeat that.
    if (pulled->Version != stored->Version || pulled->Tables.size() != stored->Tables.size()) {
      log::Printf("[template] auto-pull '{}': schema updated (v{} → v{})", entry.Name,
                  stored->Version, pulled->Version);
    }
  }
}

}  // namespace vantrel::tmpl
