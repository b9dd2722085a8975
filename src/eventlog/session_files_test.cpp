/*
 * Checks how session metadata and artifact lists are stored as JSON in one folder per session,
 * then listed, updated and merged. The fixture tests share nothing but a scratch directory named
 * after the process id, which an environment variable announces as the app directory. Within a
 * test the steps build on each other's files, so their order matters. The last test needs no files
 * and only compares keys.
 */
#include "eventlog/session_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/text.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;

class SessionFilesTest : public ::testing::Test {
 protected:
  // The variable is set before the reset, so a lookup made after the reset meets the scratch
  // directory. Removing the directory first clears what an aborted run with the same process id
  // may have left.
  void SetUp() override {
    app_ = stdfs::temp_directory_path() / ("vantrel_sessfiles_" + std::to_string(::getpid()));
    stdfs::remove_all(app_);
    stdfs::create_directories(app_);
    ::setenv("VANTREL_APP_DIR", app_.c_str(), 1);
    ResetAppDirForTest();
  }
  // Unsetting comes before the reset here too, or the next lookup could still be given the
  // directory that is about to go.
  void TearDown() override {
    ::unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    stdfs::remove_all(app_);
  }
  std::string read(const stdfs::path& p) { return fs::ReadFile(p).value(); }
  stdfs::path app_;
};

// The offset is in seconds east of UTC: 1767225600 is midnight UTC on 2026-01-01, so it prints as
// 08:00:00+08:00 in the expected file text.
Time at(int64_t unix) { return Time::FromUnix(unix).In(8 * 3600); }

TEST_F(SessionFilesTest, MetadataFileAndListing) {
  auto sessions = app_ / "sessions";
  // A folder that does not exist is an empty listing, not an error.
  EXPECT_TRUE(ListSessionsFromDir((app_ / "nowhere").string()).value().empty());

  // Both sessions are created at the same moment, but s-new is updated 86400 seconds later. Only
  // the update time can therefore put it first in the listing.
  SessionMetadata old{"s-old", "旧 <会话>", "completed", "", at(1767225600), at(1767225600)};
  SessionMetadata recent{"s-new", "新", "idle", "coder", at(1767225600), at(1767312000)};
  ASSERT_TRUE(SaveMetadataToFile((sessions / "s-old").string(), old));
  ASSERT_TRUE(SaveMetadataToFile((sessions / "s-new").string(), recent));
  EXPECT_EQ(read(sessions / "s-old" / "metadata.json"),
            "{\n  \"id\": \"s-old\",\n  \"title\": \"旧 \\u003c会话\\u003e\",\n"
            "  \"status\": \"completed\",\n  \"created_at\": \"2026-01-01T08:00:00+08:00\",\n"
            "  \"updated_at\": \"2026-01-01T08:00:00+08:00\"\n}");
  // Three entries the listing has to pass over without failing: a folder with no metadata, one
  // whose metadata does not parse, and a plain file.
  stdfs::create_directories(sessions / "no-metadata");
  stdfs::create_directories(sessions / "damaged");
  std::ofstream(sessions / "damaged" / "metadata.json") << "{not json";
  std::ofstream(sessions / "stray-file") << "x";

  auto list = ListSessionsFromDir(sessions.string());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "s-new");
  EXPECT_EQ((*list)[1].ID, "s-old");
  // Unlike the metadata file, the summary JSON keeps the agent key when it is empty.
  EXPECT_NE(ToJSON(SessionSummaryToJSON((*list)[1])).find("\"current_agent\":\"\""), std::string::npos);

  auto loaded = LoadMetadataFromFile((sessions / "s-new").string());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->CurrentAgent, "coder");
  EXPECT_TRUE((*loaded)->UpdatedAt.Identical(recent.UpdatedAt));
  // A missing file is a success that holds no value, while a damaged one is an error. Callers have
  // to check both levels before they use the metadata.
  auto missing = LoadMetadataFromFile((sessions / "no-metadata").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto damaged = LoadMetadataFromFile((sessions / "damaged").string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message().rfind("parse metadata.json: invalid JSON: ", 0), 0u);

  // The callback receives an optional and must test it before changing a field. What it returns
  // here is what the next load finds.
  ASSERT_TRUE(UpdateMetadataFile((sessions / "s-old").string(),
                                 [](std::optional<SessionMetadata> m) {
                                   if (m) m->Status = "processing";
                                   return m;
                                 }));
  EXPECT_EQ(LoadMetadataFromFile((sessions / "s-old").string()).value()->Status, "processing");
  for (const auto& e : stdfs::directory_iterator(sessions / "s-old")) {
    EXPECT_EQ(e.path().filename(), "metadata.json");  // no temporary left behind
  }
}

// Builds a message with a single finished file_write call, the shape from which artifacts are
// extracted.
AgentMessage writeCall(std::string result) {
  auto rec = std::make_shared<ToolCallRecord>();
  rec->Name = "file_write";
  rec->Result = std::move(result);
  AgentMessage m;
  m.Events.push_back({"tool_call", "", rec, std::nullopt});
  return m;
}

// The path goes in without JSON escaping, so a backslash must arrive already doubled. The second
// literal needs its own delimiter because its text contains a parenthesis followed by a quote,
// which would end a plain raw string.
std::string written(const std::string& path) {
  return R"({"message":"已写入 )" + path + R"j( (3 行)","total_lines":3})j";
}

TEST_F(SessionFilesTest, HTMLArtifactsFromFileWrites) {
  std::string ws = WorkspaceDir();
  struct Case {
    std::string result;
    std::optional<std::string> want;
  };
  // Wanted paths are relative to the workspace and use forward slashes; nullopt means no HTML
  // artifact. The extension and the workspace prefix match in any letter case. A path that climbs
  // out is refused even when it starts inside: a/../../up.html comes down to ../up.html. A result
  // with an error message yields nothing, and plain text that is not JSON is still understood.
  const Case cases[] = {
      {written("reports/weekly report.HTML"), "reports/weekly report.HTML"},
      {written(ws + "/site/index.htm"), "site/index.htm"},
      {written(text::ToLower(ws) == ws ? ws + "/A.html" : text::ToLower(ws) + "/A.html"), "A.html"},
      {written("/etc/elsewhere.html"), std::nullopt},
      {written("../outside.html"), std::nullopt},
      {written("a/../../up.html"), std::nullopt},
      {written("notes.md"), std::nullopt},
      {written("page.html.bak"), std::nullopt},
      {written(R"(docs\\guide.html)"), "docs/guide.html"},
      {R"j({"message":"已写入 x.html (3 行)","error_message":"写入文件失败: disk full"})j", std::nullopt},
      {"已写入 plain.html (12行)", "plain.html"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLPathFromFileWriteResult(c.result, ws), c.want) << c.result;
  }

  // Three writes give two artifacts, since the second path differs from the first only in letter
  // case and separator. The spelling seen first is kept.
  auto arts = ExtractArtifactsFromMessages(
      "s1", {writeCall(written("reports/weekly report.HTML")),
             writeCall(written(R"(reports\\Weekly Report.html)")),
             writeCall(written("other.htm"))});
  ASSERT_EQ(arts.size(), 2u);
  const auto& a = arts[0];
  EXPECT_EQ(a.Path, "reports/weekly report.HTML");
  EXPECT_EQ(a.Name, "weekly report.HTML");
  EXPECT_EQ(a.Extension, "HTML");
  EXPECT_EQ(a.Type, "file");
  // The path is percent-encoded as one query value, so its slash becomes %2F and its space %20.
  // The same URL serves as the artifact's ID.
  EXPECT_EQ(a.URL, "/api/vantrel/files/download?path=reports%2Fweekly%20report.HTML");
  EXPECT_EQ(a.ID, a.URL);
  EXPECT_EQ(a.SessionID, "s1");
  EXPECT_EQ(a.Metadata, "");
  EXPECT_EQ(arts[1].Extension, "htm");
}

TEST_F(SessionFilesTest, ArtifactFiles) {
  std::string dir = SessionDir("s2");
  HistoryRecorder empty;
  // With nothing recorded the file is still written, as a JSON null, and it loads as an empty list
  // just as an absent file does.
  ASSERT_TRUE(SaveArtifactsFromRecorder("s2", empty));
  EXPECT_EQ(read(stdfs::path(dir) / "artifacts.json"), "null");
  EXPECT_TRUE(LoadArtifactsFromFile(dir).value().empty());
  EXPECT_TRUE(LoadArtifactsFromFile(SessionDir("none")).value().empty());

  SessionArtifact build{.ID = "build-1", .SessionID = "s2", .Name = "tool.exe", .Type = "file",
                        .URL = "/api/vantrel/files/download?path=bin%2Ftool.exe",
                        .Metadata = R"({"size":3})", .CreatedAt = at(1000), .UpdatedAt = at(1000)};
  ASSERT_TRUE(AddArtifactToFile("s2", build));
  // Adding the same ID again replaces the entry instead of appending one: metadata and update time
  // come from the new value, but the creation time stays at 1000.
  SessionArtifact again = build;
  again.Metadata = R"({"size":4})";
  again.CreatedAt = at(2000);
  again.UpdatedAt = at(2000);
  ASSERT_TRUE(AddArtifactToFile("s2", again));
  auto list = LoadArtifactsFromFile(dir).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Metadata, R"({"size":4})");
  EXPECT_TRUE(list[0].CreatedAt == at(1000));
  EXPECT_TRUE(list[0].UpdatedAt == at(2000));

  // The tool name comes with the call and the path with the result, so both events are recorded
  // and tied together by the id w1.
  HistoryRecorder rec;
  qlevent::Event ev;
  ev.Type = "message";
  ev.AgentName = "coder";
  qlevent::MessageToolCall c;
  c.id = "w1";
  c.function.name = "file_write";
  ev.ToolCalls = {c};
  rec.RecordEvent(ev);
  qlevent::Event res;
  res.Type = "tool_result";
  res.AgentName = "coder";
  res.ToolCallID = "w1";
  res.Content = written("page.html");
  rec.RecordEvent(res);
  rec.FinalizeCurrent();
  ASSERT_TRUE(SaveArtifactsFromRecorder("s2", rec));
  ASSERT_TRUE(SaveArtifactsFromRecorder("s2", rec));  // nothing new the second time
  list = LoadArtifactsFromFile(dir).value();
  ASSERT_EQ(list.size(), 2u);
  // Saving from a recorder merges into the file: the entry added by hand survives and keeps its
  // place ahead of the recorded one.
  EXPECT_EQ(list[0].ID, "build-1");
  EXPECT_EQ(list[1].Path, "page.html");
  std::string file = read(stdfs::path(dir) / "artifacts.json");
  EXPECT_EQ(file.rfind("[\n  {\n    \"id\": ", 0), 0u);
  EXPECT_NE(file.back(), '\n');

  // Damaged file: nothing is written over it.
  std::ofstream(stdfs::path(dir) / "artifacts.json") << "[{";
  EXPECT_FALSE(SaveArtifactsFromRecorder("s2", rec));
  EXPECT_EQ(read(stdfs::path(dir) / "artifacts.json"), "[{");

  // A session id becomes a folder name, so an empty id, a parent step and either kind of separator
  // are refused by both writers.
  for (const char* bad : {"", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(AddArtifactToFile(bad, build)) << bad;
    EXPECT_FALSE(SaveArtifactsFromRecorder(bad, rec)) << bad;
  }
}

TEST(ArtifactKeyTest, SameFileSameKey) {
  struct Case {
    std::string a, b;
  };
  // The first pair takes the path out of the download URL, decodes %2F and ignores letter case.
  // The second evens out backslashes, a leading slash and a "." step.
  const Case same[] = {
      {"/api/vantrel/files/download?path=Reports%2FA.html", "reports/a.html"},
      {"reports\\A.HTML", "/reports/./a.html"},
      {"https://x/Y.html", "https://x/Y.html"},
  };
  for (const auto& c : same) EXPECT_EQ(NormalizeArtifactKey(c.a), NormalizeArtifactKey(c.b)) << c.a;
  // Comparing a foreign URL with itself would pass even if its key were lowercased, so this pins
  // the exact text, capital Y included.
  EXPECT_EQ(NormalizeArtifactKey("https://x/Y.html"), "https://x/Y.html");
  EXPECT_EQ(NormalizeArtifactKey(""), "");
}

}  // namespace
}  // namespace vantrel::eventlog
