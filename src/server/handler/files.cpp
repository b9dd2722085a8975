/*
 * Answers the HTTP routes over the workspace folder: listing, folder creation, search, downloads,
 * uploads, deletion, page serving and showing an item in the desktop's file manager.
 * RegisterFileRoutes binds the handlers; one that takes a path passes it through
 * ResolveAndValidatePath before it touches the disk there, and when workspaceOrFail or servedFile
 * returns false the error reply has already been sent. Chunked uploads span several requests: a
 * process-wide store holds their records, the chunks wait on disk, and the request that completes
 * the set assembles the file. The functions at the end clear what earlier runs left behind.
 */
#include "server/handler/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/appdir.h"
#include "common/context.h"
#include "common/fs.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/archive/zip_writer.h"
#include "platform/dl/openssl.h"
#include "platform/process/process.h"
#include "server/api/access.h"
#include "server/api/response.h"
#include "server/engine/serve_file.h"
#include "server/engine/spool_file.h"
#include "server/handler/file_access.h"
#include "server/handler/multipart.h"

namespace vantrel::server::handler {

namespace {

using engine::Ctx;
using files::Workspace;
namespace stdfs = std::filesystem;

constexpr size_t kMaxSearchResults = 100;
// Counted in the path relative to the workspace. A folder with nine slashes is still entered and
// one with ten is skipped, which also bounds the recursion of searchAt.
constexpr int kMaxSearchSeparators = 9;
constexpr int64_t kMaxTotalChunks = 10000;
constexpr size_t kMaxChunkUploads = 100;
constexpr auto kChunkUploadLifetime = std::chrono::hours(24);
// Must agree with the route that RegisterFileRoutes gives to serve, since the redirect to a signed
// path is built from it.
constexpr std::string_view kServePrefix = "/api/vantrel/files/serve/";

bool workspaceOrFail(Ctx& c, Workspace& ws) {
  auto got = files::GetWorkspace();
  if (!got) {
    api::Fail(c, 500, "解析工作目录失败");
    return false;
  }
  ws = std::move(*got);
  return true;
}

// A file name with a NUL or another control byte names no file we write.
bool hasControlByte(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

std::string baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "";
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  // "dir/a.txt/" gives "a.txt".
  return std::string(name.substr(name.find_last_of('/') + 1));
}

// "a/b.html" gives "a" and "b.html" gives "", which stands for the workspace itself. The loop in
// serve ends on that empty result.
std::string parentRel(std::string_view rel) {
  size_t slash = rel.find_last_of('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}

bool parseCount(std::string_view s, int64_t& out) {
  // Nine digits at most keep the value below 10^9, so it cannot overflow. Signs and spaces are
  // refused; after a false, out may hold a partial value.
  if (s.empty() || s.size() > 9) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  return true;
}

// Folders come first, then with by_time the newest, and the name decides between equals. Each
// entry must carry the fields FileInfoJSON writes, with the same types.
void sortEntries(std::vector<ojson>& list, bool by_time) {
  std::sort(list.begin(), list.end(), [by_time](const ojson& a, const ojson& b) {
    bool da = a["is_dir"].get<bool>(), db = b["is_dir"].get<bool>();
    if (da != db) return da;
    if (by_time) {
      int64_t ta = a["mod_time"].get<int64_t>(), tb = b["mod_time"].get<int64_t>();
      if (ta != tb) return ta > tb;
    }
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
}

// Creates or truncates a file without following a link in its place.
int createFile(const stdfs::path& p, unsigned mode) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

// A replaced file keeps its mode; a new one gets 0644. A link in the target's
// place is refused, as it was when files were written in place.
Result<unsigned> uploadMode(const stdfs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return 0644u;
  if (S_ISLNK(st.st_mode)) return Fail("a link stands in the target's place");
  // The mask keeps the permission bits only: a file with mode 04755 is replaced by one with 0755.
  return S_ISREG(st.st_mode) ? static_cast<unsigned>(st.st_mode & 0777) : 0644u;
}

// An upload is copied out of the spooled body into a sibling temporary file,
// flushed and renamed over the target: a failed or killed copy leaves the
// earlier version, and of two uploads of one name the one finished last is
// there whole.
Status saveUpload(const stdfs::path& target, int body_fd, const FormPart& part) {
  ASSIGN_OR_RETURN(unsigned mode, uploadMode(target));
  ASSIGN_OR_RETURN(fs::AtomicFile out, fs::AtomicFile::Create(target, mode));
  TRY(engine::CopyFileRange(body_fd, part.offset, part.length, out.fd()));
  return out.Commit();
}

// Copies a file part out of the spooled body, never through memory whole.
bool writeNewFile(const stdfs::path& p, int body_fd, const FormPart& part, unsigned mode) {
  int fd = createFile(p, mode);
  if (fd < 0) return false;
  auto copied = engine::CopyFileRange(body_fd, part.offset, part.length, fd);
  if (!copied) log::Stderrf("failed to save upload: path={}, err={}", p.string(), copied.error());
  // close stands on the left so that it runs after a failed copy too; otherwise the descriptor
  // would leak. An error that only close reports also fails the save.
  bool ok = (::close(fd) == 0) && copied;
  return ok;
}

// The upload routes spool their bodies: the form is read from that file. A
// request without a body reads as an empty one.
int bodyFd(const Ctx& c) { return c.Req().spooled ? c.Req().spooled->fd : -1; }

Result<MultipartForm> parseForm(const Ctx& c) {
  const auto& spooled = c.Req().spooled;
  return ParseMultipartFile(c.Req().Header("Content-Type"), bodyFd(c), spooled ? spooled->size : 0);
}

// A missing key and a value that is no string both read as "", so callers need to test for empty
// only.
std::string jsonString(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// --- List, mkdir, search ------------------------------------------------------

void listFiles(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  auto rp = files::ResolveAndValidatePath(ws, c.Query("path"));
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  struct stat st {};
  // stat follows links, so a link to a folder inside the workspace can be listed. The entries
  // below come from lstat, so there such a link shows as no folder and with its own size.
  if (::stat(rp->full.c_str(), &st) != 0) return api::Fail(c, 404, "目录不存在或无法访问");
  if (!S_ISDIR(st.st_mode)) return api::Fail(c, 400, "路径不是目录");
  DIR* dir = ::opendir(rp->full.c_str());
  if (dir == nullptr) {
    log::Stderrf("failed to read dir: path={}, err={}", rp->full.string(), std::strerror(errno));
    return api::Fail(c, 500, "读取目录失败");
  }
  std::vector<ojson> out;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || files::IsHidden(name) || files::IsOwnTempFile(name)) {
      continue;
    }
    // No value means lstat failed, for instance because the entry was deleted after readdir
    // returned it; the rest of the list is still sent.
    if (auto info = files::FileInfoJSON(rp->full / name, files::JoinRel(rp->rel, name))) {
      out.push_back(std::move(*info));
    }
  }
  ::closedir(dir);
  sortEntries(out, true);
  api::OK(c, ojson(out));
}

void makeFolder(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  json body;
  std::string path;
  // An unreadable body, one that is no object and a missing path all leave path empty and end in
  // the same 400 below.
  if (c.BindJSON(body) && body.is_object()) path = jsonString(body, "path");
  if (path.empty()) return api::Fail(c, 400, "缺少 path 参数");
  auto rp = files::ResolveAndValidatePath(ws, path);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  if (auto st = fs::MkdirAll(rp->full, 0755); !st) {
    log::Stderrf("failed to create directory: path={}, err={}", rp->full.string(), st.error());
    return api::Fail(c, 500, "创建文件夹失败");
  }
  api::OK(c, ojson{{"message", "文件夹创建成功"}, {"path", path}});
}

void searchAt(const stdfs::path& dir, const std::string& rel, const std::string& needle,
              std::vector<ojson>& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The walk may stop at the result limit, so a fixed order makes the same tree give the same hits
  // each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Tested before each entry on every level, so once the limit is reached the whole recursion
    // unwinds without reading further folders.
    if (out.size() >= kMaxSearchResults) return;
    if (files::IsHidden(name) || files::IsOwnTempFile(name)) continue;
    stdfs::path full = dir / name;
    std::string child = files::JoinRel(rel, name);
    struct stat st {};
    // Links are not followed: a walk never leaves the workspace through one.
    if (::lstat(full.c_str(), &st) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && std::count(child.begin(), child.end(), '/') > kMaxSearchSeparators) continue;
    // needle must come in lowercase, as only the name is lowered here. The match is on the name
    // and not on the path, and a folder that matches is reported and still entered below.
    if (text::ToLower(name).find(needle) != std::string::npos) {
      if (auto info = files::FileInfoJSON(full, child)) out.push_back(std::move(*info));
    }
    if (is_dir) searchAt(full, child, needle, out);
  }
}

void searchFiles(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  std::string q = text::ToLower(text::TrimSpace(c.Query("q")));
  if (q.empty()) return api::Fail(c, 400, "搜索关键词不能为空");
  std::vector<ojson> out;
  searchAt(ws.abs, "", q, out);
  // Sorted after the cut: the entries kept are the first ones the walk met, and sorting changes
  // only their order in the reply.
  sortEntries(out, false);
  api::OK(c, ojson(out));
}

// --- Downloads ------------------------------------------------------------------

// Starts the zip reply; the writer sends into the stream as it goes.
struct ZipReply {
  // Members are initialized in the order of their declaration, so the stream is open before zip
  // gets its sink. The sink captures this, so a ZipReply must stay where it was built.
  engine::BodyStream* out;
  platform::archive::ZipStreamWriter zip;
  ZipReply(Ctx& c, std::string_view filename)
      : out(startStream(c, filename)),
        zip([this](std::string_view bytes) { return out->Write(bytes); }) {}
  static engine::BodyStream* startStream(Ctx& c, std::string_view filename) {
    // The headers have to be set before Stream starts the reply with status 200. A handler must
    // therefore finish the checks that can answer with an error before it builds a ZipReply.
    c.SetHeader("Content-Type", "application/zip");
    c.SetHeader("Content-Disposition", files::ContentDisposition("attachment", filename));
    c.SetHeader("X-Content-Type-Options", "nosniff");
    return &c.Stream(200);
  }
};

void download(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  std::string path = c.Query("path");
  if (path.empty()) return api::Fail(c, 400, "缺少 path 参数");
  auto rp = files::ResolveAndValidatePath(ws, path);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  struct stat st {};
  if (::stat(rp->full.c_str(), &st) != 0) return api::Fail(c, 404, "文件不存在");
  std::string name = rp->full.filename().string();
  // ServeFile sends single files, while a folder goes on to the zip below. A link was followed by
  // stat, so it counts as what it points to.
  if (!S_ISDIR(st.st_mode)) {
    engine::ServeFileOptions opts;
    opts.headers = {{"Content-Disposition", files::ContentDisposition("attachment", name)}};
    if (!engine::ServeFile(c, rp->full, opts)) api::Fail(c, 500, "无法读取文件");
    return;
  }
  // The empty prefix puts the folder's contents at the top level of the archive. When the walk
  // reports a failed writer, Finish is skipped because nothing more can be sent.
  ZipReply reply(c, name + ".zip");
  // A hidden folder contributes nothing, as it would inside a walk.
  if (!files::IsHidden(name) && !files::ZipTree(reply.zip, ws, rp->full, "")) return;
  (void)reply.zip.Finish();
}

void downloadBatch(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  json body;
  std::vector<std::string> paths;
  if (c.BindJSON(body) && body.is_object() && body.contains("paths") && body["paths"].is_array()) {
    for (const json& p : body["paths"]) {
      // Elements that are no strings are passed over; the request fails for them only if no string
      // is left.
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) return api::Fail(c, 400, "缺少 paths 参数");
  // Each path is checked before the reply starts, so one bad path can still turn the whole request
  // into a 400 or 404.
  std::vector<files::ResolvedPath> checked;
  for (const std::string& p : paths) {
    auto rp = files::ResolveAndValidatePath(ws, p);
    if (!rp) return api::Fail(c, 400, rp.error().Message());
    struct stat st {};
    if (::stat(rp->full.c_str(), &st) != 0) {
      return api::Fail(c, 404, fmt::format("文件不存在: {}", rp->rel));
    }
    checked.push_back(std::move(*rp));
  }
  ZipReply reply(c, "download.zip");
  for (const files::ResolvedPath& rp : checked) {
    struct stat st {};
    // Looked at again because the item may have gone since the check. With the reply under way no
    // error status can be sent, so it is left out.
    if (::stat(rp.full.c_str(), &st) != 0) continue;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
      std::string name = rp.full.filename().string();
      if (files::IsHidden(name)) continue;
      // Unlike in download, the folder's own name becomes the prefix, which keeps its files apart
      // from the other items: "x/docs" is stored under "docs/".
      ok = static_cast<bool>(reply.zip.AddDirectory(name + "/", st.st_mtim.tv_sec)) &&
           files::ZipTree(reply.zip, ws, rp.full, name + "/");
    } else {
      // A single file keeps its whole relative path as its entry name, such as "x/a.txt".
      ok = files::ZipFile(reply.zip, ws, rp.full, rp.rel);
    }
    if (!ok) return;
  }
  (void)reply.zip.Finish();
}

// --- Uploads --------------------------------------------------------------------

void upload(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  auto form = parseForm(c);
  std::string path = form ? form->Value("path").value_or("") : "";
  auto rp = files::ResolveAndValidatePath(ws, path);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  if (!fs::MkdirAll(rp->full, 0755)) return api::Fail(c, 500, "创建目录失败");
  // Tested after the path, so an invalid path is reported first. A form that failed to parse gets
  // this far because its path reads as "".
  if (!form || c.Req().body_too_large) return api::Fail(c, 400, "解析表单失败");
  auto parts = form->Files("file");
  if (parts.empty()) return api::Fail(c, 400, "未找到上传文件");
  // The names are all checked before the first write, so one invalid name refuses the request with
  // nothing saved.
  for (const FormPart* part : parts) {
    if (hasControlByte(*part->filename)) return api::Fail(c, 400, "无效的文件名");
  }
  std::vector<ojson> saved;
  for (const FormPart* part : parts) {
    std::string name = baseName(*part->filename);
    if (name.empty() || name == "." || name == "..") continue;
    stdfs::path target = rp->full / name;
    // The folder was checked already, but the name may belong to an existing link that leads out,
    // so the full target is resolved as well.
    if (!files::InsideWorkspace(ws, target)) continue;
    if (auto st = saveUpload(target, bodyFd(c), *part); !st) {
      log::Stderrf("failed to save upload: path={}, err={}", target.string(), st.error());
      continue;
    }
    if (auto info = files::FileInfoJSON(target, files::JoinRel(rp->rel, name))) {
      (*info)["is_dir"] = false;
      saved.push_back(std::move(*info));
    }
  }
  // Parts that were skipped or failed are just missing from the reply; it becomes an error only
  // when nothing was saved.
  if (saved.empty()) return api::Fail(c, 400, "没有文件上传成功");
  api::OK(c, ojson(saved));
}

// One record per upload id. mu guards the count, the flag and the time, and is held while a chunk
// is written. The shared pointer keeps a record alive for a request still using it after the store
// has dropped it.
struct ChunkUpload {
  std::mutex mu;
  int64_t total = 0;
  // A set of indexes and not a counter, so that a chunk sent twice counts once.
  std::set<int64_t> received;
  // Set by the request that completed the set: it alone assembles.
  bool assembling = false;
  std::chrono::steady_clock::time_point touched;
  stdfs::path dir;
};

struct ChunkStore {
  // Guards the map. uploadChunk lets go of it before it locks a record, so a slow chunk write does
  // not hold up other uploads; the sweep, which holds it, only tries the record locks.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ChunkUpload>> uploads;
};

ChunkStore& chunkStore() {
  static ChunkStore store;
  return store;
}

std::string sanitizeUploadID(std::string_view id) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The first 16 digest bytes give 32 hex digits. The id comes from the client and may hold
  // slashes or be very long; the digest makes a folder name of fixed length and plain characters
  // from it.
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// The private folder of the chunks, created 0700 (and made so again).
bool chunkRoot(stdfs::path& root) {
  root = ChunkUploadsDir();
  if (!fs::MkdirAll(root, 0700)) return false;
  return ::chmod(root.c_str(), 0700) == 0;
}

// Removes uploads nobody touched for a day; called with the store locked.
void sweepAbandonedLocked(ChunkStore& store) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = store.uploads.begin(); it != store.uploads.end();) {
    // A record that is locked is in use by a request and so not abandoned. Waiting for it would
    // keep the store locked for other uploads meanwhile.
    std::unique_lock lock(it->second->mu, std::try_to_lock);
    if (lock.owns_lock() && !it->second->assembling &&
        now - it->second->touched > kChunkUploadLifetime) {
      std::error_code ec;
      stdfs::remove_all(it->second->dir, ec);
      // The lock must be released before the erase, which may destroy the record together with its
      // mutex; unlocking after that would touch freed memory.
      lock.unlock();
      it = store.uploads.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs without the record's lock and relies on assembling being set: uploadChunk then answers 409
// and the sweep passes the record by, so the chunk files stay as they are. Each failure puts the
// text for the client into message.
Status assemble(const ChunkUpload& up, const stdfs::path& folder, const stdfs::path& target,
                int64_t total, std::string& message) {
  if (!fs::MkdirAll(folder, 0755)) {
    message = "创建目录失败";
    return Fail(message);
  }
  auto mode = uploadMode(target);
  // A link in the target's place makes uploadMode fail, and that error takes the same way out as a
  // temporary file that cannot be created.
  auto file = mode ? fs::AtomicFile::Create(target, *mode) : Fail(mode.error());
  if (!file) {
    log::Stderrf("failed to create upload: path={}, err={}", target.string(), file.error());
    message = "创建目标文件失败";
    return Fail(message);
  }
  const int out = file->fd();
  // One buffer of 1 MiB serves all chunks, so memory use does not grow with the size of the file.
  std::vector<char> buf(1 << 20);
  // The chunk files are named by index, and the set is complete once assembly starts. Counting
  // from 0 to total - 1 therefore gives the byte order, which a listing sorted by name would not:
  // "10" comes before "2".
  for (int64_t i = 0; i < total; ++i) {
    int in = ::open((up.dir / std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      message = fmt::format("读取分片 {} 失败", i);
      return Fail(message);
    }
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      // A read interrupted by a signal has consumed nothing and is repeated. Below, 0 is the end
      // of the chunk and leaves ok true, while a negative result clears it first.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (!fs::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
        ok = false;
        break;
      }
    }
    ::close(in);
    // Tested after the close above, so that a failed chunk does not leak its descriptor.
    if (!ok) {
      message = fmt::format("写入分片 {} 失败", i);
      return Fail(message);
    }
  }
  // Until here the target holds what it held before; the rename puts the
  // whole assembled file in its place.
  if (auto st = file->Commit(); !st) {
    log::Stderrf("failed to save upload: path={}, err={}", target.string(), st.error());
    message = fmt::format("写入分片 {} 失败", total - 1);
    return Fail(message);
  }
  return Ok();
}

void uploadChunk(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  auto form = parseForm(c);
  // A body cut off at the limit is treated as a form that failed. value() then gives "" for each
  // field, and the request ends in the 400 for missing parameters.
  if (c.Req().body_too_large) form = Fail("body cut off");
  auto value = [&](const char* key) { return form ? form->Value(key).value_or("") : ""; };
  std::string upload_id = value("uploadId"), index_text = value("chunkIndex"),
              total_text = value("totalChunks"), file_name = value("fileName");
  if (upload_id.empty() || index_text.empty() || total_text.empty() || file_name.empty()) {
    return api::Fail(c, 400, "缺少必要参数");
  }
  int64_t index = 0, total = 0;
  if (!parseCount(index_text, index)) return api::Fail(c, 400, "无效的分片序号");
  // parseCount accepts 0, so the lower bound needs its own test.
  if (!parseCount(total_text, total) || total < 1 || total > kMaxTotalChunks) {
    return api::Fail(c, 400, "无效的总分片数");
  }
  // Indexes start at 0: with a total of 3 the valid ones are 0, 1 and 2.
  if (index >= total) return api::Fail(c, 400, "分片序号超出范围");
  std::string name = baseName(file_name);
  if (name.empty() || name == "." || name == ".." || hasControlByte(file_name))
    return api::Fail(c, 400, "无效的文件名");
  auto rp = files::ResolveAndValidatePath(ws, value("path"));
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  stdfs::path target = rp->full / name;
  // Only a chunk is written at first, but a target that leads out of the workspace is refused
  // here, before any bytes are stored for it.
  if (!files::InsideWorkspace(ws, target)) return api::Fail(c, 400, "无效的保存路径");

  stdfs::path root;
  if (!chunkRoot(root)) {
    log::Stderrf("failed to create chunk dir: path={}, err={}", root.string(),
                 std::strerror(errno));
    return api::Fail(c, 500, "创建临时目录失败");
  }
  // form needs no further test: the required values are non-empty at this point, and value() gives
  // such values only for a parsed form.
  auto parts = form->Files("file");
  if (parts.empty()) return api::Fail(c, 400, "未找到分片文件");

  ChunkStore& store = chunkStore();
  std::shared_ptr<ChunkUpload> up;
  {
    // Lookup and insertion share one lock, so two first chunks of the same id that arrive together
    // end up with one record.
    std::lock_guard lock(store.mu);
    // Swept before the limit is tested, so abandoned uploads do not take up places a new one could
    // have.
    sweepAbandonedLocked(store);
    auto it = store.uploads.find(upload_id);
    if (it == store.uploads.end()) {
      if (store.uploads.size() >= kMaxChunkUploads) {
        return api::Fail(c, 429, "进行中的分片上传过多，请稍后再试");
      }
      up = std::make_shared<ChunkUpload>();
      up->total = total;
      up->dir = root / sanitizeUploadID(upload_id);
      up->touched = std::chrono::steady_clock::now();
      store.uploads.emplace(upload_id, up);
    } else {
      up = it->second;
    }
  }

  size_t received = 0;
  bool claimed = false;
  {
    // Held while the chunk is written: a chunk sent again while the upload
    // is assembled must not replace the file being read.
    std::lock_guard lock(up->mu);
    // index was compared only with the total of this request. Demanding the same total as the
    // first chunk keeps it within the record's range too.
    if (up->total != total) return api::Fail(c, 400, "分片总数与首个分片不一致");
    if (up->assembling) return api::Fail(c, 409, "文件正在合并，请稍后再试");
    stdfs::path chunk = up->dir / std::to_string(index);
    if (!fs::MkdirAll(up->dir, 0700)) {
      log::Stderrf("failed to create chunk dir: path={}, err={}", up->dir.string(),
                   std::strerror(errno));
      return api::Fail(c, 500, "创建临时目录失败");
    }
    if (!writeNewFile(chunk, bodyFd(c), *parts.front(), 0600)) {
      log::Stderrf("failed to save chunk: path={}, err={}", chunk.string(), std::strerror(errno));
      return api::Fail(c, 500, "保存分片失败");
    }
    // Recorded only after the write succeeded. With a total of 3, chunks 0, 0 and 1 give a count
    // of 2, so the upload stays open.
    up->received.insert(index);
    up->touched = std::chrono::steady_clock::now();
    received = up->received.size();
    // The count and the flag are handled under the same lock, so when the last chunks arrive
    // together just one request sees the set complete with the flag still clear.
    if (received == static_cast<size_t>(up->total)) {
      up->assembling = true;
      claimed = true;
    }
  }
  // The record's lock is free from here on, and the assembling flag takes over its role during the
  // long copy.
  if (!claimed) {
    return api::OK(c, ojson{{"uploadId", upload_id},
                            {"chunkIndex", index},
                            {"received", received},
                            {"total", total},
                            {"completed", false}});
  }

  std::string message;
  if (auto st = assemble(*up, rp->full, target, total, message); !st) {
    // Sending any chunk again repeats the assembly.
    std::lock_guard lock(up->mu);
    up->assembling = false;
    return api::Fail(c, 500, message);
  }
  std::error_code ec;
  // The folder goes before the record. A later upload with the same id gets the same folder, so
  // erasing the record first could let this call delete the new upload's chunks.
  stdfs::remove_all(up->dir, ec);
  {
    std::lock_guard lock(store.mu);
    auto it = store.uploads.find(upload_id);
    // ResetChunkUploads may have emptied the store in the meantime, and a new record may stand
    // under this id; only the record this request worked on is erased.
    if (it != store.uploads.end() && it->second == up) store.uploads.erase(it);
  }
  // If the file can no longer be read, value_or gives a null, which the object test below lets
  // through to the reply as it is.
  ojson file = files::FileInfoJSON(target, files::JoinRel(rp->rel, name)).value_or(ojson());
  if (file.is_object()) file["is_dir"] = false;
  api::OK(c, ojson{{"uploadId", upload_id}, {"completed", true}, {"file", std::move(file)}});
}

// --- Delete, serve, reveal --------------------------------------------------------

void deletePath(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  json body;
  if (!c.BindJSON(body) || !body.is_object() || !body.contains("path") ||
      !body["path"].is_string()) {
    return api::Fail(c, 400, "缺少 path 参数");
  }
  std::string path = body["path"].get<std::string>();
  bool force = body.value("force", false) == true;
  if (path.empty()) return api::Fail(c, 400, "无效的文件路径");
  auto rp = files::ResolveAndValidatePath(ws, path);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  if (rp->full == ws.abs) return api::Fail(c, 400, "无效的文件路径");
  struct stat st {};
  // lstat looks at the link itself: a link to a folder takes the unlink branch, and its target
  // stays.
  if (::lstat(rp->full.c_str(), &st) != 0) return api::Fail(c, 404, "文件或目录不存在");
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    stdfs::directory_iterator it(rp->full, ec);
    if (ec) {
      log::Stderrf("failed to read dir for delete: path={}, err={}", rp->full.string(),
                   ec.message());
      return api::Fail(c, 500, "读取目录失败");
    }
    // A fresh iterator equals the end iterator only for an empty folder, so this tells whether
    // anything would be lost without reading the whole listing.
    if (it != stdfs::directory_iterator() && !force) {
      return api::Fail(c, 400, "目录非空，请设置 force:true 确认删除");
    }
    // Links inside are removed, never followed.
    stdfs::remove_all(rp->full, ec);
    if (ec) {
      log::Stderrf("failed to delete dir: path={}, err={}", rp->full.string(), ec.message());
      return api::Fail(c, 500, fmt::format("删除目录失败: {}", ec.message()));
    }
  } else if (::unlink(rp->full.c_str()) != 0) {
    std::string why = std::strerror(errno);
    log::Stderrf("failed to delete file: path={}, err={}", rp->full.string(), why);
    return api::Fail(c, 500, fmt::format("删除文件失败: {}", why));
  }
  api::OK(c);
}

// The file a served path names: a folder stands for its index.html.
bool servedFile(Ctx& c, files::ResolvedPath& rp) {
  struct stat st {};
  if (::stat(rp.full.c_str(), &st) != 0) {
    api::Fail(c, 404, "文件不存在");
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // Both forms must change together, since serve takes the folder to sign and the redirect's
    // path from rel.
    rp.full /= "index.html";
    rp.rel = files::JoinRel(rp.rel, "index.html");
    if (::stat(rp.full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      api::Fail(c, 400, "不支持目录");
      return false;
    }
  }
  return true;
}

void serveOrFail(Ctx& c, const stdfs::path& full) {
  if (!engine::ServeFile(c, full)) api::Fail(c, 500, "无法读取文件");
}

void serve(Ctx& c) {
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  std::string wild = c.Param("filepath");
  while (!wild.empty() && wild.front() == '/') wild.erase(0, 1);
  if (wild.empty()) return api::Fail(c, 400, "缺少文件路径");

  size_t slash = wild.find('/');
  // With no slash the length is npos and the whole text is looked at. An element that lacks the
  // signed form gives no value, and the path is handled as an ordinary one.
  auto signed_parts = files::ParseSignedElement(std::string_view(wild).substr(0, slash));
  if (signed_parts) {
    // Reached without the login: the signature alone opens the folder.
    std::string rest = slash == std::string::npos ? "" : wild.substr(slash + 1);
    auto rp = files::ResolveAndValidatePath(ws, rest);
    // An empty rel would name the workspace folder and no file in it, so it is refused like an
    // invalid path.
    if (!rp || rp->rel.empty()) return api::Fail(c, 403, "禁止访问该路径");
    if (!servedFile(c, *rp)) return;
    // The signed folder is one of the file's ancestors.
    std::string folder = rp->rel;
    bool ok = false;
    // For "docs/img/a.png" this tries "docs/img", "docs" and then "". The body has to run before
    // the test because a file at the top level has "" as its only folder, and that one must be
    // tried too.
    do {
      folder = parentRel(folder);
      ok = files::VerifySigned(*signed_parts, "serve", folder);
    } while (!ok && !folder.empty());
    if (!ok) return api::Fail(c, 403, "禁止访问该路径");
    return serveOrFail(c, rp->full);
  }

  auto rp = files::ResolveAndValidatePath(ws, wild);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  if (!servedFile(c, *rp)) return;
  if (engine::IsActiveContent(engine::ContentTypeOfFile(rp->full))) {
    // A page is opened from a signed path of its folder, so that its relative
    // resources load without the login token it must never see.
    std::string folder = parentRel(rp->rel);
    // The signed address expires, so the redirect must not come back from a cache. no-referrer
    // tells the browser not to pass the address on in a Referer header.
    c.SetHeader("Cache-Control", "no-store");
    c.SetHeader("Referrer-Policy", "no-referrer");
    // The whole relative path follows the signed element. From "docs/page.html" a reference to
    // "img/a.png" thus keeps the element and asks for "docs/img/a.png", whose ancestor "docs" is
    // the signed folder.
    return c.Redirect(302, std::string(kServePrefix) + files::SignedElement("serve", folder) + "/" +
                               files::EscapePath(rp->rel, true));
  }
  serveOrFail(c, rp->full);
}

std::mutex& revealMu() {
  static std::mutex mu;
  return mu;
}

RevealFunc& revealFn() {
  static RevealFunc fn;
  return fn;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const std::string& dir : text::Split(path, ":")) {
    // Empty elements of PATH are passed over, although a shell would read them as the current
    // folder.
    if (!dir.empty() && ::access((stdfs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void reveal(Ctx& c) {
  json body;
  if (!c.BindJSON(body) || !body.is_object()) return api::Fail(c, 400, "invalid request body");
  std::string path = std::string(text::TrimSpace(jsonString(body, "path")));
  if (path.empty()) return api::Fail(c, 400, "缺少 path 参数");
  // Refuses absolute paths, drive letters such as "C:" and URLs outright. The path check alone
  // would read "/a" as "a" inside the workspace.
  if (path.front() == '/' || path.front() == '\\' || (path.size() > 1 && path[1] == ':') ||
      path.find("://") != std::string::npos) {
    return api::Fail(c, 400, std::string(files::kInvalidPath));
  }
  Workspace ws;
  if (!workspaceOrFail(c, ws)) return;
  auto rp = files::ResolveAndValidatePath(ws, path);
  if (!rp) return api::Fail(c, 400, rp.error().Message());
  struct stat st {};
  if (::stat(rp->full.c_str(), &st) != 0) return api::Fail(c, 404, "文件不存在");
  RevealFunc fn;
  {
    std::lock_guard lock(revealMu());
    // Copied under the lock and called outside it, so a slow call does not block
    // SetRevealInFileManagerFn, and a replacement leaves the copy in use untouched.
    fn = revealFn();
  }
  // An empty function means that none was set, and the desktop's own file manager is asked.
  Status started = fn ? fn(rp->full.string(), S_ISDIR(st.st_mode))
                      : RevealInFileManager(rp->full.string(), S_ISDIR(st.st_mode));
  if (!started) {
    log::Stderrf("reveal file {}: {}", rp->full.string(), started.error());
    return api::Fail(c, 500, "打开文件夹失败");
  }
  api::OK(c, ojson{{"message", "opened"}, {"path", rp->rel}});
}

}  // namespace

std::string ChunkUploadsDir() { return (stdfs::path(AppDir()) / "chunk-uploads").string(); }

Status RevealInFileManager(const std::string& full_path, bool is_dir) {
  namespace process = platform::process;
  // The desktop's file manager shows the item itself when it answers on
  // the session bus (a short, bounded call); otherwise the folder opens.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && onPath("dbus-send")) {
    // Three seconds outlast the 2000 ms reply timeout given to dbus-send, so the program normally
    // reports a silent bus by itself and this limit catches one that hangs.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    auto out = process::Run(
        ctx, {.argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                       "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       is_dir ? "org.freedesktop.FileManager1.ShowFolders"
                              : "org.freedesktop.FileManager1.ShowItems",
                       "array:string:file://" + files::EscapePath(full_path, true), "string:"}});
    cancel();
    if (out && out->status.Success()) return Ok();
  }
  // xdg-open would open a file in its own application, so for "/ws/a.txt" the folder "/ws" is
  // passed.
  std::string folder = is_dir ? full_path : stdfs::path(full_path).parent_path().string();
  // Started detached, so the request does not wait for the file manager; Ok then means only that
  // the program was started.
  auto pid = process::StartDetached({.argv = {"xdg-open", folder}});
  if (!pid) return tl::unexpected(pid.error());
  return Ok();
}

// Passing an empty function brings back the default, as reveal tests for one on each request.
void SetRevealInFileManagerFn(RevealFunc fn) {
  std::lock_guard lock(revealMu());
  revealFn() = std::move(fn);
}

void RegisterFileRoutes(engine::Engine& e) {
  auto g = e.Group("/api/vantrel/files");
  g.GET("", listFiles);
  g.POST("/mkdir", makeFolder);
  g.GET("/search", searchFiles);
  g.GET("/download", download);
  g.POST("/download/batch", downloadBatch);
  g.DELETE("", deletePath);
  g.GET("/serve/*filepath", serve);
  // HEAD goes to the same handler as GET, so both run the same path and signature checks.
  g.HEAD("/serve/*filepath", serve);
  g.POST("/reveal", reveal);
  // Uploads take bodies up to the engine's limit, spooled to disk rather than
  // held in memory; the rest stays small.
  auto up = e.Group("/api/vantrel/files");
  up.SetBodyLimit(api::kMaxBodyBytes);
  // saveUpload and writeNewFile copy from the spooled file; on a route without this setting bodyFd
  // would give -1 and no part could be read. The second group exists so that the setting and the
  // larger limit apply to uploads alone.
  up.SpoolBodyToFile();
  up.POST("/upload", upload);
  up.POST("/upload/chunk", uploadChunk);
}

namespace files {

void ResetChunkUploads() {
  ChunkStore& store = chunkStore();
  std::lock_guard lock(store.mu);
  // Drops the records only: the chunk folders stay on disk, and a request in progress goes on with
  // the record it holds.
  store.uploads.clear();
}

void RemoveLeftoverChunks() {
  // Records live in memory only: chunks on disk at start belong to nobody.
  std::error_code ec;
  // Removes the whole folder, including the chunks of running uploads, so it has to be called
  // before uploads are accepted. An error is ignored.
  stdfs::remove_all(ChunkUploadsDir(), ec);
}

bool IsOwnTempFile(std::string_view name) { return fs::OwnTempFilePid(name).has_value(); }

size_t RemoveLeftoverTempFiles(const stdfs::path& root) {
  // Bounds keep the start quick on a huge workspace; folders of tools that
  // never hold our saves are not entered.
  constexpr int kMaxDepth = kMaxSearchSeparators + 1;
  // Folders count towards this limit as well as files; when it is reached the walk ends, and what
  // was found so far is still removed and counted.
  constexpr size_t kMaxEntries = 200000;
  const pid_t self = ::getpid();
  size_t seen = 0, removed = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied,
                                         ec);
  for (stdfs::recursive_directory_iterator end; !ec && it != end && seen < kMaxEntries;
       it.increment(ec)) {
    ++seen;
    std::string name = it->path().filename().string();
    std::error_code sec;
    // Does not follow links, so a link is neither a folder nor a regular file here and falls
    // through both tests.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (stdfs::is_directory(st)) {
      // Entries directly under root have depth 0. Folders at depth 10 are therefore seen but not
      // entered.
      if (name == ".git" || name == "node_modules" || it.depth() >= kMaxDepth) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!stdfs::is_regular_file(st)) continue;
    auto pid = fs::OwnTempFilePid(name);
    // kill takes 0 and negative numbers as process groups, so they must not reach it. Files with
    // this process's own id may belong to a save in flight. An id that now belongs to another
    // process keeps its file until a later run.
    if (!pid || *pid <= 0 || *pid == self) continue;
    // Signal 0 only asks whether the process exists (EPERM: it does).
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    log::Infof("[files] removed {} temporary file(s) left by interrupted saves under {}", removed,
               root.string());
  }
  return removed;
}

}  // namespace files

}  // namespace vantrel::server::handler
