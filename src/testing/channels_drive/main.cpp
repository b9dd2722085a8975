// A drive of a built backend with the Discord and QQ channels against their
// fakes (and the fake model), all on free loopback ports of this program.
// First with both channels off: no TLS library is mapped. Then with both on
// over TLS: a Discord DM and a QQ C2C message answered; as a hostile gateway
// a 20 MB frame, malformed dispatches, unknown opcodes and an authentication
// close; in three more runs a hello that never comes (at the start, and
// after a drop), QQ's 4914 close and a 429 asking for a wait of 10^9 s.
// After each case /health and the backend's life are checked, and gateway
// connections are counted per minute: a bounded back-off keeps that number
// small. Prints what it saw; exit 1 when a check fails.
//
//   vantrel_channels_drive <path to the vantrel binary>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "testing/app_dir.h"
#include "testing/fake_discord.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_qq.h"
#include "testing/free_port.h"
#include "testing/loopback_ws_server.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"

using namespace vantrel;
using namespace std::chrono_literals;
namespace proc = platform::process;
using Clock = std::chrono::steady_clock;
using testing::FakeDiscord;
using testing::FakeQQ;

namespace {

// The fake model answers every request with this text, so a post that contains it came out of an
// agent's run. It is looked for as a substring, which lets a post carry other text around it.
constexpr const char* kReply = "频道回复 drive-reply";
constexpr const char* kDiscordUser = "4242";
constexpr const char* kQQUser = "qq-user-1";
// Serves twice: as the configured token that the identify and the posts must carry, and as the
// text that must not turn up in the log.
constexpr const char* kBotToken = "drive-bot-token-secret";

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  // Flushed line by line so that the results so far can be seen when output goes to a pipe and the
  // drive hangs or is killed.
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string base;
std::string log_path;

// The -w format puts a newline and the status code after the body, so the last newline separates
// the two: "ok\n200" gives {200, "ok"}. A body with newlines of its own is kept whole. The status
// is 0 when curl cannot be run or gets no answer, which no check takes for success, and -m 10
// keeps a single request from blocking a poll for longer than ten seconds.
std::pair<int, std::string> curl(const std::string& method, const std::string& path) {
  proc::Options o;
  o.argv = {"curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}", "-X", method, base + path};
  auto out = proc::Run(Context::Background(), o);
  if (!out) return {0, ""};
  std::string text = out->stdout_text;
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) return {0, text};
  return {std::atoi(text.c_str() + nl + 1), text.substr(0, nl)};
}

// The key has to include the colon, since the number is parsed from right behind it: for "VmRSS:"
// the line "VmRSS:   1234 kB" gives 1234, as stol skips the blanks and stops at the unit. The
// result is -1 when the process is gone or has no such line.
long statusKiB(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at what the process has mapped right now, so a library loaded at run time counts like a
// linked one. An ended process reads as an empty text and thus as "not mapped", so ask only after
// Launch() has returned true.
bool maps(int pid, const std::string& needle) {
  return readAll("/proc/" + std::to_string(pid) + "/maps").find(needle) != std::string::npos;
}

// The backend's log from a byte offset on; the offset of now with logMark.
size_t logMark() { return readAll(log_path).size(); }
// The file is read anew on every call because the backend keeps writing to it. The comparison is
// needed because substr throws when the offset lies past the end, as it would if the file had
// become shorter.
std::string logSince(size_t mark) {
  std::string all = readAll(log_path);
  return mark < all.size() ? all.substr(mark) : "";
}
bool logHas(size_t mark, const std::string& needle) {
  return logSince(mark).find(needle) != std::string::npos;
}
size_t logCount(size_t mark, const std::string& needle) {
  std::string s = logSince(mark);
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// The channels' log lines since mark (and not shown before), shortened: what
// the backend said about each case.
size_t log_shown = 0;
// Starting at the larger of the two offsets lets a case call this repeatedly with one mark and
// print each line once: with mark 100 and 250 bytes already gone through, it starts at 250. The
// limit of ten lines concerns the printing alone; the checks search the whole log since their
// mark.
void showLog(size_t mark) {
  std::string all = readAll(log_path);
  size_t from = std::max(mark, log_shown);
  log_shown = all.size();
  if (from >= all.size()) return;
  std::istringstream in(all.substr(from));
  int shown = 0, skipped = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("[discord]") == std::string::npos && line.find("[qq]") == std::string::npos &&
        line.find("discord:") == std::string::npos && line.find("qq:") == std::string::npos) {
      continue;
    }
    if (shown == 10) {
      ++skipped;
      continue;
    }
    ++shown;
    if (line.size() > 220) line = line.substr(0, 220) + "…";
    std::printf("  log: %s\n", line.c_str());
  }
  if (skipped > 0) std::printf("  log: (%d more channel lines)\n", skipped);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}
std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return buf;
}

// Waits for pred; the check's text says how long after since it held.
void checkBy(Clock::time_point since, std::chrono::milliseconds limit,
             const std::function<bool()>& pred, const std::string& what, const std::string& after) {
  // The limit runs from this call, but the printed time runs from since, so the time shown can be
  // larger than the limit when other waits came in between.
  bool ok = testing::WaitFor(pred, limit, 10ms);
  check(ok, what + " (" + seconds(secondsSince(since)) + " " + after + ")");
}

void printMemory(const char* when, int pid) {
  std::printf("backend memory %s: VmRSS %ld KiB, VmHWM %ld KiB\n", when, statusKiB(pid, "VmRSS:"),
              statusKiB(pid, "VmHWM:"));
}

// Gateway connections of each channel over a window, as a rate per minute.
struct Counted {
  const char* name;
  std::function<size_t()> count;
};
// Blocks for the whole window and returns the increases in the order of the counters, which
// callers rely on when they index the result. Connections made before the call are subtracted:
// from 3 to 5 in 30 s gives a delta of 2, printed as 4.0 per minute. The counts are unsigned and
// must not fall, or the difference would wrap around.
std::vector<size_t> watch(const std::string& what, std::chrono::seconds window,
                          const std::vector<Counted>& counters) {
  std::vector<size_t> before, delta;
  for (const auto& c : counters) before.push_back(c.count());
  // A rate is a count over time: this window is what is measured.
  std::this_thread::sleep_for(window);
  for (size_t i = 0; i < counters.size(); ++i) {
    delta.push_back(counters[i].count() - before[i]);
    std::printf("%s: %s gateway connections in %llds: %zu (%.1f per minute)\n", what.c_str(),
                counters[i].name, static_cast<long long>(window.count()), delta.back(),
                60.0 * delta.back() / window.count());
  }
  return delta;
}

// There is no guild_id, which is what makes it a direct message in Discord's terms. The caller
// picks the author, and that alone decides between an admitted user and a stranger.
json discordDM(const std::string& id, const std::string& author, const std::string& channel,
               const std::string& content) {
  return json{{"id", id},
              {"channel_id", channel},
              {"author", {{"id", author}, {"username", "user" + author}, {"bot", false}}},
              {"content", content},
              {"mentions", json::array()},
              {"attachments", json::array()}};
}
// The id matters beyond this event: the reply is expected to name it as its msg_id.
json qqC2C(const std::string& id, const std::string& author, const std::string& content) {
  return json{{"id", id},
              {"content", content},
              {"author", {{"id", author}, {"user_openid", author}}},
              {"timestamp", "2026-01-01T00:00:00+08:00"}};
}

// Counts only the posts that carry the model's text, so any other post of the backend does not
// pass for an answer.
size_t discordReplies(const FakeDiscord& d) {
  size_t n = 0;
  for (const auto& p : d.Posts()) n += p.content.find(kReply) != std::string::npos;
  return n;
}
// The kind is tested because the fake records other kinds of posts as well, and is_object() comes
// before value() because value() throws on JSON that is not an object.
size_t qqReplies(const FakeQQ& q) {
  size_t n = 0;
  for (const auto& p : q.Posts()) {
    n += p.kind == "messages" && p.body.is_object() &&
         p.body.value("content", "").find(kReply) != std::string::npos;
  }
  return n;
}

// Owns at most one backend process and reuses one command line for all runs; each run follows a
// config::Save that decides which channels are on. Launch and Stop alternate, and Stop, Pid and
// Settled need a launched process, since they use p_ unchecked.
class Drive {
 public:
  Drive(const std::string& binary, int port) {
    o_.argv = {binary, "--addr", "127.0.0.1:" + std::to_string(port)};
  }
  // Covers the early returns of main, which would otherwise leave a launched backend to this
  // destructor without the orderly shutdown. A check printed from here no longer changes the exit
  // code.
  ~Drive() {
    if (p_) Stop();
  }

  // False means either that the process did not start or that /health did not answer within 60 s.
  // In the second case p_ stays set, so the destructor still ends the process.
  bool Launch() {
    auto p = proc::Process::Start(o_);
    if (!p) {
      std::fprintf(stderr, "start: %s\n", p.error().Message().c_str());
      return false;
    }
    p_ = std::move(*p);
    auto t = Clock::now();
    bool up = testing::WaitFor([] { return curl("GET", "/health").first == 200; }, 60s, 50ms);
    check(up, "backend answers /health (" + seconds(secondsSince(t)) + " after start)");
    return up;
  }
  // The answer to the request is ignored; what counts is that the process exits successfully
  // within 60 s. One that does not is killed with its children, which frees the port for the next
  // run, and the check fails.
  void Stop() {
    curl("POST", "/api/vantrel/shutdown");
    auto t = Clock::now();
    auto ended = p_->WaitFor(60s);
    if (!ended) p_->KillTree();
    check(ended.has_value() && ended->Success(),
          "the backend ended cleanly when told to (" + seconds(secondsSince(t)) + ")");
    p_.reset();
  }
  int Pid() const { return p_->Pid(); }
  // /health answers and the process has not ended.
  void Settled(const std::string& after) {
    bool health = curl("GET", "/health").first == 200;
    // A zero wait only polls: no value means that the process is still running.
    bool alive = !p_->WaitFor(0ns).has_value();
    check(health && alive, after + ": /health 200, backend alive");
  }

 private:
  proc::Options o_;
  std::unique_ptr<proc::Process> p_;
};

// The whole model list and the whole channel section are replaced, so nothing that an earlier run
// switched on carries over. A caller turns on what it needs afterwards with discordOn and qqOn.
config::Config baseConfig(const std::string& model_url) {
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model_url)};
  cfg.Memory.Enabled = false;
  cfg.Channels = {};
  return cfg;
}

// AllowFrom admits the one user 4242, which is what makes any other author a stranger. With the
// default empty gateway the session is made with the fake d itself; a URL moves only the gateway
// elsewhere, while API calls still go to d.
void discordOn(config::Config& cfg, const FakeDiscord& d, const std::string& gateway = "") {
  auto& c = cfg.Channels.Discord;
  c.Enabled = true;
  c.Token = kBotToken;
  c.AllowFrom = kDiscordUser;
  c.Mode = "coder";
  c.APIBase = d.APIBase();
  c.GatewayURL = gateway;
  c.CAFile = d.CAFile();
}

void qqOn(config::Config& cfg, const FakeQQ& q) {
  auto& c = cfg.Channels.QQ;
  c.Enabled = true;
  c.AppID = FakeQQ::kAppID;
  c.AppSecret = FakeQQ::kAppSecret;
  c.AllowFrom = kQQUser;
  c.Mode = "coder";
  c.APIBase = q.APIBase();
  c.TokenURL = q.TokenURL();
  c.CAFile = q.CAFile();
}

// A Discord gateway of the drive's own: hello and ready as the platform
// sends them, until it is told to drop the connection and say nothing to
// every later one (the fake always says hello).
class FallingSilentGateway {
 public:
  FallingSilentGateway() : server_([this](testing::WSPeer& p) { session(p); }) {}
  std::string URL() const { return server_.URL(); }
  size_t Connections() const { return server_.Connections(); }
  int Ready() const { return ready_; }
  // The order matters: a session that sees drop_ ends its connection, and the client may come back
  // at once. Were silent_ set second, that new connection could still be greeted with a hello.
  void DropAndFallSilent() {
    silent_ = true;
    drop_ = true;
  }

 private:
  void session(testing::WSPeer& p) {
    // The connection is held open without a word, so the client has to run into its own time
    // limit. Reading goes on only to notice when the client leaves.
    if (silent_) {
      while (!p.Ended()) p.Read(50ms);
      return;
    }
    p.Write(R"({"op":10,"d":{"heartbeat_interval":45000}})");
    while (!p.Ended()) {
      // exchange() takes the order and clears it in one step, so one call of DropAndFallSilent()
      // drops one connection.
      if (drop_.exchange(false)) {
        p.Drop();
        return;
      }
      // The short wait bounds how late a drop order is noticed, to about 5 ms; a timeout just
      // leads back to the test above.
      auto m = p.Read(5ms);
      if (!m) continue;
      // With exceptions off, text that does not parse gives a discarded value, which is not an
      // object and is skipped like any other unusable frame.
      json j = json::parse(*m, nullptr, false);
      if (!j.is_object()) continue;
      int op = j.value("op", -1);
      // In Discord's protocol 1 is a heartbeat, acknowledged with 11, and 2 is identify, answered
      // with READY whatever token it carries. A resume needs no branch here, because the client
      // has cause to send one only after a drop, when every new connection is met with silence.
      if (op == 1) {
        p.Write(R"({"op":11})");
      } else if (op == 2) {
        // The resume URL points back at this server, so a client that tries to resume comes here
        // too and is counted by Connections().
        json ready = {
            {"op", 0},
            {"t", "READY"},
            {"s", 1},
            {"d",
             {{"session_id", "drive-1"},
              {"resume_gateway_url", server_.URL()},
              {"user", {{"id", FakeDiscord::kBotID}, {"username", "vbot"}, {"bot", true}}},
              {"private_channels", json::array()}}}};
        p.Write(ready.dump());
        ++ready_;
      }
    }
  }

  // The flags and the counter stand before server_ on purpose: members are built in order and
  // destroyed in reverse, so they exist before the server can run a session and until it is gone.
  std::atomic<bool> silent_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> ready_{0};
  testing::LoopbackWSServer server_;
};

}  // namespace

// Exit code 2 means that the drive could not be carried out: bad usage, no folder, a configuration
// that was not saved or a backend that did not come up. Failed checks do not stop the drive; they
// are counted and turn into exit code 1 at the end.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantrel binary>\n", argv[0]);
    return 2;
  }
  // Must be open before the configuration is read or saved, since it decides which folder that
  // happens in. Its log_to_file stays off, so this program does not itself write to the log file
  // that the checks search.
  testing::TempAppDir app;
  if (!app.Open("channels-drive")) return 2;
  log_path = app.Path() + "/log/vantrel.log";
  testing::FakeOpenAIServer model;
  std::atomic<int> stranger_runs{0};
  // The strangers' messages contain "stranger-", so one that got past the allow list into a model
  // request would be counted here. The counter is atomic because the handler is called for the
  // server while main reads the count.
  model.SetHandler([&](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
    if (r.body.find("stranger-") != std::string::npos) ++stranger_runs;
    return testing::fake_openai::StreamedReply(kReply);
  });
  int port = testing::FreeLoopbackPort();
  base = "http://127.0.0.1:" + std::to_string(port);
  // Declared after the folder and the model, hence destroyed before them: on an early return the
  // backend is stopped while both still exist.
  Drive backend(argv[1], port);

  // --- both channels off: no TLS library in the process ---
  std::printf("== both channels off\n");
  if (!config::Save(baseConfig(model.BaseURL()))) return 2;
  if (!backend.Launch()) return 2;
  check(!maps(backend.Pid(), "libssl"), "no libssl mapped with both channels off");
  check(!maps(backend.Pid(), "vantrel_wss.so"), "no vantrel_wss.so mapped with both channels off");
  printMemory("with both channels off", backend.Pid());
  backend.Stop();

  // --- both channels on over TLS: as a user, then as a hostile gateway ---
  std::printf("== both channels on (TLS gateways)\n");
  {
    FakeDiscord discord(FakeDiscord::Options{.tls = true});
    FakeQQ qq(FakeQQ::Options{.tls = true});
    discord.AddChannel("7001", 1);
    auto cfg = baseConfig(model.BaseURL());
    discordOn(cfg, discord);
    qqOn(cfg, qq);
    if (!config::Save(cfg)) return 2;
    auto t = Clock::now();
    // Kept apart from t, which is set anew for each case, because the rates at the end are taken
    // over the whole run.
    auto run_start = t;
    if (!backend.Launch()) return 2;
    int pid = backend.Pid();
    checkBy(
        t, 60s, [&] { return discord.Ready() >= 1 && qq.Ready() >= 1; }, "both gateways said ready",
        "after start");
    check(maps(pid, "libssl") && maps(pid, "vantrel_wss.so"),
          "libssl and vantrel_wss.so mapped once a channel started");
    printMemory("with both channels ready", pid);
    auto identify = discord.Identifies();
    // 37376 is 512 + 4096 + 32768, that is bits 9, 12 and 15: guild messages, direct messages and
    // message content in Discord's intents.
    check(!identify.empty() && identify[0].value("token", "") == std::string("Bot ") + kBotToken &&
              identify[0].value("intents", 0) == 37376,
          "Discord identify carries \"Bot <token>\" and intents 37376");

    // As a user.
    size_t mark = logMark();
    t = Clock::now();
    discord.Dispatch(discordDM("d1", kDiscordUser, "7001", "你好 Discord"));
    // Author 5555 is not in AllowFrom, and the text carries the marker that the model's handler
    // counts. The message follows the admitted one into the same channel, so only the sender tells
    // them apart.
    discord.Dispatch(discordDM("d2", "5555", "7001", "stranger-d2"));
    checkBy(
        t, 60s, [&] { return discordReplies(discord) >= 1; },
        "the Discord DM got the agent's reply", "after the message");
    bool right = false;
    for (const auto& p : discord.Posts()) {
      if (p.content.find(kReply) == std::string::npos) continue;
      right = p.channel_id == "7001" && p.authorization == std::string("Bot ") + kBotToken;
      break;
    }
    check(right, "the reply went to the DM channel with the bot's authorization");
    check(!discord.Typing().empty(), "Discord typing was sent while the answer was made");
    t = Clock::now();
    qq.Dispatch("C2C_MESSAGE_CREATE", qqC2C("q1", kQQUser, "你好 QQ"));
    qq.Dispatch("C2C_MESSAGE_CREATE", qqC2C("q2", "qq-stranger", "stranger-q2"));
    checkBy(
        t, 60s, [&] { return qqReplies(qq) >= 1; }, "the QQ C2C message got the agent's reply",
        "after the message");
    for (const auto& p : qq.Posts()) {
      if (p.kind != "messages") continue;
      // A msg_id of q1 ties the reply to the admitted user's message, not to the stranger's q2.
      // Only the first post of this kind is examined.
      check(p.scope == "users" && p.target == kQQUser && p.body.value("msg_id", "") == "q1" &&
                p.body.value("msg_seq", 0) == 1,
            "the QQ reply went to the user with msg_id q1 and msg_seq 1: " + p.body.dump());
      break;
    }
    check(stranger_runs == 0, "no stranger's message reached the model");
    check(!logHas(mark, kBotToken) && !logHas(mark, FakeQQ::kAppSecret),
          "the log carries neither the bot token nor the app secret");
    long rss_before = statusKiB(pid, "VmRSS:");
    printMemory("before the hostile gateway", pid);

    std::vector<Counted> both = {{"Discord", [&] { return discord.GatewayConnections(); }},
                                 {"QQ", [&] { return qq.GatewayConnections(); }}};
    int n = 0;
    // A user's message after a case still gets its answer: the session lives.
    auto roundTrip = [&](const std::string& after) {
      ++n;
      // The counts are taken before the dispatch, so replies from earlier rounds do not satisfy
      // the wait. Both must rise; one channel answering is not enough.
      size_t d0 = discordReplies(discord), q0 = qqReplies(qq);
      auto t0 = Clock::now();
      discord.Dispatch(
          discordDM("d-after-" + std::to_string(n), kDiscordUser, "7001", "after " + after));
      qq.Dispatch("C2C_MESSAGE_CREATE",
                  qqC2C("q-after-" + std::to_string(n), kQQUser, "after " + after));
      bool ok = testing::WaitFor([&] { return discordReplies(discord) > d0 && qqReplies(qq) > q0; },
                                 60s, 10ms);
      check(ok,
            "after " + after + ": both channels still answer (" + seconds(secondsSince(t0)) + ")");
    };

    // A 20 MB frame: over the client's cap, so the connection is dropped and
    // made again (Discord resumes, QQ identifies anew).
    {
      mark = logMark();
      size_t dc = discord.GatewayConnections(), qc = qq.GatewayConnections();
      int dr = discord.Ready(), qr = qq.Ready();
      // 20u << 20 is 20 * 1048576 = 20971520 letters. The frame is well-formed JSON, so its size
      // is the only thing wrong with it.
      std::string big = R"({"op":0,"t":"MESSAGE_CREATE","s":90,"d":{"content":")" +
                        std::string(20u << 20, 'a') + R"("}})";
      t = Clock::now();
      discord.SendRaw(big);
      qq.SendRaw(big);
      // Ready() has to rise on both fakes, which shows a working session and not merely a new
      // connection. The list of resumes then tells how Discord's session came back.
      bool back =
          testing::WaitFor([&] { return discord.Ready() > dr && qq.Ready() > qr; }, 90s, 10ms);
      check(back,
            "20 MB frame: both sessions dropped and made again (" + seconds(secondsSince(t)) + ")");
      check(discord.Resumes().size() == 1, "20 MB frame: Discord resumed its session");
      std::printf("20 MB frame: new connections Discord %zu, QQ %zu\n",
                  discord.GatewayConnections() - dc, qq.GatewayConnections() - qc);
      check(logHas(mark, "[discord] gateway connection lost") &&
                logHas(mark, "[qq] gateway connection lost"),
            "20 MB frame: each drop logged");
      printMemory("after the 20 MB frames", pid);
      showLog(mark);
      backend.Settled("20 MB frame");
      roundTrip("the 20 MB frame");
    }

    // Malformed dispatches: dropped one by one, the session stays.
    {
      mark = logMark();
      size_t dc = discord.GatewayConnections(), qc = qq.GatewayConnections();
      // The cases go from the outside in: a frame cut off, JSON that is no object, an op of the
      // wrong type, wrong types for t, s and d, then a dispatch with unusable fields inside. The
      // one with the attachment names the admitted user and a known channel, so the allow list
      // gives no reason to turn it away.
      for (
          const char* f : {
              R"({"op":0,"t":"MESSAGE_CREATE","d":{)",
              R"([1,2,3])",
              R"(null)",
              R"({"op":"0","t":"MESSAGE_CREATE"})",
              R"({"op":0,"t":5,"s":"x","d":[]})",
              R"({"op":0,"t":"MESSAGE_CREATE","s":91,"d":{"author":{"id":4242},"channel_id":{"x":1},"content":7}})",
              R"({"op":0,"t":"MESSAGE_CREATE","s":92,"d":{"author":{"id":"4242"},"channel_id":"7001","content":"x","attachments":[{"filename":5,"url":null}]}})",
              R"({"op":0,"t":"MESSAGE_CREATE","s":93,"d":"text"})",
          }) {
        discord.SendRaw(f);
      }
      // The same idea for QQ's events; the last one is a group message that names a member but no
      // group.
      for (
          const char* f : {
              R"({"op":0,"t":"C2C_MESSAGE_CREATE","d":{)",
              R"([1,2,3])",
              R"({"op":0,"t":7,"d":{}})",
              R"({"op":0,"t":"C2C_MESSAGE_CREATE","s":"x","d":{"id":["x"],"author":"me","content":{}}})",
              R"({"op":0,"t":"C2C_MESSAGE_CREATE","d":{"id":"qm-bad","author":{"user_openid":"qq-user-1"},"content":{},"attachments":[7]}})",
              R"({"op":0,"t":"GROUP_AT_MESSAGE_CREATE","d":{"id":"qm-bad2","author":{"member_openid":"qq-user-1"},"content":"x"}})",
          }) {
        qq.SendRaw(f);
      }
      // Runs before the reconnect counts are compared: frames on one connection arrive in order,
      // so an answer to this later message shows that the client has already read the malformed
      // ones.
      roundTrip("malformed dispatches");
      check(discord.GatewayConnections() == dc && qq.GatewayConnections() == qc,
            "malformed dispatches: no reconnect");
      std::printf("malformed dispatches: log lines \"frame dropped\": Discord %zu, QQ %zu\n",
                  logCount(mark, "[discord] gateway frame dropped"),
                  logCount(mark, "[qq] gateway frame dropped"));
      check(logHas(mark, "[discord] gateway frame dropped") &&
                logHas(mark, "[qq] gateway frame dropped"),
            "malformed dispatches: logged");
      showLog(mark);
      backend.Settled("malformed dispatches");
    }

    // Unknown opcodes: logged, ignored.
    {
      mark = logMark();
      size_t dc = discord.GatewayConnections(), qc = qq.GatewayConnections();
      // An unassigned number, a negative one, 2^31, which is one more than a 32-bit int holds, and
      // a fraction. Only 42 is looked for in the log; the others must merely leave the session
      // alive.
      for (const char* f :
           {R"({"op":42,"d":{}})", R"({"op":-7})", R"({"op":2147483648})", R"({"op":1.5})"}) {
        discord.SendRaw(f);
        qq.SendRaw(f);
      }
      roundTrip("unknown opcodes");
      check(discord.GatewayConnections() == dc && qq.GatewayConnections() == qc,
            "unknown opcodes: no reconnect");
      check(logHas(mark, "[discord] gateway opcode 42 ignored") &&
                logHas(mark, "[qq] gateway opcode 42 ignored"),
            "unknown opcodes: logged");
      showLog(mark);
      backend.Settled("unknown opcodes");
    }

    // The gateway refuses the bot (4004 on both): no reconnect at all.
    {
      // Has to be the last case of this run: the channels are expected to stay down after it, so
      // no round trip could follow.
      mark = logMark();
      discord.EndSession(4004);
      qq.EndSession(4004);
      // Both sessions must be seen to end before the window opens; otherwise a count of zero might
      // only mean that nothing had been closed yet.
      check(testing::WaitFor([&] { return !discord.Connected() && !qq.Connected(); }, 30s, 10ms),
            "4004: both sessions ended");
      auto delta = watch("after the 4004 close", 30s, both);
      check(delta[0] == 0 && delta[1] == 0, "4004: no reconnect");
      check(logHas(mark, "[discord] gateway closed the session (4004): authentication failed") &&
                logHas(mark, "[qq] gateway closed the session (4004): authentication failed"),
            "4004: logged as an authentication failure");
      showLog(mark);
      backend.Settled("4004 close");
    }
    long rss_after = statusKiB(pid, "VmRSS:");
    printMemory("after the hostile gateway", pid);
    std::printf("backend VmRSS: %ld KiB before the hostile part, %ld KiB after\n", rss_before,
                rss_after);
    double run_s = secondsSince(run_start);
    std::printf(
        "gateway connections in this run: Discord %zu, QQ %zu in %.0f s (%.1f and %.1f per "
        "minute)\n",
        discord.GatewayConnections(), qq.GatewayConnections(), run_s,
        60.0 * discord.GatewayConnections() / run_s, 60.0 * qq.GatewayConnections() / run_s);
    check(stranger_runs == 0, "no stranger's message reached the model");
    backend.Stop();
  }

  // --- a Discord gateway that never says hello; QQ refused with 4914 ---
  std::printf("== Discord without hello, QQ closed with 4914\n");
  {
    FakeDiscord silent(FakeDiscord::Options{.send_hello = false});
    FakeQQ qq;
    auto cfg = baseConfig(model.BaseURL());
    discordOn(cfg, silent);
    qqOn(cfg, qq);
    if (!config::Save(cfg)) return 2;
    size_t mark = logMark();
    auto t = Clock::now();
    if (!backend.Launch()) return 2;
    checkBy(
        t, 90s, [&] { return logHas(mark, "discord: gateway: no hello"); },
        "no hello: Discord's start gave up", "after start");
    checkBy(
        t, 60s, [&] { return qq.Ready() >= 1; }, "QQ said ready", "after start");
    showLog(mark);
    backend.Settled("no hello");
    // Closed only after Discord's start has given up, so that both channels should be quiet from
    // here on and one window can measure the two together.
    qq.EndSession(4914);
    check(testing::WaitFor([&] { return !qq.Connected(); }, 30s, 10ms), "4914: QQ session ended");
    auto delta = watch("after no hello and 4914", 60s,
                       {{"Discord", [&] { return silent.GatewayConnections(); }},
                        {"QQ", [&] { return qq.GatewayConnections(); }}});
    // The increase is tested and not the total, because the connection attempts of the start were
    // made before the window.
    check(delta[0] == 0, "no hello: no reconnect loop (" +
                             std::to_string(silent.GatewayConnections()) + " connection(s))");
    check(delta[1] == 0, "4914: no reconnect");
    check(logHas(mark, "[qq] gateway closed the session (4914): authentication failed"),
          "4914: logged as an authentication failure");
    showLog(mark);
    backend.Settled("4914 close");
    backend.Stop();
  }

  // --- a 429 asking for 10^9 s; a QQ gateway that never says hello ---
  std::printf("== Discord 429 with retry_after 1e9, QQ without hello\n");
  {
    // A limit on 1000 posts is far more than this case uses up, so each attempt meets the 429. A
    // wait of 10^9 s is about 31 years: a backend that honoured it could not reach the log line
    // below within 60 s.
    FakeDiscord limited(FakeDiscord::Options{.rate_limited_posts = 1000, .retry_after = 1e9});
    FakeQQ silent(FakeQQ::Options{.send_hello = false});
    limited.AddChannel("7002", 1);
    auto cfg = baseConfig(model.BaseURL());
    discordOn(cfg, limited);
    qqOn(cfg, silent);
    if (!config::Save(cfg)) return 2;
    size_t mark = logMark();
    auto t = Clock::now();
    if (!backend.Launch()) return 2;
    checkBy(
        t, 60s, [&] { return limited.Ready() >= 1; }, "Discord said ready", "after start");
    t = Clock::now();
    limited.Dispatch(discordDM("d429", kDiscordUser, "7002", "你好 429"));
    checkBy(
        t, 60s, [&] { return logHas(mark, "rate limited for"); },
        "429: the post was given up at once, not waited for", "after the message");
    check(limited.Posts().empty(), "429: nothing was posted");
    showLog(mark);
    backend.Settled("429 retry_after 1e9");
    auto delta = watch("429 and QQ without hello", 75s,
                       {{"Discord", [&] { return limited.GatewayConnections(); }},
                        {"QQ", [&] { return silent.GatewayConnections(); }}});
    check(delta[0] == 0, "429: the gateway session stayed");
    // Four in 75 s is 3.2 per minute. Zero passes here too, so the log check below is what shows
    // that a connection was tried at all.
    check(delta[1] <= 4, "QQ without hello: bounded reconnects");
    std::printf("QQ without hello: log lines \"no hello\": %zu\n",
                logCount(mark, "qq: gateway: no hello"));
    check(logHas(mark, "qq: gateway: no hello"), "QQ without hello: logged");
    showLog(mark);
    backend.Settled("QQ without hello");
    backend.Stop();
  }

  // --- a Discord gateway that stops saying hello after a drop ---
  std::printf("== Discord gateway silent after a drop\n");
  {
    FakeDiscord rest;
    FallingSilentGateway gateway;
    auto cfg = baseConfig(model.BaseURL());
    // API calls go to rest while the session is held by gateway, so only the gateway falls silent
    // and the API keeps answering.
    discordOn(cfg, rest, gateway.URL());
    if (!config::Save(cfg)) return 2;
    size_t mark = logMark();
    auto t = Clock::now();
    if (!backend.Launch()) return 2;
    checkBy(
        t, 60s, [&] { return gateway.Ready() >= 1; }, "Discord said ready", "after start");
    // Only after READY, so that the client loses an established session and goes through its
    // reconnect path, not through a failed start as in the earlier run without a hello.
    gateway.DropAndFallSilent();
    auto delta = watch("Discord reconnecting to a silent gateway", 75s,
                       {{"Discord", [&] { return gateway.Connections(); }}});
    // The first connection is already in the starting count, so the lower bound proves at least
    // one new attempt and rules out a client that gave up after the drop. The upper bound is again
    // 3.2 per minute.
    check(delta[0] >= 1 && delta[0] <= 4, "silent gateway: reconnects tried, and bounded");
    std::printf("silent gateway: log lines \"no hello\": %zu\n",
                logCount(mark, "reconnect failed: discord: gateway: no hello"));
    check(logHas(mark, "reconnect failed: discord: gateway: no hello"),
          "silent gateway: each failed reconnect logged");
    showLog(mark);
    backend.Settled("silent Discord gateway");
    backend.Stop();
  }

  std::printf("%s\n", failures == 0 ? "drive: all checks passed" : "drive: checks failed");
  return failures == 0 ? 0 : 1;
}
