/*
 * Runs the skill functions end to end against a fake market and a temporary application folder.
 * The fixture points the two environment variables at these before a test starts, so an install
 * goes through request, download and unpacking to real files, which the tests read back through
 * the listing and reading calls or straight from disk. Archives are built from plans, loaded into
 * memory and registered under a slug. Most failure checks compare whole error texts, so rewording
 * a message breaks them. Staging folders left behind are found by their leading dot.
 */
#include "commands/skill/skill.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bootstrap/console/console.h"
#include "common/appdir.h"
#include "testing/fake_skill_market.h"
#include "testing/zip_maker.h"
#include "testing/temp_dir.h"

namespace vantrel::commands::skill {
namespace {

namespace stdfs = std::filesystem;
using testing::ZipEntry;
using testing::ZipPlan;

// Binary mode keeps the ZIP bytes unchanged. A file that can't be opened gives an empty string,
// not an error.
std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The version is the one part that varies, so comparing the whole text tells which archive's
// content is on disk.
std::string skillText(const std::string& version) {
  return "---\nname: Demo\ndescription: Does demo things\nversion: " + version + "\n---\n# Demo\n";
}

class SkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::console::SetQuiet(true);
    root_ = tmp_.Path();
    ::setenv("VANTREL_APP_DIR", (root_ / "app").c_str(), 1);
    // AppDir() keeps its first answer for the whole process; without this, a second test would go
    // on using the first test's folder.
    ResetAppDirForTest();
    ::setenv("VANTREL_SKILL_MARKET_URL", market_.SkillsURL().c_str(), 1);
    // The unpacking caps outlive a test as well, and one test lowers them, so they are put back
    // both here and in TearDown.
    SetExtractOptions({});
  }
  void TearDown() override {
    ::unsetenv("VANTREL_SKILL_MARKET_URL");
    ::unsetenv("VANTREL_APP_DIR");
    // Comes after the variable is unset, so the next AppDir() call decides afresh instead of
    // returning a temporary folder that is about to go.
    ResetAppDirForTest();
    SetExtractOptions({});
  }

  // Builds each archive (one python run) and serves it for its slug.
  void serve(const std::vector<std::pair<std::string, ZipPlan>>& archives) {
    // Keeps the order of archives: index i ties a built file back to its slug in the second loop.
    std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
    for (size_t i = 0; i < archives.size(); ++i) {
      jobs.emplace_back(root_ / ("a" + std::to_string(i) + ".zip"), archives[i].second);
    }
    // A fatal assertion returns from this helper alone; the calling test carries on, with no
    // archive registered.
    ASSERT_TRUE(testing::MakeZips(jobs));
    for (size_t i = 0; i < archives.size(); ++i) {
      market_.SetArchive(archives[i].first, readAll(jobs[i].first));
    }
  }
  std::string archiveBytes(const ZipPlan& plan) {
    stdfs::path p = root_ / "one.zip";
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(testing::MakeZip(p, plan));
    return readAll(p);
  }
  // The empty version asks for the latest one.
  Status install(const std::string& slug) {
    auto provider = GetDefaultProvider();
    return InstallSkillFromProvider(Context::Background(), slug, "", *provider);
  }
  std::vector<std::string> dotEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a skills folder that doesn't exist gives an empty list
    // instead of an exception.
    for (const auto& e : stdfs::directory_iterator(SkillsDir(), ec)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".")) out.push_back(n);
    }
    return out;
  }
  // Every path under root_ outside the application folder.
  std::vector<std::string> outsideApp() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      auto rel = e.path().lexically_relative(root_).string();
      // The slash in "app/" matters: a sibling such as "apple" still counts as outside.
      if (rel != "app" && !rel.starts_with("app/")) out.push_back(rel);
    }
    // Directory iteration has no fixed order, and two of these lists are compared with each other.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_{"skills"};
  stdfs::path root_;
  testing::FakeSkillMarket market_;
};

TEST_F(SkillTest, SearchSendsSortedKeysAndMapsTheReply) {
  market_.SetSearchReply(R"({"code":0,"data":{"total":7,"skills":[
      {"name":"N","slug":"s","description":"d","description_zh":"","ownerName":"o",
       "homepage":"h","version":"1.0","downloads":5,"stars":2}]}})");
  // The base URL already carries a query. Its lang=zh has to survive and take its alphabetical
  // place among the search parameters, between keyword and order.
  auto provider = NewMarketProvider(market_.SkillsURL("lang=zh"));
  auto got = provider->Search(Context::Background(), "go tools", 2, 5, "", "");
  ASSERT_TRUE(got) << got.error().Message();
  // The empty sort_by and order went out as downloads and desc, and the space in the keyword as a
  // plus sign.
  EXPECT_EQ(market_.Targets().back(),
            "/api/skills?keyword=go+tools&lang=zh&order=desc&page=2&pageSize=5&sortBy=downloads");
  // ownerName comes back as owner, and the empty description_zh is left out altogether.
  EXPECT_EQ(ojson(*got).dump(),
            R"({"skills":[{"name":"N","slug":"s","description":"d","owner":"o","homepage":"h",)"
            R"("version":"1.0","downloads":5,"stars":2}],"total":7})");

  // Three ways to fail: a non-zero code carrying the market's own message, a body that isn't JSON,
  // and JSON with text where a number belongs. Only the start of the message is compared, since
  // the parser's details may follow it.
  struct Case {
    std::string reply, error;
  } failures[] = {
      {R"({"code":1,"message":"x"})", "API error: x"},
      {"not json", "parse response failed"},
      {R"({"code":0,"data":{"skills":[{"downloads":"many"}]}})", "parse response failed"},
  };
  for (const auto& c : failures) {
    market_.SetSearchReply(c.reply);
    auto bad = provider->Search(Context::Background(), "k", 1, 20, "stars", "asc");
    ASSERT_FALSE(bad) << c.reply;
    EXPECT_TRUE(bad.error().Message().starts_with(c.error)) << bad.error().Message();
  }
  // The last failing search did reach the market, with the given sort and order passed on in place
  // of the defaults.
  EXPECT_TRUE(market_.Targets().back().ends_with("order=asc&page=1&pageSize=20&sortBy=stars"));
  // An empty list from the market is written as null, not as [].
  market_.SetSearchReply(R"({"code":0,"data":{"total":0,"skills":[]}})");
  EXPECT_EQ(ojson(*provider->Search(Context::Background(), "k", 1, 20, "", "")).dump(),
            R"({"skills":null,"total":0})");
}

TEST_F(SkillTest, InstallListAndRead) {
  EXPECT_EQ(ListLocalSkills()->size(), 0u);  // no skills folder yet
  // The script asks for mode 04777, which is set-user-ID plus write access for everyone, and the
  // link entry points at a system file. Further down the script must come out as 0755 and the link
  // as an ordinary file holding the target's name as text.
  serve({{"demo",
          {.entries = {{"SKILL.md", skillText("1.0.0")},
                       {"docs/guide.md", "guide"},
                       {"run.sh", "#!/bin/sh\n", 04777},
                       {"link", "/etc/passwd", 0777, ZipEntry::kLink}}}}});
  ASSERT_TRUE(install("demo"));

  auto list = ListLocalSkills();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(ojson((*list)[0]).dump(),
            R"({"slug":"demo","name":"Demo","version":"1.0.0","description":"Does demo things"})");
  // An empty version leaves the version parameter out of the request.
  EXPECT_EQ(market_.Targets().back(), "/api/download?slug=demo");

  auto files = ListSkillFiles("demo", "");
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path + (f.is_dir ? "/" : ""));
  // One level is listed, so docs/ appears without its guide.md. Names are in byte order, which
  // puts "S" before "d" and mixes folders with files.
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "docs/", "link", "run.sh"}));
  // A backslash and a trailing separator are both accepted on input, while the returned path uses
  // "/" and stays relative to the skill folder, not to docs.
  auto sub = ListSkillFiles("demo", "docs\\");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ(ojson((*sub)[0]).dump(),
            R"({"name":"guide.md","path":"docs/guide.md","is_dir":false,"size":5})");

  EXPECT_EQ(*ReadSkillFile("demo", "SKILL.md"), skillText("1.0.0"));
  EXPECT_EQ(*ReadSkillFile("demo", "link"), "/etc/passwd");  // a file, not a link
  struct stat st {};
  // lstat, because stat would follow a symbolic link and hide that one had been created.
  ASSERT_EQ(::lstat((stdfs::path(SkillsDir()) / "demo/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
  ASSERT_EQ(::lstat((stdfs::path(SkillsDir()) / "demo/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(ReadSkillFile("demo", "missing.md"));
  // A missing subfolder gives the same message as a missing skill, although demo itself is
  // installed.
  EXPECT_EQ(ListSkillFiles("demo", "nope").error().Message(), "skill demo is not installed");
  EXPECT_EQ(dotEntries(), std::vector<std::string>{});

  ASSERT_TRUE(RemoveLocalSkill("demo"));
  EXPECT_EQ(RemoveLocalSkill("demo").error().Message(), "skill demo is not installed");
  EXPECT_EQ(ListSkillFiles("demo", "").error().Message(), "skill demo is not installed");
}

// The cases fail at different stages: download, path check, entry count and unpacked size. After
// each one version 1.0.0 must still be readable in full, with no staging folder left.
TEST_F(SkillTest, FailedReinstallKeepsThePreviousVersion) {
  serve({{"demo", {.entries = {{"SKILL.md", skillText("1.0.0")}}}}});
  ASSERT_TRUE(install("demo"));
  // 1 << 20 is 1048576, the figure in the "bomb" message; that archive's 4 << 20 = 4194304 bytes
  // go past it. The entry cap keeps its default, so SKILL.md plus 10000 extra files is one entry
  // too many.
  SetExtractOptions({.max_bytes = 1 << 20});

  struct Case {
    std::string name;
    std::optional<ZipPlan> archive;  // nullopt: the market answers 404
    std::string error;
  } cases[] = {
      {"download 404", std::nullopt, "server returned 404"},
      {"climbs out", ZipPlan{.entries = {{"SKILL.md", skillText("2")}, {"../evil", "x"}}},
       "非法路径: ../evil"},
      {"absolute", ZipPlan{.entries = {{"SKILL.md", skillText("2")}, {"/abs", "x"}}},
       "非法路径: /abs"},
      {"too many entries",
       ZipPlan{.entries = {{"SKILL.md", skillText("2")}}, .extra_files = 10'000},
       "zip 条目超过上限 (10000)"},
      {"bomb",
       ZipPlan{
           .entries = {{"SKILL.md", skillText("2")}, {"z", "", 0644, ZipEntry::kFile, 4 << 20}}},
       "解压内容超过上限 (1048576 字节)"},
  };
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].archive)
      jobs.emplace_back(root_ / ("bad" + std::to_string(i) + ".zip"), *cases[i].archive);
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  // jobs has no element for the 404 case, so it needs an index of its own: cases[1] uses jobs[0],
  // cases[2] uses jobs[1], and so on.
  size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive) {
      market_.SetArchive("demo", readAll(jobs[next++].first));
    } else {
      // Without this the archive of the first install would still be served and the case would
      // succeed.
      market_.RemoveArchive("demo");
    }
    auto st = install("demo");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(*ReadSkillFile("demo", "SKILL.md"), skillText("1.0.0"));
    EXPECT_EQ(dotEntries(), std::vector<std::string>{});
    // Staging folders lie directly in the skills folder, so "../evil" would have landed here.
    EXPECT_FALSE(stdfs::exists(stdfs::path(SkillsDir()) / "evil"));
    EXPECT_FALSE(stdfs::exists("/abs"));
  }
}

TEST_F(SkillTest, ConcurrentInstallsOfOneSlugEndInOneWholeFolder) {
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (int v = 0; v < 2; ++v) {
    // Each archive has its own version in SKILL.md and 50 files in its own folder, v0 or v1, so a
    // mix of the two shows up as an extra folder.
    ZipPlan plan{.entries = {{"SKILL.md", skillText(std::to_string(v))}}};
    for (int i = 0; i < 50; ++i)
      plan.entries.push_back({"v" + std::to_string(v) + "/" + std::to_string(i), "x"});
    jobs.emplace_back(root_ / ("v" + std::to_string(v) + ".zip"), plan);
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  // The second install starts about 50 ms after the first, while the 200 ms download delay keeps
  // the first one busy.
  market_.SetDownloadDelay(std::chrono::milliseconds(200));
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes to its own element and the vector isn't resized
  // under them.
  std::vector<Status> results(2);
  // Each install fetches whichever archive is served when its request lands.
  market_.SetArchive("demo", readAll(jobs[0].first));
  threads.emplace_back([&] { results[0] = install("demo"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  market_.SetArchive("demo", readAll(jobs[1].first));
  threads.emplace_back([&] { results[1] = install("demo"); });
  // Joined before the first fatal check: returning with a joinable std::thread would end the
  // process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().Message();
  ASSERT_TRUE(results[1]) << results[1].error().Message();

  auto files = ListSkillFiles("demo", "");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);  // SKILL.md and one version's folder, never both
  // Entry 0 is SKILL.md and entry 1 the folder; "v1" gives "1", which must match the version text
  // from the same archive. Either install may be the last to finish, so the test accepts both.
  std::string version = (*files)[1].name.substr(1);
  EXPECT_EQ(*ReadSkillFile("demo", "SKILL.md"), skillText(version));
  EXPECT_EQ(ListSkillFiles("demo", (*files)[1].name)->size(), 50u);
  EXPECT_EQ(dotEntries(), std::vector<std::string>{});
}

TEST_F(SkillTest, SlugsAndPathsThatLeaveTheirFolderAreRefused) {
  serve({{"demo", {.entries = {{"SKILL.md", skillText("1")}}}}});
  ASSERT_TRUE(install("demo"));
  stdfs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "SKILL.md") << skillText("9");
  // Three links lead out of the skills folder: a whole skill, a file inside demo and a folder
  // inside demo.
  stdfs::create_directory_symlink(root_ / "outside", stdfs::path(SkillsDir()) / "out");
  stdfs::create_symlink(root_ / "outside" / "SKILL.md", stdfs::path(SkillsDir()) / "demo" / "leak");
  stdfs::create_directory_symlink(root_ / "outside", stdfs::path(SkillsDir()) / "demo" / "leakdir");
  // Taken once the links and their target exist, so any later difference comes from the calls
  // under test.
  auto before = outsideApp();

  auto provider = GetDefaultProvider();
  // An empty slug or "." would name the skills folder itself, and removing that would take all the
  // skills with it. The last name has the form of a staging folder.
  for (std::string slug : {"", ".", "..", "a/b", "a\\b", "../demo", "C:x", ".staging-demo-1"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(ListSkillFiles(slug, "").error().Message(), "invalid path");
    EXPECT_EQ(ReadSkillFile(slug, "SKILL.md").error().Message(), "invalid path");
    EXPECT_EQ(RemoveLocalSkill(slug).error().Message(), "invalid path");
    EXPECT_EQ(InstallSkill(Context::Background(), slug, "", *provider).error().Message(),
              "invalid path");
  }
  // "a/../../x" goes down before it climbs out, so looking at the first part alone wouldn't catch
  // it. With "out" the slug itself is the link, and even an empty path is refused.
  struct {
    std::string slug, path;
  } paths[] = {
      {"demo", "../x"},    {"demo", "..\\x"},   {"demo", "a/../../x"},
      {"demo", "leak"},    {"demo", "leakdir"}, {"demo", "leakdir/SKILL.md"},
      {"out", "SKILL.md"}, {"out", ""},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.slug + " " + p.path);
    EXPECT_EQ(ListSkillFiles(p.slug, p.path).error().Message(), "invalid path");
    EXPECT_EQ(ReadSkillFile(p.slug, p.path).error().Message(), "invalid path");
  }
  // An empty path means the skill folder when listing, but there is no file to read there.
  EXPECT_EQ(ReadSkillFile("demo", "").error().Message(), "invalid path");
  // Removing a linked skill removes the link, never what it points to.
  ASSERT_TRUE(RemoveLocalSkill("out"));
  EXPECT_EQ(outsideApp(), before);
}

TEST_F(SkillTest, ListingSkipsFoldersWithoutASkillFile) {
  stdfs::path skills = SkillsDir();
  stdfs::create_directories(skills / "empty");
  stdfs::create_directories(skills / "lower");
  // Holds a valid SKILL.md, so it is the leading dot that keeps it out of the list.
  stdfs::create_directories(skills / ".staging-x-1");
  std::ofstream(skills / ".staging-x-1" / "SKILL.md") << skillText("1");
  // Lower-case skill.md counts too. With no name or description in the header, the name falls back
  // to the folder and the description to the body text; the version comes from metadata, the
  // number 3 turning into "3".
  std::ofstream(skills / "lower" / "skill.md") << "---\nmetadata:\n  version: 3\n---\nBody text";
  // A plain file directly in the skills folder is no skill, whatever its content.
  std::ofstream(skills / "file.md") << skillText("1");
  auto list = ListLocalSkills();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(ojson((*list)[0]).dump(),
            R"({"slug":"lower","name":"lower","version":"3","description":"Body text"})");
}

TEST_F(SkillTest, InitializerInstallsMissingPresetsOnly) {
  std::vector<std::pair<std::string, ZipPlan>> archives;
  for (const auto& slug : PresetSkills())
    archives.push_back({slug, {.entries = {{"SKILL.md", skillText(slug)}}}});
  // Of the three presets two are served. The first run reports the 404 for the last one, yet the
  // two it installed stay.
  archives.pop_back();  // the last one the market doesn't know
  serve(archives);
  SkillInitializer init;
  EXPECT_EQ(init.Name(), "skills");
  auto st = init.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server returned 404");
  EXPECT_EQ(ListLocalSkills()->size(), 2u);

  market_.SetArchive(PresetSkills().back(),
                     archiveBytes({.entries = {{"SKILL.md", skillText("x")}}}));
  ASSERT_TRUE(init.Run());
  EXPECT_EQ(ListLocalSkills()->size(), 3u);
  // The count is compared before and after a run with nothing missing; even one request for a
  // preset already installed would change it.
  size_t requests = market_.Targets().size();
  ASSERT_TRUE(init.Run());
  EXPECT_EQ(market_.Targets().size(), requests);  // all present: no traffic
}

}  // namespace
}  // namespace vantrel::commands::skill
