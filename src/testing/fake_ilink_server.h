// A loopback stand-in for the WeChat iLink bot service (its seven endpoints)
// and for its media CDN, each on a free 127.0.0.1 port, scripted per test.
//
// Every request is checked against the protocol: path, method, the auth
// headers of a POST, iLink-App-ClientVersion on a status poll, base_info and
// the body keys of each endpoint. One that breaks it gets a 400 and is listed
// in Violations(), so a wrong request fails the test that made it.
//
// The CDN decrypts an upload with the key announced by getuploadurl for its
// file key, keeps the plaintext, and serves the ciphertext for download.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct ILinkReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited out before answering (a long poll that holds).
  std::chrono::milliseconds delay{0};
};

struct ILinkRequest {
  std::string method;
  std::string endpoint;  // "getupdates", "get_bot_qrcode", ..., "upload", "download"
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeILinkServer {
 public:
  FakeILinkServer();
  ~FakeILinkServer();
  FakeILinkServer(const FakeILinkServer&) = delete;
  FakeILinkServer& operator=(const FakeILinkServer&) = delete;

  // The service's base URL, "http://127.0.0.1:<port>".
  std::string URL() const;
  // The CDN's base URL, "http://127.0.0.1:<other port>/c2c".
  std::string CDNURL() const;

  // Queues the next reply of an endpoint ("upload"/"download" for the CDN).
  // Without one queued an endpoint answers as a quiet service would:
  // getupdates holds for a moment and returns no messages, get_bot_qrcode
  // hands out "qr-<n>" with "https://qr.example/<n>", get_qrcode_status says
  // "wait", getuploadurl returns "up-<filekey>", the rest {"ret":0}.
  void Push(const std::string& endpoint, ILinkReply reply);

  // Requests that passed the checks, in arrival order; "" for all.
  std::vector<ILinkRequest> Requests(const std::string& endpoint = "") const;
  // Waits until that many requests of the endpoint arrived.
  bool WaitForRequests(const std::string& endpoint, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<std::string> Violations() const;

  // The plaintext the CDN holds under a download parameter.
  std::optional<std::string> StoredPlaintext(const std::string& encrypted_param) const;
  // Puts a ciphertext up for download under a parameter.
  void PutCDNFile(const std::string& encrypted_param, std::string ciphertext);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
