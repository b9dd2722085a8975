/*
 * Answers requests from replies the test has stored and records each request's target. The setters
 * and the server's connection threads share that state under one mutex, so a test may change
 * replies while clients are connected. The request handler builds its whole reply under the lock,
 * then sleeps and writes without it, so a delayed download holds up neither other connections nor
 * the setters.
 */
#include "testing/fake_skill_market.h"

#include <thread>

namespace vantrel::testing {

namespace {

// The value of key in the query of target, undecoded ("" when absent).
std::string marketQueryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    // The "=" is part of the match, so "slugs=x" is not taken for "slug". In "a=1&slug=pdf" the
    // second turn starts at 4 and returns "pdf".
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    start = amp + 1;
  }
  return {};
}

}  // namespace

FakeSkillMarket::FakeSkillMarket()
    : server_(std::make_unique<LoopbackHTTPServer>(
          [this](const RawRequest& req, RawConn& conn) { return serve(req, conn); })) {}

// Resetting the server joins its connection threads while the mutex and the stored replies they
// use still exist.
FakeSkillMarket::~FakeSkillMarket() { server_.reset(); }

std::string FakeSkillMarket::SkillsURL(const std::string& query) const {
  return server_->URL() + "/api/skills" + (query.empty() ? "" : "?" + query);
}

void FakeSkillMarket::SetSearchReply(std::string json_body) {
  std::lock_guard g(mu_);
  search_reply_ = std::move(json_body);
}

void FakeSkillMarket::SetArchive(const std::string& slug, std::string bytes) {
  std::lock_guard g(mu_);
  archives_[slug] = std::move(bytes);
}

void FakeSkillMarket::RemoveArchive(const std::string& slug) {
  std::lock_guard g(mu_);
  archives_.erase(slug);
}

void FakeSkillMarket::SetDownloadDelay(std::chrono::milliseconds delay) {
  std::lock_guard g(mu_);
  delay_ = delay;
}

std::vector<std::string> FakeSkillMarket::Targets() const {
  std::lock_guard g(mu_);
  return targets_;
}

bool FakeSkillMarket::serve(const RawRequest& req, RawConn& conn) {
  std::string reply;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard g(mu_);
    targets_.push_back(req.target);
    if (req.target.rfind("/api/skills", 0) == 0) {
      reply = LoopbackHTTPServer::Reply(200, search_reply_);
    } else if (req.target.rfind("/api/download?", 0) == 0) {
      auto it = archives_.find(marketQueryValue(req.target, "slug"));
      reply = it == archives_.end() ? LoopbackHTTPServer::Reply(404, R"({"error":"not found"})")
                                    : LoopbackHTTPServer::Reply(200, it->second, "application/zip");
      // Read under the lock, so a later SetDownloadDelay leaves this request alone. An unknown
      // slug's 404 waits as well.
      delay = delay_;
    } else {
      reply = LoopbackHTTPServer::Reply(404, "");
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return conn.Write(reply);
}

}  // namespace vantrel::testing
