#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::updater {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a mismatch.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the content
// is written out before the next command or read needs it.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(UpdaterVersions, CompareByNumbersThenPreRelease) {
  struct Case {
    const char* a;
    const char* b;
    // The exact sign is compared, so a result of 2 or -7 would fail even though it orders the pair
    // correctly.
    int want;
  } cases[] = {
      {"1.1.7", "1.1.7", 0}, {"1.2.0", "1.1.7", 1},       {"1.10.0", "1.9.3", 1},
      {"v1.2", "1.2.0", 0},  {"1.2.0-beta", "1.2.0", -1}, {"1.2.0-rc2", "1.2.0-rc1", 1},
      {"1.1", "1.1.7", -1},  {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The items are deliberately out of order: the newest, 1.3.0, sits second and has no linux/amd64
// enclosure, and 1.2.5 comes after 1.2.0. Taking the first or the highest item without looking at
// its enclosures would therefore give a wrong answer. Prefixed and plain attributes are mixed so
// that both forms are read.
const char* kFeed = R"(<?xml version="1.0"?>
<rss xmlns:x="urn:x"><channel>
 <item><title>1.1.7</title>
  <enclosure url="http://h/117" x:version="1.1.7" x:os="linux" x:arch="amd64" length="1"/></item>
 <item><title>1.3.0</title><description>three</description>
  <enclosure url="http://h/130-win" version="1.3.0" os="windows" arch="amd64"/>
  <enclosure url="http://h/130-arm" version="1.3.0" os="linux" arch="arm64"/></item>
 <item><title>1.2.0</title><description>two</description>
  <enclosure url="http://h/120" version="1.2.0" os="linux" arch="amd64" length="5" signature="c2ln"/></item>
 <item><title>1.2.5</title><description>two-five</description>
  <enclosure url="http://h/125" x:version="1.2.5" x:os="linux" x:arch="amd64"/></item>
</channel></rss>)";

// For linux/amd64 at 1.1.7 the candidates are 1.2.0 and 1.2.5, so 1.2.5 wins; skipping it leaves
// 1.2.0. At 1.2.5 nothing newer remains for that host, although 1.3.0 exists for others.
TEST(UpdaterFeed, PicksTheNewestReleaseForTheHostThatIsNotSkipped) {
  struct Case {
    const char* current;
    const char* os;
    const char* arch;
    std::set<std::string> skipped;
    const char* want_url;  // "" for none
  } cases[] = {
      {"1.1.7", "linux", "amd64", {}, "http://h/125"},
      {"1.1.7", "linux", "amd64", {"1.2.5"}, "http://h/120"},
      {"1.2.5", "linux", "amd64", {}, ""},
      {"1.1.7", "linux", "arm64", {}, "http://h/130-arm"},
      {"1.1.7", "windows", "amd64", {}, "http://h/130-win"},
      {"1.1.7", "darwin", "arm64", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = PickRelease(kFeed, c.current, c.os, c.arch, c.skipped);
    // Two levels are checked: r says whether the feed could be read, *r whether a release was
    // found. Finding none is a success with an empty optional, not an error.
    ASSERT_TRUE(r) << r.error().Message();
    if (std::string(c.want_url).empty()) {
      EXPECT_FALSE(*r) << c.current << " " << c.os << "/" << c.arch;
    } else {
      ASSERT_TRUE(*r) << c.current << " " << c.os << "/" << c.arch;
      EXPECT_EQ((*r)->url, c.want_url);
    }
  }
  // 1.2.0 is the only item with a length and a signature, so skipping 1.2.5 brings up the release
  // on which each field can be compared.
  auto two = PickRelease(kFeed, "1.1.7", "linux", "amd64", {"1.2.5"});
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->version, "1.2.0");
  EXPECT_EQ((*two)->notes, "two");
  EXPECT_EQ((*two)->length, 5);
  EXPECT_EQ((*two)->signature, "c2ln");
  // A feed cut off in the middle must be an error. If it came back as an empty optional, a broken
  // feed would look like being up to date.
  EXPECT_FALSE(PickRelease("<rss><channel><item>", "1.0", "linux", "amd64", {}));
}

// Keys and signatures come from the openssl command line, as a release
// pipeline would make them.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out key.pem"), 0);
    ASSERT_EQ(run("openssl pkey -in key.pem -pubout -out pub.pem"), 0);
    // A second valid key that is never configured, so a signature can be well formed and still
    // come from the wrong signer.
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out other.pem"), 0);
    public_key_ = readFile(dir_ / "pub.pem");
    program_ = dir_ / "program";
    writeFile(program_, "old program");
    // The old program is executable by its owner; the install test later expects the same of the
    // file that replaces it.
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Runs cmd in the temporary folder, which is why the commands can use bare file names. The
  // result is 0 only on success; the tools' error output is dropped.
  int run(const std::string& cmd) {
    return std::system(("cd " + dir_.string() + " && " + cmd + " 2>/dev/null").c_str());
  }
  // Signs data with the named key file and returns the signature in base64. The payload files are
  // overwritten by each call. The -w0 option keeps the base64 on one line, so it can go straight
  // into an XML attribute.
  std::string sign(const std::string& data, const std::string& key) {
    writeFile(dir_ / "payload", data);
    EXPECT_EQ(run("openssl pkeyutl -sign -rawin -inkey " + key +
                  " -in payload -out payload.sig && base64 -w0 payload.sig > payload.b64"),
              0);
    return readFile(dir_ / "payload.b64");
  }

  // The version, system and processor are fixed, so the outcome does not depend on the machine
  // running the tests.
  Settings settings(const std::string& feed_url) {
    Settings s;
    s.current_version = "1.1.7";
    s.feed_url = feed_url;
    s.public_key = public_key_;
    s.os = "linux";
    s.arch = "amd64";
    s.program_path = program_.string();
    s.before_restart = [this] { released_++; };
    // Returning Ok in place of an exec lets the call come back to the test, which can then inspect
    // the result. The default would replace the test process.
    s.restart = [this](const std::string& p) -> Status {
      restarted_.push_back(p);
      return Ok();
    };
    return s;
  }

  testing::TempDir tmp_{"updater"};
  fs::path dir_;
  fs::path program_;
  std::string public_key_;
  // The servers' handlers read this at request time, so it can be filled after the server has
  // started.
  std::string feed_;
  int released_ = 0;
  std::vector<std::string> restarted_;
};

// New takes its settings by value, so s can be changed one field at a time and reused. The last
// case restores both fields, which shows that the earlier refusals came from the key or the
// address alone.
TEST_F(UpdaterInstall, WithoutAUsableKeyOrFeedThereIsNoUpdater) {
  auto s = settings("http://127.0.0.1:1/vantrel-appcast.xml");
  s.public_key = "";
  EXPECT_FALSE(Updater::New(s));
  s.public_key = "not a key";
  EXPECT_FALSE(Updater::New(s));
  s.public_key = readFile(dir_ / "key.pem");  // a private key is not a public one
  EXPECT_FALSE(Updater::New(s));
  s.public_key = public_key_;
  s.feed_url = "ftp://example.com/feed";
  EXPECT_FALSE(Updater::New(s));
  s.feed_url = "http://127.0.0.1:1/vantrel-appcast.xml";
  EXPECT_TRUE(Updater::New(s));
}

// The three bad cases must all report failure, leave the old bytes in place and run neither hook.
// A missing signature counts as a failed check, not as a release that needs none.
TEST_F(UpdaterInstall, OnlyAReleaseThatVerifiesReplacesTheProgram) {
  const std::string good_body = "new program 1.2.0";
  struct Case {
    const char* name;
    std::string body;       // what the server sends
    std::string signature;  // what the feed announces
    bool installed;
  } cases[] = {
      {"good", good_body, sign(good_body, "key.pem"), true},
      {"signed by another key", good_body, sign(good_body, "other.pem"), false},
      {"body changed after signing", good_body + "!", sign(good_body, "key.pem"), false},
      {"no signature", good_body, "", false},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, and the first one replaces the program, so the file and both
    // records are reset each time.
    writeFile(program_, "old program");
    released_ = 0;
    restarted_.clear();
    std::string body = c.body;
    std::string sig = c.signature;
    testing::LoopbackHTTPServer server([&](const testing::RawRequest& req, testing::RawConn& conn) {
      if (req.target == "/vantrel-appcast.xml") {
        return conn.Write(testing::LoopbackHTTPServer::Reply(200, feed_, "application/xml"));
      }
      return conn.Write(testing::LoopbackHTTPServer::Reply(200, body, "application/octet-stream"));
    });
    // Written only now because the enclosure address contains the server's own, and before
    // CheckAndInstall makes the first request.
    feed_ =
        "<rss><channel><item><title>1.2.0</title><description>n</description><enclosure url=\"" +
        server.URL() +
        "/download/program\" version=\"1.2.0\" os=\"linux\" arch=\"amd64\" "
        "signature=\"" +
        sig + "\"/></item></channel></rss>";
    auto u = Updater::New(settings(server.URL() + "/vantrel-appcast.xml"));
    ASSERT_TRUE(u) << u.error().Message();
    auto st = (*u)->CheckAndInstall(Context::Background());
    // The message is read only when st has failed, since a successful status carries no error to
    // print.
    EXPECT_EQ(static_cast<bool>(st), c.installed)
        << c.name << (st ? "" : ": " + st.error().Message());
    EXPECT_EQ(readFile(program_), c.installed ? good_body : "old program") << c.name;
    EXPECT_EQ(released_, c.installed ? 1 : 0) << c.name;
    EXPECT_EQ(restarted_, c.installed ? std::vector<std::string>{program_.string()}
                                      : std::vector<std::string>{})
        << c.name;
    if (c.installed) {
      EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_all, fs::perms::owner_all);
    }
    // No temporary file is left beside the program.
    int files = 0;
    // rfind with position 0 can match only at the start of the name, so this counts names that
    // begin with the prefix. It is checked for failed installs as well as for the good one.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("program.update-", 0) == 0) files++;
    }
    EXPECT_EQ(files, 0) << c.name;
  }
}

// The feed stays the same for both checks, so only SkipVersion can explain the change. The release
// has no signature and is still offered: Check reports what the feed announces, and verifying
// belongs to Install.
TEST_F(UpdaterInstall, ASkippedVersionIsNotOfferedAgain) {
  testing::LoopbackHTTPServer server([&](const testing::RawRequest&, testing::RawConn& conn) {
    return conn.Write(testing::LoopbackHTTPServer::Reply(200, feed_, "application/xml"));
  });
  feed_ =
      "<rss><channel><item><enclosure url=\"http://127.0.0.1:1/x\" version=\"1.2.0\" "
      "os=\"linux\" arch=\"amd64\"/></item></channel></rss>";
  auto u = Updater::New(settings(server.URL() + "/vantrel-appcast.xml"));
  ASSERT_TRUE(u);
  auto first = (*u)->Check(Context::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->version, "1.2.0");
  (*u)->SkipVersion("1.2.0");
  auto second = (*u)->Check(Context::Background());
  // The second check must succeed and find nothing; an error here would not show that the version
  // was skipped.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace vantrel::platform::updater
