/*
 * Tests the path of a tool call from JSON arguments to JSON result, and the typed values that are
 * saved and restored by name. Records list their fields in Params specializations, and from those
 * lists come the schema, the decoding of arguments and the encoding of results. The tool tests
 * then run these steps together around a plain lambda. The last test registers a type in a
 * process-wide registry before it encodes a value of that type, an order the codec depends on.
 */
#include <gtest/gtest.h>

#include "platform/agentkit/tool.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit {
namespace {

struct Todo {
  std::string content;
  std::string status;
};
// One field for each shape the schema and the decoder must handle: plain string, optional, list of
// records, list of strings, bool and map.
struct WriteArgs {
  std::string path;
  std::optional<int> limit;
  std::vector<Todo> todos;
  std::vector<std::string> tags;
  std::string note;
  bool force = false;
  std::map<std::string, int> weights;
};
// text and empty differ in kOmitEmpty, which decides whether an empty value still shows its key in
// the output.
struct Reply {
  std::string text;
  std::string empty;
  int count = 0;
  std::map<std::string, int> by_name;
};

}  // namespace

template <>
struct Params<Todo> {
  static constexpr auto fields = std::tuple{Member(&Todo::content, "content", "what to do"),
                                            Member(&Todo::status, "status", "", kOmitEmpty)};
};
template <>
struct Params<WriteArgs> {
  static constexpr auto fields = std::tuple{
      Member(&WriteArgs::path, "path", "file path"),       Member(&WriteArgs::limit, "limit", "max lines"),
      Member(&WriteArgs::todos, "todos", "items"),          Member(&WriteArgs::tags, "tags", "", kOmitEmpty),
      Member(&WriteArgs::note, "note", "", kOmitEmpty | kRequired), Member(&WriteArgs::force, "force"),
      Member(&WriteArgs::weights, "weights", "", kOmitEmpty)};
};
template <>
struct Params<Reply> {
  static constexpr auto fields = std::tuple{Member(&Reply::text, "text"), Member(&Reply::empty, "empty", "", kOmitEmpty),
                                            Member(&Reply::count, "count"), Member(&Reply::by_name, "by_name")};
};

namespace {

TEST(Schema, FieldsTypesAndRequired) {
  // Compared as text, so the order of properties counts as well: it must follow the order of the
  // fields. An empty description adds no key.
  ojson s = SchemaOf<WriteArgs>();
  EXPECT_EQ(ToJSON(s),
            R"({"type":"object","properties":{)"
            R"("path":{"type":"string","description":"file path"},)"
            R"("limit":{"type":"integer","description":"max lines"},)"
            R"("todos":{"type":"array","items":{"type":"object","properties":{)"
            R"("content":{"type":"string","description":"what to do"},"status":{"type":"string"}},)"
            R"("required":["content"]},"description":"items"},)"
            R"("tags":{"type":"array","items":{"type":"string"}},)"
            R"("note":{"type":"string"},"force":{"type":"boolean"},)"
            R"("weights":{"type":"object","additionalProperties":{"type":"integer"}}},)"
            R"("required":["path","todos","note","force"]})");
}

TEST(DecodeArgs, ValuesAndErrors) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: decodes
  };
  // A missing required field is no decoding error: the empty text decodes, and so does an object
  // without note or force. Unknown keys such as "extra" are ignored. Types are not converted, so
  // "3" and 1.5 are both refused for an int, and 99999999999 is refused because it exceeds the int
  // range (2147483647 for 32 bits).
  std::vector<Case> cases = {
      {"", nullptr},
      {R"({"path":"a","limit":3,"todos":[{"content":"x"}],"extra":1})", nullptr},
      {R"({"path":5})", "field path: expected string, got integer"},
      {R"({"limit":"3"})", "field limit: expected integer, got string"},
      {R"({"limit":1.5})", "field limit: expected integer, got number"},
      {R"({"limit":99999999999})", "field limit: expected integer in range"},
      {R"({"todos":[{"content":1}]})", "field todos[0].content: expected string"},
      {R"({"todos":{}})", "field todos: expected array, got object"},
      {R"([1])", "expected object, got array"},
      {R"({"path":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = DecodeArgs<WriteArgs>(c.args);
    if (!c.error) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      // A substring match, since some entries give just the start of the message.
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
  auto full = DecodeArgs<WriteArgs>(R"({"path":"a","limit":3,"todos":[{"content":"x","status":"done"}],"weights":{"b":2}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->path, "a");
  EXPECT_EQ(full->limit, 3);
  ASSERT_EQ(full->todos.size(), 1u);
  EXPECT_EQ(full->todos[0].status, "done");
  EXPECT_EQ(full->weights.at("b"), 2);
  // A key left out stays nullopt, so a tool can tell "no limit" from a limit of 0.
  EXPECT_FALSE(DecodeArgs<WriteArgs>("{}")->limit.has_value());
}

TEST(EncodeResult, OmitEmptySortedKeysAndEscapes) {
  Reply r{"<b>&</b>", "", 0, {{"z", 1}, {"a", 2}}};
  EXPECT_EQ(EncodeResult(r), R"({"text":"\u003cb\u003e\u0026\u003c/b\u003e","count":0,"by_name":{"a":2,"z":1}})");
}

TEST(FunctionTool, DecodesCallsAndEncodes) {
  auto tool = FunctionTool<WriteArgs, Reply>("write", "writes", [](const Context&, const WriteArgs& a) -> Result<Reply> {
    if (a.path == "fail") return Fail("disk full");
    return Reply{a.path, "", static_cast<int>(a.todos.size()), {}};
  });
  auto info = tool->Info(Context{});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)->name, "write");
  EXPECT_EQ((*info)->params->at("required")[0], "path");
  // The record is shared: marks added by a registry are seen by later callers.
  (*info)->extra["read_only"] = true;
  EXPECT_EQ((*tool->Info(Context{}))->extra["read_only"], true);

  struct Case {
    const char* args;
    const char* output;
    const char* error;
  };
  // An error in the arguments gets a prefix naming the tool, while the function's own error passes
  // with its text unchanged. Either way the output is empty.
  std::vector<Case> cases = {
      {R"({"path":"a&b","todos":[{"content":"x"}]})", R"({"text":"a\u0026b","count":1,"by_name":{}})", nullptr},
      {R"({"path":1})", "", "invalid arguments for tool write: field path: expected string, got integer"},
      {R"({"path":"fail"})", "", "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = tool->InvokableRun(Context{}, c.args);
    EXPECT_EQ(out.output, c.output);
    if (c.error) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->Message(), c.error);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->Message();
    }
  }
  // With std::string as the result type the text is the output itself: no quotes around it and no
  // escaping of < and >.
  auto text = FunctionTool<Todo, std::string>("t", "", [](const Context&, const Todo& t) -> Result<std::string> {
    return "<" + t.content + ">";
  });
  EXPECT_EQ(text->InvokableRun(Context{}, R"({"content":"x"})").output, "<x>");  // strings pass through
}

// Has both String() and to_json, so the test can show that Text() prefers String() while the codec
// uses the JSON.
struct Ask {
  std::string question;
  std::string String() const { return "Q: " + question; }
};
void to_json(json& j, const Ask& a) { j = json{{"question", a.question}}; }
// at() and get() throw on a missing key or a wrong type; the decoder that RegisterValueType builds
// catches this and returns it as an error.
void from_json(const json& j, Ask& a) { a.question = j.at("question").get<std::string>(); }
// AnyValue can hold it, but with no name registered for its type it can't be encoded.
struct Unregistered {
  int x = 0;
};

TEST(AnyValue, TypesTextsAndCodec) {
  RegisterValueType<Ask>("test.Ask");
  // Of stores the int as int64_t and Get matches the exact type, so Get<int64_t> finds the 2 and
  // Get<int> gives nullptr.
  EXPECT_EQ(*AnyValue::Of(2).Get<int64_t>(), 2);
  EXPECT_EQ(AnyValue::Of(2).Get<int>(), nullptr);
  EXPECT_EQ(AnyValue::Of("2").Get<int64_t>(), nullptr);
  EXPECT_EQ(*AnyValue::Of("2").Get<std::string>(), "2");
  EXPECT_EQ(AnyValue::Of(Ask{"ok?"}).Text(), "Q: ok?");
  EXPECT_EQ(AnyValue::Of(std::string("approve rm")).Text(), "approve rm");
  EXPECT_EQ(AnyValue{}.Text(), "");
  struct Case {
    AnyValue v;
    std::string encoded;
  };
  // Each value must come back with the same type and text. The empty one travels as null and
  // reports typeid(void) on both sides.
  for (const auto& c : std::vector<Case>{{AnyValue::Of(1), R"({"t":"int64","v":1})"},
                                         {AnyValue::Of("1"), R"({"t":"string","v":"1"})"},
                                         {AnyValue::Of(true), R"({"t":"bool","v":true})"},
                                         {AnyValue::Of(Ask{"q"}), R"({"t":"test.Ask","v":{"question":"q"}})"},
                                         {AnyValue{}, "null"}}) {
    auto j = EncodeValue(c.v);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    EXPECT_EQ(j->dump(), c.encoded);
    auto back = DecodeValue(*j);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Type(), c.v.Type());
    EXPECT_EQ(back->Text(), c.v.Text());
  }
  auto bad = EncodeValue(AnyValue::Of(Unregistered{}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("unregistered value type"), std::string::npos);
  EXPECT_FALSE(DecodeValue(json{{"t", "nope"}, {"v", 1}}).has_value());
  // The name is known, but the string "2" is not parsed into an int64.
  EXPECT_FALSE(DecodeValue(json{{"t", "int64"}, {"v", "2"}}).has_value());
}

}  // namespace
}  // namespace vantrel::platform::agentkit
