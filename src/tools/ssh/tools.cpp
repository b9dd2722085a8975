#include <fcntl.h>
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/cleaner.h"
#include "common/duration.h"
#include "log/log.h"
#include "platform/agentkit/interrupt.h"
#include "tools/file/internal.h"
#include "tools/ssh/ssh.h"

namespace vantrel::tools::ssh {

using agentkit::PartialReply;
using agentkit::Require;
using agentkit::WrapError;

namespace {

using namespace std::chrono_literals;

constexpr const char* kExecuteDescription =
    "在远程服务器执行 shell "
    "命令。命令执行前会进行安全检查，拒绝执行危险命令。支持设置超时时间（默认60秒，"
    "最大300秒）";
constexpr const char* kUploadDescription = "上传本地文件到远程服务器。支持单个文件上传";
constexpr const char* kDownloadDescription = "从远程服务器下载文件到本地。支持单个文件下载";
constexpr const char* kListDirDescription = "列出远程服务器指定目录下的文件和文件夹";

constexpr int kDefaultTimeoutSeconds = 60;
constexpr int kMaxTimeoutSeconds = 300;

bool isDangerous(const std::string& command) {
  auto v = DangerousCommandChecker::Global().IsDangerous(command);
  if (v.dangerous) {
    log::Stderrf("Detected dangerous command: {}, reason: {}", command, v.reason);
  }
  return v.dangerous;
}

// What the background run leaves for its waiter; the run finishes and drops
// it even when nobody waits any more.
struct pendingRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SshClient::RunResult result;
};

// The command under the host's `timeout`, in the user's own shell: a second
// after the tool gives up on it (so the tool's own time-out is what the model
// sees), its whole process group is ended there (TERM, then KILL a second
// later) instead of running on. A host without `timeout` runs it as it is.
std::string boundedOnHost(const std::string& command, std::chrono::seconds limit) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return fmt::format(
      "if command -v timeout >/dev/null 2>&1; then exec timeout -k 1 {} \"${{SHELL:-/bin/sh}}\" "
      "-c {}; else exec \"${{SHELL:-/bin/sh}}\" -c {}; fi",
      limit.count() + 1, quoted, quoted);
}

SshClient::RunResult executeWithTimeout(const std::shared_ptr<SshClient>& client,
                                        const std::string& command, std::chrono::seconds limit) {
  auto pending = std::make_shared<pendingRun>();
  // The reader goes on when its waiter gives up, holding the client until
  // the host's `timeout` ends the command.
  std::thread([client, command = boundedOnHost(command, limit), pending] {
    auto r = client->Run(command);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, limit, [&] { return pending->done; })) {
    SshClient::RunResult timedOut;
    timedOut.error = Error(fmt::format("命令执行超时（{}）", FormatDuration(limit)));
    return timedOut;
  }
  return std::move(pending->result);
}

// Closes the client when the last tool set of a build is gone.
struct clientLease {
  std::shared_ptr<SshClient> client;
  ~clientLease() {
    if (client) (void)client->Close();
  }
};

}  // namespace

std::optional<std::chrono::seconds> ExecuteTimeLimit(int timeout) {
  if (timeout <= 0) return std::chrono::seconds(kDefaultTimeoutSeconds);
  if (timeout > kMaxTimeoutSeconds) return std::nullopt;
  return std::chrono::seconds(timeout);
}

Result<file::resolvedPath> SSHTools::localPath(const Context& ctx, const std::string& path) const {
  if (!files_) return Fail("local paths are not available");
  return files_->resolvePath(ctx, path);
}

Reply<SSHExecuteResponse> SSHTools::SSHExecute(const Context&, const SSHExecuteRequest& req) const {
  TRY(Require(client_ != nullptr, "SSH 客户端未初始化"));
  TRY(Require(!req.command.empty(), "command 参数是必需的"));
  TRY(Require(!isDangerous(req.command), "命令执行被拒绝：检测到危险命令"));
  const auto limit = ExecuteTimeLimit(req.timeout);
  TRY(Require(limit.has_value(), fmt::format("超时时间不能超过 {} 秒", kMaxTimeoutSeconds)));
  // `server` names no other host: the tool set has one.
  const auto start = std::chrono::steady_clock::now();
  auto r = executeWithTimeout(client_, req.command, *limit);
  SSHExecuteResponse resp;
  resp.execution_time = FormatDuration(std::chrono::steady_clock::now() - start);
  // A timed-out command's output never arrives here.
  resp.output = std::move(r.output);
  if (r.error) return PartialReply(std::move(resp), Error::Wrap("命令执行失败", *r.error));
  return resp;
}

Reply<SSHFileUploadResponse> SSHTools::SSHFileUpload(const Context& ctx,
                                                     const SSHFileUploadRequest& req) const {
  TRY(Require(client_ != nullptr, "SSH 客户端未初始化"));
  TRY(Require(!req.local_path.empty() && !req.remote_path.empty(),
              "local_path 和 remote_path 参数都是必需的"));
  ASSIGN_OR_RETURN(file::resolvedPath rp,
                   localPath(ctx, req.local_path).map_error(WrapError("文件上传失败")));
  // Read from the very file that was checked: opened by descriptor without
  // following links, a regular file only (a pipe or device fails at once),
  // and a file with a second name only with the user's approval.
  const std::string local = rp.real.string();
  if (!client_->IsLocalPathExist(local)) {
    return Fail(fmt::format("文件上传失败: local file not exist: {}", local));
  }
  ASSIGN_OR_RETURN(auto f, file::openRegular(*files_, rp.real, O_RDONLY)
                               .map_error(WrapError("文件上传失败: open local file error")));
  TRY(file::requireSingleName(ctx, *files_, rp, f.st).map_error(WrapError("文件上传失败")));
  ASSIGN_OR_RETURN(const int64_t n, client_->CopyFdToRemote(f.fd.get(), local, req.remote_path)
                                        .map_error(WrapError("文件上传失败")));
  SSHFileUploadResponse resp;
  resp.message = fmt::format("成功上传 {} 字节到远程服务器", n);
  resp.bytes_written = n;
  return resp;
}

Reply<SSHFileDownloadResponse> SSHTools::SSHFileDownload(const Context& ctx,
                                                         const SSHFileDownloadRequest& req) const {
  TRY(Require(client_ != nullptr, "SSH 客户端未初始化"));
  TRY(Require(!req.remote_path.empty() && !req.local_path.empty(),
              "remote_path 和 local_path 参数都是必需的"));
  ASSIGN_OR_RETURN(file::resolvedPath rp,
                   localPath(ctx, req.local_path).map_error(WrapError("文件下载失败")));
  TRY(file::requireControlWrite(ctx, *files_, rp).map_error(WrapError("文件下载失败")));
  // Written as the file tools write: a new file in the folder opened by
  // descriptor, renamed over the name, so neither a swapped folder nor a
  // second name of the old file leads the bytes outside.
  const std::string local = rp.real.string();
  std::optional<Result<int64_t>> n;
  auto st = file::writeResolvedWith(*files_, rp.real, false, [&](int fd) -> Status {
    n = client_->CopyRemoteFileToFd(req.remote_path, fd, local);
    if (!*n) return tl::unexpected(n->error());
    return {};
  });
  if (!st) {
    return Fail("文件下载失败: " + (n && !*n ? n->error().Message()
                                             : "open local file error: " + st.error().Message()));
  }
  SSHFileDownloadResponse resp;
  resp.message = fmt::format("成功从远程服务器下载 {} 字节", **n);
  resp.bytes_read = **n;
  return resp;
}

Reply<SSHListDirResponse> SSHTools::SSHListDir(const Context&, const SSHListDirRequest& req) const {
  TRY(Require(client_ != nullptr, "SSH 客户端未初始化"));
  TRY(Require(!req.remote_path.empty(), "remote_path 参数是必需的"));
  ASSIGN_OR_RETURN(auto names,
                   client_->ReadRemoteDir(req.remote_path).map_error(WrapError("列出目录失败")));
  SSHListDirResponse resp;
  resp.content = fmt::format("目录 {} 下的文件和文件夹：\n", req.remote_path);
  for (const auto& n : names) resp.content += n + "\n";
  return resp;
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> SSHTools::GetTools() const {
  if (!client_) return Fail("SSH 工具未初始化");
  return std::vector<agentkit::Ptr<agentkit::Tool>>{
      agentkit::MethodTool(*this, "ssh_execute", kExecuteDescription, &SSHTools::SSHExecute),
      agentkit::MethodTool(*this, "ssh_upload", kUploadDescription, &SSHTools::SSHFileUpload),
      agentkit::MethodTool(*this, "ssh_download", kDownloadDescription, &SSHTools::SSHFileDownload),
      agentkit::MethodTool(*this, "ssh_list_dir", kListDirDescription, &SSHTools::SSHListDir),
  };
}

void SSHTools::Close() const {
  if (client_) (void)client_->Close();
}

Result<SSHTools> NewSSHTools(const std::string& host, const std::string& username,
                             const std::string& password, file::FileTools files) {
  if (host.empty() || username.empty() || password.empty()) {
    return Fail("host, username 和 password 都是必需的");
  }
  auto client = std::make_shared<SshClient>(username, password, host);
  if (auto st = client->Connect(); !st) {
    // Address and user only: the password stays out of every log.
    log::Stderrf("SSH connect failed: addr={}, user={}", client->Addr(), client->User());
    return FailWrap("SSH 连接失败", st.error());
  }
  SSHTools t;
  t.client_ = client;
  auto lease = std::make_shared<clientLease>();
  lease->client = client;
  t.lease_ = std::move(lease);
  t.files_ = std::move(files);
  return t;
}

namespace {

struct sharedEntry {
  std::weak_ptr<SshClient> client;
  std::weak_ptr<const void> lease;
};

struct sharedPool {
  std::mutex mu;  // held while a connection is made, so one host gets one
  std::map<std::string, sharedEntry> entries;
};

sharedPool& pool() {
  static auto* p = new sharedPool();
  return *p;
}

}  // namespace

Result<SSHTools> SharedSSHTools(const std::string& host, const std::string& username,
                                const std::string& password, file::FileTools files) {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  const std::string key = host + "\n" + username;
  if (auto it = p.entries.find(key); it != p.entries.end()) {
    auto client = it->second.client.lock();
    auto lease = it->second.lease.lock();
    if (client && lease && !client->IsClosed()) {
      SSHTools t;
      t.client_ = std::move(client);
      t.lease_ = std::move(lease);
      t.files_ = std::move(files);
      return t;
    }
    p.entries.erase(it);
  }
  // Entries of connections gone since are dropped on the way.
  for (auto it = p.entries.begin(); it != p.entries.end();) {
    it = it->second.lease.expired() ? p.entries.erase(it) : std::next(it);
  }
  ASSIGN_OR_RETURN(SSHTools t, NewSSHTools(host, username, password, std::move(files)));
  p.entries[key] = sharedEntry{t.client_, t.lease_};
  std::weak_ptr<SshClient> weak = t.client_;
  ProcessCleaner().Add([weak]() -> Status {
    if (auto c = weak.lock()) return c->Close();
    return Ok();
  });
  return t;
}

void ResetSharedForTest() {
  std::vector<std::shared_ptr<SshClient>> open;
  {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    for (auto& [key, e] : p.entries) {
      if (auto c = e.client.lock()) open.push_back(std::move(c));
    }
    p.entries.clear();
  }
  for (auto& c : open) (void)c->Close();
}

}  // namespace vantrel::tools::ssh
