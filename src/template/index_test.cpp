/*
 * Drives the template index, the change log and the name-to-id map against real files in a
 * temporary folder. The fixture tests open stores on paths below that folder, call them, and then
 * check returned values and often the file's exact text, so the on-disk format is fixed here too.
 * Several tests plant a hand-written or broken file first, to pin how duplicates, unknown keys and
 * parse errors are handled. The log line parser needs no files and runs from a plain table of
 * cases.
 */
#include "template/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/fs.h"
#include "testing/temp_dir.h"

namespace vantrel::tmpl {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so the folder and its files are not shared
// between tests.
class TemplateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.String(); }
  // Dereferences the result unchecked, so the file must already exist.
  std::string read(const std::string& name) { return *fs::ReadFile(dir_ + "/" + name); }

  Context ctx_;
  testing::TempDir tmp_{"tmplidx"};
  std::string dir_;
};

// LastUsed, TableCount and InstanceCount keep their defaults, which lets a test detect old values
// surviving a replacement.
IndexEntry entry(std::string name, std::string agent = {}) {
  IndexEntry e;
  e.Name = std::move(name);
  e.Version = 1;
  e.Agent = std::move(agent);
  e.Platform = "lark";
  e.TargetType = "base";
  e.Status = "active";
  return e;
}

TEST_F(TemplateFilesTest, IndexUpdateReplacesWholeEntriesInInsertionOrder) {
  auto index = NewIndexStore(dir_ + "/index.yaml");
  EXPECT_TRUE(index->ListTemplates(ctx_)->empty());
  // Listing a missing index succeeds with an empty list and must not create the file as a side
  // effect.
  EXPECT_FALSE(stdfs::exists(dir_ + "/index.yaml"));

  IndexEntry a = entry("a", "agent-a");
  a.TableCount = 3;
  a.LastUsed = "2026-01-02T03:04:05+08:00";
  ASSERT_TRUE(index->UpdateTemplate(ctx_, a));
  ASSERT_TRUE(index->UpdateTemplate(ctx_, entry("b")));
  ASSERT_TRUE(index->UpdateTemplate(ctx_, entry("a")));  // empties agent, table_count
  auto list = index->ListTemplates(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Equality with a bare entry shows that the agent, table count and last-used time of the earlier
  // version were cleared, not merged. Being at position 0 shows that replacing keeps the original
  // place instead of moving the entry behind b.
  EXPECT_EQ((*list)[0], entry("a"));
  EXPECT_EQ((*list)[1], entry("b"));
  EXPECT_THAT(read("index.yaml"), HasSubstr("total_templates: 2"));

  ASSERT_TRUE(index->UpdateTemplate(ctx_, a));
  EXPECT_EQ(*index->GetTemplate(ctx_, "a"), a);
  auto missing = index->GetTemplate(ctx_, "zz");
  ASSERT_FALSE(missing);
  // The two lookups word their errors differently: GetTemplate quotes the name, UpdateStatus on
  // the next line does not.
  EXPECT_EQ(missing.error().Message(), "template \"zz\" not found in index");
  EXPECT_EQ(index->UpdateStatus(ctx_, "zz", "x").error().Message(), "template zz not found");
  ASSERT_TRUE(index->UpdateStatus(ctx_, "b", "archived"));
  EXPECT_EQ(index->GetTemplate(ctx_, "b")->Status, "archived");

  // The entry is built afresh, so its status is active although the stored b is now archived. Its
  // TableCount is 0, which is why the expected text has no table count key.
  ojson j = IndexEntryToJSON(entry("b"));
  EXPECT_EQ(ToJSON(j),
            R"({"name":"b","description":"","version":1,"agent":"","platform":"lark",)"
            R"("target_type":"base","instance_count":0,"last_used":"","status":"active"})");
}

TEST_F(TemplateFilesTest, IndexActsOnTheFirstOfTwoEntriesOfOneName) {
  auto index = NewIndexStore(dir_ + "/index.yaml");
  // The planted total of 9 disagrees with the three entries, and one entry carries an unknown key.
  // Loading must accept both, and the next save must write the real count.
  ASSERT_TRUE(fs::AtomicWriteFile(dir_ + "/index.yaml", R"(updated: "kept"
total_templates: 9
templates:
  - {name: dup, version: 1, unknown: x}
  - {name: other, version: 5}
  - {name: dup, version: 2}
)"));
  EXPECT_EQ(index->GetTemplate(ctx_, "dup")->Version, 1);
  IndexEntry e = entry("dup");
  e.Version = 7;
  ASSERT_TRUE(index->UpdateTemplate(ctx_, e));
  auto list = *index->ListTemplates(ctx_);
  EXPECT_EQ(list[0].Version, 7);
  EXPECT_EQ(list[2].Version, 2);
  // The list is now dup 7, other 5, dup 2. Removal takes only the first dup and leaves other and
  // dup 2, hence the size of 2 below.
  ASSERT_TRUE(index->RemoveTemplate(ctx_, "dup"));
  list = *index->ListTemplates(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "other");
  EXPECT_EQ(list[1].Version, 2);
  std::string text = read("index.yaml");
  // The updated text survives two saves, so a save must not overwrite a value that is already
  // there.
  EXPECT_THAT(text, HasSubstr("updated: kept"));
  EXPECT_THAT(text, HasSubstr("total_templates: 2"));
}

TEST_F(TemplateFilesTest, RemovingAnUnknownNameStillWritesTheIndex) {
  // The nested folder does not exist yet; the save has to create it.
  auto index = NewIndexStore(dir_ + "/nested/index.yaml");
  ASSERT_TRUE(index->RemoveTemplate(ctx_, "nobody"));
  std::string text = *fs::ReadFile(dir_ + "/nested/index.yaml");
  EXPECT_THAT(text, HasSubstr("total_templates: 0"));
  EXPECT_THAT(text, HasSubstr("templates: []"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/nested/index.yaml").c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A broken index is an error and stays as it was.
  ASSERT_TRUE(fs::AtomicWriteFile(dir_ + "/nested/index.yaml", "templates: [\n"));
  // The unclosed bracket makes the load fail, and the update must stop there: writing a new list
  // would destroy the content a person could still repair.
  auto st2 = index->UpdateTemplate(ctx_, entry("x"));
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().Message(), HasSubstr("failed to unmarshal index file: "));
  EXPECT_EQ(*fs::ReadFile(dir_ + "/nested/index.yaml"), "templates: [\n");
}

TEST(ParseLogLine, SplitsIntoFourParts) {
  struct Case {
    std::string line;
    LogEntry want;
  } cases[] = {
      {"[2026-01-02T03:04:05+08:00] ingest | crm | fields=3",
       {"2026-01-02T03:04:05+08:00", "ingest", "crm", "fields=3"}},
      {"[t] op | tpl | a | b | c  ", {"t", "op", "tpl", "a | b | c"}},
      {"[t] x] y | op | tpl | d", {"t", "x] y", "op", "tpl | d"}},
      {"t] op | tpl | d", {"t", "op", "tpl", "d"}},
      {"[t] op | tpl", {"t", "op", "tpl", ""}},
      {"no bracket here ", {"", "", "", "no bracket here"}},
  };
  // Only the first "] " closes the timestamp, so "[t] x] y | op | tpl | d" gives t, then x] y, op
  // and "tpl | d". The rest is cut at the first two " | " separators, and later ones stay in the
  // detail.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLine(c.line), c.want) << c.line;
}

TEST_F(TemplateFilesTest, LogAppendsLinesAndReadsThemBack) {
  Logger log(dir_ + "/log.md");
  std::vector<LogEntry> entries;
  // A log that was never written reads as success with no entries.
  ASSERT_TRUE(log.ReadAll(ctx_, entries));
  EXPECT_TRUE(entries.empty());

  LogEntry a{"2026-01-02T03:04:05+08:00", "ingest", "crm", "added 名称 | Stage"};
  LogEntry b{"2026-01-02T03:04:06+08:00", "evolve", "crm", "new field"};
  ASSERT_TRUE(log.Append(ctx_, a));
  ASSERT_TRUE(log.Append(ctx_, b));
  EXPECT_EQ(read("log.md"),
            "[2026-01-02T03:04:05+08:00] ingest | crm | added 名称 | Stage\n"
            "[2026-01-02T03:04:06+08:00] evolve | crm | new field\n");
  ASSERT_TRUE(log.ReadAll(ctx_, entries));
  EXPECT_THAT(entries, ElementsAre(a, b));

  // A line beyond 64 KiB ends the reading with the entries before it.
  ASSERT_TRUE(log.Append(ctx_, {"t", "op", "crm", std::string(70000, 'x')}));
  // This valid line after the long one tells stopping from skipping: a reader that merely skipped
  // the long line would return a, b, b.
  ASSERT_TRUE(log.Append(ctx_, b));
  EXPECT_FALSE(log.ReadAll(ctx_, entries));
  // The vector already held a and b from the earlier call, so this also shows that ReadAll refills
  // it instead of appending.
  EXPECT_THAT(entries, ElementsAre(a, b));

  Logger nowhere(dir_ + "/missing/log.md");
  auto st = nowhere.Append(ctx_, a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("open log: "));
}

TEST_F(TemplateFilesTest, UserMappingsAreSortedIndentedAndNeverLost) {
  UserMappingStore users(dir_ + "/sub/user_mappings.json");
  EXPECT_TRUE(users.Get()->empty());
  ASSERT_TRUE(users.Set("张三", "ou_1"));
  ASSERT_TRUE(users.Set("Bob", "ou_2"));
  ASSERT_TRUE(users.Set("alice", "ou_3"));
  ASSERT_TRUE(users.Set("Bob", "ou_4"));
  // Keys are ordered by bytes: B is 0x42, a is 0x61, and the Chinese name starts with 0xE5. The
  // file ends without a newline.
  EXPECT_EQ(*fs::ReadFile(dir_ + "/sub/user_mappings.json"),
            "{\n  \"Bob\": \"ou_4\",\n  \"alice\": \"ou_3\",\n  \"张三\": \"ou_1\"\n}");
  auto got = users.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("张三"), "ou_1");

  // Three ways to be unusable: broken syntax, an array instead of an object, and a value that is
  // not a string.
  for (const char* stored : {"{broken", "[1,2]", "{\"a\": 1}"}) {
    ASSERT_TRUE(fs::AtomicWriteFile(dir_ + "/sub/user_mappings.json", stored));
    EXPECT_FALSE(users.Get()) << stored;
    EXPECT_FALSE(users.Set("new", "ou_9")) << stored;
    EXPECT_EQ(*fs::ReadFile(dir_ + "/sub/user_mappings.json"), stored);
  }
  // A JSON null, unlike the cases above, counts as an empty map.
  ASSERT_TRUE(fs::AtomicWriteFile(dir_ + "/sub/user_mappings.json", "null"));
  EXPECT_TRUE(users.Get()->empty());
}

TEST_F(TemplateFilesTest, UserMappingsOfAnotherFileAreMergedInOnce) {
  const std::string main = dir_ + "/user_mappings.json";
  const std::string older = dir_ + "/schemas/user_mappings.json";
  struct Case {
    std::string name;
    std::optional<std::string> main, older;  // nullopt: no such file
    bool ok;
    std::optional<std::string> want_main;  // the main file after the merge
    bool older_left;
  } cases[] = {
      {"only the older file", std::nullopt, R"({"张三":"ou_1"})", true,
       "{\n  \"张三\": \"ou_1\"\n}", false},
      {"both, a clash keeps the main id", R"({"a":"ou_a","b":"ou_main"})",
       R"({"b":"ou_old","c":"ou_c"})", true,
       "{\n  \"a\": \"ou_a\",\n  \"b\": \"ou_main\",\n  \"c\": \"ou_c\"\n}", false},
      {"nothing new", R"({"a":"ou_a"})", R"({"a":"ou_x"})", true, R"({"a":"ou_a"})", false},
      {"no older file", R"({"a":"ou_a"})", std::nullopt, true, R"({"a":"ou_a"})", false},
      {"a broken older file stays", R"({"a":"ou_a"})", "{broken", false, R"({"a":"ou_a"})", true},
      {"a broken main file stays", "{broken", R"({"c":"ou_c"})", false, "{broken", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    // Recreates the root folder along with schemas, as the line above removed both.
    ASSERT_TRUE(fs::MkdirAll(dir_ + "/schemas"));
    if (c.main) ASSERT_TRUE(fs::AtomicWriteFile(main, *c.main));
    if (c.older) ASSERT_TRUE(fs::AtomicWriteFile(older, *c.older));
    auto users = NewUserMappingStore(main);
    EXPECT_EQ(static_cast<bool>(users->MergeFrom(older)), c.ok);
    auto got = fs::ReadFile(main);
    ASSERT_TRUE(got);
    // In the "nothing new" case the text stays unindented, which shows the main file is not
    // rewritten when no pair is added, though the older file is still removed.
    EXPECT_EQ(*got, *c.want_main);
    EXPECT_EQ(std::filesystem::exists(older), c.older_left);
  }
  // Every caller of one file shares its store and lock.
  EXPECT_EQ(NewUserMappingStore(main), NewUserMappingStore(dir_ + "/./user_mappings.json"));
  // Both temporary pointers are alive while they are compared, so the result cannot come from an
  // address being reused.
  EXPECT_NE(NewUserMappingStore(main), NewUserMappingStore(older));
}

}  // namespace
}  // namespace vantrel::tmpl
