#include "platform/archive/zip_extract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"
#include "testing/zip_maker.h"

namespace vantrel::platform::archive {
namespace {

namespace stdfs = std::filesystem;
using testing::ZipEntry;
using testing::ZipPlan;

class ZipExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    dest_ = root_ / "box" / "dest";
  }
  Status extract(const ZipPlan& plan, ExtractOptions opts = {}) {
    stdfs::path zip = root_ / "in.zip";
    EXPECT_TRUE(testing::MakeZip(zip, plan));
    return ExtractZip(zip, dest_, opts);
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned modeOf(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // Everything under root_ but the archive and the destination.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      auto rel = stdfs::relative(e.path(), root_).string();
      bool ours = rel.ends_with(".zip") || rel == "box" || rel.starts_with("box/dest");
      if (!ours) out.push_back(rel);
    }
    return out;
  }
  testing::TempDir tmp_{"unzip"};
  stdfs::path root_, dest_;
};

TEST_F(ZipExtract, UnpacksFilesFoldersAndLinksWithMaskedModes) {
  ZipPlan plan;
  plan.entries = {
      {"docs/", "", 0700, ZipEntry::kDir},  {"docs/a.md", "alpha", 0600},
      {"bin/run.sh", "#!/bin/sh\n", 04777}, {"win\\style.txt", "back", 0644},
      {"./x/../plain.txt", "p", 0664},      {"link", "/etc/passwd", 0777, ZipEntry::kLink},
  };
  auto st = extract(plan);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(read(dest_ / "docs/a.md"), "alpha");
  EXPECT_EQ(read(dest_ / "win/style.txt"), "back");
  EXPECT_EQ(read(dest_ / "plain.txt"), "p");
  struct {
    std::string path;
    unsigned mode;
  } modes[] = {
      {"docs", S_IFDIR | 0755},      {"docs/a.md", S_IFREG | 0644}, {"bin/run.sh", S_IFREG | 0755},
      {"plain.txt", S_IFREG | 0644}, {"link", S_IFREG | 0755},
  };
  for (const auto& m : modes) EXPECT_EQ(modeOf(dest_ / m.path), m.mode) << m.path;
  // The link's target is the file's text; nothing points anywhere.
  EXPECT_EQ(read(dest_ / "link"), "/etc/passwd");
}

TEST_F(ZipExtract, RefusesNamesThatLeaveTheFolder) {
  const std::vector<std::string> names = {"../evil", "/abs",   "a/../../evil", "..\\evil",
                                          "C:/evil", "c:evil", "./",           "."};
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (size_t i = 0; i < names.size(); ++i) {
    ZipPlan plan;
    plan.entries = {{"ok.txt", "fine"}, {names[i], "bad"}, {"after.txt", "never"}};
    jobs.emplace_back(root_ / ("bad" + std::to_string(i) + ".zip"), plan);
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto st = ExtractZip(jobs[i].first, dest_);
    ASSERT_FALSE(st);
    // The name as the archive reader gives it: backslashes read as slashes.
    std::string shown = names[i];
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(st.error().Message(), "非法路径: " + shown);
    EXPECT_FALSE(stdfs::exists(dest_ / "after.txt"));
    EXPECT_EQ(outside(), std::vector<std::string>{});
    stdfs::remove_all(dest_);
  }
}

TEST_F(ZipExtract, RefusesOtherEntryTypes) {
  ZipPlan plan;
  plan.entries = {{"pipe", "", 0644, ZipEntry::kCharDevice}};
  auto st = extract(plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "不支持的 zip 条目类型: pipe");
  EXPECT_FALSE(stdfs::exists(dest_ / "pipe"));
}

TEST_F(ZipExtract, CapsEntriesAndWrittenBytes) {
  ExtractOptions opts{.max_bytes = 1 << 20, .max_entries = 5};
  struct Case {
    std::string name;
    ZipPlan plan;
    std::string error;  // "" for success
  } cases[] = {
      {"entries at the cap", {.extra_files = 5}, ""},
      {"one entry past the cap", {.extra_files = 6}, "zip 条目超过上限 (5)"},
      {"bytes at the cap", {.entries = {{"z", "", 0644, ZipEntry::kFile, 1 << 20}}}, ""},
      {"a bomb past the cap",
       {.entries = {{"z", "", 0644, ZipEntry::kFile, 8 << 20}}},
       "解压内容超过上限 (1048576 字节)"},
      {"a bomb that declares a small size",
       {.entries = {{"z", "", 0644, ZipEntry::kFile, 8 << 20}}, .declared_size = 100},
       "*"},
  };
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (const auto& c : cases) jobs.emplace_back(root_ / (c.name + ".zip"), c.plan);
  ASSERT_TRUE(testing::MakeZips(jobs));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto st = ExtractZip(jobs[i].first, dest_, opts);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      if (c.error != "*") {
        EXPECT_EQ(st.error().Message(), c.error);
      }
    }
    std::error_code ec;
    auto size = stdfs::file_size(dest_ / "z", ec);
    if (!ec) {
      EXPECT_LE(size, opts.max_bytes);
    }
    stdfs::remove_all(dest_);
  }
}

TEST_F(ZipExtract, NotAZip) {
  std::ofstream(root_ / "bad.zip") << "this is not an archive";
  auto st = ExtractZip(root_ / "bad.zip", dest_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("打开 zip 失败: ")) << st.error().Message();
  auto missing = ExtractZip(root_ / "missing.zip", dest_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("打开 zip 失败: "));
}

}  // namespace
}  // namespace vantrel::platform::archive
