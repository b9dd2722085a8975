// What the workspace file routes and the share links have in common: the
// workspace folder, the check of a path a client names, the walks behind
// listings, searches and zips, and the signed paths that let a served page
// load its relative resources without the login token.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/engine/engine.h"

namespace vantrel::platform::archive {
class ZipStreamWriter;
}

namespace vantrel::server::handler::files {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kInvalidPath = "无效的路径";

struct Workspace {
  stdfs::path dir;       // as WorkspaceDir gives it
  stdfs::path abs;       // its absolute form
  stdfs::path resolved;  // with symbolic links resolved (abs when it cannot be)
};
// The workspace folder (created when missing); fails with "解析工作目录失败".
Result<Workspace> GetWorkspace();

// Lexical clean of a '/'-separated path: "." elements dropped, repeated
// separators joined, "name/.." folded away. "" for an empty input, "." when
// nothing is left.
std::string CleanPath(std::string_view path);

struct ResolvedPath {
  stdfs::path full;  // the workspace joined with rel, absolute
  std::string rel;   // cleaned, relative ("" for the workspace itself)
};
// The check of every path a client names: cleaned, no ".." anywhere, and
// with symbolic links resolved (for a path that does not exist yet: those of
// its longest existing part) strictly below the workspace. "" is the
// workspace itself. Fails with kInvalidPath.
Result<ResolvedPath> ResolveAndValidatePath(const Workspace& ws, std::string_view rel);
// True when the resolved target of `full` lies strictly below the workspace.
bool InsideWorkspace(const Workspace& ws, const stdfs::path& full);

// {"name","path","is_dir","size","mod_time"}; lstat of full, nullopt when it
// cannot be read.
std::optional<ojson> FileInfoJSON(const stdfs::path& full, std::string_view rel);
// rel joined with name ("name" at the root).
std::string JoinRel(std::string_view rel, std::string_view name);
bool IsHidden(std::string_view name);

// Adds the tree at `full` to the zip with entry names under `prefix` (""
// or ending in "/"): folders as "name/" entries, files with their bytes.
// Hidden names are left out and not entered; a symbolic link is followed
// only to a file inside the workspace; what cannot be read is left out.
// Stops (false) once the writer fails (the reader went away).
bool ZipTree(platform::archive::ZipStreamWriter& zip, const Workspace& ws, const stdfs::path& full,
             const std::string& prefix);
// Adds one file (followed through a link only inside the workspace); false
// when the writer failed. Files that cannot be read are left out.
bool ZipFile(platform::archive::ZipStreamWriter& zip, const Workspace& ws, const stdfs::path& full,
             const std::string& name);

// Content-Disposition for a file name: the plain quoted form for ASCII
// names, the RFC 5987 form otherwise; control characters dropped.
std::string ContentDisposition(std::string_view kind, std::string_view name);
// Percent-encodes one path element (or, with keep_slash, a relative path).
std::string EscapePath(std::string_view s, bool keep_slash);

// --- Signed paths ------------------------------------------------------------

// A served page's relative resources come through "~<expiry>.<mac>/" paths:
// the mac (HMAC-SHA256 under a key of this process) covers a scope, a
// folder and the expiry, and opens only files below that folder until then.
inline constexpr int64_t kSignedPathLifetime = 3600;
std::string SignFolder(std::string_view scope, std::string_view folder, int64_t expiry);
// "~<expiry>.<mac>" for the folder, valid for kSignedPathLifetime from now.
std::string SignedElement(std::string_view scope, std::string_view folder);
struct SignedElementParts {
  int64_t expiry = 0;
  std::string mac;
};
// Whether the element has the form of a signed element (not whether it is
// valid).
std::optional<SignedElementParts> ParseSignedElement(std::string_view element);
// Valid for this folder and not expired.
bool VerifySigned(const SignedElementParts& parts, std::string_view scope, std::string_view folder);

int64_t NowUnix();

// The chunked uploads' records (memory) and chunks (disk).
void ResetChunkUploads();
void RemoveLeftoverChunks();

// Removes, under root, the temporary files of this program's writers whose
// process is gone (a save killed before its rename); a live process's are
// left to it. Links are not followed. Returns how many were removed.
size_t RemoveLeftoverTempFiles(const std::filesystem::path& root);
// Temporary files of saves in flight or dead ones: never listed.
bool IsOwnTempFile(std::string_view name);

}  // namespace vantrel::server::handler::files
