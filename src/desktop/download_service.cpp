/*
 * Saves a download or a text from the page to a place the user picks, and describes the outcome in
 * a SaveResult, failures included. Both ways reduce the suggested name to its last element, ask
 * through the shell's save dialog, create the parent folder, fill a temporary file beside the
 * target and rename it into place. A download also sends progress and completion events to the
 * page. The application has to be set first: without it a save ends at the dialog step with a
 * failure.
 */
#include "desktop/download_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "common/fs.h"
#include "platform/http/client.h"

namespace vantrel::desktop {

namespace wv = platform::webview;

namespace {

// Ten minutes, given to the HTTP client as its timeout.
constexpr auto kDownloadDeadline = std::chrono::seconds(600);
// The least time between two progress events, so a fast transfer doesn't send one for each 64 KiB
// read.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

SaveResult failure(std::string message) { return {false, std::move(message), ""}; }

std::string lower(std::string s) {
  // The unsigned parameter matters: tolower is undefined for negative values, which bytes of UTF-8
  // text can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there, so "%41" becomes "A" while "100%" and "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The path of a URL, percent-decoded; "" when it has none.
std::string urlPath(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string::npos) return "";
  size_t end = url.find_first_of("?#", start);
  return percentDecode(url.substr(start, end == std::string::npos ? end : end - start));
}

// The chosen path through the save dialog: the path, or the failure to report.
std::variant<std::string, SaveResult> choosePath(wv::App* app, const std::string& suggested) {
  if (!app) return failure("保存对话框失败: no application");
  wv::SaveDialogOptions o;
  o.suggested_name = suggested;
  o.can_create_directories = true;
  auto chosen = app->SaveFileDialog(o);
  if (!chosen) {
    // The dialog reports a cancel as an error, told apart only by its text. It becomes the fixed
    // message "cancelled", as does an empty path below.
    if (lower(chosen.error().Message()).find("cancelled") != std::string::npos) {
      return failure("cancelled");
    }
    return failure("保存对话框失败: " + chosen.error().Message());
  }
  if (chosen->empty()) return failure("cancelled");
  return *chosen;
}

// A temporary file beside the target, so the rename stays on one file system
// and an existing file is replaced only by a complete one.
struct TempFile {
  std::string path;
  int fd = -1;
  // Covers each early return: a path still set means the file was not renamed, so it is removed.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Status Open(const std::string& target, mode_t mode) {
    auto p = std::filesystem::path(target);
    // "/d/a.csv" gives "/d/.a.csv.part-XXXXXX"; mkostemp replaces the six X in place.
    path = (p.parent_path() / ("." + p.filename().string() + ".part-XXXXXX")).string();
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      // No file was made, so the destructor must have nothing to unlink.
      path.clear();
      return Fail(std::strerror(errno));
    }
    // mkostemp creates the file with mode 0600. The umask, readable only by setting it, is applied
    // by hand to get the usual mode: 0666 under 022 becomes 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, mode & ~mask);
    return Ok();
  }
  Status Write(const char* data, size_t n) {
    // write may take only part of the data or be interrupted by a signal, so it is repeated until
    // nothing is left.
    while (n > 0) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(std::strerror(errno));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }
  Status Commit(const std::string& target) {
    // The data goes to disk before the rename, so that after a crash the target's name doesn't
    // stand for an unwritten file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      fd = -1;
      return Fail(std::strerror(errno));
    }
    // Closed already: the destructor must not close this number again, as it may belong to another
    // file by then.
    fd = -1;
    if (::rename(path.c_str(), target.c_str()) != 0) return Fail(std::strerror(errno));
    // The file now lives under the target's name, and the destructor has nothing to remove. After
    // a failed rename the path stays set and the temporary file goes.
    path.clear();
    return Ok();
  }
};

Status makeParent(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no folder to create.
  if (parent.empty()) return Ok();
  return fs::MkdirAll(parent.string(), 0755);
}

// Anything but a JSON array gives an empty list. An element that is no string becomes "", so the
// others keep their positions: [1,"a"] gives "" and "a".
std::vector<std::string> stringArgs(const std::string& args_json) {
  std::vector<std::string> out;
  try {
    auto j = nlohmann::json::parse(args_json);
    if (!j.is_array()) return out;
    for (const auto& v : j) out.push_back(v.is_string() ? v.get<std::string>() : "");
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

std::string SaveResultJSON(const SaveResult& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  j["message"] = r.message;
  if (!r.path.empty()) j["path"] = r.path;
  return j.dump();
}

std::string LastPathElement(const std::string& name) {
  auto cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return "";
  return last;
}

std::string DispositionFilename(const std::string& header) {
  // type *( ";" name "=" (token | quoted-string) )
  size_t i = header.find(';');
  std::string type = header.substr(0, i);
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  if (trim(type).empty()) return "";
  std::string filename;
  while (i != std::string::npos) {
    size_t start = i + 1;
    size_t eq = header.find('=', start);
    // Blanks after a last ';' are fine and keep the name found so far; other text without '='
    // voids the header.
    if (eq == std::string::npos) return trim(header.substr(start)).empty() ? filename : "";
    std::string name = lower(trim(header.substr(start, eq - start)));
    size_t v = eq + 1;
    while (v < header.size() && (header[v] == ' ' || header[v] == '\t')) ++v;
    std::string value;
    // A quoted value is read up to its closing quote, so a ';' inside it does not split it:
    // filename="a;b.txt" stays whole.
    if (v < header.size() && header[v] == '"') {
      size_t k = v + 1;
      bool closed = false;
      for (; k < header.size(); ++k) {
        if (header[k] == '\\' && k + 1 < header.size()) {
          value.push_back(header[++k]);
        } else if (header[k] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(header[k]);
        }
      }
      if (!closed) return "";
      i = header.find(';', k + 1);
      // Only blanks may stand between the closing quote and the next ';'.
      if (trim(header.substr(k + 1, i == std::string::npos ? i : i - k - 1)) != "") return "";
    } else {
      i = header.find(';', v);
      value = trim(header.substr(v, i == std::string::npos ? i : i - v));
      if (value.empty()) return "";
    }
    // The last of several filename parameters wins; "filename*" is a different name and is passed
    // over.
    if (name == "filename") filename = value;
  }
  return filename;
}

SaveResult DownloadService::DownloadFile(const std::string& url, const std::string& file_name) {
  if (url.empty()) return failure("下载链接不能为空");
  if (auto st = platform::http::CheckURL(url); !st) {
    return failure("创建请求失败: " + st.error().Message());
  }
  platform::http::ClientOptions co;
  co.timeout = kDownloadDeadline;
  platform::http::Client client(co);
  platform::http::Request req;
  req.url = url;
  // The body is read only further down, after the headers have supplied a name and the user a
  // place.
  auto resp = client.Send(Context::Background(), req);
  if (!resp) return failure("网络请求失败: " + resp.error().Message());
  if (resp->StatusCode() != 200) {
    resp->Close();
    return failure(fmt::format("服务器返回错误: {}", resp->StatusCode()));
  }

  std::string name = file_name;
  std::string disposition = resp->Header().Get("Content-Disposition");
  // With this header present the URL is not consulted: if it holds no usable name, the page's name
  // stays.
  if (!disposition.empty()) {
    if (std::string f = DispositionFilename(disposition); !f.empty()) name = f;
  } else {
    std::string path = urlPath(resp->URL());
    // The path is cut after decoding, so an encoded slash separates too: "/f/a%2Fb.txt" gives
    // "b.txt".
    std::string last = path.empty() ? "" : path.substr(path.find_last_of('/') + 1);
    if (!last.empty() && last != "." && last != "/") name = last;
  }
  // Applies to the server's name as well: "../../evil.sh" becomes "evil.sh".
  name = LastPathElement(name);

  auto chosen = choosePath(app_, name);
  if (auto* f = std::get_if<SaveResult>(&chosen)) {
    resp->Close();
    return *f;
  }
  std::string target = std::get<std::string>(chosen);
  if (auto st = makeParent(target); !st) return failure("创建目录失败: " + st.error().Message());
  TempFile tmp;
  if (auto st = tmp.Open(target, 0666); !st) {
    return failure("创建文件失败: " + st.error().Message());
  }

  // -1 tells the page that the length is unknown, also when the header is not a number.
  int64_t total = -1;
  if (std::string len = resp->Header().Get("Content-Length"); !len.empty()) {
    try {
      total = std::stoll(len);
    } catch (const std::exception&) {
      total = -1;
    }
  }
  wv::App* app = app_;
  int64_t written = 0;
  // Empty until the first event, so the first read always reports, even for an empty body.
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = resp->Read(buf.data(), buf.size());
    if (!n) return failure("写入文件失败: " + n.error().Message());
    written += static_cast<int64_t>(*n);
    auto now = std::chrono::steady_clock::now();
    if (app && (!last_emit || now - *last_emit >= kProgressEvery)) {
      nlohmann::ordered_json ev = {{"filename", name}, {"written", written}, {"total", total}};
      app->Emit("download:progress", ev.dump());
      last_emit = now;
    }
    // Zero bytes mark the end of the body.
    if (*n == 0) break;
    if (auto st = tmp.Write(buf.data(), *n); !st) {
      return failure("写入文件失败: " + st.error().Message());
    }
  }
  if (auto st = tmp.Commit(target); !st) return failure("写入文件失败: " + st.error().Message());
  // Sent after the rename, so the file is in place when the page hears of it. "filename" is the
  // suggested name; the user's choice shows in "path".
  if (app) {
    nlohmann::ordered_json ev = {{"filename", name}, {"path", target}};
    app->Emit("download:complete", ev.dump());
  }
  return {true, "下载成功", target};
}

SaveResult DownloadService::SaveStringToFile(const std::string& content,
                                             const std::string& file_name) {
  if (content.empty()) return failure("文件内容不能为空");
  auto chosen = choosePath(app_, LastPathElement(file_name));
  if (auto* f = std::get_if<SaveResult>(&chosen)) return *f;
  std::string target = std::get<std::string>(chosen);
  if (auto st = makeParent(target); !st) return failure("创建目录失败: " + st.error().Message());
  TempFile tmp;
  Status st = tmp.Open(target, 0644);
  // Each step runs only if the one before it succeeded, and st keeps the first failure.
  if (st) st = tmp.Write(content.data(), content.size());
  if (st) st = tmp.Commit(target);
  if (!st) return failure("写入文件失败: " + st.error().Message());
  return {true, "保存成功", target};
}

// The handlers capture this, so the service must outlive whatever calls them. SetApp has a name
// but no handler.
std::vector<wv::Binding> DownloadService::Bindings() {
  auto name = [](const char* m) { return wv::BindingName("DownloadService", m); };
  return {
      {name("DownloadFile"),
       [this](const std::string& args) -> Result<std::string> {
         auto a = stringArgs(args);
         // Pads missing arguments with "" and drops extra ones, so both indexes exist; a call
         // without arguments ends in the empty-link message.
         a.resize(2);
         return SaveResultJSON(DownloadFile(a[0], a[1]));
       }},
      {name("SaveStringToFile"),
       [this](const std::string& args) -> Result<std::string> {
         auto a = stringArgs(args);
         a.resize(2);
         return SaveResultJSON(SaveStringToFile(a[0], a[1]));
       }},
      {name("SetApp"), nullptr},
  };
}

}  // namespace vantrel::desktop
