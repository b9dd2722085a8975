// The skill store the skill hook reads: the folders under one skills folder,
// each described by its SKILL.md. Read afresh on every call, so skills added
// or removed while the program runs are seen at the next call.
#pragma once

#include <string>
#include <vector>

#include "platform/agentkit/prebuilt/skill_loader.h"

namespace vantrel::agents::middlewares::skills {

namespace ak = platform::agentkit;

class localBackend final : public ak::SkillBackend {
 public:
  explicit localBackend(std::string base_dir) : baseDir_(std::move(base_dir)) {}

  // Every skill, sorted by name. One unreadable skill is left out; a folder
  // that cannot be listed fails (a missing one has no skills).
  Result<std::vector<ak::SkillFrontMatter>> List(const Context& ctx) override;
  // By exact name, else by name or folder name without regard to case.
  Result<ak::Skill> Get(const Context& ctx, const std::string& name) override;

  const std::string& BaseDir() const { return baseDir_; }

 private:
  struct loadedSkill {
    std::string dirName;
    ak::Skill skill;
  };
  Result<std::vector<loadedSkill>> load() const;

  std::string baseDir_;  // absolute
};

// Makes dir absolute and creates it.
Result<ak::Ptr<localBackend>> newLocalBackend(const std::string& dir);

// Unicode case-insensitive comparison of two texts.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace vantrel::agents::middlewares::skills
