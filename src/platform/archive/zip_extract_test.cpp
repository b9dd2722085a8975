/*
 * Builds archives from ZipPlan descriptions, unpacks them with ExtractZip, ExtractTarGz and
 * ExtractExecutable, and compares the error text, the files on disk and their modes with what is
 * expected. Everything happens below one temporary folder: archives lie directly in it and the
 * destination two levels down, so an entry that climbs out lands where the fixture can still list
 * it. Where a loop unpacks many archives into the destination, MakeZips writes them all beforehand
 * and the destination is removed after each round, so no case sees another's files. The messages
 * are compared word for word in most places, so a change of wording in the extractor shows up
 * here.
 */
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
    // Neither "box" nor "dest" is created here, so the extractor has to make both. The extra level
    // matters for the escape tests: "../evil" would end up at "box/evil", still under root_, where
    // outside() finds it.
    dest_ = root_ / "box" / "dest";
  }
  // The archive is written to the same in.zip on each call. A failed MakeZip is recorded but does
  // not stop the helper, because gtest's ASSERT macros return nothing and cannot be used in a
  // function that returns a Status.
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
  // Uses lstat, so a symbolic link would show up as S_IFLNK instead of taking on its target's
  // mode. The whole st_mode is returned: comparing it with S_IFREG | 0755 checks the file type and
  // the absence of setuid, setgid and sticky along with the permissions. If lstat fails, the
  // zeroed struct gives 0.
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
      // The archives are recognised by their suffix, which is why the tests can keep them beside
      // "box" without being reported. An empty result means that nothing else was created.
      bool ours = rel.ends_with(".zip") || rel.ends_with(".tar.gz") || rel == "box" ||
                  rel.starts_with("box/dest");
      if (!ours) out.push_back(rel);
    }
    return out;
  }
  testing::TempDir tmp_{"unzip"};
  stdfs::path root_, dest_;
};

TEST_F(ZipExtract, UnpacksFilesFoldersAndLinksWithMaskedModes) {
  ZipPlan plan;
  // The fields are name, content, mode and kind. 04777 has execute bits and must come out as plain
  // 0755, 0664 has none and becomes 0644, and the folder's 0700 widens to 0755. "./x/../plain.txt"
  // holds a ".." but stays inside the destination, so it is accepted and lands at plain.txt.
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
  // The link was stored with 0777, so the regular file that takes its place gets 0755 like any
  // other entry with an execute bit.
  for (const auto& m : modes) EXPECT_EQ(modeOf(dest_ / m.path), m.mode) << m.path;
  // The link's target is the file's text; nothing points anywhere.
  EXPECT_EQ(read(dest_ / "link"), "/etc/passwd");
}

TEST_F(ZipExtract, RefusesNamesThatLeaveTheFolder) {
  // Covers climbing out directly, after a folder and with a backslash, an absolute name, a drive
  // with and without a slash, and two spellings of the destination itself.
  const std::vector<std::string> names = {"../evil", "/abs",   "a/../../evil", "..\\evil",
                                          "C:/evil", "c:evil", "./",           "."};
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (size_t i = 0; i < names.size(); ++i) {
    ZipPlan plan;
    // The refused entry sits between two harmless ones. A missing after.txt then shows that
    // extraction ended at the bad entry and did not just skip it.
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
    // "..\\evil" is therefore expected in the message as "../evil".
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(st.error().Message(), "非法路径: " + shown);
    EXPECT_FALSE(stdfs::exists(dest_ / "after.txt"));
    EXPECT_EQ(outside(), std::vector<std::string>{});
    stdfs::remove_all(dest_);
  }
}

TEST_F(ZipExtract, RefusesOtherEntryTypes) {
  ZipPlan plan;
  // Despite its name the entry is a character device, which is neither a file, a folder nor a
  // link.
  plan.entries = {{"pipe", "", 0644, ZipEntry::kCharDevice}};
  auto st = extract(plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "不支持的 zip 条目类型: pipe");
  EXPECT_FALSE(stdfs::exists(dest_ / "pipe"));
}

TEST_F(ZipExtract, CapsEntriesAndWrittenBytes) {
  // The byte cap is 1048576, the number that the error message below repeats. Both caps are
  // inclusive: five entries or exactly 1 MiB pass, while a sixth entry or an 8 MiB file fails.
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
  // One job per case in the same order, so the index i below picks the archive and its expectation
  // together.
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
      // "*" stands for any failure: when the declared size is untrue, only the refusal is checked,
      // not its wording.
      if (c.error != "*") {
        EXPECT_EQ(st.error().Message(), c.error);
      }
    }
    std::error_code ec;
    // What was written before a failure stays on disk, so the size of "z" shows how much got
    // through before the cap took effect. The error_code overload keeps cases without a "z" from
    // throwing; they skip the check.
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
  // Only the prefix is compared, because the reason after it differs between a file that is no
  // archive and one that does not exist.
  EXPECT_TRUE(st.error().Message().starts_with("打开 zip 失败: ")) << st.error().Message();
  auto missing = ExtractZip(root_ / "missing.zip", dest_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("打开 zip 失败: "));
}

// The toolchain form, for ZIP and tar.gz alike: quoted names, links refused,
// and an SDK tree unpacked with its modes.
TEST_F(ZipExtract, ToolchainFormRefusesUnsafeEntriesInBothKinds) {
  // An empty tar_error means that the tar must fail with the same text as the ZIP. An empty
  // zip_error belongs to the hard link, which is tried as a tar only.
  struct Case {
    ZipEntry bad;
    std::string zip_error, tar_error;
  } cases[] = {
      {{"../x", "bad"}, "archive path escapes destination: \"../x\"", ""},
      {{"a/../../x", "bad"}, "archive path escapes destination: \"a/../../x\"", ""},
      {{"/x", "bad"}, "unsafe archive path \"/x\"", ""},
      {{"C:/x", "bad"}, "unsafe archive path \"C:/x\"", ""},
      {{".", "bad"}, "unsafe archive path \".\"", ""},
      {{"go/bin/ln", "/etc/passwd", 0777, ZipEntry::kLink},
       "zip symlink is not allowed: \"go/bin/ln\"",
       "tar symlink is not allowed: \"go/bin/ln\""},
      {{"go/bin/hard", "go/bin/go", 0755, ZipEntry::kHardLink},
       "",
       "tar symlink is not allowed: \"go/bin/hard\""},
  };
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ZipPlan plan;
    plan.entries = {{"go/bin/go", "exe", 0755}, cases[i].bad, {"go/after", "never"}};
    for (const char* ext : {".zip", ".tar.gz"}) {
      // The loop below has to skip the same combination, or it would ask for a ZIP that was never
      // made.
      if (std::string(ext) == ".zip" && cases[i].bad.kind == ZipEntry::kHardLink) continue;
      jobs.emplace_back(root_ / ("bad" + std::to_string(i) + ext), plan);
    }
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (Kind kind : {Kind::kZip, Kind::kTarGz}) {
      const auto& c = cases[i];
      bool zip = kind == Kind::kZip;
      if (zip && c.bad.kind == ZipEntry::kHardLink) continue;
      SCOPED_TRACE(c.bad.name + (zip ? " zip" : " tar.gz"));
      auto in = root_ / ("bad" + std::to_string(i) + (zip ? ".zip" : ".tar.gz"));
      auto opts = ToolchainExtractOptions();
      auto st = zip ? ExtractZip(in, dest_, opts) : ExtractTarGz(in, dest_, opts);
      ASSERT_FALSE(st);
      // The || binds before the ?:, so a ZIP takes zip_error, and a tar takes it too when it has
      // no text of its own. For "../x" both kinds expect the same message; for "go/bin/ln" the tar
      // expects the one that begins with "tar".
      std::string want = zip || c.tar_error.empty() ? c.zip_error : c.tar_error;
      EXPECT_EQ(st.error().Message(), want);
      EXPECT_FALSE(stdfs::exists(dest_ / "go/after"));
      EXPECT_EQ(outside(), std::vector<std::string>{});
      stdfs::remove_all(dest_);
    }
  }
}

TEST_F(ZipExtract, TarGzUnpacksWithMaskedModesAndCaps) {
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs = {
      {root_ / "sdk.tar.gz",
       {.entries = {{"go/", "", 0700, ZipEntry::kDir},
                    {"go/bin/go", "#!/bin/sh\n", 06755},
                    {"go/src/a.go", "package a\n", 0600},
                    {"go/./VERSION", "go1.24.6", 0644}}}},
      {root_ / "bomb.tar.gz", {.entries = {{"go/z", "", 0644, ZipEntry::kFile, 8 << 20}}}},
      {root_ / "many.tar.gz", {.extra_files = 6}},
  };
  ASSERT_TRUE(testing::MakeZips(jobs));
  auto st = ExtractTarGz(root_ / "sdk.tar.gz", dest_, ToolchainExtractOptions());
  ASSERT_TRUE(st) << st.error().Message();
  // The "." in "go/./VERSION" drops out of the path.
  EXPECT_EQ(read(dest_ / "go/VERSION"), "go1.24.6");
  EXPECT_EQ(modeOf(dest_ / "go"), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(dest_ / "go/bin/go"), S_IFREG | 0755u);  // no setuid, no setgid
  EXPECT_EQ(modeOf(dest_ / "go/src/a.go"), S_IFREG | 0644u);

  // Lowering the toolchain limits to 1 MiB and five entries lets an 8 MiB file and six entries go
  // past them.
  ExtractOptions small = ToolchainExtractOptions();
  small.max_bytes = 1 << 20;
  small.max_entries = 5;
  auto bomb = ExtractTarGz(root_ / "bomb.tar.gz", dest_, small);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().Message(), "解压内容超过上限 (1048576 字节)");
  // This overload of file_size throws when the file is missing, so the line also requires the
  // partly written go/z to be left behind after the failure.
  EXPECT_LE(stdfs::file_size(dest_ / "go/z"), small.max_bytes);
  auto many = ExtractTarGz(root_ / "many.tar.gz", dest_, small);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "tar.gz 条目超过上限 (5)");
  auto not_tar = ExtractTarGz(root_ / "missing.tar.gz", dest_, small);
  ASSERT_FALSE(not_tar);
  EXPECT_TRUE(not_tar.error().Message().starts_with("打开 tar.gz 失败: "));
}

TEST_F(ZipExtract, OneExecutableFromEitherKind) {
  // The program lies in a versioned sub-folder and must be found by its last name component alone.
  // Its mode 04700 has to come out as 0755.
  ZipPlan release{.entries = {{"README.md", "read me", 0644},
                              {"tool-v1.0.0-linux-amd64/", "", 0755, ZipEntry::kDir},
                              {"tool-v1.0.0-linux-amd64/tool", "#!/bin/sh\necho new\n", 04700}}};
  ZipPlan empty{.entries = {{"README.md", "read me", 0644}}};
  // "../tool" does end in the wanted name, but the path check must refuse it before it counts as a
  // match.
  ZipPlan unsafe{.entries = {{"../tool", "x", 0755}}};
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (const char* ext : {".zip", ".tar.gz"}) {
    jobs.emplace_back(root_ / (std::string("rel") + ext), release);
    jobs.emplace_back(root_ / (std::string("empty") + ext), empty);
    jobs.emplace_back(root_ / (std::string("unsafe") + ext), unsafe);
  }
  ASSERT_TRUE(testing::MakeZips(jobs));
  stdfs::create_directories(root_ / "bin");
  for (Kind kind : {Kind::kZip, Kind::kTarGz}) {
    std::string ext = kind == Kind::kZip ? ".zip" : ".tar.gz";
    SCOPED_TRACE(ext);
    auto target = root_ / "bin" / "tool";
    // The old content lets the failing cases prove that an existing target is left untouched.
    std::ofstream(target) << "old";
    struct Case {
      std::string archive, error;  // "" for success
    } cases[] = {
        {"empty", "archive has no tool"},
        {"unsafe", "archive path escapes destination: \"../tool\""},
        {"rel", ""},
    };
    // "rel" has to stay last: it replaces the target, and a failing case after it would no longer
    // read "old".
    for (const auto& c : cases) {
      SCOPED_TRACE(c.archive);
      auto st = ExtractExecutable(root_ / (c.archive + ext), kind, "tool", target);
      if (c.error.empty()) {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(read(target), "#!/bin/sh\necho new\n");
        EXPECT_EQ(modeOf(target), S_IFREG | 0755u);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.error);
        EXPECT_EQ(read(target), "old");
      }
      // Only the executable: no ".part-*" left, nothing else unpacked.
      std::vector<std::string> names;
      // A temporary part file would be made beside the target, so listing this folder catches one
      // left behind after success or failure.
      for (const auto& e : stdfs::directory_iterator(root_ / "bin")) {
        names.push_back(e.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"tool"});
    }
    // Without this the second kind would reopen a file that is already 0755, since truncating
    // keeps the mode, and its mode check would prove less.
    stdfs::remove(target);
  }
}

}  // namespace
}  // namespace vantrel::platform::archive
