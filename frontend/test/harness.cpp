// The backend the browser tests drive: the real composition (RunServe) on a
// free loopback port, in a fresh application folder with no model set (a
// first run), and a loopback fake model service that answers from the
// user's text; the tests give the backend that model through the settings
// page. Prints one line "harness-ready port=<port> app=<dir> model=<base URL>"
// once /health answers; ends on SIGTERM or when its standard input closes
// (the test runner went away). With --server: the server mode with its
// pages and the login (kUser / kPassword), the model already set.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config.h"
#include "lifecycle/lifecycle.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"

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

std::string lastUserText(const json& body, bool& answered) {
  std::string text;
  answered = false;
  for (const auto& m : body.value("messages", json::array())) {
    std::string role = m.value("role", "");
    if (role == "tool") answered = true;
    if (role != "user" || !m.contains("content") || !m["content"].is_string()) continue;
    std::string t = m["content"];
    if (t.starts_with("<system-reminder>")) continue;
    text = t;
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

// "执行": reasoning, then text, then a call of execute whose command writes
// into the application folder (a redirect, so it is rated dangerous); once
// the tool answered, a closing text. "提问": a question with two options
// (the team's coordinator has the tool). Anything else: a short reply
// naming the text.
FakeReply answer(const FakeRequest& r, const std::string& app_dir) {
  bool answered = false;
  std::string text = lastUserText(r.JSON(), answered);
  if (text.find("提问") != std::string::npos) {
    if (answered) {
      return FakeOpenAIServer::Stream({fo::ContentChunk("已收到回答。"), fo::FinishChunk("stop")});
    }
    json args = {{"question", "选哪一个方案？"}, {"options", {"甲方案", "乙方案"}}};
    return FakeOpenAIServer::Stream({fo::ToolCallChunk(0, "call_ask", "ask_questions", args.dump()),
                                     fo::FinishChunk("tool_calls")});
  }
  if (text.find("表格") != std::string::npos) {
    std::vector<json> chunks;
    for (const auto& piece : kMarkdownPieces) chunks.push_back(fo::ContentChunk(piece));
    chunks.push_back(fo::FinishChunk("stop"));
    FakeReply reply = FakeOpenAIServer::Stream(chunks);
    reply.event_gap = std::chrono::milliseconds(50);
    return reply;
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
  FakeReply reply = FakeOpenAIServer::Stream(chunks);
  reply.event_gap = kPieceGap;
  return reply;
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
  const bool server_mode = argc > 1 && std::string(argv[1]) == "--server";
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
    cfg.Models = {testing::DefaultModelConfig(model.BaseURL())};
    cfg.Models[0].APIKey = kAPIKey;
    cfg.Server.Auth.Enabled = true;
    cfg.Server.Auth.Username = kUser;
    cfg.Server.Auth.Password = kPassword;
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

  int port = testing::FreeLoopbackPort();
  std::thread announce([port, dir, base = model.BaseURL()] {
    for (int i = 0; i < 600; ++i) {
      if (healthy(port)) {
        std::printf("harness-ready port=%d app=%s model=%s\n", port, dir.c_str(), base.c_str());
        std::fflush(stdout);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The runner's end closes our standard input: shut down then too (once
  // the backend is far enough to take the request).
  static std::atomic<bool> done{false};
  std::thread watch([] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    while (!done) {
      if (lifecycle::IsShutdownAvailable()) lifecycle::TriggerShutdown();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  watch.detach();

  server::AddrOverride addr{"127.0.0.1", port};
  Status st = server_mode ? server::Run(server::kAPIServiceMode + 1, addr) : server::RunServe(addr);
  done = true;
  announce.join();
  if (!st) {
    std::fprintf(stderr, "harness: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
