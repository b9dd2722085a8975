// The ask_questions tool: stops the run with a question for the user and
// continues with the answer. Its interrupt carries an AskInfo (an approval's
// carries a text), so the chat paths can tell the two apart by type.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::ask {

struct AskRequest {
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
};

// The interrupt's information.
struct AskInfo {
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  std::string String() const { return question; }
};

// The resume value the chat paths hand back.
struct AskResponse {
  std::vector<std::string> selected;
  std::string free_text;
};

struct AskResult {
  std::vector<std::string> selected;
  std::string free_text;
};

void to_json(json& j, const AskInfo& v);
void from_json(const json& j, AskInfo& v);
void to_json(json& j, const AskResponse& v);
void from_json(const json& j, AskResponse& v);

// Registers AskInfo and AskResponse with the checkpoint serialiser; safe to
// call more than once (the package also does it when loaded).
void RegisterValueTypes();

Result<AskResult> AskQuestions(const Context& ctx, const AskRequest& request);

Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools();

}  // namespace vantrel::tools::ask

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::ask::AskRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::ask::AskRequest::question, "question", "要向用户提出的问题"),
      Member(&tools::ask::AskRequest::options, "options", "可供用户选择的选项列表（可选）",
             kOmitEmpty),
      Member(&tools::ask::AskRequest::multi_select, "multi_select", "是否允许多选（默认单选）",
             kOmitEmpty)};
};
template <>
struct Params<tools::ask::AskResult> {
  static constexpr auto fields = std::tuple{
      Member(&tools::ask::AskResult::selected, "selected", "", kOmitEmpty),
      Member(&tools::ask::AskResult::free_text, "free_text", "", kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit
