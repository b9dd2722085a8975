// Sorting material into the fields of a template's table by asking a chat
// model, and asking it for suggestions on a template's schema.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "template/schema.h"

namespace vantrel::platform::agentkit {
class ToolChatModel;
}

namespace vantrel::tmpl {

// Error kinds of the processor; the message reads "[<kind>] <text>".
inline constexpr ErrorKind kUnsupportedType{"unsupported_type"};
inline constexpr ErrorKind kLLMUnavailable{"llm_unavailable"};

// The error "[type] message" with the kind set.
Error MaterialProcessorError(const ErrorKind& type, std::string_view message);

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // One prompt as one user message; the whole reply text.
  virtual Result<std::string> Chat(const Context& ctx, const std::string& prompt) = 0;
};

// The client over a chat model: one user message, no options.
std::shared_ptr<LLMClient> NewLLMAdapter(std::shared_ptr<platform::agentkit::ToolChatModel> model);

struct Material {
  std::string Type;      // not read by the processor
  std::string Content;   // the text
  std::string FilePath;  // only its extension is used
  std::map<std::string, std::string> Metadata;
};

struct ProcessResult {
  std::map<std::string, std::string> ClassifiedFields;
  std::optional<std::map<std::string, std::string>> FieldTypes;
  std::vector<std::string> Warnings;
  bool UsedFallback = false;
};

// What one classification needs of its template beside the fields. Each
// call carries its own, so concurrent ingestions of two templates never mix
// their prompts.
struct ClassifyScope {
  std::vector<TableRelation> Relations;
  std::string Platform;
};

class MaterialIngester {
 public:
  virtual ~MaterialIngester() = default;
  virtual Result<ProcessResult> ClassifyText(const Context& ctx, const std::string& text,
                                             const std::vector<FieldDef>& fields,
                                             const ClassifyScope& scope) = 0;
  virtual Result<std::string> DetectType(const Material& material) = 0;
  virtual Result<ProcessResult> IngestMaterial(const Context& ctx, const Material& material,
                                               const std::vector<FieldDef>& fields,
                                               const ClassifyScope& scope) = 0;
  virtual Result<ProcessResult> ProcessImage(const Context& ctx, const std::string& path,
                                             const std::vector<FieldDef>& fields) = 0;
};

class MaterialProcessor : public MaterialIngester {
 public:
  explicit MaterialProcessor(std::shared_ptr<LLMClient> llm);

  std::shared_ptr<LLMClient> GetLLM() const { return llm_; }
  // The relationships and platform last set; calls that pass no scope of
  // their own can use Scope().
  void SetRelationships(std::vector<TableRelation> relations);
  void SetPlatform(std::string platform);
  ClassifyScope Scope() const;

  Result<ProcessResult> ClassifyText(const Context& ctx, const std::string& text,
                                     const std::vector<FieldDef>& fields,
                                     const ClassifyScope& scope) override;
  Result<std::string> DetectType(const Material& material) override;
  Result<ProcessResult> IngestMaterial(const Context& ctx, const Material& material,
                                       const std::vector<FieldDef>& fields,
                                       const ClassifyScope& scope) override;
  Result<ProcessResult> ProcessImage(const Context& ctx, const std::string& path,
                                     const std::vector<FieldDef>& fields) override;

 private:
  std::shared_ptr<LLMClient> llm_;
  mutable std::mutex mu_;
  ClassifyScope scope_;
};

std::shared_ptr<MaterialProcessor> NewMaterialProcessor(std::shared_ptr<LLMClient> llm);

std::string BuildClassificationPrompt(const std::string& content,
                                      const std::vector<FieldDef>& fields,
                                      const ClassifyScope& scope);

struct SuggestResult {
  std::string Suggestion;
  std::string Table;  // omitted when empty
  std::string Field;  // omitted when empty
  std::string Reason;
  bool operator==(const SuggestResult&) const = default;
};

ojson SuggestResultToJSON(const SuggestResult& s);

// Up to the model: the prompt asks for at most three. No list when the model
// answered a JSON null; an empty one when it answered [].
Result<std::optional<std::vector<SuggestResult>>> AnalyzeSchema(
    const Context& ctx, const Schema& schema, const std::shared_ptr<LLMClient>& llm);

// The trimmed body of the first ``` fence (optionally tagged json), or "".
std::string ExtractJSON(const std::string& reply);

}  // namespace vantrel::tmpl
