/*
 * Turns paths named by clients into checked places below the workspace, packs folders into zip
 * archives, and makes and checks the signed elements under which served pages load their
 * resources. A caller first gets a Workspace, since the containment checks compare against its
 * resolved form; ResolveAndValidatePath then cleans the text, joins it to the workspace and has
 * InsideWorkspace resolve the links. The zip walk tests links again by itself, because those it
 * meets were not part of the checked path. Signing and verifying share one random key kept in
 * memory, so a signed path stops verifying once the process restarts.
 */
#include "server/handler/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/appdir.h"
#include "common/fs.h"
#include "platform/archive/zip_writer.h"
#include "platform/dl/openssl.h"
#include "server/api/auth.h"

namespace vantrel::server::handler::files {

namespace {

// Deeper folders are left out of zips: the walk's stack stays bounded.
constexpr int kMaxZipDepth = 128;

// Compares text only, so both paths must already be resolved. The slash test keeps "/ws2/a" from
// passing for the base "/ws", and the size test makes the base itself fail.
bool isBelow(const stdfs::path& p, const stdfs::path& base) {
  std::string s = p.string(), b = base.string();
  if (!b.empty() && b.back() == '/') b.pop_back();
  return s.size() > b.size() + 1 && s.compare(0, b.size(), b) == 0 && s[b.size()] == '/';
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The key is made on first use and once only, since initialization of a function-local static is
// thread-safe; later calls return the same bytes.
const std::string& signingKey() {
  static const std::string key = [] {
    std::string k(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) {
      // Without a random key no signed path may ever verify: a fixed key
      // would be guessable, so the mac can never match (see VerifySigned).
      k.clear();
    }
    return k;
  }();
  return key;
}

// An unreadable folder gives an empty list, and an error midway ends the loop with the names read
// so far. Sorting frees the archive's order from the order the file system returns.
std::vector<std::string> sortedNames(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool zipTreeAt(platform::archive::ZipStreamWriter& zip, const Workspace& ws, const stdfs::path& dir,
               const std::string& prefix, int depth) {
  // True, not false: the caller has already written this folder's own entry, so only its contents
  // are missing and the walk goes on with its siblings.
  if (depth > kMaxZipDepth) return true;
  for (const std::string& name : sortedNames(dir)) {
    if (IsHidden(name)) continue;
    stdfs::path full = dir / name;
    struct stat st {};
    // With lstat a link to a folder is no folder here. It goes to ZipFile, which adds regular
    // files only, so the recursion cannot circle through links.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!zip.AddDirectory(prefix + name + "/", st.st_mtim.tv_sec)) return false;
      if (!zipTreeAt(zip, ws, full, prefix + name + "/", depth + 1)) return false;
    } else if (!ZipFile(zip, ws, full, prefix + name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

Result<Workspace> GetWorkspace() {
  Workspace ws;
  ws.dir = WorkspaceDir();
  std::error_code ec;
  ws.abs = stdfs::absolute(ws.dir, ec);
  if (ec) return Fail("解析工作目录失败");
  ws.abs = ws.abs.lexically_normal();
  // A trailing slash survives lexically_normal and leaves the filename empty. Taking the parent
  // turns "/data/ws/" into "/data/ws", so that downloadBatch can name the workspace folder when a
  // client passes an empty path.
  if (ws.abs.has_filename() == false) ws.abs = ws.abs.parent_path();
  if (!stdfs::exists(ws.abs, ec)) (void)fs::MkdirAll(ws.abs);
  ws.resolved = stdfs::canonical(ws.abs, ec);
  if (ec) ws.resolved = ws.abs;
  return ws;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the last kept part unless that is itself "..": "a/../../b" becomes
      // "../b", while "/a/../../b" becomes "/b" because nothing lies above the root.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

bool InsideWorkspace(const Workspace& ws, const stdfs::path& full) {
  std::error_code ec;
  // The longest existing part is resolved and the rest appended: a folder
  // link that leads out cannot carry a path that does not exist yet.
  stdfs::path resolved = stdfs::weakly_canonical(full, ec);
  if (ec) return false;
  // The comparison uses ws.resolved because full was resolved too; against ws.abs, a workspace
  // reached through a link would refuse its own files.
  return isBelow(resolved, ws.resolved);
}

Result<ResolvedPath> ResolveAndValidatePath(const Workspace& ws, std::string_view rel) {
  if (rel.empty()) return ResolvedPath{ws.abs, ""};
  std::string clean = CleanPath(rel);
  // Runs after cleaning, so "x/../y" passes as "y", while a leading ".." is still there to be
  // found. The search is for the substring, so a name like "a..b" is refused as well.
  if (clean.find("..") != std::string::npos) return Fail(std::string(kInvalidPath));
  // A rooted path names a place below the workspace, as a join would.
  size_t lead = clean.find_first_not_of('/');
  // The leading slashes must go before the join, since the path operator "/" drops its left side
  // when the right side is absolute.
  clean = lead == std::string::npos ? "." : clean.substr(lead);
  if (clean.find('\0') != std::string::npos) return Fail(std::string(kInvalidPath));
  stdfs::path full = clean == "." ? ws.abs : ws.abs / clean;
  if (!InsideWorkspace(ws, full)) return Fail(std::string(kInvalidPath));
  return ResolvedPath{full, clean};
}

std::string JoinRel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out(rel);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<ojson> FileInfoJSON(const stdfs::path& full, std::string_view rel) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  ojson j;
  j["name"] = full.filename().string();
  j["path"] = std::string(rel);
  j["is_dir"] = S_ISDIR(st.st_mode);
  j["size"] = static_cast<int64_t>(st.st_size);
  j["mod_time"] = static_cast<int64_t>(st.st_mtim.tv_sec);
  return j;
}

bool ZipFile(platform::archive::ZipStreamWriter& zip, const Workspace& ws, const stdfs::path& full,
             const std::string& name) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return true;
  stdfs::path source = full;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    stdfs::path target = stdfs::canonical(full, ec);
    // The last call refills st with the target's data, so the type test and the time stored in the
    // archive are those of the file and not of the link.
    if (ec || !isBelow(target, ws.resolved) || ::stat(target.c_str(), &st) != 0) return true;
    source = target;
  }
  // Only regular files: opening a pipe or a device could block the walk.
  if (!S_ISREG(st.st_mode)) return true;
  // A file that cannot be read is left out; once past this, a failure is the
  // writer's (the reader went away) and ends the archive.
  if (::access(source.c_str(), R_OK) != 0) return true;
  return static_cast<bool>(zip.AddFile(name, source, st.st_mtim.tv_sec));
}

bool ZipTree(platform::archive::ZipStreamWriter& zip, const Workspace& ws, const stdfs::path& full,
             const std::string& prefix) {
  return zipTreeAt(zip, ws, full, prefix, 0);
}

std::string EscapePath(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes are needed: isalnum is undefined for negative values, and the shift below must
  // give an index from 0 to 15. A space becomes "%20".
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' ||
        (keep_slash && ch == '/')) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string ContentDisposition(std::string_view kind, std::string_view name) {
  std::string clean;
  bool ascii = true;
  for (unsigned char ch : name) {
    // Dropping control bytes also removes CR and LF, so a file name cannot begin a new header
    // line.
    if (ch < 0x20 || ch == 0x7f) continue;
    if (ch >= 0x80) ascii = false;
    clean.push_back(static_cast<char>(ch));
  }
  if (!ascii) return fmt::format("{}; filename*=UTF-8''{}", kind, EscapePath(clean, false));
  std::string quoted;
  for (char ch : clean) {
    if (ch == '"' || ch == '\\') quoted.push_back('\\');
    quoted.push_back(ch);
  }
  return fmt::format("{}; filename=\"{}\"", kind, quoted);
}

std::string SignFolder(std::string_view scope, std::string_view folder, int64_t expiry) {
  // The newlines keep the fields apart: scope "ab" with folder "c" gives another payload than "a"
  // with "bc".
  std::string payload = fmt::format("{}\n{}\n{}", scope, folder, expiry);
  const std::string& key = signingKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return hexOf(mac, len);
}

std::string SignedElement(std::string_view scope, std::string_view folder) {
  int64_t expiry = NowUnix() + kSignedPathLifetime;
  return fmt::format("~{}.{}", expiry, SignFolder(scope, folder, expiry));
}

std::optional<SignedElementParts> ParseSignedElement(std::string_view element) {
  if (element.size() < 3 || element.front() != '~') return std::nullopt;
  size_t dot = element.find('.');
  // The dot at 2 to 19 leaves 1 to 18 digits, so the sum below stays under 10^18 and cannot
  // overflow int64_t.
  if (dot == std::string_view::npos || dot < 2 || dot > 19) return std::nullopt;
  SignedElementParts parts;
  for (char ch : element.substr(1, dot - 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    parts.expiry = parts.expiry * 10 + (ch - '0');
  }
  std::string_view mac = element.substr(dot + 1);
  // A SHA-256 mac has 32 bytes, which hexOf writes as 64 lowercase digits.
  if (mac.size() != 64) return std::nullopt;
  for (char ch : mac) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  parts.mac = std::string(mac);
  return parts;
}

bool VerifySigned(const SignedElementParts& parts, std::string_view scope,
                  std::string_view folder) {
  if (signingKey().empty()) return false;
  if (parts.expiry < NowUnix()) return false;
  // The mac is computed again from the expiry the client sent, so a changed expiry no longer
  // matches.
  return api::ConstantTimeEqual(SignFolder(scope, folder, parts.expiry), parts.mac);
}

}  // namespace vantrel::server::handler::files
