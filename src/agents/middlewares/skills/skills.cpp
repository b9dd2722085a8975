/*
 * Builds the framework's skill hook over a folder on disk. New chooses the folder under the
 * application directory, and NewWithDir makes sure it exists, opens a local backend on it and
 * hands that to the skill loader.
 */
#include "agents/middlewares/skills/skills.h"

#include <filesystem>
#include <system_error>

#include "agents/middlewares/skills/backend.h"
#include "common/appdir.h"
#include "platform/agentkit/prebuilt/skill_loader.h"

namespace vantrel::agents::middlewares::skills {

namespace {

namespace stdfs = std::filesystem;

Status ensureDir(const std::string& dir) {
  std::error_code ec;
  (void)stdfs::status(dir, ec);
  if (!ec) return {};
  // Only a missing path is created. One that runs through a plain file, such as file/sub, gives a
  // different error and is returned here.
  if (ec != std::errc::no_such_file_or_directory) return Fail(ec.message());
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(ec.message());
  // Applies to the last folder only, and a failure is ignored.
  stdfs::permissions(dir, stdfs::perms(0755), ec);
  return {};
}

}  // namespace

Result<ak::Ptr<ak::AgentHooks>> NewWithDir(const Context& ctx, const std::string& dir) {
  if (auto st = ensureDir(dir); !st) {
    return tl::unexpected<Error>(
        Error::WrapAs(fmt::format("无法创建或访问目录 {}: {}", dir, st.error().Message()), st.error()));
  }
  auto backend = newLocalBackend(dir);
  if (!backend) return FailWrap("无法创建本地后端", std::move(backend).error());
  ak::SkillLoaderConfig cfg;
  cfg.backend = *backend;
  cfg.language = ak::Language::Chinese;
  return ak::NewSkillLoader(ctx, std::move(cfg));
}

Result<ak::Ptr<ak::AgentHooks>> New(const Context& ctx) {
  return NewWithDir(ctx, (stdfs::path(AppDir()) / "skills").string());
}

}  // namespace vantrel::agents::middlewares::skills
