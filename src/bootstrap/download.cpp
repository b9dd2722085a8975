#include "bootstrap/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/dl/openssl.h"
#include "platform/http/client.h"

namespace vantrel::bootstrap {

namespace {

std::mutex sleeper_mu;
Sleeper sleeper;

void pause(std::chrono::milliseconds span) {
  Sleeper fn;
  {
    std::lock_guard g(sleeper_mu);
    fn = sleeper;
  }
  if (fn) {
    fn(span);
  } else {
    std::this_thread::sleep_for(span);
  }
}

const platform::http::Client& downloadClient() {
  static const platform::http::Client client(
      platform::http::ClientOptions{.timeout = kDownloadTimeout});
  return client;
}

bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

struct PartFile {
  std::string path;
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void SetDownloadSleeperForTest(Sleeper fn) {
  std::lock_guard g(sleeper_mu);
  sleeper = std::move(fn);
}

Attempt DownloadFileAttempt(const std::string& url, const std::string& dest) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadTimeout);
  auto resp = downloadClient().Send(ctx, platform::http::Request{.url = url});
  if (!resp) {
    cancel();
    return {tl::unexpected(std::move(resp).error()), true};
  }
  if (resp->StatusCode() != 200) {
    (void)resp->ReadAll();
    cancel();
    int code = resp->StatusCode();
    return {Fail(fmt::format("HTTP {}", code)), retryableStatus(code)};
  }
  PartFile part{dest + ".part-XXXXXX"};
  part.fd = ::mkostemp(part.path.data(), O_CLOEXEC);
  if (part.fd < 0) {
    part.path.clear();
    cancel();
    return {Fail(fmt::format("create {}.part: {}", dest, std::strerror(errno))), false};
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = resp->Read(buf.data(), buf.size());
    if (!n) {
      cancel();
      return {tl::unexpected(std::move(n).error()), true};
    }
    if (*n == 0) break;
    if (!fs::WriteAll(part.fd, std::string_view(buf.data(), *n))) {
      cancel();
      return {Fail(fmt::format("write {}: {}", part.path, std::strerror(errno))), false};
    }
  }
  cancel();
  ::fchmod(part.fd, 0644);
  if (::close(std::exchange(part.fd, -1)) != 0) {
    return {Fail(fmt::format("close {}: {}", part.path, std::strerror(errno))), false};
  }
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    return {Fail(fmt::format("remove {}: {}", dest, std::strerror(errno))), false};
  }
  if (::rename(part.path.c_str(), dest.c_str()) != 0) {
    return {Fail(fmt::format("rename {}: {}", dest, std::strerror(errno))), false};
  }
  part.path.clear();
  return {Ok(), false};
}

Status DownloadFile(const std::string& url, const std::string& dest) {
  Attempt last;
  for (int attempt = 1; attempt <= kDownloadTries; ++attempt) {
    last = DownloadFileAttempt(url, dest);
    if (last.status) return {};
    if (!last.retryable) return last.status;
    if (attempt < kDownloadTries) pause(std::chrono::seconds(attempt));
  }
  return FailWrap(fmt::format("download failed after {} attempts", kDownloadTries),
                  last.status.error());
}

Status VerifyFileSHA256(const std::string& path, const std::string& expected) {
  TRY(platform::dl::libcrypto.Load());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    if (md) EVP_MD_CTX_free(md);
    ::close(fd);
    return Fail("sha256: cannot start a digest");
  }
  std::vector<char> buf(1 << 20);
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  if (st) EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!st) return st;
  std::string got;
  for (unsigned i = 0; i < len; ++i) got += fmt::format("{:02x}", digest[i]);
  if (text::ToLower(expected) != got) {
    return Fail(fmt::format("SHA256 mismatch: got {}, want {}", got, expected));
  }
  return {};
}

std::string RedactURL(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace vantrel::bootstrap
