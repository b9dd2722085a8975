#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "common/text.h"
#include "tools/approval/approval.h"
#include "tools/file/file.h"

namespace vantrel::tools::file {

namespace {

// Entries of the application folder that hold keys, tokens, logs and the
// programs the application runs: never trusted, they ask like any outside path.
constexpr std::array<std::string_view, 5> kProtectedAppDirs = {"db", "device", "log", "runtime",
                                                               "share"};
constexpr std::array<std::string_view, 3> kProtectedAppFiles = {"weixin_credentials.json",
                                                                "known_hosts", "ssh_known_hosts"};

stdfs::path resolved(const stdfs::path& abs) {
  std::error_code ec;
  stdfs::path r = stdfs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return r;
}

std::string clean(const std::string& p) {
  std::string s = stdfs::path(p).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/" -> "a/"); paths are
  // compared and shown without it.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return s;
}

bool beginsWithDotDot(const stdfs::path& rel) { return !rel.empty() && *rel.begin() == ".."; }

}  // namespace

bool withinDir(const stdfs::path& base, const stdfs::path& target) {
  stdfs::path rel = target.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return !beginsWithDotDot(rel);
}

Result<FileTools> FileTools::NewFileToolsWithTrusted(const std::string& workDir,
                                                     const std::string& trustedDir) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(workDir, ec);
  if (ec) return Fail(fmt::format("无法获取绝对路径: {}", ec.message()));
  FileTools ft;
  ft.allowed_base_dir_ = clean(abs.string());
  if (!stdfs::exists(ft.allowed_base_dir_, ec) && !ec) {
    stdfs::create_directories(ft.allowed_base_dir_, ec);
    if (ec) return Fail(fmt::format("无法创建目录 {}: {}", ft.allowed_base_dir_, ec.message()));
  }
  ft.canonical_base_ = resolved(ft.allowed_base_dir_);
  if (!trustedDir.empty()) {
    stdfs::path t = stdfs::absolute(trustedDir, ec);
    if (!ec) {
      ft.trusted_base_dir_ = clean(t.string());
      ft.canonical_trusted_ = resolved(ft.trusted_base_dir_);
    }
  }
  return ft;
}

bool FileTools::withinBase(const stdfs::path& path) const {
  return withinDir(canonical_base_, path);
}

Result<std::string> FileTools::workspacePath(const std::string& path) const {
  if (path.empty()) return Fail("路径不能为空");
  const std::string cleaned = clean(path);
  // A relative path counts from the workspace only: the backend's working
  // folder may lie inside it, and the same name would then mean another file.
  const stdfs::path abs = stdfs::path(cleaned).is_relative()
                              ? stdfs::path(allowed_base_dir_) / cleaned
                              : stdfs::path(cleaned);
  const stdfs::path real = resolved(abs);
  if (withinBase(real)) {
    stdfs::path rel = real.lexically_relative(canonical_base_);
    if (!rel.empty() && !beginsWithDotDot(rel)) return rel.string();
  }
  return Fail(fmt::format("访问被拒绝: 路径 {} 不在允许的目录 {} 内", clean(abs.string()),
                          allowed_base_dir_));
}

bool FileTools::protectedAppPath(const stdfs::path& real) const {
  if (trusted_base_dir_.empty() || !withinDir(canonical_trusted_, real)) return false;
  stdfs::path rel = real.lexically_relative(canonical_trusted_);
  if (rel == ".") return false;
  const std::string first = rel.begin()->string();
  for (auto d : kProtectedAppDirs) {
    if (first == d) return true;
  }
  for (auto f : kProtectedAppFiles) {
    if (first == f) return true;
  }
  return false;
}

bool FileTools::trusted(const stdfs::path& real) const {
  if (trusted_base_dir_.empty() || !withinDir(canonical_trusted_, real)) return false;
  return !protectedAppPath(real);
}

Result<resolvedPath> FileTools::resolvePath(const Context& ctx, const std::string& path) const {
  if (path.empty()) return Fail("路径不能为空");
  if (auto rel = workspacePath(path)) {
    resolvedPath r;
    r.secured = true;
    r.rel = *rel;
    r.real = *rel == "." ? canonical_base_ : canonical_base_ / *rel;
    return r;
  }
  const std::string cleaned = clean(path);
  if (!stdfs::path(cleaned).is_absolute()) {
    return Fail(fmt::format("路径 {} 不在工作目录 {} 内，如需访问外部文件请使用绝对路径", path,
                            allowed_base_dir_));
  }
  // The key and the message name the resolved place, which is what the user
  // really grants.
  const stdfs::path real = resolved(cleaned);
  bool approved = false;
  if (!trusted(real)) {
    // The grant is the place itself (a file, or a folder with what lies
    // below it), never its parent: approving /etc/hostname must not open
    // /etc/shadow.
    auto st =
        approval::Require(ctx, approval::kKindFile, real.string(),
                          fmt::format("需要审批: 访问工作目录外的路径\n  路径: {}\n  工作目录: {}",
                                      text::QuoteIfNeeded(real.string()), allowed_base_dir_));
    if (!st) {
      if (approval::IsUserRejected(st.error())) {
        return Fail(fmt::format("用户拒绝了对 {} 的访问", cleaned));
      }
      return tl::unexpected(std::move(st).error());
    }
    approved = true;
  }
  resolvedPath r;
  r.secured = false;
  r.approved = approved;
  r.rel = cleaned;
  r.real = real;
  return r;
}

int countLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace vantrel::tools::file
