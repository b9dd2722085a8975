/*
 * Compares the cached session listing with a plain read of every metadata file while the folder
 * keeps changing. Both sides are rendered to the same JSON lines, so a difference in content or
 * order shows as a string mismatch. Saves through the library and added or removed folders must
 * show in the very next listing. Files edited in place get a deadline instead, because the cache
 * may answer from its last snapshot for up to a second.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "eventlog/session_files.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;

// The listing as reading every metadata file gives it.
std::string readEveryFile(const stdfs::path& dir) {
  std::vector<SessionSummary> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    auto m = LoadMetadataFromFile(e.path().string());
    // Folders whose metadata is missing or does not parse are left out, as the listing leaves them
    // out.
    if (!m || !*m) continue;
    const auto& md = **m;
    out.push_back({md.ID, md.Title, md.Status, md.CurrentAgent, md.CreatedAt, md.UpdatedAt});
  }
  // Newest first, like the listing. Sessions with equal times could come out in either order on
  // the two sides, so the test saves each one with a time of its own.
  std::stable_sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.UpdatedAt > b.UpdatedAt;
  });
  std::string text;
  for (const auto& s : out) text += ToJSON(SessionSummaryToJSON(s)) + "\n";
  return text;
}

// Goes through the cache, so each call also leaves behind the state that the next call may reuse.
std::string listed(const stdfs::path& dir) {
  auto list = ListSessionsFromDir(dir.string());
  EXPECT_TRUE(list);
  std::string text;
  for (const auto& s : list.value()) text += ToJSON(SessionSummaryToJSON(s)) + "\n";
  return text;
}

SessionMetadata meta(const std::string& id, std::string title, std::string status, int64_t t) {
  return {id, std::move(title), std::move(status), "", Time::FromUnix(t), Time::FromUnix(t)};
}

TEST(SessionListingTest, FollowsEveryChangeOfTheFolder) {
  auto dir = stdfs::temp_directory_path() / ("vantrel_listing_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  for (int i = 0; i < 20; ++i) {
    std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(SaveMetadataToFile((dir / id).string(), meta(id, "t", "idle", 1000 + i)));
  }
  // Settled files are kept as read; each step changes the folder right
  // after a listing, as fast as it can.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps add up, each starting from the folder the one before left. The words idle and done
  // have equal length, so the s3 rewrite keeps the file size and cannot be noticed by size alone.
  // The time 9000 lifts s4 above the others, which lie between 1000 and 1019.
  const Step steps[] = {
      {"nothing changed", [] {}},
      {"written here, same size",
       [&] {
         ASSERT_TRUE(SaveMetadataToFile((dir / "s3").string(), meta("s3", "t", "done", 1003)));
       }},
      {"written here, newest now",
       [&] {
         ASSERT_TRUE(SaveMetadataToFile((dir / "s4").string(), meta("s4", "u", "idle", 9000)));
       }},
      {"folder removed", [&] { stdfs::remove_all(dir / "s5"); }},
      {"folder made by another program",
       [&] {
         stdfs::create_directories(dir / "new");
         std::ofstream(dir / "new" / "metadata.json")
             << R"({"id":"new","title":"n","status":"idle","updated_at":"2026-01-01T00:00:00Z"})";
       }},
      {"a file beside the folders", [&] { std::ofstream(dir / "stray") << "x"; }},
  };
  for (const auto& s : steps) {
    // Listing right before the change gives the cache the old state, so a stale answer would show
    // in the comparison after it.
    EXPECT_EQ(listed(dir), readEveryFile(dir)) << "before: " << s.name;
    s.change();
    EXPECT_EQ(listed(dir), readEveryFile(dir)) << s.name;
  }

  // A file another program changes in place, long after it was listed, is
  // seen within about a second (the folder's times don't change with it).
  const Step elsewhere[] = {
      {"changed elsewhere",
       [&] {
         std::ofstream(dir / "s7" / "metadata.json", std::ios::trunc)
             << R"({"id":"s7","title":"changed elsewhere","status":"idle"})";
       }},
      {"made unreadable elsewhere", [&] { std::ofstream(dir / "s6" / "metadata.json") << "{"; }},
  };
  for (const auto& s : elsewhere) {
    // The pause is longer than the 100 ms after which file times count as settled, so the files
    // are held in the cache when the edit comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(listed(dir), readEveryFile(dir)) << "before: " << s.name;
    s.change();
    // The loop ends at the first match. Ten seconds is far more than the one-second snapshot life,
    // which leaves room for a slow machine, and the check after the loop reports a lasting
    // mismatch.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (listed(dir) != readEveryFile(dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed(dir), readEveryFile(dir)) << s.name;
  }
  stdfs::remove_all(dir);
  // Entries cached earlier must not outlive the folder: once it is gone the listing is empty.
  EXPECT_TRUE(ListSessionsFromDir(dir.string()).value().empty());
}

}  // namespace
}  // namespace vantrel::eventlog
