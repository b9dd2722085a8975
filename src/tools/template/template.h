// The tools through which an agent works with data templates: ingest
// material, view and change a schema on its platform, lint, list, create,
// import and roll back templates, keep the person-to-open_id map, and ask
// for the relationship graph, a chain of links and suggestions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"
#include "template/engine.h"

namespace vantrel::tools::tmpltools {

struct TemplateIngestReq {
  std::string tmpl;
  std::string table_name;
  std::string content;
  std::string file_path;
};
struct TemplateSchemaReq {
  std::string tmpl;
  std::string action;
  std::string table;
  json field;
  bool confirmed = false;
};
struct TemplateNameReq {
  std::string tmpl;
};
struct TemplateListReq {};
struct TemplateCreateReq {
  std::string name;
  std::string config;
};
struct TemplateImportReq {
  std::string platform;
  std::string app_token;
  std::string table_id;
  std::string name;
  bool pull_data = false;
};
struct TemplateRollbackReq {
  std::string tmpl;
  int64_t version = 0;
};
struct TemplateUserMappingReq {
  std::string action;
  std::string name;
  std::string open_id;
};
struct TemplateFindPathReq {
  std::string tmpl;
  std::string from_table;
  std::string to_table;
};

class TemplateTools {
 public:
  explicit TemplateTools(std::shared_ptr<tmpl::Engine> engine) : engine_(std::move(engine)) {}

  // The eleven tools, template_ingest first.
  Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools() const;

  // Each answers the text the model gets; failures are errors. A stored
  // app_token never appears whole in an answer or an error.
  Result<std::string> Ingest(const Context& ctx, const TemplateIngestReq& req) const;
  Result<std::string> SchemaAction(const Context& ctx, const TemplateSchemaReq& req) const;
  Result<std::string> Lint(const Context& ctx, const TemplateNameReq& req) const;
  Result<std::string> List(const Context& ctx, const TemplateListReq& req) const;
  Result<std::string> Create(const Context& ctx, const TemplateCreateReq& req) const;
  Result<std::string> Import(const Context& ctx, const TemplateImportReq& req) const;
  Result<std::string> Rollback(const Context& ctx, const TemplateRollbackReq& req) const;
  Result<std::string> UserMapping(const Context& ctx, const TemplateUserMappingReq& req) const;
  Result<std::string> Graph(const Context& ctx, const TemplateNameReq& req) const;
  Result<std::string> FindPath(const Context& ctx, const TemplateFindPathReq& req) const;
  Result<std::string> Suggest(const Context& ctx, const TemplateNameReq& req) const;

 private:
  Result<std::string> schemaAction(const Context& ctx, const TemplateSchemaReq& req,
                                   const tmpl::Schema& schema) const;
  std::shared_ptr<tmpl::Engine> engine_;
};

TemplateTools NewTemplateTools(std::shared_ptr<tmpl::Engine> engine);

// Writes the schema's relationship document beside the schemas; a failure
// is only logged.
void updateMermaid(tmpl::Engine& engine, const tmpl::Schema& schema);

// A link field whose link_table names a table of the schema gets that
// table's id instead.
void linkByTableID(const tmpl::Schema& schema, tmpl::FieldDef& field);

// The schema as the tools show it: the JSON form with the token masked.
ojson maskedSchemaJSON(const tmpl::Schema& schema);

// A copy of j whose object keys are lower case, except inside the free maps
// "property" and "rules"; of two keys that fold alike the exact one wins.
json foldRecordKeys(const json& j);

}  // namespace vantrel::tools::tmpltools

namespace vantrel::platform::agentkit {
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateIngestReq,
                    Member(&T::tmpl, "template", "模板名称"),
                    Member(&T::table_name, "table_name", "表名称"),
                    Member(&T::content, "content", "文本内容", kOmitEmpty),
                    Member(&T::file_path, "file_path", "文件路径", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateSchemaReq,
                    Member(&T::tmpl, "template", "模板名称"),
                    Member(&T::action, "action",
                           "操作:view/add_field/remove_field/add_table/remove_table/sync"),
                    Member(&T::table, "table", "目标表名 (对于 add_field/remove_field 建议指定)",
                           kOmitEmpty),
                    Member(&T::field, "field",
                           "字段定义，例如 {\"name\":\"价格\",\"type\":\"number\"}", kOmitEmpty),
                    Member(&T::confirmed, "confirmed", "是否确认操作（删除操作需要确认）",
                           kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateNameReq, Member(&T::tmpl, "template", "模板名称"));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateCreateReq, Member(&T::name, "name", "模板名称"),
                    Member(&T::config, "config", "模板配置JSON"));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateImportReq,
                    Member(&T::platform, "platform", "平台类型:lark/notion"),
                    Member(&T::app_token, "app_token", "飞书多维表格app_token或Notion集成Token"),
                    Member(&T::table_id, "table_id", "飞书表格ID"),
                    Member(&T::name, "name", "模板名称", kOmitEmpty),
                    Member(&T::pull_data, "pull_data", "是否同时拉取已有数据", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateRollbackReq,
                    Member(&T::tmpl, "template", "模板名称"),
                    Member(&T::version, "version", "回滚版本号(-1=上一个版本)"));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateUserMappingReq,
                    Member(&T::action, "action", "操作类型:get/set"),
                    Member(&T::name, "name", "人员名称(支持模糊查询)", kOmitEmpty),
                    Member(&T::open_id, "open_id", "飞书open_id(当action为set时必填)", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateFindPathReq,
                    Member(&T::tmpl, "template", "模板名称"),
                    Member(&T::from_table, "from_table", "起始表名"),
                    Member(&T::to_table, "to_table", "目标表名"));
}  // namespace vantrel::platform::agentkit

namespace vantrel::platform::agentkit {
VANTREL_TOOL_PARAMS(tools::tmpltools::TemplateListReq);
}  // namespace vantrel::platform::agentkit
