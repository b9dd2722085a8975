// Installed skills (folders under <AppDir>/skills) and the skill market they
// are installed from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/archive/zip_extract.h"

namespace vantrel::commands::skill {

struct LocalSkillInfo {
  std::string slug, name, version, description;
};

struct SkillFileEntry {
  std::string name;
  std::string path;  // relative to the skill folder, "/" between parts
  bool is_dir = false;
  int64_t size = 0;
};

struct SkillResult {
  std::string name, slug, description, description_zh, owner, homepage, version;
  int64_t downloads = 0, stars = 0;
};

struct SearchResponse {
  std::optional<std::vector<SkillResult>> skills;  // nullopt: the market sent none
  int64_t total = 0;
};

void to_json(ojson& j, const LocalSkillInfo& s);
void to_json(ojson& j, const SkillFileEntry& e);
void to_json(ojson& j, const SkillResult& r);
void to_json(ojson& j, const SearchResponse& r);

// A downloaded archive as it arrives; closed when dropped.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The skill's ZIP archive; version "" for the latest.
  virtual Result<std::unique_ptr<ByteStream>> Download(const Context& ctx, const std::string& slug,
                                                       const std::string& version) = 0;
  virtual std::string Name() const = 0;
  virtual Result<SearchResponse> Search(const Context& ctx, const std::string& keyword, int page,
                                        int page_size, const std::string& sort_by,
                                        const std::string& order) = 0;
};

// The market's skills endpoint: VANTREL_SKILL_MARKET_URL, else the public one.
std::string MarketURL();
inline constexpr const char* kDefaultMarketURL = "https://skills.vantrel.app/api/skills";

// The market client; base_url is the skills endpoint (".../api/skills").
std::shared_ptr<Provider> NewMarketProvider(std::string base_url);
// The first market of the fixed list (today the one above), for MarketURL().
std::shared_ptr<Provider> GetDefaultProvider();

// <AppDir>/skills.
std::string SkillsDir();

Result<std::vector<LocalSkillInfo>> ListLocalSkills();
Result<std::vector<SkillFileEntry>> ListSkillFiles(const std::string& slug,
                                                   const std::string& sub_path);
Result<std::string> ReadSkillFile(const std::string& slug, const std::string& path);
Status RemoveLocalSkill(const std::string& slug);
// Downloads and unpacks into a staging folder beside the skills, then swaps it
// in: a failed install keeps what was installed. Installs and removals of one
// slug run one at a time.
Status InstallSkill(const Context& ctx, const std::string& slug, const std::string& version,
                    Provider& provider);
Status InstallSkillFromProvider(const Context& ctx, const std::string& slug,
                                const std::string& version, Provider& provider);

// The caps of unpacking a market archive (tests lower them).
void SetExtractOptions(const platform::archive::ExtractOptions& options);

// The slugs the set-up installs, in order.
const std::vector<std::string>& PresetSkills();

// The set-up's "skills" step: installs each preset skill that is missing.
class SkillInitializer {
 public:
  std::string Name() const { return "skills"; }
  Status Run();
};

}  // namespace vantrel::commands::skill
