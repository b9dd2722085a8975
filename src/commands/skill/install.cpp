/*
 * Installs a skill by downloading its archive, unpacking it into a staging folder and renaming
 * that folder into place. An installed version stays untouched until the final swap, so a failed
 * download or unpacking leaves it as it was. The whole run holds the slug's lock, and a cleanup
 * object removes the leftovers on every way out. Extraction limits are shared by the process and
 * copied once for each install. The preset initializer goes through the same path for each preset
 * that lacks its SKILL.md.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "bootstrap/console/console.h"
#include "commands/skill/internal.h"
#include "commands/skill/skill.h"
#include "common/fs.h"

namespace vantrel::commands::skill {

namespace {

namespace stdfs = std::filesystem;
namespace console = bootstrap::console;

std::mutex extract_options_mu;
platform::archive::ExtractOptions extract_options;

// Returns a copy, so one install keeps the same limits throughout even if SetExtractOptions runs
// meanwhile.
platform::archive::ExtractOptions extractOptions() {
  std::lock_guard g(extract_options_mu);
  return extract_options;
}

// Unique only within this process; folders left by another run can still take a name, which is why
// makeStaging retries.
std::atomic<uint64_t> staging_counter{0};

// A fresh dot folder in the skills folder: the same file system as the
// installed skills, so the finished one moves in by a rename.
Result<stdfs::path> makeStaging(const stdfs::path& skills, const std::string& slug) {
  for (int tries = 0; tries < 1000; ++tries) {
    stdfs::path p = skills / fmt::format(".staging-{}-{}", slug, staging_counter.fetch_add(1));
    // mkdir creates the folder or fails with EEXIST in one step, so two callers can't both claim a
    // name. If .staging-ui-new-0 is taken, the next try may be .staging-ui-new-1.
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return Fail(std::strerror(errno));
  }
  return Fail("no free staging folder name");
}

// Puts staging where target is. An installed version is exchanged in one
// step where the file system can, so no reader sees the skill missing.
Status swapIn(const stdfs::path& staging, const stdfs::path& target) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is gone still counts as installed
  // and gets replaced.
  bool had = stdfs::exists(stdfs::symlink_status(target, ec));
  if (!had) {
    if (::rename(staging.c_str(), target.c_str()) != 0) return Fail(std::strerror(errno));
    return {};
  }
  // RENAME_EXCHANGE needs both paths to exist, which the check above established. Any failure, not
  // just missing support, falls through to the two renames below.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    stdfs::remove_all(staging, ec);  // now the old version
    return {};
  }
  // No exchange here: move the old one aside, then the new one in.
  stdfs::path aside = staging.string() + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) return Fail(std::strerror(errno));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename that puts the old version back may overwrite errno.
    std::string why = std::strerror(errno);
    ::rename(aside.c_str(), target.c_str());
    return Fail(why);
  }
  stdfs::remove_all(aside, ec);
  return {};
}

// Removes its paths when the scope ends. A path that has already been moved or deleted is no error
// for remove_all, so entries needn't be taken off the list after a success.
struct Cleanup {
  std::vector<stdfs::path> paths;
  ~Cleanup() {
    std::error_code ec;
    for (const auto& p : paths) stdfs::remove_all(p, ec);
  }
};

}  // namespace

void SetExtractOptions(const platform::archive::ExtractOptions& options) {
  std::lock_guard g(extract_options_mu);
  extract_options = options;
}

// The order is lock, staging, download, unpack, swap. A second install or a removal of the same
// slug waits for all of it, the download included.
Status InstallSkill(const Context& ctx, const std::string& slug, const std::string& version,
                    Provider& provider) {
  TRY(internal::CheckSlug(slug));
  internal::SlugLock lock(slug);
  stdfs::path skills = SkillsDir();
  stdfs::path target = skills / slug;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(target, ec))) {
    console::Warning("技能 {} 已存在，将覆盖安装", slug);
  }
  if (auto st = fs::MkdirAll(skills); !st) {
    return FailWrap("创建技能目录失败", std::move(st).error());
  }
  auto staging = makeStaging(skills, slug);
  if (!staging) return FailWrap("创建技能目录失败", std::move(staging).error());
  // Declared after the lock, so it is destroyed first: the leftovers are gone before another
  // caller can enter for this slug.
  Cleanup cleanup{{*staging}};

  // Only for display; the provider still receives the empty version.
  const std::string shown = version.empty() ? "latest" : version;
  console::Spinner spinner(fmt::format("正在从 {} 下载 {}@{}...", provider.Name(), slug, shown));
  auto stream = provider.Download(ctx, slug, version);
  if (!stream) {
    spinner.Fail(fmt::format("下载失败: {}", stream.error().Message()));
    return tl::unexpected(std::move(stream).error());
  }

  // Beside the staging folder, never inside it: an entry of the same name
  // would overwrite the archive while it is read.
  stdfs::path zip = staging->string() + ".zip";
  cleanup.paths.push_back(zip);
  int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err(fmt::format("open {}: {}", zip.string(), std::strerror(errno)));
    spinner.Fail(fmt::format("创建文件失败: {}", err.Message()));
    return tl::unexpected(std::move(err));
  }
  auto options = extractOptions();
  // The archive can't usefully be larger than what it may unpack to.
  const uint64_t max_download = options.max_bytes * 2 + (uint64_t{1} << 20);
  uint64_t got = 0;
  std::vector<char> buf(256 * 1024);
  Status copied;
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n) {
      copied = tl::unexpected(std::move(n).error());
      break;
    }
    // A read of zero bytes is the end of the stream.
    if (*n == 0) break;
    got += *n;
    // Checked before the write, so the file on disk never grows past the limit.
    if (got > max_download) {
      copied = Fail(fmt::format("下载内容超过上限 ({} 字节)", max_download));
      break;
    }
    if (!fs::WriteAll(fd, std::string_view(buf.data(), *n))) {
      copied = Fail(fmt::format("write {}: {}", zip.string(), std::strerror(errno)));
      break;
    }
  }
  ::close(fd);
  // Destroys the stream now, so the provider's connection isn't held while the archive is
  // unpacked.
  stream->reset();
  if (!copied) {
    spinner.Fail(fmt::format("写入文件失败: {}", copied.error().Message()));
    return copied;
  }

  spinner.SetText("正在解压...");
  if (auto st = platform::archive::ExtractZip(zip, *staging, options); !st) {
    spinner.Fail(fmt::format("解压失败: {}", st.error().Message()));
    return st;
  }
  stdfs::remove(zip, ec);
  if (auto st = swapIn(*staging, target); !st) {
    spinner.Fail(fmt::format("安装失败: {}", st.error().Message()));
    return FailWrap("安装技能失败", std::move(st).error());
  }
  spinner.Succeed(fmt::format("技能 {}@{} 安装成功", slug, shown));
  console::Info("安装路径: {}", target.string());
  return {};
}

Status InstallSkillFromProvider(const Context& ctx, const std::string& slug,
                                const std::string& version, Provider& provider) {
  return InstallSkill(ctx, slug, version, provider);
}

const std::vector<std::string>& PresetSkills() {
  static const std::vector<std::string> presets = {"go-html-script", "ui-new", "go-native-windows"};
  return presets;
}

// One failed preset doesn't stop the others; the first error is kept and returned at the end.
Status SkillInitializer::Run() {
  auto provider = GetDefaultProvider();
  if (!provider) return Fail("no skill provider available");
  Status first;
  for (const auto& slug : PresetSkills()) {
    std::error_code ec;
    // Looks for SKILL.md rather than the folder, so a folder without that file is installed again.
    if (stdfs::exists(stdfs::path(SkillsDir()) / slug / "SKILL.md", ec)) {
      console::Success("技能 {} 已安装，跳过", slug);
      continue;
    }
    console::Info("正在从技能市场下载预置技能 {} ...", slug);
    if (auto st = InstallSkill(Context::Background(), slug, "", *provider); !st) {
      console::Failure("下载预置技能 {} 失败: {}", slug, st.error().Message());
      if (first) first = st;
      continue;
    }
    console::Success("预置技能 {} 安装完成", slug);
  }
  return first;
}

}  // namespace vantrel::commands::skill
