#include "server/handler/logs.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "common/appdir.h"
#include "platform/archive/zip_writer.h"
#include "server/api/response.h"

namespace vantrel::server::handler {

namespace {

namespace stdfs = std::filesystem;

std::string logArchiveName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return std::string("vantrel_logs_") + buf + ".zip";
}

}  // namespace

void DownloadLogsHandler(engine::Ctx& c) {
  stdfs::path dir = stdfs::path(AppDir()) / "log";
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return api::Fail(c, 404, "日志目录不存在");

  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  c.SetHeader("Content-Type", "application/zip");
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + logArchiveName() + "\"");
  engine::BodyStream& out = c.Stream(200);
  platform::archive::ZipStreamWriter zip(
      [&out](std::string_view bytes) { return out.Write(bytes); });
  for (const auto& path : files) {
    struct stat st {};
    // Plain files only: no sub-folders, and no link that leads elsewhere.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that can't be opened is left out; once the reader is gone every
    // later call fails at once.
    (void)zip.AddFile(path.filename().string(), path, st.st_mtime);
  }
  (void)zip.Finish();
}

}  // namespace vantrel::server::handler
