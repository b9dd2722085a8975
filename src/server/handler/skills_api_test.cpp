// The /skills routes against a loopback market, over the route table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrap/console/console.h"
#include "server/handler/route_call.h"
#include "server/handler/setup.h"
#include "server/handler/skills_api.h"
#include "testing/app_dir.h"
#include "testing/fake_skill_market.h"
#include "testing/zip_maker.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;

// Sends requests through the route table of a fresh engine, with a temporary app directory and a
// loopback market, so the tests share no installed skills.
class SkillRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::console::SetQuiet(true);
    // A failure here ends SetUp; GoogleTest then skips the test body but still runs TearDown.
    ASSERT_TRUE(app_.Open("skillroutes"));
    ::setenv("VANTREL_SKILL_MARKET_URL", market_.SkillsURL().c_str(), 1);
    RegisterSkillRoutes(e_);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_SKILL_MARKET_URL");
    app_.Close();
  }
  // The HTTP status is read from "_status" in the returned JSON, next to the reply's own fields.
  json call(std::string method, std::string target, std::string body = "") {
    return RouteCall(e_, std::move(method), std::move(target), std::move(body));
  }
  testing::TempAppDir app_;
  testing::FakeSkillMarket market_;
  engine::Engine e_;
};

// A fallback has to show both in the reply and in the request the market got. 50 is the largest
// size kept; 51, 0 and "1x" all become 20.
TEST_F(SkillRoutes, SearchPageAndSizeRules) {
  market_.SetSearchReply(R"({"code":0,"data":{"total":1,"skills":[{"slug":"s","name":"n"}]}})");
  struct {
    std::string query;
    int page, size;
    std::string sent;  // the market request's query after the keyword
  } cases[] = {
      {"q=go&page=3&size=50", 3, 50, "order=desc&page=3&pageSize=50&sortBy=downloads"},
      {"q=go&page=0&size=51", 1, 20, "order=desc&page=1&pageSize=20&sortBy=downloads"},
      {"q=go&page=two&size=0&sort=stars&order=asc", 1, 20,
       "order=asc&page=1&pageSize=20&sortBy=stars"},
      {"q=go&page=-1&size=1x", 1, 20, "order=desc&page=1&pageSize=20&sortBy=downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = call("GET", "/api/vantrel/skills/search?" + c.query);
    ASSERT_EQ(got["_status"], 200) << got.dump();
    EXPECT_EQ(got["data"]["page"], c.page);
    EXPECT_EQ(got["data"]["size"], c.size);
    EXPECT_EQ(got["data"]["total"], 1);
    EXPECT_EQ(got["data"]["skills"][0]["slug"], "s");
    // The whole target is compared, so this also pins the parameter order and the defaults
    // downloads and desc.
    EXPECT_EQ(market_.Targets().back(), "/api/skills?keyword=go&" + c.sent);
  }
  auto no_keyword = call("GET", "/api/vantrel/skills/search?page=1");
  EXPECT_EQ(no_keyword["_status"], 400);
  EXPECT_EQ(no_keyword["message"], "keyword is required");
  // A non-zero code in the market's answer counts as a failed search, and its message ends up in
  // the error text.
  market_.SetSearchReply(R"({"code":1,"message":"x"})");
  auto failed = call("GET", "/api/vantrel/skills/search?q=go");
  EXPECT_EQ(failed["_status"], 500);
  EXPECT_EQ(failed["message"], "API error: x");
}

// Walks one skill through its life in one directory, so the order matters: the refused paths need
// demo still installed, and the last count needs it removed.
TEST_F(SkillRoutes, InstallListFilesAndRemove) {
  stdfs::path zip = stdfs::path(app_.Path()) / "demo.zip";
  // The front matter and the text after it are what the listing must show later as name, version
  // and description.
  ASSERT_TRUE(testing::MakeZip(
      zip, {.entries = {{"SKILL.md", "---\nname: Demo\nmetadata:\n  version: 2.1\n---\nDoes it.\n"},
                        {"ref/a.txt", "a"}}}));
  // Binary mode keeps the archive's bytes unchanged on platforms that translate line ends.
  std::ifstream in(zip, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  market_.SetArchive("demo", bytes.str());

  EXPECT_EQ(call("GET", "/api/vantrel/skills")["data"],
            (json{{"skills", json::array()}, {"total", 0}}));
  // No body, no slug, an empty slug and a number all get the same refusal, as the handler takes
  // only non-empty text.
  for (std::string body : {"", "{}", R"({"slug":""})", R"({"slug":7})"}) {
    auto bad = call("POST", "/api/vantrel/skills/install", body);
    EXPECT_EQ(bad["_status"], 400) << body;
    EXPECT_EQ(bad["message"], "slug is required") << body;
  }
  // The market's 404 appears only in the message; the route itself answers 500.
  auto unknown = call("POST", "/api/vantrel/skills/install", R"({"slug":"nope"})");
  EXPECT_EQ(unknown["_status"], 500);
  EXPECT_EQ(unknown["message"], "server returned 404");

  auto installed = call("POST", "/api/vantrel/skills/install", R"({"slug":"demo"})");
  ASSERT_EQ(installed["_status"], 200) << installed.dump();
  EXPECT_EQ(installed["data"], (json{{"slug", "demo"}, {"message", "skill installed"}}));

  auto list = call("GET", "/api/vantrel/skills")["data"];
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(
      list["skills"][0],
      (json{{"slug", "demo"}, {"name", "Demo"}, {"version", "2.1"}, {"description", "Does it."}}));
  auto files = call("GET", "/api/vantrel/skills/demo/files")["data"];
  // The two entries are SKILL.md and the ref folder; a.txt is listed only when path=ref is asked
  // for.
  EXPECT_EQ(files["files"].size(), 2u);
  auto sub = call("GET", "/api/vantrel/skills/demo/files?path=ref")["data"]["files"];
  ASSERT_EQ(sub.size(), 1u);
  // The path is relative to the skill's root, not to the folder listed.
  EXPECT_EQ(sub[0]["path"], "ref/a.txt");
  auto file = call("GET", "/api/vantrel/skills/demo/file?path=SKILL.md")["data"];
  EXPECT_EQ(file["path"], "SKILL.md");
  EXPECT_TRUE(file["content"].get<std::string>().find("version: 2.1") != std::string::npos);

  // Paths that climb out must be refused whether plain, percent-encoded or written with a
  // backslash. The status depends on the route, not on the error: "invalid path" is 404 when
  // reading and 500 on DELETE.
  struct {
    std::string method, target;
    int status;
    std::string message;
  } refusals[] = {
      {"GET", "/api/vantrel/skills/demo/file", 400, "slug and path are required"},
      {"GET", "/api/vantrel/skills/demo/file?path=../../config", 404, "invalid path"},
      {"GET", "/api/vantrel/skills/demo/files?path=..%2F..", 404, "invalid path"},
      {"GET", "/api/vantrel/skills/..%5Cx/files", 404, "invalid path"},
      {"GET", "/api/vantrel/skills/nope/files", 404, "skill nope is not installed"},
      {"DELETE", "/api/vantrel/skills/..", 500, "invalid path"},
      {"DELETE", "/api/vantrel/skills/nope", 500, "skill nope is not installed"},
  };
  for (const auto& r : refusals) {
    auto got = call(r.method, r.target);
    EXPECT_EQ(got["_status"], r.status) << r.target;
    EXPECT_EQ(got["message"], r.message) << r.target;
  }

  auto removed = call("DELETE", "/api/vantrel/skills/demo");
  EXPECT_EQ(removed["data"], (json{{"slug", "demo"}, {"message", "skill removed"}}));
  EXPECT_EQ(call("GET", "/api/vantrel/skills")["data"]["total"], 0);
}

}  // namespace
}  // namespace vantrel::server::handler
