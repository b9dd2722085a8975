/*
 * Serves a bot API and a media store from two HTTP servers that share one Impl. A request is first
 * checked; a bad one is listed as a violation and refused, a good one is recorded and then
 * answered with the next scripted reply of its endpoint, or a default if none is queued. Uploads
 * span both servers: getuploadurl leaves the AES key under its file key, the upload is decrypted
 * with it, and the returned parameter fetches the ciphertext again. State is guarded by mu, since
 * handlers and the test run on different threads.
 */
#include "testing/fake_ilink_server.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/loopback_http_server.h"

namespace vantrel::testing {

namespace {

using nlohmann::json;

// The -1 for anything else is what lets unescape tell a real escape from a stray percent sign.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "+" into a space and "%2F" into 2 * 16 + 15 = 47, a slash. An escape that is cut short or
// not hex, such as "%4" or "%zz", is copied as it stands.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" stays part of its value. "a=1&b" gives a =
// "1" and b = ""; only the first "=" of a pair separates, and a repeated key keeps its last value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    out[unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// X-WECHAT-UIN: standard Base64 of decimal digits.
bool validUIN(const std::string& v) {
  // Base64 comes in groups of four characters; another length can't be valid.
  if (v.empty() || v.size() % 4 != 0) return false;
  std::string out(v.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "MTI=" decodes to n = 3 with one "=", so the
  // text is the first 2 bytes, "12". Without the cut the trailing zero would fail the digit check
  // below.
  size_t pad = v.size() - v.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  if (out.empty()) return false;
  for (char c : out) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads two digits per byte, so a key of 32 hex digits becomes the 16 raw bytes that aesECB asks
// for. An odd last digit is dropped.
std::string fromHex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(hexDigit(s[i]) * 16 + hexDigit(s[i + 1])));
  }
  return out;
}

// Encrypts or decrypts whole blocks and leaves padding to the caller. Gives nullopt for a key that
// is not 16 bytes, for a length that is no multiple of 16, or when the cipher call fails; empty
// input gives empty output.
std::optional<std::string> aesECB(const std::string& in, const std::string& key, bool enc) {
  if (key.size() != 16 || in.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc ? 1 : 0);
  // With padding on, decryption would hold back the last block until a final call, which is not
  // made here. With it off, the output is exactly as long as the input.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::string out(in.size(), '\0');
  int n = 0;
  bool ok = in.empty() || EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                                           reinterpret_cast<const unsigned char*>(in.data()),
                                           static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// What a request to one endpoint must look like. The keys are only tested for presence; the few
// checks on values are in checkService.
struct Rule {
  const char* method;
  std::vector<const char*> body_keys;  // POSTs only
};

const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> r = {
      {"get_bot_qrcode", {"GET", {}}},
      {"get_qrcode_status", {"GET", {}}},
      {"getupdates", {"POST", {"get_updates_buf"}}},
      {"sendmessage", {"POST", {"msg"}}},
      {"getconfig", {"POST", {"ilink_user_id", "context_token"}}},
      {"sendtyping", {"POST", {"ilink_user_id", "typing_ticket", "status"}}},
      {"getuploadurl",
       {"POST",
        {"filekey", "media_type", "to_user_id", "rawsize", "rawfilemd5", "filesize",
         "no_need_thumb", "aeskey"}}},
  };
  return r;
}

// The name must be given in lower case, as the stored names are. A missing header and an empty one
// both read as "".
std::string header(const RawRequest& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// "" when the request keeps to the protocol, else what it broke.
std::string checkService(const RawRequest& r, const std::string& endpoint,
                         const std::map<std::string, std::string>& query) {
  auto it = rules().find(endpoint);
  if (it == rules().end()) return "unknown endpoint " + endpoint;
  const Rule& rule = it->second;
  if (r.method != rule.method) return endpoint + ": method " + r.method;
  // Compared as a std::string because two const char* would compare addresses. GET requests are
  // settled inside this branch, so none of the header and body checks below apply to them.
  if (rule.method == std::string("GET")) {
    if (r.headers.count("authorization")) return endpoint + ": GET carries Authorization";
    if (endpoint == "get_bot_qrcode") {
      auto q = query.find("bot_type");
      if (q == query.end() || q->second != "3") return endpoint + ": bot_type is not 3";
    } else {
      if (!query.count("qrcode") || query.at("qrcode").empty()) return endpoint + ": no qrcode";
      if (header(r, "ilink-app-clientversion") != "1") {
        return endpoint + ": iLink-App-ClientVersion is not 1";
      }
    }
    return "";
  }
  if (header(r, "content-type") != "application/json") return endpoint + ": Content-Type";
  if (header(r, "authorizationtype") != "ilink_bot_token") return endpoint + ": AuthorizationType";
  std::string auth = header(r, "authorization");
  // "Bearer " is 7 characters long, so a size of 7 means that the token is empty.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) return endpoint + ": Authorization";
  if (!validUIN(header(r, "x-wechat-uin"))) return endpoint + ": X-WECHAT-UIN";
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return endpoint + ": body is not a JSON object";
  // The whole object has to be equal, so an extra key in base_info is refused just like a wrong
  // version.
  if (body.value("base_info", json()) != json{{"channel_version", "2.0.0"}}) {
    return endpoint + ": base_info";
  }
  for (const char* key : rule.body_keys) {
    if (!body.contains(key)) return endpoint + ": body lacks " + key;
  }
  // serveService reads aeskey as a string, and value() throws on another JSON type, so the type is
  // settled here.
  if (endpoint == "getuploadurl" && !body["aeskey"].is_string()) return endpoint + ": aeskey";
  if (endpoint == "sendmessage" && !body["msg"].is_object()) return endpoint + ": msg";
  return "";
}

}  // namespace

// State and handlers of both servers. mu is not recursive: next() expects the caller to hold it,
// while refuse() and record() take it themselves and must be called without it.
struct FakeILinkServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::deque<ILinkReply>> queued;
  std::vector<ILinkRequest> requests;
  std::vector<std::string> violations;
  std::map<std::string, std::string> announced_keys;                 // filekey -> raw key
  std::map<std::string, std::pair<std::string, std::string>> files;  // param -> plain, cipher
  int qr_count = 0;
  std::unique_ptr<LoopbackHTTPServer> service;
  std::unique_ptr<LoopbackHTTPServer> cdn;

  // Takes the oldest scripted reply of the endpoint; each one serves a single request. nullopt
  // tells the caller to make up its default answer.
  std::optional<ILinkReply> next(const std::string& endpoint) {
    auto& q = queued[endpoint];
    if (q.empty()) return std::nullopt;
    ILinkReply r = std::move(q.front());
    q.pop_front();
    return r;
  }

  bool answer(RawConn& conn, const ILinkReply& r) {
    // Must run without mu held, or a long delay would block the other requests and the test's own
    // calls.
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    return conn.Write(LoopbackHTTPServer::Reply(r.status, r.body, "application/json", r.headers));
  }

  bool refuse(RawConn& conn, std::string why) {
    {
      std::lock_guard lock(mu);
      // Listed before the 400 goes out, so a client that has seen the refusal finds it in
      // Violations(). Refused requests never reach record().
      violations.push_back(why);
    }
    return conn.Write(LoopbackHTTPServer::Reply(400, why, "text/plain"));
  }

  void record(ILinkRequest req) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(req));
    cv.notify_all();
  }

  // Cuts at the first "?": "/c2c/upload?filekey=a" gives the path "/c2c/upload" and filekey = "a".
  // Without a "?" the query is left untouched.
  static void split(const std::string& target, std::string& path,
                    std::map<std::string, std::string>& query) {
    size_t qm = target.find('?');
    path = target.substr(0, qm);
    if (qm != std::string::npos) query = parseQuery(std::string_view(target).substr(qm + 1));
  }

  bool serveService(const RawRequest& r, RawConn& conn) {
    std::string path;
    std::map<std::string, std::string> query;
    split(r.target, path, query);
    const std::string prefix = "/ilink/bot/";
    if (path.rfind(prefix, 0) != 0) return refuse(conn, "unknown path " + path);
    std::string endpoint = path.substr(prefix.size());
    if (std::string why = checkService(r, endpoint, query); !why.empty()) {
      return refuse(conn, why);
    }
    // The body of a GET usually doesn't parse, which does no harm: fields are read only for
    // getuploadurl, whose body checkService has found to be an object.
    json body = json::parse(r.body, nullptr, false);
    std::optional<ILinkReply> scripted;
    ILinkReply reply;
    {
      std::lock_guard lock(mu);
      if (endpoint == "getuploadurl") {
        // Kept even when a scripted reply is queued, so a later upload under this file key can
        // still be decrypted.
        announced_keys[body.value("filekey", "")] = fromHex(body.value("aeskey", ""));
      }
      scripted = next(endpoint);
      if (!scripted && endpoint == "get_bot_qrcode") {
        // Only unscripted replies count, so the first default code is "qr-1" however many scripted
        // ones came before.
        int n = ++qr_count;
        reply.body = json{{"qrcode", "qr-" + std::to_string(n)},
                          {"qrcode_img_content", "https://qr.example/" + std::to_string(n)}}
                         .dump();
      }
    }
    // Recorded ahead of any delay, so a test can wait for a long poll to arrive while that poll is
    // still being held.
    record({r.method, endpoint, query, r.headers, r.body});
    if (scripted) return answer(conn, *scripted);
    if (endpoint == "getupdates") {
      // The short hold keeps a client that polls in a loop from spinning.
      reply.delay = std::chrono::milliseconds(20);
      reply.body = R"({"ret":0,"msgs":[],"get_updates_buf":""})";
    } else if (endpoint == "get_qrcode_status") {
      reply.delay = std::chrono::milliseconds(10);
      reply.body = R"({"status":"wait"})";
    } else if (endpoint == "getuploadurl") {
      // serveCDN compares against this same "up-" form, so the two must change together. File key
      // "f1" gives "up-f1" here and "dl-f1" after the upload.
      reply.body = json{{"ret", 0}, {"upload_param", "up-" + body.value("filekey", "")}}.dump();
    } else if (endpoint != "get_bot_qrcode") {
      // get_bot_qrcode is left out because its body was already filled in under the lock.
      reply.body = R"({"ret":0})";
    }
    return answer(conn, reply);
  }

  bool serveCDN(const RawRequest& r, RawConn& conn) {
    std::string path;
    std::map<std::string, std::string> query;
    split(r.target, path, query);
    // These short names are also the keys under which Push() queues replies for the CDN.
    std::string endpoint = path == "/c2c/upload"     ? "upload"
                           : path == "/c2c/download" ? "download"
                                                     : "";
    if (endpoint.empty()) return refuse(conn, "cdn: unknown path " + path);
    std::string param = query.count("encrypted_query_param") ? query["encrypted_query_param"] : "";
    if (param.empty()) return refuse(conn, "cdn: no encrypted_query_param");
    if (endpoint == "upload") {
      if (r.method != "POST") return refuse(conn, "cdn upload: method " + r.method);
      if (header(r, "content-type") != "application/octet-stream") {
        return refuse(conn, "cdn upload: Content-Type");
      }
      if (!query.count("filekey")) return refuse(conn, "cdn upload: no filekey");
    } else if (r.method != "GET") {
      return refuse(conn, "cdn download: method " + r.method);
    }
    // The bytes of an upload are left out of the record; files keeps them once they decrypt.
    record({r.method, endpoint, query, r.headers, endpoint == "upload" ? "" : r.body});
    std::optional<ILinkReply> scripted;
    ILinkReply reply;
    reply.headers = {};
    {
      std::lock_guard lock(mu);
      scripted = next(endpoint);
      if (!scripted && endpoint == "upload") {
        std::string filekey = query["filekey"];
        auto key = announced_keys.find(filekey);
        std::optional<std::string> plain;
        // The upload must name a file key announced earlier through getuploadurl and carry the
        // parameter handed out for it. Otherwise plain stays empty and the answer is the 400
        // below.
        if (key != announced_keys.end() && param == "up-" + filekey) {
          plain = aesECB(r.body, key->second, false);
        }
        // The last byte says how many padding bytes to cut, from 1 to 16. A 5-byte file fills a
        // 16-byte block with 11 bytes of value 11, and 16 - 11 leaves 5. The cut can't exceed the
        // size, as non-empty plaintext has at least one block. The casts keep bytes above 127 from
        // reading as negative.
        if (plain && !plain->empty() && static_cast<unsigned char>(plain->back()) >= 1 &&
            static_cast<unsigned char>(plain->back()) <= 16) {
          plain->resize(plain->size() - static_cast<unsigned char>(plain->back()));
          std::string id = "dl-" + filekey;
          // The plaintext is for StoredPlaintext(), the untouched ciphertext for downloads. The
          // client learns the id from the header set next.
          files[id] = {*plain, r.body};
          reply.headers = {{"x-encrypted-param", id}};
        } else {
          // This request was already recorded and does not count as a violation; the client sees
          // the failure only in the reply.
          reply.status = 400;
          reply.headers = {{"x-error-message", "cannot decrypt upload"}};
        }
      } else if (!scripted) {
        // Finds what an upload stored as well as what PutCDNFile() placed; an unknown parameter
        // gets 404.
        auto f = files.find(param);
        if (f == files.end()) {
          reply.status = 404;
        } else {
          reply.body = f->second.second;
        }
      }
    }
    if (scripted) return answer(conn, *scripted);
    // Applies to the default answers only, since scripted ones have already been sent as they were
    // queued.
    if (reply.status >= 400 && reply.body.empty()) reply.body = "refused";
    return conn.Write(LoopbackHTTPServer::Reply(reply.status, reply.body,
                                                "application/octet-stream", reply.headers));
  }
};

FakeILinkServer::FakeILinkServer() : impl_(std::make_unique<Impl>()) {
  // The handlers capture the plain pointer to the heap object, which exists before either server
  // starts and stays put, as the class can't be copied.
  Impl* impl = impl_.get();
  impl_->service = std::make_unique<LoopbackHTTPServer>(
      [impl](const RawRequest& r, RawConn& c) { return impl->serveService(r, c); });
  impl_->cdn = std::make_unique<LoopbackHTTPServer>(
      [impl](const RawRequest& r, RawConn& c) { return impl->serveCDN(r, c); });
}

FakeILinkServer::~FakeILinkServer() {
  // Stop the servers before the state their handlers use goes away.
  impl_->service.reset();
  impl_->cdn.reset();
}

std::string FakeILinkServer::URL() const { return impl_->service->URL(); }
// Clients append "/upload" or "/download" to this, which gives the two paths serveCDN accepts.
std::string FakeILinkServer::CDNURL() const { return impl_->cdn->URL() + "/c2c"; }

// Replies queue up per endpoint: after two pushes for "getupdates" the next two polls get them in
// order, and the third gets the default again.
void FakeILinkServer::Push(const std::string& endpoint, ILinkReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[endpoint].push_back(std::move(reply));
}

std::vector<ILinkRequest> FakeILinkServer::Requests(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ILinkRequest> out;
  for (const auto& r : impl_->requests) {
    if (endpoint.empty() || r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

// Counts all requests of the endpoint since construction, not just new ones, so n is a running
// total and the call returns at once if it is already reached. False means the timeout passed
// first. Unlike in Requests(), an empty endpoint does not stand for all.
bool FakeILinkServer::WaitForRequests(const std::string& endpoint, size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : impl_->requests) count += r.endpoint == endpoint;
    return count >= n;
  });
}

std::vector<std::string> FakeILinkServer::Violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

// nullopt means nothing is stored under the parameter. A file placed by PutCDNFile() gives an
// empty string instead, because only its ciphertext is known.
std::optional<std::string> FakeILinkServer::StoredPlaintext(const std::string& param) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->files.find(param);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second.first;
}

// Replaces whatever the parameter held, including the plaintext of an earlier upload.
void FakeILinkServer::PutCDNFile(const std::string& param, std::string ciphertext) {
  std::lock_guard lock(impl_->mu);
  impl_->files[param] = {"", std::move(ciphertext)};
}

}  // namespace vantrel::testing
