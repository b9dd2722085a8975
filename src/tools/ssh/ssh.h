// SSH tools: an agent works on one remote host over one password-authenticated
// connection with an SFTP session on top: runs commands (after a local check
// for dangerous ones, under a time limit), copies single files both ways and
// lists folders. Host keys are trusted on first use and recorded in
// ssh_known_hosts under the application folder; a changed key fails.
// Local paths follow the workspace file tools' rules (approval outside it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"
#include "tools/file/file.h"

namespace vantrel::tools::ssh {

namespace agentkit = vantrel::platform::agentkit;

// Failures are answered in the result's error_message.
template <class T>
using Reply = agentkit::ToolReply<T>;

struct SSHExecuteRequest {
  std::string server;
  std::string command;
  int timeout = 0;  // seconds
};
struct SSHExecuteResponse {
  std::string output;
  std::string execution_time;
  std::string error_message;
};
struct SSHFileUploadRequest {
  std::string local_path;
  std::string remote_path;
};
struct SSHFileUploadResponse {
  std::string message;
  int64_t bytes_written = 0;
  std::string error_message;
};
struct SSHFileDownloadRequest {
  std::string remote_path;
  std::string local_path;
};
struct SSHFileDownloadResponse {
  std::string message;
  int64_t bytes_read = 0;
  std::string error_message;
};
struct SSHListDirRequest {
  std::string remote_path;
};
struct SSHListDirResponse {
  std::string content;
  std::string error_message;
};

// Fixed keyword, system-folder and remote-script tests on the trimmed,
// lower-cased command (plain substring tests, no regard to quoting); then
// the command tool's shell-aware rating, for a host whose folders are unknown.
class DangerousCommandChecker {
 public:
  struct Verdict {
    bool dangerous = false;
    std::string reason;
  };
  Verdict IsDangerous(std::string_view command) const;
  static const DangerousCommandChecker& Global();
};

// The time limit of ssh_execute: 1 to 300 seconds as asked, 60 for 0 or
// less; nullopt above 300.
std::optional<std::chrono::seconds> ExecuteTimeLimit(int timeout);

// The limits of making a connection; tests shorten them.
struct ConnectLimits {
  std::chrono::milliseconds dial{10000};
  std::chrono::milliseconds handshake{30000};
};
void SetConnectLimitsForTest(const ConnectLimits& limits);
void ResetConnectLimitsForTest();

// One SSH connection and its SFTP session. libssh is not safe for one
// session used from two threads, so every libssh call runs under the
// connection's lock, held per call and never across a command: commands run
// side by side on sessions of their own.
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  SshClient(std::string user, std::string pwd, std::string addr);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }
  // Dials (bounded), performs the handshake (bounded), checks or records
  // the host key, authenticates with the password, opens SFTP.
  Status Connect();
  // Ends running commands' reads and closes SFTP and the connection.
  Status Close();
  // Closed, never connected, or lost.
  bool IsClosed() const;

  struct RunResult {
    std::string output;  // standard output and standard error as they came
    std::optional<Error> error;
  };
  // Runs one command on a session of its own; a non-zero exit status is an
  // error that comes with the output.
  RunResult Run(const std::string& command);

  bool IsLocalPathExist(const std::string& path) const;
  bool IsRemotePathExist(const std::string& path);
  Result<int64_t> CopyLocalFileToRemote(const std::string& local, const std::string& remote);
  Result<int64_t> CopyRemoteFileToLocal(const std::string& remote, const std::string& local);
  // The same from or into a descriptor the caller opened; `local` names it
  // in errors.
  Result<int64_t> CopyFdToRemote(int in, const std::string& local, const std::string& remote);
  Result<int64_t> CopyRemoteFileToFd(const std::string& remote, int out, const std::string& local);
  // Base names in the server's order, without "." and "..".
  Result<std::vector<std::string>> ReadRemoteDir(const std::string& path);

  struct Impl;

 private:
  std::string user_;
  std::string pwd_;
  std::string addr_;
  std::unique_ptr<Impl> impl_;
};

class SSHTools {
 public:
  SSHTools() = default;

  Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools() const;
  // Closes the client when there is one (for every tool set sharing it).
  void Close() const;

  Reply<SSHExecuteResponse> SSHExecute(const Context& ctx, const SSHExecuteRequest& req) const;
  // An interrupt of the file approval is the only error; every other
  // failure is the response's error_message.
  Reply<SSHFileUploadResponse> SSHFileUpload(const Context& ctx,
                                             const SSHFileUploadRequest& req) const;
  Reply<SSHFileDownloadResponse> SSHFileDownload(const Context& ctx,
                                                 const SSHFileDownloadRequest& req) const;
  Reply<SSHListDirResponse> SSHListDir(const Context& ctx, const SSHListDirRequest& req) const;

  const std::shared_ptr<SshClient>& client() const { return client_; }

 private:
  friend Result<SSHTools> NewSSHTools(const std::string&, const std::string&, const std::string&,
                                      file::FileTools);
  friend Result<SSHTools> SharedSSHTools(const std::string&, const std::string&, const std::string&,
                                         file::FileTools);

  // Where the local paths of the two copies are resolved and approved.
  Result<file::resolvedPath> localPath(const Context& ctx, const std::string& path) const;

  std::shared_ptr<SshClient> client_;
  // Shared by the copies of one build; the last one gone closes the client.
  std::shared_ptr<const void> lease_;
  std::optional<file::FileTools> files_;
};

// A new connection: host (host:port, no port is added), user name and
// password all non-empty; "SSH 连接失败: ..." when it cannot be made.
Result<SSHTools> NewSSHTools(const std::string& host, const std::string& username,
                             const std::string& password, file::FileTools files);
// The same, but tool sets of one host and user share one connection while
// any of them lives; a connection found closed is made anew. A new
// connection also registers its closing with the process cleaner.
Result<SSHTools> SharedSSHTools(const std::string& host, const std::string& username,
                                const std::string& password, file::FileTools files);
// Tests: forget the shared connections (closing them).
void ResetSharedForTest();

}  // namespace vantrel::tools::ssh

namespace vantrel::platform::agentkit {

VANTREL_TOOL_PARAMS(tools::ssh::SSHExecuteRequest,
                    Member(&T::server, "server", "服务器名称，如果不指定则使用默认服务器",
                           kOmitEmpty),
                    Member(&T::command, "command", "要在远程服务器执行的命令"),
                    Member(&T::timeout, "timeout", "超时时间（秒），默认60秒，最大300秒",
                           kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::ssh::SSHExecuteResponse, Member(&T::output, "output"),
                    Member(&T::execution_time, "execution_time"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::ssh::SSHFileUploadRequest,
                    Member(&T::local_path, "local_path", "本地文件路径"),
                    Member(&T::remote_path, "remote_path", "远程文件路径"));
VANTREL_TOOL_PARAMS(tools::ssh::SSHFileUploadResponse, Member(&T::message, "message"),
                    Member(&T::bytes_written, "bytes_written"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::ssh::SSHFileDownloadRequest,
                    Member(&T::remote_path, "remote_path", "远程文件路径"),
                    Member(&T::local_path, "local_path", "本地文件路径"));
VANTREL_TOOL_PARAMS(tools::ssh::SSHFileDownloadResponse, Member(&T::message, "message"),
                    Member(&T::bytes_read, "bytes_read"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));
VANTREL_TOOL_PARAMS(tools::ssh::SSHListDirRequest,
                    Member(&T::remote_path, "remote_path", "远程目录路径"));
VANTREL_TOOL_PARAMS(tools::ssh::SSHListDirResponse, Member(&T::content, "content"),
                    Member(&T::error_message, "error_message", "", kOmitEmpty));

}  // namespace vantrel::platform::agentkit
