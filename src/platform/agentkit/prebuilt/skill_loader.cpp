/*
 * Adds a skill library to an agent run in two steps. BeforeAgent asks the backend for the list and
 * appends names and descriptions to the instruction, then adds the tool; the full text of a skill
 * is fetched only when the model calls that tool. Both steps use the same backend, and their texts
 * are in one language chosen at construction.
 */
#include "platform/agentkit/prebuilt/skill_loader.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/text.h"
#include "log/log.h"
#include "platform/agentkit/prebuilt/builtin_texts.h"
#include "platform/agentkit/prebuilt/simple_tool.h"

namespace vantrel::platform::agentkit {
namespace {

struct SkillArgs {
  std::string skill;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that is closed
// and reopened around it. It must precede the uses of SchemaOf and DecodeArgs below.
template <>
struct Params<SkillArgs> {
  static constexpr auto fields = std::tuple{Member(&SkillArgs::skill, "skill")};
};

namespace {

class SkillLoader final : public AgentHooks {
 public:
  SkillLoader(Ptr<SkillBackend> backend, Language language)
      : backend_(std::move(backend)), language_(language), tool_(makeTool()) {}

  Status BeforeAgent(Context& ctx, AgentRunContext& run) override {
    auto skills = backend_->List(ctx);
    if (!skills) {
      // A run without its skills would answer as if they did not exist.
      log::Warnf("[agentkit] list skills: {}", skills.error().Message());
      return Fail(Error::Wrap("list skills", std::move(skills).error()));
    }
    // With no skills the instruction stays unchanged, yet the tool is still added.
    if (!skills->empty()) {
      std::string paragraph(text(BuiltinText::kSkillsHeader));
      for (const SkillFrontMatter& s : *skills) {
        paragraph += fmt::format("- {}: {}\n", s.name, s.description);
      }
      if (!run.instruction.empty()) run.instruction += "\n\n";
      run.instruction += paragraph;
    }
    run.tools.push_back(tool_);
    return {};
  }

 private:
  std::string_view text(BuiltinText id) const { return GetBuiltinText(id, language_); }

  Ptr<Tool> makeTool() {
    ToolInfo info;
    info.name = kSkillToolName;
    info.desc = std::string(text(BuiltinText::kSkillToolDescription));
    ojson params = SchemaOf<SkillArgs>();
    params["properties"]["skill"]["description"] =
        std::string(text(BuiltinText::kSkillParamDescription));
    info.params = std::move(params);
    // The tool keeps only the backend and texts, so it may outlive the hook.
    Ptr<SkillBackend> backend = backend_;
    std::string result_format(text(BuiltinText::kSkillResult));
    std::string failed_format(text(BuiltinText::kSkillLoadFailed));
    return NewSimpleTool(
        std::move(info),
        [backend, result_format, failed_format](
            const Context& ctx, const std::string& args) -> ToolOutcome<std::string> {
          auto in = DecodeArgs<SkillArgs>(args);
          if (!in) {
            return ToolOutcome<std::string>::Err(
                Error::WrapAs(fmt::format("invalid arguments for tool {}: {}", kSkillToolName,
                                          in.error().Message()),
                              in.error()));
          }
          // Asks the backend again on each call, independently of the list shown at the start of
          // the run.
          auto skill = backend->Get(ctx, in->skill);
          if (!skill) {
            // A cancelled run also makes loading fail, and that must end the call with an error
            // instead of reaching the model as a bad skill name.
            if (auto err = ctx.Err()) return ToolOutcome<std::string>::Err(*err);
            // A wrong name is the model's to correct, not a reason to end the run.
            return ToolOutcome<std::string>::Ok(fmt::format(
                fmt::runtime(failed_format), text::TrimSpace(in->skill), skill.error().Message()));
          }
          return ToolOutcome<std::string>::Ok(
              fmt::format(fmt::runtime(result_format), skill->base_directory, skill->content));
        });
  }

  Ptr<SkillBackend> backend_;
  Language language_;
  // Must stay the last member: members are initialized in declaration order, and makeTool reads
  // backend_ and language_.
  Ptr<Tool> tool_;
};

}  // namespace

Result<Ptr<AgentHooks>> NewSkillLoader(const Context&, SkillLoaderConfig config) {
  if (!config.backend) return Fail("skill backend is required");
  // Without a configured language the current one is taken now, so a later switch does not affect
  // this hook.
  return std::make_shared<SkillLoader>(std::move(config.backend),
                                       config.language.value_or(GetLanguage()));
}

}  // namespace vantrel::platform::agentkit
