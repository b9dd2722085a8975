/*
 * Answers the HTTP routes that report on, log in to and install the command-line tools lark-cli,
 * ntn and autocli. State requests run a tool through probe, which gathers its capped output under
 * a time limit, and turn that output into JSON. The Lark commands go through captureLarkURL
 * instead, which keeps the command in the one process-wide slot and waits until LarkRun::feed
 * finds a link. That command outlives its request, and stopRun must kill and join it before the
 * slot lets it go. The Notion login and the autocli installation finish inside their request.
 */
#include "server/handler/cli_setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "bootstrap/cli_tools.h"
#include "common/appdir.h"
#include "common/cleaner.h"
#include "common/context.h"
#include "common/env.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/process/process.h"
#include "server/api/response.h"
#include "template/index.h"

namespace vantrel::server::handler {

namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

std::atomic<int64_t> url_wait_ms{30'000};
std::atomic<int64_t> auth_lifetime_ms{-1};  // -1: the setting
std::atomic<int64_t> cli_probe_ms{10'000};
constexpr size_t kProbeOutputCap = 64 * 1024;
constexpr size_t kMaxLarkLine = 64 * 1024;

// A value set by a test wins, zero included. Otherwise the variable counts in whole seconds: "0"
// is raised to 1, "90s" reads as 90 because stoll stops at the first non-digit, and "abc" throws
// and leaves 600.
std::chrono::milliseconds authLifetime() {
  int64_t ms = auth_lifetime_ms.load();
  if (ms >= 0) return std::chrono::milliseconds(ms);
  std::string s = env::Get("VANTREL_LARK_AUTH_TTL_SECONDS");
  int64_t seconds = 600;
  if (!s.empty()) {
    try {
      seconds = std::max<int64_t>(1, std::stoll(s));
    } catch (...) {
    }
  }
  return std::chrono::seconds(seconds);
}

// lark-cli and AutoCLI: the tool folder first, then the search path.
std::string toolPath(const std::string& name) {
  if (auto p = RuntimeBinFile(name); !p.empty()) return p;
  return LookPath(name);
}

// Names the place in the tool folder whether or not a file is there, so callers check with isThere
// first. Unlike toolPath, it does not try the search path.
std::string ntnPath() { return RuntimeBinPath("ntn"); }

struct ProbeResult {
  Status status;
  std::string output;  // standard output and error together, capped
};

// Runs argv to its end or to the probe limit. A command that fails still hands back what it
// printed, and getLarkStatus parses that output even then.
ProbeResult probe(std::vector<std::string> argv) {
  ProbeResult out;
  std::mutex mu;
  auto sink = [&](std::string_view bytes) {
    std::lock_guard g(mu);
    // With 65,530 bytes kept, room is 6 and a chunk of 10 loses its last 4. The inner min keeps
    // the unsigned subtraction from wrapping.
    size_t room = kProbeOutputCap - std::min(kProbeOutputCap, out.output.size());
    out.output.append(bytes.substr(0, std::min(room, bytes.size())));
  };
  process::Options opts;
  opts.argv = std::move(argv);
  opts.stdout_sink = sink;
  opts.stderr_sink = sink;
  auto proc = process::Process::Start(std::move(opts));
  if (!proc) {
    out.status = tl::unexpected(std::move(proc).error());
    return out;
  }
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(cli_probe_ms.load()));
  auto st = (*proc)->Wait(ctx);
  cancel();
  std::lock_guard g(mu);
  if (!st) {
    out.status = tl::unexpected(std::move(st).error());
  } else if (st->signal != 0) {
    out.status = Fail(fmt::format("signal: {}", st->signal));
  } else if (st->code != 0) {
    out.status = Fail(fmt::format("exit status {}", st->code));
  }
  return out;
}

// Lark state.

void getLarkStatus(engine::Ctx& c) {
  std::string bin = toolPath("lark-cli");
  ojson reply;
  if (bin.empty()) {
    reply = ojson{{"installed", false},
                  {"configured", false},
                  {"logged_in", false},
                  {"user", ""},
                  {"message", "未检测到 lark-cli 二进制文件，请先进行初始化安装。"},
                  {"bin_path", RuntimeBinPath("lark-cli")}};
    return c.JSON(200, reply);
  }
  // The exit status decides nothing by itself: the output is parsed even after a failure, and
  // run.status only fills in cmd_err when the parse fails too.
  auto run = probe({bin, "auth", "status"});
  bool configured = false, logged_in = false;
  std::string user, open_id, message;
  auto parsed = ParseJSON(run.output);
  if (!parsed || !parsed->is_object()) {
    std::string perr = parsed ? "not a JSON object" : parsed.error().Message();
    message = fmt::format("状态解析失败，请刷新重试 (err={}, cmd_err={})", perr,
                          run.status ? std::string("<nil>") : run.status.error().Message());
  } else {
    auto text = [&](const char* key) {
      auto it = parsed->find(key);
      return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    configured = !text("appId").empty();
    if (text("identity") == "user") {
      logged_in = true;
      user = text("userName");
      open_id = text("userOpenId");
      message = "已成功登录授权。";
    } else {
      message = configured ? "已初始化，但尚未登录授权。" : "工具尚未初始化配置，请先执行第 2 步。";
    }
  }
  reply = ojson{
      {"installed", true}, {"configured", configured}, {"logged_in", logged_in}, {"user", user}};
  // ojson keeps insertion order, so this optional key lands between user and message.
  if (!open_id.empty()) reply["user_open_id"] = open_id;
  reply["message"] = message;
  reply["bin_path"] = bin;
  c.JSON(200, reply);
}

// Lark configuration and login: one command at a time, living on after the
// reply so the user can finish in the browser.

bool larkDomain(std::string_view word) {
  return word.find("feishu.cn") != std::string_view::npos ||
         word.find("larksuite.com") != std::string_view::npos;
}

// The link a line of lark-cli's output offers, or "".
std::string urlOfLine(std::string_view line) {
  constexpr std::string_view marker = "Verification URL:";
  if (auto at = line.find(marker); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + marker.size());
    if (auto again = rest.find(marker); again != std::string_view::npos)
      rest = rest.substr(0, again);
    return std::string(text::TrimSpace(rest));
  }
  if (line.find("https://") == std::string_view::npos || !larkDomain(line)) return "";
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    std::string_view word = line.substr(i, j - i);
    if (word.starts_with("https://") && larkDomain(word)) return std::string(word);
    i = j;
  }
  return "";
}

// One started Lark command. mu guards what feed changes; proc and waiter are set and ended under
// the slot's lock. The waiter must be joined before the run is destroyed, since destroying a
// joinable std::thread terminates the program.
struct LarkRun {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // an unfinished line
  std::string url;
  std::string error;
  // Set once the outcome is known, be it url or error; the first outcome stays.
  bool delivered = false;
  bool broken = false;  // a line past the limit ended the reading
  std::unique_ptr<process::Process> proc;
  std::thread waiter;

  // Called by the process's output pumps with whatever arrived.
  void feed(std::string_view bytes) {
    // Both output streams arrive here in chunks that may split a line anywhere, so a line is
    // examined only after its newline: "Verifi" and "cation URL: x\n" are first joined in pending.
    std::lock_guard g(mu);
    if (broken) return;
    pending.append(bytes);
    for (;;) {
      auto nl = pending.find('\n');
      if (nl == std::string::npos) break;
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::fprintf(stdout, "[LARK-CLI] %s\n", line.c_str());
      std::fflush(stdout);
      if (!delivered) {
        if (auto u = urlOfLine(line); !u.empty()) {
          url = std::move(u);
          delivered = true;
          cv.notify_all();
        }
      }
    }
    // Complete lines are gone by now, so only the unfinished one counts. A link found earlier
    // still stands; without one, the waiting request gets the error at once.
    if (pending.size() > kMaxLarkLine) {
      broken = true;
      pending.clear();
      if (!delivered) {
        error = "lark-cli output error: line too long";
        delivered = true;
        cv.notify_all();
      }
    }
  }
};

struct LarkSlot {
  std::mutex mu;  // one start or stop at a time
  std::shared_ptr<LarkRun> current;
};

// The slot is never destroyed. Tearing it down at exit with a waiter not yet joined would call
// std::terminate.
LarkSlot& larkSlot() {
  static LarkSlot* slot = new LarkSlot;
  return *slot;
}

// Kill before join: the waiter returns only when the command ends or its lifetime is over, so
// joining first could block for minutes. Callers hold the slot's lock.
void stopRun(const std::shared_ptr<LarkRun>& run) {
  if (!run) return;
  if (run->proc) run->proc->KillTree();
  if (run->waiter.joinable()) run->waiter.join();
}

void stopCurrentLark() {
  auto& slot = larkSlot();
  std::lock_guard g(slot.mu);
  stopRun(slot.current);
  slot.current.reset();
}

// Starts the command and returns the link it prints. The slot's lock covers only the exchange of
// commands and is released before the wait, so a second request can replace this command without
// queueing behind it. The local run keeps the condition variable alive after such a replacement.
Result<std::string> captureLarkURL(const std::string& bin, std::vector<std::string> args) {
  auto& slot = larkSlot();
  std::shared_ptr<LarkRun> run;
  {
    std::lock_guard g(slot.mu);
    // A new request ends the previous command.
    stopRun(slot.current);
    slot.current.reset();
    // The hook looks into the slot when it runs, so it ends whichever command is current then.
    ProcessCleaner().AddOnce("lark-auth", [] {
      stopCurrentLark();
      return Ok();
    });

    run = std::make_shared<LarkRun>();
    process::Options opts;
    opts.argv = {bin};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // A shared pointer in the sink would form a cycle for as long as the process keeps its sink:
    // run owns proc, and proc would own run.
    std::weak_ptr<LarkRun> weak = run;
    auto sink = [weak](std::string_view bytes) {
      if (auto r = weak.lock()) r->feed(bytes);
    };
    opts.stdout_sink = sink;
    opts.stderr_sink = sink;
    auto proc = process::Process::Start(std::move(opts));
    if (!proc) return tl::unexpected(std::move(proc).error());
    run->proc = std::move(*proc);
    auto lifetime = authLifetime();
    // A raw pointer is enough because stopRun joins this thread before the slot drops the run.
    // Were the thread to hold the last reference, it would destroy its own joinable std::thread.
    run->waiter = std::thread([r = run.get(), lifetime] {
      // The command ends by itself, or at the end of its lifetime.
      auto [ctx, cancel] = WithTimeout(Context::Background(), lifetime);
      (void)r->proc->Wait(ctx);
      cancel();
    });
    slot.current = run;
  }
  std::unique_lock lk(run->mu);
  auto wait = std::chrono::milliseconds(url_wait_ms.load());
  // The predicate also catches a link that came before the wait began. Running out of time does
  // not stop the command: it stays in the slot until its own end, its lifetime or the next
  // request.
  if (!run->cv.wait_for(lk, wait, [&] { return run->delivered; })) {
    return Fail(fmt::format("timeout waiting for lark-cli URL ({}s)", wait.count() / 1000));
  }
  if (!run->error.empty()) return Fail(run->error);
  return run->url;
}

// A failure of captureLarkURL, whether a timeout or a failed start, still answers 200 with the
// sent text. The url key is what tells the two replies apart.
void larkAuth(engine::Ctx& c, std::vector<std::string> args, const char* got, const char* sent) {
  std::string bin = toolPath("lark-cli");
  if (bin.empty()) return c.JSON(400, ojson{{"error", "lark-cli not found"}});
  auto url = captureLarkURL(bin, std::move(args));
  if (!url) return c.JSON(200, ojson{{"message", sent}});
  c.JSON(200, ojson{{"message", got}, {"url", *url}});
}

void runLarkConfigInit(engine::Ctx& c) {
  larkAuth(c, {"config", "init", "--new", "--brand", "feishu"},
           "已生成初始化验证链接，请在下方点击完成设置。", "初始化请求已发送，请检查服务器终端。");
}

void runLarkLogin(engine::Ctx& c) {
  larkAuth(c, {"auth", "login", "--recommend"}, "已成功获取登录验证链接，请在页面下方点击授权。",
           "登录请求已发送，请检查服务器终端。");
}

// The user list of the template skills.

// The template engine's own file, which its tool reads and writes as well.
std::shared_ptr<tmpl::UserMappingStore> mappingStore() {
  return tmpl::NewUserMappingStore(AppDir() + "/templates/user_mappings.json");
}

void saveUserMapping(engine::Ctx& c) {
  json body;
  auto bad = [&] { c.JSON(400, ojson{{"error", "name and open_id are required"}}); };
  if (!c.BindJSON(body) || !body.is_object()) return bad();
  // A missing or non-string value becomes empty, so {"name":5,"open_id":"ou"} is turned down below
  // just like an absent name.
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string name = text("name"), open_id = text("open_id");
  if (name.empty() || open_id.empty()) return bad();
  std::error_code ec;
  stdfs::create_directories(AppDir() + "/templates", ec);
  if (ec) return c.JSON(500, ojson{{"error", ec.message()}});
  // A file that does not read stays as it is: one pair must not replace
  // every mapping the user made.
  if (auto st = mappingStore()->Set(name, open_id); !st) {
    return c.JSON(500, ojson{{"error", st.error().Message()}});
  }
  c.JSON(200, ojson{{"status", "saved"}});
}

// Notion.

bool isThere(const std::string& p) {
  // An error other than absence, such as a parent folder that may not be searched, counts as
  // there. The tool is then tried instead of being reported as not installed.
  std::error_code ec;
  bool there = stdfs::exists(p, ec);
  return there || (ec && ec != std::errc::no_such_file_or_directory);
}

void getNotionStatus(engine::Ctx& c) {
  std::string bin = ntnPath();
  if (!isThere(bin)) {
    return api::OK(c, ojson{{"installed", false},
                            {"logged_in", false},
                            {"user", ""},
                            {"version", ""},
                            {"bin_path", ""},
                            {"message", "ntn 未安装，请运行 vantrel init 初始化环境"}});
  }
  std::string version(text::TrimSpace(probe({bin, "--version"}).output));
  auto me = probe({bin, "api", "v1/users/me"});
  // A zero exit is not enough: output such as {"status":"error"} also counts as logged out.
  bool logged_in = me.status && me.output.find("error") == std::string::npos;
  api::OK(c, ojson{{"installed", true},
                   {"logged_in", logged_in},
                   {"user", logged_in ? "已登录" : ""},
                   {"version", version},
                   {"bin_path", bin},
                   {"message", logged_in ? "Notion 已连接" : "未登录，请点击登录按钮"}});
}

void runNotionLogin(engine::Ctx& c) {
  std::string bin = ntnPath();
  if (!isThere(bin)) return api::Fail(c, 500, "ntn 未安装");
  // The login waits for the user: no probe limit, but not forever.
  ProbeResult run;
  {
    // proc is declared after mu, so the block destroys it while the mutex its sinks lock still
    // exists. The output is read without the lock only after the block.
    process::Options opts;
    std::mutex mu;
    auto sink = [&](std::string_view bytes) {
      std::lock_guard g(mu);
      size_t room = kProbeOutputCap - std::min(kProbeOutputCap, run.output.size());
      run.output.append(bytes.substr(0, std::min(room, bytes.size())));
    };
    opts.argv = {bin, "login", "--no-browser"};
    opts.stdout_sink = sink;
    opts.stderr_sink = sink;
    auto proc = process::Process::Start(std::move(opts));
    if (!proc) {
      run.status = tl::unexpected(std::move(proc).error());
    } else {
      auto [ctx, cancel] = WithTimeout(c.Context(), authLifetime());
      auto st = (*proc)->Wait(ctx);
      cancel();
      std::lock_guard g(mu);
      if (!st) {
        run.status = tl::unexpected(std::move(st).error());
      } else if (!st->Success()) {
        run.status = Fail(fmt::format("exit status {}", st->code));
      }
    }
  }
  if (run.status) {
    return api::OK(c, ojson{{"message", "登录成功: " + std::string(text::TrimSpace(run.output))}});
  }
  // A login that failed may still have printed a link. The first line that starts with "http" once
  // trimmed is handed out with status 200; without one the whole output goes into the error.
  for (const auto& line : text::Split(run.output, "\n")) {
    std::string_view t = text::TrimSpace(line);
    if (t.starts_with("http")) {
      return api::OK(c,
                     ojson{{"url", std::string(t)}, {"message", "请在浏览器中打开链接完成授权"}});
    }
  }
  api::Fail(c, 500, "登录失败: " + run.output);
}

// AutoCLI.

void getAutocliStatus(engine::Ctx& c) {
  std::string bin = toolPath("autocli");
  if (bin.empty()) {
    return c.JSON(200, ojson{{"installed", false},
                             {"version", ""},
                             {"sites_count", 0},
                             {"message", "未检测到 autocli 二进制文件，请先进行初始化安装。"},
                             {"bin_path", ""}});
  }
  std::string version;
  // doctor is asked only when --version fails. If both fail the version stays empty, but the tool
  // still counts as installed.
  if (auto v = probe({bin, "--version"}); v.status) {
    version = std::string(text::TrimSpace(v.output));
  } else if (auto d = probe({bin, "doctor"}); d.status) {
    version = std::string(text::TrimSpace(d.output));
  }
  int sites = 0;
  if (auto l = probe({bin, "list"}); l.status) {
    for (const auto& line : text::Split(text::TrimSpace(l.output), "\n")) {
      if (!text::TrimSpace(line).empty()) ++sites;
    }
  }
  c.JSON(200, ojson{{"installed", true},
                    {"version", version},
                    {"sites_count", sites},
                    {"message", "autocli 已安装就绪。"},
                    {"bin_path", bin}});
}

std::mutex& autocliInstallMu() {
  static std::mutex mu;
  return mu;
}

void runAutocliInstall(engine::Ctx& c) {
  // One at a time: they share the temporary archive and the target.
  std::lock_guard g(autocliInstallMu());
  std::string target = RuntimeBinPath("autocli");
  std::error_code ec;
  stdfs::create_directories(stdfs::path(target).parent_path(), ec);
  if (ec) return c.JSON(500, ojson{{"message", "创建目录失败: " + ec.message()}});
  auto st = bootstrap::AutocliInitializer().Install(target);
  if (st) return c.JSON(200, ojson{{"message", "autocli 安装成功。"}});
  // The installer's prefix is swapped for one that names autocli. A message with neither prefix is
  // kept whole and reported as a download failure.
  const std::string& m = st.error().Message();
  constexpr std::string_view unpack = "解压失败: ", fetch = "下载失败: ";
  if (m.starts_with(unpack)) {
    return c.JSON(500, ojson{{"message", "解压 autocli 失败: " + m.substr(unpack.size())}});
  }
  std::string cause = m.starts_with(fetch) ? m.substr(fetch.size()) : m;
  c.JSON(500, ojson{{"message", "下载 autocli 失败: " + cause}});
}

}  // namespace

// The Notion handlers answer through api::OK and api::Fail, while the Lark and autocli handlers
// write their JSON object directly, so clients read the two kinds of reply differently.
void RegisterCliSetupRoutes(engine::Engine& e) {
  auto v = e.Group("/api/vantrel");
  v.GET("/lark/status", getLarkStatus);
  v.POST("/lark/init", runLarkConfigInit);
  v.POST("/lark/login", runLarkLogin);
  v.POST("/lark/user-mapping", saveUserMapping);
  v.GET("/notion/status", getNotionStatus);
  v.POST("/notion/login", runNotionLogin);
  v.GET("/autocli/status", getAutocliStatus);
  v.POST("/autocli/install", runAutocliInstall);
}

void SetLarkURLWaitForTest(std::chrono::milliseconds wait) { url_wait_ms = wait.count(); }
// A negative lifetime hands control back to the environment setting; zero does not.
void SetLarkAuthLifetimeForTest(std::chrono::milliseconds lifetime) {
  auth_lifetime_ms = lifetime.count();
}
void SetCliProbeTimeoutForTest(std::chrono::milliseconds timeout) {
  cli_probe_ms = timeout.count();
}
void StopLarkAuthForTest() { stopCurrentLark(); }

int LarkAuthPidForTest() {
  auto& slot = larkSlot();
  std::lock_guard g(slot.mu);
  return slot.current && slot.current->proc ? slot.current->proc->Pid() : -1;
}

}  // namespace vantrel::server::handler
