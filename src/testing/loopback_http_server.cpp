/*
 * Runs one accepting thread and one blocking thread per connection, which reads requests in turn
 * and passes them to the handler until the handler returns false, reading fails or the server
 * stops. With TLS, a key and a certificate are made in memory before the socket listens. The lists
 * of descriptors and threads are shared under a mutex. Destruction depends on its order: stop
 * accepting, shut the sockets down to wake blocked threads, join them, and only then close the
 * descriptors.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantrel::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost,
// valid for a day.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  // Fills the certificate in and signs it last, because the signature covers the fields and
  // extensions set before it. Throws when the key, the certificate or the signature can't be made.
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("loopback server: can't make a key");
    // Versions count from zero here, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() & 0x7fffffff));
    // The start lies an hour back, so a client whose clock is slightly behind still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match the address they dialled against the alternative names, and CA:TRUE lets them
    // load this same certificate as their trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("loopback server: can't sign the certificate");
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into the BIO's own memory, so the text has to be copied before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// One connection's reads and writes, over TLS when ssl is set and on the bare socket otherwise. It
// owns ssl and frees it, but not the descriptor, which the server closes.
class Conn : public RawConn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() override {
    if (ssl_) SSL_free(ssl_);
  }

  bool Write(std::string_view bytes) override {
    // One call may take only part of the bytes, so the loop drops what was sent and goes on with
    // the rest. An empty view succeeds without touching the socket.
    while (!bytes.empty()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Some bytes into buf; false at the end or on an error.
  bool Fill(std::string& buf) {
    char tmp[16384];
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // The next request; false when the peer closed or sent nonsense.
  bool ReadRequest(std::string& buf, RawRequest& req) {
    // buf belongs to the connection and outlives the call: bytes read past one request stay in it
    // and begin the next.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each read, so the headers may pass 1 MiB by at most one 16 KiB
      // read before the request is refused.
      if (buf.size() > (1u << 20) || !Fill(buf)) return false;
    }
    std::string_view head(buf.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    req = RawRequest{};
    req.method = std::string(first.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a".
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // With no header lines the head is just the request line, and pos starts at its end so that
    // the loop is skipped.
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // A name that comes twice keeps its last value; a line without a colon is passed over.
        req.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
      }
      pos = next + 2;
    }
    // This drops the head and its four-byte blank line. The views above point into buf and must
    // not be used after it.
    buf.erase(0, end + 4);
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      // A missing length, or one that doesn't start with a number, counts as 0 and gives an empty
      // body.
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    }
    while (buf.size() < length) {
      if (!Fill(buf)) return false;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// State shared by the accepting thread, the connection threads and the owner. mu guards threads
// and fds; the counters and the stop flag are atomic, so they are read without it.
struct LoopbackHTTPServer::Impl {
  Handler handler;
  std::unique_ptr<Identity> identity;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> connections{0};
  std::atomic<size_t> requests{0};
  // Gives CertificatePEM something to return a reference to when there is no TLS.
  std::string empty;

  std::mutex mu;
  std::list<std::thread> threads;
  std::vector<int> fds;
  std::thread acceptor;

  void serve(int fd) {
    // A peer that left makes writes fail here rather than end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = nullptr;
    if (ssl_ctx) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    connections.fetch_add(1);
    // From here conn owns ssl and frees it when this function returns, which is after the
    // SSL_shutdown below.
    Conn conn(fd, ssl);
    std::string buf;
    RawRequest req;
    while (!stopping.load() && conn.ReadRequest(buf, req)) {
      requests.fetch_add(1);
      if (!handler(req, conn)) break;
    }
    if (ssl) SSL_shutdown(ssl);
    // The peer sees the end now, not when the server stops; the descriptor
    // itself is closed with the server.
    ::shutdown(fd, SHUT_RDWR);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 200 ms limit lets the loop notice the stop flag without a connection arriving to wake
      // it.
      if (::poll(&p, 1, 200) < 0) continue;
      if (stopping.load()) return;
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // The flag may have been set since the check above; a connection caught in between is closed
      // here and gets no thread.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, bool tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->identity = std::make_unique<Identity>();
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    // OpenSSL takes its own references to the certificate and key, and identity frees only its
    // own.
    if (!impl_->ssl_ctx || SSL_CTX_use_certificate(impl_->ssl_ctx, impl_->identity->cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ssl_ctx, impl_->identity->key) != 1) {
      throw std::runtime_error("loopback server: can't set up TLS");
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left 0, so the system picks a free one at bind and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback server: can't listen");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread uses the handler, the TLS context and the listening socket at
  // once.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  impl_->stopping.store(true);
  // Once the acceptor has ended, neither list can grow, so the loops below see each connection.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Shutting down wakes threads blocked in a read or write. A handler busy with something else
    // still has to return before its join does.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->threads) t.join();
  // Closing waits for the joins: a number closed earlier could be reused for another file while a
  // thread still held it.
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

int LoopbackHTTPServer::Port() const { return impl_->port; }

std::string LoopbackHTTPServer::URL() const {
  return std::string(impl_->ssl_ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& LoopbackHTTPServer::CertificatePEM() const {
  return impl_->identity ? impl_->identity->pem : impl_->empty;
}

size_t LoopbackHTTPServer::Connections() const { return impl_->connections.load(); }
size_t LoopbackHTTPServer::Requests() const { return impl_->requests.load(); }

std::string LoopbackHTTPServer::Reply(
    int status, std::string_view body, std::string_view content_type,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The reason phrase is left empty, but the space before it stays because the status line
  // requires it. A body of "{}" gets Content-Length 2.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " \r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace vantrel::testing
