// The SSH tools against a real OpenSSH server on loopback, logged in with a
// throwaway account's password. The remote host is this machine, so what a
// command or a copy did is read back from the account's home folder.
#include "tools/ssh/ssh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/cleaner.h"
#include "engine/engine.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "testing/app_dir.h"
#include "testing/loopback_sshd.h"
#include "testing/processes.h"
#include "testing/scripted_model.h"
#include "testing/wait.h"
#include "tools/approval/approval.h"

namespace vantrel::tools::ssh {
namespace {

namespace ak = platform::agentkit;
namespace ts = vantrel::testing;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs the tools against one server that is started once for the whole suite, while every test
// gets an application folder and a workspace of its own. The tests therefore share the account's
// home folder and use different file names in it, but each begins without recorded host keys. A
// test normally builds its tool set with connect(), acts through the tools, and checks the effect
// directly on disk under home(), since the remote host is this machine. TearDown resets the
// process-wide state, that is the shared connections and the connect limits, so that nothing
// reaches the next test.
class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves sshd_ null; SetUp asks the same question first and skips, so no test body uses the
    // null pointer.
    if (!ts::LoopbackSshd::Unavailable().empty()) return;
    sshd_ = new ts::LoopbackSshd();
    // The result is only stored here; each SetUp asserts on it, so every test reports the server's
    // own reason.
    started_ = sshd_->Start();
  }
  static void TearDownTestSuite() {
    // Also runs when no server was made; deleting a null pointer does nothing.
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the lines that use sshd_. GTEST_SKIP returns from SetUp and googletest
    // then leaves out the test body.
    if (auto why = ts::LoopbackSshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(started_) << sshd_->Failure();
    ASSERT_TRUE(app_.Open("ssh"));
    workspace_ = stdfs::path(app_.Path()) / "workspace";
    stdfs::create_directories(workspace_);
  }
  // googletest calls this after a skipped or failed SetUp too, so app_ may never have been opened.
  // Connections go before the folder, which holds their host key record.
  void TearDown() override {
    ResetSharedForTest();
    ResetConnectLimitsForTest();
    app_.Close();
  }

  file::FileTools files() const {
    return *file::FileTools::NewFileToolsWithTrusted(workspace_.string(), app_.Path());
  }
  // Each call makes an unshared connection through NewSSHTools. An empty addr stands for the
  // server's own address, so an empty address itself cannot be tried through here.
  Result<SSHTools> connect(const std::string& addr = "") const {
    return NewSSHTools(addr.empty() ? sshd_->Addr() : addr, sshd_->User(), sshd_->Password(),
                       files());
  }
  // With an empty name the path operator yields the folder with a trailing slash; an absolute name
  // would replace the home folder altogether.
  std::string home(const std::string& name) const { return (sshd_->Home() / name).string(); }

  // The server's processes serving the account's logins ("sshd: <user>...").
  static int serverSessions() {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Only the numeric entries of /proc are processes; the test also keeps std::stoi from
      // throwing on names such as "self".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (!ts::ProcessGone(pid) &&
          ts::ReadFile(e.path() / "cmdline").starts_with("sshd: " + sshd_->User())) {
        ++n;
      }
    }
    // One login can show as several processes, for example sshd's privileged monitor and its
    // user-level child, so only zero against non-zero says something about logins.
    return n;
  }
  // The server notices a closed connection a little later than the client, hence the polling. All
  // logins of the account count, so a caller must not hold another connection open.
  static bool noServerSessions() {
    return ts::WaitFor([] { return serverSessions() == 0; }, 20s, 50ms);
  }

  // Null while no server is available on this machine.
  static ts::LoopbackSshd* sshd_;
  static bool started_;
  ts::TempAppDir app_;
  stdfs::path workspace_;
};

ts::LoopbackSshd* SshTest::sshd_ = nullptr;
bool SshTest::started_ = false;

// All rows run over one connection, so a failed or timed-out command must leave it usable for the
// next row.
TEST_F(SshTest, ExecuteGivesOutputStatusAndKeepsItsTimeLimits) {
  auto tools = connect();
  ASSERT_TRUE(tools) << tools.error().Message();
  // The row with both a forbidden "rm " and a limit of 301 expects the danger message: the command
  // check comes before the time limit check. The "exit 1" row shows that output is kept beside the
  // error.
  struct Case {
    std::string command;
    // 0 and -5 both fall back to the default, 300 is the largest value accepted and 301 the first
    // one refused.
    int timeout;
    std::string output;
    std::string error;
    // Whether the command was started on the host. A command that failed or timed out counts as
    // started and has an execution_time; a refused one has none.
    bool started;
  } cases[] = {
      {"echo hi", 0, "hi\n", "", true},
      {"echo a", -5, "a\n", "", true},
      {"echo b", 300, "b\n", "", true},
      {"echo out; echo err >&2; exit 1", 0, "out\nerr\n",
       "命令执行失败: Process exited with status 1", true},
      {"sleep 5", 1, "", "命令执行失败: 命令执行超时（1s）", true},
      {"touch " + home("sent301"), 301, "", "超时时间不能超过 300 秒", false},
      {"touch " + home("sentrm") + "; rm -f x", 301, "", "命令执行被拒绝：检测到危险命令", false},
      {"", 0, "", "command 参数是必需的", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ::testing::internal::CaptureStderr();
    // The server field has no effect on where the command runs: "elsewhere" still reaches the
    // connected host.
    auto r = tools->SSHExecute(Context::Background(), {"elsewhere", c.command, c.timeout});
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->error_message, c.error);
    EXPECT_EQ(r->execution_time.empty(), !c.started) << r->execution_time;
    // The refusal sent to the caller is general; the command and the matched keyword, "rm " with
    // its trailing blank, appear only in the log.
    if (c.error == "命令执行被拒绝：检测到危险命令") {
      EXPECT_NE(
          log.find("Detected dangerous command: " + c.command + ", reason: 包含禁用关键词: rm "),
          std::string::npos)
          << log;
    }
  }
  // The error text alone would not show that nothing was sent. Each of the two refused commands
  // would have left its file behind.
  EXPECT_FALSE(stdfs::exists(home("sent301")));
  EXPECT_FALSE(stdfs::exists(home("sentrm")));
  // An empty error_message is left out of the JSON because its member is declared with kOmitEmpty.
  EXPECT_EQ(ak::EncodeResult(SSHExecuteResponse{"hi\n", "5ms", ""}),
            R"({"output":"hi\n","execution_time":"5ms"})");

  // A command past its limit is ended on the host: the shell that would
  // touch the file is gone once the host's limit has passed.
  const std::string pidfile = home("late.pid");
  // Relative names: a redirect to an absolute path is refused on a host.
  auto late = tools->SSHExecute(
      Context::Background(),
      {"", "cd " + home("") + " && echo $$ > late.pid; sleep 20; touch late", 1});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error_message, "命令执行失败: 命令执行超时（1s）");
  ASSERT_TRUE(ts::WaitFor([&] { return stdfs::exists(pidfile); }, 20s, 50ms));
  const int pid = std::stoi(ts::ReadFile(pidfile));
  // The pid is valid here because the host is this machine. The 1 s limit plus 15 s of waiting
  // stays below the 20 s sleep, so a shell found gone was ended and did not finish by itself.
  EXPECT_TRUE(ts::WaitGone(pid, 15s)) << pid;
  // Had only the sleep been ended, the shell would have gone on to the touch.
  EXPECT_FALSE(stdfs::exists(home("late")));
}

TEST_F(SshTest, CommandsOfOneConnectionRunSideBySide) {
  auto tools = connect();
  ASSERT_TRUE(tools) << tools.error().Message();
  // The first command waits for a file only the second one makes: run one
  // after the other, the first would reach its time limit.
  const std::string go = home("go");
  // Written by the thread and read only after the join, so it needs no lock.
  SSHExecuteResponse waiter;
  std::thread t([&] {
    waiter =
        *tools->SSHExecute(Context::Background(),
                           {"", "while [ ! -f " + go + " ]; do sleep 0.1; done; echo waited", 60});
  });
  // Gives the first command time to be waiting already. If the file were made earlier, its loop
  // would end at once and the test would pass without any overlap.
  std::this_thread::sleep_for(300ms);
  auto maker = tools->SSHExecute(Context::Background(), {"", "touch " + go + "; echo made", 60});
  // Joins before the ASSERT below: leaving the function with a joinable thread would end the
  // process through std::terminate.
  t.join();
  ASSERT_TRUE(maker);
  EXPECT_EQ(maker->output, "made\n");
  EXPECT_EQ(waiter.output, "waited\n");
  EXPECT_EQ(waiter.error_message, "");
}

TEST_F(SshTest, FilesTravelWholeAndListingsNameEntries) {
  auto tools = connect();
  ASSERT_TRUE(tools) << tools.error().Message();
  auto ctx = Context::Background();
  // 1 << 20 is the 1048576 of the messages below, more than a single SFTP write carries, so the
  // copy has to go in pieces. The fixed seed gives the same bytes, zeros and line ends included,
  // on every run.
  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  {
    // The inner block closes the stream, so all bytes are on disk before the upload reads them.
    std::ofstream f(workspace_ / "big.bin", std::ios::binary);
    f << data;
  }
  auto up = tools->SSHFileUpload(ctx, {"big.bin", home("big.bin")});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->error_message, "");
  EXPECT_EQ(up->message, "成功上传 1048576 字节到远程服务器");
  EXPECT_EQ(up->bytes_written, 1 << 20);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(ts::ReadFile(home("big.bin")) == data);

  auto down = tools->SSHFileDownload(ctx, {home("big.bin"), "back.bin"});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->error_message, "");
  EXPECT_EQ(down->message, "成功从远程服务器下载 1048576 字节");
  EXPECT_EQ(down->bytes_read, 1 << 20);
  EXPECT_TRUE(ts::ReadFile(workspace_ / "back.bin") == data);
  struct stat st {};
  ASSERT_EQ(::stat((workspace_ / "back.bin").c_str(), &st), 0);
  // back.bin did not exist before, so this is the mode the download gives a new file; the mask
  // drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Listings: an empty folder gives the heading only.
  const std::string empty = home("empty");
  // big2 serves twice: as a listing entry, and below as an existing remote file, so that the
  // download into a missing folder fails on its local side.
  ASSERT_EQ(tools->SSHExecute(ctx, {"", "mkdir " + empty + " && touch " + home("big2"), 0})
                ->error_message,
            "");
  auto listEmpty = tools->SSHListDir(ctx, {empty});
  ASSERT_TRUE(listEmpty);
  EXPECT_EQ(listEmpty->content, "目录 " + empty + " 下的文件和文件夹：\n");
  EXPECT_EQ(listEmpty->error_message, "");
  auto listHome = tools->SSHListDir(ctx, {sshd_->Home().string()});
  ASSERT_TRUE(listHome);
  for (const char* name : {"\nbig.bin\n", "\nempty\n", "\nbig2\n"}) {
    // The line breaks on both sides demand a whole line, so "big2" cannot be met by part of a
    // longer name; the one put in front covers a name at the very start.
    EXPECT_NE(("\n" + listHome->content).find(name), std::string::npos) << listHome->content;
  }
  EXPECT_EQ(listHome->content.find("\n.\n"), std::string::npos);

  // The calls run while the array is being initialised, in the order written; the loop below only
  // compares. The missing local folder is reported by the folder's name rather than the file's, as
  // the folder is what cannot be opened.
  struct Failure {
    std::string what;
    std::string got;
    std::string want_prefix;
  } failures[] = {
      {"missing remote file", tools->SSHFileDownload(ctx, {home("none"), "x"})->error_message,
       "文件下载失败: remote file not exist: " + home("none")},
      {"missing local folder",
       tools->SSHFileDownload(ctx, {home("big2"), "no/dir/x"})->error_message,
       "文件下载失败: open local file error: open " + (workspace_ / "no/dir").string() +
           ": No such file or directory"},
      {"missing local file", tools->SSHFileUpload(ctx, {"none.txt", home("n")})->error_message,
       "文件上传失败: local file not exist: " + (workspace_ / "none.txt").string()},
      {"remote folder missing", tools->SSHFileUpload(ctx, {"big.bin", home("no/x")})->error_message,
       "文件上传失败: sftp client create file error: sftp: no such file"},
      {"missing remote folder listing", tools->SSHListDir(ctx, {home("gone")})->error_message,
       "列出目录失败: remote path not exist: " + home("gone")},
      {"relative path leaving the workspace",
       tools->SSHFileUpload(ctx, {"../outside", home("o")})->error_message,
       "文件上传失败: 路径 ../outside 不在工作目录"},
      {"empty upload argument", tools->SSHFileUpload(ctx, {"", home("o")})->error_message,
       "local_path 和 remote_path 参数都是必需的"},
      {"empty download argument", tools->SSHFileDownload(ctx, {home("o"), ""})->error_message,
       "remote_path 和 local_path 参数都是必需的"},
      {"empty listing argument", tools->SSHListDir(ctx, {""})->error_message,
       "remote_path 参数是必需的"},
  };
  for (const auto& f : failures) {
    EXPECT_TRUE(f.got.starts_with(f.want_prefix)) << f.what << ": " << f.got;
  }
}

TEST_F(SshTest, ConnectionsThatCannotBeMadeFailWithTheirCause) {
  // A port that takes the connection but never speaks SSH.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port; getsockname below reads back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections for a listening socket without any accept call. Dialling
  // therefore succeeds, and only the handshake limit can end the attempt.
  ASSERT_EQ(::listen(mute, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string muteAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The silent port should fail after about 2 s. The other attempts run under the same limits, so
  // the real server must also get as far as refusing the password within 2 s.
  SetConnectLimitsForTest({.dial = 10s, .handshake = 2s});

  struct Case {
    std::string what;
    std::string addr;
    std::string password;
    std::string want_prefix;
  } cases[] = {
      {"no port", "127.0.0.1", sshd_->Password(),
       "SSH 连接失败: dial tcp: address 127.0.0.1: missing port in address"},
      {"nobody listening", "127.0.0.1:" + std::to_string(ts::FreeLoopbackPort()), sshd_->Password(),
       "SSH 连接失败: dial tcp 127.0.0.1:"},
      {"silent port", muteAddr, sshd_->Password(), "SSH 连接失败: ssh: handshake failed: "},
      {"wrong password", sshd_->Addr(), "not-" + sshd_->Password(),
       "SSH 连接失败: ssh: handshake failed: ssh: unable to authenticate with password"},
  };
  // Stderr is captured per case, so the log checks at the end see only what this one attempt
  // wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto t = NewSSHTools(c.addr, sshd_->User(), c.password, files());
    const auto took = std::chrono::steady_clock::now() - start;
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Message().starts_with(c.want_prefix)) << t.error().Message();
    // Ended by the test's short limits: the defaults (what applies when a
    // limit is not passed on) are reached by a broken client only.
    EXPECT_LT(took, ConnectLimits{}.handshake);
    EXPECT_NE(log.find("addr=" + c.addr + ", user=" + sshd_->User()), std::string::npos) << log;
    // The failure log names address and user but must not contain the password, not even a wrong
    // one.
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
  }
  ::close(mute);
}

TEST_F(SshTest, HostKeysAreTrustedOnFirstUseAndAChangedKeyFails) {
  const stdfs::path known = stdfs::path(app_.Path()) / "ssh_known_hosts";
  auto first = connect();
  ASSERT_TRUE(first) << first.error().Message();
  first->Close();
  std::string recorded = ts::ReadFile(known);
  // An entry is filed under address and port together, in the bracketed known_hosts form for a
  // port other than 22.
  EXPECT_TRUE(
      recorded.starts_with("[127.0.0.1]:" + std::to_string(sshd_->Port()) + " ssh-ed25519 "))
      << recorded;
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = connect();
  ASSERT_TRUE(again) << again.error().Message();
  again->Close();
  // A known key is only compared; connecting again adds no second line.
  EXPECT_EQ(ts::ReadFile(known), recorded);

  // The mismatch needs the server to come back on the same port, as another port would count as a
  // new host. Later tests meet the new key too, but start with a folder that has no record.
  ASSERT_TRUE(sshd_->Restart(/*new_key=*/true)) << sshd_->Failure();
  ::testing::internal::CaptureStderr();
  auto changed = connect();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Message().starts_with(
      "SSH 连接失败: ssh: handshake failed: knownhosts: key mismatch"))
      << changed.error().Message();
  // A refused key must not replace the recorded one, or the next attempt would accept it.
  EXPECT_EQ(ts::ReadFile(known), recorded);

  // Removing the line accepts the new key.
  { std::ofstream(known, std::ios::trunc); }
  auto renewed = connect();
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(ts::ReadFile(known), recorded);
}

TEST_F(SshTest, ToolSetsOfOneHostShareTheirConnection) {
  // Weak, so that watching the client does not itself keep the connection alive.
  std::weak_ptr<SshClient> firstClient;
  {
    auto a = SharedSSHTools(sshd_->Addr(), sshd_->User(), sshd_->Password(), files());
    ASSERT_TRUE(a) << a.error().Message();
    auto b = SharedSSHTools(sshd_->Addr(), sshd_->User(), sshd_->Password(), files());
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(a->client(), b->client());
    firstClient = a->client();
    auto tools = b->GetTools();
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 4u);
    // The tools keep the connection after their tool set is gone.
    a = Fail("dropped");
    b = Fail("dropped");
    EXPECT_FALSE(firstClient.lock()->IsClosed());
    // The first tool of the set is the one that runs commands, as its "command" argument shows.
    auto run = std::dynamic_pointer_cast<ak::InvokableTool>((*tools)[0]);
    ASSERT_TRUE(run);
    auto out = run->InvokableRun(Context::Background(), R"({"command":"echo shared"})");
    ASSERT_TRUE(out.ok());
    // The time varies from run to run, so it is taken from the output itself; what is really
    // checked is the order of the keys, the output value and the absence of error_message.
    EXPECT_EQ(out.output, R"({"output":"shared\n","execution_time":")" +
                              ParseJSON(out.output)->at("execution_time").get<std::string>() +
                              "\"}");
  }
  // The last user gone, the connection is closed (the server sees it end)
  // and the next build makes a new one; so does a build after a connection
  // was closed.
  EXPECT_TRUE(firstClient.expired() || firstClient.lock()->IsClosed());
  EXPECT_TRUE(noServerSessions()) << serverSessions();
  auto c = SharedSSHTools(sshd_->Addr(), sshd_->User(), sshd_->Password(), files());
  ASSERT_TRUE(c) << c.error().Message();
  // If the first client is already destroyed, lock() gives null, which differs from any live
  // client.
  EXPECT_NE(c->client(), firstClient.lock());
  c->Close();
  auto d = SharedSSHTools(sshd_->Addr(), sshd_->User(), sshd_->Password(), files());
  ASSERT_TRUE(d) << d.error().Message();
  // c still holds the closed client, so the new one cannot happen to get the same address.
  EXPECT_NE(c->client(), d->client());
  EXPECT_EQ(d->SSHExecute(Context::Background(), {"", "echo again", 0})->output, "again\n");
  // The shutdown clean-up closes what is still open.
  EXPECT_TRUE(ProcessCleaner().ExecuteAndClear());
  // d still holds its tool set, so the close came from the cleaner and not from the last user
  // going away.
  EXPECT_TRUE(d->client()->IsClosed());
  EXPECT_TRUE(noServerSessions()) << serverSessions();
}

TEST_F(SshTest, UploadFromOutsideTheWorkspaceAsksAndARejectionSendsNothing) {
  auto tools = connect();
  ASSERT_TRUE(tools) << tools.error().Message();
  // Outside the workspace and the application folder alike.
  const stdfs::path outside = stdfs::path(app_.Path() + "-outside") / "secret.txt";
  // The folder is a sibling whose name begins with the whole application path, so a plain text
  // prefix test would wrongly take it for inside.
  stdfs::create_directories(outside.parent_path());
  // A destructor, so that the folder is removed when an ASSERT leaves the test early as well.
  struct removeAfter {
    stdfs::path dir;
    ~removeAfter() { stdfs::remove_all(dir); }
  } cleanup{outside.parent_path()};
  { std::ofstream(outside) << "secret"; }
  auto list = tools->GetTools();
  ASSERT_TRUE(list);
  const std::string target = home("secret.txt");
  // Two steps: the model first calls ssh_upload, then, given the tool's result, replies "done".
  auto model = std::make_shared<ts::ScriptedModel>(std::vector<ts::ScriptStep>{
      ts::ToolCallStep(
          {ts::Call("call_1", "ssh_upload",
                    ak::EncodeResult(SSHFileUploadRequest{outside.string(), target}))}),
      ts::ReplyStep("done")});
  auto agent = ak::NewModelAgent(Context::Background(),
                                 {.name = "remote", .model = model, .tools = {.tools = *list}});
  ASSERT_TRUE(agent) << agent.error().Message();
  // The checkpoint store keeps the run's state while the approval is pending, so that the run can
  // go on once it is answered.
  auto runner = std::make_shared<ak::AgentRunner>(
      ak::RunnerConfig{*agent, false, std::make_shared<ak::InMemoryCheckpointStore>()});
  engine::RunConfig cfg;
  cfg.Messages = {ak::UserMessage("upload it")};
  cfg.ApprovalReg = approval::NewRegistry();
  std::string asked;
  cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
    if (ev.ActionType == "interrupted") asked = ev.Content;
    return Ok();
  };
  // Answers every open question with a one-time denial, keyed by the id of its interrupt point.
  cfg.OnInterrupt = [](const Context&, const std::vector<ak::InterruptPoint>& points)
      -> Result<std::map<std::string, ak::AnyValue>> {
    std::map<std::string, ak::AnyValue> out;
    for (const auto& p : points) out[p.id] = ak::AnyValue::Of(int{approval::DenyOnce});
    return out;
  };
  auto [last, st] = engine::New(runner, "s-ssh").Run(Context::Background(), std::move(cfg));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(asked.find("需要审批: 访问工作目录外的路径"), std::string::npos) << asked;
  auto inputs = model->Inputs();
  // Two model calls show that the denial did not end the run: the second input closes with the
  // tool's result, which carries the refusal.
  ASSERT_EQ(inputs.size(), 2u);
  const std::string& result = inputs[1].back().content;
  EXPECT_NE(result.find("文件上传失败: 用户拒绝了对 " + outside.string() + " 的访问"),
            std::string::npos)
      << result;
  EXPECT_FALSE(stdfs::exists(target));
}

// The local side of a copy is the file that was checked: a folder swapped
// for a link to the outside while copies run, a second name, a pipe. Against
// the real server, 2,000 copies each way.
TEST_F(SshTest, CopiesNeverReachOutsideFilesThroughSwapsLinksOrPipes) {
  auto tools = connect();
  ASSERT_TRUE(tools) << tools.error().Message();
  auto ctx = Context::Background();
  const stdfs::path out = stdfs::path(app_.Path() + "-outside");
  stdfs::create_directories(out);
  struct removeAfter {
    stdfs::path dir;
    ~removeAfter() { stdfs::remove_all(dir); }
  } cleanup{out};
  stdfs::create_directories(workspace_ / "sub");
  { std::ofstream(workspace_ / "sub" / "f.txt") << "inside"; }
  { std::ofstream(out / "f.txt") << "OUTSIDE"; }
  { std::ofstream(home("r.txt")) << "remote"; }
  stdfs::create_symlink(out, workspace_ / "lnk");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // The exchange is atomic: "sub" exists at every moment, either as the real folder or as the
      // link to the outside. A copy can thus meet the swap between any two of its steps.
      if (::renameat2(AT_FDCWD, (workspace_ / "sub").c_str(), AT_FDCWD,
                      (workspace_ / "lnk").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  constexpr int kRounds = 2000;
  int outside = 0, sent = 0, fetched = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto up = tools->SSHFileUpload(ctx, {"sub/f.txt", home("u.txt")});
    // A refused upload is acceptable during the race; what counts is that an upload reported as
    // done never carried the outside text.
    if (up && up->error_message.empty()) {
      ++sent;
      if (ts::ReadFile(home("u.txt")) == "OUTSIDE") ++outside;
    }
  }
  for (int i = 0; i < kRounds; ++i) {
    auto down = tools->SSHFileDownload(ctx, {home("r.txt"), "sub/d.txt"});
    if (down && down->error_message.empty()) ++fetched;
    // Checked even when the call failed, because a file could have been created outside before the
    // error.
    if (stdfs::exists(out / "d.txt")) ++outside;
  }
  // No ASSERT may stand between the thread's start and this join, for leaving early would destroy
  // a running thread and end the process.
  stop = true;
  swapper.join();
  std::printf(
      "ssh swap race: %d uploads (%d sent), %d downloads (%d done), %ld swaps, %d outside\n",
      kRounds, sent, kRounds, fetched, swaps.load(), outside);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(ts::ReadFile(out / "f.txt"), "OUTSIDE");
  // Without a single successful exchange, for instance on a file system that does not support it,
  // the zero above would prove nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(sent, 0);  // the race did not just refuse everything
  EXPECT_GT(fetched, 0);

  // A second name of an outside file: an upload asks first, a download
  // replaces the workspace's name only.
  { std::ofstream(out / "secret.txt") << "secret"; }
  // A hard link leaves no trace in the path; only the file's link count shows that it has another
  // name.
  ASSERT_EQ(::link((out / "secret.txt").c_str(), (workspace_ / "hl.txt").c_str()), 0);
  // (Outside a tool call the question comes back as the call's failure.)
  auto up = tools->SSHFileUpload(ctx, {"hl.txt", home("hl.txt")});
  // The question may come back in the response or as the Result's error, so both are read.
  const std::string asked = up ? up->error_message : up.error().Message();
  EXPECT_NE(asked.find("需要审批: 访问有多个硬链接的文件"), std::string::npos) << asked;
  EXPECT_FALSE(stdfs::exists(home("hl.txt")));
  auto down = tools->SSHFileDownload(ctx, {home("r.txt"), "hl.txt"});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->error_message, "");
  // Writing into the existing file would have changed this text too, since both names stood for
  // one file.
  EXPECT_EQ(ts::ReadFile(out / "secret.txt"), "secret");
  EXPECT_EQ(ts::ReadFile(workspace_ / "hl.txt"), "remote");

  // A pipe without a writer is refused at once instead of hanging the call.
  ASSERT_EQ(::mkfifo((workspace_ / "pipe").c_str(), 0644), 0);
  auto pipe = tools->SSHFileUpload(ctx, {"pipe", home("pipe")});
  ASSERT_TRUE(pipe);
  EXPECT_NE(pipe->error_message.find("only regular files"), std::string::npos)
      << pipe->error_message;
  // A download refuses the pipe as well; opening one for writing would block until a reader came.
  auto into = tools->SSHFileDownload(ctx, {home("r.txt"), "pipe"});
  ASSERT_TRUE(into);
  EXPECT_NE(into->error_message.find("only regular files"), std::string::npos)
      << into->error_message;
}

}  // namespace
}  // namespace vantrel::tools::ssh
