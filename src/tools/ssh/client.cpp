/*
 * Runs commands and moves files over one SSH connection, with libssh speaking the protocol.
 * Connect comes first: it dials a TCP socket itself, hands it to a libssh session, checks the host
 * key against the app's own known-hosts file, logs in with the password and opens SFTP on the same
 * session. Run then works on a channel of that session, and the copy and listing methods on its
 * SFTP handle. One mutex serialises them; commands and copies let go of it between chunks, so
 * several can take turns. Close tells running commands to stop, waits until they have left, and
 * then frees the session.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/appdir.h"
#include "platform/dl/libssh.h"
#include "tools/ssh/ssh.h"

namespace vantrel::tools::ssh {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A command's captured output beyond this is dropped, the command still read
// to its end.
constexpr size_t kMaxCommandOutput = 16 << 20;
// Bytes moved per step of a file copy, in either direction; an upload holds the connection's lock
// for one such chunk at a time.
constexpr size_t kChunk = 32 << 10;

std::mutex& limitsMu() {
  static std::mutex mu;
  return mu;
}
ConnectLimits& limits() {
  static ConnectLimits l;
  return l;
}
// Returns a copy taken under the lock, so a connection attempt keeps the limits it began with even
// if they are replaced meanwhile.
ConnectLimits currentLimits() {
  std::lock_guard lock(limitsMu());
  return limits();
}

// Host keys of every connection go through one file; checking and recording
// a key is one step.
std::mutex& knownHostsMu() {
  static std::mutex mu;
  return mu;
}

std::string knownHostsPath() { return (stdfs::path(AppDir()) / "ssh_known_hosts").string(); }

// The file exists with mode 0600 before libssh appends to it.
void prepareKnownHosts(const std::string& path) {
  // Without O_TRUNC, keys already recorded stay in the file. The mode given here counts only when
  // the file is created; the chmod below also tightens one that was there before.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::chmod(path.c_str(), 0600);
}

// "no such file or directory", as the system says it, lower-cased first.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string host, port;
};

// Splits at the last colon. "[::1]:22" gives host "::1" and port "22"; a bare "::1:22" is refused,
// because its first and last colon differ and the port could not be told from the address. ":22"
// gives an empty host.
Result<HostPort> splitHostPort(const std::string& addr) {
  auto missing = [&] { return Fail(fmt::format("address {}: missing port in address", addr)); };
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return Fail(fmt::format("address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missing();
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return missing();
  if (addr.find(':') != colon)
    return Fail(fmt::format("address {}: too many colons in address", addr));
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (hp.port.empty()) return missing();
  return hp;
}

// A connected TCP socket (close-on-exec, blocking), within the limit.
Result<int> dial(const std::string& addr, std::chrono::milliseconds limit) {
  auto hp = splitHostPort(addr);
  if (!hp) return FailWrap("dial tcp", hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // The port must be digits: a service name such as "ssh" already fails in the lookup, which
  // Connect relies on when it parses the port again.
  hints.ai_flags = AI_NUMERICSERV;  // the port is a number, as the known-hosts key needs
  addrinfo* res = nullptr;
  // A null host makes getaddrinfo answer with the loopback addresses, so ":22" means this machine.
  int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("dial tcp: lookup {}: {}", addr, ::gai_strerror(rc)));
  // One deadline for all addresses together, counted from the end of the lookup. An address that
  // hangs until then leaves nothing for those after it.
  const auto deadline = Clock::now() + limit;
  std::string last = "no address";
  int out = -1;
  // Tries the addresses in the order of the lookup and stops at the first that connects. When none
  // does, the error tells only of the last one tried.
  for (addrinfo* ai = res; ai != nullptr && out < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    int err = 0;
    // The socket is non-blocking, so a connect under way reports EINPROGRESS and is awaited with
    // poll; a blocking connect could not be held to the deadline.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = 0;
        for (;;) {
          // Worked out anew on each round, so a signal that interrupts poll does not extend the
          // wait.
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0) {
            err = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, static_cast<int>(left.count()));
          if (n < 0 && errno == EINTR) continue;
          // Not yet an error: the next round finds no time left and sets ETIMEDOUT.
          if (n == 0) continue;
          // A writable socket only means that the attempt has ended. SO_ERROR holds the outcome: 0
          // when connected, otherwise the errno of the failed connect, written straight into err.
          socklen_t len = sizeof err;
          if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? "i/o timeout" : "connect: " + errnoText(err);
      ::close(fd);
      continue;
    }
    // The caller is promised a blocking socket, so the flag needed for the timed connect is taken
    // off again.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out = fd;
  }
  ::freeaddrinfo(res);
  if (out < 0) return Fail(fmt::format("dial tcp {}: {}", addr, last));
  return out;
}

// libssh is opened on the first connection (platform/dl/libssh.h), not at
// start; without it every connection fails with this error.
Status initLibrary() {
  // Runs once per process, and its outcome is kept: after a failed load, later connections get the
  // same error without another try.
  static const Status ready = []() -> Status {
    if (auto loaded = platform::dl::libssh.Load(); !loaded) return FailWrap("ssh", loaded.error());
    ssh_init();
    return {};
  }();
  return ready;
}

// Gives common SFTP status codes a fixed text and falls back to the session's own message. It
// reads the state of the latest operation, so call it before another SFTP call or before freeing
// either handle.
std::string sftpErrorText(sftp_session sftp, ssh_session session) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE:
      return "sftp: no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "sftp: permission denied";
    case SSH_FX_FAILURE:
      return "sftp: failure";
    case SSH_FX_NO_SUCH_PATH:
      return "sftp: no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "sftp: file already exists";
    case SSH_FX_OP_UNSUPPORTED:
      return "sftp: operation unsupported";
    default:
      return fmt::format("sftp: {}", ssh_get_error(session));
  }
}

}  // namespace

// Applies to connections started afterwards; one already past reading its limits is not affected.
void SetConnectLimitsForTest(const ConnectLimits& l) {
  std::lock_guard lock(limitsMu());
  limits() = l;
}
void ResetConnectLimitsForTest() { SetConnectLimitsForTest(ConnectLimits{}); }

struct SshClient::Impl {
  mutable std::mutex mu;  // every libssh call of this connection
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  // Set by Close and cleared by Connect.
  bool closed = false;  // guarded by mu
  // The socket handed to libssh, which does not close a socket it was
  // given; the inode tells it is still ours when the session is freed.
  int fd = -1;
  ino_t fd_inode = 0;

  // Commands still reading; Close waits for them to leave.
  std::mutex active_mu;
  std::condition_variable active_cv;
  // Guarded by active_mu, not by mu, so that Close can wait for the count to fall while commands
  // still take mu to finish.
  int active = 0;
  // Atomic because IsClosed reads it without a lock. Run looks at it before it starts and again on
  // each round of its read loop.
  std::atomic<bool> closing{false};

  std::string lastError() const { return session ? ssh_get_error(session) : "ssh: not connected"; }

  // Call with mu held. SFTP goes first because it lives on the session, and the socket last, after
  // libssh has said goodbye over it. The fields are reset, so a second call does nothing.
  void freeLocked() {
    if (sftp) sftp_free(sftp);
    sftp = nullptr;
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    session = nullptr;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == fd_inode) ::close(fd);
    fd = -1;
  }
};

SshClient::SshClient(std::string user, std::string pwd, std::string addr)
    : user_(std::move(user)),
      pwd_(std::move(pwd)),
      addr_(std::move(addr)),
      impl_(std::make_unique<Impl>()) {}

SshClient::~SshClient() { (void)Close(); }

Status SshClient::Connect() {
  TRY(initLibrary());
  const ConnectLimits lim = currentLimits();
  // Dialling happens before mu is taken: a slow host does not hold up others on this client, and a
  // failed dial leaves an earlier session in place.
  auto fd = dial(addr_, lim.dial);
  if (!fd) return tl::unexpected(std::move(fd).error());
  auto hp = splitHostPort(addr_);  // dial has parsed it already

  std::unique_lock lock(impl_->mu);
  // Drops the session of an earlier Connect, if there is one, before the new one takes its place.
  impl_->freeLocked();
  impl_->closed = false;
  ssh_session s = ssh_new();
  // The socket is not yet in impl_, so freeLocked would not close it; from the assignments below
  // on, it does.
  if (s == nullptr) {
    ::close(*fd);
    return Fail("ssh: cannot create a session");
  }
  impl_->session = s;
  {
    struct stat st {};
    ::fstat(*fd, &st);
    impl_->fd = *fd;
    impl_->fd_inode = st.st_ino;
  }
  const std::string known = knownHostsPath();
  // libssh takes the limit as seconds plus microseconds: 1500 ms become 1 and 500000.
  const long secs = static_cast<long>(lim.handshake.count() / 1000);
  const long usecs = static_cast<long>(lim.handshake.count() % 1000) * 1000;
  unsigned port = 0;  // dial has looked it up, so it is a number
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  int no = 0;
  socket_t sock = *fd;
  // No configuration file of the user's is read: the connection is what the
  // agent's settings say, nothing else.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The socket is already connected, so host and port do not lead to another dial; they name the
  // entry in the known-hosts file.
  ssh_options_set(s, SSH_OPTIONS_HOST, hp->host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user_.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  // The system-wide list is pointed at the same file, so that only keys recorded by this program
  // count.
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    // The message lives in the session, so it is copied before freeLocked; afterwards lastError
    // would only say "ssh: not connected". The failures below keep the same order.
    std::string err = impl_->lastError();
    impl_->freeLocked();
    return Fail(fmt::format("ssh: {}", err));
  }
  if (ssh_connect(s) != SSH_OK) {
    std::string err = impl_->lastError();
    impl_->freeLocked();
    return Fail(fmt::format("ssh: handshake failed: {}", err));
  }
  {
    std::lock_guard kh(knownHostsMu());
    prepareKnownHosts(known);
    // The key is judged before the password is sent, so a host whose key does not match never
    // receives it.
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK:
        break;
      // A different key, or one of another type than recorded, ends the attempt. The file is left
      // as it is, and the user must remove the old line to connect again.
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        impl_->freeLocked();
        return Fail(fmt::format(
            "ssh: handshake failed: knownhosts: key mismatch for {} (recorded in {}; remove its "
            "line there if the host's key changed legitimately)",
            addr_, known));
      // First contact with this host: its key is accepted and recorded, and later connections are
      // compared with it. If it cannot be written down, the connection fails.
      case SSH_KNOWN_HOSTS_NOT_FOUND:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        if (ssh_session_update_known_hosts(s) != SSH_OK) {
          std::string err = impl_->lastError();
          impl_->freeLocked();
          return Fail(
              fmt::format("ssh: handshake failed: knownhosts: cannot record the key: {}", err));
        }
        ::chmod(known.c_str(), 0600);
        break;
      default: {
        std::string err = impl_->lastError();
        impl_->freeLocked();
        return Fail(fmt::format("ssh: handshake failed: knownhosts: {}", err));
      }
    }
  }
  // The null user name makes libssh take the one set in the options above.
  if (ssh_userauth_password(s, nullptr, pwd_.c_str()) != SSH_AUTH_SUCCESS) {
    std::string err = impl_->lastError();
    impl_->freeLocked();
    return Fail(fmt::format("ssh: handshake failed: ssh: unable to authenticate with password: {}",
                            err.empty() ? "access denied" : err));
  }
  // The connection stays set when SFTP fails; Close ends it.
  impl_->sftp = sftp_new(s);
  if (impl_->sftp == nullptr) return Fail(fmt::format("sftp: {}", impl_->lastError()));
  if (sftp_init(impl_->sftp) != SSH_OK) {
    // The text is read while the SFTP handle still exists. Resetting the pointer afterwards makes
    // the file methods report a missing connection, while Run can still use the session.
    std::string err = sftpErrorText(impl_->sftp, s);
    sftp_free(impl_->sftp);
    impl_->sftp = nullptr;
    return Fail(err);
  }
  return Ok();
}

// The order matters: closing is set first so that no new command gets in and running ones leave
// their loop, then the count is awaited, and only then is the session freed. Calling it again, as
// the destructor may, finds nothing left to free.
Status SshClient::Close() {
  impl_->closing = true;
  {
    std::unique_lock lock(impl_->active_mu);
    impl_->active_cv.wait(lock, [&] { return impl_->active == 0; });
  }
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  impl_->freeLocked();
  return Ok();
}

// Also true before the first Connect and once the peer has dropped the connection. During a Close
// it answers at once, without waiting for mu.
bool SshClient::IsClosed() const {
  if (impl_->closing) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->closed || impl_->session == nullptr || ssh_is_connected(impl_->session) == 0;
}

// Runs one command and blocks until it ends or the client is closed. Standard output and standard
// error go into one string in the order they are read. A command that fails returns both its
// output and an error.
SshClient::RunResult SshClient::Run(const std::string& command) {
  RunResult out;
  {
    // The check and the count are one step under active_mu: either Close sees this command and
    // waits for it, or this command sees closing and does not start.
    std::lock_guard lock(impl_->active_mu);
    if (impl_->closing) {
      out.error = Error("ssh: connection closed");
      return out;
    }
    ++impl_->active;
  }
  // Counts the command out on every return path. It is declared before the lock on mu, so it is
  // destroyed after it, and Close wakes up to a free mu.
  struct Leave {
    Impl* impl;
    ~Leave() {
      std::lock_guard lock(impl->active_mu);
      --impl->active;
      impl->active_cv.notify_all();
    }
  } leave{impl_.get()};

  std::unique_lock lock(impl_->mu);
  if (impl_->session == nullptr) {
    out.error = Error("ssh: connection closed");
    return out;
  }
  ssh_channel ch = ssh_channel_new(impl_->session);
  if (ch == nullptr) {
    out.error = Error(fmt::format("ssh: {}", impl_->lastError()));
    return out;
  }
  // Takes the message before the channel is freed; for use while mu is held.
  auto fail = [&](std::string what) {
    out.error = Error(fmt::format("{}: {}", what, impl_->lastError()));
    ssh_channel_free(ch);
    return out;
  };
  if (ssh_channel_open_session(ch) != SSH_OK) return fail("ssh: open session");
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    ssh_channel_close(ch);
    return fail("ssh: exec");
  }
  const int fd = ssh_get_fd(impl_->session);
  lock.unlock();

  char buf[16384];
  bool truncated = false;
  // Appends what still fits. With 100 bytes of room and 16384 read, 100 are kept and the output is
  // marked truncated; from then on the room is 0. Zero and libssh's negative results are ignored.
  auto keep = [&](int n) {
    if (n <= 0) return;
    size_t room = kMaxCommandOutput - std::min(kMaxCommandOutput, out.output.size());
    out.output.append(buf, std::min(room, static_cast<size_t>(n)));
    truncated = truncated || static_cast<size_t>(n) > room;
  };
  for (;;) {
    lock.lock();
    // Looked at under mu on each round, so the channel is freed while the session still exists:
    // Close cannot free it before this command has left.
    if (impl_->closing) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      out.error = Error("ssh: connection closed");
      return out;
    }
    int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
    keep(n);
    // Standard error is skipped after a failed first read, so that the message reported below
    // belongs to that failure.
    int m = n == SSH_ERROR ? 0 : ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
    keep(m);
    if (n == SSH_ERROR || m == SSH_ERROR) {
      out.error = Error(fmt::format("ssh: {}", impl_->lastError()));
      ssh_channel_free(ch);
      return out;
    }
    // Asked only after both reads. libssh reports the end only once nothing is left in its
    // buffers, so the last output is not lost.
    const bool eof = ssh_channel_is_eof(ch) != 0;
    lock.unlock();
    if (eof) break;
    if (n <= 0 && m <= 0) {
      // Another command's reader may take the packets off the socket; the
      // short wait bounds how late this one notices its own.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  lock.lock();
  const int status = ssh_channel_get_exit_status(ch);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  lock.unlock();
  if (truncated) out.output += "\n[output truncated]";
  // -1 means that the server sent no exit status, which is told apart from a command that ran and
  // failed.
  if (status == -1) {
    out.error = Error("wait: remote command exited without exit status or exit signal");
  } else if (status != 0) {
    out.error = Error(fmt::format("Process exited with status {}", status));
  }
  return out;
}

// lstat does not follow links, so a dangling link counts as existing and the later open reports
// the actual error.
bool SshClient::IsLocalPathExist(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Any failure counts as "does not exist", including a refused stat or a missing SFTP session. It
// takes mu itself, which is not recursive, so callers must not hold it.
bool SshClient::IsRemotePathExist(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  if (impl_->sftp == nullptr) return false;
  sftp_attributes a = sftp_stat(impl_->sftp, path.c_str());
  if (a == nullptr) return false;
  sftp_attributes_free(a);
  return true;
}

Result<int64_t> SshClient::CopyLocalFileToRemote(const std::string& local,
                                                 const std::string& remote) {
  if (!IsLocalPathExist(local)) return Fail(fmt::format("local file not exist: {}", local));
  int in = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return Fail(fmt::format("open local file error: open {}: {}", local, errnoText(errno)));
  }
  struct closeIn {
    int fd;
    ~closeIn() { ::close(fd); }
  } closer{in};
  return CopyFdToRemote(in, local, remote);
}

// Sends from the descriptor's current position to its end and leaves it open for the caller; local
// serves only for messages. An existing remote file is emptied at the open, so a copy that fails
// midway leaves a partial one.
Result<int64_t> SshClient::CopyFdToRemote(int in, const std::string& local,
                                          const std::string& remote) {
  std::unique_lock lock(impl_->mu);
  if (impl_->sftp == nullptr) return Fail("sftp client create file error: sftp: not connected");
  sftp_file f = sftp_open(impl_->sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f == nullptr) {
    return Fail("sftp client create file error: " + sftpErrorText(impl_->sftp, impl_->session));
  }
  lock.unlock();
  int64_t total = 0;
  std::string err;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fmt::format("read {}: {}", local, errnoText(errno));
      break;
    }
    if (n == 0) break;
    lock.lock();
    ssize_t done = 0;
    // One write may take less than it was given, so the rest is sent until the chunk is through.
    while (done < n) {
      ssize_t w = sftp_write(f, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        err = sftpErrorText(impl_->sftp, impl_->session);
        break;
      }
      done += w;
    }
    lock.unlock();
    if (!err.empty()) break;
    // Counted only once the whole chunk is written.
    total += n;
  }
  lock.lock();
  sftp_close(f);
  lock.unlock();
  if (!err.empty()) return Fail("copy file error: " + err);
  return total;
}

Result<int64_t> SshClient::CopyRemoteFileToLocal(const std::string& remote,
                                                 const std::string& local) {
  // Asked before the local open, whose O_TRUNC would otherwise empty an existing file for a remote
  // one that is not there.
  if (!IsRemotePathExist(remote)) return Fail(fmt::format("remote file not exist: {}", remote));
  int outFd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) {
    return Fail(fmt::format("open local file error: open {}: {}", local, errnoText(errno)));
  }
  auto n = CopyRemoteFileToFd(remote, outFd, local);
  ::close(outFd);
  return n;
}

// Writes at the descriptor's current position and leaves closing it to the caller. The lock is
// held for the remote read but not for the local write, so a slow disk does not stall other work
// on the connection.
Result<int64_t> SshClient::CopyRemoteFileToFd(const std::string& remote, int outFd,
                                              const std::string& local) {
  if (!IsRemotePathExist(remote)) return Fail(fmt::format("remote file not exist: {}", remote));
  std::unique_lock lock(impl_->mu);
  if (impl_->sftp == nullptr) return Fail("sftp client open file error: sftp: not connected");
  sftp_file f = sftp_open(impl_->sftp, remote.c_str(), O_RDONLY, 0);
  if (f == nullptr) {
    return Fail("sftp client open file error: " + sftpErrorText(impl_->sftp, impl_->session));
  }
  lock.unlock();
  // Takes mu itself, so it must run while the lock above is released, as it is at both ways out of
  // the loop.
  auto closeRemote = [&] {
    std::lock_guard again(impl_->mu);
    sftp_close(f);
  };
  int64_t total = 0;
  std::string err;
  std::vector<char> buf(kChunk);
  for (;;) {
    lock.lock();
    ssize_t n = sftp_read(f, buf.data(), buf.size());
    if (n < 0) err = sftpErrorText(impl_->sftp, impl_->session);
    lock.unlock();
    // 0 is the end of the file; a negative count has set err already.
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(outFd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = fmt::format("write {}: {}", local, errnoText(errno));
        break;
      }
      done += w;
    }
    if (!err.empty()) break;
    total += n;
  }
  closeRemote();
  if (!err.empty()) return Fail("copy file error: " + err);
  return total;
}

Result<std::vector<std::string>> SshClient::ReadRemoteDir(const std::string& path) {
  if (!IsRemotePathExist(path)) return Fail(fmt::format("remote path not exist: {}", path));
  std::lock_guard lock(impl_->mu);
  if (impl_->sftp == nullptr) return Fail("sftp: not connected");
  sftp_dir dir = sftp_opendir(impl_->sftp, path.c_str());
  if (dir == nullptr) return Fail(sftpErrorText(impl_->sftp, impl_->session));
  std::vector<std::string> names;
  // A null entry means either the end of the folder or an error; sftp_dir_eof below tells which.
  while (sftp_attributes a = sftp_readdir(impl_->sftp, dir)) {
    std::string name = a->name ? a->name : "";
    sftp_attributes_free(a);
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  const bool complete = sftp_dir_eof(dir) != 0;
  std::string err = complete ? "" : sftpErrorText(impl_->sftp, impl_->session);
  sftp_closedir(dir);
  // A listing broken off midway is an error, not a shorter list.
  if (!complete) return Fail(err);
  return names;
}

}  // namespace vantrel::tools::ssh
