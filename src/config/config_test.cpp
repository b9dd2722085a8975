/*
 * Tests the configuration's JSON forms, its storage and the lookups on its records. The
 * ConfigJSONTest and ConfigRecordTest cases work on records in memory, while the ConfigTest cases
 * run against a real database in a temporary application directory. Those plant raw rows or alter
 * the table behind the module's back, then compare what Get returns with what the rows still hold.
 * Secrets are random, so whole-record comparisons against a newly built record mask them first.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "log/log.h"
#include "storage/config_rows.h"
#include "storage/db.h"
#include "testing/app_dir.h"

namespace vantrel::config {
namespace {

namespace stdfs = std::filesystem;

// Without the environment variable the path comes from __FILE__, which works only where the source
// tree is still at the path used for compiling.
std::string testdata(const std::string& name) {
  const char* dir = std::getenv("VANTREL_TEST_SOURCE_DIR");
  stdfs::path base = dir ? stdfs::path(dir) : stdfs::path(__FILE__).parent_path();
  return (base / "testdata" / name).string();
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with a golden file; VANTREL_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const ojson& value) {
  std::string got = ToJSONIndent(value, 2) + "\n";
  // The temporary stream is closed at the end of this statement, so the check below already reads
  // the new text, and an updating run passes if the file could be written.
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) std::ofstream(testdata(name)) << got;
  EXPECT_EQ(got, readFile(testdata(name))) << name;
}

// True for an empty string as well, so the length has to be checked separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each case gets its own application directory. With load_config off the database stays closed
// until the case calls Init or InitDB, which the case without a database relies on.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("config", {.log_to_file = true, .load_config = false}));
    dir_ = app_.Path();
  }
  void TearDown() override {
    // A registered step may capture locals of the finished case by reference, so it has to go
    // before another Init could call it.
    RegisterFrameworkLanguageStep(nullptr);
    app_.Close();
  }
  // Looked up on every call because cases close and reopen the database; a pointer kept across
  // that would be stale. Null while none is open.
  storage::DB* db() { return storage::GetDB().get(); }
  std::string row(const std::string& section) {
    // The marker also stands for a failed read, so a comparison with real row text fails in both
    // situations.
    return storage::LoadConfigSection(db(), section).value_or("<missing>");
  }
  // Bypasses the encoder, which lets a case store text that does not parse. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void setRow(const std::string& section, const std::string& data) {
    ASSERT_TRUE(storage::SaveConfigSection(db(), section, data));
  }
  // The JSON form without the parts that differ per run.
  static ojson stable(Config c) {
    // The record is taken by value, so masking does not touch the caller's secret.
    c.Server.Auth.Secret = "SECRET";
    return ojson(c);
  }

  testing::TempAppDir app_;
  std::string dir_;
};

TEST(ConfigJSONTest, GoldenForms) {
  // The example contains a path under the application directory; a fixed directory makes it
  // "/app/skills/evolved" in every run, as the golden file needs.
  setenv("VANTREL_APP_DIR", "/app", 1);
  ResetAppDirForTest();
  Config example = ExampleConfig();
  example.Server.Auth.Secret = "SECRET";
  expectGolden("example_config.json", ojson(example));
  unsetenv("VANTREL_APP_DIR");
  ResetAppDirForTest();

  // Zero record: absent lists are null, omit-empty keys are left out
  // (templates too), all other keys written.
  expectGolden("zero_config.json", ojson(Config{}));

  // Every omit-empty key filled: shows each key in its place.
  Config full;
  // Positional values follow the declaration order of the fields, so a field inserted in the
  // middle of a struct shifts all values after it.
  full.Models = {{"m", "openai", "https://x/v1", "k", "gpt", 1024, 0.7, 60, "X-A: 1", true, "old"}};
  full.Search = {"sk", "https://s", 5, true, 9, true};
  full.OpenAIAPI.APIKeys = List<std::string>::Empty();
  full.Agents = {true, false, true, {true, "h", "u", "p"}, "c", "r", "a", "v", "g"};
  // The empty braces for Tools pick List's default constructor, so the list is absent and written
  // as null, unlike the Empty() lists around it.
  full.Custom.Moderator = {"mod", "d", "sp", "default", {}, "tpl"};
  full.Custom.Agents = List<CustomAgent>::Empty();
  full.Custom.MCPServers = {{"s",
                             "d",
                             true,
                             30,
                             "https://m/mcp",
                             "",
                             {},
                             {},
                             "http",
                             {{"Authorization", "Bearer t"}, {"X-Team", "7"}}}};
  full.Templates = {{"n", "notion", "db", "at", "tid", "ft"}};
  expectGolden("full_config.json", ojson(full));
}

TEST(ConfigJSONTest, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  Config c;
  // One input shows three rules: the unknown key is ignored, the null log_level is accepted, and
  // the missing port keeps its 0.
  ASSERT_TRUE(DecodeSection(
      "server", R"({"host":"h","unknown":1,"auth":{"secret":"s"},"log_level":null})", c));
  EXPECT_EQ(c.Server.Host, "h");
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_EQ(c.Server.Auth.Secret, "s");

  // [] stays [] and null stays null through a round trip.
  ASSERT_TRUE(DecodeSection("openai_api", R"({"api_keys":[]})", c));
  EXPECT_EQ(*EncodeSection("openai_api", c), R"({"api_keys":[]})");
  // Neither a null nor a missing key touches the list, so the [] decoded above is still there
  // after both calls.
  ASSERT_TRUE(DecodeSection("openai_api", R"({"api_keys":null})", c));
  ASSERT_TRUE(DecodeSection("openai_api", R"({})", c));
  EXPECT_EQ(*EncodeSection("openai_api", c), R"({"api_keys":[]})");  // missing key: unchanged
  Config fresh;
  EXPECT_EQ(*EncodeSection("openai_api", fresh), R"({"api_keys":null})");

  // A server stored without headers is written back as it was, and headers
  // go through as a name -> value object.
  for (
      const char* custom : {
          R"({"moderator":{"name":"","desc":"","system_prompt":"","model":"","tools":null},"agents":null,"mcp_servers":[{"name":"s","desc":"","enabled":true,"timeout":0,"url":"","command":"node","env_vars":null,"args":["a"],"transport_type":"stdio"}]})",
          R"({"moderator":{"name":"","desc":"","system_prompt":"","model":"","tools":null},"agents":null,"mcp_servers":[{"name":"s","desc":"","enabled":false,"timeout":5,"url":"http://h/mcp","command":"","env_vars":null,"args":null,"transport_type":"http","headers":{"Authorization":"Bearer 令牌","X-A":""}}]})",
      }) {
    // A new record per text, since keys missing from the second would otherwise keep values of the
    // first. Comparing whole strings also pins the key order.
    Config m;
    ASSERT_TRUE(DecodeSection("custom", custom, m)) << custom;
    EXPECT_EQ(*EncodeSection("custom", m), custom);
  }

  // A QQ section written before the allow list existed loads with an empty one.
  ASSERT_TRUE(DecodeSection("channels", R"({"qq":{"enabled":true,"app_id":"a"}})", c));
  EXPECT_TRUE(c.Channels.QQ.Enabled);
  EXPECT_EQ(c.Channels.QQ.AppID, "a");
  EXPECT_EQ(c.Channels.QQ.AllowFrom, "");
  ASSERT_TRUE(DecodeSection("channels", R"({"qq":{"allow_from":"u1,u2"}})", c));
  EXPECT_EQ(c.Channels.QQ.AllowFrom, "u1,u2");

  // Each row spoils one thing, such as a string or a fraction where a whole number belongs, an
  // object where a list belongs, or text that is not JSON.
  struct Bad {
    const char* section;
    const char* data;
  } bad[] = {
      {"server", R"({"port":"8215"})"},
      {"server", R"({"port":1.5})"},
      {"server", R"({"auth":[]})"},
      {"models", R"({"name":"x"})"},
      {"models", R"([{"name":1}])"},
      {"memory", R"({"enabled":"yes"})"},
      {"custom", R"({"agents":[{"tools":"command"}]})"},
      {"custom", R"({"mcp_servers":[{"headers":["Authorization: x"]}]})"},
      {"custom", R"({"mcp_servers":[{"headers":{"X-A":1}}]})"},
      {"templates", "{broken"},
  };
  for (const auto& b : bad) {
    Config before;
    // A marker that a half-applied section would disturb; it matters most for the "server" rows,
    // which decode into the same struct.
    before.Server.Host = "kept";
    Status s = DecodeSection(b.section, b.data, before);
    EXPECT_FALSE(s) << b.section << " " << b.data;
    EXPECT_EQ(before.Server.Host, "kept");  // a failed section leaves the record alone
  }
}

TEST(ConfigJSONTest, ReplaceSectionsTakesNamedSectionsWholeAndKeepsTheRest) {
  Config c;
  c.Server.Host = "stored";
  c.Server.Port = 8215;
  c.Channels.QQ.AppID = "qq";
  c.Models = {{.Name = "default", .APIKey = "k"}};
  // "server" is taken whole (port back to 0), channels and models are kept,
  // a null section counts as left out.
  ASSERT_TRUE(ReplaceSections(json::parse(R"({"server":{"host":"sent"},"models":null})"), c));
  EXPECT_EQ(c.Server.Host, "sent");
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_EQ(c.Channels.QQ.AppID, "qq");
  ASSERT_EQ(c.Models.size(), 1u);

  // A bad section anywhere changes nothing, the good ones before it included.
  for (const char* bad : {R"({"memory":{"l3_dir":"x"},"server":{"port":"x"}})", "[]", "1"}) {
    // In the first text the memory section is good and only the port is bad, so comparing whole
    // records shows that l3_dir was not applied. The other two are valid JSON but not objects.
    Config before = c;
    EXPECT_FALSE(ReplaceSections(json::parse(bad), c)) << bad;
    EXPECT_EQ(ToJSON(ojson(c)), ToJSON(ojson(before))) << bad;
  }
}

TEST_F(ConfigTest, InitSeedsTheExampleOnceAndCallsTheLanguageStep) {
  int language_calls = 0;
  RegisterFrameworkLanguageStep([&] { ++language_calls; });
  ASSERT_TRUE(Init());
  ASSERT_NE(db(), nullptr);
  EXPECT_EQ(language_calls, 1);
  auto rows = storage::LoadConfig(db());
  ASSERT_TRUE(rows);
  // One row per entry of kSections; adding a section changes this number and the one in the
  // failed-read case.
  EXPECT_EQ(rows->size(), 10u);

  Config got = Get();
  EXPECT_TRUE(got.UnreadSections.empty());
  // 32 random bytes, two hex characters each.
  EXPECT_EQ(got.Server.Auth.Secret.size(), 64u);
  EXPECT_TRUE(isLowerHex(got.Server.Auth.Secret));
  EXPECT_EQ(got.Server.Host, "127.0.0.1");
  EXPECT_TRUE(got.OpenAIAPI.APIKeys.empty());
  // The seeded secret and that of the new ExampleConfig differ, so both sides are masked.
  EXPECT_EQ(ToJSON(stable(got)), ToJSON(stable(ExampleConfig())));
  EXPECT_EQ(got.Memory.L3Dir, dir_ + "/skills/evolved");

  // A second Init in this process, and one in a later process over the same
  // database, write nothing.
  std::string server = row("server");
  ASSERT_TRUE(Init());
  // Closing the database and clearing the flag imitates a new process, which is why the step count
  // goes up to 2 below.
  db()->Close();
  ResetInitForTest();
  ASSERT_TRUE(Init());
  // The row contains a random secret, so seeding again would change its text.
  EXPECT_EQ(row("server"), server);
  EXPECT_EQ(language_calls, 2);
  // A stopped backend closed the database: the next life's Init opens it
  // again, without the once-per-process language step.
  db()->Close();
  // The flag is not reset this time, so Init opens the database but skips the step, and the count
  // stays at 2.
  ASSERT_TRUE(Init());
  ASSERT_NE(storage::GetDB(), nullptr);
  EXPECT_EQ(row("server"), server);
  EXPECT_EQ(language_calls, 2);
}

TEST_F(ConfigTest, InitNeverWritesOverExistingRows) {
  ASSERT_TRUE(storage::InitDB(dir_));
  setRow("server", R"({"host":"10.0.0.1","port":1})");
  // Closed so that Init has to open the database itself and meets the row the way a later process
  // would.
  db()->Close();
  ASSERT_TRUE(Init());
  auto rows = storage::LoadConfig(db());
  ASSERT_TRUE(rows);
  // One stored section is enough to keep Init from adding the other nine.
  EXPECT_EQ(rows->size(), 1u);
  Config c = Get();
  EXPECT_EQ(c.Server.Host, "10.0.0.1");
  EXPECT_TRUE(c.Models.empty());
  EXPECT_FALSE(c.Agents.Researcher);  // missing row: zero values
}

TEST_F(ConfigTest, WithoutDatabaseGetGivesDefaultsAndSaveFails) {
  Config a = Get();
  Config b = Get();
  EXPECT_EQ(a.Server.Host, "127.0.0.1");
  EXPECT_EQ(a.Server.Port, 8215);
  EXPECT_EQ(a.Search.BaseURL, kDefaultSearchBaseURL);
  EXPECT_EQ(a.Search.Count, 10);
  EXPECT_EQ(a.Search.Timeout, 30);
  EXPECT_TRUE(a.Models.empty());
  // Without a database each Get builds its own defaults, and with them a new secret.
  EXPECT_NE(a.Server.Auth.Secret, b.Server.Auth.Secret);
  Status s = Save(a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to save config to db: save config: db is nil");
  EXPECT_FALSE(SaveSection(a, "server"));
}

TEST_F(ConfigTest, SaveAndGetRoundTrip) {
  ASSERT_TRUE(Init());
  Config c = Get();
  c.Models.push_back({.Name = "mine", .Provider = "ollama", .APIKey = "k", .Temperature = 0.25});
  c.Server.Port = 9000;
  c.Channels.Weixin.Enabled = true;
  // Clearing removes the elements but not List's mark of being present, so the section is written
  // with [] instead of null.
  c.Custom.Agents.clear();  // an empty list stays an empty list
  c.Templates.clear();
  ASSERT_TRUE(Save(c));
  Config back = Get();
  // No masking here: the secret was stored, so it must come back unchanged.
  EXPECT_EQ(ToJSON(ojson(back)), ToJSON(ojson(c)));
  EXPECT_EQ(row("templates"), "[]");
  EXPECT_EQ(back.ResolveModel("mine")->Temperature, 0.25);

  // The server override writes its section only.
  Config other = Get();
  other.Server.Host = "127.0.0.1";
  other.Server.Port = 8215;
  // Changed in memory only; the model count below shows that SaveSection did not write it.
  other.Models.clear();
  ASSERT_TRUE(SaveSection(other, "server"));
  Config after = Get();
  EXPECT_EQ(after.Server.Port, 8215);
  // The three models of the example plus "mine".
  EXPECT_EQ(after.Models.size(), 4u);
  EXPECT_EQ(SaveSection(other, "nope").error().Message(), "unknown config section \"nope\"");

  // A stored secret of any length is the user's: kept as it is.
  setRow("server", R"({"host":"127.0.0.1","port":8215,"auth":{"secret":"short"}})");
  Config kept = Get();
  EXPECT_EQ(kept.Server.Auth.Secret, "short");
  ASSERT_TRUE(Save(kept));
  EXPECT_EQ(Get().Server.Auth.Secret, "short");
}

TEST_F(ConfigTest, SearchSectionIsNormalised) {
  ASSERT_TRUE(Init());
  setRow("search", R"({"api_key":"k","base_url":"  ","count":0})");
  Config c = Get();
  // The two blanks count as no URL, the 0 is below the minimum, and the missing timeout is 0 after
  // decoding, so all three get defaults.
  EXPECT_EQ(c.Search.BaseURL, kDefaultSearchBaseURL);
  EXPECT_EQ(c.Search.Count, 10);
  EXPECT_EQ(c.Search.Timeout, 30);
  EXPECT_EQ(c.Search.APIKey, "k");
  setRow("search", R"({"base_url":" https://s ","count":3,"timeout":4})");
  c = Get();
  // Not blank, hence kept as typed, spaces included.
  EXPECT_EQ(c.Search.BaseURL, " https://s ");
  EXPECT_EQ(c.Search.Count, 3);
  EXPECT_EQ(c.Search.Timeout, 4);
}

TEST_F(ConfigTest, UnreadableSectionNeverCostsTheOthersOrItsOwnRow) {
  ASSERT_TRUE(Init());
  // The expected state of the table. It is updated at the end of each round because the cases
  // share one database.
  Config seeded = Get();
  struct Case {
    const char* section;
    const char* data;
  } cases[] = {
      {"server", R"({"host": "x", broken)"},
      {"models", R"({"name":"not a list"})"},
      {"channels", R"({"qq":{"enabled":"yes"}})"},
  };
  for (const auto& c : cases) {
    setRow(c.section, c.data);
    Config got = Get();
    EXPECT_EQ(got.UnreadSections, std::vector<std::string>{c.section});
    // The other sections as stored.
    Config want = seeded;
    Config defaults = DefaultConfig();
    // Taken from the result itself, so the comparison says nothing about this section; the port
    // and secret checks below cover it.
    if (std::string(c.section) == "server") want.Server = got.Server;
    if (std::string(c.section) == "models") want.Models = defaults.Models;
    if (std::string(c.section) == "channels") want.Channels = defaults.Channels;
    want.UnreadSections = got.UnreadSections;
    EXPECT_EQ(ToJSON(stable(got)), ToJSON(stable(want))) << c.section;
    if (std::string(c.section) == "server") {
      EXPECT_EQ(got.Server.Port, 8215);  // defaults for the broken section
      // The broken row supplies no secret, so a second Get draws another one of full length.
      EXPECT_EQ(Get().Server.Auth.Secret.size(), 64u);
    }

    // Saving the record changes the readable sections and keeps the row.
    got.Roundtable.MaxIterations = 7;
    ASSERT_TRUE(Save(got));
    // The row keeps the planted text byte for byte, although Save reported success and wrote the
    // other sections.
    EXPECT_EQ(row(c.section), c.data);
    EXPECT_EQ(Get().Roundtable.MaxIterations, 7);

    // The seeded record has no unread marks, and SaveSection would ignore them anyway, so the
    // broken row is replaced.
    ASSERT_TRUE(SaveSection(seeded, c.section));  // repair for the next case
    // The save above left 7 in the roundtable row in place of the example's 2; without this the
    // next round's comparison would fail.
    seeded.Roundtable.MaxIterations = 7;
  }
}

TEST_F(ConfigTest, FailedReadFlagsEverySectionAndSaveKeepsAllRows) {
  ASSERT_TRUE(Init());
  std::string models = row("models");
  {
    auto conn = db()->Acquire();
    // With the table gone the query itself fails, which Get must tell apart from a table that is
    // merely empty. The database stays open throughout.
    ASSERT_TRUE(conn->Exec("ALTER TABLE config RENAME TO config_away"));
  }
  Config c = Get();
  EXPECT_EQ(c.UnreadSections.size(), 10u);
  EXPECT_TRUE(c.Models.empty());
  // Succeeds although the table is missing, because all ten sections are skipped and no statement
  // is run.
  ASSERT_TRUE(Save(c));  // nothing is written
  {
    auto conn = db()->Acquire();
    ASSERT_TRUE(conn->Exec("ALTER TABLE config_away RENAME TO config"));
  }
  EXPECT_EQ(row("models"), models);
  // The seeded models are readable again, so the failed read cost nothing.
  EXPECT_EQ(Get().Models.size(), 3u);
}

TEST_F(ConfigTest, SaveIsOneTransaction) {
  ASSERT_TRUE(Init());
  {
    auto conn = db()->Acquire();
    // The rows exist after Init, so writing a section is an update and fires the trigger.
    // "roundtable" comes after "models" in kSections, so the models are already written when it
    // refuses.
    ASSERT_TRUE(
        conn->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON config WHEN "
                   "NEW.section='roundtable' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  Config c = Get();
  c.Models.clear();
  c.Roundtable.MaxIterations = 9;
  Status s = Save(c);
  ASSERT_FALSE(s);
  // Each layer puts its own text in front, and the trigger's message comes last.
  EXPECT_EQ(s.error().Message(),
            "failed to save config to db: save section \"roundtable\": upsert section "
            "\"roundtable\": refused");
  EXPECT_EQ(Get().Models.size(), 3u);  // the models written before the failure rolled back
}

// Concurrent read-change-save rounds each keep the others' edits, and a
// change that fails writes nothing.
TEST_F(ConfigTest, UpdatesNeverDropEachOthersEdits) {
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Update([](Config& c) -> Status {
    // Removes the seeded sample agent, so the final count equals the number of writers.
    c.Custom.Agents.clear();
    return {};
  }));
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value; by reference, a thread could see it after the loop has moved on.
    writers.emplace_back([i] {
      Status st = Update([i](Config& c) -> Status {
        // Were the rounds not serialised, two threads could read the same list and the later save
        // would drop the earlier agent.
        c.Custom.Agents.push_back({.Name = "agent-" + std::to_string(i)});
        return {};
      });
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << st.error().Message();
    });
  }
  // All writers must have finished before the count is read, and destroying a thread that was not
  // joined would end the process.
  for (auto& t : writers) t.join();
  EXPECT_EQ(Get().Custom.Agents.size(), size_t{kWriters});

  std::string before = row("custom");
  Status failed = Update([](Config& c) -> Status {
    // Edits first and fails afterwards, to show that the change made in memory does not reach the
    // row.
    c.Custom.Agents.clear();
    return Fail("refused by the change");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "refused by the change");
  EXPECT_EQ(row("custom"), before);
}

TEST(ConfigRecordTest, ResolveModel) {
  Config c;
  c.Models = {{.Name = "default", .Model = "first"},
              {.Name = "x", .Model = "x1"},
              {.Name = "x", .Model = "x2"}};
  // "Default" and " x" find nothing because names are neither case-folded nor trimmed; "x" occurs
  // twice and the first entry wins.
  struct Case {
    const char* name;
    const char* want;  // nullptr: none
  } cases[] = {{"", "first"}, {"default", "first"}, {"Default", nullptr},
               {"x", "x1"},   {" x", nullptr},      {"missing", nullptr}};
  for (const auto& t : cases) {
    auto m = c.ResolveModel(t.name);
    if (t.want) {
      ASSERT_TRUE(m) << t.name;
      EXPECT_EQ(m->Model, t.want);
    } else {
      EXPECT_FALSE(m) << t.name;
    }
  }
}

TEST(ConfigRecordTest, ParseExtraHeaders) {
  using Map = std::map<std::string, std::string>;
  // The rows separate nullopt, for an empty text, from an empty map, for a text without a usable
  // item. In the second row X-A is set to 1 and then to 3, and "no colon" is skipped.
  struct Case {
    const char* text;
    std::optional<Map> want;
  } cases[] = {
      {"", std::nullopt},
      {"X-A: 1, X-B:2, no colon, X-A: 3", Map{{"X-A", "3"}, {"X-B", "2"}}},
      {"Authorization: Bearer a:b", Map{{"Authorization", "Bearer a:b"}}},
      {"X-Empty:", Map{{"X-Empty", ""}}},
      {"nothing", Map{}},
  };
  for (const auto& t : cases) {
    ModelConfig m{.ExtraHeaders = t.text};
    EXPECT_EQ(m.ParseExtraHeaders(), t.want) << t.text;
  }
}

TEST(ConfigRecordTest, ChannelList) {
  Channels ch;
  EXPECT_TRUE(ch.List().empty());
  ch.Weixin = {true, "https://w", "cred.json", "info", "u1", "team", "helper", "https://cdn/c2c"};
  auto list = ch.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "weixin");
  EXPECT_EQ(list[0].Mode, "team");
  EXPECT_EQ(list[0].DefaultAgent, "helper");
  EXPECT_EQ(list[0].Extra,
            (std::map<std::string, std::string>{{"base_url", "https://w"},
                                                {"cred_path", "cred.json"},
                                                {"log_level", "info"},
                                                {"allow_from", "u1"},
                                                {"cdn_base_url", "https://cdn/c2c"}}));
  // Enabled after weixin, yet listed before it: the order of the list is fixed and does not depend
  // on when a channel was set.
  ch.QQ = {.Enabled = true,
           .AppID = "id",
           .AppSecret = "sec",
           .Sandbox = false,
           .AllowFrom = "u1,u2",
           .Mode = "deep"};
  ch.Discord = {.Enabled = true, .Token = "t", .AllowFrom = "a"};
  list = ch.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "qq");
  // The optional addresses are empty, so their keys must be missing altogether, not present with
  // empty values.
  EXPECT_EQ(
      list[0].Extra,
      (std::map<std::string, std::string>{
          {"app_id", "id"}, {"app_secret", "sec"}, {"sandbox", "false"}, {"allow_from", "u1,u2"}}));
  EXPECT_EQ(list[1].Name, "discord");
  EXPECT_EQ(list[1].Extra,
            (std::map<std::string, std::string>{{"token", "t"}, {"allow_from", "a"}}));
  EXPECT_EQ(list[2].Name, "weixin");

  // The address settings reach the channel only when set, and survive the
  // stored form; unset, the section is written as before they existed.
  ch.QQ.APIBase = "http://127.0.0.1:1";
  ch.QQ.TokenURL = "http://127.0.0.1:2/t";
  ch.QQ.CAFile = "/ca.pem";
  ch.Discord.GatewayURL = "wss://127.0.0.1:3";
  list = ch.List();
  // SandboxAPIBase was left empty, so its key is absent while the three that were set appear.
  EXPECT_EQ(list[0].Extra,
            (std::map<std::string, std::string>{{"app_id", "id"},
                                                {"app_secret", "sec"},
                                                {"sandbox", "false"},
                                                {"allow_from", "u1,u2"},
                                                {"api_base", "http://127.0.0.1:1"},
                                                {"token_url", "http://127.0.0.1:2/t"},
                                                {"ca_file", "/ca.pem"}}));
  EXPECT_EQ(list[1].Extra,
            (std::map<std::string, std::string>{
                {"token", "t"}, {"allow_from", "a"}, {"gateway_url", "wss://127.0.0.1:3"}}));
  Config c;
  c.Channels = ch;
  auto stored = EncodeSection("channels", c);
  ASSERT_TRUE(stored);
  Config back;
  ASSERT_TRUE(DecodeSection("channels", *stored, back));
  // Comparing the lists made from the decoded record checks the stored form and List together.
  EXPECT_EQ(back.Channels.List()[0].Extra, list[0].Extra);
  EXPECT_EQ(back.Channels.List()[1].Extra, list[1].Extra);
  // As a plain substring search this also rules out "sandbox_api_base".
  EXPECT_EQ(EncodeSection("channels", Config{})->find("api_base"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::config
