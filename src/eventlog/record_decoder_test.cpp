/*
 * Holds the quick history decoder to the results of the general one, then checks its decoded
 * values, the room its strings take and loading from a file. The record texts are built from one
 * shared head plus an event or other members, so a case spells out little more than what it is
 * about. The table runs a text first through DecodeUsualRecord alone, then through both whole-text
 * loaders. The other tests look at single fields of a decoded record, or save, load and save again
 * through HistoryRecorder and compare the bytes.
 */
#include "eventlog/record_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;

// The head of a record as this program writes it; cases add the rest.
const std::string kHead =
    R"({"type":"message_event","message_id":"000001:a:2026-01-01T00:00:00Z","event_index":0,)"
    R"("agent_name":"a","start_time":"2026-01-01T08:00:00.5+08:00",)"
    R"("end_time":"2026-01-01T08:00:01+08:00",)";

// The head ends in a comma, so a member has to follow it; this adds the event and the brace that
// closes the record.
std::string withEvent(const std::string& event) { return kHead + R"("event":)" + event + "}"; }
// The text goes between the quotes unescaped, so a caller writes it as JSON source: a raw string
// passes escapes through to the decoder, while a plain literal can put raw bytes such as 0xFF
// there.
std::string withText(const std::string& json_string) {
  return withEvent(R"({"type":"text","content":")" + json_string + "\"}");
}

// Both decoders give the same messages, or the same error, for the text.
void expectSameAsGeneral(const std::string& text, const std::string& name) {
  // An ASSERT here ends only this helper, so the caller's loop still goes on to its next case.
  bool fast_dropped = false, general_dropped = false;
  auto fast = LoadMessagesJSONL(text, &fast_dropped);
  auto general = detail::LoadMessagesJSONLGeneral(text, &general_dropped);
  // The message is built only when the two disagree, and then exactly one holds an error; the
  // conditional picks that one, since the other has no error to ask for.
  ASSERT_EQ(fast.has_value(), general.has_value())
      << name << ": " << (fast ? general.error().Message() : fast.error().Message());
  if (!fast) {
    EXPECT_EQ(fast.error().Message(), general.error().Message()) << name;
    return;
  }
  EXPECT_EQ(fast_dropped, general_dropped) << name;
  // Messages are compared by their serialized form, which covers the written fields without
  // comparing the structs member by member.
  EXPECT_EQ(MarshalMessagesJSONL(*fast).value(), MarshalMessagesJSONL(*general).value()) << name;
}

TEST(UsualRecordTest, AgreesWithTheGeneralDecoder) {
  struct Case {
    const char* name;
    // May hold several records; the final newline is left out here and added only for the loaders.
    std::string text;
    bool shortcut;  // the quick decoder takes the whole text as one record
  };
  const Case cases[] = {
      // Taken by the quick decoder.
      {"as written",
       kHead + R"("run_path":"team","member_call_id":"c","member_tool_name":"agent_x",)"
               R"("member_name":"x","is_member_event":true,)"
               R"("event":{"type":"text","content":"\u003cb\u003e \u0026"},)"
               R"("contents":[{"type":"image_url","url":"https://x/y.png","detail":"low"},)"
               R"({"type":"text","text":"t","base64_data":"QUJD","mime_type":"image/png"}]})",
       true},
      {"simple escapes", withText(R"(q\" b\\ s\/ \b\f\n\r\t end)"), true},
      {"unicode escapes", withText(R"(\u00e9 \u4E2D \u0000 \u001f \u007f)"), true},
      {"surrogate pairs", withText(R"(\ud83d\ude00 \uD834\uDD1E \udbff\udfff)"), true},
      {"raw UTF-8", withText("é 中文 😀 \x7f \xf4\x8f\xbf\xbf"), true},
      {"space between tokens",
       "{ \"type\" : \"message_event\" ,\n\t\"message_id\":\"m\" ,\r\n \"event\" : { } }", true},
      {"escaped key", R"({"typ\u0065":"message_event","message_id":"m"})", true},
      {"nulls",
       kHead + R"("run_path":null,"is_member_event":null,"contents":null,)"
               R"("event":{"type":"tool_call","content":null,"tool_call":null,"action":null}})",
       true},
      {"null event and times",
       R"({"type":"message_event","message_id":"m","start_time":null,"end_time":null,)"
       R"("event":null})",
       true},
      {"tool call",
       withEvent(R"({"type":"tool_call","tool_call":{"ref":"tool|msg:1|a|idx:0","id":"call_1",)"
                 R"("index":0,"name":"file_read","display_name":"读取","kind":"tool",)"
                 R"("target":"a.txt","arguments":"{\"path\":\"a.txt\"}",)"
                 R"("result":"{\"message\":\"ok\\n\",\"n\":3}"}})"),
       true},
      {"tool call indexes",
       withEvent(R"({"type":"tool_call","tool_call":{"id":"","index":-12,"name":"n"}})") +
           withEvent(R"({"type":"tool_call","tool_call":{"index":-0,"name":"n"}})"),
       false},
      {"largest short index",
       withEvent(R"({"type":"tool_call","tool_call":{"index":999999999,"name":"n"}})"), true},
      {"action",
       withEvent(R"({"type":"action","action":{"action_type":"context_compress",)"
                 R"("content":"已压缩","detail":"摘要"}})"),
       true},
      {"empty event and contents", kHead + R"("event":{},"contents":[]})", true},

      // Left to the general decoder, which loads them.
      {"unknown field", kHead + R"("extra":{"a":[1,2.5,"}"]},"event":{"type":"text"}})", false},
      {"unknown event field", withEvent(R"({"type":"text","content":"c","extra":1})"), false},
      {"tool call extra (general decoder only)",
       withEvent(R"({"type":"tool_call","tool_call":{"name":"n","extra":null}})"), false},
      {"unknown part field", kHead + R"("contents":[{"type":"text","extra":true}]})", false},
      {"repeated field", kHead + R"("agent_name":"b","event":{"type":"text"}})", false},
      {"long index", withEvent(R"({"type":"tool_call","tool_call":{"index":1234567890}})"), false},
      {"odd event_index", R"({"type":"message_event","message_id":"m","event_index":"x"})", false},
      {"float event_index", R"({"type":"message_event","message_id":"m","event_index":1.5})",
       false},
      {"bad contents on a later record",
       withText("1") + "\n" + kHead + R"("event":{"type":"text"},"contents":7})", false},
      {"cut off", withText("1") + "\n" + withText("2").substr(0, 80), false},

      // Errors, which only the general decoder reports.
      {"invalid byte", withText("a\xff"), false},
      {"overlong form", withText("\xc0\xaf"), false},
      {"encoded surrogate", withText("\xed\xa0\x80"), false},
      {"above U+10FFFF", withText("\xf4\x90\x80\x80"), false},
      {"short sequence", withText("\xe4\xb8"), false},
      {"lone high surrogate", withText(R"(\ud83dx)"), false},
      {"lone low surrogate", withText(R"(\ude00)"), false},
      {"high surrogate then other escape", withText(R"(\ud83d\u0041)"), false},
      {"unknown escape", withText(R"(\x41)"), false},
      {"short unicode escape", withText(R"(\u12)"), false},
      {"raw control character", withText("tab\there"), false},
      {"leading zero", withEvent(R"({"type":"tool_call","tool_call":{"index":01}})"), false},
      {"float index", withEvent(R"({"type":"tool_call","tool_call":{"index":1.0}})"), false},
      {"exponent index", withEvent(R"({"type":"tool_call","tool_call":{"index":1e2}})"), false},
      {"trailing comma", kHead + R"("event":{"type":"text",}})", false},
      {"bad literal", kHead + R"("run_path":nul})", false},
      {"other type", R"({"type":"other","message_id":"m"})", false},
      {"empty id", R"({"type":"message_event","message_id":""})", false},
      {"bad time", R"({"type":"message_event","message_id":"m","end_time":"2026-13-01"})", false},
      {"wrong kinds", R"({"type":"message_event","message_id":"m","is_member_event":"yes"})",
       false},
      {"number for text", R"({"type":"message_event","message_id":"m","agent_name":5})", false},
      {"text for object", withEvent(R"({"type":"tool_call","tool_call":"x"})"), false},
      {"null part", kHead + R"("contents":[null]})", false},
      {"not an object", R"(["type","message_event"])", false},
  };
  for (const auto& c : cases) {
    detail::HistoryRecord rec;
    size_t n = detail::DecodeUsualRecord(c.text, rec);
    // A false shortcut does not always mean a return of 0. For two records in a row, as in "tool
    // call indexes", the quick decoder takes the first and returns its length, which is less than
    // the whole text. The same goes for "cut off", whose first record is complete.
    EXPECT_EQ(n == c.text.size(), c.shortcut) << c.name;
    expectSameAsGeneral(c.text + "\n", c.name);
  }
}

TEST(UsualRecordTest, DecodesEscapesAndNumbers) {
  detail::HistoryRecord rec;
  std::string line =
      withEvent(R"({"type":"tool_call","content":"\ud83d\ude00\u00e9\u0000\"\\\/\n",)"
                R"("tool_call":{"index":-7,"name":"n"}})");
  // The full length shows that the quick decoder itself took the line. On 0 the record may be only
  // partly filled, so the checks below would mean nothing.
  ASSERT_EQ(detail::DecodeUsualRecord(line, rec), line.size());
  // The length is given because the text holds a NUL, at which a plain literal would end. The 11
  // bytes are 4 for the emoji, 2 for the accented letter, and one each for NUL, quote, backslash,
  // slash and newline. The pair d83d de00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(rec.item.Content, std::string("\xf0\x9f\x98\x80\xc3\xa9\0\"\\/\n", 11));
  ASSERT_TRUE(rec.item.ToolCall);
  EXPECT_EQ(rec.item.ToolCall->Index, -7);
  EXPECT_EQ(rec.message_id, "000001:a:2026-01-01T00:00:00Z");
  // The half second and the +08:00 offset both have to survive decoding, with no change to UTC.
  EXPECT_EQ(rec.head.StartTime.FormatRFC3339Nano(), "2026-01-01T08:00:00.5+08:00");
  EXPECT_EQ(rec.end_time.FormatRFC3339Nano(), "2026-01-01T08:00:01+08:00");
}

// A long text with escapes is held in about its own size, not in what
// growing by doubling leaves; the end of the text is found past escaped
// quotes and backslashes.
TEST(UsualRecordTest, EscapedTextsKeepTheirSize) {
  const std::string run(5000, 'r');
  // The backslashes before a quote decide whether it ends the text. One or three, as in the third
  // and fifth cases, leave the quote inside it; two, as in the fourth, are an escaped backslash,
  // and the quote after them closes the string.
  struct Case {
    std::string raw;   // between the quotes, as written
    std::string want;  // decoded
  } cases[] = {
      {run + "\\n", run + "\n"},
      {"\\t" + run, "\t" + run},
      {run + "\\\"" + run, run + "\"" + run},
      {run + "\\\\", run + "\\"},
      {run + "\\\\\\\"x" + run, run + "\\\"x" + run},
  };
  for (const auto& c : cases) {
    detail::HistoryRecord rec;
    std::string line = withEvent(R"({"type":"message","content":")" + c.raw + R"("})");
    // Every raw text is longer than 4990 bytes, so substr stays in range and a failure prints the
    // part around the escape instead of thousands of r's.
    ASSERT_EQ(detail::DecodeUsualRecord(line, rec), line.size()) << c.raw.substr(4990);
    EXPECT_EQ(rec.item.Content, c.want) << c.raw.substr(4990);
    // At the first escape the decoder reserves the plain run before it plus the rest of the
    // string, which together are the raw length: 5002 for the first case, whose decoded text is
    // 5001. Without that, adding one character to 5000 could double the room.
    EXPECT_LE(rec.item.Content.capacity(), c.raw.size()) << c.raw.substr(4990);
  }
}

// The file is read a stretch at a time; records cross the stretches' ends,
// and one is longer than several of them.
TEST(UsualRecordTest, FileLoadsAcrossReadBoundaries) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir =
      stdfs::temp_directory_path() / ("vantrel_eventlog_boundaries_" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  HistoryRecorder r;
  // Twelve bytes mixing multi-byte characters with ones that JSON escapes, so a read can end
  // inside a character or an escape.
  std::string unit = "中文\n\"é\"\t";
  // Each text is aimed 29 bytes longer than the one before and rounded up to whole units, from
  // 1008 bytes upward, so record ends fall at varying offsets.
  for (int i = 0; i < 400; ++i) {
    std::string text;
    while (text.size() < 997 + static_cast<size_t>(i) * 29) text += unit;
    r.RecordUserInput(text, {});
  }
  std::string huge;
  while (huge.size() < 3u << 20) huge += unit + "😀";
  r.RecordUserInput(huge, {});
  r.RecordUserInput("last", {});
  auto path = (dir / "history.jsonl").string();
  ASSERT_TRUE(r.SaveToFile(path));
  std::string saved = fs::ReadFile(path).value();
  // Guards the test's own premise that the file is large. The texts alone come to more than 5.8
  // million bytes, against a limit of 5,242,880.
  ASSERT_GT(saved.size(), 5u << 20);

  HistoryRecorder loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  // 400 from the loop, the huge one and the last.
  ASSERT_EQ(loaded.GetMessages().size(), 402u);
  auto again = (dir / "again.jsonl").string();
  ASSERT_TRUE(loaded.SaveToFile(again));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of several megabytes.
  EXPECT_TRUE(fs::ReadFile(again).value() == saved);

  // Record numbers in errors count across the stretches; a cut-off last
  // record is dropped there as well.
  std::ofstream(path, std::ios::binary | std::ios::app) << R"({"type":"other","message_id":"m"})";
  // The temporary stream above is closed at the end of its statement, so the added record is
  // already in the file. It is complete JSON of a wrong type, hence an error and not a dropped
  // tail; with 402 records before it, it is number 403.
  auto st = HistoryRecorder().LoadFromFile(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported history line type at record 403: other");
  // Truncating and writing the saved bytes again removes the record of the wrong type, leaving the
  // one cut off inside a key as the only difference from the good file.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << saved << R"({"type":"message_event","message_id":"m","ev)";
  HistoryRecorder cut;
  ASSERT_TRUE(cut.LoadFromFile(path));
  // The unfinished record adds no message, and the 402 before it are kept.
  EXPECT_EQ(cut.GetMessages().size(), 402u);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::eventlog
