// The links between the tables of a template, derived from its link fields:
// ingestion order, cycles, the Mermaid diagram and its Markdown document, the
// JSON form and the shortest chain of links between two tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "template/schema.h"

namespace vantrel::tmpl {

struct GraphEdge {
  std::string From;       // the table holding the link field
  std::string To;         // the linked table's name, else the raw link_table
  std::string FromField;  // the link field
  std::string ToField;    // empty as built
  std::string Type;       // the field's type, "link" when it has none
  bool operator==(const GraphEdge&) const = default;
};

struct RelationshipGraph {
  std::vector<std::string> Tables;  // schema order, duplicates kept
  std::vector<GraphEdge> Edges;     // one per distinct (table, target, field)

  // Each name after every name it links to; cycles from the repeated name on.
  std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> TopologicalSort()
      const;
  std::string GenerateMermaid() const;
  // Compact {"tables":...,"edges":...}; empty lists are null.
  Result<std::string> GraphToJSON() const;
  // Shortest chain ignoring link direction; empty when there is none.
  std::vector<std::string> FindPath(const std::string& from, const std::string& to) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> GetLinkedTables(
      const std::string& table) const;
  std::vector<TableRelation> ToRelationships() const;
};

RelationshipGraph BuildFromSchema(const Schema& schema);
std::string GenerateMermaidMarkdown(const Schema& schema);
// Writes <schemas_dir>/<name>.mermaid.md (0644); creates no folder.
Status WriteMermaidFile(const std::string& schemas_dir, const Schema& schema);

}  // namespace vantrel::tmpl
