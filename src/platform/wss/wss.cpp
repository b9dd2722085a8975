/*
 * Puts the C++ Conn type over the C function table of a module loaded at run time. The first Dial
 * finds and opens the module, and later ones reuse that outcome; each Conn then keeps the table
 * and one connection handle, which its destructor frees. Messages and error texts come back
 * through appendTo, which copies them into strings owned by this side.
 */
#include "platform/wss/wss.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "common/mask.h"
#include "platform/os/os.h"
#include "platform/wss/wss_module.h"

namespace vantrel::platform::wss {

namespace {

constexpr const char* kModuleFile = "vantrel_wss.so";

// Beside the program, in ../lib/vantrel from it (an installed layout), else
// where this build put it, for tests and benchmarks run from the build folder.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> out;
  if (auto exe = platform::os::ExecutablePath()) {
    std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
    // For a program at /opt/v/bin/app this gives /opt/v/bin/vantrel_wss.so, and the next line
    // /opt/v/lib/vantrel/vantrel_wss.so.
    out.push_back((dir / kModuleFile).string());
    out.push_back((dir / ".." / "lib" / "vantrel" / kModuleFile).lexically_normal().string());
  }
  out.push_back(VANTREL_WSS_MODULE_BUILD_PATH);
  return out;
}

const Result<const VantrelWsApi*>& module() {
  // Initialised once, even when several threads dial at the same time. A failure is kept as well,
  // so later calls return the same error without searching again.
  static const Result<const VantrelWsApi*> api = detail::LoadModule(moduleCandidates());
  return api;
}

// ctx must point to a std::string, as the module hands it back untyped.
void appendTo(void* ctx, const char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(data, size);
}

}  // namespace

namespace detail {

Result<const VantrelWsApi*> LoadModule(const std::vector<std::string>& candidates) {
  std::string tried;
  for (const std::string& path : candidates) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call, and RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // A file that exists but won't load ends the search, so its real cause is reported. Only a
      // missing one moves on to the next candidate.
      if (std::error_code ec; std::filesystem::exists(path, ec)) {
        const char* why = dlerror();
        return Fail(fmt::format("WebSocket client unavailable: {}", why ? why : path));
      }
      tried += tried.empty() ? path : ", " + path;
      continue;
    }
    auto entry = reinterpret_cast<const VantrelWsApi* (*)()>(dlsym(handle, VANTREL_WS_ENTRY));
    const VantrelWsApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->version != VANTREL_WS_API_VERSION) {
      dlclose(handle);
      return Fail(fmt::format(
          "WebSocket client unavailable: {} is not a matching vantrel_wss module", path));
    }
    // The handle is left open on purpose: the table and its functions live in the module and must
    // stay mapped.
    return api;
  }
  return Fail(
      fmt::format("WebSocket client unavailable: {} not found (looked at {})", kModuleFile, tried));
}

}  // namespace detail

std::string MaskURL(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = url.find('@', start);
  size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + mask::kFixedMask + url.substr(at);
}

std::string ProxyFromEnvironment() {
  const char* v = std::getenv("VANTREL_PROXY_URL");
  return v != nullptr ? v : "";
}

Result<std::shared_ptr<Conn>> Conn::Dial(const DialOptions& options) {
  const auto& api = module();
  if (!api) return tl::unexpected(api.error());
  std::string headers;
  // Joined as "A: 1\nB: 2", the form the module splits again at newlines.
  for (const auto& [name, value] : options.headers) {
    if (!headers.empty()) headers += "\n";
    headers += name + ": " + value;
  }
  VantrelWsOptions o{};
  o.url = options.url.c_str();
  o.ca_file = options.ca_file.c_str();
  o.proxy_url = options.proxy_url.c_str();
  o.headers = headers.c_str();
  o.max_message = options.max_message;
  o.timeout_ms = static_cast<int>(options.timeout.count());
  std::string why;
  VantrelWs* ws = (*api)->open(&o, appendTo, &why);
  if (ws == nullptr) {
    std::string via = options.proxy_url.empty() ? "" : " via " + MaskURL(options.proxy_url);
    return Fail(fmt::format("dial {}{}: {}", options.url, via, why));
  }
  // The constructor is private, which rules out make_shared. From here the Conn owns ws.
  return std::shared_ptr<Conn>(new Conn(*api, ws));
}

Conn::~Conn() { api_->free(ws_); }

ReadResult Conn::Read(std::chrono::milliseconds wait) {
  ReadResult r;
  int code = 0;
  int got = api_->read(ws_, static_cast<int>(wait.count()), appendTo, &r.data, &code, appendTo,
                       &r.error);
  r.close_code = code;
  switch (got) {
    case VANTREL_WS_MESSAGE:
      r.status = ReadStatus::kMessage;
      break;
    case VANTREL_WS_TIMEOUT:
      r.status = ReadStatus::kTimeout;
      break;
    case VANTREL_WS_INTERRUPTED:
      r.status = ReadStatus::kInterrupted;
      break;
    // Whatever else the module returns counts as the end of the connection, so a caller's loop
    // can't go on reading from it.
    default:
      r.status = ReadStatus::kClosed;
  }
  return r;
}

Status Conn::Write(std::string_view text) {
  std::string why;
  if (api_->write(ws_, text.data(), text.size(), appendTo, &why) == 0) {
    return Fail("websocket write: " + why);
  }
  return {};
}

void Conn::Close(int code, std::chrono::milliseconds wait) {
  api_->close(ws_, code, static_cast<int>(wait.count()));
}

void Conn::Interrupt() { api_->interrupt(ws_); }

}  // namespace vantrel::platform::wss
