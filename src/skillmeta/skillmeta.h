// Skill metadata: what a skill folder's SKILL.md says about the skill.
#pragma once

#include <string>

#include "common/error.h"

namespace vantrel::skillmeta {

struct SkillMeta {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Context;
  std::string Agent;
  std::string Model;
  std::string MetadataVersion;  // metadata.version
  std::string Body;             // the text after the front matter, trimmed
  bool HasFrontMatter = false;  // an opening and a closing line were found
};

// Reads SKILL.md in dir (skill.md only when SKILL.md does not exist). A read
// error is returned unchanged: a folder with neither file gives kNotFound.
// The name falls back to fallback_name.
Result<SkillMeta> ReadDir(const std::string& dir, const std::string& fallback_name);

// The parse behind ReadDir: an optional front matter between "---" lines
// (closed by "---" or "..."), read as YAML with a line-by-line fallback.
// Never fails.
SkillMeta Parse(std::string text, const std::string& fallback_name);

}  // namespace vantrel::skillmeta
