// The toolbox routes over the real route table, a real database and real
// programs (shell scripts) launched and stopped.
#include "server/handler/toolbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/appdir.h"
#include "common/cleaner.h"
#include "platform/agentkit/tasks.h"
#include "qlevent/event.h"
#include "server/handler/route_call.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/file/file.h"
#include "tools/golang/golang.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;

// Signal 0 delivers nothing and only tests whether the pid exists. A child that has ended but has
// not been waited for still counts, so this turns false after the watcher has reaped it.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Every test gets its own folder, which holds both the database and the scripts used as programs,
// and a route table that is called directly.
class ToolboxRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.String();
    ASSERT_TRUE(storage::InitDB(dir_));
    RegisterToolboxRoutes(e_);
  }
  void TearDown() override {
    // The order matters: the watchers wait for their programs, so the programs end first or the
    // join would sit out a 600 second sleep, and the watchers write statuses, so they are joined
    // before the database closes.
    StopAllToolboxPrograms();
    platform::agentkit::JoinAllTasks();
    if (auto db = storage::GetDB()) db->Close();
  }
  json call(std::string method, std::string target) {
    return RouteCall(e_, std::move(method), std::move(target));
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // An item with versions 1 and 2, each with a file of its own.
  std::string item(const std::string& id, const std::string& body = "exec sleep 600") {
    storage::ToolboxItem it;
    it.ID = id;
    it.Name = id;
    // The item starts out on its _v1 file and is moved to the _v2 file below, which leaves two
    // versions with different paths.
    it.Path = script(id + "_v1", body);
    it.Size = 1;
    it.OS = "linux";
    it.Arch = "amd64";
    it.BuildStatus = "success";
    it.Description = "first";
    EXPECT_TRUE(storage::CreateItem(storage::GetDB().get(), it));
    const std::string v2 = script(id + "_v2", body);
    // The two texts differ by one trailing space, so an exact comparison later shows which of them
    // a reply carries.
    EXPECT_TRUE(storage::CreateVersion(storage::GetDB().get(), id, "second ", "second", v2));
    // Points the item itself at the second file, so the plain download and the launch use _v2, and
    // that is the path returned.
    EXPECT_TRUE(storage::UpdateItemMeta(storage::GetDB().get(), id, v2, 1, "h", "success"));
    return v2;
  }
  testing::TempDir tmp_{"toolbox"};
  std::string dir_;
  engine::Engine e_;
};

TEST_F(ToolboxRoutes, ListsDetailsDiffsAndDownloads) {
  const std::string v2 = item("hello-1");
  const std::string gone = item("gone-2");
  // Only the _v2 file goes, the one the item points at; the records and the _v1 file remain, which
  // sets up the missing file cases below.
  stdfs::remove(gone);
  auto list = call("GET", "/api/vantrel/toolbox");
  ASSERT_EQ(list["_status"], 200) << list.dump();
  ASSERT_EQ(list["data"].size(), 2u);
  for (const auto& it : list["data"]) {
    // Compares two truths, so it fails both when hello-1 lacks its link and when gone-2 has one.
    EXPECT_EQ(it.contains("download_url"), it["id"] == "hello-1") << it.dump();
  }
  auto detail = call("GET", "/api/vantrel/toolbox/hello-1");
  ASSERT_EQ(detail["_status"], 200);
  const auto& d = detail["data"];
  EXPECT_EQ(d["running"], false);
  ASSERT_EQ(d["versions"].size(), 2u);
  // The newest version has to come first.
  EXPECT_EQ(d["versions"][0]["version"], 2);
  EXPECT_EQ(d["versions"][1]["version"], 1);
  EXPECT_EQ(d["versions"][0]["download_url"], "/api/vantrel/toolbox/hello-1/versions/2/download");
  EXPECT_EQ(d["download_url"], "/api/vantrel/toolbox/hello-1/download");

  std::ifstream f(v2);
  const std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto latest = RouteCallRaw(e_, "GET", "/api/vantrel/toolbox/hello-1/download");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body, bytes);
  // The name ends in _v2 because the item's own download follows its current path, while version 1
  // below still serves _v1.
  EXPECT_EQ(latest.Header("Content-Disposition"), "attachment; filename=\"hello-1_v2\"");
  auto v1 = RouteCallRaw(e_, "GET", "/api/vantrel/toolbox/hello-1/versions/1/download");
  EXPECT_EQ(v1.status, 200);
  EXPECT_EQ(v1.Header("Content-Disposition"), "attachment; filename=\"hello-1_v1\"");
  auto ranged = RouteCallRaw(e_, "GET", "/api/vantrel/toolbox/hello-1/download", "",
                             {{"Range", "bytes=0-3"}});
  EXPECT_EQ(ranged.status, 206);
  // Both ends of a byte range are included, so 0-3 is four bytes: "#!/b" from the script's first
  // line.
  EXPECT_EQ(ranged.body, bytes.substr(0, 4));

  auto diff = call("GET", "/api/vantrel/toolbox/hello-1/versions/2/diff");
  EXPECT_EQ(diff["_status"], 200);
  EXPECT_EQ(diff["data"]["diff_patch"], "second");

  // Every request here is refused and changes nothing, so the cases do not depend on their order.
  // A malformed version is a 400, a well-formed but unknown one such as 9 a 404.
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/vantrel/toolbox/hello-1/versions/0/diff", 400, "invalid version number"},
      {"GET", "/api/vantrel/toolbox/hello-1/versions/-1/diff", 400, "invalid version number"},
      {"GET", "/api/vantrel/toolbox/hello-1/versions/x/diff", 400, "invalid version number"},
      {"GET", "/api/vantrel/toolbox/hello-1/versions/9/diff", 404, "version not found"},
      {"GET", "/api/vantrel/toolbox/hello-1/versions/x/download", 400, "invalid version number"},
      {"GET", "/api/vantrel/toolbox/hello-1/versions/9/download", 404, "version not found"},
      {"GET", "/api/vantrel/toolbox/nope", 404, "item not found"},
      {"GET", "/api/vantrel/toolbox/nope/download", 404, "item not found"},
      {"GET", "/api/vantrel/toolbox/gone-2/download", 404, "file not found: " + gone},
      {"GET", "/api/vantrel/toolbox/gone-2/versions/2/download", 404,
       "version file not found: " + gone},
      {"POST", "/api/vantrel/toolbox/gone-2/launch", 400, "executable not found: " + gone},
      {"POST", "/api/vantrel/toolbox/nope/launch", 404, "item not found"},
      {"DELETE", "/api/vantrel/toolbox/nope", 404, "item not found"},
      {"GET", "/api/vantrel/toolbox/%2e%2e/download", 404, "item not found"},
      {"POST", "/api/vantrel/toolbox/%2e%2e/launch", 404, "item not found"},
  };
  // The encoded dots are expected to be treated as an id like any other, one that no item has, and
  // so to end in "item not found".
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r["_status"], c.status) << c.path << " " << r.dump();
    EXPECT_EQ(r.value("message", ""), c.message) << c.path << " " << r.dump();
  }
}

// Two sessions build the same output in one workspace with the real go:
// each item downloads its own build, and deleting one leaves the other's
// files alone.
TEST_F(ToolboxRoutes, ItemsBuiltFromOneOutputKeepTheirOwnFiles) {
  if (!stdfs::exists("/usr/bin/go")) GTEST_SKIP() << "no go";
  ::setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
  // Called after each change of the variable, here and in the destructor below, so that the next
  // lookup of the app folder takes the new value.
  ResetAppDirForTest();
  // A destructor does the undoing because a failed ASSERT returns from the test early, and later
  // tests must not inherit this folder.
  struct restore {
    ~restore() {
      ::unsetenv("VANTREL_APP_DIR");
      ResetAppDirForTest();
    }
  } restoreAppDir;
  // Asked for after the reset, so the workspace lies inside this test's folder.
  const std::string ws = WorkspaceDir();
  stdfs::create_directories(ws + "/hello");
  std::ofstream(ws + "/hello/go.mod") << "module example.com/hello\n\ngo 1.19\n";
  const tools::golang::GoTools go("/usr/bin/go",
                                  *tools::file::FileTools::NewFileToolsWithTrusted(ws, ""));
  // Both sessions build with this same request, so the session id is what has to keep their items
  // and files apart.
  const tools::golang::GoBuildRequest req{.work_dir = "hello", .output = "bin/hello"};
  std::map<std::string, std::string> built;  // item id -> the bytes its build wrote
  for (const std::string session : {"S", "T"}) {
    // The source is rewritten with the session's letter, which makes the two programs differ in
    // their bytes.
    std::ofstream(ws + "/hello/main.go")
        << "package main\n\nfunc main() { println(\"" << session << "\") }\n";
    auto r = json::parse(*go.GoBuild(qlevent::WithSessionID(Context::Background(), session), req));
    ASSERT_EQ(r["success"], true) << r.dump();
    std::ifstream f(ws + "/" + r["path"].get<std::string>(), std::ios::binary);
    // Kept in memory right after the build, so a later build that overwrote the file would show up
    // as a difference in the download.
    built[tools::golang::goBuildToolboxItemID(session, req.output)] =
        std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // Equal ids for the two sessions would have collapsed into a single entry here.
  ASSERT_EQ(built.size(), 2u);
  auto downloads = [&](const std::string& id, int status) {
    for (const std::string path : {"/download", "/versions/1/download"}) {
      auto d = RouteCallRaw(e_, "GET", "/api/vantrel/toolbox/" + id + path);
      EXPECT_EQ(d.status, status) << id << path;
      if (status == 200) {
        // EXPECT_TRUE on the comparison keeps two whole binaries out of the failure message.
        EXPECT_TRUE(d.body == built[id]) << id << path << ": not its own build";
      }
    }
  };
  // Runs after both builds are done, when the second has had its chance to damage the first one's
  // file.
  for (const auto& [id, bytes] : built) downloads(id, 200);
  // Were the two builds equal, the download checks could not tell a mix-up from a correct answer.
  EXPECT_NE(built.begin()->second, built.rbegin()->second);

  const std::string gone = tools::golang::goBuildToolboxItemID("S", req.output);
  const std::string kept = tools::golang::goBuildToolboxItemID("T", req.output);
  EXPECT_EQ(RouteCallRaw(e_, "DELETE", "/api/vantrel/toolbox/" + gone).status, 204);
  // S built first and its file is hello_v1; it goes with its item, while T's download below has to
  // go on working.
  EXPECT_FALSE(stdfs::exists(ws + "/hello/bin/hello_v1"));
  downloads(gone, 404);
  downloads(kept, 200);
}

// Records written before builds kept their files apart can point two items
// at one file: deleting one item keeps the file the other still needs.
TEST_F(ToolboxRoutes, DeleteKeepsAFileAnotherItemPointsAt) {
  // This is the _v2 path that first-1 currently points at; second-2 is given the very same one.
  const std::string shared = item("first-1");
  storage::ToolboxItem other;
  other.ID = "second-2";
  other.Name = "second";
  other.Path = shared;
  other.BuildStatus = "success";
  ASSERT_TRUE(storage::CreateItem(storage::GetDB().get(), other));
  EXPECT_EQ(RouteCallRaw(e_, "DELETE", "/api/vantrel/toolbox/first-1").status, 204);
  EXPECT_FALSE(stdfs::exists(dir_ + "/first-1_v1")) << "a file of its own goes";
  EXPECT_TRUE(stdfs::exists(shared));
  EXPECT_EQ(RouteCallRaw(e_, "GET", "/api/vantrel/toolbox/second-2/download").status, 200);
  // With first-1's record gone no other item names the file any more, so this delete may remove
  // it.
  EXPECT_EQ(RouteCallRaw(e_, "DELETE", "/api/vantrel/toolbox/second-2").status, 204);
  EXPECT_FALSE(stdfs::exists(shared)) << "the last item pointing at it takes it";
}

// Races launches against each other, then follows one item through stop, repeated restarts and
// deletion while it is running.
TEST_F(ToolboxRoutes, LaunchHoldsTheProgramUntilStopped) {
  item("prog-1");
  std::atomic<int> ok{0}, conflict{0};
  std::atomic<int> pid{0};
  std::vector<std::thread> launches;
  // The running check and the store are one step under a lock, so one of the 20 calls wins and the
  // other 19 get a 409.
  for (int i = 0; i < 20; ++i) {
    launches.emplace_back([&] {
      auto r = call("POST", "/api/vantrel/toolbox/prog-1/launch");
      if (r["_status"] == 200) {
        ++ok;
        pid = r["data"]["pid"].get<int>();
      } else if (r["_status"] == 409 && r["message"] == "item is already running") {
        ++conflict;
      }
    });
  }
  for (auto& t : launches) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 19);
  // Has to come before the next check: with the pid still 0, kill would address the test's own
  // process group and report it as alive.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  auto detail = call("GET", "/api/vantrel/toolbox/prog-1");
  EXPECT_EQ(detail["data"]["running"], true);
  // The launch overwrites build_status, which held "success" after the item was made.
  EXPECT_EQ(detail["data"]["build_status"], "running");

  auto stop = call("POST", "/api/vantrel/toolbox/prog-1/stop");
  EXPECT_EQ(stop["data"]["message"], "stopped successfully");
  // Waiting is needed because the pid disappears when the watcher has reaped the child, which can
  // be after the stop was answered.
  EXPECT_TRUE(testing::WaitFor([&] { return !alive(pid); }));
  EXPECT_TRUE(testing::WaitFor([&] {
    return call("GET", "/api/vantrel/toolbox/prog-1")["data"]["build_status"] == "stopped";
  }));
  // The first stop took the entry out of the map, so this one finds nothing to kill and still
  // answers with the id.
  auto again = call("POST", "/api/vantrel/toolbox/prog-1/stop");
  EXPECT_EQ(again["data"]["message"], "already stopped");
  EXPECT_EQ(again["data"]["id"], "prog-1");

  // Launch and stop again and again: no child is left behind.
  for (int i = 0; i < 50; ++i) {
    auto r = call("POST", "/api/vantrel/toolbox/prog-1/launch");
    // The launch must succeed straight after the stop, since the stop has already freed the id.
    ASSERT_EQ(r["_status"], 200) << r.dump();
    const int p = r["data"]["pid"];
    call("POST", "/api/vantrel/toolbox/prog-1/stop");
    ASSERT_TRUE(testing::WaitFor([&] { return !alive(p); }));
  }

  // Delete ends a running program and removes every version file.
  auto r = call("POST", "/api/vantrel/toolbox/prog-1/launch");
  // The program is left running on purpose, so that the delete has something to end.
  const int last = r["data"]["pid"];
  auto del = RouteCallRaw(e_, "DELETE", "/api/vantrel/toolbox/prog-1");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  EXPECT_TRUE(testing::WaitFor([&] { return !alive(last); }));
  EXPECT_FALSE(stdfs::exists(dir_ + "/prog-1_v1"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/prog-1_v2"));
  EXPECT_EQ(call("GET", "/api/vantrel/toolbox/prog-1")["_status"], 404);
}

TEST_F(ToolboxRoutes, AProgramEndingByItselfIsStopped) {
  // The script exits at once and nobody calls stop, so clearing the entry and writing the status
  // fall to the watcher alone.
  item("short-1", "exit 0");
  auto r = call("POST", "/api/vantrel/toolbox/short-1/launch");
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_TRUE(testing::WaitFor([&] {
    auto d = call("GET", "/api/vantrel/toolbox/short-1")["data"];
    return d["running"] == false && d["build_status"] == "stopped";
  }));
  // A 200 and not a 409 shows that the ended program no longer holds the id.
  EXPECT_EQ(call("POST", "/api/vantrel/toolbox/short-1/launch")["_status"], 200);
}

// The watcher of a stopped program ends after the next launch has begun: its
// "stopped" must not land on the program now running.
TEST_F(ToolboxRoutes, AnEarlierProgramsEndNeverMarksTheNextLaunchStopped) {
  item("again-1");
  // A baseline, so that tasks which have nothing to do with this test do not spoil the counts
  // below.
  const size_t idle = platform::agentkit::RunningTasks();
  // Whether the first watcher ends before or after the second launch is a matter of timing, hence
  // the many rounds.
  for (int i = 0; i < 100; ++i) {
    auto first = call("POST", "/api/vantrel/toolbox/again-1/launch");
    ASSERT_EQ(first["_status"], 200) << first.dump();
    ASSERT_EQ(call("POST", "/api/vantrel/toolbox/again-1/stop")["data"]["message"],
              "stopped successfully");
    // Launched without waiting for the first watcher, which is what lets its end fall into the
    // second program's life.
    auto next = call("POST", "/api/vantrel/toolbox/again-1/launch");
    ASSERT_EQ(next["_status"], 200) << next.dump();
    // Only the watcher of the second launch is left.
    ASSERT_TRUE(testing::WaitFor([&] { return platform::agentkit::RunningTasks() == idle + 1; }));
    // Read after the first watcher has finished, so a wrong "stopped" from it would already be in
    // the database.
    auto d = call("GET", "/api/vantrel/toolbox/again-1")["data"];
    ASSERT_EQ(d["running"], true) << "round " << i;
    ASSERT_EQ(d["build_status"], "running") << "round " << i;
    call("POST", "/api/vantrel/toolbox/again-1/stop");
    // The second watcher has to finish too, so that the next round starts from the baseline again.
    ASSERT_TRUE(testing::WaitFor([&] { return platform::agentkit::RunningTasks() == idle; }));
    ASSERT_EQ(call("GET", "/api/vantrel/toolbox/again-1")["data"]["build_status"], "stopped");
  }
}

TEST_F(ToolboxRoutes, ShutdownEndsLaunchedPrograms) {
  item("kept-1");
  auto r = call("POST", "/api/vantrel/toolbox/kept-1/launch");
  ASSERT_EQ(r["_status"], 200) << r.dump();
  const int pid = r["data"]["pid"];
  ASSERT_TRUE(alive(pid));
  // Runs the clean-up that the launch registered, which calls StopAllToolboxPrograms.
  EXPECT_TRUE(ProcessCleaner().ExecuteAndClear());
  EXPECT_TRUE(testing::WaitFor([&] { return !alive(pid); }));
  // Needs no waiting: the map is emptied before the programs are killed, and the running flag is
  // read from the map.
  EXPECT_EQ(call("GET", "/api/vantrel/toolbox/kept-1")["data"]["running"], false);
}

}  // namespace
}  // namespace vantrel::server::handler
