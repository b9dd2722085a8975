// Share links: workspace files under a random id, optionally behind a
// password and limited in time, kept in memory and in share/share.json.
#include "server/handler/share.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/archive/zip_writer.h"
#include "platform/dl/openssl.h"
#include "server/api/auth.h"
#include "server/api/response.h"
#include "server/engine/serve_file.h"
#include "server/handler/file_access.h"
#include "server/handler/files.h"

namespace vantrel::server::handler {

namespace {

using engine::Ctx;
using files::Workspace;
namespace stdfs = std::filesystem;

// Seconds. An expires_in of 0 gets this one day, larger requests are cut to the 30 days below, and
// a negative one skips both and makes a link without an end.
constexpr int64_t kDefaultLinkLifetime = 86400;
constexpr int64_t kMaxLinkLifetime = 2592000;
// bcrypt looks at no more than this many bytes of a password.
constexpr size_t kMaxPasswordBytes = 72;
constexpr std::string_view kForbidden = "禁止访问该路径";

// One link as kept in memory. It is a plain value, so handlers copy it out under the lock and work
// on the copy.
struct LinkEntry {
  // Workspace-relative, in the order given at creation. The first one matters: linkRender takes
  // its folder as the root of what may be rendered.
  std::vector<std::string> paths;
  // Empty means the link is open to anyone holding the id.
  std::string password_hash;
  int64_t expires_at = 0;  // 0: never
  int64_t created_at = 0;
};

// mu guards links. When both mutexes are needed, save_mu is taken first and mu inside it, as
// saveShareLinks does; the reverse order could deadlock.
struct LinkStore {
  std::shared_mutex mu;
  std::map<std::string, LinkEntry> links;
  // Saves run one at a time, each writing the state it read.
  std::mutex save_mu;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
LinkStore& linkStore() {
  static LinkStore store;
  return store;
}

// Wrong passwords lock a link for a minute after five.
api::LoginThrottle& passwordThrottle() {
  static api::LoginThrottle throttle(5, std::chrono::seconds(60));
  return throttle;
}

stdfs::path shareFile() { return stdfs::path(AppDir()) / "share" / "share.json"; }

// The last second still counts: with expires_at 1000 the link works at 1000 and is expired at
// 1001.
bool expired(const LinkEntry& e, int64_t now) { return e.expires_at > 0 && e.expires_at < now; }

// Call it with mu released, since it locks mu itself and a shared_mutex cannot be taken twice by
// one thread. Holding save_mu from the snapshot through the write keeps an older snapshot from
// replacing a newer one on disk.
void saveShareLinks() {
  LinkStore& store = linkStore();
  std::lock_guard save(store.save_mu);
  ojson all = ojson::object();
  {
    // Held only while the map is turned into JSON, so lookups do not wait for the disk.
    std::shared_lock lock(store.mu);
    for (const auto& [id, e] : store.links) {
      ojson j;
      j["file_paths"] = e.paths;
      // A missing key reads back as an empty hash, which is a link without a password.
      if (!e.password_hash.empty()) j["password_hash"] = e.password_hash;
      j["expires_at"] = e.expires_at;
      j["created_at"] = e.created_at;
      all[id] = std::move(j);
    }
  }
  stdfs::path file = shareFile();
  // It holds password hashes: readable by this user only.
  Status st = fs::MkdirAll(file.parent_path(), 0700);
  if (st) st = fs::AtomicWriteFile(file, ToJSONIndent(all, 2) + "\n", 0600);
  // Failure is only logged. Callers have already changed the map and answer as usual, so the
  // change then lives in memory until a later save succeeds.
  if (!st) log::Warnf("[share] saving the share links failed: {}", st.error());
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string linkHex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// 16 random bytes give an id of 32 hex digits. If the random source fails there is no id at all,
// rather than one built from an unfilled buffer.
std::optional<std::string> generateLinkID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  return linkHex(b, sizeof b);
}

// Cookie value showing that the password of this link was entered: HMAC-SHA256 over the id, keyed
// with the stored hash. It can be recomputed on each request, so no session is stored, and it does
// not fit another link or another hash.
std::string cookieProof(std::string_view id, std::string_view hash) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), hash.data(), static_cast<int>(hash.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  return linkHex(mac, len);
}

// An overlong password is refused here because bcrypt would compare just its first 72 bytes. The
// format check covers hashes read from share.json, which LoadShareLinks accepts as any string.
bool verifyPassword(std::string_view given, std::string_view hash) {
  if (given.size() > kMaxPasswordBytes || !api::IsPasswordHash(hash)) return false;
  return api::VerifyPassword(hash, given);
}

// Matches prefixes, so a type with parameters such as "text/html; charset=utf-8" passes too.
bool isPreviewable(std::string_view type) {
  for (std::string_view p : {"text/", "image/", "audio/", "video/", "application/pdf",
                             "application/json", "application/xml", "application/javascript"}) {
    if (type.starts_with(p)) return true;
  }
  return false;
}

std::string contentTypeOf(std::string_view path) {
  std::string t = engine::ContentTypeByName(path);
  return t.empty() ? "application/octet-stream" : t;
}

std::string baseOf(std::string_view path) {
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is the
  // name.
  return std::string(path.substr(path.find_last_of('/') + 1));
}

// "docs/a/x.html" gives "docs/a"; a file at the workspace root gives an empty string, which
// renderTarget treats as a case of its own.
std::string folderOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// The JSON for creating and listing. The password hash stays out of it. With three paths,
// file_path holds a count text in place of a path, and the real ones are in file_paths.
ojson previewLinkJSON(const std::string& id, const LinkEntry& e) {
  ojson j;
  j["id"] = id;
  j["file_path"] = e.paths.size() == 1 ? e.paths.front() : fmt::format("{} 个文件", e.paths.size());
  if (!e.paths.empty()) j["file_paths"] = e.paths;
  j["expires_at"] = e.expires_at;
  j["created_at"] = e.created_at;
  return j;
}

// The link, or false after answering: 400 without an id, 404 when unknown,
// 410 (and the link removed) once expired.
bool lookUp(Ctx& c, const std::string& id, LinkEntry& out) {
  if (id.empty()) {
    api::Fail(c, 400, "缺少链接 ID");
    return false;
  }
  LinkStore& store = linkStore();
  {
    std::shared_lock lock(store.mu);
    auto it = store.links.find(id);
    if (it == store.links.end()) {
      api::Fail(c, 404, "链接不存在或已失效");
      return false;
    }
    // Copied so that the password check and file serving run without the lock.
    out = it->second;
  }
  if (expired(out, files::NowUnix())) {
    {
      // The shared lock above has been released, as it cannot be upgraded. Erasing by id does
      // nothing if another request removed the link in between.
      std::unique_lock lock(store.mu);
      store.links.erase(id);
    }
    saveShareLinks();
    api::Fail(c, 410, "链接已过期");
    return false;
  }
  return true;
}

// The query wins over the header. No value means neither was sent, which callers keep apart from a
// wrong password: linkFile asks for one, linkRender falls back to the cookie.
std::optional<std::string> givenPassword(const Ctx& c) {
  if (auto q = c.GetQuery("password")) return q;
  if (c.Req().HasHeader("X-Preview-Password")) return c.Req().Header("X-Preview-Password");
  return std::nullopt;
}

enum class PasswordCheck { kOk, kWrong, kThrottled };

// Call it only for links that have a password, since an empty hash fails verification and would
// count as a wrong attempt.
PasswordCheck checkPassword(Ctx& c, const std::string& id, const LinkEntry& e,
                            std::string_view given) {
  api::LoginThrottle& throttle = passwordThrottle();
  // Attempts are counted per link, whoever sends them.
  const std::string key = "link:" + id;
  // A positive result is the number of seconds to wait. The password is then not verified at all,
  // which also spares the bcrypt work.
  if (int64_t wait = throttle.Reserve(key, id); wait > 0) {
    c.SetHeader("Retry-After", std::to_string(wait));
    return PasswordCheck::kThrottled;
  }
  bool ok = verifyPassword(given, e.password_hash);
  // Each attempt that Reserve let through is reported back as one or the other, so keep any new
  // return out of the stretch between them.
  ok ? throttle.Success(key, id) : throttle.Failure(key, id);
  return ok ? PasswordCheck::kOk : PasswordCheck::kWrong;
}

void failThrottled(Ctx& c) { api::Fail(c, 429, "密码错误次数过多，请稍后再试"); }

// --- Create, list, delete --------------------------------------------------------

void createLink(Ctx& c) {
  auto ws = files::GetWorkspace();
  if (!ws) return api::Fail(c, 500, "解析工作目录失败");
  json body;
  std::vector<std::string> paths;
  std::string password;
  int64_t expires_in = 0;
  if (!c.BindJSON(body) || !body.is_object()) return api::Fail(c, 400, "参数错误");
  // get throws when a field has the wrong type, which becomes the 400 below. A null field counts
  // as absent.
  try {
    std::string single;
    if (body.contains("file_path") && !body["file_path"].is_null()) {
      single = body["file_path"].get<std::string>();
    }
    if (body.contains("file_paths") && !body["file_paths"].is_null()) {
      paths = body["file_paths"].get<std::vector<std::string>>();
    }
    if (body.contains("password") && !body["password"].is_null()) {
      password = body["password"].get<std::string>();
    }
    if (body.contains("expires_in") && !body["expires_in"].is_null()) {
      expires_in = body["expires_in"].get<int64_t>();
    }
    // file_path is used only when file_paths is missing or empty.
    if (paths.empty() && !single.empty()) paths.push_back(single);
  } catch (const std::exception&) {
    return api::Fail(c, 400, "参数错误");
  }
  if (paths.empty()) return api::Fail(c, 400, "缺少文件路径");
  // One bad path rejects the whole request, before anything is stored. An empty rel is the
  // workspace root, which cannot be shared.
  for (std::string& p : paths) {
    auto rp = files::ResolveAndValidatePath(*ws, p);
    if (p.empty() || !rp || rp->rel.empty()) return api::Fail(c, 400, "无效的文件路径");
    struct stat st {};
    if (::stat(rp->full.c_str(), &st) != 0) {
      return api::Fail(c, 404, fmt::format("文件不存在: {}", rp->rel));
    }
    // Stores the resolved relative form in place of the client's spelling; later requests resolve
    // it again.
    p = rp->rel;
  }
  auto id = generateLinkID();
  if (!id) return api::Fail(c, 500, "生成链接失败");
  LinkEntry e;
  e.paths = std::move(paths);
  e.created_at = files::NowUnix();
  // 3600 expires an hour after creation, 0 after a day, 5000000 is cut to 2592000. A negative
  // value leaves expires_at at 0, so the link does not expire. Taking the minimum before adding
  // keeps a huge value from overflowing.
  if (expires_in >= 0) {
    if (expires_in == 0) expires_in = kDefaultLinkLifetime;
    e.expires_at = e.created_at + std::min(expires_in, kMaxLinkLifetime);
  }
  if (!password.empty()) {
    // Refused beyond 72 bytes, as verifyPassword would turn the same password down later. Hashing
    // is slow by design, so it is done before the store is locked.
    auto hash =
        password.size() > kMaxPasswordBytes ? Fail("too long") : api::HashPassword(password);
    if (!hash) return api::Fail(c, 500, "密码处理失败");
    e.password_hash = std::move(*hash);
  }
  {
    // The block ends the lock before saveShareLinks locks the same mutex.
    std::unique_lock lock(linkStore().mu);
    linkStore().links[*id] = e;
  }
  saveShareLinks();
  api::OK(c, previewLinkJSON(*id, e));
}

void listLinks(Ctx& c) {
  LinkStore& store = linkStore();
  const int64_t now = files::NowUnix();
  std::vector<std::pair<std::string, LinkEntry>> live;
  std::vector<std::string> gone;
  {
    // Expired links are only noted here, because a shared lock does not allow erasing; they are
    // removed below under the exclusive one.
    std::shared_lock lock(store.mu);
    for (const auto& [id, e] : store.links) {
      if (expired(e, now)) {
        gone.push_back(id);
      } else {
        live.emplace_back(id, e);
      }
    }
  }
  // Newest first.
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.second.created_at > b.second.created_at; });
  ojson out = ojson::array();
  for (const auto& [id, e] : live) out.push_back(previewLinkJSON(id, e));
  if (!gone.empty()) {
    {
      std::unique_lock lock(store.mu);
      for (const std::string& id : gone) {
        // Looked up again because the lock was released in between: another request may have
        // removed the link, and erasing end() is undefined.
        auto it = store.links.find(id);
        if (it != store.links.end() && expired(it->second, now)) store.links.erase(it);
      }
    }
    saveShareLinks();
  }
  api::OK(c, std::move(out));
}

void deleteLink(Ctx& c) {
  std::string id = c.Param("linkId");
  if (id.empty()) return api::Fail(c, 400, "缺少链接 ID");
  bool removed = false;
  {
    std::unique_lock lock(linkStore().mu);
    // The erase count tells whether the link existed, so an unknown id causes no write to disk.
    removed = linkStore().links.erase(id) > 0;
  }
  if (!removed) return api::Fail(c, 404, "链接不存在");
  saveShareLinks();
  api::OK(c);
}

// --- The public routes ----------------------------------------------------------

void requirePassword(Ctx& c) {
  // Built here instead of through api::Fail because this 401 also carries the require_password
  // flag, by which a client can tell that it should prompt.
  ojson j;
  api::to_json(j, api::Response{1, "需要输入访问密码", ojson{{"require_password", true}}});
  c.JSON(401, j);
}

// Entries of the share zip for one path: a file under its workspace path, a
// folder under its own name.
bool zipSharedPath(platform::archive::ZipStreamWriter& zip, const Workspace& ws,
                   const std::string& path) {
  auto rp = files::ResolveAndValidatePath(ws, path);
  // True means carry on: paths that are gone, no longer resolve or are hidden folders are left out
  // and the rest is still packed. Only a failed write returns false.
  if (!rp) return true;
  struct stat st {};
  if (::stat(rp->full.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return files::ZipFile(zip, ws, rp->full, rp->rel);
  // A shared "docs/img" appears in the archive as "img/", without its parents.
  std::string name = rp->full.filename().string();
  if (files::IsHidden(name)) return true;
  return zip.AddDirectory(name + "/", st.st_mtim.tv_sec) &&
         files::ZipTree(zip, ws, rp->full, name + "/");
}

void linkFile(Ctx& c) {
  auto ws = files::GetWorkspace();
  if (!ws) return api::Fail(c, 500, "解析工作目录失败");
  std::string id = c.Param("linkId");
  LinkEntry e;
  if (!lookUp(c, id, e)) return;
  // Checked before any path is touched, so a caller without the password learns nothing about the
  // files.
  if (!e.password_hash.empty()) {
    auto given = givenPassword(c);
    if (!given) return requirePassword(c);
    switch (checkPassword(c, id, e, *given)) {
      case PasswordCheck::kOk:
        break;
      case PasswordCheck::kWrong:
        return api::Fail(c, 403, "密码错误");
      case PasswordCheck::kThrottled:
        return failThrottled(c);
    }
  }
  struct stat st {};
  bool one_file = false;
  std::optional<files::ResolvedPath> single;
  if (e.paths.size() == 1) {
    auto rp = files::ResolveAndValidatePath(*ws, e.paths.front());
    if (rp) single = std::move(*rp);
    // Also true when the single path is missing or does not resolve, so that the answer is a 404
    // and not an empty zip. Only an existing folder goes on to the archive.
    one_file = !(single && ::stat(single->full.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  if (one_file) {
    if (!single) return api::Fail(c, 404, "文件不存在或已被删除");
    std::string type = contentTypeOf(single->rel);
    engine::ServeFileOptions opts;
    opts.ranges = false;
    opts.conditional = false;
    opts.content_type = type;
    opts.headers = {{"Content-Disposition",
                     files::ContentDisposition(isPreviewable(type) ? "inline" : "attachment",
                                               single->full.filename().string())},
                    {"Cache-Control", "private, max-age=0"}};
    if (auto served = engine::ServeFile(c, single->full, opts); !served) {
      return api::Fail(
          c, served.error().Is(kInvalidArgument) ? 500 : 404,
          served.error().Is(kInvalidArgument) ? "获取文件信息失败" : "文件不存在或已被删除");
    }
    return;
  }
  // Headers have to be set before Stream, which starts the response.
  c.SetHeader("Content-Type", "application/zip");
  c.SetHeader("Content-Disposition", "attachment; filename=\"share.zip\"");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  engine::BodyStream& out = c.Stream(200);
  platform::archive::ZipStreamWriter zip([&out](std::string_view b) { return out.Write(b); });
  for (const std::string& p : e.paths) {
    // The 200 is already under way, so an error can no longer be reported. Returning skips Finish,
    // and the archive is not closed as if it were complete.
    if (!zipSharedPath(zip, *ws, p)) return;
  }
  (void)zip.Finish();
}

void linkInfo(Ctx& c) {
  auto ws = files::GetWorkspace();
  if (!ws) return api::Fail(c, 500, "解析工作目录失败");
  std::string id = c.Param("linkId");
  LinkEntry e;
  if (!lookUp(c, id, e)) return;
  // The conditional yields a temporary string, a copy even when paths has entries; binding it to a
  // const reference keeps it alive to the end of the function.
  const std::string& first = e.paths.empty() ? std::string() : e.paths.front();
  std::string type = contentTypeOf(first);
  struct Item {
    std::string path;
    bool exists = false, is_dir = false;
    int64_t size = 0;
  };
  std::vector<Item> items;
  for (const std::string& p : e.paths) {
    Item it{p};
    struct stat st {};
    auto rp = files::ResolveAndValidatePath(*ws, p);
    // A path that fails here stays in the list with exists false, and its size is then left out of
    // the JSON.
    if (rp && ::stat(rp->full.c_str(), &st) == 0) {
      it.exists = true;
      it.is_dir = S_ISDIR(st.st_mode);
      it.size = st.st_size;
    }
    items.push_back(std::move(it));
  }
  bool one_file = items.size() == 1 && !items.front().is_dir;
  bool previewable = one_file && isPreviewable(type);
  ojson j;
  j["file_name"] = baseOf(first);
  // A protected link answers without the password, but with less: no sizes and no list of paths,
  // only what a password prompt needs.
  if (!e.password_hash.empty()) {
    j["file_count"] = e.paths.size();
    j["content_type"] = type;
    j["require_password"] = true;
    j["previewable"] = previewable;
    j["expires_at"] = e.expires_at;
    return api::OK(c, std::move(j));
  }
  // 0 for a folder, several paths or a missing file.
  j["file_size"] = one_file && items.front().exists ? items.front().size : 0;
  j["file_count"] = e.paths.size();
  ojson list = ojson::array();
  for (const Item& it : items) {
    ojson f;
    f["path"] = it.path;
    f["name"] = baseOf(it.path);
    f["is_dir"] = it.is_dir;
    if (it.exists) f["size"] = it.size;
    list.push_back(std::move(f));
  }
  j["files"] = std::move(list);
  j["content_type"] = type;
  j["require_password"] = false;
  j["previewable"] = previewable;
  j["expires_at"] = e.expires_at;
  api::OK(c, std::move(j));
}

// The file a render path names, below the folder of the link's first path,
// or false after answering.
bool renderTarget(Ctx& c, const Workspace& ws, const LinkEntry& e, const std::string& wild,
                  files::ResolvedPath& out) {
  // No hidden element, so no "..", ".env" or ".git/..." either.
  for (const std::string& part : text::Split(wild, "/")) {
    if (files::IsHidden(part)) {
      api::Fail(c, 403, kForbidden);
      return false;
    }
  }
  // Needs at least one path; linkRender checks that before calling.
  const std::string& first = e.paths.front();
  std::string base = folderOf(first);
  // For a link to "site/index.html", "css/a.css" becomes "site/css/a.css", so a page can load the
  // files next to it.
  std::string requested = files::CleanPath(base.empty() ? wild : base + "/" + wild);
  // The added slash keeps "site2/x" from passing as part of "site". A file at the workspace root
  // has no folder to limit to, so only the file itself is allowed; otherwise the link would open
  // the whole workspace.
  bool allowed = base.empty() ? requested == files::CleanPath(first)
                              : requested == base || requested.starts_with(base + "/");
  auto rp = allowed ? files::ResolveAndValidatePath(ws, requested) : Fail("outside");
  if (!rp) {
    api::Fail(c, 403, kForbidden);
    return false;
  }
  struct stat st {};
  if (::stat(rp->full.c_str(), &st) != 0) {
    api::Fail(c, 404, "文件不存在");
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    api::Fail(c, 400, "不支持目录");
    return false;
  }
  out = std::move(*rp);
  return true;
}

// Runs in two steps. A plain path has its password or cookie checked and is redirected to a path
// starting with a signed element; the request for that path is verified by its signature and gets
// the file.
void linkRender(Ctx& c) {
  auto ws = files::GetWorkspace();
  if (!ws) return api::Fail(c, 500, "解析工作目录失败");
  std::string id = c.Param("linkId");
  LinkEntry e;
  if (!lookUp(c, id, e)) return;
  if (e.paths.empty()) return api::Fail(c, 404, "文件不存在");
  std::string wild = c.Param("filepath");
  while (!wild.empty() && wild.front() == '/') wild.erase(0, 1);
  // The id is part of what is signed, so a signature made for one link does not verify for
  // another.
  const std::string scope = "preview:" + id;
  const std::string base = folderOf(e.paths.front());

  size_t slash = wild.find('/');
  // Without a slash, slash is npos and substr takes all of wild. An element that does not parse as
  // signed is treated as an ordinary path below.
  if (auto signed_parts = files::ParseSignedElement(std::string_view(wild).substr(0, slash))) {
    // The signature stands for the checked password: it opens the link's
    // folder, and only that, until it expires.
    if (!files::VerifySigned(*signed_parts, scope, base)) return api::Fail(c, 403, kForbidden);
    // Relative links in a page keep the signed element: from ".../<signed>/index.html",
    // "css/a.css" asks for ".../<signed>/css/a.css".
    std::string rest = slash == std::string::npos ? "" : wild.substr(slash + 1);
    if (rest.empty()) rest = baseOf(e.paths.front());
    files::ResolvedPath target;
    if (!renderTarget(c, *ws, e, rest, target)) return;
    if (!engine::ServeFile(c, target.full)) api::Fail(c, 500, "无法读取文件");
    return;
  }

  if (!e.password_hash.empty()) {
    const std::string proof = cookieProof(id, e.password_hash);
    bool ok = false;
    // A password that was sent decides alone: if it is wrong, a valid cookie does not help.
    if (auto given = givenPassword(c)) {
      switch (checkPassword(c, id, e, *given)) {
        case PasswordCheck::kOk:
          ok = true;
          break;
        case PasswordCheck::kWrong:
          break;
        case PasswordCheck::kThrottled:
          return failThrottled(c);
      }
    } else {
      std::string cookie = c.Cookie("ql_preview_" + id);
      // Compared in constant time, so the duration does not tell how many leading characters
      // matched.
      ok = !cookie.empty() && api::ConstantTimeEqual(cookie, proof);
    }
    if (!ok) return api::Fail(c, 401, "需要输入访问密码");
    // Sent again on each successful pass, which restarts the hour. The path limits the cookie to
    // this link's routes.
    c.AddHeader("Set-Cookie", fmt::format("ql_preview_{}={}; Path=/api/vantrel/preview/{}/; "
                                          "Max-Age=3600; HttpOnly; SameSite=Strict",
                                          id, proof, id));
  }
  std::string target = wild.empty() ? baseOf(e.paths.front()) : wild;
  files::ResolvedPath checked;
  // Checked before redirecting, so a forbidden or missing file fails here. The resolved path is
  // not used further, as the signed request resolves it again.
  if (!renderTarget(c, *ws, e, target, checked)) return;
  // The page and its resources load from the signed path of its folder: no
  // password in a URL, no cookie a sandboxed page could not send anyway.
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Referrer-Policy", "no-referrer");
  c.Redirect(302, fmt::format("/api/vantrel/preview/{}/render/{}/{}", id,
                              files::SignedElement(scope, base), files::EscapePath(target, true)));
}

}  // namespace

// Replaces all links in memory with those on disk; without a readable file the store ends up
// empty.
void LoadShareLinks() {
  std::map<std::string, LinkEntry> loaded;
  auto text = fs::ReadFile(shareFile());
  const int64_t now = files::NowUnix();
  if (text) {
    try {
      json all = json::parse(*text);
      // A top-level value that is not an object ends the loop at once and gives no links.
      for (auto it = all.begin(); all.is_object() && it != all.end(); ++it) {
        const json& j = it.value();
        // A malformed entry is skipped by itself, and fields of the wrong type fall back to
        // defaults; text that is not JSON at all drops everything.
        if (!j.is_object()) continue;
        LinkEntry e;
        if (j.contains("file_paths") && j["file_paths"].is_array()) {
          for (const json& p : j["file_paths"]) {
            if (p.is_string()) e.paths.push_back(p.get<std::string>());
          }
        }
        // Nothing to serve, and linkRender relies on a first path.
        if (e.paths.empty()) continue;
        if (j.contains("password_hash") && j["password_hash"].is_string()) {
          e.password_hash = j["password_hash"].get<std::string>();
        }
        int64_t exp = j.contains("expires_at") && j["expires_at"].is_number_integer()
                          ? j["expires_at"].get<int64_t>()
                          : 0;
        // Expired links are left out of memory here; they leave the file with the next save.
        if (exp > 0 && exp < now) continue;
        e.expires_at = exp > 0 ? exp : 0;
        e.created_at = j.contains("created_at") && j["created_at"].is_number_integer()
                           ? j["created_at"].get<int64_t>()
                           : 0;
        loaded[it.key()] = std::move(e);
      }
    } catch (const std::exception& ex) {
      log::Warnf("[share] {} could not be read: {}", shareFile().string(), ex.what());
      loaded.clear();
    }
  }
  // Locked only for the swap, after reading and parsing are done.
  std::unique_lock lock(linkStore().mu);
  linkStore().links = std::move(loaded);
}

// For start-up: it resets chunk uploads and clears leftovers before loading the links. Temporary
// files are swept only if the workspace resolves.
void InitFileStores() {
  files::ResetChunkUploads();
  files::RemoveLeftoverChunks();
  if (auto ws = files::GetWorkspace()) files::RemoveLeftoverTempFiles(ws->resolved);
  LoadShareLinks();
}

// Clears memory only; share.json stays as it is, so LoadShareLinks would bring its links back.
void ResetFileStoresForTest() {
  files::ResetChunkUploads();
  std::unique_lock lock(linkStore().mu);
  linkStore().links.clear();
  passwordThrottle().Reset();
}

// linkRender writes this prefix out in its cookie path and its redirect, so a change here has to
// be made there too. The *filepath part spans slashes, which lets nested resources reach
// linkRender.
void RegisterShareRoutes(engine::Engine& e) {
  auto g = e.Group("/api/vantrel/preview");
  g.POST("", createLink);
  g.GET("", listLinks);
  g.GET("/:linkId", linkFile);
  g.GET("/:linkId/info", linkInfo);
  g.GET("/:linkId/render/*filepath", linkRender);
  g.DELETE("/:linkId", deleteLink);
}

}  // namespace vantrel::server::handler
