/*
 * Tests the registry from configuration to wire: kinds are guessed or named, chat models built,
 * and their requests sent to a fake server whose record of requests shows the path and headers
 * that went out. Other checks need no server and look at the guess, the default URLs, the picker's
 * list or the endpoint a built model would call. Server replies are either queued, in the order
 * the test makes its calls, or made by a handler that inspects each request. The Copilot part also
 * changes the environment and process-wide endpoints, and resets them at its end.
 */
#include "providers/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/appdir.h"
#include "common/fs.h"
#include "providers/copilot/copilot.h"
#include "providers/gemini/gemini.h"
#include "providers/ollama/ollama.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"
#include "testing/temp_dir.h"

namespace vantrel::providers::registry {
namespace {

namespace agentkit = platform::agentkit;
using testing::FakeOpenAIServer;
namespace wire = testing::fake_openai;

// Fixture for the tests that build models or list them; the string-only tests for detection and
// default URLs do without it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the developer's shell could otherwise catch the requests meant for the fake
    // server.
    for (const char* v : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
};

// Several rows hold two hints at once and so pin the order of the tests in Detect: a Copilot URL
// with a claude model gives "claude", and a DeepSeek URL with "claude-x" gives "deepseek". Moving
// a test in Detect breaks such rows first. The zhipu URL with glm-4 shows a kind that has a row
// but is never guessed, and so ends at "openai".
TEST(DetectTest, KindFromBaseURLAndModel) {
  struct Case {
    std::string base_url;
    std::string model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "", "openai"},
      {"https://api.openai.com/v1", "gpt-4o", "openai"},
      {"http://10.0.0.5:11434", "llama3", "ollama"},
      {"http://gpu-box:11434/v1", "mistral", "ollama"},
      {"https://openrouter.ai/api/v1", "deepseek/deepseek-chat", "deepseek"},
      {"https://openrouter.ai/api/v1", "meta-llama/llama-3-70b", "openrouter"},
      {"https://api.githubcopilot.com", "gpt-4o", "copilot"},
      {"https://api.githubcopilot.com", "claude-3.5-sonnet", "claude"},
      {"https://api.deepseek.com", "claude-x", "deepseek"},
      {"https://API.Anthropic.com", "", "claude"},
      {"https://ark.cn-beijing.volces.com/api/v3", "doubao-pro", "ark"},
      {"https://example.com/volcengine", "", "ark"},
      {"https://generativelanguage.googleapis.com", "", "gemini"},
      {"", "gemini-1.5-pro", "gemini"},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", "", "qwen"},
      {"", "Qwen-Max", "qwen"},
      {"https://api.moonshot.cn/v1", "", "moonshot"},
      {"", "kimi-k2", "moonshot"},
      {"https://open.bigmodel.cn/api/paas/v4", "glm-4", "openai"},
      // Ollama's test comes before Qwen's.
      {"http://localhost:11434/v1", "qwen2.5", "ollama"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detect(c.base_url, c.model), c.want) << c.base_url << " / " << c.model;
  }
}

// Checks only the scheme, the port and the end of each URL instead of repeating the constants.
// DeepSeek's must end in ".com", so it carries no path, unlike the other kinds that have a
// default.
TEST(DefaultBaseURLTest, SchemesPortsAndPaths) {
  struct Case {
    std::string kind;
    std::string prefix;  // scheme (and port) the URL starts with, "" for none
    std::string path;    // how it ends
  };
  const std::vector<Case> cases = {
      {"openai", "https://", "/v1"},
      {"deepseek", "https://", ".com"},
      {"ollama", "http://localhost:11434", "/v1"},
      {"openai-compatible", "http://localhost:11434", "/v1"},
      {"ark", "https://", "/api/v3"},
      {"qwen", "https://", "/compatible-mode/v1"},
      {"moonshot", "https://", "/v1"},
      {"openrouter", "https://", "/api/v1"},
      {"zhipu", "https://", "/api/paas/v4"},
      {"chatglm", "https://", "/api/paas/v4"},
      {"baichuan", "https://", "/v1"},
      {"minimax", "https://", "/v1"},
      {"yi", "https://", "/v1"},
      {"claude", "", ""},
      {"anthropic", "", ""},
      {"gemini", "", ""},
      {"google", "", ""},
      {"copilot", "", ""},
      {"nonesuch", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string url = DefaultBaseURL(c.kind);
    // An empty prefix stands for "no default at all", so the URL must be empty too. That covers
    // both rows without a base URL, like claude, and kinds without a row, like "nonesuch".
    if (c.prefix.empty()) {
      EXPECT_EQ(url, "");
    } else {
      EXPECT_THAT(url, ::testing::StartsWith(c.prefix));
      EXPECT_THAT(url, ::testing::EndsWith(c.path));
    }
  }
  // The alias has a row of its own, so the two URLs could drift apart if only one row were edited.
  EXPECT_EQ(DefaultBaseURL("zhipu"), DefaultBaseURL("chatglm"));
}

// Building and listing fail separately: claude can be built but not listed, while "OpenAI" does
// neither, because kinds are compared with their case.
TEST_F(RegistryTest, UnknownAndUnlistableKinds) {
  struct Case {
    std::string provider;
    bool buildable;
    bool listable;
  };
  const std::vector<Case> cases = {
      {"OpenAI", false, false}, {"claude", true, false}, {"anthropic", true, false},
      {"gemini", true, false},  {"google", true, false}, {"openai", true, true},
      {"ark", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Config cfg;
    cfg.Provider = c.provider;
    cfg.Model = "m";
    // Nothing needs to answer at this address: building a model here sends no request, and the
    // listings tried below fail before they would send one.
    cfg.BaseURL = "http://127.0.0.1:9/v1";
    auto m = NewChatModel(Context::Background(), cfg);
    EXPECT_EQ(m.has_value(), c.buildable);
    if (!c.buildable) {
      EXPECT_EQ(m.error().Message(), "未知的模型提供者: " + c.provider);
    }
    // Kinds that can be listed are not tried, since their lister would really call the address
    // above.
    if (!c.listable) {
      auto l = ListModels(Context::Background(), cfg);
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), "提供者 " + c.provider + " 不支持模型列表查询");
    }
  }
}

// Leaves the provider unset, so the kind comes from Detect: neither the fake server's URL nor
// "fake-model" is meant to hold a needle, and the fall-back "openai" is used. The type name
// checked below confirms it.
TEST_F(RegistryTest, BuildsFromConfigurationAndTalksToTheService) {
  FakeOpenAIServer server;
  // Queued in the order of use: the chat reply for Generate, then the model list for ListModels.
  // Swapping the two calls below would hand each the wrong body.
  server.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion("pong")));
  server.Enqueue(FakeOpenAIServer::JSONReply(json::parse(R"({"data":[{"id":"fake-model"}]})")));
  Config cfg;
  cfg.APIKey = "sk-reg";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "fake-model";
  // Both the chat and the listing must send this header; the loop over the recorded requests
  // checks each of them.
  cfg.ExtraHeaders = std::map<std::string, std::string>{{"x-team", "core"}};
  const Config before = cfg;
  auto model = NewChatModel(Context::Background(), cfg);
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_EQ((*model)->GetType(), "OpenAI");
  auto r = (*model)->Generate(Context::Background(), {agentkit::UserMessage("ping")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "pong");
  auto models = ListModels(Context::Background(), cfg);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(ToJSON(json(*models)), R"([{"id":"fake-model"}])");
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.Header("authorization"), "Bearer sk-reg");
    EXPECT_EQ(req.Header("x-team"), "core");
  }
  // These are the two fields the registry works out for itself when they are empty, so they are
  // the ones a call might write back into the caller's configuration.
  EXPECT_EQ(cfg.Provider, before.Provider);
  EXPECT_EQ(cfg.BaseURL, before.BaseURL);
}

// One handler serves both providers, told apart by path: DeepSeek lists under /v1/models and
// Copilot under /models, while the token exchange has a path of its own.
TEST_F(RegistryTest, DeepSeekAndCopilotBuildAndList) {
  FakeOpenAIServer server;
  server.SetHandler([](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
    if (r.Path() == "/copilot_internal/v2/token") {
      return FakeOpenAIServer::JSONReply({{"token", "cop-reg"}, {"expires_at", 4102444800}});
    }
    if (r.Path() == "/v1/models") {
      return FakeOpenAIServer::JSONReply(json::parse(R"({"data":[{"id":"deepseek-chat"}]})"));
    }
    if (r.Path() == "/models") {
      return FakeOpenAIServer::JSONReply(
          json::parse(R"({"data":[{"id":"gpt-4o","model_picker_enabled":true}]})"));
    }
    // Any other path counts as a chat request, whether it comes with DeepSeek's /v1 prefix or from
    // Copilot.
    return FakeOpenAIServer::JSONReply(wire::Completion("pong"));
  });

  Config ds;
  ds.Provider = "deepseek";
  ds.APIKey = "sk-ds";
  ds.BaseURL = server.BaseURL();
  ds.Model = "deepseek-chat";
  auto model = NewChatModel(Context::Background(), ds);
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_EQ((*model)->GetType(), "DeepSeek");
  ASSERT_TRUE((*model)->Generate(Context::Background(), {agentkit::UserMessage("ping")}));
  // BaseURL() of the fake server already ends in /v1, so the model adds only /chat/completions.
  EXPECT_EQ(server.Requests().back().Path(), "/v1/chat/completions");
  auto listed = ListModels(Context::Background(), ds);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(ToJSON(json(*listed)), R"([{"id":"deepseek-chat"}])");

  // Copilot reads its token file under the application directory.
  testing::TempDir tmp("registry");
  std::string dir = tmp.String();
  // The variable has to be set before the reset, so that the directory is worked out anew from it
  // and the test stays away from the user's real files.
  setenv("VANTREL_APP_DIR", dir.c_str(), 1);
  ResetAppDirForTest();
  copilot::ResetForTest();
  // Copilot's row has no base URL and the configuration below sets none, so this override is what
  // leads its requests to the fake server.
  endpoints::SetCopilotEndpointsForTest(server.URL(), server.URL());
  Config cp;
  cp.Provider = "copilot";
  cp.Model = "gpt-4o";
  // Without a token file the build itself fails; the user learns of the missing login before any
  // chat is tried.
  auto missing = NewChatModel(Context::Background(), cp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), copilot::kNotLoggedIn);
  std::filesystem::create_directories(dir + "/device");
  ASSERT_TRUE(fs::AtomicWriteFile(dir + "/device/copilot_token.json",
                                  R"({"github_token":"gho_x","copilot_token":"","expires_at":0})",
                                  0600));
  // Resets Copilot's state between the two builds, so that the second one starts from the file
  // just written and not from what the failed one left.
  copilot::ResetForTest();
  auto cm = NewChatModel(Context::Background(), cp);
  ASSERT_TRUE(cm) << cm.error().Message();
  auto reply = (*cm)->Generate(Context::Background(), {agentkit::UserMessage("ping")});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "pong");
  // This is the token handed out by the fake exchange endpoint, not the one in the file, which
  // shows that the exchange took place before the chat request.
  EXPECT_EQ(server.Requests().back().Header("authorization"), "Bearer cop-reg");
  auto cl = ListModels(Context::Background(), cp);
  ASSERT_TRUE(cl) << cl.error().Message();
  EXPECT_EQ(ToJSON(json(*cl)), R"([{"id":"gpt-4o"}])");

  // Undoes the process-wide changes for the tests that follow. As at the start, the variable
  // changes first and the directory is reset after it.
  endpoints::SetCopilotEndpointsForTest("", "");
  copilot::ResetForTest();
  unsetenv("VANTREL_APP_DIR");
  ResetAppDirForTest();
}

// Runs the same steps for the kind and its alias, which differ only in their rows: both must
// report the type "Claude" and speak the Messages protocol.
TEST_F(RegistryTest, ClaudeAndAnthropicShareTheMessagesModel) {
  FakeOpenAIServer server;
  for (const char* kind : {"claude", "anthropic"}) {
    SCOPED_TRACE(kind);
    server.Enqueue(
        FakeOpenAIServer::JSONReply(json{{"type", "message"},
                                         {"role", "assistant"},
                                         {"content", {{{"type", "text"}, {"text", "pong"}}}},
                                         {"stop_reason", "end_turn"},
                                         {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
    Config cfg;
    cfg.Provider = kind;
    cfg.APIKey = "sk-reg";
    // The server's root, without /v1: the Claude model adds /v1/messages itself, as the path check
    // below shows. With BaseURL() the prefix would come twice or the test would rest on some
    // trimming.
    cfg.BaseURL = server.URL();
    cfg.Model = "claude-test";
    cfg.MaxTokens = 2048;
    auto model = NewChatModel(Context::Background(), cfg);
    ASSERT_TRUE(model) << model.error().Message();
    EXPECT_EQ((*model)->GetType(), "Claude");
    auto r = (*model)->Generate(Context::Background(), {agentkit::UserMessage("ping")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content, "pong");
    auto req = server.Requests().back();
    EXPECT_EQ(req.Path(), "/v1/messages");
    EXPECT_EQ(req.Header("x-api-key"), "sk-reg");
    EXPECT_EQ(req.JSON()["max_tokens"], 2048);  // the entry's limit reaches the model
  }
}

// A history holding a call whose arguments never parsed (a reply cut mid-call,
// loose JSON), answered by the tool's error: each kind still builds the next
// request, the call and its result side by side, and the service answers it.
TEST_F(RegistryTest, ABrokenRecordedToolCallDoesNotStopTheNextRequest) {
  struct Kind {
    std::string provider;
    std::string path;
    bool input_must_be_object;  // the Messages API takes only an object as input
  };
  const std::vector<Kind> kinds = {
      {"openai", "/v1/chat/completions", false},
      {"deepseek", "/v1/chat/completions", false},
      {"anthropic", "/v1/messages", true},
  };
  // The first text stops inside a string, as when a reply is cut off; the second is complete but
  // has an unquoted key. Neither is valid JSON.
  const std::vector<std::string> broken = {R"({"command": "echo hi)", "{command: x}"};
  // Three kinds times two texts make six rounds, each with its own server, so that the request
  // count below starts from zero.
  for (const auto& kind : kinds) {
    for (const auto& args : broken) {
      SCOPED_TRACE(kind.provider + " " + args);
      FakeOpenAIServer server;
      // Plays a strict service for both protocols. It collects the id of the recorded call and the
      // id its result refers to, from wherever the protocol puts them, and answers with a 400 when
      // they do not fit. Such a refusal reaches the test as a failed Generate.
      server.SetHandler([&](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
        json body = r.JSON();
        std::string call_id, result_id;
        for (const auto& m : body.value("messages", json::array())) {
          // The chat-completions form: calls sit in "tool_calls" of the assistant's message, and
          // the result is a message of its own with the role "tool".
          for (const auto& c : m.value("tool_calls", json::array())) call_id = c.value("id", "");
          if (m.value("role", "") == "tool") result_id = m.value("tool_call_id", "");
          // Plain-text contents hold no blocks; only the Messages form, with its array of typed
          // blocks, is searched further.
          if (!m.contains("content") || !m["content"].is_array()) continue;
          for (const auto& b : m["content"]) {
            if (b.value("type", "") == "tool_use") {
              // Sending the broken text on as a string would end here; the model has to put some
              // object in its place.
              if (!b["input"].is_object()) {
                return FakeOpenAIServer::Error(400, "tool_use.input: Input should be an object");
              }
              call_id = b.value("id", "");
            }
            if (b.value("type", "") == "tool_result") result_id = b.value("tool_use_id", "");
          }
        }
        // Both ids start out empty, so this also refuses a request from which the call or its
        // result was dropped, not just a pair that does not match.
        if (call_id != "call_1" || result_id != "call_1") {
          return FakeOpenAIServer::Error(400, "tool call and result do not pair");
        }
        // The flag also tells the two protocols apart, and so picks the shape of the reply.
        if (kind.input_must_be_object) {
          return FakeOpenAIServer::JSONReply(
              json{{"type", "message"},
                   {"role", "assistant"},
                   {"content", {{{"type", "text"}, {"text", "再试一次"}}}},
                   {"stop_reason", "end_turn"},
                   {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
        }
        return FakeOpenAIServer::JSONReply(wire::Completion("再试一次"));
      });
      Config cfg;
      cfg.Provider = kind.provider;
      cfg.APIKey = "sk-reg";
      // The Messages model adds /v1 itself and gets the root; the other two expect a base that
      // already holds it.
      cfg.BaseURL = kind.input_must_be_object ? server.URL() : server.BaseURL();
      cfg.Model = "m";
      auto model = NewChatModel(Context::Background(), cfg);
      ASSERT_TRUE(model) << model.error().Message();
      agentkit::MessageToolCall call;
      call.id = "call_1";
      call.type = "function";
      call.function.name = "execute_command";
      call.function.arguments = args;
      std::vector<agentkit::ChatMessage> history = {
          agentkit::UserMessage("run it"),
          agentkit::AssistantMessage("", {call}),
          agentkit::ToolMessage("invalid arguments: unexpected end of JSON input", "call_1",
                                "execute_command"),
          agentkit::UserMessage("again"),
      };
      auto r = (*model)->Generate(Context::Background(), history);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->content, "再试一次");
      // Exactly one request: the first attempt has to be accepted, without a refusal followed by a
      // repaired retry.
      ASSERT_EQ(server.RequestCount(), 1u);
      EXPECT_EQ(server.Requests().back().Path(), kind.path);
    }
  }
}

// Reads the endpoint off the built model instead of sending anything, as these defaults lead to
// the real services.
TEST_F(RegistryTest, EmptyBaseURLTakesTheKindsOwnEndpoint) {
  struct Case {
    std::string provider;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"moonshot", DefaultBaseURL("moonshot")},
      {"zhipu", DefaultBaseURL("zhipu")},
      {"openai", DefaultBaseURL("openai")},
      {"ollama", "http://localhost:11434/v1/"},
      {"qwen", DefaultBaseURL("qwen")},
      {"ark", DefaultBaseURL("ark")},
      {"openrouter", DefaultBaseURL("openrouter")},
      {"gemini", endpoints::kGeminiOpenAI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Config cfg;
    cfg.Provider = c.provider;
    cfg.Model = "m";
    auto m = NewChatModel(Context::Background(), cfg);
    ASSERT_TRUE(m) << m.error().Message();
    // The kinds listed here are built on the OpenAI-compatible model, which makes its client
    // reachable. A kind with a model class of its own, like claude, would give null and stop at
    // the assertion.
    auto* cm = dynamic_cast<openai::ChatModel*>(m->get());
    ASSERT_NE(cm, nullptr);
    EXPECT_THAT(cm->Client().EndpointURL("m"), ::testing::StartsWith(c.want_prefix));
  }
}

// Passes whether or not an Ollama runs on the machine: a successful listing is accepted as it is,
// and only a failure is examined.
TEST_F(RegistryTest, ListingOllamaWithoutBaseURLUsesTheLocalEndpoint) {
  Config cfg;
  cfg.Provider = "ollama";
  auto r = ListModels(Context::Background(), cfg);
  // Nothing listens there in the test environment; the error names the address.
  if (!r) {
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("http://localhost:11434/v1/models"));
  }
}

// The four spellings of the base URL, with and without /v1 and a trailing slash, must all lead to
// the same /v1/models path.
TEST_F(RegistryTest, OllamaListsModelsWhereItsChatGoes) {
  FakeOpenAIServer server;
  for (const char* suffix : {"", "/", "/v1", "/v1/"}) {
    SCOPED_TRACE(suffix);
    server.Enqueue(FakeOpenAIServer::JSONReply(json::parse(R"({"data":[{"id":"llama3"}]})")));
    Config cfg;
    cfg.Provider = "ollama";
    cfg.BaseURL = server.URL() + suffix;
    auto got = ListModels(Context::Background(), cfg);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->at(0).ID, "llama3");
    EXPECT_EQ(server.Requests().back().Path(), "/v1/models");
  }
}

TEST_F(RegistryTest, AdapterTypesAndWhatTheyPassOn) {
  FakeOpenAIServer server;
  struct Case {
    std::string provider;
    std::string base_suffix;
    std::string type;
    // Ollama is given a key like the others, but must not pass it on.
    bool sends_key;
  };
  const std::vector<Case> cases = {
      {"ark", "/v1", "Ark", true},
      {"qwen", "/v1", "Qwen", true},
      {"openrouter", "/v1", "OpenRouter", true},
      {"ollama", "/v1", "Ollama", false},
      {"ollama", "", "Ollama", false},  // Ollama's root: /v1 is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + c.base_suffix);
    server.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion("hi")));
    Config cfg;
    cfg.Provider = c.provider;
    cfg.APIKey = "sk-adapter";
    cfg.BaseURL = server.URL() + c.base_suffix;
    cfg.Model = "m";
    auto m = NewChatModel(Context::Background(), cfg);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->GetType(), c.type);
    EXPECT_TRUE((*m)->IsCallbacksEnabled());
    auto r = (*m)->Generate(Context::Background(), {agentkit::UserMessage("x")});
    ASSERT_TRUE(r) << r.error().Message();
    auto req = server.Requests().back();
    EXPECT_EQ(req.Path(), "/v1/chat/completions");
    EXPECT_EQ(req.HasHeader("authorization"), c.sends_key);
  }

  // Gemini is built straight from its own factory and gets a base URL it must not use: the
  // endpoint stays the fixed one although g.BaseURL names the fake server. Only the URL is read,
  // so nothing is sent.
  Config g;
  g.APIKey = "g-key";
  g.BaseURL = server.BaseURL();
  g.Model = "gemini-2.0-flash";
  auto gm = gemini::New(Context::Background(), g);
  ASSERT_TRUE(gm);
  EXPECT_EQ((*gm)->GetType(), "Gemini");
  auto* cm = dynamic_cast<openai::ChatModel*>(gm->get());
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->Client().EndpointURL(g.Model),
            std::string(endpoints::kGeminiOpenAI) + "/chat/completions");
}

// The table has 18 built-in rows, three of them aliases without a name, which leaves 15. The named
// rows come first, so copilot is the last one in the list. A new named row changes the count and
// perhaps the positions used here.
TEST(ListProvidersTest, FreshCopiesOfTheCatalog) {
  auto a = ListProviders();
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a.front().ID, "openai");
  EXPECT_EQ(a[4].Name, "通义千问");
  EXPECT_EQ(a.back().ID, "copilot");
  EXPECT_EQ(ToJSON(ojson(a[13])), R"({"id":"ark","name":"火山方舟"})");
  // Spoils the first list by a rename and a removal; the second must show neither, as callers own
  // what they get.
  a[0].Name = "changed";
  a.pop_back();
  auto b = ListProviders();
  EXPECT_EQ(b.size(), 15u);
  EXPECT_EQ(b[0].Name, "OpenAI");
}

}  // namespace
}  // namespace vantrel::providers::registry
