/*
 * Drives the configuration, provider, MCP, schedule and OpenAI relay routes and compares replies
 * with what config::Get() or the database holds afterwards. The first fixture saves a
 * configuration directly, sends requests to an in-process engine without a socket, then reads the
 * stored state again, mostly as a JSON string taken before and after. The relay fixture builds on
 * it and adds a real server on a local port, with a fake upstream service behind it where a test
 * needs one. Configuration, agent registry, runner cache and scheduler are process-wide, so tests
 * must reset what they change there or allow for what an earlier test left.
 */
#include "server/handler/config_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agents/registry.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/http/client.h"
#include "platform/process/process.h"
#include "providers/config.h"
#include "providers/registry/registry.h"
#include "server/api/auth.h"
#include "server/engine/server.h"
#include "server/handler/openai_api.h"
#include "server/handler/route_call.h"
#include "server/handler/sessions.h"
#include "server/handler/ws.h"
#include "storage/config_rows.h"
#include "storage/db.h"
#include "testing/app_dir.h"
#include "testing/fake_mcp_server.h"
#include "testing/fake_openai_server.h"
#include "testing/ws_client.h"
#include "tools/scheduler/scheduler.h"
#include "turn/chat.h"

namespace vantrel::server::handler {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeOpenAIServer;
using testing::FakeReply;

// One request through the engine; the reply's JSON with "_status" added.
json cfgCall(const engine::Engine& e, std::string method, const std::string& target,
             std::string body = "") {
  // A reply that is not a JSON object becomes an empty object here, so _status and _body can be
  // read whatever came back. The parsed part sorts its keys, which is why checks on key order need
  // _body.
  auto reply = RouteCallRaw(e, std::move(method), target, std::move(body));
  auto j = ParseJSON(reply.body);
  json out = j && j->is_object() ? *j : json::object();
  out["_status"] = reply.status;
  out["_body"] = reply.body;  // key order as sent
  return out;
}

// Requests go straight into the engine e_, while the configuration they read and write lives in
// the application directory app_. RelayTest derives from this class and relies on its SetUp and
// TearDown.
class ConfigAPITest : public ::testing::Test {
 protected:
  // The directory is opened first because the routes work on stored configuration. The login route
  // is added by hand, since RegisterConfigRoutes doesn't include it and the password test has to
  // log in.
  void SetUp() override {
    ASSERT_TRUE(app_.Open("config-api"));
    agents::ResetRegistryForTest();
    RegisterConfigRoutes(e_);
    RegisterOpenAIRoutes(e_);
    e_.POST("/api/vantrel/login", api::LoginHandler);
  }
  void TearDown() override {
    agents::ResetRegistryForTest();
    app_.Close();
  }
  // Stores the configuration past the PUT handler, so keys arrive as plain text with no mask
  // restored and no password hashed. The ASSERT leaves this helper alone: on failure the calling
  // test still runs on.
  static void save(const config::Config& cfg) { ASSERT_TRUE(config::Save(cfg)); }
  json get() { return cfgCall(e_, "GET", "/api/vantrel/config"); }
  json put(const json& body) { return cfgCall(e_, "PUT", "/api/vantrel/config", body.dump()); }

  // A configuration with every kind of secret set.
  static config::Config withSecrets() {
    // The secrets end in different characters on purpose. Masks keep the last four, so 7890 and
    // 9876, or 1111 and 2222, still tell apart the stored key each mask belongs to.
    config::Config c = config::DefaultConfig();
    c.Models = {{.Name = "default",
                 .Provider = "openai",
                 .BaseURL = "https://a/v1",
                 .APIKey = "sk-1234567890",
                 .Model = "gpt-a"},
                {.Name = "other",
                 .Provider = "openai",
                 .BaseURL = "https://b/v1",
                 .APIKey = "sk-other-key-9876",
                 .Model = "gpt-b"}};
    c.Search.APIKey = "search-key-abcd";
    // The order is enabled, username, password, secret. The password goes in hashed, as the server
    // stores it; each call hashes afresh, so a test that compares hashes must keep the
    // configuration it saved.
    c.Server.Auth = {false, "admin", *api::HashPassword("pw-old"), "the-secret"};
    c.Agents.SSHVisitor.Password = "ssh-pw";
    c.Channels.QQ.AppSecret = "qq-secret";
    c.Channels.QQ.AppID = "qq-app";
    c.Channels.Discord.Token = "discord-token-wxyz";
    c.OpenAIAPI.APIKeys = {"relay-key-1111", "relay-key-2222"};
    return c;
  }

  testing::TempAppDir app_;
  engine::Engine e_;
};

TEST_F(ConfigAPITest, GetMasksEverySecretAndAnUnchangedPutKeepsThemAll) {
  config::Config stored = withSecrets();
  save(stored);
  // Taken from config::Get() after the save, not from the local object, so both sides of the later
  // comparisons have passed through the same storing and loading.
  std::string before = ToJSON(ojson(config::Get()));

  json got = get();
  ASSERT_EQ(got["_status"], 200);
  const json& d = got["data"];
  // One star stands for each hidden character and the last four stay: sk-1234567890 has 13
  // characters, which gives nine stars and 7890.
  EXPECT_EQ(d["models"][0]["api_key"], "*********7890");
  EXPECT_EQ(d["models"][0]["has_api_key"], true);
  EXPECT_EQ(d["search"]["api_key"], "***********abcd");
  EXPECT_EQ(d["search"]["has_api_key"], true);
  // Passwords and signing secrets get the fixed three stars, which show neither their length nor
  // their ending. On the way back keepIfFixedMask or restorePassword recognises exactly this text.
  EXPECT_EQ(d["server"]["auth"]["password"], "***");
  EXPECT_EQ(d["server"]["auth"]["secret"], "***");
  EXPECT_EQ(d["agents"]["ssh_visitor"]["password"], "***");
  EXPECT_EQ(d["channels"]["qq"]["app_secret"], "***");
  EXPECT_EQ(d["channels"]["discord"]["token"], "**************wxyz");
  EXPECT_EQ(d["openai_api"]["api_keys"], json({"**********1111", "**********2222"}));
  // The dump also contains _body, so the search covers the raw reply as well as the parsed fields.
  EXPECT_EQ(got.dump().find("sk-1234567890"), std::string::npos);

  // Sends back exactly what GET showed, has_api_key included. The handler must turn each mask into
  // its stored value and clear the exchange-only fields, or the comparison with the first snapshot
  // fails.
  json put1 = put(d);
  ASSERT_EQ(put1["_status"], 200) << put1.dump();
  // Comparing the whole object also proves that no warning was added to the reply.
  EXPECT_EQ(put1["data"], json({{"auth_changed", false}}));
  // Byte for byte what was stored, the exchange-only keys not saved.
  EXPECT_EQ(ToJSON(ojson(config::Get())), before);

  // The UI's other form: keys left empty for models that have one.
  json blank = d;
  // Names are unchanged, so restoreModelAPIKeys finds each stored model by name and fills the
  // empty key. The search key is a single space because mergeSearchConfig trims before it tests
  // for blank. The password stays masked: restorePassword accepts an empty password as a new
  // value, while an empty secret takes the stored one.
  blank["models"][0]["api_key"] = "";
  blank["models"][1]["api_key"] = "";
  blank["search"]["api_key"] = " ";
  blank["server"]["auth"]["secret"] = "";
  EXPECT_EQ(put(blank)["data"]["auth_changed"], false);
  EXPECT_EQ(ToJSON(ojson(config::Get())), before);
}

TEST_F(ConfigAPITest, ModelKeysFollowTheirModelAndNeverAnotherService) {
  // Names are looked up before positions: in the swapped list "other" comes first and "default"
  // second, yet the mask 7890 finds its own key. "fresh" matches no name, so index 0 is compared
  // with the first stored model, whose key it gets when provider and base URL agree. In "new**key"
  // the leading star count is zero, so it isn't taken for a mask. Nameless models skip the
  // duplicate check.
  struct Case {
    const char* name;
    json models;                    // the sent list
    std::vector<std::string> keys;  // the stored keys afterwards, by position
  } cases[] = {
      {"rename with original_name keeps the key",
       json::array({{{"name", "renamed"},
                     {"original_name", "default"},
                     {"provider", "openai"},
                     {"base_url", "https://elsewhere/v1"},
                     {"api_key", "*********7890"}}}),
       {"sk-1234567890"}},
      {"new name at a stored position, same service: that model's key",
       json::array({{{"name", "fresh"},
                     {"provider", "openai"},
                     {"base_url", "https://a/v1"},
                     {"api_key", ""}}}),
       {"sk-1234567890"}},
      {"new name at a stored position, another base URL: no key",
       json::array({{{"name", "fresh"},
                     {"provider", "openai"},
                     {"base_url", "https://evil/v1"},
                     {"api_key", ""}}}),
       {""}},
      {"a new key that merely holds stars is saved as typed",
       json::array({{{"name", "default"},
                     {"provider", "openai"},
                     {"base_url", "https://a/v1"},
                     {"api_key", "new**key"}}}),
       {"new**key"}},
      {"a typed key replaces the stored one",
       json::array({{{"name", "other"},
                     {"provider", "openai"},
                     {"base_url", "https://b/v1"},
                     {"api_key", "sk-typed"}},
                    {{"name", "default"},
                     {"provider", "openai"},
                     {"base_url", "https://a/v1"},
                     {"api_key", "*********7890"}}}),
       {"sk-typed", "sk-1234567890"}},
      {"two models without names pass",
       json::array({{{"name", ""}, {"api_key", "x1"}}, {{"name", ""}, {"api_key", "x2"}}}),
       {"x1", "x2"}},
  };
  for (const auto& c : cases) {
    // An accepted PUT replaces the stored models, so each case needs the full set of secrets saved
    // again before it.
    save(withSecrets());
    json r = put({{"models", c.models}});
    ASSERT_EQ(r["_status"], 200) << c.name << r.dump();
    auto models = config::Get().Models;
    // The sent list replaces the stored one as a whole, so a one-entry list leaves one model. The
    // size is asserted first because the loop indexes c.keys by position.
    ASSERT_EQ(models.size(), c.keys.size()) << c.name;
    for (size_t i = 0; i < models.size(); ++i) {
      EXPECT_EQ(models[i].APIKey, c.keys[i]) << c.name << " #" << i;
      EXPECT_FALSE(models[i].HasAPIKey) << c.name;
      EXPECT_EQ(models[i].OriginalName, "") << c.name;
    }
  }

  // A mask that finds no model of its own (a copied entry, an entry moved to
  // another service) is refused by name and nothing is saved.
  save(withSecrets());
  // One snapshot serves all the refused cases below: a refusal saves nothing, so each case begins
  // with the same stored state and no new save is needed.
  const std::string stored_json = ToJSON(ojson(config::Get()));
  // An entry whose mask does restore. With it in front, the refusal has to come from the later
  // entry, and the message has to name that one.
  const json masked_kept = {{"name", "default"},
                            {"provider", "openai"},
                            {"base_url", "https://a/v1"},
                            {"api_key", "*********7890"}};
  // "default copy" sits at index 2 while two models are stored, so there is no position to fall
  // back on. "moved" at index 1 has another base URL than the stored model there. "****" is four
  // stars with nothing after them, which is the smallest text looksLikeKeyMask accepts.
  struct Refused {
    const char* name;
    json models;
    std::string model;
  } refused[] = {
      {"a copied entry after the stored ones",
       json::array({masked_kept,
                    {{"name", "other"},
                     {"provider", "openai"},
                     {"base_url", "https://b/v1"},
                     {"api_key", ""}},
                    {{"name", "default copy"},
                     {"provider", "openai"},
                     {"base_url", "https://a/v1"},
                     {"api_key", "*********7890"}}}),
       "default copy"},
      {"a stored position on another service",
       json::array({masked_kept,
                    {{"name", "moved"},
                     {"provider", "openai"},
                     {"base_url", "https://evil/v1"},
                     {"api_key", "****9876"}}}),
       "moved"},
      {"a short key's mask", json::array({{{"name", "tiny"}, {"api_key", "****"}}}), "tiny"},
  };
  for (const auto& c : refused) {
    json r = put({{"models", c.models}});
    EXPECT_EQ(r["_status"], 400) << c.name;
    EXPECT_EQ(r["message"], "the API key of model \"" + c.model +
                                "\" is masked and matches no saved model; enter the key again")
        << c.name;
    EXPECT_EQ(ToJSON(ojson(config::Get())), stored_json) << c.name;
  }

  // Duplicate names fail before anything is restored or saved.
  save(withSecrets());
  // A new snapshot is needed because withSecrets() hashed the password again with a new salt, so
  // stored_json no longer describes what is saved.
  std::string before = ToJSON(ojson(config::Get()));
  // Both entries lack a key and a provider. The duplicate check runs before the provider check and
  // the key restoring, so its message is the one returned.
  json dup = put({{"models", json::array({{{"name", "default"}}, {{"name", "default"}}})}});
  EXPECT_EQ(dup["_status"], 400);
  EXPECT_EQ(dup["message"], "duplicate model name: default");
  EXPECT_EQ(ToJSON(ojson(config::Get())), before);

  // A section of the wrong JSON type fails in ReplaceSections inside the update. The malformed
  // body after it fails earlier, in BindJSON, before the update begins.
  json bad = put({{"models", "x"}});
  EXPECT_EQ(bad["_status"], 400);
  EXPECT_EQ(bad["message"],
            "invalid config: cannot unmarshal string into field models of type array");
  EXPECT_EQ(cfgCall(e_, "PUT", "/api/vantrel/config", "{not json")["_status"], 400);
  EXPECT_EQ(ToJSON(ojson(config::Get())), before);
}

// A provider no kind answers to is refused at the save, naming the known
// ones; aliases and an empty provider (detected from the address) pass.
TEST_F(ConfigAPITest, ModelProvidersMustBeKnownKinds) {
  // The spelling counts: "openai" passes and "OpenAI" does not. "anthropic" passes although the
  // refusal text lists "claude".
  struct Case {
    const char* provider;
    bool accepted;
  } cases[] = {
      {"openai", true}, {"anthropic", true}, {"", true}, {"opnai", false}, {"OpenAI", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    save(withSecrets());
    const std::string before = ToJSON(ojson(config::Get()));
    // The first model is valid, so a refusal must single out "mine" and can't just report the
    // first entry of the list.
    json models = json::array({{{"name", "default"}, {"provider", "openai"}},
                               {{"name", "mine"}, {"provider", c.provider}, {"model", "m"}}});
    json r = put({{"models", models}});
    if (c.accepted) {
      EXPECT_EQ(r["_status"], 200) << r.dump();
      ASSERT_EQ(config::Get().Models.size(), 2u);
      // What is stored is the text that was sent; an accepted alias isn't rewritten to the listed
      // name.
      EXPECT_EQ(config::Get().Models[1].Provider, c.provider);
      continue;
    }
    EXPECT_EQ(r["_status"], 400);
    std::string msg = r.value("message", "");
    // The prefix pins the quoted model, the quoted provider and the order of the first three known
    // names. The loop below then looks for the ID of each listed provider, so a newly added kind
    // needs no change here.
    EXPECT_TRUE(msg.starts_with("模型 \"mine\" 的提供者 \"" + std::string(c.provider) +
                                "\" 不存在，请改为以下之一: openai, deepseek, claude"))
        << msg;
    for (const auto& p : providers::registry::ListProviders()) {
      EXPECT_NE(msg.find(p.ID), std::string::npos) << p.ID;
    }
    EXPECT_EQ(ToJSON(ojson(config::Get())), before);
  }
}

// The save's log line counts the models sent, or says they were kept.
TEST_F(ConfigAPITest, SaveLogCountsTheModelsSentOrKept) {
  // SetUp opened the directory without a log file, so it is opened again with the option set
  // before anything is saved or logged.
  ASSERT_TRUE(app_.Open("config-api-log", {.log_to_file = true}));
  save(withSecrets());
  // Reads the file anew on each call, so it sees lines written since the last one. A missing file
  // reads as empty text and shows up as a failed search.
  auto logText = [&] { return fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or(""); };
  ASSERT_EQ(put({{"memory", {{"enabled", false}}}})["_status"], 200);
  EXPECT_NE(logText().find("[config] models kept as stored (2)"), std::string::npos) << logText();
  ASSERT_EQ(
      put({{"models", json::array({{{"name", "default"}, {"provider", "openai"}}})}})["_status"],
      200);
  EXPECT_NE(logText().find("[config] saving 1 models"), std::string::npos) << logText();
  // The first PUT had no models section and must have taken the "kept" branch; a count of zero
  // there would read as if the models had been deleted.
  EXPECT_EQ(logText().find("saving 0 models"), std::string::npos) << logText();
}

TEST_F(ConfigAPITest, SectionsAndFixedSecrets) {
  save(withSecrets());
  // A section left out keeps what is stored; one that is sent is taken whole.
  json r = put({{"memory", {{"enabled", false}, {"l3_dir", "x"}}}});
  // The restoring steps run over the sections that were not sent too. Their values are the stored
  // plain ones, neither blank nor shaped like a mask, so they pass through unchanged.
  ASSERT_EQ(r["_status"], 200);
  auto cfg = config::Get();
  EXPECT_EQ(cfg.Channels.QQ.AppID, "qq-app");
  EXPECT_EQ(cfg.Channels.Discord.Token, "discord-token-wxyz");
  EXPECT_EQ(cfg.Memory.L3Dir, "x");
  EXPECT_EQ(cfg.Models.size(), 2u);

  // Relay keys: a mask of a stored key is that key, a mask of none is
  // dropped, a new key is taken.
  r = put({{"openai_api", {{"api_keys", {"**********2222", "****9999", "relay-new"}}}}});
  ASSERT_EQ(r["_status"], 200);
  // The result follows the order sent. relay-key-1111 was not in the request in any form, so it is
  // removed: leaving a key out is how it is deleted.
  EXPECT_EQ(std::vector<std::string>(config::Get().OpenAIAPI.APIKeys),
            (std::vector<std::string>{"relay-key-2222", "relay-new"}));

  // Fixed masks keep the stored values; new values are taken.
  json ch = get()["data"]["channels"];
  // The channels section is taken whole, so the test starts from the one GET returned and changes
  // two fields. Sending just those two would not say what happens to the rest.
  ch["qq"]["app_secret"] = "***";
  ch["discord"]["token"] = "new-discord";
  // The search mask here has four stars, though the real mask of this 15-character key has eleven.
  // mergeSearchConfig accepts any masked text, whereas a model key must equal its stored model's
  // mask exactly. The count of 0 likewise means "keep the stored one".
  r = put({{"channels", ch},
           {"agents", {{"ssh_visitor", {{"password", "***"}}}}},
           {"search", {{"api_key", "****abcd"}, {"count", 0}}}});
  ASSERT_EQ(r["_status"], 200);
  cfg = config::Get();
  EXPECT_EQ(cfg.Channels.QQ.AppSecret, "qq-secret");
  EXPECT_EQ(cfg.Channels.Discord.Token, "new-discord");
  EXPECT_EQ(cfg.Agents.SSHVisitor.Password, "ssh-pw");
  EXPECT_EQ(cfg.Search.APIKey, "search-key-abcd");
}

TEST_F(ConfigAPITest, BrokenStoredSectionSurvivesThePutWithAWarning) {
  save(withSecrets());
  // Writes the row directly, because config::Save would store well-formed JSON. The next load then
  // can't read the section and lists it among UnreadSections.
  ASSERT_TRUE(storage::SaveConfigSection(storage::GetDB().get(), "custom", "{broken"));
  json shown = get()["data"];
  json r = put(shown);
  ASSERT_EQ(r["_status"], 200);
  EXPECT_NE(r["data"].value("warning", "").find("custom"), std::string::npos) << r.dump();
  // Read from the row itself: the point is that the unreadable text is still there and was not
  // replaced by defaults.
  EXPECT_EQ(storage::LoadConfigSection(storage::GetDB().get(), "custom").value_or(""), "{broken");
  // The other sections went through the usual path in the same PUT, so the model's mask was turned
  // back into its key.
  EXPECT_EQ(config::Get().Models[0].APIKey, "sk-1234567890");
}

TEST_F(ConfigAPITest, PasswordIsStoredHashedAndLogsIn) {
  config::Config stored = withSecrets();
  // The local copy keeps the hash that was saved, which the checks below compare with.
  save(stored);
  // The current password sent again keeps the stored hash.
  json auth = {{"enabled", true}, {"username", "admin"}, {"password", "pw-old"}, {"secret", ""}};
  // restorePassword verifies "pw-old" against the stored hash and puts that hash back. Hashing it
  // again would give a different string through the new salt, and every such save would count as a
  // password change.
  json r = put({{"server", {{"host", "127.0.0.1"}, {"port", 8215}, {"auth", auth}}}});
  ASSERT_EQ(r["_status"], 200);
  EXPECT_EQ(r["data"]["auth_changed"], true);  // enabled changed
  EXPECT_EQ(config::Get().Server.Auth.Password, stored.Server.Auth.Password);
  EXPECT_EQ(config::Get().Server.Auth.Secret, "the-secret");

  // The new password does not verify against the stored hash, so it is hashed and replaces it.
  auth["password"] = "pw-new";
  r = put({{"server", {{"auth", auth}}}});
  EXPECT_EQ(r["data"]["auth_changed"], true);
  std::string hash = config::Get().Server.Auth.Password;
  // $2b$ is the prefix of a bcrypt hash, so the password was not stored as typed.
  EXPECT_TRUE(hash.starts_with("$2b$")) << hash;
  // The login takes the plain password, which shows that the new hash is both stored and usable.
  json login = cfgCall(e_, "POST", "/api/vantrel/login",
                       json{{"username", "admin"}, {"password", "pw-new"}}.dump());
  EXPECT_EQ(login["_status"], 200) << login.dump();
  EXPECT_TRUE(api::ValidateToken(login["data"].value("token", "")));

  // A new secret changes auth and ends every token.
  std::string token = login["data"]["token"];
  // The mask keeps the password, so the secret is the one auth field that differs from what is
  // stored. auth_changed and the rejected token below can then come from nothing else.
  auth["password"] = "***";
  auth["secret"] = "another-secret";
  r = put({{"server", {{"auth", auth}}}});
  EXPECT_EQ(r["data"]["auth_changed"], true);
  EXPECT_EQ(config::Get().Server.Auth.Password, hash);
  EXPECT_FALSE(api::ValidateToken(token));
}

TEST_F(ConfigAPITest, ListsOfTheSettingsPages) {
  json tools = cfgCall(e_, "GET", "/api/vantrel/config/tools")["data"];
  // The checks below index into the list, so its length and order are part of what is fixed here.
  // Adding a tool group means updating this count, and perhaps the indexes.
  ASSERT_EQ(tools.size(), 20u);
  // An available group has no "reason" key at all, because an empty reason is omitted; the exact
  // comparison would fail on an empty string.
  EXPECT_EQ(tools[0], json({{"name", "file"}, {"available", true}}));
  EXPECT_EQ(tools[1], json({{"name", "git"}, {"available", true}}));
  EXPECT_EQ(tools[2], json({{"name", "excel"}, {"available", true}}));
  // A group whose program is missing says so (no uv on the test's PATH).
  EXPECT_EQ(tools[12],
            json({{"name", "uv"}, {"available", false}, {"reason", "uv 未安装或不在 PATH"}}));

  json vars = cfgCall(e_, "GET", "/api/vantrel/config/template-vars");
  // Matched against the raw reply text, since parsing into json would sort the keys and lose the
  // order name, description, example.
  std::string want =
      R"("data":[{"name":"os_type","description":"操作系统类型","example":"windows"},)"
      R"({"name":"os_arch","description":"系统架构","example":"amd64"},)"
      R"({"name":"workspace_dir","description":"工作目录路径","example":"/path/to/workspace"}])";
  EXPECT_NE(vars["_body"].get<std::string>().find(want), std::string::npos) << vars["_body"];

  json providers = cfgCall(e_, "GET", "/api/vantrel/providers")["data"];
  ASSERT_TRUE(providers.is_array());
  ASSERT_FALSE(providers.empty());
  EXPECT_TRUE(providers[0].contains("id") && providers[0].contains("name"));
}

TEST_F(ConfigAPITest, ProviderModelsTakeTheKeyOfTheModelWithThatBaseURL) {
  FakeOpenAIServer upstream;
  // Answers 401 unless the request carries the stored key, so a listing that succeeds proves which
  // key the handler used.
  upstream.SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    if (r.Header("authorization") != "Bearer sk-stored") {
      return FakeOpenAIServer::Error(401, "bad key");
    }
    return FakeOpenAIServer::JSONReply({{"data", {{{"id", "m1"}}, {{"id", "m2"}}}}});
  });
  config::Config cfg = config::DefaultConfig();
  // The first model has the right base URL but no key. The handler must pass over it and go on to
  // "default"; stopping at the first matching URL would send no key.
  cfg.Models = {{.Name = "nokey", .BaseURL = upstream.BaseURL()},
                {.Name = "default", .BaseURL = upstream.BaseURL(), .APIKey = "sk-stored"}};
  save(cfg);

  auto post = [&](const json& body) {
    return cfgCall(e_, "POST", "/api/vantrel/providers/models", body.dump());
  };
  json ok = post({{"provider", "openai"}, {"base_url", upstream.BaseURL()}, {"api_key", ""}});
  ASSERT_EQ(ok["_status"], 200) << ok.dump();
  EXPECT_EQ(ok["data"], json::parse(R"([{"id":"m1"},{"id":"m2"}])"));
  EXPECT_EQ(upstream.Requests().back().Path(), "/v1/models");

  // A key that was typed is used as it is, with no lookup. The upstream's 401 reaches the caller
  // as a 400 whose message carries the original status.
  json failed = post({{"provider", "openai"}, {"base_url", upstream.BaseURL()}, {"api_key", "x"}});
  EXPECT_EQ(failed["_status"], 400);
  EXPECT_NE(failed["message"].get<std::string>().find("401"), std::string::npos) << failed.dump();

  EXPECT_EQ(post({{"provider", ""}})["message"], "provider 不能为空");
  // Three ways to be refused before any upstream request: an empty provider, a body that isn't
  // JSON, and a provider of the wrong type, which requestText reports.
  json bad = cfgCall(e_, "POST", "/api/vantrel/providers/models", "{");
  EXPECT_EQ(bad["_status"], 400);
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("参数错误: ")) << bad.dump();
  EXPECT_TRUE(post({{"provider", 7}})["message"].get<std::string>().starts_with("参数错误: "));
}

// What a server's headers look like to the page and what comes back from it.
TEST_F(ConfigAPITest, MCPHeadersShowMaskedAndMasksComeBackAsTheStoredValues) {
  config::Config cfg = config::DefaultConfig();
  // A stdio server without headers stands beside the HTTP one, to show that the headers of one
  // entry do not leak into the other.
  config::MCPServer local{.Name = "local", .Command = "node", .TransportType = "stdio"};
  config::MCPServer remote{
      .Name = "remote",
      .URL = "http://127.0.0.1:9/mcp",
      .TransportType = "http",
      .Headers = {{"Authorization", "Bearer stored-secret-1"}, {"X-Empty", ""}}};
  cfg.Custom.MCPServers = {local, remote};
  save(cfg);
  const std::string before = ToJSON(ojson(config::Get().Custom));

  json got = get();
  ASSERT_EQ(got["_status"], 200);
  const json shown = got["data"]["custom"];
  // The value has 22 characters, so 18 stars and "et-1" remain. The empty value stays empty: it is
  // not a mask, and it comes back as the empty value it was.
  EXPECT_EQ(shown["mcp_servers"][1]["headers"],
            json({{"Authorization", "******************et-1"}, {"X-Empty", ""}}));
  EXPECT_FALSE(shown["mcp_servers"][0].contains("headers"));
  EXPECT_EQ(got["_body"].get<std::string>().find("stored-secret"), std::string::npos);

  const std::string mask = shown["mcp_servers"][1]["headers"]["Authorization"];
  // Has two places to fill, the server name and the header name. fmt::runtime is needed below
  // because this string isn't a compile-time constant.
  const std::string masked_stays =
      "MCP 服务「{}」的请求头 {} 是隐藏后的值，找不到已保存的原值，请重新填写";
  // A masked value needs both a stored server of the same name and a stored header of the same
  // name. Renaming the server breaks the first and renaming the header the second. The last two
  // cases hold no mask that fails, so they get past restoreMCPHeaders and are refused by
  // CheckHeaders.
  struct Case {
    const char* name;
    std::function<void(json& remote)> edit;
    int status;
    json stored_headers;  // of "remote" after the PUT, when it saved
    std::string message;
  } cases[] = {
      {"sent back as shown",
       [](json&) {},
       200,
       {{"Authorization", "Bearer stored-secret-1"}, {"X-Empty", ""}},
       ""},
      {"a new value and a new header",
       [](json& r) {
         // A plain value is stored as typed, while X-Empty is sent back untouched and must survive
         // beside the new header.
         r["headers"]["Authorization"] = "Bearer new-2";
         r["headers"]["X-Team"] = "7";
       },
       200,
       {{"Authorization", "Bearer new-2"}, {"X-Empty", ""}, {"X-Team", "7"}},
       ""},
      {"headers removed", [](json& r) { r.erase("headers"); }, 200, nullptr, ""},
      {"server renamed", [](json& r) { r["name"] = "renamed"; }, 400, nullptr,
       fmt::format(fmt::runtime(masked_stays), "renamed", "Authorization")},
      {"header renamed",
       [&](json& r) {
         r["headers"].erase("Authorization");
         // The value is the genuine mask of a stored header, but the lookup goes by header name,
         // and "remote" has nothing stored under this one.
         r["headers"]["Proxy-Authorization"] = mask;
       },
       400, nullptr, fmt::format(fmt::runtime(masked_stays), "remote", "Proxy-Authorization")},
      {"CR LF in a value",
       [](json& r) { r["headers"]["Authorization"] = "Bearer x\r\nX-Injected: 1"; }, 400, nullptr,
       "MCP 服务「remote」的请求头 Authorization 的值不能包含换行等控制字符"},
      {"space in a name", [](json& r) { r["headers"]["X Team"] = "7"; }, 400, nullptr,
       "MCP 服务「remote」的请求头名称 \"X Team\" 无效：只能包含字母、数字和 !#$%&'*+-.^_`|~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original servers, because an accepted PUT before it has replaced
    // them.
    save(cfg);
    json custom = shown;
    // Index 1 is "remote", in the order saved above; the edit works on this case's own copy of the
    // section.
    c.edit(custom["mcp_servers"][1]);
    json reply = put({{"custom", custom}});
    ASSERT_EQ(reply["_status"], c.status) << reply.dump();
    auto now = config::Get().Custom.MCPServers;
    ASSERT_EQ(now.size(), 2u);
    if (c.status != 200) {
      EXPECT_EQ(reply["message"], c.message);
      EXPECT_EQ(ToJSON(ojson(config::Get().Custom)), before);  // nothing saved
      continue;
    }
    // A null stored_headers in the table means the server must have no "headers" key at all, as
    // after the page removes them. Headers left out count as removed and aren't filled from the
    // stored server.
    EXPECT_EQ(ojson(now[1]).contains("headers"), !c.stored_headers.is_null());
    if (!c.stored_headers.is_null()) {
      EXPECT_EQ(json(now[1].Headers), c.stored_headers);
    }
    EXPECT_TRUE(now[0].Headers.empty());
  }
  // Sent back untouched, the section is stored byte for byte as it was.
  save(cfg);
  ASSERT_EQ(put({{"custom", shown}})["_status"], 200);
  EXPECT_EQ(ToJSON(ojson(config::Get().Custom)), before);
}

TEST_F(ConfigAPITest, MCPToolsRouteListsOneServersToolsWithTheStoredHeaders) {
  testing::FakeMCPHTTPServer server;
  config::Config cfg = config::DefaultConfig();
  cfg.Custom.MCPServers = {{.Name = "remote",
                            .URL = server.URL(),
                            .TransportType = "http",
                            .Headers = {{"Authorization", "Bearer stored-secret-1"}}}};
  save(cfg);
  // The entry as the settings page holds it, with the Authorization value masked. The route has to
  // look up the real value by server name before it connects.
  const json shown = get()["data"]["custom"]["mcp_servers"][0];
  json elsewhere = shown;
  elsewhere["name"] = "other";
  // The failing cases follow the handler's order: the body must be an object, its fields must have
  // the right types, the transport must be supported, masks must be restorable, and then the
  // connection is tried. Nothing is saved by this route, so the cases don't affect each other.
  struct Case {
    const char* name;
    std::string body;
    int status;
    json data;  // the tool names, when listed
    std::string message;
  } cases[] = {
      {"masked header taken from the stored server",
       shown.dump(),
       200,
       {"echo", "fail", "crash", "pid", "hang"},
       ""},
      {"masked header of no stored server", elsewhere.dump(), 400, nullptr,
       "MCP 服务「other」的请求头 Authorization 是隐藏后的值，找不到已保存的原值，请重新填写"},
      {"a program that isn't there",
       R"({"name":"gone","transport_type":"stdio","command":"/nonexistent/server"})", 400, nullptr,
       "连接 MCP 服务失败: failed to start MCP client for gone: fork/exec /nonexistent/server: No "
       "such file or directory"},
      {"unknown transport", R"({"name":"w","transport_type":"websocket"})", 400, nullptr,
       "参数错误: unsupported MCP transport type for w: websocket"},
      {"a field of the wrong type", R"({"name":1})", 400, nullptr,
       "参数错误: cannot unmarshal number into field name of type string"},
      {"not an object", "[]", 400, nullptr, "参数错误: json: cannot unmarshal array into request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = cfgCall(e_, "POST", "/api/vantrel/config/mcp/tools", c.body);
    ASSERT_EQ(reply["_status"], c.status) << reply.dump();
    if (c.status != 200) {
      EXPECT_EQ(reply["message"], c.message);
      continue;
    }
    json names = json::array();
    for (const auto& t : reply["data"]) names.push_back(t["name"]);
    EXPECT_EQ(names, c.data);
    EXPECT_EQ(reply["data"][0], json({{"name", "echo"}, {"description", "echoes its arguments"}}));
  }
  // Every request of the one listing carried the stored value; the session ended.
  auto seen = server.Requests();
  // Without this check the loop below would pass on an empty list and prove nothing about the
  // header.
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "",
              "Bearer stored-secret-1");
  }
  // One case of the table reached this server, so one DELETE is expected: the request by which an
  // MCP client ends its HTTP session.
  EXPECT_EQ(server.Deletes(), 1u);
}

// The after-effects as the rest of the system sees them: the registry holds
// the new agent, the runner cache is empty, every socket hears of it.
TEST_F(ConfigAPITest, AFreshInstallSavesItsExampleWithoutAWarning) {
  // The example seeded on first start, shown and saved back as the
  // settings page does: every agent it names builds.
  json shown = get();
  // No configuration is saved before the GET, unlike in the other tests, so the reply shows what a
  // new directory starts with.
  ASSERT_EQ(shown["_status"], 200);
  json r = put(shown["data"]);
  ASSERT_EQ(r["_status"], 200) << r.dump();
  // A custom agent that fails to build makes ReloadRegistry return an error, which the PUT reports
  // as a warning. Its absence means that the reload succeeded.
  EXPECT_FALSE(r["data"].contains("warning")) << r.dump();
}

TEST_F(ConfigAPITest, SavedConfigReachesRegistryRunnersAndSockets) {
  // Counts calls of the factory, which is how the test sees whether a runner was built or came
  // from the cache.
  int built = 0;
  turn::RunnerFactories f;
  f.Team = [&](const Context&) -> Result<turn::RunnerPtr> {
    ++built;
    // A Result holding a null runner still counts as success, and that is enough here, since the
    // test resolves runners without running them.
    return turn::RunnerPtr(nullptr);
  };
  turn::SetRunnerFactories(f);
  // The cache is process-wide and might hold a "team" runner from an earlier test, which would
  // keep the count at zero.
  turn::ProcessRunnerCache().Clear();
  ASSERT_TRUE(turn::resolveRunner(Context::Background(), "team", ""));
  // The same request again must be answered from the cache, so the count stays at one.
  ASSERT_TRUE(turn::resolveRunner(Context::Background(), "team", ""));
  EXPECT_EQ(built, 1);

  // A WebSocket needs a real connection, so a second engine is served on a local port. The PUTs
  // below still go through e_; BroadcastToAll reaches the socket all the same because both engines
  // share the process.
  auto engine = std::make_shared<engine::Engine>();
  RegisterRoutes(*engine);
  engine::Server server(engine);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.RegisterOnShutdown(CloseAllWebSockets);
  server.Serve();
  testing::WSClient ws(server.Port());
  // Reading the greeting first leaves the update message as the next one the test receives.
  EXPECT_EQ(ws.Recv()["type"], "connected");

  config::Config cfg = config::DefaultConfig();
  cfg.Models = {{.Name = "default",
                 .Provider = "openai",
                 .BaseURL = "http://127.0.0.1:9/v1",
                 .APIKey = "sk-x",
                 .Model = "m"}};
  save(cfg);
  // "helper" is a new agent. "coder" has the name of a built-in one and an empty model, which the
  // list checks below rely on.
  json custom = {
      {"agents",
       {{{"name", "helper"},
         {"desc", "helps"},
         {"model", "default"},
         {"tools", {"file", "todo"}},
         {"template", "crm"}},
        {{"name", "coder"}, {"desc", "own coder"}, {"model", ""}, {"tools", {"file"}}}}}};
  json r = put({{"custom", custom}});
  ASSERT_EQ(r["_status"], 200) << r.dump();
  EXPECT_FALSE(r["data"].contains("warning")) << r.dump();
  // applySavedConfig broadcasts before the handler replies, so the message has been sent by the
  // time put() returns.
  EXPECT_EQ(ws.Recv(), json({{"type", "agents_updated"}}));
  // The save emptied the cache, so the request that was cached before calls the factory again.
  ASSERT_TRUE(turn::resolveRunner(Context::Background(), "team", ""));
  EXPECT_EQ(built, 2);  // the next turn got a new runner

  json list = cfgCall(e_, "GET", "/api/vantrel/agents")["data"];
  // helper stays null if the list has no such agent, which makes the comparison below fail. The
  // coders are collected in an array because the name may appear more than once.
  json helper, coders = json::array();
  for (const auto& a : list) {
    if (a["name"] == "helper") helper = a;
    if (a["name"] == "coder") coders.push_back(a);
  }
  EXPECT_EQ(helper, json({{"name", "helper"},
                          {"description", "helps"},
                          {"template", "crm"},
                          {"model", "default"},
                          {"tools", {"file", "todo"}}}));
  // The custom "coder" lends its tools to both entries of that name, and its
  // empty model removes the built-in's "default".
  ASSERT_FALSE(coders.empty());
  for (const auto& c : coders) {
    EXPECT_FALSE(c.contains("model")) << c.dump();
    EXPECT_EQ(c["tools"], json({"file"}));
  }

  // Without the custom entry the built-in coder shows the default model.
  r = put({{"custom", {{"agents", json::array()}}}});
  // Takes the message this save sent off the socket, so the last Recv() below can't be satisfied
  // by it.
  ws.Recv();
  json after = cfgCall(e_, "GET", "/api/vantrel/agents")["data"];
  for (const auto& a : after) {
    if (a["name"] == "coder") {
      EXPECT_EQ(a["model"], "default") << a.dump();
    }
  }

  // A custom agent that cannot be built: saved, reported, the rest reloaded.
  custom["agents"][0]["tools"] = {"nosuch"};
  r = put({{"custom", custom}});
  // The configuration is already saved when the registry reports its error, so the reply is a
  // success with a warning and the failing agent stays in the stored configuration.
  ASSERT_EQ(r["_status"], 200);
  EXPECT_TRUE(
      r["data"].value("warning", "").starts_with("配置已保存，但部分自定义智能体初始化失败: "))
      << r.dump();
  EXPECT_NE(r["data"]["warning"].get<std::string>().find("nosuch"), std::string::npos);
  // The error of the reload is returned at the end of applySavedConfig and doesn't cut it short,
  // so the sockets still hear of the change.
  EXPECT_EQ(ws.Recv()["type"], "agents_updated");
  EXPECT_EQ(config::Get().Custom.Agents[0].Tools[0], "nosuch");

  // The installed factory refers to the local counter. It has to go before the test returns, or a
  // later use would reach a variable that no longer exists.
  turn::SetRunnerFactories({});
  turn::ProcessRunnerCache().Clear();
  ASSERT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s));
}

TEST_F(ConfigAPITest, ScheduleRoutes) {
  namespace sched = tools::scheduler;
  // The scheduler is process-wide, and an earlier test may have started it. The 503 replies can be
  // checked just while there is none, so the block is skipped otherwise.
  if (sched::Global() == nullptr) {
    for (std::string path : {"/api/vantrel/schedules", "/api/vantrel/schedules/x/history"}) {
      json r = cfgCall(e_, "GET", path);
      EXPECT_EQ(r["_status"], 503) << path;
      EXPECT_EQ(r["message"], "scheduler not initialized");
    }
  }
  auto s = sched::InitGlobal(app_.Path() + "/scheduler");
  ASSERT_TRUE(s) << s.error().Message();
  // The process-wide scheduler may hold tasks of an earlier test's database.
  auto leftover = (*s)->GetTasks("");
  ASSERT_TRUE(leftover);
  // With old tasks gone, the totals below are exact and the new task is the first in the list.
  for (const auto& t : *leftover) (*s)->ScheduleDelete({}, {t.ID});

  json empty = cfgCall(e_, "GET", "/api/vantrel/schedules");
  // Compared as text to make sure that an empty list is sent as [] and not as null.
  EXPECT_EQ(empty["data"].dump(), R"({"tasks":[],"total":0})");

  // Both times given, neither given, a task of the wrong type, and a body that isn't an object.
  // The first two get messages of their own; the last two share one.
  struct Bad {
    json body;
    const char* message;
  } bad[] = {
      {{{"task", "t"}, {"cron_expr", "0 9 * * *"}, {"execute_at", "2099-01-01T00:00:00Z"}},
       "cron_expr and execute_at are mutually exclusive"},
      {{{"task", "t"}}, "must provide cron_expr (recurring) or execute_at (one-time)"},
      {{{"task", 1}}, "Invalid request body"},
      {json::array(), "Invalid request body"},
  };
  for (const auto& b : bad) {
    json r = cfgCall(e_, "POST", "/api/vantrel/schedules", b.body.dump());
    EXPECT_EQ(r["_status"], 400) << b.body;
    EXPECT_EQ(r["message"], b.message) << b.body;
  }
  json added = cfgCall(e_, "POST", "/api/vantrel/schedules",
                       json{{"task", "report"}, {"cron_expr", "0 9 * * *"}}.dump());
  ASSERT_EQ(added["_status"], 200) << added.dump();
  std::string id = added["data"]["task"]["id"];
  EXPECT_FALSE(added["data"]["message"].get<std::string>().empty());
  json listed = cfgCall(e_, "GET", "/api/vantrel/schedules?status=pending")["data"];
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["tasks"][0]["id"], id);
  // The new task is pending, so a filter on another status must leave it out and still return an
  // array.
  EXPECT_EQ(cfgCall(e_, "GET", "/api/vantrel/schedules?status=running")["data"]["tasks"],
            json::array());

  // A known task that has not run and an unknown task are told apart by their messages.
  EXPECT_EQ(cfgCall(e_, "GET", "/api/vantrel/schedules/" + id + "/result")["message"],
            "task " + id + " has no result yet");
  EXPECT_EQ(cfgCall(e_, "GET", "/api/vantrel/schedules/nope/result")["message"],
            "task not found: nope");
  json history = cfgCall(e_, "GET", "/api/vantrel/schedules/" + id + "/history")["data"];
  EXPECT_EQ(history, json({{"task_id", id}, {"history", json::array()}, {"total", 0}}));
  // %2E%2E reaches the handler decoded, as the task id "..". The history list answers with no
  // entries, while the request for a file under that id is a 404.
  EXPECT_EQ(cfgCall(e_, "GET", "/api/vantrel/schedules/%2E%2E/history")["data"],
            json({{"task_id", ".."}, {"history", json::array()}, {"total", 0}}));
  json dots = cfgCall(e_, "GET", "/api/vantrel/schedules/%2E%2E/history/a.md");
  EXPECT_EQ(dots["_status"], 404);
  EXPECT_EQ(dots["message"], "task not found: ..");
  // The task exists this time, so the 404 comes from the file's extension; the message is what
  // separates it from an unknown task.
  json txt = cfgCall(e_, "GET", "/api/vantrel/schedules/" + id + "/history/a.txt");
  EXPECT_EQ(txt["_status"], 404);
  EXPECT_EQ(txt["message"], "invalid file type");

  // Only a pending task can be cancelled.
  {
    // Sets the status in the saved list, since a real run would depend on timing. Index 0 is the
    // new task because the leftovers were deleted above.
    auto list = (*s)->LoadTasks();
    ASSERT_TRUE(list);
    list->Tasks[0].Status = sched::kStatusRunning;
    ASSERT_TRUE((*s)->SaveTasks(*list));
  }
  json running = cfgCall(e_, "POST", "/api/vantrel/schedules/" + id + "/cancel");
  EXPECT_EQ(running["_status"], 400);
  EXPECT_EQ(running["message"], "task status is running, only pending tasks can be cancelled");
  {
    // Back to pending, so that the same cancel request now succeeds; the difference in the replies
    // then comes from the status alone.
    auto list = (*s)->LoadTasks();
    list->Tasks[0].Status = sched::kStatusPending;
    ASSERT_TRUE((*s)->SaveTasks(*list));
  }
  json cancelled = cfgCall(e_, "POST", "/api/vantrel/schedules/" + id + "/cancel");
  EXPECT_EQ(cancelled["_status"], 200) << cancelled.dump();
  EXPECT_EQ(cancelled["data"], json({{"message", "task cancelled"}}));
  (*s)->ScheduleDelete({}, {id});
}

// ---- the OpenAI-compatible relay, over real sockets ----

class RelayTest : public ConfigAPITest {
 protected:
  // The base sets up the stored configuration first, as the relay reads it. The server has an
  // engine of its own with just the relay's routes, and port 0 lets the system pick a free port,
  // which base_ then carries.
  void SetUp() override {
    ConfigAPITest::SetUp();
    auto engine = std::make_shared<engine::Engine>();
    RegisterOpenAIRoutes(*engine);
    server_ = std::make_unique<engine::Server>(engine);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Serve();
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/v1";
  }
  // The server stops before the base closes the directory, since a request still running may read
  // the configuration. server_ can be null when SetUp ended early.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    server_.reset();
    ConfigAPITest::TearDown();
  }
  // Replaces the whole configuration, so a test can call it again midway. An empty key list is
  // meaningful, so a test that wants one passes {} explicitly.
  void configure(const std::vector<config::ModelConfig>& models,
                 std::vector<std::string> keys = {"relay-key"}) {
    config::Config cfg = config::DefaultConfig();
    cfg.Models = models;
    cfg.OpenAIAPI.APIKeys = keys;
    save(cfg);
  }
  // A failed connection is recorded as a test failure and returns a default reply, so the caller's
  // checks run without touching a missing value. An empty auth sends no Authorization header at
  // all.
  platform::http::Reply send(const std::string& method, const std::string& path,
                             const std::string& auth, const std::string& body = "") {
    platform::http::Request r;
    r.method = method;
    r.url = base_ + path;
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    r.body = body;
    auto reply = client_.Do(Context::Background(), std::move(r));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : platform::http::Reply{};
  }
  static json errorBody(const std::string& type, const std::string& message) {
    return {{"error", {{"message", message}, {"type", type}}}};
  }

  std::unique_ptr<engine::Server> server_;
  std::string base_;
  platform::http::Client client_;
};

TEST_F(RelayTest, KeysGuardEveryRoute) {
  // With no keys configured the relay is closed, not open: even a well-formed bearer key gets a
  // 401, with a message that says what to configure.
  configure({testing::DefaultModelConfig("http://127.0.0.1:9/v1")}, {});
  for (auto [method, path] : {std::pair{"GET", "/models"}, {"POST", "/chat/completions"}}) {
    auto r = send(method, path, "Bearer relay-key");
    EXPECT_EQ(r.status_code, 401);
    EXPECT_EQ(
        json::parse(r.body),
        errorBody("invalid_api_key",
                  "API key not configured, please set [[openai_api]].api_keys in config.toml"));
  }
  configure({testing::DefaultModelConfig("http://127.0.0.1:9/v1"),
             {.Name = "keyless", .BaseURL = "http://x"}},
            {"first-key", "relay-key"});
  // The scheme must be exactly "Bearer" followed by a configured key, so the lower-case scheme,
  // the missing key and the bare key are refused along with the wrong one.
  for (std::string auth : {"bearer relay-key", "Bearer wrong", "", "Bearer ", "relay-key"}) {
    auto r = send("GET", "/models", auth);
    EXPECT_EQ(r.status_code, 401) << auth;
    EXPECT_EQ(json::parse(r.body), errorBody("invalid_api_key", "invalid API key")) << auth;
  }
  // The accepted key is the second of the two configured, so the check can't be stopping at the
  // first.
  auto r = send("GET", "/models", "Bearer relay-key");
  ASSERT_EQ(r.status_code, 200);
  json list = json::parse(r.body);
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][1]["id"], "keyless");
  // The models share one creation time; the test compares the two entries and doesn't fix the
  // value.
  EXPECT_EQ(list["data"][0]["created"], list["data"][1]["created"]);
  EXPECT_EQ(list["data"][0]["owned_by"], "vantrel");
  EXPECT_EQ(list["data"][0]["object"], "model");
}

TEST_F(RelayTest, ForwardsToTheModelsServiceAndRelaysStatusBodyAndAllowedHeaders) {
  FakeOpenAIServer upstream;
  // Answers with an error on purpose and echoes the model name it received. One reply thus shows
  // that status and body are passed on as they are and what the relay put into the request.
  upstream.SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    FakeReply reply = FakeOpenAIServer::JSONReply(
        {{"error", {{"message", "slow down"}, {"seen_model", r.JSON().value("model", "")}}}}, 429);
    reply.headers = {{"x-ratelimit-remaining-requests", "0"},
                     {"Set-Cookie", "a=b"},
                     {"X-Request-Id", "req-1"},
                     {"X-Other", "no"}};
    return reply;
  });
  // The trailing slash tests how base URL and path are joined: the target checked below must not
  // contain a double slash.
  config::ModelConfig m = testing::DefaultModelConfig(upstream.BaseURL() + "/");
  // Several headers fit in one string, separated by commas. The Authorization given here takes the
  // place of the one made from the model's key.
  m.ExtraHeaders = "Authorization: Bearer from-extra, X-Team: t1";
  configure({m,
             {.Name = "copilot", .Provider = "copilot", .Model = "gpt-4o"},
             {.Name = "gone", .Provider = "openai", .BaseURL = "http://127.0.0.1:1/v1"}});

  std::string body = R"({"model":"default","messages":[{"role":"user","content":"hi"}],"n":1})";
  auto r = send("POST", "/chat/completions", "Bearer relay-key", body);
  EXPECT_EQ(r.status_code, 429);
  // The client asked for "default", the configured name; the service must see that model's own id.
  EXPECT_EQ(json::parse(r.body)["error"]["seen_model"], "gpt-test");
  EXPECT_EQ(r.headers.Get("X-Ratelimit-Remaining-Requests"), "0");
  EXPECT_EQ(r.headers.Get("X-Request-Id"), "req-1");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_FALSE(r.headers.Has("X-Other"));

  // Asserted before the first request is indexed, and it shows that the 429 was not retried.
  ASSERT_EQ(upstream.RequestCount(), 1u);
  auto requests = upstream.Requests();
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");  // one slash after "/v1/"
  EXPECT_EQ(sent.Header("authorization"), "Bearer from-extra");
  EXPECT_EQ(sent.Header("x-team"), "t1");
  EXPECT_EQ(sent.JSON()["messages"][0]["content"], "hi");
  EXPECT_EQ(sent.JSON()["n"], 1);

  // The first four are answered by the relay itself. "gone" points to port 1, where no service is
  // expected to listen, so it gets the general 502 text and no connection details.
  struct Case {
    std::string body;
    int status;
    json error;
  } cases[] = {
      {"{", 400, errorBody("invalid_request_error", "invalid JSON")},
      {R"({"model":5})", 400, errorBody("invalid_request_error", "invalid JSON")},
      {R"({"messages":[]})", 400, errorBody("invalid_request_error", "model is required")},
      {R"({"model":"no\"pe"})", 404, errorBody("model_not_found", R"(model "no\"pe" not found)")},
      {R"({"model":"gone"})", 502, errorBody("upstream_error", "upstream request failed")},
  };
  for (const auto& c : cases) {
    auto reply = send("POST", "/chat/completions", "Bearer relay-key", c.body);
    EXPECT_EQ(reply.status_code, c.status) << c.body;
    // Parsing without exceptions turns a malformed reply into a discarded value, which fails the
    // comparison and lets the remaining cases run.
    EXPECT_EQ(json::parse(reply.body, nullptr, false), c.error) << c.body;
  }
  // Still the one request from before the table: none of these cases reached the upstream.
  EXPECT_EQ(upstream.RequestCount(), 1u);
}

// A Copilot model without a base URL goes to the Copilot API through the
// Copilot client: its token and headers, never the model's key or extras.
TEST_F(RelayTest, CopilotModelsGoThroughTheCopilotClient) {
  FakeOpenAIServer upstream;
  upstream.SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    return FakeOpenAIServer::JSONReply({{"seen_model", r.JSON().value("model", "")}}, 200);
  });
  // Both Copilot addresses are process-wide and point at the fake server from here until they are
  // reset below.
  providers::endpoints::SetCopilotEndpointsForTest(upstream.BaseURL(), upstream.BaseURL());
  stdfs::create_directories(app_.Path() + "/device");
  // The expiry is one hour ahead, so the stored Copilot token is still valid and can be used
  // without asking for a new one.
  ojson token = {{"github_token", "gho_unused"},
                 {"copilot_token", "cop-token-1"},
                 {"expires_at", Time::Now().Unix() + 3600}};
  ASSERT_TRUE(fs::AtomicWriteFile(app_.Path() + "/device/copilot_token.json", token.dump(), 0600));
  // No base URL is set, which sends this model to the Copilot client. The key and the extra header
  // are there to show that they are not forwarded.
  configure({{.Name = "copilot",
              .Provider = "copilot",
              .APIKey = "sk-model-key",
              .Model = "gpt-4o",
              .ExtraHeaders = "X-Team: t1"}});

  auto r = send("POST", "/chat/completions", "Bearer relay-key",
                R"({"model":"copilot","messages":[{"role":"user","content":"hi"}]})");
  // Reset before the checks on the reply, so that a failing one can't leave later tests pointing
  // at a server that is gone.
  providers::endpoints::SetCopilotEndpointsForTest("", "");
  EXPECT_EQ(r.status_code, 200) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false)["seen_model"], "gpt-4o");
  ASSERT_EQ(upstream.RequestCount(), 1u);
  const auto sent = upstream.Requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.Header("authorization"), "Bearer cop-token-1");
  EXPECT_EQ(sent.Header("x-team"), "");
}

// Output lines of a child process, taken one at a time as they come.
class LineQueue {
 public:
  // Output arrives in chunks that may end anywhere. Feeding "ab\ncd" queues "ab" and keeps "cd"
  // until its newline comes; one chunk may also complete several lines.
  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu_);
    partial_.append(bytes);
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  // The next line, or "" after the deadline.
  std::string Next(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting and after each wake-up, so a line queued earlier is
    // returned at once and a wake-up without a line goes back to waiting.
    if (!cv_.wait_for(lock, limit, [&] { return !lines_.empty(); })) return "";
    std::string line = lines_.front();
    lines_.erase(lines_.begin());
    return line;
  }

 private:
  // Guards partial_ and lines_, since output is fed in by the process reader while the test waits
  // in Next().
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The official client, run unchanged by the machine's Node.js: the list, a
// plain completion, and a streamed one whose every delta must reach the client
// before the service sends the next.
TEST_F(RelayTest, OfficialOpenAIClient) {
  // The environment variable covers runs where the path compiled into __FILE__ doesn't lead to the
  // sources; otherwise this file's own directory is used.
  stdfs::path src = std::getenv("VANTREL_TEST_SOURCE_DIR") ? std::getenv("VANTREL_TEST_SOURCE_DIR")
                                                           : stdfs::path(__FILE__).parent_path();
  stdfs::path npm = src / ".." / ".." / "testing" / "npm";
  ASSERT_TRUE(stdfs::exists(npm / "node_modules" / "openai"))
      << "run: npm ci --prefix src/testing/npm";

  FakeOpenAIServer upstream;
  // The test puts the streamed events into this channel by hand, so it decides when the service
  // sends each one.
  auto live = std::make_shared<Channel<std::string>>(4);
  // The upstream handler doesn't run on the test's thread, so the recorded bodies need a lock both
  // there and in the final check.
  std::mutex seen_mu;
  std::vector<json> bodies;
  upstream.SetHandler([&](const testing::FakeRequest& r) -> std::optional<FakeReply> {
    json body = r.JSON();
    {
      std::lock_guard lock(seen_mu);
      bodies.push_back(body);
    }
    if (!body.value("stream", false)) {
      return FakeOpenAIServer::JSONReply(testing::fake_openai::Completion("plain answer"));
    }
    return FakeOpenAIServer::LiveStream(live);
  });
  configure({testing::DefaultModelConfig(upstream.BaseURL()), {.Name = "second"}});

  LineQueue out;
  std::string err;
  platform::process::Options opts;
  // The script is given the npm directory, the relay's address and the key as arguments, so it
  // needs no settings of its own.
  opts.argv = {"node", (src / "testdata" / "openai_client.cjs").string(), npm.string(), base_,
               "relay-key"};
  opts.stdout_sink = [&](std::string_view b) { out.Feed(b); };
  opts.stderr_sink = [&](std::string_view b) { err.append(b); };
  auto proc = platform::process::Process::Start(std::move(opts));
  ASSERT_TRUE(proc) << proc.error().Message();

  // The script prints one JSON line per step. "second" has nothing but a name and is still listed.
  EXPECT_EQ(json::parse(out.Next()), json({{"step", "models"}, {"ids", {"default", "second"}}}));
  EXPECT_EQ(json::parse(out.Next()), json({{"step", "plain"}, {"content", "plain answer"}}));
  const std::vector<std::string> pieces = {"Hel", "lo", " there"};
  for (const auto& p : pieces) {
    // The next piece is sent after the client has printed the current one. A relay that collected
    // the stream before passing it on would print nothing, and Next() would return an empty line
    // at its deadline.
    ASSERT_TRUE(live->Send(testing::fake_openai::Event(testing::fake_openai::ContentChunk(p))));
    std::string line = out.Next();
    ASSERT_FALSE(line.empty()) << "no delta for " << p << "; stderr: " << err;
    EXPECT_EQ(json::parse(line), json({{"step", "delta"}, {"content", p}}));
  }
  // [DONE] is the event that ends an OpenAI stream; closing the channel then lets the upstream
  // finish its reply.
  live->Send("data: [DONE]\n\n");
  live->Close();
  EXPECT_EQ(json::parse(out.Next()), json({{"step", "done"}}));
  auto status = (*proc)->WaitFor(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << err;

  std::lock_guard lock(seen_mu);
  // Two requests, the plain completion and the streamed one: the relay answered the model list
  // itself.
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_EQ(b["model"], "gpt-test");  // the service's own id
}

}  // namespace
}  // namespace vantrel::server::handler
