/*
 * Finds a newer release in an XML feed, downloads it, verifies its Ed25519 signature, swaps it in
 * for the program file and restarts. Check fetches the feed and hands it to PickRelease, which
 * chooses by platform, version and the skipped set; Install takes the chosen release from download
 * to restart, and CheckAndInstall chains the two. Nothing reaches the disk until length and
 * signature have matched. Two locks are independent: mu_ guards the skipped versions, install_mu_
 * admits one installation at a time.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "common/env.h"
#include "platform/dl/openssl.h"
#include "platform/http/client.h"
#include "platform/os/os.h"

extern char** environ;

namespace vantrel::platform::updater {

namespace {

// No release of this program comes near it; a bigger body is refused.
constexpr int64_t kMaxReleaseBytes = int64_t{512} << 20;

// Decodes base64 after dropping spaces, tabs and line breaks, so wrapped text is accepted. Empty
// text, or a length that is no multiple of four, gives nullopt.
std::optional<std::string> decodeBase64(const std::string& in) {
  std::string s;
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') s.push_back(c);
  }
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off again: "TQ=="
  // decodes to 3 bytes, less 2 for padding, leaving 1.
  size_t pad = 0;
  if (s.back() == '=') pad++;
  if (s.size() >= 2 && s[s.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Accepts either a PEM public key or the bare base64 of the 32 key bytes, told apart by the PEM
// header. Both ways end in an Ed25519 key or an error.
Result<PKey> loadKey(const std::string& text) {
  if (text.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return Fail("public key: out of memory");
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k) return Fail("public key: not a PEM public key");
    // Ownership passes to PKey before the type check, so a key of another type is freed on the
    // error return.
    PKey key(k);
    if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) return Fail("public key: not an Ed25519 key");
    return key;
  }
  auto raw = decodeBase64(text);
  if (!raw || raw->size() != 32) return Fail("public key: not the base64 of 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!k) return Fail("public key: not an Ed25519 key");
  return PKey(k);
}

// Splits a version into its numbers and puts the pre-release text in pre: "v1.4.0-rc1" gives {1,
// 4, 0} and "rc1". Text after a plus sign that comes first is dropped, so "1.4.0+7" has no
// pre-release.
std::vector<long> versionParts(std::string v, std::string& pre) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  pre.clear();
  if (auto dash = v.find_first_of("-+"); dash != std::string::npos) {
    if (v[dash] == '-') pre = v.substr(dash + 1);
    v.resize(dash);
  }
  std::vector<long> parts;
  std::stringstream ss(v);
  std::string part;
  while (std::getline(ss, part, '.')) {
    try {
      parts.push_back(part.empty() ? 0 : std::stol(part));
    } catch (const std::exception&) {
      // A part that is no number, or is too large for long, counts as 0 instead of failing the
      // whole comparison.
      parts.push_back(0);
    }
  }
  return parts;
}

// The attribute named name, with or without a namespace prefix.
std::string attr(const pugi::xml_node& n, std::string_view name) {
  for (auto a : n.attributes()) {
    std::string_view an = a.name();
    if (auto colon = an.rfind(':'); colon != std::string_view::npos) an = an.substr(colon + 1);
    if (an == name) return a.value();
  }
  return "";
}

std::string childText(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children()) {
    std::string_view cn = c.name();
    if (auto colon = cn.rfind(':'); colon != std::string_view::npos) cn = cn.substr(colon + 1);
    if (cn == name) return c.text().get();
  }
  return "";
}

// Reads errno at the moment of the call, so it has to run before another library call can change
// it.
std::string errnoText() { return std::strerror(errno); }

// Replaces the process image with program, keeping this process's arguments after argv[0] and its
// environment. A successful execve does not return, so reaching the end means failure.
Status execInPlace(const std::string& program) {
  ASSIGN_OR_RETURN(std::vector<std::string> args, env::OwnArguments());
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  ::execve(prog.c_str(), argv.data(), environ);
  return Fail(fmt::format("start {}: {}", program, errnoText()));
}

}  // namespace

// Returns -1, 0 or 1. Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as
// 0, so 1.2 equals 1.2.0. Only when the numbers tie does the pre-release text decide.
int CompareVersions(const std::string& a, const std::string& b) {
  std::string pa, pb;
  auto va = versionParts(a, pa), vb = versionParts(b, pb);
  size_t n = std::max(va.size(), vb.size());
  for (size_t i = 0; i < n; ++i) {
    long x = i < va.size() ? va[i] : 0, y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa == pb) return 0;
  if (pa.empty()) return 1;  // a release is newer than its pre-releases
  if (pb.empty()) return -1;
  return pa < pb ? -1 : 1;
}

// Picks the highest version above current among the enclosures for this platform. No match is an
// empty optional, not an error; only a feed that does not parse fails.
Result<std::optional<Release>> PickRelease(const std::string& feed_xml, const std::string& current,
                                           const std::string& os, const std::string& arch,
                                           const std::set<std::string>& skipped) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(feed_xml.data(), feed_xml.size());
  if (!parsed) return Fail(fmt::format("parse update feed: {}", parsed.description()));
  std::optional<Release> best;
  for (auto item : doc.select_nodes("//item")) {
    pugi::xml_node it = item.node();
    for (auto enc : it.children()) {
      std::string_view en = enc.name();
      if (auto colon = en.rfind(':'); colon != std::string_view::npos) en = en.substr(colon + 1);
      if (en != "enclosure") continue;
      std::string eos = attr(enc, "os"), earch = attr(enc, "arch");
      // The os must match exactly, while an enclosure without an arch fits every architecture.
      if (eos != os || (!earch.empty() && earch != arch)) continue;
      Release r;
      r.version = attr(enc, "version");
      if (r.version.empty()) r.version = childText(it, "version");
      if (r.version.empty()) r.version = childText(it, "title");
      r.url = attr(enc, "url");
      r.signature = attr(enc, "signature");
      if (r.signature.empty()) r.signature = attr(enc, "edSignature");
      r.notes = childText(it, "releaseNotes");
      if (r.notes.empty()) r.notes = childText(it, "description");
      std::string len = attr(enc, "length");
      try {
        // A missing or unreadable length becomes -1, which makes Install skip its size comparison.
        r.length = len.empty() ? -1 : std::stoll(len);
      } catch (const std::exception&) {
        r.length = -1;
      }
      if (r.version.empty() || r.url.empty()) continue;
      // Skipping matches the exact version string, whereas the comparison treats "v1.2" and "1.2"
      // as equal.
      if (CompareVersions(r.version, current) <= 0 || skipped.count(r.version)) continue;
      // The strict comparison keeps the first enclosure in feed order when two have equal
      // versions.
      if (!best || CompareVersions(r.version, best->version) > 0) best = r;
    }
  }
  return best;
}

Status VerifySignature(const std::string& public_key, const std::string& data,
                       const std::string& signature_base64) {
  ASSIGN_OR_RETURN(PKey key, loadKey(public_key));
  auto sig = decodeBase64(signature_base64);
  if (!sig || sig->size() != 64) return Fail("signature: not the base64 of 64 bytes");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Fail("signature: out of memory");
  // Ed25519 does its own hashing, so no digest is named and the data is verified in one call.
  // OpenSSL can return negative values for errors, hence the test for exactly 1.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return Fail("signature does not match the release");
  return Ok();
}

Result<std::unique_ptr<Updater>> Updater::New(Settings settings) {
  if (settings.public_key.empty()) return Fail("no public key for release signatures is set");
  // The key is parsed here only to report a bad one at construction; VerifySignature loads it
  // again for each release.
  if (auto key = loadKey(settings.public_key); !key) return tl::unexpected(key.error());
  if (auto st = http::CheckURL(settings.feed_url); !st) {
    return FailWrap("update feed address", st.error());
  }
  if (settings.os.empty()) settings.os = os::HostOS();
  if (settings.arch.empty()) settings.arch = os::HostArch();
  if (settings.program_path.empty()) {
    auto exe = os::ExecutablePath();
    if (!exe) return Fail("the running program's path is unknown");
    settings.program_path = *exe;
  }
  return std::unique_ptr<Updater>(new Updater(std::move(settings)));
}

Result<std::optional<Release>> Updater::Check(const Context& ctx) {
  http::ClientOptions o;
  o.timeout = settings_.request_timeout;
  o.max_reply_bytes = size_t{8} << 20;
  http::Client client(o);
  http::Request req;
  req.url = settings_.feed_url;
  auto reply = client.Do(ctx, req);
  if (!reply) return FailWrap("fetch update feed", reply.error());
  if (reply->status_code != 200) {
    return Fail(fmt::format("fetch update feed: status {}", reply->status_code));
  }
  std::set<std::string> skipped;
  {
    // The set is copied so that the lock is not held while the feed is parsed. Taking it after the
    // fetch lets a version skipped during the download count.
    std::lock_guard lock(mu_);
    skipped = skipped_;
  }
  return PickRelease(reply->body, settings_.current_version, settings_.os, settings_.arch, skipped);
}

Status Updater::Install(const Context& ctx, const Release& release) {
  // Does not wait: a second caller gets an error at once. The lock is held until Install returns,
  // restart callback included.
  std::unique_lock busy(install_mu_, std::try_to_lock);
  if (!busy) return Fail("an installation is already running");
  // Rejects an oversized announcement before any download; max_reply_bytes limits the body when
  // the feed gave no length.
  if (release.length > kMaxReleaseBytes) return Fail("the release is too large");
  http::ClientOptions o;
  o.timeout = settings_.download_timeout;
  o.max_reply_bytes = static_cast<size_t>(kMaxReleaseBytes);
  http::Client client(o);
  http::Request req;
  req.url = release.url;
  auto reply = client.Do(ctx, req);
  if (!reply) return FailWrap("download release", reply.error());
  if (reply->status_code != 200) {
    return Fail(fmt::format("download release: status {}", reply->status_code));
  }
  if (release.length >= 0 && static_cast<int64_t>(reply->body.size()) != release.length) {
    return Fail(fmt::format("download release: {} bytes, the feed announced {}", reply->body.size(),
                            release.length));
  }
  if (auto st = VerifySignature(settings_.public_key, reply->body, release.signature); !st) {
    return FailWrap("verify release", st.error());
  }

  // Beside the program, so the rename stays on one file system.
  std::string target = settings_.program_path;
  std::string tmpl = target + ".update-XXXXXX";
  // mkstemp writes the generated name into tmpl, which the later rename, unlink and messages rely
  // on.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(fmt::format("create {}: {}", tmpl, errnoText()));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const std::string& body = reply->body;
  size_t off = 0;
  bool ok = true;
  while (off < body.size()) {
    // write may take only part of the data, so off advances by what was accepted, and an
    // interrupted call is retried from the same place.
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  struct stat st {};
  // mkstemp creates the file with owner read and write only. Without copying the old program's
  // mode, or 0755 if it cannot be read, the new one would not be executable.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // The data is flushed before the rename, so the program's name is not moved to contents that are
  // still unwritten.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // close and unlink can overwrite errno, so it is saved before them for the message.
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("write {}: {}", tmpl, std::strerror(saved)));
  }
  // rename swaps the name in one step: the path leads to the old program or the complete new one,
  // never to a partial file.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    saved = errno;
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("replace {}: {}", target, std::strerror(saved)));
  }
  // The new program is already in place here, so a failed restart returns an error without
  // bringing the old file back.
  if (settings_.before_restart) settings_.before_restart();
  if (settings_.restart) return settings_.restart(target);
  return execInPlace(target);
}

Status Updater::CheckAndInstall(const Context& ctx) {
  ASSIGN_OR_RETURN(std::optional<Release> release, Check(ctx));
  // Having nothing newer to install counts as success.
  if (!release) return Ok();
  return Install(ctx, *release);
}

void Updater::SkipVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  skipped_.insert(version);
}

}  // namespace vantrel::platform::updater
