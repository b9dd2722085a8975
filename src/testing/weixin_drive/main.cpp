// A drive of a built backend with the WeChat channel against the fake iLink
// service (and the fake model), both on free loopback ports of this program.
// As a user: a QR login by curl, the channel switched on by PUT /config and a
// restart, an admitted user's message answered through WeChat. As a hostile
// client:
// strangers in bulk, a burst of admitted messages, a 1 MB text, a chat id
// "../../x", bad-ticket polls; then /health, the backend's memory and where
// session folders went. Prints what it saw; exit 1 when a check fails.
//
//   vantrel_weixin_drive <path to the vantrel binary>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "testing/app_dir.h"
#include "testing/fake_ilink_server.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"

using namespace vantrel;
using namespace std::chrono_literals;
namespace proc = platform::process;
namespace stdfs = std::filesystem;

namespace {

// Counted by check, which never stops the run: one drive reports all that went wrong, and main
// turns the count into the exit status.
int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Set in main before the first launch, whose health check already goes through curl().
std::string base;

// curl, as a user would type it: status code, then the body.
std::pair<int, std::string> curl(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
  // The -w format puts a newline and the status after the body, and the split is at the last
  // newline, so newlines within the body survive: "{}\n200" gives 200 and "{}". Status 0 stands
  // for no HTTP answer: curl could not be run or could not connect.
  proc::Options o;
  o.argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, base + path};
  if (!body.empty()) {
    o.argv.insert(o.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  auto out = proc::Run(Context::Background(), o);
  if (!out) return {0, ""};
  std::string text = out->stdout_text;
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {0, text};
  return {std::atoi(text.c_str() + nl + 1), text.substr(0, nl)};
}

// One incoming message as the fake service hands it out. The token comes back in the answer's
// body, which is how the checks below tell whose message an answer belongs to.
json wire(const std::string& from, const std::string& token, const std::string& text) {
  return json{{"message_type", 1},
              {"from_user_id", from},
              {"to_user_id", "bot@im"},
              {"context_token", token},
              {"create_time_ms", 1700000000000},
              {"item_list", json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
}
testing::ILinkReply updates(json msgs) {
  return {200, json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", "c"}}.dump()};
}

// Resident memory from the "VmRSS:" line of /proc: the six characters of the label are cut off,
// and stol skips the blanks and stops at the unit. Gives -1 when the process is gone or has no
// such line.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

// Exits with 2 when the drive cannot be set up or the backend cannot be started, so that this
// differs from a failed check.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantrel binary>\n", argv[0]);
    return 2;
  }
  testing::TempAppDir app;
  if (!app.Open("weixin-drive")) return 2;
  testing::FakeILinkServer ilink;
  testing::FakeOpenAIServer model;
  std::atomic<int> stranger_runs{0};
  // Every model request gets the same answer. Strangers have "stranger-" in both their id and
  // their text, so a request body containing it means that one of them got past the allow list.
  model.SetHandler([&](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
    if (r.body.find("stranger-") != std::string::npos) ++stranger_runs;
    return testing::fake_openai::StreamedReply("好的，收到");
  });
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model.BaseURL())};
  cfg.Memory.Enabled = false;
  cfg.Channels.Weixin.Enabled = false;
  cfg.Channels.Weixin.BaseURL = ilink.URL();
  cfg.Channels.Weixin.CredPath = "";
  cfg.Channels.Weixin.LogLevel = "silent";
  cfg.Channels.Weixin.Mode = "coder";
  // The path-like id is admitted on purpose: its message has to get as far as the session handling
  // for the folder check at the end to mean anything.
  cfg.Channels.Weixin.AllowFrom = "u1@im,../../x";
  if (!config::Save(cfg)) return 2;

  int port = testing::FreeLoopbackPort();
  base = "http://127.0.0.1:" + std::to_string(port);
  // Shared by both launches, so the restarted backend listens on the same port and base stays
  // valid.
  proc::Options o;
  o.argv = {argv[1], "--addr", "127.0.0.1:" + std::to_string(port)};
  // Null only when the process cannot be started. A backend that starts but never answers is a
  // failed check, and the drive goes on. The probes are 50 ms apart because each one runs a curl.
  auto launch = [&]() -> std::unique_ptr<proc::Process> {
    auto p = proc::Process::Start(o);
    if (!p) {
      std::fprintf(stderr, "start: %s\n", p.error().Message().c_str());
      return nullptr;
    }
    check(testing::WaitFor([] { return curl("GET", "/health").first == 200; }, 60s, 50ms),
          "backend answers /health");
    return std::move(*p);
  };
  // Asks over HTTP first; after 30 seconds the whole process tree is killed, which fails the check
  // but keeps an old backend from holding the port at the next launch.
  auto stop = [&](std::unique_ptr<proc::Process>& p) {
    curl("POST", "/api/vantrel/shutdown");
    auto ended = p->WaitFor(30s);
    if (!ended) p->KillTree();
    check(ended.has_value(), "the backend ended when told to");
    p.reset();
  };
  auto backend = launch();
  if (!backend) return 2;

  // --- as a user ---
  ilink.Push("get_qrcode_status", {200, json{{"status", "scaned"}}.dump()});
  // Follows the "scaned" reply, so the login passes through both states. The token in it is a
  // marker that later checks search for in what the backend sends out.
  ilink.Push("get_qrcode_status", {200, json{{"status", "confirmed"},
                                            {"bot_token", "bt-drive-secret"},
                                            {"ilink_bot_id", "bot@im"},
                                            {"ilink_user_id", "owner@im"}}
                                           .dump()});
  auto [st, body] = curl("POST", "/api/vantrel/channels/wechat/qrcode", "{}");
  auto start = ParseJSON(body);
  check(st == 200 && start && (*start)["data"].contains("qrcode_img_url"),
        "POST qrcode: 200 with the code " + body.substr(0, 160));
  std::string ticket = start ? (*start)["data"].value("ticket", "") : "";
  auto [ist, png] = curl("GET", "/api/vantrel/channels/wechat/qrcode/" + ticket + "/image");
  // rfind at position 0 is a prefix test, here for the first four bytes of the PNG signature.
  check(ist == 200 && png.rfind("\x89PNG", 0) == 0, "the code's PNG is served");
  // Outlives the polling so that the confirming reply can be searched for the token.
  std::string last;
  check(testing::WaitFor(
            [&] {
              last = curl("POST", "/api/vantrel/channels/wechat/qrcode/status",
                          json{{"ticket", ticket}}.dump())
                         .second;
              return last.find("\"confirmed\"") != std::string::npos;
            },
            60s, 200ms),
        "status reaches confirmed: " + last);
  check(last.find("bt-drive-secret") == std::string::npos, "no reply carries the bot token");

  // The channel is switched on in the settings; with no channel on at the
  // program's start, it comes up at the next start.
  auto got = ParseJSON(curl("GET", "/api/vantrel/config").second);
  // The channels are sent back as they were read, with one flag changed, so the PUT carries the
  // other settings along.
  json channels = got ? (*got)["data"]["channels"] : json::object();
  channels["weixin"]["enabled"] = true;
  auto put = curl("PUT", "/api/vantrel/config", json{{"channels", channels}}.dump());
  check(put.first == 200, "PUT /config switches the channel on");
  stop(backend);
  backend = launch();
  if (!backend) return 2;
  // Taken after the restart, as the memory readings are of this second process.
  int pid = backend->Pid();
  check(ilink.WaitForRequests("getupdates", 1), "the channel polls with the stored login");

  ilink.Push("getupdates", updates(json::array({wire("u1@im", "ctx-user", "你好")})));
  check(ilink.WaitForRequests("sendmessage", 1, 60s), "the admitted user's message is answered");
  auto sent = ilink.Requests("sendmessage");
  bool right = !sent.empty() && sent[0].body.find("ctx-user") != std::string::npos &&
               sent[0].body.find("好的，收到") != std::string::npos;
  check(right, "the answer goes back with the user's context_token");

  // --- as a hostile client ---
  long rss_before = rssKiB(pid);
  // Answers so far, subtracted later to count only those of the hostile part.
  size_t answered = ilink.Requests("sendmessage").size();
  for (int batch = 0; batch < 10; ++batch) {
    json msgs = json::array();
    for (int i = 0; i < 500; ++i) {
      // Numbers run on across the batches (batch 3, i 7 gives 1507), so the 5000 messages come
      // from 5000 different senders.
      int n = batch * 500 + i;
      msgs.push_back(wire("stranger-" + std::to_string(n) + "@im", "ctx-s", "stranger-" +
                                                                                std::to_string(n)));
    }
    ilink.Push("getupdates", updates(std::move(msgs)));
  }
  // 200 messages from one admitted sender in a single update, so they all meet in one chat.
  json burst = json::array();
  for (int i = 0; i < 200; ++i) burst.push_back(wire("u1@im", "ctx-b", "burst " + std::to_string(i)));
  ilink.Push("getupdates", updates(std::move(burst)));
  // 1 << 20 is 1048576 bytes of text. The path-like chat comes in the same update, behind the big
  // message.
  ilink.Push("getupdates", updates(json::array({wire("u1@im", "ctx-big", std::string(1 << 20, 'a')),
                                                 wire("../../x", "ctx-x", "路径")})));
  check(ilink.WaitForRequests("getupdates", 16, 120s), "every pushed batch was taken");
  // The burst fills its session's queue: the queue-full notices come back.
  check(testing::WaitFor(
            [&] {
              // Only that chat's message was given "ctx-x", so finding it in a sent body is proof
              // of an answer. The wait also puts the folder check after the chat was handled.
              for (const auto& r : ilink.Requests("sendmessage"))
                if (r.body.find("ctx-x") != std::string::npos) return true;
              return false;
            },
            300s, 200ms),
        "the chat \"../../x\" is answered");
  int bad = 0;
  for (int i = 0; i < 1000; ++i) {
    int code = curl("POST", "/api/vantrel/channels/wechat/qrcode/status",
                    json{{"ticket", "bad-" + std::to_string(i)}}.dump())
                   .first;
    // A 5xx counts as bad, and so does status 0, when curl got no answer.
    if (code < 400 || code >= 500) ++bad;
  }
  check(bad == 0, "1000 bad-ticket polls all get 4xx");
  check(curl("GET", "/health").first == 200, "/health 200 after all of it");
  // Printed for the reader and not checked: no limit is set on the growth.
  long rss_after = rssKiB(pid);
  std::printf("backend RSS: %ld KiB before the hostile part, %ld KiB after\n", rss_before,
              rss_after);
  check(stranger_runs == 0, "no stranger's text reached the model");
  size_t replies = ilink.Requests("sendmessage").size() - answered;
  std::printf("replies sent during the hostile part: %zu\n", replies);
  // "../../x" lands in different places depending on where it is joined: below sessions/ it leads
  // to x beside the app folder, one level deeper to x inside it. Both are looked at.
  bool outside = false;
  for (const auto& e : stdfs::directory_iterator(app.Path())) {
    if (e.path().filename() == "x") outside = true;
  }
  if (stdfs::exists(stdfs::path(app.Path()).parent_path() / "x")) outside = true;
  size_t sessions = 0;
  for (const auto& e : stdfs::directory_iterator(app.Path() + "/sessions")) {
    (void)e;
    ++sessions;
  }
  check(!outside, "no folder outside sessions/ (" + std::to_string(sessions) + " sessions)");
  check(ilink.Violations().empty(), "every iLink request followed the protocol");
  bool token_leak = false;
  for (const auto& r : ilink.Requests("sendmessage"))
    token_leak = token_leak || r.body.find("bt-drive-secret") != std::string::npos;
  check(!token_leak, "no message text carries the bot token");

  // Before the verdict, because the shutdown is itself a check and can still add a failure.
  stop(backend);
  std::printf("%s\n", failures == 0 ? "drive: all checks passed" : "drive: checks failed");
  return failures == 0 ? 0 : 1;
}
