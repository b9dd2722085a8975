/*
 * Checks that building an engine leaves the disk alone until a store is written, and that the
 * global engine and hook can be set and cleared. The second test works on process-wide state, so
 * it resets before and after itself.
 */
#include "template/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace vantrel::tmpl {
namespace {

TEST(TemplateEngine, NewEngineTouchesNoFileAndHasNoModel) {
  testing::TempDir tmp("engine");
  std::string dir = tmp.String() + "/templates";
  auto engine = NewEngine(dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(engine->Schemas->GetSchemasDir(), dir + "/schemas");
  auto processor = std::dynamic_pointer_cast<MaterialProcessor>(engine->Material);
  ASSERT_NE(processor, nullptr);
  EXPECT_EQ(processor->GetLLM(), nullptr);
  // Without a model the call must fail with kLLMUnavailable rather than return an empty
  // classification.
  auto got = engine->Material->ClassifyText(Context(), "t", {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kLLMUnavailable));

  // The stores land where the engine says.
  Schema s;
  s.Name = "crm";
  ASSERT_TRUE(engine->Schemas->Save(Context(), s));
  ASSERT_TRUE(engine->Index->UpdateTemplate(Context(), {.Name = "crm"}));
  ASSERT_TRUE(engine->Users->Set("a", "ou"));
  // The log goes last because Append creates no folder; the index and mapping writes before it do.
  ASSERT_TRUE(engine->Log->Append(Context(), {"t", "op", "crm", "d"}));
  for (const char* f : {"schemas/crm.yaml", "index.yaml", "user_mappings.json", "log.md"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;
  }
}

TEST(TemplateEngine, GlobalsStartEmpty) {
  ResetGlobalsForTest();
  EXPECT_EQ(GlobalEngine(), nullptr);
  EXPECT_FALSE(OnSchemaPulled());
  auto engine = NewEngine("/nonexistent/templates");
  SetGlobalEngine(engine);
  EXPECT_EQ(GlobalEngine(), engine);
  std::string seen;
  // The lambda holds seen by reference, so the hook must be cleared before this test returns.
  SetOnSchemaPulled([&](const std::string& name, const Schema&) { seen = name; });
  OnSchemaPulled()("crm", Schema{});
  EXPECT_EQ(seen, "crm");
  ResetGlobalsForTest();
  EXPECT_EQ(GlobalEngine(), nullptr);
}

}  // namespace
}  // namespace vantrel::tmpl
