/*
 * Turns a schema's link fields into named edges and derives the ingestion order, diagram, JSON and
 * path views from them. BuildFromSchema runs first and resolves table ids to names; the later
 * steps compare names only, so tables sharing a name act as one node. The sort and the path search
 * build their own adjacency maps on each call. GenerateMermaidMarkdown chains build, diagram and
 * sort into one document, which WriteMermaidFile puts on disk.
 */
#include "template/graph.h"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "common/fs.h"
#include "common/json.h"

namespace vantrel::tmpl {

RelationshipGraph BuildFromSchema(const Schema& schema) {
  RelationshipGraph g;
  std::unordered_map<std::string, std::string> id_to_name;
  // The id map is complete before any link is resolved, so a field may point to a table declared
  // later.
  for (const auto& t : schema.Tables) id_to_name[t.TableID] = t.Name;
  std::set<std::string> seen;
  for (const auto& t : schema.Tables) {
    g.Tables.push_back(t.Name);
    for (const auto& f : t.Fields) {
      if (f.LinkTable.empty()) continue;
      // The value is looked up as an id first. One that matches no id is kept as it stands, so a
      // link to tZ still gets an edge, and a link that already holds the name A ends at A.
      auto it = id_to_name.find(f.LinkTable);
      std::string target = it != id_to_name.end() ? it->second : f.LinkTable;
      std::string key = t.Name + "|" + target + "|" + f.Name;
      // Two peer fields from B to tA both give the key B|A|peer and the second is dropped; owner
      // gives B|A|owner and stays.
      if (!seen.insert(key).second) continue;
      g.Edges.push_back({t.Name, target, f.Name, "", f.Type.empty() ? "link" : f.Type});
    }
  }
  return g;
}

// Depth-first walk that appends a name once its targets are finished. With A linking to B and B to
// A, it starts at A, meets A again under B, records the cycle A, B and then finishes B before A.
// Targets missing from Tables are visited too and appear in the order.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>
RelationshipGraph::TopologicalSort() const {
  enum class State { Unvisited, OnPath, Done };
  std::map<std::string, std::vector<std::string>> successors;
  for (const auto& e : Edges) successors[e.From].push_back(e.To);
  std::map<std::string, State> state;
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> cycles;
  std::vector<std::string> path;

  auto visit = [&](auto&& self, const std::string& name) -> void {
    State& s = state[name];
    if (s == State::Done) return;
    if (s == State::OnPath) {
      // OnPath means the name is in path, so the search finds it; the cycle runs from there to the
      // end.
      auto at = std::find(path.begin(), path.end(), name);
      cycles.emplace_back(at, path.end());
      return;
    }
    s = State::OnPath;
    path.push_back(name);
    auto it = successors.find(name);
    if (it != successors.end()) {
      for (const auto& next : it->second) self(self, next);
    }
    path.pop_back();
    state[name] = State::Done;
    order.push_back(name);
  };
  for (const auto& t : Tables) {
    if (state[t] == State::Unvisited) visit(visit, t);
  }
  return {order, cycles};
}

std::string RelationshipGraph::GenerateMermaid() const {
  std::string out = "erDiagram\n";
  for (const auto& e : Edges) {
    const char* symbol =
        (e.Type == "duplex_link" || e.Type == "bidirectional_link") ? "||--|{" : "||--o{";
    // The linked table stands on the left as the single side: field a of B linking to A gives A
    // ||--o{ B.
    out += fmt::format("    {} {} {} : \"{}\"\n", e.To, symbol, e.From, e.FromField);
  }
  return out;
}

Result<std::string> RelationshipGraph::GraphToJSON() const {
  ojson o = ojson::object();
  // Null is set explicitly because an empty list would otherwise be written as [].
  if (Tables.empty()) {
    o["tables"] = nullptr;
  } else {
    o["tables"] = Tables;
  }
  if (Edges.empty()) {
    o["edges"] = nullptr;
  } else {
    ojson edges = ojson::array();
    for (const auto& e : Edges) {
      ojson x = ojson::object();
      x["from"] = e.From;
      x["to"] = e.To;
      x["from_field"] = e.FromField;
      x["to_field"] = e.ToField;
      x["type"] = e.Type;
      edges.push_back(std::move(x));
    }
    o["edges"] = std::move(edges);
  }
  try {
    return ToJSON(o);
  } catch (const std::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

// Breadth-first search, so the first chain to reach the goal is a shortest one. Equal names return
// at once, even when the graph does not know the name.
std::vector<std::string> RelationshipGraph::FindPath(const std::string& from,
                                                     const std::string& to) const {
  if (from == to) return {from};
  std::map<std::string, std::vector<std::string>> neighbours;
  for (const auto& e : Edges) {
    neighbours[e.From].push_back(e.To);
    neighbours[e.To].push_back(e.From);
  }
  std::set<std::string> seen{from};
  std::map<std::string, std::string> prev;
  std::deque<std::string> queue{from};
  while (!queue.empty()) {
    std::string cur = queue.front();
    queue.pop_front();
    // prev leads from a name back to the one that found it: A to C through B is collected as C, B,
    // A and reversed on return.
    if (cur == to) {
      std::vector<std::string> chain{to};
      while (chain.back() != from) chain.push_back(prev[chain.back()]);
      return {chain.rbegin(), chain.rend()};
    }
    for (const auto& n : neighbours[cur]) {
      // Names are marked when queued, so prev is set once per name and the walk back cannot loop.
      if (seen.insert(n).second) {
        prev[n] = cur;
        queue.push_back(n);
      }
    }
  }
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>> RelationshipGraph::GetLinkedTables(
    const std::string& table) const {
  std::vector<std::string> incoming, outgoing;
  for (const auto& e : Edges) {
    if (e.To == table) incoming.push_back(e.From);
    if (e.From == table) outgoing.push_back(e.To);
  }
  return {incoming, outgoing};
}

std::vector<TableRelation> RelationshipGraph::ToRelationships() const {
  std::vector<TableRelation> out;
  for (const auto& e : Edges) out.push_back({e.From, e.FromField, e.To, e.ToField, e.Type});
  return out;
}

std::string GenerateMermaidMarkdown(const Schema& schema) {
  RelationshipGraph g = BuildFromSchema(schema);
  std::string out = fmt::format("# Table Relationship Diagram - {}\n\n", schema.Name);
  out += "```mermaid\n";
  out += g.GenerateMermaid();
  out += "```";
  out += "\n\n## Ingestion Order\n\n";
  auto [order, cycles] = g.TopologicalSort();
  for (const auto& name : order) {
    // Each item is written as 1. because Markdown renderers number the list themselves.
    out += fmt::format("1. **{}**", name);
    for (const auto& e : g.Edges) {
      if (e.From == name) {
        out += fmt::format(" (depends on: {})", e.To);
        break;
      }
    }
    out += "\n";
  }
  if (!cycles.empty()) {
    out += "\n## Cycles Detected\n";
    for (const auto& c : cycles) out += fmt::format("- [{}]\n", fmt::join(c, " "));
  }
  return out;
}

Status WriteMermaidFile(const std::string& schemas_dir, const Schema& schema) {
  // The name becomes part of the path, so it is validated before the path is built.
  TRY(ValidateName(schema.Name));
  std::string path = (std::filesystem::path(schemas_dir) / (schema.Name + ".mermaid.md")).string();
  return fs::AtomicWriteFile(path, GenerateMermaidMarkdown(schema), 0644);
}

}  // namespace vantrel::tmpl
