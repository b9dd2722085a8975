// A hook that offers an agent a library of skills: the instruction lists the
// skills by name and description, and the tool `skill` loads one skill's
// instructions when the model asks for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/prebuilt/language.h"

namespace vantrel::platform::agentkit {

struct SkillFrontMatter {
  std::string name;
  std::string description;
  std::string context;
  std::string agent;
  std::string model;
};

struct Skill {
  SkillFrontMatter front_matter;
  std::string content;         // the instructions (Markdown body)
  std::string base_directory;  // absolute folder of the skill
};

// Where skills come from. Called on every run and every load, so a backend
// that reads its store afresh sees skills added or removed meanwhile.
class SkillBackend {
 public:
  virtual ~SkillBackend() = default;
  virtual Result<std::vector<SkillFrontMatter>> List(const Context& ctx) = 0;
  virtual Result<Skill> Get(const Context& ctx, const std::string& name) = 0;
};

struct SkillLoaderConfig {
  Ptr<SkillBackend> backend;
  // The language of the hook's texts; none: the current language.
  std::optional<Language> language;
};

inline constexpr const char* kSkillToolName = "skill";

// Fails with "skill backend is required".
Result<Ptr<AgentHooks>> NewSkillLoader(const Context& ctx, SkillLoaderConfig config);

}  // namespace vantrel::platform::agentkit
