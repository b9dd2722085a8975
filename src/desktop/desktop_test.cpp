// The desktop services on the fake shell: bound ids, downloads and saves,
// the updater with its notifications on a loopback feed, the start-up wait.
#include "desktop/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "desktop/download_service.h"
#include "desktop/startup.h"
#include "desktop/updater_service.h"
#include "platform/webview/fake.h"
#include "server/serve.h"
#include "storage/config_rows.h"
#include "storage/db.h"
#include "testing/app_dir.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace vantrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = platform::webview;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as "", so a missing file fails a content check instead of
// throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the text is on disk
// when this returns. An existing file is truncated first.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The page calls a method by the 32-bit FNV-1a hash of its full name, so renaming a service or a
// method changes its id and breaks the call. Comparing whole maps catches a missing binding as
// well as an extra one.
TEST(DesktopBindings, EveryBoundIdIsTheOneThePageCalls) {
  // Neither SetApp nor InitUpdater runs here, which is why the check further down has no updater
  // to ask.
  UpdaterService updater({}, true);
  DownloadService downloads;
  std::map<std::string, uint32_t> want = {
      {"main.UpdaterService.CheckForUpdate", 596274054u},
      {"main.UpdaterService.DownloadAndInstall", 3864629852u},
      {"main.UpdaterService.GetCurrentVersion", 4080622195u},
      {"main.UpdaterService.SetApp", 3452666539u},
      {"main.UpdaterService.SkipVersion", 1209621001u},
      {"main.DownloadService.DownloadFile", 781231583u},
      {"main.DownloadService.SaveStringToFile", 2318984326u},
      {"main.DownloadService.SetApp", 3703743446u},
  };
  wv::AppOptions o;
  o.bindings = updater.Bindings();
  for (auto& b : downloads.Bindings()) o.bindings.push_back(b);
  std::map<std::string, uint32_t> got;
  for (const auto& b : o.bindings) got[b.name] = wv::FNV1a(b.name);
  EXPECT_EQ(got, want);

  wv::FakeApp app(o);
  // Arguments go in as a JSON array and the result comes back as JSON text, so a string result
  // carries its own quotes.
  auto v = app.CallFromPage("vantrel://app/", 4080622195u, "[]");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "\"1.1.7\"");
  // No updater yet: the check says so instead of failing the call.
  auto check = app.CallFromPage("vantrel://app/", 596274054u, "[]");
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, R"({"available":false,"currentVersion":"1.1.7","error":"更新服务未初始化"})");
  // SetApp takes the shell's application: no page can call it.
  EXPECT_FALSE(app.CallFromPage("vantrel://app/", 3703743446u, "[]"));
  // A page elsewhere reaches nothing.
  EXPECT_FALSE(app.CallFromPage("http://evil.example/", 4080622195u, "[]"));
}

TEST(DesktopAssets, TheIndexIsServedAtTheRoot) {
  // A query does not take part in the lookup: "?x=1" finds the same page as the empty path.
  for (std::string_view p : {"", "index.html", "?x=1"}) {
    auto a = FrontendAsset(p);
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(a->content_type, "text/html; charset=utf-8");
    EXPECT_GT(a->data.size(), 0u);
  }
  EXPECT_FALSE(FrontendAsset("../CMakeLists.txt"));
  EXPECT_FALSE(FrontendAsset("no/such/file.js"));
}

TEST(DesktopNames, SuggestedNamesKeepTheirLastElementOnly) {
  // Both slash kinds separate elements, whatever the platform. "dir/" has nothing after its last
  // separator and ".." is no file name, so both give "".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"report.xlsx", "report.xlsx"},
               {"../../x", "x"},
               {"a/b/c.txt", "c.txt"},
               {"..\\..\\win.bat", "win.bat"},
               {"..", ""},
               {"dir/", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(LastPathElement(c.in), c.want) << c.in;

  // A quoted value may hold an escaped quote, so the third header yields a"b.txt. One malformed
  // part (an unclosed quote, a missing type, an empty value) makes the whole header yield "".
  struct Disp {
    const char* header;
    const char* want;
  } disps[] = {
      {"attachment; filename=\"report.xlsx\"", "report.xlsx"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"ATTACHMENT; FILENAME=\"a\\\"b.txt\"", "a\"b.txt"},
      {"inline", ""},
      {"attachment; filename=\"unclosed", ""},
      {"; filename=x", ""},
      {"attachment; filename=", ""},
  };
  for (const auto& d : disps) EXPECT_EQ(DispositionFilename(d.header), d.want) << d.header;
}

// DownloadFile against a loopback server; the fake dialog answers with a
// path under a fresh folder (a missing sub-folder, so it must be created).
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // The handler captures the fixture, so the server must be gone before the fixture's members
    // are.
    server_ = std::make_unique<testing::LoopbackHTTPServer>(
        [this](const testing::RawRequest& req, testing::RawConn& conn) {
          return handle(req, conn);
        });
    app_ = std::make_unique<wv::FakeApp>(wv::AppOptions{});
    service_.SetApp(app_.get());
    // An empty suggestion gets a substitute name, because "sub/" alone would name no file.
    app_->SetSaveAnswer([this](const wv::SaveDialogOptions& o) -> Result<std::string> {
      return (dir_ / "sub" / (o.suggested_name.empty() ? "unnamed" : o.suggested_name)).string();
    });
  }
  void TearDown() override { server_.reset(); }

  // The return value tells the server whether to keep the connection: /cut returns false to hang
  // up in the middle of a body.
  bool handle(const testing::RawRequest& req, testing::RawConn& conn) {
    using S = testing::LoopbackHTTPServer;
    // Without a '?' find gives npos and substr keeps the whole target, so routes match with or
    // without a query.
    std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/report") {
      return conn.Write(
          S::Reply(200, "xlsx-bytes", "application/octet-stream",
                   {{"Content-Disposition", "attachment; filename=\"report.xlsx\""}}));
    }
    if (path == "/evil") {
      return conn.Write(
          S::Reply(200, "evil", "application/octet-stream",
                   {{"Content-Disposition", "attachment; filename=\"../../evil.sh\""}}));
    }
    if (path == "/api/vantrel/files/download" || path == "/") {
      return conn.Write(S::Reply(200, "body", "application/octet-stream"));
    }
    if (path == "/missing") return conn.Write(S::Reply(404, "no", "text/plain"));
    if (path == "/chunked") {
      // Two chunks of 5 and 6 bytes make "hello world". There is no Content-Length, so the service
      // can't know the total in advance.
      conn.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
      return true;
    }
    if (path == "/cut") {
      // Announces more than it sends, then hangs up.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n");
      // The pause lets the headers go out ahead of the body.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // 300000 bytes need at least five reads of the service's 64 KiB buffer, so part of the body
      // is in the temporary file by the time the connection ends 700000 bytes short.
      conn.Write(std::string(300000, 'p'));
      return false;
    }
    return conn.Write(S::Reply(500, "?", "text/plain"));
  }

  testing::TempDir tmp_{"download"};
  // Its "sub" folder is left uncreated here, so a successful save also proves that missing parents
  // are made.
  fs::path dir_;
  std::unique_ptr<testing::LoopbackHTTPServer> server_;
  std::unique_ptr<wv::FakeApp> app_;
  // The service keeps a pointer to the application and does not own it: a test that replaces app_
  // has to call SetApp again before the next save.
  DownloadService service_;
};

// The suggested name comes from Content-Disposition first, then from the last element of the URL
// path, then from the page. So /api/vantrel/files/download?id=1 suggests "download" although the
// page said "ui.bin", while "/" has no last element and falls back to the page's name.
TEST_F(DownloadTest, DownloadFileSavesWhereTheUserChose) {
  struct Case {
    std::string target;
    std::string ui_name;
    bool success;
    std::string message;     // prefix for failures
    std::string suggestion;  // "-" when no dialog opens
    std::string content;
  } cases[] = {
      {"/report", "ui.bin", true, "下载成功", "report.xlsx", "xlsx-bytes"},
      {"/api/vantrel/files/download?id=1", "ui.bin", true, "下载成功", "download", "body"},
      {"/", "ui.bin", true, "下载成功", "ui.bin", "body"},
      {"/", "../../x", true, "下载成功", "x", "body"},
      {"/evil", "ui.bin", true, "下载成功", "evil.sh", "evil"},
      {"/chunked", "c.txt", true, "下载成功", "chunked", "hello world"},
      {"/missing", "ui.bin", false, "服务器返回错误: 404", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ui_name);
    // Starting without the folder makes each case create it again, and keeps the count of its
    // entries below free of earlier files.
    fs::remove_all(dir_ / "sub");
    // A new application starts with empty dialog and event records, so the checks below see this
    // case alone.
    app_ = std::make_unique<wv::FakeApp>(wv::AppOptions{});
    app_->SetSaveAnswer([this](const wv::SaveDialogOptions& o) -> Result<std::string> {
      return (dir_ / "sub" / o.suggested_name).string();
    });
    // The application set in the previous round is destroyed by now; the service must get the new
    // one before it is used.
    service_.SetApp(app_.get());
    auto r = service_.DownloadFile(server_->URL() + c.target, c.ui_name);
    EXPECT_EQ(r.success, c.success) << r.message;
    EXPECT_EQ(r.message, c.message);
    auto dialogs = app_->SaveDialogs();
    // A refused response ends before the dialog, so the user isn't asked where to save something
    // that can't be had.
    if (c.suggestion == "-") {
      EXPECT_TRUE(dialogs.empty());
      EXPECT_EQ(r.path, "");
      continue;
    }
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].suggested_name, c.suggestion);
    EXPECT_TRUE(dialogs[0].can_create_directories);
    EXPECT_EQ(r.path, (dir_ / "sub" / c.suggestion).string());
    EXPECT_EQ(readFile(r.path), c.content);
    // Only the file itself is left: the temporary one was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 1);
    auto events = app_->Events();
    // Two is the minimum: the first read always sends a progress event, later ones within 200 ms
    // are held back, and the completion comes last.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().name, "download:progress");
    auto first = json::parse(events.front().json);
    EXPECT_EQ(first["filename"], c.suggestion);
    // -1 stands for an unknown total, as with the chunked reply; "xlsx-bytes" gives 10.
    EXPECT_EQ(first["total"], c.target == "/chunked" ? -1 : static_cast<int>(c.content.size()));
    EXPECT_EQ(events.back().name, "download:complete");
    // The texts are compared, not the parsed values, so the order of the keys counts too.
    EXPECT_EQ(events.back().json,
              nlohmann::ordered_json({{"filename", c.suggestion}, {"path", r.path}}).dump());
  }
}

TEST_F(DownloadTest, FailuresAreReportedAndLeaveFilesAlone) {
  // The dialog answers with a file that exists already.
  fs::create_directories(dir_ / "sub");
  fs::path existing = dir_ / "sub" / "keep.txt";
  writeFile(existing, "precious");
  app_->SetSaveAnswer(
      [&](const wv::SaveDialogOptions&) -> Result<std::string> { return existing.string(); });
  // This transfer fails after the dialog and after some data was written, the point where writing
  // straight into the target would have destroyed its content.
  auto cut = service_.DownloadFile(server_->URL() + "/cut", "keep.txt");
  EXPECT_FALSE(cut.success);
  EXPECT_THAT(cut.message, StartsWith("写入文件失败: "));
  EXPECT_EQ(readFile(existing), "precious");
  // The one entry is keep.txt: the temporary file was removed on the way out.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 1);
  for (const auto& e : app_->Events()) EXPECT_NE(e.name, "download:complete");

  // The cases follow the order of the steps: empty link, unsupported scheme, refused connection,
  // dialog, folder. A cancel is recognised in an error text regardless of case and also as an
  // empty path. The last case asks for a folder below a regular file, which can't be created.
  struct Case {
    std::function<Result<std::string>(const wv::SaveDialogOptions&)> answer;
    std::string url;
    std::string message;  // prefix
  } cases[] = {
      {nullptr, "", "下载链接不能为空"},
      {nullptr, "ftp://example.com/x", "创建请求失败: "},
      {nullptr, "http://127.0.0.1:1/x", "网络请求失败: "},
      {[](auto&) -> Result<std::string> { return Fail("dialog Cancelled by user"); },
       server_->URL() + "/", "cancelled"},
      {[](auto&) -> Result<std::string> { return std::string(); }, server_->URL() + "/",
       "cancelled"},
      {[](auto&) -> Result<std::string> { return Fail("no display"); }, server_->URL() + "/",
       "保存对话框失败: no display"},
      {[&](auto&) -> Result<std::string> { return (existing / "under-a-file" / "x").string(); },
       server_->URL() + "/", "创建目录失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.message);
    // The first three cases must fail before a dialog opens. If one did open, this path would lead
    // to a different message and the prefix check would fail.
    app_->SetSaveAnswer(c.answer ? c.answer : [](auto&) -> Result<std::string> {
      return std::string("/nonexistent/never");
    });
    auto r = service_.DownloadFile(c.url, "f.txt");
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.message, StartsWith(c.message));
    EXPECT_EQ(r.path, "");
  }
  EXPECT_EQ(readFile(existing), "precious");
}

TEST_F(DownloadTest, SaveStringToFileWritesTheWholeText) {
  // Empty text is refused before the user is asked for a place.
  auto empty = service_.SaveStringToFile("", "a.csv");
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.message, "文件内容不能为空");
  EXPECT_TRUE(app_->SaveDialogs().empty());

  // The folders in the page's name are dropped: only "a.csv" reaches the dialog.
  auto ok = service_.SaveStringToFile("a,b\n1,2\n", "../exports/a.csv");
  ASSERT_TRUE(ok.success) << ok.message;
  EXPECT_EQ(ok.message, "保存成功");
  EXPECT_EQ(ok.path, (dir_ / "sub" / "a.csv").string());
  EXPECT_EQ(readFile(ok.path), "a,b\n1,2\n");
  struct stat st {};
  ASSERT_EQ(::stat(ok.path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The saved file gets the mode a plain open would give it, not the 0600 of a temporary file:
  // with umask 022 that is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // Saving text sends neither progress nor completion events; the returned result is the only
  // report.
  EXPECT_TRUE(app_->Events().empty());
  EXPECT_EQ(SaveResultJSON(ok),
            nlohmann::ordered_json({{"success", true}, {"message", "保存成功"}, {"path", ok.path}})
                .dump());

  app_->SetSaveAnswer(nullptr);  // the fake's default: the user cancels
  auto cancelled = service_.SaveStringToFile("x", "a.csv");
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.message, "cancelled");
  // A result without a path leaves the key out instead of sending an empty string.
  EXPECT_EQ(SaveResultJSON(cancelled), R"({"success":false,"message":"cancelled"})");
}

// The updater service on a loopback feed whose newest version the test sets.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // Each test makes its own Ed25519 key pair, so the openssl program must be on the PATH.
    run("openssl genpkey -algorithm ed25519 -out key.pem && openssl pkey -in key.pem -pubout "
        "-out pub.pem");
    server_ = std::make_unique<testing::LoopbackHTTPServer>([this](const testing::RawRequest& req,
                                                                   testing::RawConn& conn) {
      // Requests are answered on the server's side while the test changes the release, so both
      // take the same lock.
      std::lock_guard lock(mu_);
      if (req.target == "/vantrel-appcast.xml") {
        return conn.Write(testing::LoopbackHTTPServer::Reply(200, feed(), "application/xml"));
      }
      return conn.Write(testing::LoopbackHTTPServer::Reply(200, release_body_, "application/x"));
    });
    // Installing replaces the file at this path, so it is a scratch file and not the running test
    // program.
    program_ = dir_ / "program-copy";
    writeFile(program_, "old");
    app_ = std::make_unique<wv::FakeApp>(wv::AppOptions{});
  }
  void TearDown() override { server_.reset(); }
  // ASSERT needs a void function and leaves only this one: after a failed command the caller still
  // goes on, with the test marked as failed.
  void run(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + dir_.string() + " && " + cmd + " 2>/dev/null").c_str()), 0);
  }
  // Ed25519 signs the message itself and not a digest of it, hence -rawin. The base64 text is kept
  // on one line (-w0) to fit into an XML attribute.
  std::string sign(const std::string& body) {
    writeFile(dir_ / "rel", body);
    run("openssl pkeyutl -sign -rawin -inkey key.pem -in rel -out rel.sig && base64 -w0 rel.sig "
        "> rel.b64");
    return readFile(dir_ / "rel.b64");
  }
  // Reads the release fields without locking: the caller must hold mu_, which can't be locked
  // twice by one thread. An empty version gives a feed without items, meaning that no release is
  // out.
  std::string feed() {
    if (version_.empty()) return "<rss><channel></channel></rss>";
    return "<rss><channel><item><title>" + version_ + "</title><description>notes " + version_ +
           "</description><enclosure url=\"" + server_->URL() + "/release\" version=\"" + version_ +
           "\" os=\"linux\" arch=\"amd64\" signature=\"" + signature_ +
           "\"/></item></channel></rss>";
  }
  // All three values change under one lock, so a request sees either the old release or the new
  // one and no mixture.
  void setRelease(std::string version, std::string body, std::string signature) {
    std::lock_guard lock(mu_);
    version_ = std::move(version);
    release_body_ = std::move(body);
    signature_ = std::move(signature);
  }
  // Needs the server running and the key pair written, so it can only be called after SetUp. The
  // os and arch given here match those in the feed's enclosure.
  platform::updater::Settings settings() {
    platform::updater::Settings s;
    s.current_version = "1.1.7";
    s.feed_url = server_->URL() + "/vantrel-appcast.xml";
    s.public_key = readFile(dir_ / "pub.pem");
    s.os = "linux";
    s.arch = "amd64";
    s.program_path = program_.string();
    // Records the path instead of replacing the process, which would end the test run.
    s.restart = [this](const std::string& p) -> Status {
      restarted_ = p;
      return Ok();
    };
    return s;
  }

  testing::TempDir tmp_{"updsvc"};
  fs::path dir_;
  fs::path program_;
  // Guards version_, release_body_ and signature_.
  std::mutex mu_;
  std::string version_, release_body_, signature_;
  // Not guarded by mu_: read it only when no install is running, that is after WaitInstall.
  std::string restarted_;
  std::unique_ptr<testing::LoopbackHTTPServer> server_;
  std::unique_ptr<wv::FakeApp> app_;
};

// InitUpdater fails without an application and without a public key. The service stays usable
// afterwards: DownloadAndInstall reports success with nothing done, and the other calls have no
// effect.
TEST_F(UpdaterServiceTest, InitNeedsAnApplicationAndAKey) {
  UpdaterService without_app(settings(), true);
  EXPECT_FALSE(without_app.InitUpdater());
  auto s = settings();
  s.public_key.clear();
  UpdaterService without_key(s, true);
  without_key.SetApp(app_.get());
  auto st = without_key.InitUpdater();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("public key"));
  // Without an updater: nothing to install, skip or ask.
  EXPECT_TRUE(without_key.DownloadAndInstall());
  without_key.SkipVersion("9.9.9");
  without_key.ShowUpdateDialog();
  EXPECT_TRUE(app_->Questions().empty());
}

// Repeating a check for a known version sends nothing more, while a newer version is announced
// again: three checks find an update here, for 1.2.0, 1.2.0 and 1.3.0, and two notifications go
// out.
TEST_F(UpdaterServiceTest, EachNewVersionIsNotifiedOnce) {
  UpdaterService svc(settings(), true);
  svc.SetApp(app_.get());
  ASSERT_TRUE(svc.InitUpdater());

  auto none = svc.CheckForUpdate();
  EXPECT_EQ(UpdateInfoJSON(none), R"({"available":false,"currentVersion":"1.1.7"})");

  // A check only reads the feed, so this release needs neither a body nor a signature.
  setRelease("1.2.0", "", "");
  auto a = svc.CheckForUpdate();
  auto b = svc.CheckForUpdate();
  EXPECT_EQ(
      UpdateInfoJSON(a),
      R"({"available":true,"currentVersion":"1.1.7","latestVersion":"1.2.0","releaseNotes":"notes 1.2.0"})");
  EXPECT_TRUE(b.available);
  setRelease("1.3.0", "", "");
  EXPECT_EQ(svc.CheckForUpdate().latest_version, "1.3.0");

  auto sent = app_->Notifications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, "update-available-1.2.0");
  EXPECT_EQ(sent[0].title, "🚀 Molvane有新版本可用");
  EXPECT_EQ(sent[0].body, "v1.2.0 已就绪，可在应用内「关于系统」中更新");
  EXPECT_EQ(sent[0].category_id, "UPDATE_AVAILABLE");
  EXPECT_EQ(sent[1].id, "update-available-1.3.0");
  auto cats = app_->Categories();
  ASSERT_FALSE(cats.empty());
  // The ids of these actions are what comes back in a response, so they must agree with the ones
  // the response handler looks for.
  ASSERT_EQ(cats[0].actions.size(), 2u);
  EXPECT_EQ(cats[0].actions[0].id, "UPDATE_NOW");
  EXPECT_EQ(cats[0].actions[0].title, "立即更新");
  EXPECT_EQ(cats[0].actions[1].id, "REMIND_LATER");
  EXPECT_EQ(cats[0].actions[1].title, "稍后提醒");
  EXPECT_FALSE(cats[0].has_reply_field);

  // A failing check reports why and sends nothing.
  server_.reset();
  // With the server gone the fetch fails. The failure arrives in the info's error field, and the
  // earlier notifications stay the only ones.
  auto failed = svc.CheckForUpdate();
  EXPECT_FALSE(failed.available);
  EXPECT_THAT(failed.error, HasSubstr("fetch update feed"));
  EXPECT_EQ(app_->Notifications().size(), 2u);
}

// The second constructor argument turns notifications off. The check still returns the update, but
// no version is recorded as notified and ShowUpdateDialog then opens nothing.
TEST_F(UpdaterServiceTest, WithoutNotificationsTheCheckStillReports) {
  UpdaterService svc(settings(), false);
  svc.SetApp(app_.get());
  ASSERT_TRUE(svc.InitUpdater());
  setRelease("1.2.0", "", "");
  EXPECT_TRUE(svc.CheckForUpdate().available);
  EXPECT_TRUE(app_->Notifications().empty());
  EXPECT_EQ(svc.NotifiedVersion(), "");
  svc.ShowUpdateDialog();
  EXPECT_TRUE(app_->Questions().empty());
}

TEST_F(UpdaterServiceTest, NotificationResponses) {
  UpdaterService svc(settings(), true);
  svc.SetApp(app_.get());
  ASSERT_TRUE(svc.InitUpdater());
  int raised = 0;
  // The callback stands for bringing the window forward. It runs for a plain click, and here it
  // also opens the dialog, so raised and the list of questions can be checked separately.
  app_->SetNotificationHandler(HandleUpdateNotificationActions(svc, [&] {
    raised++;
    svc.ShowUpdateDialog();
  }));

  // A click before any check found a version: the window comes forward, no dialog.
  app_->Respond({.notification_id = "update-available-1.2.0", .action_id = ""});
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(app_->Questions().empty());

  setRelease("1.2.0", "new", "");
  ASSERT_TRUE(svc.CheckForUpdate().available);
  // Neither "remind later" nor a response carrying an error may raise the window or open a dialog,
  // even though a version is known by now.
  app_->Respond({.notification_id = "update-available-1.2.0", .action_id = "REMIND_LATER"});
  app_->Respond({.notification_id = "x", .error = "broken"});
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(app_->Questions().empty());

  // A plain click can arrive as "default" as well as with an empty action id; both take the same
  // way.
  app_->Respond({.notification_id = "update-available-1.2.0", .action_id = "default"});
  EXPECT_EQ(raised, 2);
  auto q = app_->Questions();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].title, "发现新版本");
  EXPECT_EQ(q[0].message, "Molvane v1.2.0 已可用，是否立即更新？");
  ASSERT_EQ(q[0].buttons.size(), 2u);
  EXPECT_EQ(q[0].buttons[0].label, "立即更新");
  EXPECT_TRUE(q[0].buttons[0].is_default);
  // Only the first button carries an action. The test does not run it, so no install starts here.
  EXPECT_TRUE(q[0].buttons[0].action);
  EXPECT_EQ(q[0].buttons[1].label, "稍后提醒");
  EXPECT_TRUE(q[0].buttons[1].is_cancel);
  EXPECT_FALSE(q[0].buttons[1].action);
}

// The same version is offered twice, first with a body that doesn't match its signature, then with
// the signed one. The second round also shows that a refused install doesn't block a later one.
TEST_F(UpdaterServiceTest, UpdateNowInstallsOnlyAVerifiedRelease) {
  UpdaterService svc(settings(), true);
  svc.SetApp(app_.get());
  ASSERT_TRUE(svc.InitUpdater());
  // UPDATE_NOW goes straight to the install, so no callback for raising the window is needed.
  app_->SetNotificationHandler(HandleUpdateNotificationActions(svc, nullptr));

  // The signature is genuine but made over another text than the one served, so only checking it
  // against the downloaded bytes can refuse this release.
  setRelease("1.2.0", "tampered", sign("the real 1.2.0"));
  app_->Respond({.notification_id = "update-available-1.2.0", .action_id = "UPDATE_NOW"});
  // The install may still be going on when Respond returns; the program file and restarted_ are
  // only settled after this wait.
  svc.WaitInstall();
  EXPECT_EQ(readFile(program_), "old");
  EXPECT_EQ(restarted_, "");

  setRelease("1.2.0", "the real 1.2.0", sign("the real 1.2.0"));
  app_->Respond({.notification_id = "update-available-1.2.0", .action_id = "UPDATE_NOW"});
  svc.WaitInstall();
  EXPECT_EQ(readFile(program_), "the real 1.2.0");
  EXPECT_EQ(restarted_, program_.string());
}

TEST(DesktopStartup, TheErrorPageEscapesTheMessage) {
  // The message passes through two layers: HTML escaping for the page, then percent-encoding for
  // the URL. Its final "100%" has to travel as "100%25" to be read back unchanged.
  std::string url = StartupErrorURL("bad <script>&'\" 100%");
  ASSERT_THAT(url, StartsWith("data:text/html;charset=utf-8,"));
  std::string enc = url.substr(std::string("data:text/html;charset=utf-8,").size());
  std::string page;
  for (size_t i = 0; i < enc.size(); ++i) {
    // Left unencoded, one of these characters could end the URL's data early or split it.
    ASSERT_EQ(enc.find_first_of("/?# \"<>'"), std::string::npos);
    // Undoes the percent-encoding: two hex digits make one byte, and i skips them.
    if (enc[i] == '%') {
      page.push_back(static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      page.push_back(enc[i]);
    }
  }
  EXPECT_THAT(page, HasSubstr("<h1>Molvane启动失败</h1>"));
  EXPECT_THAT(page, HasSubstr("<p>bad &lt;script&gt;&amp;&#39;&#34; 100%</p>"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  // Inside a path segment the space, '/', '?', '#' and '%' are encoded, while '&', '=', ':', '@'
  // and '~' may stand as they are.
  EXPECT_EQ(EscapePathSegment("a b/c?d#e%f&g=h:i@j~k"), "a%20b%2Fc%3Fd%23e%25f&g=h:i@j~k");
}

// The wait on a loopback stand-in for the backend.
TEST(DesktopStartup, WaitForBackendCountsOnlyOurOwnHealth) {
  // Atomic because the server reads it while the test, and later a second thread, changes it.
  std::atomic<int> status{503};
  testing::LoopbackHTTPServer health([&](const testing::RawRequest&, testing::RawConn& conn) {
    return conn.Write(testing::LoopbackHTTPServer::Reply(status, "{}"));
  });
  using namespace std::chrono_literals;
  // The message names the port asked for.
  const std::string port = health.URL().substr(health.URL().rfind(':') + 1);
  // "bound" tells whether our backend has the port. In the second case the health address answers
  // 200 all the same, but the backend's own report must win, since the answer comes from another
  // program.
  struct Case {
    const char* name;
    bool bound;
    std::optional<Status> result;  // what the backend reports, at once
    int health;
    std::string want;  // "" for success; else a prefix
  } cases[] = {
      {"ours", true, std::nullopt, 200, ""},
      {"port taken by a program answering 200", false,
       Status(Fail(Error(server::kAddressInUse, "bind: Address already in use"))), 200,
       "端口 " + port + " 已被其他程序占用：bind: Address already in use"},
      {"backend failed", false, Status(Fail("database broken")), 503,
       "本地服务启动失败：database broken"},
      {"backend ended", false, Status(Ok()), 503, "本地服务意外停止"},
      {"never ready", false, std::nullopt, 503, "等待本地服务就绪超时（1s）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.health;
    BackendResult result;
    // The report is there before the wait begins, as if the backend had ended at once. Without one
    // the backend counts as still running.
    if (c.result) result.Put(*c.result);
    std::atomic<bool> bound{c.bound};
    auto st = WaitForBackend(health.URL(), 1s, result, bound);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }

  // 503 for a while, then ours: the wait goes on until the 200.
  status = 503;
  BackendResult result;
  std::atomic<bool> bound{true};
  std::thread later([&] {
    // Long enough that the first answer is a 503; the 20 s limit leaves ample room for the change.
    std::this_thread::sleep_for(700ms);
    status = 200;
  });
  EXPECT_TRUE(WaitForBackend(health.URL(), 20s, result, bound));
  later.join();

  // Our 200, but the backend ends within 150 ms: the port belonged to another.
  BackendResult ends;
  std::thread put([&] {
    // The failure comes after the wait has begun, when a 200 is already being answered. As bound
    // stays false, that 200 alone must not count as success.
    std::this_thread::sleep_for(20ms);
    ends.Put(Fail(Error(server::kAddressInUse, "x")));
  });
  status = 200;
  std::atomic<bool> unbound{false};
  auto st = WaitForBackend(health.URL(), 5s, ends, unbound);
  // Joined before the first ASSERT: returning from the test with a joinable thread would end the
  // whole program.
  put.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "端口 " + port + " 已被其他程序占用：x");
}

TEST(DesktopStartup, TheServerSectionAloneIsRewritten) {
  // The default address, and one given by --addr: the stored section names
  // the address the backend listens on.
  struct Case {
    std::string host;
    int port;
  } const cases[] = {{"127.0.0.1", kBackendPort}, {"127.0.0.1", 9123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Each case works in its own application folder, so the settings of the previous case can't
    // make this one pass.
    testing::TempAppDir dir;
    ASSERT_TRUE(dir.Open("desktop-cfg"));
    auto cfg = config::Get();
    // Each value differs from the one expected afterwards, so an unchanged setting can't pass for
    // a rewritten one.
    cfg.Server.Host = "0.0.0.0";
    cfg.Server.Port = 9000;
    cfg.Server.Auth = {true, "admin", "pw", "secret-key"};
    ASSERT_TRUE(config::Save(cfg));
    // A key of another section this build does not know: a full save would drop it.
    auto db = storage::GetDB();
    ASSERT_TRUE(db);
    auto search = storage::LoadConfigSection(db.get(), "search");
    ASSERT_TRUE(search);
    json j = json::parse(*search);
    // Written straight into the stored row, because the config structure has no field for this
    // key.
    j["future_key"] = "kept";
    ASSERT_TRUE(storage::SaveConfigSection(db.get(), "search", j.dump()));

    // The default port goes through the call without arguments, which checks the default address
    // as well.
    ASSERT_TRUE(c.port == kBackendPort ? ApplyDesktopServerSettings()
                                       : ApplyDesktopServerSettings(c.host, c.port));
    auto after = config::Get();
    EXPECT_EQ(after.Server.Host, c.host);
    EXPECT_EQ(after.Server.Port, c.port);
    // The login is switched off and its name and password are emptied, but the secret has to
    // survive.
    EXPECT_FALSE(after.Server.Auth.Enabled);
    EXPECT_EQ(after.Server.Auth.Username, "");
    EXPECT_EQ(after.Server.Auth.Password, "");
    EXPECT_EQ(after.Server.Auth.Secret, "secret-key");
    auto search_after = storage::LoadConfigSection(db.get(), "search");
    ASSERT_TRUE(search_after);
    // A dropped key would read as "" here and fail the comparison.
    EXPECT_EQ(json::parse(*search_after).value("future_key", ""), "kept");
  }
}

}  // namespace
}  // namespace vantrel::desktop
