/*
 * Runs the schema store against real files and checks both what its calls return and what they
 * leave on disk. The fixture points a new store at a folder that does not exist yet, and helpers
 * read bytes, permission bits and snapshot names behind the store's back. Where a test needs fixed
 * stamps, stray files or damaged YAML, it writes them directly instead of going through a save.
 */
#include "template/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "testing/temp_dir.h"

namespace vantrel::tmpl {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SchemaStoreTest : public ::testing::Test {
 protected:
  // The schemas folder is named but not created, so tests can show that a first save makes it and
  // that refused calls do not.
  void SetUp() override {
    root_ = tmp_.String();
    dir_ = root_ + "/schemas";
    store_ = NewSchemaStore(dir_);
  }

  static Schema schema(const std::string& name, int64_t version, std::string description = {}) {
    Schema s;
    s.Name = name;
    s.Version = version;
    s.Description = std::move(description);
    return s;
  }
  // Dereferences the result unchecked, so the file has to exist.
  std::string read(const std::string& path) { return *fs::ReadFile(path); }
  // Returns void because the ASSERT macros leave a function with a plain return. A failure here
  // ends this helper, not the test that called it.
  void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(fs::MkdirAll(stdfs::path(path).parent_path()));
    ASSERT_TRUE(fs::AtomicWriteFile(path, data, 0600));
  }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits and drops those for the file type.
    return st.st_mode & 0777;
  }
  std::vector<std::string> snapshots(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code passed in, a missing history folder gives an end iterator and so an empty
    // list, not an exception.
    for (const auto& e : stdfs::directory_iterator(dir_ + "/.history/" + name, ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to make indexes into the list
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_;
  testing::TempDir tmp_{"schemas"};
  std::string root_, dir_;
  // Declared after the temporary folder, so it is released before that folder's object is
  // destroyed.
  std::shared_ptr<SchemaStore> store_;
};

TEST_F(SchemaStoreTest, VersionChangeKeepsTheOldBytesAsSnapshot) {
  ASSERT_TRUE(store_->Save(ctx_, schema("crm", 1, "first")));
  EXPECT_TRUE(snapshots("crm").empty());
  // Kept now, because the next save replaces this file and the snapshot has to match it byte for
  // byte.
  std::string v1 = read(dir_ + "/crm.yaml");
  EXPECT_EQ(mode(dir_ + "/crm.yaml"), 0600u);

  ASSERT_TRUE(store_->Save(ctx_, schema("crm", 2, "second")));
  auto snaps = snapshots("crm");
  ASSERT_EQ(snaps.size(), 1u);
  // The stamp comes from the clock, so its shape is checked and not its value.
  EXPECT_TRUE(re2::RE2::FullMatch(snaps[0], R"(v1_\d{8}T\d{6}\.yaml)")) << snaps[0];
  std::string snap = dir_ + "/.history/crm/" + snaps[0];
  EXPECT_EQ(read(snap), v1);
  EXPECT_EQ(mode(snap), 0600u);
  EXPECT_EQ(mode(dir_ + "/crm.yaml"), 0600u);
  EXPECT_EQ(store_->Load(ctx_, "crm")->Description, "second");

  // Same version again: overwritten, no snapshot.
  ASSERT_TRUE(store_->Save(ctx_, schema("crm", 2, "third")));
  EXPECT_EQ(snapshots("crm").size(), 1u);
  EXPECT_EQ(store_->Load(ctx_, "crm")->Description, "third");
  // The current version 2 is not in the history: a version gets there when a save with another
  // version replaces it.
  EXPECT_THAT(*store_->GetHistory(ctx_, "crm"), ElementsAre(1));

  // A file that does not parse leaves no snapshot and is replaced.
  write(dir_ + "/bad.yaml", "name: [\n");
  ASSERT_TRUE(store_->Save(ctx_, schema("bad", 5)));
  EXPECT_TRUE(snapshots("bad").empty());
}

TEST_F(SchemaStoreTest, RollbackRestoresTheEarliestSnapshotOfThatVersion) {
  ASSERT_TRUE(store_->Save(ctx_, schema("crm", 4, "current")));
  std::string current = read(dir_ + "/crm.yaml");

  auto none = store_->Rollback(ctx_, "crm", 3);
  ASSERT_FALSE(none);
  // No history folder exists yet, and the message goes on with the system's own error text, so
  // just the start is compared.
  EXPECT_THAT(none.error().Message(), HasSubstr("no history found for schema \"crm\": "));

  // Written by hand so that the two snapshots of version 3 have known, different stamps.
  write(dir_ + "/.history/crm/v3_20240101T000000.yaml", *Marshal(schema("crm", 3, "earlier")));
  write(dir_ + "/.history/crm/v3_20240202T000000.yaml", *Marshal(schema("crm", 3, "later")));
  // This one sorts before both v3_ files, so a search for v3 without the underscore would pick it
  // and restore the wrong version.
  write(dir_ + "/.history/crm/v31_20230101T000000.yaml", *Marshal(schema("crm", 31, "v31")));

  for (int64_t missing : {-1, 1, 2}) {
    auto st = store_->Rollback(ctx_, "crm", missing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "version " + std::to_string(missing) + " not found in history for schema \"crm\"");
    // A failed rollback must leave the current file exactly as it was.
    EXPECT_EQ(read(dir_ + "/crm.yaml"), current);
  }

  ASSERT_TRUE(store_->Rollback(ctx_, "crm", 3));
  auto restored = store_->Load(ctx_, "crm");
  EXPECT_EQ(restored->Description, "earlier");
  EXPECT_EQ(restored->Version, 3);
  EXPECT_EQ(mode(dir_ + "/crm.yaml"), 0600u);
  // The replaced file was not snapshotted.
  EXPECT_EQ(snapshots("crm").size(), 3u);
}

TEST_F(SchemaStoreTest, HistoryCountsOnlySnapshotNames) {
  EXPECT_TRUE(store_->GetHistory(ctx_, "crm")->empty());
  // Of these, v7 has no underscore, vx no number, v5_e the wrong suffix and w3_f the wrong first
  // letter. That leaves 2 twice, -1 and 10. The content x is no schema, which shows that the
  // history is read from names alone.
  for (const char* f : {"v7.yaml", "vx_1.yaml", "v2_a.yaml", "v2_b.yaml", "v-1_c.yaml",
                        "v10_d.yaml", "v5_e.txt", "w3_f.yaml"}) {
    write(dir_ + "/.history/crm/" + f, "x");
  }
  // The name fits the pattern, but a folder is not a regular file and must not be counted.
  stdfs::create_directories(dir_ + "/.history/crm/v9_dir.yaml");
  EXPECT_THAT(*store_->GetHistory(ctx_, "crm"), ElementsAre(-1, 2, 2, 10));

  // No current crm file exists, so this save adds no snapshot and the history still has its four
  // entries after the delete.
  ASSERT_TRUE(store_->Save(ctx_, schema("crm", 1)));
  ASSERT_TRUE(store_->Delete(ctx_, "crm"));
  auto gone = store_->Load(ctx_, "crm");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "schema \"crm\" not found");
  EXPECT_TRUE(gone.error().Is(kNotFound));
  EXPECT_EQ(store_->GetHistory(ctx_, "crm")->size(), 4u);
  EXPECT_EQ(store_->Delete(ctx_, "crm").error().Message(), "schema \"crm\" not found");
}

TEST_F(SchemaStoreTest, ListKeepsOnlySchemaFiles) {
  EXPECT_TRUE(store_->List(ctx_)->empty());
  // Saved in reverse order, so the sorted result below cannot come from the order of creation.
  ASSERT_TRUE(store_->Save(ctx_, schema("b", 1)));
  ASSERT_TRUE(store_->Save(ctx_, schema("a", 1)));
  ASSERT_TRUE(store_->Save(ctx_, schema("a", 2)));  // makes .history
  write(dir_ + "/a.mermaid.md", "x");
  write(dir_ + "/user_mappings.json", "{}");
  write(dir_ + "/c.yaml.tmp", "x");
  // The suffix fits, but it is a folder and has to be left out.
  stdfs::create_directories(dir_ + "/folder.yaml");
  EXPECT_THAT(*store_->List(ctx_), ElementsAre("a", "b"));
}

TEST_F(SchemaStoreTest, BadNamesAreRefusedBeforeAnyFileIsTouched) {
  for (std::string name :
       {std::string("a/b"), std::string(".."), std::string("."), std::string("a\nb"),
        std::string("x:y"), std::string(" a"), std::string("a."), std::string("a\\b"),
        std::string(""), std::string("a|b"), std::string("tab\t"), std::string(101, 'n')}) {
    // Save takes the name from the record while the other calls take it as an argument, so each of
    // them is tried with the same bad name.
    auto st = store_->Save(ctx_, schema(name, 1));
    ASSERT_FALSE(st) << name;
    EXPECT_THAT(st.error().Message(), HasSubstr("invalid template name")) << name;
    EXPECT_FALSE(store_->Load(ctx_, name)) << name;
    EXPECT_FALSE(store_->Delete(ctx_, name)) << name;
    EXPECT_FALSE(store_->Rollback(ctx_, name, 1)) << name;
    EXPECT_FALSE(store_->GetHistory(ctx_, name)) << name;
  }
  // Save creates this folder when it gets that far, so its absence shows that the name was refused
  // first.
  EXPECT_FALSE(stdfs::exists(dir_));
  // The limit itself is allowed; the 101 bytes in the list above are one too many.
  EXPECT_TRUE(ValidateName(std::string(100, 'n')));

  // The limit counts bytes, not characters: these four characters take twelve bytes in UTF-8.
  ASSERT_TRUE(store_->Save(ctx_, schema("客户管理", 1)));
  ASSERT_TRUE(store_->Save(ctx_, schema("客户管理", 2)));
  EXPECT_THAT(*store_->List(ctx_), ElementsAre("客户管理"));
  EXPECT_THAT(*store_->GetHistory(ctx_, "客户管理"), ElementsAre(1));
}

// yaml-cpp alone would read an unclosed quote to the end of the file and load
// the rest of it as one damaged value.
TEST_F(SchemaStoreTest, UnclosedQuotedValueFailsWithFileAndLine) {
  const std::string file = dir_ + "/s.yaml";
  // bad_line counts from 1 and names the line where the quote opens, not where the text runs out.
  // The description is compared just for cases that load; these cover escaped and doubled quotes
  // and a lone quote inside a block, none of which leaves a value open.
  struct Case {
    std::string yaml;
    int bad_line;  // 0: loads
    std::string description;
  } cases[] = {
      {"name: s\ndescription: \"open\nversion: 2\n", 2, ""},
      {"name: s\ndescription: 'it''s open\nversion: 2\n", 2, ""},
      {"name: s\ntables:\n  - name: t\n    fields:\n      - name: \"f\n        type: text\n", 5, ""},
      {"name: s\ndescription: \"say \\\"hi\\\"\"\nversion: 2\n", 0, "say \"hi\""},
      {"name: s\ndescription: 'it''s ok'\n", 0, "it's ok"},
      {"name: s\ndescription: |\n  a \" in a block\n", 0, "a \" in a block\n"},
  };
  for (const auto& c : cases) {
    // The text is written directly, since a save would produce its own YAML from a record.
    write(file, c.yaml);
    auto got = store_->Load(ctx_, "s");
    if (c.bad_line == 0) {
      ASSERT_TRUE(got) << c.yaml << got.error().Message();
      EXPECT_EQ(got->Description, c.description);
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    // The message is built in two layers: the store adds the schema name, the YAML loader the file
    // and line.
    EXPECT_EQ(got.error().Message(),
              fmt::format("failed to unmarshal schema \"s\": yaml: {}: line {}: quoted value is "
                          "never closed",
                          file, c.bad_line));
  }
}

}  // namespace
}  // namespace vantrel::tmpl
