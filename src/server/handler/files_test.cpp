// The file and share routes against the backend's real router on a loopback
// port, with curl (and unzip) as the client.
#include "server/handler/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/process/process.h"
#include "server/api/auth.h"
#include "server/engine/serve_file.h"
#include "server/engine/server.h"
#include "server/handler/file_access.h"
#include "server/handler/share.h"
#include "server/router.h"
#include "testing/app_dir.h"
#include "testing/devtools.h"
#include "testing/free_port.h"
#include "testing/processes.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One answer as curl saw it. The status stays 0 when curl printed no code, for instance because it
// could not connect. The head is kept as received, and Header lowercases both sides when it
// compares.
struct Reply {
  int status = 0;
  std::string headers;  // the last response head, lowercased names
  std::string body;
  // Parses with exceptions off, so a body that is not JSON gives a discarded value here instead of
  // a parse error thrown in the middle of a test.
  ojson JSON() const { return ojson::parse(body, nullptr, false); }
  // Looks a header up by name in any case and returns the first match with the value's own case
  // kept. The colon belongs to the searched prefix, so a longer name with the same beginning does
  // not match. An absent header gives "", the same as an empty one, and the tests use that to
  // check that a header was not sent.
  std::string Header(std::string_view name) const {
    std::string want = text::ToLower(name) + ":";
    for (const std::string& line : text::Split(headers, "\r\n")) {
      if (text::ToLower(line).rfind(want, 0) == 0) {
        return std::string(text::TrimSpace(line.substr(want.size())));
      }
    }
    return "";
  }
};

// Runs a command from its argument list, without a shell, so paths and JSON need no quoting. A
// command that could not be run fails the test but still returns an empty Output: this function
// returns a value, where ASSERT cannot be used. Callers then read an empty text, which atoi turns
// into status 0.
platform::process::Output runTool(std::vector<std::string> argv) {
  auto out = platform::process::Run(Context::Background(), {.argv = std::move(argv)});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : platform::process::Output{};
}

// Sets access and modification time to a whole second, on a link itself rather than its target.
// The ASSERT leaves only this helper; the calling test goes on.
void touch(const stdfs::path& p, std::time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Creates the parent folders and replaces the whole content of an existing file, whose mode stays.
// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// line can read the file. Adding a new file also changes its folder's modification time.
void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The same seed gives the same bytes on each run, so a test can tell two versions apart by their
// seeds and repeat a failure exactly. Every byte value can occur, including NUL and line breaks,
// so the result must be handled by length.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// The server runs inside the test process on a loopback port, while curl runs as a child process
// and talks to it over HTTP. A test lays out files in ws_, calls startServer, sends requests with
// curl, get or sendJSON, and then checks both the replies and the files on disk. Because the
// server shares the process, tests can also set its hooks, reset its stores and inspect its open
// descriptors.
class FilesTest : public ::testing::Test {
 protected:
  // Clears the stores and the login throttle, which live for the whole process and could still
  // hold what an earlier test did. No server is started here, since tests first put their files,
  // links or hooks in place.
  void SetUp() override {
    engine::SetReleaseMode(true);
    ASSERT_TRUE(app_.Open("files"));
    ResetFileStoresForTest();
    api::GlobalLoginThrottle().Reset();
    ws_ = WorkspaceDir();
    stdfs::create_directories(ws_);
    // A folder apart from the workspace, with a known file in it. Tests point links here and later
    // check that the file was neither read, changed nor removed.
    outside_ = stdfs::path(app_.Path()) / "outside";
    stdfs::create_directories(outside_);
    put(outside_ / "secret.txt", "outside secret");
    tmp_ = stdfs::path(app_.Path()) / "client";
    stdfs::create_directories(tmp_);
    spool_ = stdfs::path(app_.Path()) / "spool";
    stdfs::create_directories(spool_);
  }
  // The order matters: the server stops before the stores are emptied and the hook is put back. A
  // test's hook may refer to local variables of the test body, which are already gone here, so no
  // request may reach it any more.
  void TearDown() override {
    stopServer();
    ResetFileStoresForTest();
    SetRevealInFileManagerFn(nullptr);
  }

  // Starts a fresh server, stopping a running one first. With login, the account is saved to the
  // configuration before Init reads it, and token_ is made after the secret is in place. Without
  // login nothing is undone: once a test has started with login, a later plain start still has it
  // on, so a test that needs both must begin without.
  void startServer(bool login = false) {
    stopServer();
    if (login) {
      auto cfg = config::Get();
      cfg.Server.Auth = {true, "admin", "pw", "files-test-secret"};
      ASSERT_TRUE(config::Save(cfg));
      token_ = api::GenerateToken("admin");
    }
    // Each start picks a new port, so an address built with url() before a restart no longer fits.
    // The access options and Listen must be given the same port.
    port_ = vantrel::testing::FreeLoopbackPort();
    api::AccessOptions access;
    access.port = port_;
    access.server_mode = true;
    auto e = server::Init(access, config::Get());
    ASSERT_TRUE(e) << e.error().Message();
    engine::ServerOptions opts;
    opts.spool_dir = spool_.string();
    server_ = std::make_unique<engine::Server>(*e, opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1", port_));
    server_->Serve();
  }
  // Does nothing when no server runs, so startServer and TearDown call it without asking. Shutdown
  // may take up to ten seconds; its result is dropped because the server is destroyed either way.
  void stopServer() {
    if (server_)
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    server_.reset();
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // curl with the given arguments; the body goes to `body_file` when given.
  Reply curl(std::vector<std::string> args, const std::string& path,
             const stdfs::path& body_file = {}) {
    stdfs::path head = tmp_ / "head", body = body_file.empty() ? tmp_ / "body" : body_file;
    // The head and the body go to files, so the status code from -w is all that curl prints on
    // standard output and can be parsed as it stands. The caller's arguments come before the
    // address.
    std::vector<std::string> argv = {"curl", "-sS",         "-D", head.string(),
                                     "-o",   body.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    std::error_code ec;
    // curl may create no output file for an empty reply, and the body of the previous request
    // would then be read as this one's. The error code overload keeps a problem here from
    // throwing.
    stdfs::remove(body, ec);
    auto out = runTool(argv);
    Reply r;
    r.status = std::atoi(out.stdout_text.c_str());
    std::string heads = vantrel::testing::ReadFile(head);
    // Only the last head counts (after redirects or 100 Continue).
    size_t last = heads.rfind("HTTP/1.1 ");
    r.headers = last == std::string::npos ? heads : heads.substr(last);
    // With a body_file the caller works on the file itself, such as a zip given to unzip, and the
    // reply's body stays empty.
    if (body_file.empty()) r.body = vantrel::testing::ReadFile(body);
    return r;
  }
  // Extra arguments can change the request: with "-L" curl follows redirects, and both the status
  // and the kept head are then those of the last response.
  Reply get(const std::string& path, std::vector<std::string> args = {}) {
    return curl(std::move(args), path);
  }
  // Sends no login token, so with login on the protected routes answer 401 to it. curl reads a
  // --data-binary value that starts with "@" as a file name, but dumped JSON never starts that
  // way.
  Reply sendJSON(const std::string& method, const std::string& path, const json& body) {
    return curl(
        {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body.dump()}, path);
  }

  // Keeps the reply's order, so an ElementsAre on the result checks the sorting as well as the
  // entries.
  std::vector<std::string> names(const ojson& list) {
    std::vector<std::string> out;
    for (const ojson& f : list) out.push_back(f["path"].get<std::string>());
    return out;
  }

  // Upload bodies wait in the spool folder: no name there, and nothing open
  // once the request ended.
  void expectNothingSpooled() {
    EXPECT_TRUE(stdfs::is_empty(spool_));
    // Counts this process's descriptors that point into the spool folder. For a file without a
    // name Linux still shows the former path, with " (deleted)" after it, so comparing the
    // beginning finds it. The slash keeps a folder whose name merely begins the same from
    // counting.
    auto open_there = [&] {
      int n = 0;
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor can be closed between listing it and reading its link, since server threads
        // keep running; the read then fails and the entry is passed over.
        auto target = stdfs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(spool_.string() + "/", 0) == 0) n++;
      }
      return n;
    };
    // The client can have its reply before the server lets go of the body, so the count is polled
    // for up to twenty seconds. It returns as soon as nothing is open.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_there() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_there(), 0) << "a body file stayed open";
  }

  // Declared first and therefore destroyed last, after the server that works inside this folder.
  vantrel::testing::TempAppDir app_;
  stdfs::path ws_, outside_, tmp_, spool_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<engine::Server> server_;
};

// Folders come first, then files, each group newest first: new-dir (3000) before old-dir (1000),
// then newest.txt (5000). a.txt and b.txt share the time 2000, so their names decide, although
// b.txt was written first.
TEST_F(FilesTest, ListingPutsFoldersFirstNewestFirstAndHidesDotNames) {
  stdfs::create_directories(ws_ / "old-dir");
  stdfs::create_directories(ws_ / "new-dir");
  stdfs::create_directories(ws_ / ".git");
  put(ws_ / "b.txt", "b");
  put(ws_ / "a.txt", "a");
  put(ws_ / "newest.txt", "n");
  put(ws_ / ".env", "KEY=1");
  put(ws_ / "new-dir" / "inner.txt", "x");
  // The times are set after all files are written, because creating inner.txt would otherwise move
  // new-dir's time to now.
  touch(ws_ / "old-dir", 1000);
  touch(ws_ / "new-dir", 3000);
  touch(ws_ / "a.txt", 2000);
  touch(ws_ / "b.txt", 2000);
  touch(ws_ / "newest.txt", 5000);
  startServer();

  Reply r = get("/api/vantrel/files");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson data = r.JSON()["data"];
  EXPECT_THAT(names(data), ElementsAre("new-dir", "old-dir", "newest.txt", "a.txt", "b.txt"));
  // Compares the dumped text, which fixes the order of the keys too, as ojson keeps the order in
  // which they were added.
  EXPECT_EQ(data[2].dump(),
            R"({"name":"newest.txt","path":"newest.txt","is_dir":false,"size":1,"mod_time":5000})");
  r = get("/api/vantrel/files?path=new-dir");
  EXPECT_THAT(names(r.JSON()["data"]), ElementsAre("new-dir/inner.txt"));

  // The workspace itself is listed by leaving the path out; naming it as "." is refused. A missing
  // folder and a path that is a file have answers of their own.
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"path=missing", 404, "目录不存在或无法访问"},
      {"path=a.txt", 400, "路径不是目录"},
      {"path=.", 400, "无效的路径"},
  };
  for (const auto& tc : cases) {
    r = get("/api/vantrel/files?" + tc.query);
    EXPECT_EQ(r.status, tc.status) << tc.query;
    EXPECT_EQ(r.JSON()["message"], tc.message) << tc.query;
  }
}

TEST_F(FilesTest, PathsThatLeaveTheWorkspaceAreRefusedEverywhere) {
  put(ws_ / "docs" / "a..b.txt", "dots");
  stdfs::create_symlink(outside_, ws_ / "out-dir");
  stdfs::create_symlink(outside_ / "secret.txt", ws_ / "out-file");
  startServer();
  // The first path is a real file inside the workspace and is still refused, because of the two
  // dots in its name. "out-dir/new-name" does not exist, yet the answer is 400 and not 404: the
  // link above it is judged before the missing entry.
  for (std::string path : {"docs/a..b.txt", ".", "./", "out-dir", "out-dir/secret.txt", "out-file",
                           "docs/../../outside", "out-dir/new-name"}) {
    std::string q = "path=" + files::EscapePath(path, false);
    for (std::string route : {"/api/vantrel/files?", "/api/vantrel/files/download?"}) {
      Reply r = get(route + q);
      EXPECT_EQ(r.status, 400) << route << path;
      EXPECT_EQ(r.JSON()["message"], "无效的路径") << route << path;
    }
    // Without --path-as-is curl would resolve "./" and "../" itself before sending, and the server
    // would never see the path under test.
    Reply r = get("/api/vantrel/files/serve/" + files::EscapePath(path, true), {"--path-as-is"});
    EXPECT_EQ(r.status, 400) << "serve " << path;
  }
  // Nothing is made or removed through a link that leads out.
  Reply r = sendJSON("POST", "/api/vantrel/files/mkdir", {{"path", "out-dir/made"}});
  EXPECT_EQ(r.status, 400);
  r = sendJSON("DELETE", "/api/vantrel/files", {{"path", "out-dir/secret.txt"}});
  EXPECT_EQ(r.status, 400);
  // A refusal alone would not show that nothing happened, so the folder behind the link is checked
  // as well.
  EXPECT_FALSE(stdfs::exists(outside_ / "made"));
  EXPECT_TRUE(stdfs::exists(outside_ / "secret.txt"));
}

TEST_F(FilesTest, SearchTrimsAndLowersTheQueryAndStopsAtAHundred) {
  put(ws_ / "foo.txt", "");
  put(ws_ / "sub" / "FOO", "");
  put(ws_ / "sub" / "deeper" / "myfoo.md", "");
  put(ws_ / ".foo", "");
  put(ws_ / ".hidden" / "foo-inside.txt", "");
  put(ws_ / "bar.txt", "");
  // Ten separators: the folder is not entered.
  std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11";
  put(ws_ / deep / "foo-too-deep.txt", "");
  stdfs::create_symlink(outside_, ws_ / "link-out");
  put(outside_ / "foo-outside.txt", "");
  startServer();

  // The query decodes to "  Foo " and is searched as "foo". The exact name sub/FOO is expected
  // first although it lies deeper than foo.txt, and the name that only contains the word comes
  // last. The dot names, the folder that is too deep and the target of the outward link do not
  // appear.
  Reply r = get("/api/vantrel/files/search?q=%20%20Foo%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(names(r.JSON()["data"]), ElementsAre("sub/FOO", "foo.txt", "sub/deeper/myfoo.md"));
  r = get("/api/vantrel/files/search?q=%20%20");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["message"], "搜索关键词不能为空");

  // 130 new matches are more than the limit, and the reply must stop at exactly 100.
  for (int i = 0; i < 130; ++i) put(ws_ / "many" / fmt::format("foo-{:03d}", i), "");
  r = get("/api/vantrel/files/search?q=foo");
  EXPECT_EQ(r.JSON()["data"].size(), 100u);
}

TEST_F(FilesTest, ServeAndDownloadHonourRangesAndIfModifiedSince) {
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += std::to_string(i % 10);
  put(ws_ / "docs" / "digits.txt", digits);
  // This time is Tue, 14 Nov 2023 22:13:20 GMT, the date sent in If-Modified-Since below. An equal
  // date must give 304 with no body, while a date of the day before gives the whole file.
  touch(ws_ / "docs" / "digits.txt", 1700000000);
  put(ws_ / "docs" / "na\"me.bin", "x");
  put(ws_ / "docs" / "\xe4\xb8\xad\xe6\x96\x87 name.txt", "zh");
  startServer();

  for (std::string route : {"/api/vantrel/files/serve/docs/digits.txt",
                            "/api/vantrel/files/download?path=docs/digits.txt"}) {
    SCOPED_TRACE(route);
    // Both ends of a range count, so 10-19 is ten bytes, the same as substr(10, 10), out of 1000.
    Reply r = get(route, {"-H", "Range: bytes=10-19"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, digits.substr(10, 10));
    EXPECT_EQ(r.Header("Content-Range"), "bytes 10-19/1000");
    r = get(route, {"-H", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    r = get(route, {"-H", "If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, digits);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(get("/api/vantrel/files/download?path=docs/digits.txt").Header("Content-Disposition"),
            "attachment; filename=\"digits.txt\"");
  // A quote in the name is escaped inside the quoted form. The name with Chinese characters in the
  // next check uses the filename* form instead, with its UTF-8 bytes percent-encoded and the space
  // as %20.
  EXPECT_EQ(get("/api/vantrel/files/download?path=docs/na%22me.bin").Header("Content-Disposition"),
            "attachment; filename=\"na\\\"me.bin\"");
  EXPECT_EQ(get("/api/vantrel/files/download?path=docs/%E4%B8%AD%E6%96%87%20name.txt")
                .Header("Content-Disposition"),
            "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87%20name.txt");
  EXPECT_EQ(get("/api/vantrel/files/download?path=docs/none").status, 404);
  EXPECT_EQ(get("/api/vantrel/files/download").JSON()["message"], "缺少 path 参数");
  EXPECT_EQ(get("/api/vantrel/files/serve/").JSON()["message"], "缺少文件路径");
  EXPECT_EQ(get("/api/vantrel/files/serve/docs").JSON()["message"], "不支持目录");
}

TEST_F(FilesTest, PagesAreServedFromASignedPathOfTheirFolderInASandbox) {
  put(ws_ / "docs" / "site" / "index.html", "<html><link rel=stylesheet href=css/a.css></html>");
  put(ws_ / "docs" / "site" / "css" / "a.css", "body{}");
  put(ws_ / "docs" / "other" / "b.css", "b{}");
  put(ws_ / "docs" / "pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  startServer(/*login=*/true);

  // Without the token: refused; with it, the page redirects to its folder's
  // signed path, which needs no token.
  EXPECT_EQ(get("/api/vantrel/files/serve/docs/site/index.html").status, 401);
  // A folder is answered through its index.html. The token in the query must not reach the
  // redirect's address, which the page's own resources will carry in their paths.
  Reply r = get("/api/vantrel/files/serve/docs/site?token=" + token_);
  ASSERT_EQ(r.status, 302) << r.body;
  std::string location = r.Header("Location");
  EXPECT_THAT(location,
              ::testing::MatchesRegex(
                  "/api/vantrel/files/serve/~[0-9]+\\.[0-9a-f]{64}/docs/site/index.html"));
  EXPECT_THAT(location, Not(HasSubstr("token")));
  // Cuts the address before "/docs/", leaving the route and the "~time.signature" part, so the
  // checks below can put other paths behind the same signature.
  std::string signed_dir = location.substr(0, location.rfind("/docs/"));

  r = get(location);
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("css/a.css"));
  EXPECT_EQ(r.Header("Content-Security-Policy"), engine::kSandboxPolicy);
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  // The style sheet loads with the signature alone, without a token. It gets no sandbox policy,
  // which is sent with pages only.
  r = get(signed_dir + "/docs/site/css/a.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "");

  // The signature opens nothing beside or above its folder, nor after its time.
  EXPECT_EQ(get(signed_dir + "/docs/other/b.css").status, 403);
  EXPECT_EQ(get(signed_dir + "/docs/pic.svg").status, 403);
  int64_t past = files::NowUnix() - 10;
  // The signature is correctly made for this time and folder, so only the time, ten seconds ago,
  // can be the reason for the refusal.
  std::string expired = fmt::format("/api/vantrel/files/serve/~{}.{}/docs/site/css/a.css", past,
                                    files::SignFolder("serve", "docs/site", past));
  EXPECT_EQ(get(expired).status, 403);
  std::string tampered = signed_dir;
  // Replaces the last digit by one that always differs and is still a hex digit, so the address
  // keeps its valid form and only the signature is wrong.
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(get(tampered + "/docs/site/css/a.css").status, 403);
  // The share scope's signature is no serve signature.
  int64_t later = files::NowUnix() + 600;
  // Folder and time would both do here; only the scope that was signed differs. A signature made
  // for a share link must not open the file manager's route.
  EXPECT_EQ(get(fmt::format("/api/vantrel/files/serve/~{}.{}/docs/site/css/a.css", later,
                            files::SignFolder("preview:x", "docs/site", later)))
                .status,
            403);

  // A folder whose name only looks like a signature still needs the token.
  put(ws_ / "~notes" / "n.txt", "notes");
  EXPECT_EQ(get("/api/vantrel/files/serve/~notes/n.txt").status, 401);
  EXPECT_EQ(get("/api/vantrel/files/serve/~notes/n.txt?token=" + token_).body, "notes");

  // An image that can carry script is a page too.
  r = get("/api/vantrel/files/serve/docs/pic.svg", {"-L", "-H", "Authorization: Bearer " + token_});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.Header("Content-Security-Policy"), engine::kSandboxPolicy);
}

TEST_F(FilesTest, UploadsSaveUnderTheBaseNameAndNeverThroughALink) {
  put(tmp_ / "one.txt", "first file");
  put(tmp_ / "two.bin", randomBytes(300000, 1));
  stdfs::create_symlink(outside_ / "secret.txt", ws_ / "linked.txt");
  startServer();

  // Three files in one form: "../x.txt" is cut to its base name, two.bin is taken as it is, and
  // ".." leaves no usable name and is passed over. The others are still saved, and the reply lists
  // just those two.
  Reply r = curl(
      {"-F", "path=new/folder", "-F", "file=@" + (tmp_ / "one.txt").string() + ";filename=../x.txt",
       "-F", "file=@" + (tmp_ / "two.bin").string(), "-F",
       "file=@" + (tmp_ / "one.txt").string() + ";filename=.."},
      "/api/vantrel/files/upload");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(names(r.JSON()["data"]), ElementsAre("new/folder/x.txt", "new/folder/two.bin"));
  EXPECT_EQ(vantrel::testing::ReadFile(ws_ / "new/folder/x.txt"), "first file");
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "new/folder/two.bin") ==
              vantrel::testing::ReadFile(tmp_ / "two.bin"));

  // An existing link is not written through.
  r = curl({"-F", "file=@" + (tmp_ / "one.txt").string() + ";filename=linked.txt"},
           "/api/vantrel/files/upload");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["message"], "没有文件上传成功");
  EXPECT_EQ(vantrel::testing::ReadFile(outside_ / "secret.txt"), "outside secret");

  // Nor is a link to a file inside the workspace.
  stdfs::create_symlink(ws_ / "new/folder/x.txt", ws_ / "inner-link.txt");
  r = curl({"-F", "file=@" + (tmp_ / "two.bin").string() + ";filename=inner-link.txt"},
           "/api/vantrel/files/upload");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(vantrel::testing::ReadFile(ws_ / "new/folder/x.txt"), "first file");

  // The folder is made even when the form holds no file.
  r = curl({"-F", "path=empty-form"}, "/api/vantrel/files/upload");
  EXPECT_EQ(r.JSON()["message"], "未找到上传文件");
  EXPECT_TRUE(stdfs::is_directory(ws_ / "empty-form"));
}

// Fails every sync of a temporary file: the copy never became durable.
int failTempSync(int fd, const char* path) {
  // Stands in for fsync and fails the way it does, with -1 and errno set. Only paths ending in
  // ".tmp" fail, so this relies on a save writing its copy under such a name first; all other
  // syncs really run.
  if (std::string_view(path).ends_with(".tmp")) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// Names of one level, dot names included, sorted because a directory iterator promises no order.
// The tests compare the whole list, so a leftover temporary file shows up.
std::vector<std::string> entriesOf(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesTest, AFailedUploadLeavesTheEarlierVersionThroughBothRoutes) {
  const std::string earlier = randomBytes(1 << 20, 7), later = randomBytes(1 << 20, 8);
  stdfs::create_directories(ws_ / "in");
  put(ws_ / "in" / "doc.bin", earlier);
  ::chmod((ws_ / "in" / "doc.bin").c_str(), 0600);
  put(tmp_ / "later.bin", later);
  startServer();
  auto upload = [&] {
    return curl(
        {"-F", "path=in", "-F", "file=@" + (tmp_ / "later.bin").string() + ";filename=doc.bin"},
        "/api/vantrel/files/upload");
  };
  // With totalChunks=1 the first chunk also completes the upload, so this one request runs the
  // assembly into doc.bin.
  auto chunk = [&] {
    return curl(
        {"-F", "uploadId=fail-1", "-F", "chunkIndex=0", "-F", "totalChunks=1", "-F",
         "fileName=doc.bin", "-F", "path=in", "-F", "file=@" + (tmp_ / "later.bin").string()},
        "/api/vantrel/files/upload/chunk");
  };

  // The hook acts on the whole process, the server's threads included. Only EXPECT checks stand
  // between here and the line that takes it off, so a failed check cannot leave it in place for
  // later tests.
  fs::SetSyncForTesting(failTempSync);
  Reply r = upload();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.JSON()["message"], "没有文件上传成功");
  r = chunk();
  EXPECT_EQ(r.status, 500) << r.body;
  fs::SetSyncForTesting(nullptr);
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "in" / "doc.bin") == earlier);
  EXPECT_THAT(entriesOf(ws_ / "in"), ElementsAre("doc.bin")) << "no partial file stays behind";

  // Once the copy succeeds the new version replaces the old whole, keeping
  // the file's mode.
  r = upload();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "in" / "doc.bin") == later);
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / "in" / "doc.bin").c_str(), &st), 0);
  // The file was set to 0600 before the upload; the new version arrives through another file and
  // must take that mode over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Puts the old content back, as otherwise the check after the chunk route would pass on what the
  // plain upload had just written.
  put(ws_ / "in" / "doc.bin", earlier);
  r = chunk();  // the failed assembly left its chunk: sending it again finishes
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "in" / "doc.bin") == later);
  EXPECT_THAT(entriesOf(ws_ / "in"), ElementsAre("doc.bin"));
}

TEST_F(FilesTest, ConcurrentUploadsOfOneNameLeaveOneOfThemWhole) {
  const size_t kSize = 6 << 20;
  // Two different bodies of the same 6 MiB size, so the size cannot tell a mix from a whole file
  // and the bytes are compared.
  const std::string bodies[] = {randomBytes(kSize, 21), randomBytes(kSize, 22)};
  put(tmp_ / "a.bin", bodies[0]);
  put(tmp_ / "b.bin", bodies[1]);
  put(ws_ / "same.bin", "the earlier version");
  startServer();
  for (int round = 0; round < 4; ++round) {
    int codes[2] = {0, 0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot of codes, which is read after the join, so no lock is needed.
      clients.emplace_back([&, i] {
        stdfs::path src = tmp_ / (i == 0 ? "a.bin" : "b.bin");
        // Calls the tool directly instead of curl(): that helper writes to one head and one body
        // file in tmp_, which two requests at once would overwrite.
        auto out = runTool({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                            "file=@" + src.string() + ";filename=same.bin",
                            url("/api/vantrel/files/upload")});
        codes[i] = std::atoi(out.stdout_text.c_str());
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(codes[0], 200) << round;
    EXPECT_EQ(codes[1], 200) << round;
    std::string now = vantrel::testing::ReadFile(ws_ / "same.bin");
    EXPECT_TRUE(now == bodies[0] || now == bodies[1])
        << "round " << round << ": a mix or a part of " << now.size() << " bytes";
  }
  // After eight uploads only the target is left, so no save left its temporary copy behind.
  EXPECT_THAT(entriesOf(ws_), ElementsAre("same.bin"));
}

TEST_F(FilesTest, TemporaryFilesOfDeadSavesAreSweptAndNeverListed) {
  // Gives a process id that belongs to no running process: the child ends at once and is waited
  // for. _exit skips the exit handlers and buffered output copied from the parent. The fork comes
  // before startServer, while no server threads exist.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The parent process outlives this test, so its id stands for a save that is still under way.
  const std::string live = std::to_string(::getppid());
  stdfs::create_directories(ws_ / "deep" / "er");
  // Names the sweep must leave alone. "notes.tmp" and "report.2024.tmp" end in .tmp but lack the
  // process id and counter of a save's file; the last one has that form, but its process is alive.
  const std::vector<std::string> kept = {"wb.xlsx", "notes.tmp", "report.2024.tmp",
                                         "wb.xlsx." + live + ".3.tmp"};
  for (const auto& name : kept) put(ws_ / name, "x");
  put(ws_ / fmt::format("wb.xlsx.{}.0.tmp", dead), "torn");
  put(ws_ / "deep" / "er" / fmt::format("doc.bin.{}.1.42.tmp", dead), "torn");
  put(ws_ / "deep" / fmt::format(".notes.md.{}.2.7.tmp", dead), "torn");
  startServer();

  // In flight or dead, a save's temporary file is no entry of the listing.
  Reply r = get("/api/vantrel/files");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(names(r.JSON()["data"]),
              ::testing::UnorderedElementsAre("deep", "notes.tmp", "report.2024.tmp", "wb.xlsx"));
  r = get("/api/vantrel/files/search?q=wb");
  EXPECT_THAT(names(r.JSON()["data"]), ElementsAre("wb.xlsx"));

  // The three are those with the dead process's id: one at the top, one two folders down and one
  // with a dot name. Listing and sweep differ on the live one, which is hidden from the listing
  // above but stays on disk.
  EXPECT_EQ(files::RemoveLeftoverTempFiles(ws_), 3u);
  std::vector<std::string> want = kept;
  want.push_back("deep");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entriesOf(ws_), want);
  EXPECT_TRUE(stdfs::is_empty(ws_ / "deep" / "er"));
  EXPECT_THAT(entriesOf(ws_ / "deep"), ElementsAre("er"));
  // The start-up sweep is this one over the workspace.
  put(ws_ / fmt::format("wb.xlsx.{}.9.tmp", dead), "torn");
  InitFileStores();
  EXPECT_EQ(entriesOf(ws_), want);
}

TEST_F(FilesTest, ChunkedUploadsAssembleOnceInIndexOrder) {
  // 210011 bytes, cut into chunks of 70000, 70000 and 70011. The odd rest makes the last chunk
  // longer, so chunks put together in the wrong place would not give the same file.
  const std::string whole = randomBytes(3 * 70000 + 11, 5);
  std::vector<std::string> chunks = {whole.substr(0, 70000), whole.substr(70000, 70000),
                                     whole.substr(140000)};
  for (size_t i = 0; i < chunks.size(); ++i) put(tmp_ / fmt::format("c{}", i), chunks[i]);
  startServer();
  // The file is picked by index % 3, so an index out of range, such as 3, still sends an existing
  // file and is refused for its number.
  auto send = [&](int index, int total, const std::string& id = "up-1") {
    return curl({"-F", "uploadId=" + id, "-F", fmt::format("chunkIndex={}", index), "-F",
                 fmt::format("totalChunks={}", total), "-F", "fileName=big.bin", "-F", "path=in",
                 "-F", "file=@" + (tmp_ / fmt::format("c{}", index % 3)).string()},
                "/api/vantrel/files/upload/chunk");
  };
  // The last chunk goes first, then 0, then 1. The file must follow the indexes and not the order
  // of arrival.
  Reply r = send(2, 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"]["received"], 1);
  EXPECT_EQ(r.JSON()["data"]["completed"], false);
  // The chunks wait in a private folder of the application directory.
  struct stat st {};
  ASSERT_EQ(::stat(ChunkUploadsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(ChunkUploadsDir(), ::testing::StartsWith(app_.Path()));

  // The first chunk fixed the total at 3, and a later request for the same id cannot change it.
  r = send(0, 4);
  EXPECT_EQ(r.status, 400) << "a total that differs from the upload's";
  r = send(0, 3);
  EXPECT_EQ(r.JSON()["data"]["received"], 2);
  r = send(1, 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"]["completed"], true);
  EXPECT_EQ(r.JSON()["data"]["file"]["path"], "in/big.bin");
  EXPECT_EQ(r.JSON()["data"]["file"]["size"], whole.size());
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "in" / "big.bin") == whole);
  EXPECT_TRUE(stdfs::is_empty(ChunkUploadsDir())) << "the chunks are gone";
  // The same id starts a new upload afterwards.
  EXPECT_EQ(send(0, 2).JSON()["data"]["received"], 1);

  // Indexes count from 0, so with 3 chunks the index 3 is already one too many. These use an id of
  // their own, so the total of the upload just begun under "up-1" plays no part.
  struct Case {
    int index, total;
    std::string message;
  } cases[] = {
      {3, 3, "分片序号超出范围"},
      {0, 0, "无效的总分片数"},
      {0, 10001, "无效的总分片数"},
  };
  for (const auto& tc : cases) {
    r = send(tc.index, tc.total, "other");
    EXPECT_EQ(r.status, 400) << tc.index << "/" << tc.total;
    EXPECT_EQ(r.JSON()["message"], tc.message);
  }
  r = curl({"-F", "uploadId=x", "-F", "chunkIndex=0"}, "/api/vantrel/files/upload/chunk");
  EXPECT_EQ(r.JSON()["message"], "缺少必要参数");
}

// Sizes around the form reader's window (256 KiB) put delimiters across its
// loads; every file still arrives byte for byte, through both routes.
TEST_F(FilesTest, UploadsOfFilesAroundTheReadersWindowArriveByteForByte) {
  const size_t kWindow = 256 << 10;
  // From an empty file to one over 3 MiB. The part headers and the delimiters take room in the
  // stream too, so sizes a little below the window let a delimiter begin in one load and end in
  // the next.
  const std::vector<size_t> sizes = {0,           1,           kWindow - 200, kWindow - 100,
                                     kWindow - 7, kWindow + 3, 2 * kWindow,   (3 << 20) + 5};
  std::vector<std::string> args = {"-F", "path=many"};
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each file has a seed of its own, so contents swapped between two files would be noticed as
    // well.
    put(tmp_ / fmt::format("f{}.bin", i), randomBytes(sizes[i], static_cast<unsigned>(i + 10)));
    args.insert(args.end(),
                {"-F", fmt::format("file=@{}", (tmp_ / fmt::format("f{}.bin", i)).string())});
  }
  startServer();
  Reply r = curl(args, "/api/vantrel/files/upload");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.JSON()["data"].size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = fmt::format("f{}.bin", i);
    EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "many" / name) ==
                vantrel::testing::ReadFile(tmp_ / name))
        << name;
  }

  // Chunks whose ends fall just before and after the window.
  const std::string whole = randomBytes(2 * kWindow, 77);
  // The window is 262144 bytes, so the chunks are 261994 and 262294 bytes: 150 below it and 150
  // above.
  const std::vector<std::string> chunks = {whole.substr(0, kWindow - 150),
                                           whole.substr(kWindow - 150)};
  for (size_t i = 0; i < chunks.size(); ++i) {
    put(tmp_ / fmt::format("chunk{}", i), chunks[i]);
    r = curl({"-F", "uploadId=window", "-F", fmt::format("chunkIndex={}", i), "-F", "totalChunks=2",
              "-F", "fileName=joined.bin", "-F", "path=many", "-F",
              fmt::format("file=@{}", (tmp_ / fmt::format("chunk{}", i)).string())},
             "/api/vantrel/files/upload/chunk");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // After the loop r is the reply to the second chunk, the one that completes the upload.
  EXPECT_EQ(r.JSON()["data"]["completed"], true);
  EXPECT_TRUE(vantrel::testing::ReadFile(ws_ / "many" / "joined.bin") == whole);
  expectNothingSpooled();
}

// Forms that cannot be read keep the routes' messages and write nothing;
// a body cut off by the client leaves nothing behind.
TEST_F(FilesTest, UnreadableUploadFormsKeepTheirMessagesAndLeaveNothing) {
  // Written by hand so that it can be cut at exact places. It carries the fields of a complete
  // one-chunk upload and the file, so either route would write lost.bin if it accepted the form.
  const std::string whole =
      "--XyZ\r\nContent-Disposition: form-data; name=\"uploadId\"\r\n\r\nu\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"chunkIndex\"\r\n\r\n0\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"totalChunks\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"fileName\"\r\n\r\nlost.bin\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lost.bin\"\r\n\r\n" +
      randomBytes(300000, 3) + "\r\n--XyZ--\r\n";
  const std::string form = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"missing end", form, whole.substr(0, whole.size() - 9)},
      {"cut off mid-way", form, whole.substr(0, whole.size() / 2)},
      {"no boundary", "multipart/form-data", whole},
      {"not a form", "application/octet-stream", whole},
      {"no body", form, ""},
  };
  startServer();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    put(tmp_ / "form", tc.body);
    for (const auto& [route, message] :
         {std::pair<std::string, std::string>{"/api/vantrel/files/upload", "解析表单失败"},
          {"/api/vantrel/files/upload/chunk", "缺少必要参数"}}) {
      Reply r =
          curl({"-H", "Content-Type: " + tc.type, "--data-binary", "@" + (tmp_ / "form").string()},
               route);
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.JSON()["message"], message) << route;
    }
  }
  EXPECT_FALSE(stdfs::exists(ws_ / "lost.bin"));
  // The folder for chunks may not have been made at all; if it is there, it must be empty.
  EXPECT_FALSE(stdfs::exists(ChunkUploadsDir()) && !stdfs::is_empty(ChunkUploadsDir()));

  // The client declares more than it sends and goes away.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Announces the length of the whole form but carries only half of it, so the server is left
  // waiting for bytes that never come.
  std::string raw =
      fmt::format(
          "POST /api/vantrel/files/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: {}\r\n"
          "Content-Length: {}\r\n\r\n",
          port_, form, whole.size()) +
      whole.substr(0, whole.size() / 2);
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; a SIGPIPE would end
  // the whole test run.
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // Only the sending side was shut down, so a reply could still arrive. The loop ends when the
  // server closes the connection or the read fails.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer, "") << "no reply to a body that never arrived";
  EXPECT_FALSE(stdfs::exists(ws_ / "lost.bin"));
  expectNothingSpooled();
}

TEST_F(FilesTest, UploadFileNamesWithControlBytesAreRefused) {
  startServer();
  const std::string form = "multipart/form-data; boundary=XyZ";
  // Builds one part of the form by hand, since a command-line argument cannot hold a NUL byte.
  // Without a file name the part is a plain field.
  auto part = [](const std::string& name, const std::string& value, const std::string& file = "") {
    std::string disposition = "form-data; name=\"" + name + "\"";
    if (!file.empty()) disposition += "; filename=\"" + file + "\"";
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  // The second name needs its length of 9, or the string would end at the NUL. In the first, the
  // hex escape also takes the "b" as a digit, which makes it the single byte 0x1b, still a control
  // byte.
  for (const std::string& bad : {std::string("a\x01b.txt"), std::string("nul\0x.txt", 9),
                                 std::string("tab\tname.txt"), std::string("del\x7f.txt")}) {
    SCOPED_TRACE(text::Quote(bad));
    put(tmp_ / "whole", part("file", "data", bad) + "--XyZ--\r\n");
    // Here the bad name is in the fileName field while the file part is called "blob", so the
    // refusal must come from the field that names the result.
    put(tmp_ / "chunk", part("uploadId", "u") + part("chunkIndex", "0") + part("totalChunks", "1") +
                            part("fileName", bad) + part("file", "data", "blob") + "--XyZ--\r\n");
    for (const auto& [route, file] :
         {std::pair<std::string, std::string>{"/api/vantrel/files/upload", "whole"},
          {"/api/vantrel/files/upload/chunk", "chunk"}}) {
      Reply r = curl({"-H", "Content-Type: " + form, "--data-binary", "@" + (tmp_ / file).string()},
                     route);
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.JSON()["message"], "无效的文件名") << route;
    }
  }
  EXPECT_TRUE(stdfs::is_empty(ws_)) << "nothing was written";
}

TEST_F(FilesTest, AtMostAHundredChunkedUploadsAreInProgress) {
  put(tmp_ / "c", "chunk");
  startServer();
  // Sends the first of two chunks, so each id stays unfinished and keeps its place.
  auto send = [&](const std::string& id) {
    return curl({"-F", "uploadId=" + id, "-F", "chunkIndex=0", "-F", "totalChunks=2", "-F",
                 "fileName=f.bin", "-F", "file=@" + (tmp_ / "c").string()},
                "/api/vantrel/files/upload/chunk");
  };
  // A hundred uploads in progress; a new one waits until one ends.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(send(fmt::format("up-{}", i)).status, 200) << i;
  Reply r = send("one-too-many");
  EXPECT_EQ(r.status, 429);
  // The limit is for new ids only. If it also stopped the known ones, a full store could never
  // empty itself by finishing uploads.
  EXPECT_EQ(send("up-7").status, 200) << "an upload in progress goes on";
}

TEST_F(FilesTest, DeleteNeedsForceForAFolderWithEntries) {
  put(ws_ / "full" / "a.txt", "a");
  stdfs::create_directories(ws_ / "empty");
  put(ws_ / "file.txt", "f");
  stdfs::create_symlink(ws_ / "full", ws_ / "link-to-full");
  startServer();
  // The cases run in order and build on each other: "full" is refused first, the link to it is
  // removed without harming it, and only then does force take the folder away. An absent path and
  // an empty one get different messages.
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"path", "full"}}, 400, "目录非空，请设置 force:true 确认删除"},
      {{{"path", ""}}, 400, "无效的文件路径"},
      {json::object(), 400, "缺少 path 参数"},
      {{{"path", "missing"}}, 404, "文件或目录不存在"},
      {{{"path", "empty"}}, 200, "success"},
      {{{"path", "file.txt"}}, 200, "success"},
      // The link goes, not what it points to.
      {{{"path", "link-to-full"}}, 200, "success"},
      {{{"path", "full"}, {"force", true}}, 200, "success"},
  };
  for (const auto& tc : cases) {
    Reply r = sendJSON("DELETE", "/api/vantrel/files", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body.dump();
    EXPECT_EQ(r.JSON()["message"], tc.message) << tc.body.dump();
    // value() gives "" for the case without a path. Once the link is deleted, the file in the
    // folder it pointed to must still be there.
    if (tc.body.value("path", "") == "link-to-full") {
      EXPECT_TRUE(stdfs::exists(ws_ / "full" / "a.txt"));
    }
  }
  EXPECT_TRUE(stdfs::is_empty(ws_));
}

TEST_F(FilesTest, FolderZipsLeaveOutHiddenEntriesAndLinksThatLeadOut) {
  put(ws_ / "proj" / "README.md", "# readme");
  put(ws_ / "proj" / "src" / "main.cpp", "int main() {}");
  put(ws_ / "proj" / ".env", "SECRET=1");
  put(ws_ / "proj" / ".git" / "config", "[core]");
  put(ws_ / "proj" / "data" / "big.bin", randomBytes(2 * 1024 * 1024, 9));
  put(ws_ / "notes.txt", "notes");
  stdfs::create_symlink(outside_ / "secret.txt", ws_ / "proj" / "leak.txt");
  stdfs::create_symlink(outside_, ws_ / "proj" / "leak-dir");
  // This link stays inside the workspace, so the zip holds it as a file with the target's content,
  // "notes", while the two links leading out are absent.
  stdfs::create_symlink(ws_ / "notes.txt", ws_ / "proj" / "notes-link.txt");
  startServer();

  stdfs::path zip = tmp_ / "proj.zip";
  Reply r = curl({}, "/api/vantrel/files/download?path=proj", zip);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"proj.zip\"");
  // -Z1 prints one name per line in the archive's order. The names start inside proj, without the
  // folder's own name, and folders have an entry ending in a slash.
  auto list = runTool({"unzip", "-Z1", zip.string()});
  EXPECT_EQ(list.stdout_text,
            "README.md\ndata/\ndata/big.bin\nnotes-link.txt\nsrc/\nsrc/main.cpp\n");
  // Reads the whole archive and checks its checksums, so a broken stream shows even where the
  // names are right.
  auto test = runTool({"unzip", "-tq", zip.string()});
  EXPECT_TRUE(test.status.Success()) << test.stdout_text;
  EXPECT_EQ(runTool({"unzip", "-p", zip.string(), "notes-link.txt"}).stdout_text, "notes");
  EXPECT_TRUE(runTool({"unzip", "-p", zip.string(), "data/big.bin"}).stdout_text ==
              vantrel::testing::ReadFile(ws_ / "proj" / "data" / "big.bin"));

  // A batch: files under their workspace path, folders under their name.
  stdfs::path batch = tmp_ / "batch.zip";
  // proj/.env is in the result because it was asked for by name; dot files are left out only when
  // a folder is walked. The entries follow the order of the request.
  r = curl({"-H", "Content-Type: application/json", "--data-binary",
            R"({"paths":["notes.txt","proj/src","proj/.env"]})"},
           "/api/vantrel/files/download/batch", batch);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"download.zip\"");
  EXPECT_EQ(runTool({"unzip", "-Z1", batch.string()}).stdout_text,
            "notes.txt\nsrc/\nsrc/main.cpp\nproj/.env\n");
  // One missing path refuses the whole batch with a JSON error that names it, so the client never
  // gets a zip that silently lacks a file.
  r = sendJSON("POST", "/api/vantrel/files/download/batch", {{"paths", {"notes.txt", "nope"}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["message"], "文件不存在: nope");
  r = sendJSON("POST", "/api/vantrel/files/download/batch", {{"paths", json::array()}});
  EXPECT_EQ(r.JSON()["message"], "缺少 paths 参数");
}

TEST_F(FilesTest, RevealRefusesAbsolutePathsAndCallsTheHook) {
  put(ws_ / "docs" / "a.txt", "a");
  std::vector<std::pair<std::string, bool>> calls;
  SetRevealInFileManagerFn([&](const std::string& p, bool dir) -> Status {
    calls.emplace_back(p, dir);
    return Ok();
  });
  startServer();
  // Windows drive and backslash forms and a file address are refused as well as a plain absolute
  // path.
  for (std::string bad : {"C:\\x", "\\x", "/x", "file://x"}) {
    Reply r = sendJSON("POST", "/api/vantrel/files/reveal", {{"path", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.JSON()["message"], "无效的路径") << bad;
  }
  // The spaces are trimmed and "./" is dropped: the reply gives the workspace path, while the hook
  // gets the full path.
  Reply r = sendJSON("POST", "/api/vantrel/files/reveal", {{"path", " docs/./a.txt "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"]["path"], "docs/a.txt");
  EXPECT_EQ(sendJSON("POST", "/api/vantrel/files/reveal", {{"path", "docs"}}).status, 200);
  EXPECT_EQ(sendJSON("POST", "/api/vantrel/files/reveal", {{"path", "nope"}}).status, 404);
  // Just two calls: neither the refused paths nor the missing one reached the hook.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair((ws_ / "docs" / "a.txt").string(), false));
  EXPECT_EQ(calls[1], std::make_pair((ws_ / "docs").string(), true));
}

// --- Share links -------------------------------------------------------------------

class ShareTest : public FilesTest {
 protected:
  // Creates a link and checks the status. It returns the whole reply, so callers take "data" after
  // a success or "message" after a refusal. It sends no token and so fits only tests without
  // login.
  ojson create(const json& body, int want = 200) {
    Reply r = sendJSON("POST", "/api/vantrel/preview", body);
    EXPECT_EQ(r.status, want) << r.body;
    return r.JSON();
  }
};

TEST_F(ShareTest, ExpiryIsADayByDefaultAtMostThirtyDaysOrNever) {
  put(ws_ / "a.txt", "a");
  put(ws_ / "b.txt", "b");
  startServer();
  // Lifetimes in seconds: 0 and null give a day, 86400; 31 days are cut to 30, which is 2592000;
  // 3600 is kept as given.
  struct Case {
    json expires_in;
    int64_t lifetime;  // -1: never
  } cases[] = {{0, 86400}, {31 * 86400, 30 * 86400}, {-1, -1}, {3600, 3600}, {nullptr, 86400}};
  for (const auto& tc : cases) {
    ojson d = create({{"file_path", "a.txt"}, {"expires_in", tc.expires_in}})["data"];
    int64_t created = d["created_at"], expires = d["expires_at"];
    // A link that never expires has no lifetime to compare, so both sides become 0 for it.
    EXPECT_EQ(tc.lifetime < 0 ? 0 : expires - created, tc.lifetime < 0 ? 0 : tc.lifetime)
        << tc.expires_in;
    EXPECT_EQ(d["file_path"], "a.txt");
    EXPECT_THAT(d["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
  // file_paths wins over file_path: "ignored.txt" does not exist, yet the request succeeds. The
  // label gives the number of files instead of a name.
  ojson two = create({{"file_path", "ignored.txt"}, {"file_paths", {"a.txt", "b.txt"}}})["data"];
  EXPECT_EQ(two["file_path"], "2 个文件");

  // A password of 73 bytes fails because bcrypt works on at most 72, and a longer one is refused
  // rather than cut.
  struct Bad {
    json body;
    int status;
    std::string message;
  } bad[] = {
      {{{"file_path", "."}}, 400, "无效的文件路径"},
      {{{"file_path", "../outside/secret.txt"}}, 400, "无效的文件路径"},
      {{{"file_path", ""}}, 400, "缺少文件路径"},
      {{{"file_path", "gone.txt"}}, 404, "文件不存在: gone.txt"},
      {{{"file_path", "a.txt"}, {"password", std::string(73, 'p')}}, 500, "密码处理失败"},
      {{{"file_path", 7}}, 400, "参数错误"},
  };
  for (const auto& tc : bad) {
    ojson r = create(tc.body, tc.status);
    EXPECT_EQ(r["message"], tc.message) << tc.body.dump();
  }
  // The five cases and the link with two files make six; the refused requests created nothing.
  EXPECT_EQ(get("/api/vantrel/preview").JSON()["data"].size(), std::size(cases) + 1);
}

TEST_F(ShareTest, APasswordLinkAsksForItRefusesWrongOnesAndThrottles) {
  put(ws_ / "docs" / "site" / "index.html", "<html>page</html>");
  put(ws_ / "docs" / "site" / "css" / "a.css", "body{}");
  put(ws_ / "docs" / ".env", "SECRET=1");
  put(ws_ / "docs" / "x", "beside");
  startServer();
  std::string id =
      create({{"file_path", "docs/site/index.html"}, {"password", "open sesame"}})["data"]["id"];
  std::string base = "/api/vantrel/preview/" + id;

  Reply r = get(base);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":1,"message":"需要输入访问密码","data":{"require_password":true}})");
  // The info route answers without the password, so a visitor learns that one is needed before
  // sending it.
  r = get(base + "/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["data"].dump(),
            R"({"file_name":"index.html","file_count":1,"content_type":"text/html; charset=utf-8",)"
            R"("require_password":true,"previewable":true,"expires_at":)" +
                std::to_string(r.JSON()["data"]["expires_at"].get<int64_t>()) + "}");

  r = get(base, {"-H", "X-Preview-Password: open sesame"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>page</html>");
  EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename=\"index.html\"");
  EXPECT_EQ(r.Header("Content-Security-Policy"), engine::kSandboxPolicy);
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=0");

  // The render route: the password (or the cookie it sets) leads to a
  // signed path; nothing climbs out of the page's folder.
  r = get(base + "/render/",
          {"-H", "X-Preview-Password: open sesame", "-c", (tmp_ / "jar").string()});
  ASSERT_EQ(r.status, 302) << r.body;
  std::string location = r.Header("Location");
  EXPECT_THAT(location,
              ::testing::MatchesRegex(base + "/render/~[0-9]+\\.[0-9a-f]{64}/index.html"));
  EXPECT_THAT(r.Header("Set-Cookie"), HasSubstr("ql_preview_" + id + "="));
  EXPECT_THAT(r.Header("Set-Cookie"), HasSubstr("HttpOnly"));
  std::string signed_dir = location.substr(0, location.rfind('/'));
  r = get(location);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Security-Policy"), engine::kSandboxPolicy);
  EXPECT_EQ(get(signed_dir + "/css/a.css").body, "body{}");
  // The cookie alone is enough to be sent on to a signed path; the next line makes the same
  // request with nothing and is refused.
  EXPECT_EQ(get(base + "/render/css/a.css", {"-b", (tmp_ / "jar").string()}).status, 302);
  EXPECT_EQ(get(base + "/render/css/a.css").status, 401) << "neither password nor cookie";
  for (std::string climb :
       {"/render/../x", "/render/../.env", "/render/.env", "/render/css/../../x"}) {
    EXPECT_EQ(get(base + climb, {"--path-as-is", "-H", "X-Preview-Password: open sesame"}).status,
              403)
        << climb;
    // substr(7) drops "/render", so the same climbs are tried behind the signed path:
    // "/render/../x" becomes "/../x". docs/x exists right above the page's folder, so the answer
    // 403 is a refusal and not a missing file.
    EXPECT_EQ(get(signed_dir + climb.substr(7), {"--path-as-is"}).status, 403) << climb;
  }

  // Five wrong passwords, then the link is locked for a minute. The request
  // log never shows a password from the query.
  ::testing::internal::CaptureStdout();
  // This comes last because it locks the link. The requests above that had no password at all did
  // not count as wrong ones, as all five guesses here still get 403 and not 429.
  for (int i = 0; i < 5; ++i) {
    r = get(base + "?password=wrong-guess");
    EXPECT_EQ(r.status, 403) << i;
    EXPECT_EQ(r.JSON()["message"], "密码错误");
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("password=***"));
  EXPECT_THAT(log, Not(HasSubstr("wrong-guess")));
  // Once locked, even the right password is turned away, and Retry-After says when to come back.
  // The render route below shares the lock.
  r = get(base + "?password=open%20sesame");
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(r.Header("Retry-After").empty());
  EXPECT_EQ(get(base + "/render/", {"-H", "X-Preview-Password: wrong"}).status, 429);
}

TEST_F(ShareTest, LinksSurviveARestartAndExpiredOnesGoAway) {
  put(ws_ / "docs" / "a.txt", "a");
  put(ws_ / "docs" / "sub" / "b.txt", "b");
  put(ws_ / "docs" / "sub" / ".hidden", "h");
  startServer();
  std::string keep = create({{"file_path", "docs/a.txt"}, {"expires_in", -1}})["data"]["id"];
  std::string guarded =
      create({{"file_paths", {"docs/a.txt", "docs/sub"}}, {"password", "pw"}})["data"]["id"];
  std::string brief = create({{"file_path", "docs/a.txt"}, {"expires_in", 1}})["data"]["id"];

  // The file holds no password, only its hash, and only its owner reads it.
  stdfs::path file = stdfs::path(AppDir()) / "share" / "share.json";
  std::string stored = vantrel::testing::ReadFile(file);
  EXPECT_THAT(stored, HasSubstr("$2b$10$"));
  // Looks for the password with its quotes, because the letters "pw" alone could turn up by chance
  // in the hash.
  EXPECT_THAT(stored, Not(HasSubstr("\"pw\"")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The link lives one second and times are kept in whole seconds, so 2.2 seconds are past its end
  // wherever in a second it was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // The first request finds the link expired, says so with 410 and removes it; for the second one
  // the link no longer exists.
  EXPECT_EQ(get("/api/vantrel/preview/" + brief + "/info").status, 410);
  EXPECT_EQ(get("/api/vantrel/preview/" + brief + "/info").status, 404);

  // A restart reads them back.
  stopServer();
  // Emptying the memory and loading again imitates a restart within one process, so the links
  // listed below can only have come from the file.
  ResetFileStoresForTest();
  LoadShareLinks();
  startServer();
  ojson list = get("/api/vantrel/preview").JSON()["data"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(get("/api/vantrel/preview/" + keep).body, "a");
  EXPECT_EQ(get("/api/vantrel/preview/" + guarded).status, 401);
  stdfs::path zip = tmp_ / "share.zip";
  Reply r = curl({"-H", "X-Preview-Password: pw"}, "/api/vantrel/preview/" + guarded, zip);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"share.zip\"");
  // Share zips name entries as batch downloads do: a file by its workspace path, a folder by its
  // own name. The hidden file in sub is left out.
  EXPECT_EQ(runTool({"unzip", "-Z1", zip.string()}).stdout_text, "docs/a.txt\nsub/\nsub/b.txt\n");

  EXPECT_EQ(sendJSON("DELETE", "/api/vantrel/preview/" + keep, json::object()).status, 200);
  r = sendJSON("DELETE", "/api/vantrel/preview/" + keep, json::object());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["message"], "链接不存在");
}

TEST_F(ShareTest, CreatingAndListingNeedTheLoginWhileTheLinkRoutesStayOpen) {
  put(ws_ / "a.txt", "a");
  startServer(/*login=*/true);
  // The token is passed by hand because sendJSON sends none, which the 401 checks below make use
  // of.
  Reply r = curl({"-H", "Authorization: Bearer " + token_, "-H", "Content-Type: application/json",
                  "--data-binary", R"({"file_path":"a.txt"})"},
                 "/api/vantrel/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.JSON()["data"]["id"];
  EXPECT_EQ(sendJSON("POST", "/api/vantrel/preview", {{"file_path", "a.txt"}}).status, 401);
  EXPECT_EQ(get("/api/vantrel/preview").status, 401);
  EXPECT_EQ(sendJSON("DELETE", "/api/vantrel/preview/" + id, json::object()).status, 401);
  EXPECT_EQ(get("/api/vantrel/preview/" + id).body, "a");
  EXPECT_EQ(get("/api/vantrel/preview/" + id + "/info").status, 200);
  // The render route redirects a single file to its signed path, and -L follows it without any
  // login.
  EXPECT_EQ(get("/api/vantrel/preview/" + id + "/render/", {"-L"}).body, "a");
}

// --- In a browser ----------------------------------------------------------------

// A page whose script tries the API: it records what its requests got into
// the document, where a probe reads it.
constexpr std::string_view kProbePage = R"(<!DOCTYPE html>
<html><head><link rel="stylesheet" href="css/a.css"></head>
<body><h1>shared page</h1><img src="img/dot.png">
<script>
var out = {};
function note(k, v) { out[k] = v; document.body.setAttribute('data-results', JSON.stringify(out)); }
fetch('/api/vantrel/files', {method: 'DELETE', credentials: 'include',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify({path: 'docs/keep.txt'})})
  .then(function (r) { note('delete', 'status ' + r.status); }, function () { note('delete', 'blocked'); });
fetch('/api/vantrel/config', {credentials: 'include'})
  .then(function (r) { return r.text().then(function () { note('config', 'read ' + r.status); }); },
        function () { note('config', 'blocked'); });
</script></body></html>)";

// The length is given because the data contains NUL bytes, at the first of which a plain C string
// would end.
const std::string kDotPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The checks of a loaded probe page, as one expression: true once loaded.
constexpr std::string_view kProbeLoaded =
    "!!(document.body && document.body.getAttribute('data-results') &&"
    " Object.keys(JSON.parse(document.body.getAttribute('data-results'))).length == 2 &&"
    " document.querySelector('img').complete)";
// Read once kProbeLoaded holds. A picture that failed to load also counts as complete, so
// naturalWidth, which is then 0, shows whether it really arrived. The result is one JSON text that
// the test parses.
constexpr std::string_view kProbeState =
    "JSON.stringify({results: JSON.parse(document.body.getAttribute('data-results')),"
    " css: getComputedStyle(document.body).backgroundColor,"
    " image: document.querySelector('img').naturalWidth, path: location.pathname})";

TEST_F(FilesTest, InABrowserPagesShowWithTheirResourcesAndNeverReachTheAPI) {
  put(ws_ / "docs" / "site" / "index.html", kProbePage);
  put(ws_ / "docs" / "site" / "css" / "a.css", "body { background-color: rgb(1, 2, 3); }");
  put(ws_ / "docs" / "site" / "img" / "dot.png", kDotPNG);
  put(ws_ / "docs" / "keep.txt", "keep me");
  put(ws_ / "docs" / "other" / "x.css", "x");

  // The order is needed: the start with login saves it to the configuration, and a later start
  // without it would not switch it off again.
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "login on" : "login off");
    startServer(login);
    std::vector<std::string> auth;
    if (login) auth = {"-H", "Authorization: Bearer " + token_};
    auth.insert(auth.end(), {"-H", "Content-Type: application/json", "--data-binary",
                             R"({"file_path":"docs/site/index.html","password":"letmein"})"});
    Reply created = curl(auth, "/api/vantrel/preview");
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = created.JSON()["data"]["id"];

    int debug_port = vantrel::testing::FreeLoopbackPort();
    // Each round has its own browser profile, so no cookie from the first round helps the second.
    stdfs::path profile = tmp_ / fmt::format("profile-{}", login);
    auto browser = platform::process::Process::Start(
        {.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  "--remote-debugging-port=" + std::to_string(debug_port),
                  "--user-data-dir=" + profile.string(), "--no-first-run",
                  "--no-default-browser-check",
                  // The framed page stays in the page's process, where a probe
                  // can reach it; what is tested is its origin, not its process.
                  "--disable-site-isolation-trials", "--disable-features=IsolateSandboxedIframes",
                  "about:blank"}});
    ASSERT_TRUE(browser) << browser.error().Message();
    auto dt = vantrel::testing::DevTools::Connect(debug_port, std::chrono::seconds(60));
    ASSERT_TRUE(dt) << dt.error().Message();
    auto& d = **dt;
    ASSERT_TRUE(d.Call("Page.enable"));
    ASSERT_TRUE(d.Call("Runtime.enable"));
    if (login) {
      // The browser of a signed-in user carries the login cookie.
      ASSERT_TRUE(d.Call(
          "Network.setCookie",
          {{"name", "ql_token"}, {"value", token_}, {"url", url("/")}, {"sameSite", "Lax"}}));
    }

    // The share page: a form, a wrong password's message, then the page.
    ASSERT_TRUE(d.Call("Page.navigate", {{"url", url("/p/" + id)}}));
    ASSERT_TRUE(d.WaitTrue("!!document.getElementById('password-form')", std::chrono::seconds(30)));
    // Dumping the password as JSON makes a correctly quoted script string. requestSubmit runs the
    // form's submit handlers as a click would, which submit() does not.
    auto submit = [&](const std::string& pw) {
      return d.Eval("document.getElementById('password').value = " + json(pw).dump() +
                    "; document.getElementById('password-form').requestSubmit(); true");
    };
    ASSERT_TRUE(submit("wrong"));
    EXPECT_TRUE(
        d.WaitTrue("(document.getElementById('password-error') || {}).textContent == "
                   "'密码错误'",
                   std::chrono::seconds(30)));
    ASSERT_TRUE(submit("letmein"));
    ASSERT_TRUE(
        d.WaitTrue("!!document.getElementById('preview-frame') && "
                   "document.getElementById('preview-frame').src.indexOf('/render/~') > 0",
                   std::chrono::seconds(30)));
    auto frame_src = d.Eval("document.getElementById('preview-frame').src");
    ASSERT_TRUE(frame_src);
    // The frame must get the signed path and not the password, which would otherwise be readable
    // in its address.
    EXPECT_THAT(frame_src->get<std::string>(), Not(HasSubstr("letmein")));

    // Probe the framed page from a world of its own (the page's DOM).
    int context = 0;
    // The frame appears before it has gone to its signed address, so the tree is asked up to 100
    // times, 100 ms apart, about ten seconds in all.
    for (int i = 0; i < 100 && context == 0; ++i) {
      auto tree = d.Call("Page.getFrameTree");
      ASSERT_TRUE(tree);
      const json& children = (*tree)["frameTree"].value("childFrames", json::array());
      if (!children.empty() &&
          children[0]["frame"].value("url", "").find("/render/~") != std::string::npos) {
        // A separate world shares the page's document but not its script variables. That is why
        // the probe page writes its results into an attribute of the body.
        auto world = d.Call("Page.createIsolatedWorld",
                            {{"frameId", children[0]["frame"]["id"]}, {"worldName", "probe"}});
        ASSERT_TRUE(world);
        context = (*world)["executionContextId"];
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_NE(context, 0);
    ASSERT_TRUE(d.WaitTrue(std::string(kProbeLoaded), std::chrono::seconds(30), context));
    auto state = d.Eval(std::string(kProbeState), context);
    ASSERT_TRUE(state);
    ojson framed = ojson::parse(state->get<std::string>());
    // "blocked" means that the request itself failed for the page's script. Any answer the script
    // could read, even a 401, would be recorded as a status and fail here.
    EXPECT_EQ(framed["results"]["delete"], "blocked");
    EXPECT_EQ(framed["results"]["config"], "blocked");
    EXPECT_EQ(framed["css"], "rgb(1, 2, 3)");
    EXPECT_EQ(framed["image"], 1);

    // From the share page itself: signatures for another folder, or past
    // their time, open nothing.
    int64_t past = files::NowUnix() - 5;
    for (std::string bad :
         {fmt::format("/api/vantrel/preview/{}/render/~{}.{}/css/a.css", id, past,
                      files::SignFolder("preview:" + id, "docs/site", past)),
          fmt::format("/api/vantrel/preview/{}/render/~{}.{}/css/a.css", id, past + 600,
                      files::SignFolder("preview:" + id, "docs/other", past + 600)),
          fmt::format("/api/vantrel/files/serve/~{}.{}/docs/other/x.css", past + 600,
                      files::SignFolder("serve", "docs/site", past + 600))}) {
      // This runs in the share page, which has the server's own origin, so it can read the status
      // 403 where the framed page would see only a failed request.
      auto status =
          d.Eval("fetch(" + json(bad).dump() + ").then(function (r) { return r.status; })");
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 403) << bad;
    }

    // A page of the file manager, opened as the user would open it.
    ASSERT_TRUE(
        d.Call("Page.navigate", {{"url", url("/api/vantrel/files/serve/docs/site/index.html")}}));
    // Waits for the redirect to the signed path as well as for the probe. The page is now the top
    // document, so no separate world is passed.
    ASSERT_TRUE(
        d.WaitTrue("location.pathname.indexOf('/serve/~') > 0 && " + std::string(kProbeLoaded),
                   std::chrono::seconds(30)));
    state = d.Eval(std::string(kProbeState));
    ASSERT_TRUE(state);
    ojson served = ojson::parse(state->get<std::string>());
    EXPECT_EQ(served["results"]["delete"], "blocked");
    EXPECT_EQ(served["results"]["config"], "blocked");
    EXPECT_EQ(served["css"], "rgb(1, 2, 3)");
    EXPECT_EQ(served["image"], 1);

    // The browser's report is backed by the disk: the file that both pages tried to delete still
    // has its content.
    EXPECT_EQ(vantrel::testing::ReadFile(ws_ / "docs" / "keep.txt"), "keep me");
    (*browser)->KillTree();
    (*browser)->Wait();
    // Ends the round with the server gone and the links forgotten, so the next one begins with an
    // empty store.
    stopServer();
    ResetFileStoresForTest();
  }
}

}  // namespace
}  // namespace vantrel::server::handler
