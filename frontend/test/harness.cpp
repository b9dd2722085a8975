// The backend the browser tests drive: the real composition (RunServe) on a
// free loopback port, in a fresh application folder with no model set (a
// first run), and a loopback fake model service that answers from the
// user's text; the tests give the backend that model through the settings
// page. A loopback skill market offers one skill, and one is installed.
// Prints one line "harness-ready port=<port> app=<dir> model=<base URL>"
// once /health answers (the WeChat QR login goes to a loopback fake iLink
// service the test scripts); ends on SIGTERM or when its standard input closes
// (the test runner went away). With --server: the server mode with its
// pages and the login (kUser / kPassword), the model already set unless
// --first-run follows. The restart route starts the backend again in this
// process, on the same port and folder, as the desktop program does.
// A test that checks a turn half-way through holds the model's stream there
// (a line "hold N M" on standard input, answered "harness-held"; then a
// line "go" for each stop), so the check never races the stream. There is
// no desktop file manager here: a file shown in it is told as a line
// "harness-reveal <dir|file> <path>".
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "config/config.h"
#include "lifecycle/lifecycle.h"
#include "server/handler/files.h"
#include "server/serve.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/app_dir.h"
#include "testing/fake_ilink_server.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_skill_market.h"
#include "testing/free_port.h"
#include "testing/zip_maker.h"

namespace {

using namespace vantrel;
namespace fo = testing::fake_openai;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::FakeRequest;

// The pieces of the long turn, streamed one event at a time so a test can
// reload the page while they arrive. Distinct texts: a piece shown twice or
// lost shows in the joined text.
constexpr int kReasoningPieces = 6;
constexpr int kTextPieces = 16;
constexpr auto kPieceGap = std::chrono::milliseconds(250);
const std::string kAPIKey = "sk-frontend-test-key";
const std::string kUser = "admin";
const std::string kPassword = "pw-frontend-test";

// The stops of the paced streams (the Markdown answer and the long turn).
// Armed stops go to the next paced stream: it waits after each of those
// pieces until a release. Stops are numbered as streams take them, and the
// n-th stop is released by the n-th "go".
class Stops {
 public:
  void Arm(std::vector<int> after) {
    std::lock_guard lock(mu_);
    armed_ = std::move(after);
  }
  // The armed stops, by the count of pieces written before each.
  std::map<int, long> Take() {
    std::lock_guard lock(mu_);
    std::map<int, long> out;
    for (int n : armed_) out[n] = next_++;
    armed_.clear();
    return out;
  }
  void Go() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Until stop n is released or the harness ends.
  void Wait(long n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ > n || closed_; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> armed_;
  long next_ = 0;
  long released_ = 0;
  bool closed_ = false;
};

// Lives to the process's end: the standard input reader is detached.
Stops& stops = *new Stops;
// The WeChat service the QR login talks to; the test scripts its answers
// ("ilink <status>" and "ilink-down" lines).
testing::FakeILinkServer& ilink() {
  static auto* server = new testing::FakeILinkServer;
  return *server;
}

// A stream whose pieces go out `gap` apart, stopping where the test asked.
FakeReply paced(const std::vector<json>& chunks, std::chrono::milliseconds gap) {
  auto live = std::make_shared<Channel<std::string>>(chunks.size() + 1);
  for (const auto& c : chunks) live->Send(fo::Event(c));
  live->Send("data: [DONE]\n\n");
  live->Close();
  FakeReply reply;
  reply.content_type = "text/event-stream";
  reply.live = live;
  reply.on_live_write = [at = stops.Take(), written = std::make_shared<int>(0), gap] {
    int before = (*written)++;
    if (before == 0) return;
    if (auto it = at.find(before); it != at.end()) stops.Wait(it->second);
    std::this_thread::sleep_for(gap);
  };
  return reply;
}

// The user's last text, and for a message of several parts (attachments)
// each part's kind: "text" with the files named in it, or the image's MIME
// type.
std::string lastUserText(const json& body, bool& answered, std::vector<std::string>& parts) {
  std::string text;
  answered = false;
  for (const auto& m : body.value("messages", json::array())) {
    std::string role = m.value("role", "");
    if (role == "tool") answered = true;
    if (role != "user" || !m.contains("content")) continue;
    std::vector<std::string> kinds;
    std::string t;
    if (m["content"].is_string()) {
      t = m["content"];
    } else if (m["content"].is_array()) {
      for (const auto& p : m["content"]) {
        std::string type = p.value("type", "");
        if (type == "text") {
          // Its first line, and the files attached in it by name.
          std::string all = p.value("text", "");
          if (t.empty()) t = all.substr(0, all.find('\n'));
          std::string names;
          const std::string open = "附件「", close = "」：";
          for (size_t at = all.find(open); at != std::string::npos; at = all.find(open, at + 1)) {
            size_t end = all.find(close, at);
            if (end == std::string::npos) break;
            names +=
                (names.empty() ? "" : ",") + all.substr(at + open.size(), end - at - open.size());
          }
          kinds.push_back(names.empty() ? "text" : "text[" + names + "]");
        } else if (type == "image_url" && p.contains("image_url")) {
          std::string url = p["image_url"].value("url", "");
          kinds.push_back(url.starts_with("data:") ? url.substr(5, url.find(';') - 5) : "image");
        } else {
          kinds.push_back(type);
        }
      }
    } else {
      continue;
    }
    if (t.starts_with("<system-reminder>")) continue;
    text = t;
    parts = std::move(kinds);
    answered = false;  // only tool results after the user's message count
  }
  return text;
}

// An answer in Markdown: a heading, a list, a table, a quote and a Python
// block, streamed in pieces that split the table and the code.
const std::vector<std::string> kMarkdownPieces = {
    "# 结果概览\n\n", "这是**重点**，详见 [文档](https://example.com/doc)。\n\n", "- 第一项\n- 第二项\n\n",
    "| 名称 | 数量 |\n|---", "|---|\n| 苹果 | 3 |\n| 香蕉 | 5 |\n\n", "> 引用的一句话\n\n",
    "```python\ndef greet(name):\n", "    return f\"hello {name}\"\n```\n"};

// "大段": an answer of over 1 MiB, streamed in 8 KiB pieces: a heading, a
// hundred paragraphs, a code block of 20,000 lines, a table of 300 rows
// whose second column is right-aligned and a closing line.
FakeReply bigAnswer() {
  std::string all = "# 大段回答\n\n";
  for (int i = 1; i <= 100; ++i) {
    all += "第 " + std::to_string(i) + " 段：";
    for (int k = 0; k < 40; ++k) all += "这是一段较长的说明文字。";
    all += "\n\n";
  }
  all += "```python\n";
  for (int i = 1; i <= 20000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "value_%05d = compute(%d, 'item-%05d')  # line %d\n", i, i, i,
                  i);
    all += line;
  }
  all += "```\n\n| 名称 | 数量 |\n|:---|---:|\n";
  for (int i = 1; i <= 300; ++i) {
    all += "| 项目" + std::to_string(i) + " | " + std::to_string(i * 3) + " |\n";
  }
  all += "\n大段回答完毕。\n";
  std::vector<json> chunks;
  constexpr size_t kPiece = 8 * 1024;
  for (size_t at = 0; at < all.size();) {
    size_t n = std::min(kPiece, all.size() - at);
    // Cut on a character's first byte: each piece is valid UTF-8.
    while (at + n < all.size() && (static_cast<unsigned char>(all[at + n]) & 0xC0) == 0x80) ++n;
    chunks.push_back(fo::ContentChunk(all.substr(at, n)));
    at += n;
  }
  chunks.push_back(fo::FinishChunk("stop"));
  return paced(chunks, std::chrono::milliseconds(10));
}

// "执行": reasoning, then text, then a call of execute whose command writes
// into the application folder (a redirect, so it is rated dangerous); once
// the tool answered, a closing text. "提问": a question with two options
// (the team's coordinator has the tool). "中断": a stream cut once, then
// the answer. Anything else: a short reply
// naming the text.
FakeReply answer(const FakeRequest& r, const std::string& app_dir) {
  bool answered = false;
  std::vector<std::string> parts;
  std::string text = lastUserText(r.JSON(), answered, parts);
  if (!parts.empty()) {
    // What the model was given, so a test can tell each attachment arrived.
    std::string kinds;
    for (const auto& k : parts) kinds += (kinds.empty() ? "" : "、") + k;
    return FakeOpenAIServer::Stream(
        {fo::ContentChunk("收到：" + text + "（" + kinds + "）"), fo::FinishChunk("stop")});
  }
  if (text.find("提问") != std::string::npos) {
    if (answered) {
      return FakeOpenAIServer::Stream({fo::ContentChunk("已收到回答。"), fo::FinishChunk("stop")});
    }
    json args = {{"question", "选哪一个方案？"}, {"options", {"甲方案", "乙方案"}}};
    return FakeOpenAIServer::Stream({fo::ToolCallChunk(0, "call_ask", "ask_questions", args.dump()),
                                     fo::FinishChunk("tool_calls")});
  }
  if (text.find("你的设定") != std::string::npos) {
    // The system prompt the turn's agent gave, so a test can tell which
    // agent answered and that its variables were filled in.
    std::string system;
    for (const auto& m : r.JSON().value("messages", json::array())) {
      if (m.value("role", "") == "system" && m.contains("content") && m["content"].is_string()) {
        system += m["content"].get<std::string>();
      }
    }
    return FakeOpenAIServer::Stream({fo::ContentChunk("设定：" + system), fo::FinishChunk("stop")});
  }
  if (text.find("回声") != std::string::npos) {
    // A call of the echo tool of the MCP server a test added.
    if (answered) {
      return FakeOpenAIServer::Stream({fo::ContentChunk("回声完毕。"), fo::FinishChunk("stop")});
    }
    json args = {{"message", "来自页面的回声"}};
    return FakeOpenAIServer::Stream(
        {fo::ToolCallChunk(0, "call_echo", "echo", args.dump()), fo::FinishChunk("tool_calls")});
  }
  if (text.find("表格") != std::string::npos) {
    std::vector<json> chunks;
    for (const auto& piece : kMarkdownPieces) chunks.push_back(fo::ContentChunk(piece));
    chunks.push_back(fo::FinishChunk("stop"));
    return paced(chunks, std::chrono::milliseconds(50));
  }
  if (text.find("大段") != std::string::npos) return bigAnswer();
  if (text.find("中断") != std::string::npos) {
    // The first call for a text is cut after a fragment, with neither a
    // finish reason nor the end marker; the call asked again answers.
    static std::mutex mu;
    static std::set<std::string> cut;
    std::lock_guard lock(mu);
    if (cut.insert(text).second) {
      FakeReply reply = FakeOpenAIServer::Stream({fo::ContentChunk("半截的")});
      reply.done_marker = false;
      return reply;
    }
    return FakeOpenAIServer::Stream({fo::ContentChunk("完整的回答"), fo::FinishChunk("stop")});
  }
  if (text.find("故障") != std::string::npos) {
    return FakeOpenAIServer::Error(401, "api key revoked", "invalid_request_error");
  }
  if (text.find("执行") == std::string::npos) {
    return FakeOpenAIServer::Stream({fo::ContentChunk("收到：" + text), fo::FinishChunk("stop")});
  }
  if (answered) {
    return FakeOpenAIServer::Stream(
        {fo::ContentChunk("命令已执行完毕。"), fo::FinishChunk("stop")});
  }
  std::vector<json> chunks;
  for (int i = 1; i <= kReasoningPieces; ++i) {
    chunks.push_back(fo::ReasoningChunk("思考" + std::to_string(i) + "；"));
  }
  for (int i = 1; i <= kTextPieces; ++i) {
    chunks.push_back(fo::ContentChunk("片段" + std::to_string(i) + " "));
  }
  std::string target = app_dir + "/approved.txt";
  json args = {{"command", "echo 已写入 > " + target + " && cat " + target},
               {"reason", "写入测试文件"}};
  chunks.push_back(fo::ToolCallChunk(0, "call_1", "execute", args.dump()));
  chunks.push_back(fo::FinishChunk("tool_calls"));
  return paced(chunks, kPieceGap);
}

bool healthy(int port) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  try {
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::address_v4::loopback(), static_cast<uint16_t>(port)});
    http::request<http::empty_body> req(http::verb::get, "/health", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool server_mode = std::find(args.begin(), args.end(), "--server") != args.end();
  const bool first_run = std::find(args.begin(), args.end(), "--first-run") != args.end();
  testing::TempAppDir app;
  if (auto st = app.Open("frontend"); !st) {
    std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
    return 1;
  }
  FakeOpenAIServer model;
  const std::string dir = app.Path();
  model.SetHandler([dir](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.Path() != "/v1/chat/completions" && r.Path() != "/v1/models") return std::nullopt;
    // Only the configured key gets answers: a settings page that saved a
    // mask over it breaks every later turn.
    if (r.Header("authorization") != "Bearer " + kAPIKey) {
      return FakeOpenAIServer::Error(401, "invalid api key", "invalid_request_error");
    }
    if (r.Path() == "/v1/models") {
      return FakeOpenAIServer::JSONReply(
          {{"object", "list"},
           {"data", {{{"id", "gpt-test"}, {"object", "model"}}, {{"id", "gpt-test-mini"}, {"object", "model"}}}}});
    }
    return answer(r, dir);
  });

  if (server_mode) {
    auto cfg = config::Get();
    if (!first_run) {
      cfg.Models = {testing::DefaultModelConfig(model.BaseURL())};
      cfg.Models[0].APIKey = kAPIKey;
    }
    cfg.Server.Auth.Enabled = true;
    cfg.Server.Auth.Username = kUser;
    cfg.Server.Auth.Password = kPassword;
    if (auto st = config::Save(cfg); !st) {
      std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  {
    auto cfg = config::Get();
    cfg.Channels.Weixin.BaseURL = ilink().URL();
    if (auto st = config::Save(cfg); !st) {
      std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // Two remembered facts, as the memory stores them (under the
  // workspace), for the memory view.
  std::filesystem::create_directories(dir + "/workspace/memory");
  if (FILE* f = std::fopen((dir + "/workspace/memory/l2_facts.md").c_str(), "w")) {
    std::fputs("## preferences\n- **用户偏好深色主题**: 界面用深色\n\n## facts\n"
               "- **项目使用 CMake 构建**: 命令 cmake --build\n",
               f);
    std::fclose(f);
  }

  // The market offers "sheet-helper" (its archive a real ZIP); "notes" is
  // installed already.
  testing::FakeSkillMarket market;
  ::setenv("VANTREL_SKILL_MARKET_URL", market.SkillsURL().c_str(), 1);
  market.SetSearchReply(json({{"code", 0},
                              {"message", "ok"},
                              {"data",
                               {{"total", 1},
                                {"skills",
                                 {{{"name", "表格助手"},
                                   {"slug", "sheet-helper"},
                                   {"description", "整理和汇总表格"},
                                   {"ownerName", "orvik"},
                                   {"version", "1.0.0"},
                                   {"downloads", 12},
                                   {"stars", 3}}}}}}})
                            .dump());
  const std::string zip = dir + "/sheet-helper.zip";
  testing::ZipPlan plan;
  plan.entries.push_back(
      {"SKILL.md",
       "---\nname: 表格助手\ndescription: 整理和汇总表格\nversion: 1.0.0\n---\n# 表格助手\n"});
  if (!testing::MakeZip(zip, plan)) {
    std::fprintf(stderr, "harness: the skill archive could not be made\n");
    return 1;
  }
  {
    std::ifstream in(zip, std::ios::binary);
    market.SetArchive("sheet-helper", std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::filesystem::remove(zip);
  std::filesystem::create_directories(dir + "/skills/notes");
  if (FILE* f = std::fopen((dir + "/skills/notes/SKILL.md").c_str(), "w")) {
    std::fputs("---\nname: 笔记整理\ndescription: 把零散笔记整理成文档\nversion: 0.2.0\n---\n", f);
    std::fclose(f);
  }

  // A line "toolbox" puts one built program in the toolbox: versions 1 and
  // 2, each a script that runs until it is ended.
  static std::string toolboxDir = dir + "/workspace/bin";
  static auto seedToolbox = [] {
    auto db = storage::GetDB();
    if (!db) return;
    std::filesystem::create_directories(toolboxDir);
    auto script = [](const std::string& name) {
      const std::string p = toolboxDir + "/" + name;
      if (FILE* f = std::fopen(p.c_str(), "w")) {
        std::fputs("#!/bin/sh\nexec sleep 600\n", f);
        std::fclose(f);
      }
      ::chmod(p.c_str(), 0755);
      return p;
    };
    storage::ToolboxItem it;
    it.ID = "ledger-0123456789abcdef";
    it.Name = "ledger";
    it.Path = script("ledger_v1");
    it.Size = 26;
    it.OS = "linux";
    it.Arch = "amd64";
    it.BuildStatus = "success";
    it.Description = "记账工具";
    (void)storage::CreateItem(db.get(), it);
    const std::string v2 = script("ledger_v2");
    (void)storage::CreateVersion(db.get(), it.ID, "加上月度汇总", "加上月度汇总", v2);
    (void)storage::UpdateItemMeta(db.get(), it.ID, v2, 26, "h", "success");
  };

  server::handler::SetRevealInFileManagerFn([](const std::string& full, bool is_dir) -> Status {
    std::printf("harness-reveal %s %s\n", is_dir ? "dir" : "file", full.c_str());
    std::fflush(stdout);
    return {};
  });

  int port = testing::FreeLoopbackPort();
  static std::atomic<bool> done{false};
  static std::atomic<bool> ending{false};
  // Announced once the backend answers, however long a loaded machine takes
  // to start it (the test bounds the wait).
  std::thread announce([port, dir, base = model.BaseURL()] {
    while (!done) {
      if (healthy(port)) {
        std::printf("harness-ready port=%d app=%s model=%s\n", port, dir.c_str(), base.c_str());
        std::fflush(stdout);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The test's lines ("hold N M", "go"); the runner's end closes our
  // standard input: shut down then too (once the backend is far enough to
  // take the request).
  std::thread watch([] {
    char buf[256];
    std::string pending;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::istringstream line(pending.substr(0, end));
        std::string word;
        line >> word;
        if (word == "go") {
          stops.Go();
        } else if (word == "toolbox") {
          seedToolbox();
          std::printf("harness-toolbox\n");
          std::fflush(stdout);
        } else if (word == "hold") {
          std::vector<int> after;
          for (int k; line >> k;) after.push_back(k);
          stops.Arm(std::move(after));
          std::printf("harness-held\n");
          std::fflush(stdout);
        } else if (word == "ilink") {
          // The next answer of the login's status poll.
          std::string status;
          line >> status;
          json reply{{"status", status}};
          if (status == "confirmed") {
            reply.update({{"bot_token", "bt-frontend"},
                          {"ilink_bot_id", "bot-frontend@im"},
                          {"ilink_user_id", "owner-frontend@im"}});
          }
          ilink().Push("get_qrcode_status", {200, reply.dump()});
          std::printf("harness-ilink\n");
          std::fflush(stdout);
        } else if (word == "ilink-down") {
          ilink().Push("get_bot_qrcode", {503, "unavailable"});
          std::printf("harness-ilink\n");
          std::fflush(stdout);
        }
      }
    }
    stops.Close();
    ending = true;
    while (!done) {
      if (lifecycle::IsShutdownAvailable()) lifecycle::TriggerShutdown();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  watch.detach();

  server::AddrOverride addr{"127.0.0.1", port};
  server::ServeOptions options;
  options.restart_in_place = true;
  Status st;
  do {
    st = server_mode ? server::Run(server::kAPIServiceMode + 1, addr, options)
                     : server::RunServe(addr, options);
  } while (st && lifecycle::RestartPending() && !ending);
  done = true;
  // A stream still held at a stop lets go: the model server waits for its
  // streams when it ends.
  stops.Close();
  announce.join();
  if (!st) {
    std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
