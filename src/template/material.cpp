/*
 * Turns free text into values for a template's fields, and a schema into suggestions, by building
 * a Chinese prompt, sending it through an LLMClient and reading JSON out of the reply. Ingestion
 * runs DetectType first; text then goes through prompt, Chat, ExtractJSON and parsing in
 * ClassifyText, while images take a separate branch. AnalyzeSchema follows the same path with its
 * own prompt and parser, but reports an unreadable reply as an error where ClassifyText returns a
 * flagged empty result. The processor's stored scope is guarded by a mutex, and classification
 * works from the scope passed in by the caller.
 */
#include "template/material.h"

#include <re2/re2.h>

#include "common/json.h"
#include "common/text.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "template/graph.h"

namespace vantrel::tmpl {

namespace ak = platform::agentkit;

namespace {

// The truncation note in relationshipSection spells out 15 in its text, so change both together.
constexpr size_t kMaxPromptRelations = 15;
// Counted in bytes, so a reply of Chinese text shows far fewer than 200 characters.
constexpr size_t kReplyExcerptBytes = 200;

// Errors from Generate pass through unchanged; ClassifyText adds its own kind afterwards,
// AnalyzeSchema does not.
class ModelAdapter : public LLMClient {
 public:
  explicit ModelAdapter(std::shared_ptr<ak::ToolChatModel> model) : model_(std::move(model)) {}
  Result<std::string> Chat(const Context& ctx, const std::string& prompt) override {
    ASSIGN_OR_RETURN(ak::ChatMessage reply, model_->Generate(ctx, {ak::UserMessage(prompt)}));
    return reply.content;
  }

 private:
  std::shared_ptr<ak::ToolChatModel> model_;
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ToLower(a) == text::ToLower(b);
}

// Wording for parse errors, which can end up in ProcessResult.Warnings. The default branch covers
// the integer, unsigned and float kinds alike.
std::string jsonKindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a text";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

// An object of text values; null is no object (nullopt, no error).
Result<std::optional<std::map<std::string, std::string>>> textMap(const json& v,
                                                                  std::string_view what) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!v.is_object()) return Fail(Errorf("cannot read {} as the object {}", jsonKindName(v), what));
  std::map<std::string, std::string> out;
  for (const auto& [k, x] : v.items()) {
    // A null value keeps its key with an empty text, so {"a": null} still reports that field a was
    // seen.
    if (x.is_null()) {
      out[k] = "";
      continue;
    }
    // Numbers and booleans are not converted: one value such as 12 instead of "12" fails the whole
    // map.
    if (!x.is_string()) {
      return Fail(Errorf("cannot read {} as a text for the key {} of {}", jsonKindName(x),
                         text::Quote(k), what));
    }
    out[k] = x.get<std::string>();
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// An unset member means the key was absent or null, while an empty object gives a set but empty
// map. ClassifyText relies on this difference to choose between the two reply forms.
struct ReplyRecord {
  std::optional<std::map<std::string, std::string>> fields;
  std::optional<std::map<std::string, std::string>> types;
};

// The reply as {"fields": {...}, "types": {...}}, keys matched without case.
Result<ReplyRecord> parseRecord(const std::string& reply) {
  ASSIGN_OR_RETURN(json v, ParseJSON(reply));
  ReplyRecord rec;
  // A null reply is an empty record and no error, which lets ClassifyText go on to the flat form.
  if (v.is_null()) return rec;
  if (!v.is_object()) return Fail(Errorf("cannot read {} as the reply object", jsonKindName(v)));
  // Other keys are skipped whatever their value. If two spellings such as "Fields" and "fields"
  // both occur, the one visited later replaces the earlier.
  for (const auto& [k, x] : v.items()) {
    if (equalFoldASCII(k, "fields")) {
      ASSIGN_OR_RETURN(rec.fields, textMap(x, "fields"));
    } else if (equalFoldASCII(k, "types")) {
      ASSIGN_OR_RETURN(rec.types, textMap(x, "types"));
    }
  }
  return rec;
}

std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Builds one prompt line, such as "- 状态 (select): 当前状态 [required] (可选项: [A, B])". Options are
// listed for select alone; a type without a hint, such as text, ends after the description or the
// required mark.
std::string fieldLine(const FieldDef& f) {
  std::string line = fmt::format("- {} ({}): {}", f.Name, f.Type, f.Description);
  if (f.Required) line += " [required]";
  if (f.Type == "select" && !f.Options.empty()) {
    std::vector<std::string> names;
    for (const auto& o : f.Options) names.push_back(o.Name);
    line += fmt::format(" (可选项: [{}])", fmt::join(names, ", "));
  }
  if (f.Type == "link") line += " (关联字段，填写目标记录的显示名称)";
  if (f.Type == "date") {
    line += " (日期字段，填写 YYYY-MM-DD 格式)";
  } else if (f.Type == "user" || f.Type == "person" || f.Type == "group_chat") {
    line += " (人员字段，填写人员姓名)";
  } else if (f.Type == "number") {
    line += " (数字字段，仅填写数字)";
  } else if (f.Type == "multi_select") {
    line += " (多选字段，多个值用逗号分隔)";
  }
  return line;
}

// Returns an empty text when there are no relations, so the heading is left out of the prompt too.
// Otherwise the section brings its own leading newline.
std::string relationshipSection(const std::vector<TableRelation>& relations) {
  if (relations.empty()) return "";
  std::vector<std::string> lines;
  for (size_t i = 0; i < relations.size() && i < kMaxPromptRelations; ++i) {
    const auto& r = relations[i];
    lines.push_back(fmt::format("- {}.{} → {}", r.FromTable, r.FromField, r.ToTable));
  }
  std::string out = fmt::format(
      "\n## 表关系\n{}\n"
      "重要：处理数据时注意表之间的依赖关系。包含关联字段（多的一方）的表依赖于被关联的表（一的一"
      "方）。",
      fmt::join(lines, "\n"));
  // With 16 relations the first 15 are listed and this note is added; with exactly 15 it is not.
  if (relations.size() > kMaxPromptRelations) out += "\n注意：仅显示前 15 条关系（共更多条）";
  return out;
}

// The match is exact and case-sensitive. Any other platform, the empty one included, gets the 飞书
// hints.
std::string platformHints(const std::string& platform) {
  if (platform == "notion") {
    return "\n## Notion 字段提示\n- person 字段：填写 Notion 用户名或邮箱\n- relation "
           "字段：填写关联记录的标题\n- status/select 字段：仅填写选项列表中存在的值\n- date "
           "字段：填写 YYYY-MM-DD 格式";
  }
  return "\n## 飞书字段提示\n- person/user/group_chat 字段：填写人员姓名\n- link "
         "字段：填写关联记录的显示名称\n- date 字段：填写 YYYY-MM-DD 格式\n- multi_select "
         "字段：多个值用逗号分隔";
}

// The outline prints LinkTable as stored in the field, while the summary takes its neighbours from
// the graph. Both are gathered first because the edge and table counts stand between them in the
// prompt.
std::string buildSuggestPrompt(const Schema& schema) {
  RelationshipGraph g = BuildFromSchema(schema);
  std::string outline;
  for (const auto& t : schema.Tables) {
    outline += fmt::format("Table: {}\n", t.Name);
    for (const auto& f : t.Fields) {
      outline +=
          fmt::format("  - {} ({}){}", f.Name, f.Type, f.AutoCreated ? " [auto_created]" : "");
      if (!f.LinkTable.empty()) outline += fmt::format(" → {}", f.LinkTable);
      outline += "\n";
    }
  }
  std::string summary;
  for (const auto& t : schema.Tables) {
    auto [in, out] = g.GetLinkedTables(t.Name);
    summary +=
        fmt::format("- Table {}: incoming={}, outgoing={}\n", t.Name, listText(in), listText(out));
  }
  return fmt::format(
      "你是一个结构化数据设计专家。分析以下模板 Schema 并提供优化建议。\n\nSchema:\n{}\n\n关系：{} "
      "条边，{} 个表\n表连接摘要：\n{}\n\n最多提供 3 条改进建议。请考虑：\n- "
      "根据表名/用途判断是否缺少必要的字段\n- "
      "类型不匹配（如应该是数字/日期/选择而非文本的字段）\n- "
      "缺少可能合理存在的关联关系\n- 可以移除的冗余或自动创建的字段\n\n仅返回 JSON "
      "数组，每个对象包含字段：suggestion, table, field, reason。",
      outline, g.Edges.size(), schema.Tables.size(), summary);
}

// Keeps null (nullopt) apart from [] (an empty list). One unreadable item fails the whole list, so
// a caller gets no partial result.
Result<std::optional<std::vector<SuggestResult>>> parseSuggestions(const std::string& text) {
  ASSIGN_OR_RETURN(json v, ParseJSON(text));
  if (v.is_null()) return std::nullopt;
  std::vector<SuggestResult> out;
  if (!v.is_array())
    return Fail(Errorf("cannot read {} as a list of suggestions", jsonKindName(v)));
  for (const auto& item : v) {
    SuggestResult s;
    // A null item is kept as a suggestion with four empty texts, so the list stays as long as the
    // array.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Fail(Errorf("cannot read {} as a suggestion", jsonKindName(item)));
      }
      for (const auto& [k, x] : item.items()) {
        std::string* target = nullptr;
        if (equalFoldASCII(k, "suggestion")) target = &s.Suggestion;
        if (equalFoldASCII(k, "table")) target = &s.Table;
        if (equalFoldASCII(k, "field")) target = &s.Field;
        if (equalFoldASCII(k, "reason")) target = &s.Reason;
        // Skipping comes before the type check: {"x": 1} and {"table": null} are accepted, while
        // {"table": 1} is an error.
        if (!target || x.is_null()) continue;
        if (!x.is_string()) {
          return Fail(
              Errorf("cannot read {} as a text for the key {}", jsonKindName(x), text::Quote(k)));
        }
        *target = x.get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The first bytes of a reply for an error text, cut at a character boundary.
std::string excerpt(const std::string& reply) {
  // A reply of exactly 200 bytes is returned whole, without the dots.
  if (reply.size() <= kReplyExcerptBytes) return reply;
  return std::string(text::TruncateUTF8(reply, kReplyExcerptBytes)) + "...";
}

}  // namespace

Error MaterialProcessorError(const ErrorKind& type, std::string_view message) {
  return Error(type, fmt::format("[{}] {}", type.name, message));
}

std::shared_ptr<LLMClient> NewLLMAdapter(std::shared_ptr<ak::ToolChatModel> model) {
  return std::make_shared<ModelAdapter>(std::move(model));
}

MaterialProcessor::MaterialProcessor(std::shared_ptr<LLMClient> llm) : llm_(std::move(llm)) {}

std::shared_ptr<MaterialProcessor> NewMaterialProcessor(std::shared_ptr<LLMClient> llm) {
  return std::make_shared<MaterialProcessor>(std::move(llm));
}

void MaterialProcessor::SetRelationships(std::vector<TableRelation> relations) {
  std::lock_guard lock(mu_);
  scope_.Relations = std::move(relations);
}

void MaterialProcessor::SetPlatform(std::string platform) {
  std::lock_guard lock(mu_);
  scope_.Platform = std::move(platform);
}

// Returns a copy made under the lock, so the caller can use it while another thread calls a
// setter. The two setters lock separately, so a call between them sees one new value beside one
// old.
ClassifyScope MaterialProcessor::Scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

// A path decides the type even when Content is set; Content counts only when there is no path.
Result<std::string> MaterialProcessor::DetectType(const Material& m) {
  if (m.Content.empty() && m.FilePath.empty()) {
    return Fail(MaterialProcessorError(kUnsupportedType, "empty material"));
  }
  if (m.FilePath.empty()) return std::string("text/plain");
  std::string_view path = m.FilePath;
  // Both separators are cut before looking for a dot, so a dot in a directory name is not taken
  // for an extension: "dir.v2/README" leaves "README" and an empty ext.
  auto sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The last dot counts, so "archive.tar.gz" gives ".gz" and is refused.
  auto dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : text::ToLower(last.substr(dot));
  if (ext == ".md" || ext == ".txt" || ext == ".log") return std::string("text/plain");
  // The subtype is the lower-cased extension as it stands: "a.jpg" gives image/jpg and
  // "photo.JPEG" gives image/jpeg.
  for (const char* image : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp"}) {
    if (ext == image) return "image/" + ext.substr(1);
  }
  return Fail(MaterialProcessorError(kUnsupportedType, "unknown file type: " + ext));
}

std::string BuildClassificationPrompt(const std::string& content,
                                      const std::vector<FieldDef>& fields,
                                      const ClassifyScope& scope) {
  std::vector<std::string> lines;
  for (const auto& f : fields) lines.push_back(fieldLine(f));
  // The doubled braces are fmt escapes and reach the model as single ones. The content is passed
  // as an argument, so braces inside it are not read as placeholders. The arguments must stay in
  // the order field lines, relations, hints, content.
  return fmt::format(
      "你是一个内容分类器。请从提供的文本内容中提取所有字段，包括仅出现名称的字段。\n\n可用字段：\n"
      "{}"
      "\n{}\n{}\n文本内容：\n{}\n\n重要规则：\n- 提取文本内容中出现的所有字段名\n- "
      "对于关联字段(link)，提取文本中的显示名称\n- "
      "如果文本中提到的值不匹配任何已有字段，推断其类型（text/number/date/select/checkbox/user/"
      "attachment）并加入 types 对象\n- 返回包含 \"fields\" 和 \"types\" 键的 JSON 对象：\n  "
      "{{\"fields\": {{\"已有字段\": \"值\"}}, \"types\": {{\"新字段\": "
      "\"number\"}}}}\n\n仅输出合法的 JSON，不要添加任何其他文字。",
      fmt::join(lines, "\n"), relationshipSection(scope.Relations), platformHints(scope.Platform),
      content);
}

Result<ProcessResult> MaterialProcessor::ClassifyText(const Context& ctx, const std::string& text,
                                                      const std::vector<FieldDef>& fields,
                                                      const ClassifyScope& scope) {
  if (!llm_) return Fail(MaterialProcessorError(kLLMUnavailable, "LLM client not configured"));
  auto reply = llm_->Chat(ctx, BuildClassificationPrompt(text, fields, scope));
  // Whatever kind the client's error had, the caller sees kLLMUnavailable with the original
  // message behind the prefix.
  if (!reply) return Fail(MaterialProcessorError(kLLMUnavailable, reply.error().Message()));
  // Models fence their JSON often enough that the fence is read through.
  std::string body = ExtractJSON(*reply);
  // Without a fence, or with an empty one, the whole reply is parsed.
  if (body.empty()) body = *reply;

  ProcessResult result;
  std::optional<Error> first_error;
  auto rec = parseRecord(body);
  // The record form wins as soon as "fields" is an object, even an empty one. A reply holding just
  // "types" does not count as a record and goes on to the flat form.
  if (rec && rec->fields) {
    result.ClassifiedFields = std::move(*rec->fields);
    result.FieldTypes = std::move(rec->types);
    return result;
  }
  // Kept because the record error names the more telling problem: for {"fields": {"a": 12}} it
  // points at key a, while the flat attempt complains about "fields" itself.
  if (!rec) first_error = rec.error();
  // Second attempt: the whole object as field values, so {"价格": "12"} gives one field. It can
  // succeed after the record form failed: {"fields": "x"} becomes a field named "fields".
  auto flat = ParseJSON(body).and_then([](json v) { return textMap(v, "of the reply"); });
  if (flat) {
    // A null reply gets here with no map and returns an empty result, without a warning or the
    // fallback flag.
    if (*flat) result.ClassifiedFields = std::move(**flat);
    return result;
  }
  if (!first_error) first_error = flat.error();
  // An unreadable reply is still a successful Result, so callers must look at UsedFallback to tell
  // it from a reply without fields. An error is certain to be set here, since the flat attempt has
  // failed.
  result.UsedFallback = true;
  result.Warnings.push_back(
      fmt::format("failed to parse LLM response: {}", first_error->Message()));
  return result;
}

Result<ProcessResult> MaterialProcessor::ProcessImage(const Context&, const std::string&,
                                                      const std::vector<FieldDef>&) {
  if (!llm_) return Fail(MaterialProcessorError(kLLMUnavailable, "LLM client not configured"));
  return ProcessResult{};
}

Result<ProcessResult> MaterialProcessor::IngestMaterial(const Context& ctx, const Material& m,
                                                        const std::vector<FieldDef>& fields,
                                                        const ClassifyScope& scope) {
  // The type is settled before the model is looked at, so empty material reports unsupported_type
  // even when no client is set.
  ASSIGN_OR_RETURN(std::string type, DetectType(m));
  // Content is passed on and the file is not opened: a text path with empty Content sends a prompt
  // with empty text.
  if (text::StartsWith(type, "text/")) return ClassifyText(ctx, m.Content, fields, scope);
  return ProcessImage(ctx, m.FilePath, fields);
}

std::string ExtractJSON(const std::string& reply) {
  // (?s) lets the dot cross line breaks, and the lazy group stops at the first closing fence. The
  // tag is matched in lower case; any other tag stays in the body, so "```yaml" yields text
  // starting with "yaml". Being static, the pattern is compiled once.
  static const re2::RE2 fence("(?s)```(?:json)?\\s*\\n?(.*?)\\n?```");
  std::string body;
  if (!re2::RE2::PartialMatch(reply, fence, &body)) return "";
  return std::string(text::TrimSpace(body));
}

ojson SuggestResultToJSON(const SuggestResult& s) {
  ojson o = ojson::object();
  o["suggestion"] = s.Suggestion;
  jsonw::PutOmitEmpty(o, "table", s.Table);
  jsonw::PutOmitEmpty(o, "field", s.Field);
  o["reason"] = s.Reason;
  return o;
}

Result<std::optional<std::vector<SuggestResult>>> AnalyzeSchema(
    const Context& ctx, const Schema& schema, const std::shared_ptr<LLMClient>& llm) {
  // Built without MaterialProcessorError, so this message has no "[llm_unavailable]" prefix, and a
  // Chat error below is likewise passed on as it came.
  if (!llm) return Fail(Error(kLLMUnavailable, "LLM not available"));
  ASSIGN_OR_RETURN(std::string reply, llm->Chat(ctx, buildSuggestPrompt(schema)));
  std::string body = ExtractJSON(reply);
  if (body.empty()) body = std::string(text::TrimSpace(reply));
  auto parsed = parseSuggestions(body);
  if (!parsed) {
    // The excerpt is taken from the raw reply, not from body, so text around a fence shows up in
    // the error.
    return Fail(Error::WrapAs(fmt::format("failed to parse LLM suggestions: {} (response: {})",
                                          parsed.error().Message(), excerpt(reply)),
                              parsed.error()));
  }
  return parsed;
}

}  // namespace vantrel::tmpl
