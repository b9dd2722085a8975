/*
 * Runs small hand-built schemas through the graph code and compares edges, order, cycles, JSON,
 * paths and the whole Markdown document. goldenCases feeds both the golden-file comparison and the
 * structural tests, so a changed case needs its file in testdata changed with it. Table ids differ
 * from table names, as in tA and A, which shows whether an id was resolved.
 */
#include "template/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/fs.h"
#include "testing/temp_dir.h"

namespace vantrel::tmpl {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// The target is stored as given: usually a table id, but the duplex case also passes the name A.
FieldDef link(std::string name, std::string target, std::string type = "link") {
  FieldDef f{.Name = std::move(name), .Type = std::move(type)};
  f.LinkTable = std::move(target);
  return f;
}

Schema graphSchema(std::string name, std::vector<TableDef> tables) {
  Schema s;
  s.Name = std::move(name);
  s.Tables = std::move(tables);
  return s;
}

// The cases of the golden relationship documents in testdata/.
std::map<std::string, Schema> goldenCases() {
  // Each key is also the schema's name and the stem of its golden file. The duplex case repeats
  // one field and adds a link without a type; the outside case links to an id that no table has.
  return {
      {"basic", graphSchema("basic", {{"A", "tA", {}}, {"B", "tB", {link("a", "tA")}}})},
      {"duplex",
       graphSchema("duplex", {{"A", "tA", {}},
                              {"B",
                               "tB",
                               {link("peer", "tA", "duplex_link"),
                                link("peer", "tA", "duplex_link"), link("owner", "A", "")}}})},
      {"cycle",
       graphSchema("cycle", {{"A", "tA", {link("b", "tB")}}, {"B", "tB", {link("a", "tA")}}})},
      {"self", graphSchema("self", {{"A", "tA", {link("parent", "tA")}}})},
      {"outside", graphSchema("outside", {{"A", "tA", {link("z", "tZ")}}})},
      {"empty", graphSchema("empty", {})},
  };
}

// Without the environment variable the path is relative to the working directory. An unreadable
// file marks the test as failed but returns empty text, so the remaining cases still run.
std::string golden(const std::string& name) {
  const char* dir = std::getenv("VANTREL_TEST_SOURCE_DIR");
  std::string base = dir ? dir : "src/template";
  auto text = fs::ReadFile(base + "/testdata/" + name + ".mermaid.md");
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

TEST(RelationshipDocument, MatchesTheGoldenFiles) {
  for (const auto& [name, schema] : goldenCases()) {
    EXPECT_EQ(GenerateMermaidMarkdown(schema), golden(name)) << name;
  }
}

TEST(RelationshipGraph, EdgesOrderAndCycles) {
  // operator[] inserts an empty schema for an unknown key, so the keys used below must match
  // goldenCases exactly.
  auto cases = goldenCases();
  RelationshipGraph basic = BuildFromSchema(cases["basic"]);
  EXPECT_THAT(basic.Edges, ElementsAre(GraphEdge{"B", "A", "a", "", "link"}));
  EXPECT_EQ(basic.TopologicalSort().first, (Strings{"A", "B"}));
  EXPECT_THAT(basic.ToRelationships(), ElementsAre(TableRelation{"B", "a", "A", "", "link"}));
  EXPECT_EQ(basic.GetLinkedTables("A"), (std::pair<Strings, Strings>{{"B"}, {}}));
  EXPECT_EQ(basic.GetLinkedTables("B"), (std::pair<Strings, Strings>{{}, {"A"}}));

  // The repeated field is one edge; two fields to one table are two.
  EXPECT_EQ(BuildFromSchema(cases["duplex"]).Edges.size(), 2u);

  auto [order, cycles] = BuildFromSchema(cases["cycle"]).TopologicalSort();
  // The walk enters at A and goes on to B, whose link back to A closes the cycle. B finishes first
  // and so precedes A, although each depends on the other.
  EXPECT_EQ(order, (Strings{"B", "A"}));
  EXPECT_EQ(cycles, (std::vector<Strings>{{"A", "B"}}));
  EXPECT_EQ(BuildFromSchema(cases["self"]).TopologicalSort().second, (std::vector<Strings>{{"A"}}));
  // tZ is not in Tables; it enters the order because the sort follows the edge to it.
  EXPECT_EQ(BuildFromSchema(cases["outside"]).TopologicalSort().first, (Strings{"tZ", "A"}));

  // A later table with the same id takes the id.
  auto dup = BuildFromSchema(graphSchema(
      "dup", {{"First", "t1", {}}, {"Second", "t1", {}}, {"C", "tC", {link("x", "t1")}}}));
  EXPECT_EQ(dup.Edges[0].To, "Second");
}

TEST(RelationshipGraph, JSONForm) {
  RelationshipGraph empty = BuildFromSchema(graphSchema("e", {}));
  EXPECT_EQ(*empty.GraphToJSON(), R"({"tables":null,"edges":null})");
  // Compares the exact text, which also fixes the key order and shows that an unset to_field is an
  // empty string, not null.
  EXPECT_EQ(*BuildFromSchema(goldenCases()["basic"]).GraphToJSON(),
            R"({"tables":["A","B"],"edges":[{"from":"B","to":"A","from_field":"a",)"
            R"("to_field":"","type":"link"}]})");
  EXPECT_EQ(*BuildFromSchema(graphSchema("lonely", {{"A", "tA", {}}})).GraphToJSON(),
            R"({"tables":["A"],"edges":null})");
}

TEST(RelationshipGraph, FindPathIgnoresDirection) {
  auto chain = BuildFromSchema(graphSchema("chain", {{"A", "tA", {}},
                                                     {"B", "tB", {link("a", "tA")}},
                                                     {"C", "tC", {link("b", "tB")}},
                                                     {"D", "tD", {}}}));
  // The links run from B to A and from C to B, so going from A to C walks against both. D has no
  // link and cannot be reached.
  EXPECT_EQ(chain.FindPath("B", "A"), (Strings{"B", "A"}));
  EXPECT_EQ(chain.FindPath("A", "B"), (Strings{"A", "B"}));
  EXPECT_EQ(chain.FindPath("A", "C"), (Strings{"A", "B", "C"}));
  EXPECT_EQ(chain.FindPath("C", "A"), (Strings{"C", "B", "A"}));
  EXPECT_TRUE(chain.FindPath("A", "D").empty());
  EXPECT_TRUE(chain.FindPath("D", "nowhere").empty());
  EXPECT_EQ(chain.FindPath("nowhere", "nowhere"), (Strings{"nowhere"}));
}

TEST(RelationshipGraph, WriteMermaidFileNeedsTheFolder) {
  testing::TempDir tmp("mermaid");
  std::string dir = tmp.String();
  Schema s = goldenCases()["basic"];
  ASSERT_TRUE(WriteMermaidFile(dir, s));
  // The file must match the same golden text as the document in memory, so writing may not add or
  // change a byte.
  EXPECT_EQ(*fs::ReadFile(dir + "/basic.mermaid.md"), golden("basic"));
  EXPECT_FALSE(WriteMermaidFile(dir + "/missing", s));
}

}  // namespace
}  // namespace vantrel::tmpl
