// A skill market on a loopback port: search replies as set, and each slug's
// archive (real ZIP bytes made by the test) under /api/download.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_http_server.h"

namespace vantrel::testing {

class FakeSkillMarket {
 public:
  FakeSkillMarket();
  ~FakeSkillMarket();

  // The skills endpoint, ".../api/skills", with `query` appended when given.
  std::string SkillsURL(const std::string& query = "") const;

  void SetSearchReply(std::string json_body);
  // The slug's archive; a slug without one is answered 404.
  void SetArchive(const std::string& slug, std::string bytes);
  void RemoveArchive(const std::string& slug);
  // Every download waits this long before its reply (overlapping installs).
  void SetDownloadDelay(std::chrono::milliseconds delay);

  // Request targets in arrival order.
  std::vector<std::string> Targets() const;

 private:
  bool serve(const RawRequest& req, RawConn& conn);

  mutable std::mutex mu_;
  std::string search_reply_ = R"({"code":0,"message":"ok","data":{"total":0,"skills":[]}})";
  std::map<std::string, std::string> archives_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> targets_;
  std::unique_ptr<LoopbackHTTPServer> server_;
};

}  // namespace vantrel::testing
