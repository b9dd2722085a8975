/*
 * Runs the store against real temporary folders and checks both what its methods return and what
 * lands in the files. The tests follow a wiki from first save to deletion, then the failures, then
 * the exact keys of the YAML and JSON forms, and last a race between threads. Each test makes its
 * own folder and Store, so they share no state beyond an unchanging context and can run in any
 * order.
 */
#include "wiki/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "testing/temp_dir.h"

namespace vantrel::wiki {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

const Context kStoreCtx;

// Created, Updated and the tags stay empty, so a save has to fill the stamps itself. Texts derive
// from the name: config("x") has the description "d-x" and the folder "wikis/x".
WikiConfig config(const std::string& name) {
  WikiConfig c;
  c.Name = name;
  c.Description = "d-" + name;
  c.VaultPath = "/v";
  c.SubDir = "wikis/" + name;
  c.Version = 1;
  c.BoundAgent = "wiki-" + name;
  return c;
}

TEST(WikiStoreTest, LifeOfAnEntry) {
  testing::TempDir dir("wiki-store");
  // The root is a folder inside the temporary one that does not exist yet, so the test can tell
  // whether the constructor or List creates anything.
  Store store((dir / "wikis").string());

  // A fresh root: nothing listed, nothing made.
  auto empty = store.List(kStoreCtx);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(stdfs::exists(dir / "wikis"));

  // The first save: configs/, the file and an index entry with zero counts.
  WikiConfig c = config("x");
  ASSERT_TRUE(store.Save(kStoreCtx, c));
  EXPECT_TRUE(c.Created.empty()) << "the caller's record stays as it was";
  auto loaded = store.Load(kStoreCtx, "x");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Created.empty());
  // Equal because the first save copies the new updated stamp into the empty created.
  EXPECT_EQ(loaded->Created, loaded->Updated);
  auto list = store.List(kStoreCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].FileCount, 0);
  EXPECT_EQ((*list)[0].TagCount, 0);
  EXPECT_EQ((*list)[0].LastActive, "");
  EXPECT_EQ((*list)[0].Created, loaded->Created);

  // Statistics, then a second save with an empty created and a new version:
  // the entry keeps created and the counts, takes the rest.
  ASSERT_TRUE(store.UpdateStats(kStoreCtx, "x", 7, 3, "2024-05-01T09:30:00+08:00"));
  WikiConfig again = config("x");
  again.Version = 2;
  again.Created = "";
  again.Description = "changed";
  ASSERT_TRUE(store.Save(kStoreCtx, again));
  list = store.List(kStoreCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].FileCount, 7);
  EXPECT_EQ((*list)[0].TagCount, 3);
  EXPECT_EQ((*list)[0].LastActive, "2024-05-01T09:30:00+08:00");
  EXPECT_EQ((*list)[0].Version, 2);
  EXPECT_EQ((*list)[0].Description, "changed");
  // This is still the stamp of the first save, although the second one passed an empty created.
  EXPECT_EQ((*list)[0].Created, loaded->Created);

  // Index order is the order of first saves.
  ASSERT_TRUE(store.Save(kStoreCtx, config("b")));
  ASSERT_TRUE(store.Save(kStoreCtx, config("a")));
  list = store.List(kStoreCtx);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].Name, "b");
  EXPECT_EQ((*list)[2].Name, "a");

  // Delete keeps the vault and the other entries in order.
  ASSERT_TRUE(store.Delete(kStoreCtx, "b"));
  list = store.List(kStoreCtx);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "a");
  auto gone = store.Load(kStoreCtx, "b");
  ASSERT_FALSE(gone);
  // The whole message is compared, so the quotes around the name are part of what is fixed here.
  EXPECT_EQ(gone.error().Message(), "wiki \"b\" config not found");
}

TEST(WikiStoreTest, FailuresAndRefusals) {
  testing::TempDir dir("wiki-store");
  Store store(dir.String());
  const std::string index = (dir / "index.yaml").string();

  auto missing = store.Load(kStoreCtx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "wiki \"nope\" config not found");

  // Deleting a missing name still rewrites the index with a fresh stamp.
  ASSERT_TRUE(store.Delete(kStoreCtx, "nope"));
  auto first = fs::ReadFile(index);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, HasSubstr("updated: "));
  EXPECT_THAT(*first, HasSubstr("wikis: []"));

  // A configuration without an index entry.
  ASSERT_TRUE(fs::MkdirAll(dir / "configs"));
  // Written around the store, so no index entry exists. It holds only a name, so the Load below
  // also shows that the other keys may be missing.
  ASSERT_TRUE(fs::AtomicWriteFile(dir / "configs/lone.yaml", "name: lone\n"));
  auto stats = store.UpdateStats(kStoreCtx, "lone", 1, 1, "");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Message(), "wiki lone not found in index");
  EXPECT_TRUE(store.Load(kStoreCtx, "lone"));

  // A broken index fails the index calls; Load still works.
  ASSERT_TRUE(fs::AtomicWriteFile(index, "wikis: [unclosed\n"));
  // All four calls have to fail for this list to be valid, since error() may only be taken from a
  // failed result.
  for (const auto& err : {store.List(kStoreCtx).error(), store.Save(kStoreCtx, config("y")).error(),
                          store.Delete(kStoreCtx, "other").error(),
                          store.UpdateStats(kStoreCtx, "lone", 1, 1, "").error()}) {
    EXPECT_THAT(err.Message(), HasSubstr("unmarshal index: "));
  }
  EXPECT_TRUE(store.Load(kStoreCtx, "lone"));

  // Names that are no single component (or would reach a front matter line).
  for (const std::string bad : {"a/b", "a\\b", "..", ".", "", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store.Save(kStoreCtx, config(bad)));
    EXPECT_FALSE(store.Load(kStoreCtx, bad));
    EXPECT_FALSE(store.Delete(kStoreCtx, bad));
  }
  // Either folder would show that the refused "a/b" had been used as a path.
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_FALSE(stdfs::exists(dir / "configs" / "a"));
}

TEST(WikiStoreTest, FileKeysAndTheirJSONTwins) {
  testing::TempDir dir("wiki-store");
  Store store(dir.String());
  WikiConfig c = config("k");
  // Unquoted, "#ml" would start a YAML comment and be lost, so this tag tests the string encoding
  // when the file is read back.
  c.Tags = {"ai", "#ml"};
  c.LarkSpaceID = "sp";
  c.LarkNodeMap = {{"pages/b.md", "n2"}, {"pages/a.md", "n1"}};
  c.LastSyncTime = "2024-05-01T09:30:00Z";
  ASSERT_TRUE(store.Save(kStoreCtx, c));
  ASSERT_TRUE(store.UpdateStats(kStoreCtx, "k", 2, 1, "t"));

  auto index = fs::ReadFile(dir / "index.yaml");
  ASSERT_TRUE(index);
  for (const char* key : {"vaultpath:", "subdir:", "boundagent:", "filecount:", "tagcount:",
                          "lastactive:", "name:", "description:", "version:", "created:"}) {
    EXPECT_THAT(*index, HasSubstr(key));
  }
  // The underscore spelling belongs to the configuration file and the JSON; the index must not
  // contain it.
  EXPECT_THAT(*index, ::testing::Not(HasSubstr("vault_path")));
  auto list = store.List(kStoreCtx);
  ASSERT_TRUE(list);
  ojson j = ToJSON((*list)[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the keys as well as their names, so ToJSON has to keep
  // the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "vault_path", "sub_dir",
                                            "version", "created", "updated", "bound_agent",
                                            "file_count", "tag_count", "last_active"}));

  // Every configuration key is written, empty or not, in order; the node
  // map in key order; the file reads back to the same record.
  auto file = fs::ReadFile(dir / "configs/k.yaml");
  ASSERT_TRUE(file);
  // Each search starts where the last key was found, so a key that is present but comes too early
  // is not found and fails the test.
  size_t at = 0;
  for (const char* key : {"name:", "description:", "vault_path:", "sub_dir:", "version:",
                          "created:", "updated:", "tags:", "bound_agent:", "lark_space_id:",
                          "lark_node_map:", "pages/a.md", "pages/b.md", "last_sync_time:"}) {
    auto pos = file->find(key, at);
    ASSERT_NE(pos, std::string::npos) << key << " in\n" << *file;
    at = pos;
  }
  auto back = store.Load(kStoreCtx, "k");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tags, c.Tags);
  EXPECT_EQ(back->LarkNodeMap, c.LarkNodeMap);
  EXPECT_EQ(back->LastSyncTime, c.LastSyncTime);
  EXPECT_FALSE(back->SyncInProgress);
  EXPECT_EQ(ToJSON(*back).count("SyncInProgress"), 0u);
}

TEST(WikiStoreTest, OneOfManyCreatesOfANameWins) {
  testing::TempDir dir("wiki-store");
  Store store(dir.String());
  // Atomic because the threads below may count at the same time.
  std::atomic<int> won{0};
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them, so the count is
    // final before it is checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        auto got = store.SaveIfAbsent(kStoreCtx, config("same"));
        // Only a true result counts as a win; an error and a false for a taken name both leave the
        // counter alone.
        if (got && *got) ++won;
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  // A single entry shows that the 15 losing calls did not append their own.
  EXPECT_EQ(store.List(kStoreCtx)->size(), 1u);
}

}  // namespace
}  // namespace vantrel::wiki
