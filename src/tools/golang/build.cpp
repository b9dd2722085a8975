// go_build: a gopls pre-check, the crash-log source file, the build with its
// log streamed line by line, and the filing of a built output as a toolbox
// item version with its session artifact.
#include <fmt/format.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <wctype.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "common/text.h"
#include "common/time.h"
#include "eventlog/session_files.h"
#include "platform/agentkit/interrupt.h"
#include "platform/dl/openssl.h"
#include "platform/process/process.h"
#include "qlevent/event.h"
#include "storage/db.h"
#include "storage/records.h"
#include "tools/golang/golang.h"
#include "tools/golang/internal.h"

namespace vantrel::tools::golang {

namespace stdfs = std::filesystem;
namespace process = vantrel::platform::process;
using nlohmann::json;
using detail::jsonResult;

namespace {

constexpr size_t kQueueLines = 64;
constexpr size_t kMaxLine = 1 << 20;

// Lexical clean of a slash-separated path: no repeated separators, no "."
// elements, ".." resolved where it can be; "" becomes ".".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The last element of a path ("." for "", "/" for only separators).
std::string baseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Letters of any script by the C.UTF-8 character classes.
bool unicodeLetter(char32_t c) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  return iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

// Decodes one UTF-8 sequence at s[i]; a bad byte counts as one non-letter.
char32_t nextRune(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

std::string sha256(std::string_view data) {
  if (!platform::dl::libcrypto.Load()) return std::string(64, '0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string readAll(const stdfs::path& p, bool* ok = nullptr) {
  std::ifstream f(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(f);
  if (!f) return "";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string hostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string hostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  struct utsname u {};
  ::uname(&u);
  return u.machine;
#endif
}

std::string latestLink(const std::string& id) {
  return fmt::format("/api/vantrel/toolbox/{}/download", id);
}
std::string versionLink(const std::string& id, int64_t version) {
  return fmt::format("/api/vantrel/toolbox/{}/versions/{}/download", id, version);
}

// p relative to the workspace with "/", or p itself when it lies elsewhere.
std::string workspaceRelative(const std::string& p) {
  std::error_code ec;
  const stdfs::path ws = stdfs::weakly_canonical(WorkspaceDir(), ec);
  const stdfs::path full = stdfs::weakly_canonical(p, ec);
  const stdfs::path rel = full.lexically_relative(ws);
  if (rel.empty() || *rel.begin() == "..") return p;
  return rel.generic_string();
}

std::string joinBuilt(const std::string& work_dir, const std::string& path) {
  if (path.empty() || stdfs::path(path).is_absolute() || work_dir.empty()) return path;
  return (stdfs::path(work_dir) / path).string();
}

constexpr const char* kErrorLogSource = R"go(// Code generated by vantrel go_build; DO NOT EDIT.
// 本文件由构建流程自动注入，为程序提供错误/崩溃日志能力。

package main

import (
	"io"
	"log"
	"os"
	"path/filepath"
	"strings"
)

func init() {
	if len(os.Args) > 0 && strings.HasSuffix(os.Args[0], ".test") {
		return
	}
	exe, err := os.Executable()
	if err != nil {
		return
	}
	base := strings.TrimSuffix(filepath.Base(exe), filepath.Ext(exe))
	logPath := filepath.Join(filepath.Dir(exe), base+"日志.txt")
	f, err := os.OpenFile(logPath, os.O_CREATE|os.O_APPEND|os.O_WRONLY, 0644)
	if err != nil {
		return
	}
	log.SetOutput(io.MultiWriter(f, os.Stderr))
	log.SetFlags(log.Ldate | log.Ltime | log.Lmicroseconds | log.Lshortfile)
	log.Printf("===== %s 启动，日志文件: %s =====", base, logPath)
}
)go";

// The lines of both pipes, at most kQueueLines waiting; a full queue holds
// the reader back, never drops a line.
class lineQueue {
 public:
  void push(std::string line) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return lines_.size() < kQueueLines; });
    lines_.push_back(std::move(line));
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // false once closed and drained.
  bool pop(std::string& line) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    notFull_.notify_one();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Splits one pipe's chunks into lines (without their ends); a line longer
// than kMaxLine goes out in pieces of that size.
struct lineSplitter {
  std::shared_ptr<lineQueue> queue;
  std::string partial;
  void feed(std::string_view s) {
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      const size_t take = nl == std::string_view::npos ? s.size() : nl;
      size_t room = kMaxLine - partial.size();
      if (take >= room) {
        partial.append(s.substr(0, room));
        queue->push(std::move(partial));
        partial.clear();
        s.remove_prefix(room);
        continue;
      }
      partial.append(s.substr(0, take));
      if (nl == std::string_view::npos) return;
      std::string line = std::move(partial);
      partial.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      queue->push(std::move(line));
      s.remove_prefix(nl + 1);
    }
  }
  void flush() {
    if (!partial.empty()) queue->push(std::move(partial));
    partial.clear();
  }
};

std::mutex locksMu;
std::map<std::string, std::shared_ptr<std::mutex>>& goBuildLocks() {
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>();
  return *locks;
}

// Takes the item's build lock until the returned holder goes.
std::unique_lock<std::mutex> lockGoBuild(const std::string& id) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(locksMu);
    auto& slot = goBuildLocks()[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  return std::unique_lock<std::mutex>(*m);  // the map keeps the mutex alive
}

void appendLog(std::string& log, const std::string& line, bool& truncated) {
  if (truncated) return;
  if (log.size() + line.size() + 1 > kMaxCapturedOutput) {
    log.append(kTruncatedMark).append("\n");
    truncated = true;
    return;
  }
  log.append(line).append("\n");
}

struct buildFiling {
  std::string session;
  std::string output;
  std::string workDir;
  std::string builtPath;
  std::string os, arch, duration, summary;
  int64_t version = 0;
};

void registerGoBuild(const Context& ctx, const buildFiling& b) {
  auto db = storage::GetDB();
  if (!db || b.output.empty()) return;
  const std::string id = goBuildToolboxItemID(b.session, b.output);
  std::error_code ec;
  const auto size = stdfs::file_size(b.builtPath, ec);
  if (ec) return;
  const std::string hash = computeSourceHash(b.workDir);
  const std::string desc = generateVersionSummary(b.summary, b.duration, b.os, b.arch);
  if (!storage::GetItem(db.get(), id)) {
    storage::ToolboxItem item;
    item.ID = id;
    item.Name = baseName(b.output);
    item.Path = b.builtPath;
    item.Size = static_cast<int64_t>(size);
    item.OS = b.os;
    item.Arch = b.arch;
    item.SourceCodeHash = hash;
    item.BuildStatus = "success";
    item.Description = desc;
    item.SessionID = b.session;
    (void)storage::CreateItem(db.get(), item);
  } else {
    (void)storage::CreateVersion(db.get(), id, desc, std::string(text::TrimSpace(desc)), b.builtPath);
    (void)storage::UpdateItemMeta(db.get(), id, b.builtPath, static_cast<int64_t>(size), hash,
                                  "success");
    if (!b.session.empty()) (void)storage::UpdateItemSessionID(db.get(), id, b.session);
  }
  if (b.session.empty()) return;
  eventlog::SessionArtifact a;
  const std::string link = versionLink(id, b.version);
  a.ID = link;
  a.SessionID = b.session;
  std::string name = baseName(computeVersionedOutput(b.output, b.version));
  if (name.empty() || name == ".") name = baseName(b.output);
  a.Name = name;
  a.Path = workspaceRelative(b.builtPath);
  a.Type = "file";
  a.URL = link;
  const size_t dot = name.rfind('.');
  a.Extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  a.Metadata = fmt::format(R"({{"size":{},"toolbox_id":"{}","version":{}}})", size, id, b.version);
  a.CreatedAt = a.UpdatedAt = Time::Now();
  if (!eventlog::AddArtifactToFile(b.session, a)) return;
  qlevent::Event ev;
  ev.Type = std::string(qlevent::kEventArtifactsUpdated);
  (void)qlevent::DispatchEvent(ctx, std::move(ev));
}

}  // namespace

std::string goBuildToolboxItemID(const std::string& session_id, const std::string& output) {
  const std::string base = baseName(output);
  std::string name;
  bool run = false;
  for (size_t i = 0; i < base.size();) {
    const size_t at = i;
    const char32_t c = nextRune(base, i);
    const bool keep = c < 0x80 ? (std::isalnum(static_cast<int>(c)) || c == '-' || c == '_')
                               : unicodeLetter(c);
    if (keep) {
      name.append(base, at, i - at);
      run = false;
    } else if (!run) {
      name += '-';
      run = true;
    }
  }
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  while (!name.empty() && name.back() == '-') name.pop_back();
  std::string input = session_id;
  input.push_back('\0');
  input += cleanPath(output);
  return name + "-" + sha256(input).substr(0, 16);
}

std::string computeVersionedOutput(const std::string& path, int64_t n) {
  if (path.empty()) return "";
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  const bool ext = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  const std::string stem = ext ? path.substr(0, dot) : path;
  return fmt::format("{}_v{}{}", stem, n, ext ? path.substr(dot) : "");
}

std::string computeSourceHash(const std::string& work_dir) {
  return sha256(readAll(stdfs::path(work_dir) / "main.go") + readAll(stdfs::path(work_dir) / "go.mod"));
}

std::string generateVersionSummary(const std::string& summary, const std::string& duration,
                                   const std::string& os, const std::string& arch) {
  if (!summary.empty()) return summary;
  return fmt::format("Built in {} on {}/{}", duration, os, arch);
}

bool isGoplsWorkspaceLoadError(const std::string& text) {
  for (const char* s : {"go/packages.Load", "initial workspace load failed", "go.mod file not found"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

bool isMainPackage(const std::string& source) {
  // Skips white space and comments up to the package clause.
  size_t i = 0;
  const size_t n = source.size();
  if (source.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  for (;;) {
    while (i < n && std::isspace(static_cast<unsigned char>(source[i]))) ++i;
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) return false;
      continue;
    }
    if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i + 2);
      if (i == std::string::npos) return false;
      i += 2;
      continue;
    }
    break;
  }
  if (source.compare(i, 7, "package") != 0) return false;
  i += 7;
  if (i >= n || !(source[i] == ' ' || source[i] == '\t' || source[i] == '/')) return false;
  while (i < n && (source[i] == ' ' || source[i] == '\t')) ++i;
  if (source.compare(i, 4, "main") != 0) return false;
  i += 4;
  return i >= n || !(std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_' ||
                     static_cast<unsigned char>(source[i]) >= 0x80);
}

void injectErrorLogBootstrap(const std::string& work_dir) {
  if (work_dir.empty()) return;
  bool ok = false;
  const std::string main = readAll(stdfs::path(work_dir) / "main.go", &ok);
  if (!ok || !isMainPackage(main)) return;
  const stdfs::path p = stdfs::path(work_dir) / kErrorLogFile;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << kErrorLogSource;
  f.close();
  ::chmod(p.c_str(), 0644);
}

std::string GoTools::goplsCheck(const Context& ctx, const std::string& work_dir) const {
  const stdfs::path main = stdfs::path(work_dir.empty() ? "." : work_dir) / "main.go";
  std::error_code ec;
  if (!stdfs::exists(main, ec)) return "skipped";
  const std::string gopls = bootstrap::GetGoplsPath();
  if (gopls.empty()) return "skipped";
  auto [dctx, cancel] = WithTimeout(ctx, checkDeadline_);
  auto r = detail::runChild(dctx, {gopls, "check", main.string()}, work_dir, goEnv(), true);
  cancel();
  if (!r.ok) return "skipped";
  const std::string out(text::TrimSpace(r.out));
  if (out.empty()) return "passed";
  if (isGoplsWorkspaceLoadError(out)) return "skipped";
  return "failed: " + out;
}

Result<std::string> GoTools::GoBuild(const Context& ctx, const GoBuildRequest& req) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string session = qlevent::SessionIDFromContext(ctx);
  auto refused = [&](const Error& e) -> Result<std::string> {
    if (agentkit::IsInterruptSignal(e)) return tl::unexpected(e);
    return jsonResult(json{{"duration", durationText(start)},
                           {"error", e.Message()},
                           {"gopls_check", "skipped"},
                           {"success", false}});
  };
  std::string workDir;
  if (!req.work_dir.empty()) {
    auto r = detail::resolveModelPath(files_.get(), ctx, req.work_dir);
    if (!r) return refused(r.error());
    workDir = *r;
  }
  // The output as the build writes it, before its version is added.
  std::string outputFull;
  if (!req.output.empty()) {
    const std::string joined = joinBuilt(req.work_dir, req.output);
    auto r = detail::resolveModelPath(files_.get(), ctx, joined);
    if (!r) return refused(r.error());
    outputFull = *r;
  }
  std::unique_lock<std::mutex> itemLock;
  std::string id;
  if (!req.output.empty()) {
    id = goBuildToolboxItemID(session, req.output);
    itemLock = lockGoBuild(id);
  }
  const std::string check = goplsCheck(ctx, workDir);
  if (check.rfind("failed:", 0) == 0) {
    return jsonResult(json{{"duration", durationText(start)},
                           {"error", check},
                           {"gopls_check", check},
                           {"success", false}});
  }
  const std::string os = req.goos.empty() ? hostOS() : req.goos;
  const std::string arch = req.goarch.empty() ? hostArch() : req.goarch;
  std::vector<std::string> env = goEnv();
  if (!req.goos.empty()) env.push_back("GOOS=" + req.goos);
  if (!req.goarch.empty()) env.push_back("GOARCH=" + req.goarch);
  injectErrorLogBootstrap(workDir);

  std::string outPath;
  int64_t version = 0;
  if (!outputFull.empty()) {
    auto db = storage::GetDB();
    if (db) {
      auto item = storage::GetItem(db.get(), id);
      version = item ? item->Version + 1 : 1;
      outPath = computeVersionedOutput(outputFull, version);
    } else {
      outPath = outputFull;
    }
  }

  std::vector<std::string> argv{binPath_, "build"};
  if (!outPath.empty()) {
    argv.push_back("-o");
    argv.push_back(outPath);
  }
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  auto queue = std::make_shared<lineQueue>();
  auto outSplit = std::make_shared<lineSplitter>(lineSplitter{queue, {}});
  auto errSplit = std::make_shared<lineSplitter>(lineSplitter{queue, {}});
  process::Options o;
  o.argv = argv;
  o.dir = workDir;
  o.env = env;
  o.stdout_sink = [outSplit](std::string_view s) { outSplit->feed(s); };
  o.stderr_sink = [errSplit](std::string_view s) { errSplit->feed(s); };
  auto p = process::Process::Start(std::move(o));
  if (!p) {
    return jsonResult(json{{"duration", durationText(start)},
                           {"error", "cmd start failed: " + p.error().Message()},
                           {"gopls_check", check},
                           {"success", false}});
  }
  Result<process::ExitStatus> status = process::ExitStatus{};
  std::thread waiter([&] {
    status = (*p)->Wait(ctx);
    outSplit->flush();
    errSplit->flush();
    queue->close();
  });
  std::string log;
  bool truncated = false;
  for (std::string line; queue->pop(line);) {
    appendLog(log, line, truncated);
    if (lineHook_) lineHook_(line);
    qlevent::Event ev;
    ev.Type = std::string(qlevent::kEventToolResultChunk);
    ev.Phase = std::string(qlevent::kPhaseDelta);
    ev.IsPartial = true;
    ev.ContentKind = std::string(qlevent::kContentToolResult);
    ev.Content = std::move(line);
    ev.Detail = "build_log";
    ev.ToolName = "go_build";
    (void)qlevent::DispatchEvent(ctx, std::move(ev));
  }
  waiter.join();
  std::string failure;
  if (!status) {
    failure = status.error().Message();
  } else if (!status->Success()) {
    failure = status->signal == SIGKILL ? "signal: killed"
              : status->signal != 0     ? fmt::format("signal: {}", ::strsignal(status->signal))
                                        : fmt::format("exit status {}", status->code);
  }
  if (!failure.empty()) {
    return jsonResult(json{{"duration", durationText(start)},
                           {"error", failure},
                           {"gopls_check", check},
                           {"output", log},
                           {"success", false}});
  }
  const std::string duration = durationText(start);
  json r{{"arch", arch}, {"duration", duration}, {"gopls_check", check}, {"os", os}, {"success", true}};
  std::error_code ec;
  const std::string built = outPath;
  if (!req.output.empty() && stdfs::is_regular_file(built, ec)) {
    r["path"] = workspaceRelative(built);
    r["size"] = static_cast<int64_t>(stdfs::file_size(built, ec));
    r["output"] = baseName(built);
    r["download_url"] = latestLink(id);
    registerGoBuild(ctx, buildFiling{session, req.output, workDir, built, os, arch, duration,
                                     req.summary, version});
  } else {
    r["output"] = log;
  }
  return jsonResult(r);
}

}  // namespace vantrel::tools::golang
