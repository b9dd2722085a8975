/*
 * Tests the desktop window's call bridge from both ends and the one-instance lock. On the C++ side
 * a binding name is hashed to an id, a page's address is judged, and a call is matched to its
 * handler by that id. On the page side the generated script runs in node and its posted messages
 * are compared with the same hashes. The lock test forks a real second process, which hands its
 * arguments to the first and ends with nothing held.
 */
#include "platform/webview/webview.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/webview/fake.h"
#include "platform/webview/single_instance.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantrel::platform::webview {
namespace {

// The ids are written out rather than computed, so a change to the hash or to how BindingName
// joins type and method shows up here. 4080622195, the id of GetCurrentVersion, is also the raw
// number the bridge test passes to call.
TEST(WebviewIds, BindingIdsAreTheFNV1aOfTheirNames) {
  struct Case {
    const char* type;
    const char* method;
    uint32_t id;
  } cases[] = {
      {"UpdaterService", "CheckForUpdate", 596274054u},
      {"UpdaterService", "DownloadAndInstall", 3864629852u},
      {"UpdaterService", "GetCurrentVersion", 4080622195u},
      {"UpdaterService", "SetApp", 3452666539u},
      {"UpdaterService", "SkipVersion", 1209621001u},
      {"DownloadService", "DownloadFile", 781231583u},
      {"DownloadService", "SaveStringToFile", 2318984326u},
      {"DownloadService", "SetApp", 3703743446u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FNV1a(BindingName(c.type, c.method)), c.id) << c.type << "." << c.method;
  }
  EXPECT_EQ(FNV1a(""), 2166136261u);
}

TEST(WebviewOrigin, OnlyTheAppsOwnPagesCount) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"vantrel://app", true},
      {"vantrel://app/", true},
      {"vantrel://app/index.html?x=1", true},
      {"vantrel://app#top", true},
      {"vantrel://app.evil.com/", false},
      {"vantrel://app:8080/", false},
      {"vantrel://apps/", false},
      {"http://127.0.0.1:8215/", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAppURI(c.uri), c.app) << c.uri;
}

TEST(WebviewDispatch, FindsTheMethodByIdAndRefusesForeignPages) {
  AppOptions o;
  o.bindings = {
      {"main.S.Echo", [](const std::string& args) -> Result<std::string> { return args; }},
      {"main.S.Fail", [](const std::string&) -> Result<std::string> { return Fail("boom"); }},
  };
  FakeApp app(o);
  auto echo = app.CallFromPage("vantrel://app/", FNV1a("main.S.Echo"), "[1,\"a\"]");
  // ASSERT rather than EXPECT, since the next line dereferences the result and must not run on an
  // error.
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(*echo, "[1,\"a\"]");
  auto fail = app.CallFromPage("vantrel://app/x", FNV1a("main.S.Fail"), "[]");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "boom");
  EXPECT_FALSE(app.CallFromPage("vantrel://app/", 12345, "[]"));
  // The id is the one that worked above, so only the page's address can be the reason for this
  // refusal.
  EXPECT_FALSE(app.CallFromPage("https://example.com/", FNV1a("main.S.Echo"), "[]"));
}

// The bridge runs in node with a stand-in for the page's message port: a call
// posts the id and arguments, a settle resolves it, an emit reaches listeners.
TEST(WebviewBridge, CallsSettleAndEventsInAJavaScriptEngine) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  // The script needs only the names, so the handlers are null. Same exists under two types and
  // can't be called by its short name, while Only is unique and can.
  std::vector<Binding> bindings = {
      {"main.A.Same", nullptr}, {"main.B.Same", nullptr}, {"main.A.Only", nullptr}};
  std::string harness = R"JS(
const posted = [];
globalThis.location = { protocol: 'vantrel:', host: 'app' };
globalThis.window = globalThis;
window.webkit = { messageHandlers: { vantrel: { postMessage: (t) => posted.push(JSON.parse(t)) } } };
window.dispatchEvent = () => {};
globalThis.CustomEvent = class { constructor(n, o) { this.type = n; this.detail = o.detail; } };
)JS" + BridgeScript(bindings) +
                        R"JS(
(async () => {
  const out = [];
  const p1 = window.vantrelBridge.call('Only', ['x', 2]);
  const p2 = window.vantrelBridge.call('main.B.Same');
  const p3 = window.vantrelBridge.call(4080622195, 'one');
  let ambiguous = '';
  await window.vantrelBridge.call('Same').catch((e) => { ambiguous = e.message; });
  out.push(JSON.stringify(posted));
  window.vantrelBridge._settle(posted[0].seq, true, { ok: 1 });
  window.vantrelBridge._settle(posted[1].seq, false, 'bad');
  window.vantrelBridge._settle(posted[2].seq, true, '1.1.7');
  out.push(JSON.stringify(await p1));
  out.push(await p2.catch((e) => 'rejected:' + e.message));
  out.push(await p3);
  out.push(ambiguous);
  const seen = [];
  const off = window.vantrelBridge.on('download:progress', (v) => seen.push(v.written));
  window.vantrelBridge._emit('download:progress', { written: 5 });
  off();
  window.vantrelBridge._emit('download:progress', { written: 6 });
  out.push(JSON.stringify(seen));
  console.log(out.join('\n'));
})();
)JS";
  vantrel::testing::TempDir tmp("bridge");
  const auto& dir = tmp.Path();
  auto file = dir / "bridge.js";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(file) << harness;
  // Standard error is joined in, so a script failure appears in the text compared below.
  std::string cmd = "node " + file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  uint32_t only = FNV1a("main.A.Only"), b_same = FNV1a("main.B.Same");
  // Three messages are posted, not four: the ambiguous call to Same is rejected in the page and
  // takes no seq. A call without arguments posts [], and the bare 'one' is wrapped as ["one"]. The
  // last line is [5] because the listener was removed before 6 was emitted.
  std::string want = "[{\"seq\":1,\"method\":" + std::to_string(only) +
                     ",\"args\":[\"x\",2]},{\"seq\":2,\"method\":" + std::to_string(b_same) +
                     ",\"args\":[]},{\"seq\":3,\"method\":4080622195,\"args\":[\"one\"]}]\n"
                     "{\"ok\":1}\nrejected:bad\n1.1.7\nunknown method: Same\n[5]\n";
  EXPECT_EQ(out, want);
}

TEST(SingleInstance, ASecondLaunchHandsOverAndTheLockCanBeTakenAgain) {
  vantrel::testing::TempDir tmp("single");
  const auto& dir = tmp.Path();
  // Declared before first, so they are destroyed after it: the callback holds references to them.
  std::atomic<int> launches{0};
  std::vector<std::string> seen_args;
  std::mutex mu;
  auto first = SingleInstance::Acquire(dir.string(), "com.example.test",
                                       [&](const SecondLaunch& l) {
                                         std::lock_guard lock(mu);
                                         seen_args = l.args;
                                         // Counted after the arguments are stored, so whoever sees
                                         // launches reach 1 and then takes the lock finds
                                         // seen_args filled.
                                         launches++;
                                       },
                                       {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);

  // Another process is the real second launch: it ends with nothing held.
  pid_t pid = fork();
  if (pid == 0) {
    // A successful result holding a null pointer means the launch was handed over. _exit skips the
    // destructors and exit handlers the child inherited from the test process.
    auto second = SingleInstance::Acquire(dir.string(), "com.example.test", nullptr, {"--x"});
    _exit(second && *second == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The callback may run after the child has already exited, so the count is polled instead of
  // read once.
  EXPECT_TRUE(vantrel::testing::WaitFor([&] { return launches > 0; }));
  EXPECT_EQ(launches, 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_args, std::vector<std::string>{"--x"});
  }

  // Another id in the same folder is another program.
  auto other = SingleInstance::Acquire(dir.string(), "com.example.other", nullptr, {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);

  (*first)->Release();
  // first still points to its object here, so it is Release, not destruction, that lets the same
  // id be acquired again.
  auto again = SingleInstance::Acquire(dir.string(), "com.example.test", nullptr, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(*again, nullptr);
}

}  // namespace
}  // namespace vantrel::platform::webview
