// The document tools over files in a workspace, and their path rules inside
// real agent turns.
#include "tools/doc/doc.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "engine/engine.h"
#include "pagesift/pagesift.h"
#include "pagesift/test_support.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "testing/scripted_model.h"

namespace vantrel::tools::doc {
namespace {

namespace ak = platform::agentkit;
namespace ts = vantrel::testing;
using pagesift::testsupport::TempDir;

// Gives each test its own temporary directory with a workspace inside it. Tests write files
// through put and then pass the bare name to the tools, which anchor it in the workspace.
class DocToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is a subdirectory, so a test can also place files in dir_ that exist but lie
    // outside it.
    workspace_ = dir_.path() / "workspace";
    std::filesystem::create_directories(workspace_);
    auto ft = file::FileTools::NewFileToolsWithTrusted(workspace_.string(),
                                                       (dir_.path() / "app").string());
    // A fatal failure here makes GoogleTest skip the test body, so tools() is not called on an
    // empty optional.
    ASSERT_TRUE(ft) << ft.error().Message();
    tools_.emplace(std::move(*ft));
  }
  // The name is relative to the workspace; what comes back is the result of dir_.Write.
  std::string put(const std::string& name, std::string_view data) {
    return dir_.Write("workspace/" + name, data);
  }
  const DocTools& tools() const { return *tools_; }

  // Declared first and therefore destroyed last, after the tools that work inside it.
  TempDir dir_;
  std::filesystem::path workspace_;
  // Optional because the file tools it needs come from a call that can fail, so it can only be
  // filled in SetUp.
  std::optional<DocTools> tools_;
};

// 100,000 bytes whose every position can be told from its neighbours.
std::string numbered(size_t size) {
  std::string s;
  // Each step adds eight bytes, seven digits and a bar, so offset 48342 falls in block 6042. The
  // last block may overshoot and is cut by the resize.
  for (int i = 0; s.size() < size; ++i) s += fmt::format("{:07d}|", i);
  s.resize(size);
  return s;
}

// Covers the three strategies of the smart read and the rule for when the text is cleaned before
// it is measured.
TEST_F(DocToolsTest, SmartReadSamplesCutsAndCleans) {
  const std::string big = numbered(100000);
  put("big.txt", big);
  // The braces fill file_path, max_chars, sample_mode and clean_content in that order. A limit
  // other than the default with clean_content false reads the raw text, so the expectations can
  // index into big directly.
  auto r = tools().ReadDocumentSmart(Context::Background(), {"big.txt", 10000, true, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_message, "");
  EXPECT_EQ(r->content.size(), 10000u);
  EXPECT_EQ(r->returned_size, 10000);
  EXPECT_EQ(r->original_size, 100000);
  EXPECT_TRUE(r->is_truncated);
  EXPECT_EQ(r->strategy, "均匀采样");
  // (10000 - 52) / 3 gives parts of 3316 bytes. The middle starts at 50000 - 1658 = 48342, and 3 *
  // 3316 + 52 fills the limit exactly because ASCII text needs no boundary shifts.
  EXPECT_EQ(r->content, big.substr(0, 3316) + "\n\n... [中间部分] ...\n\n" +
                            big.substr(48342, 3316) + "\n\n... [后续部分] ...\n\n" +
                            big.substr(100000 - 3316));
  EXPECT_EQ(
      r->suggestion,
      "文档较大（100000字符），已采样关键部分。建议使用 ReadDocumentByPages 或 ReadDocumentByLines "
      "按需读取特定部分");

  // The same file and limit without sampling: one cut from the start, and a suggestion that also
  // names the limit.
  auto head = tools().ReadDocumentSmart(Context::Background(), {"big.txt", 10000, false, false});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content, big.substr(0, 10000));
  EXPECT_EQ(head->strategy, "从头截断");
  EXPECT_EQ(head->suggestion,
            "文档较大（100000字符），仅返回前 10000 字符。建议使用 ReadDocumentByPages 或 "
            "ReadDocumentByLines 按需读取");

  // This text is 15 bytes raw and 6 bytes once cleaned to "a b\n\nc". The two forms differ in
  // spaces, tabs and blank lines, so the content shows which reader ran.
  put("messy.md", "  a  \t b \n\n\n\nc\n");
  struct Case {
    const char* name;
    int max_chars;
    bool sample, clean;
    std::string content, strategy;
  };
  // A limit of zero or below falls back to 50000, and giving 50000 outright is treated the same,
  // since the code compares only the resulting value. The 15-byte row pins that a text as long as
  // the limit counts as fitting.
  const std::vector<Case> cases = {
      {"limit omitted cleans", 0, false, false, "a b\n\nc", "完整读取"},
      {"negative limit cleans", -4, false, false, "a b\n\nc", "完整读取"},
      {"50000 given cleans", 50000, false, false, "a b\n\nc", "完整读取"},
      {"another limit reads raw", 1000, false, false, "  a  \t b \n\n\n\nc\n", "完整读取"},
      {"asked to clean", 1000, false, true, "a b\n\nc", "完整读取"},
      {"exactly the limit", 15, false, false, "  a  \t b \n\n\n\nc\n", "完整读取"},
      {"sampling below 352 is a head cut", 5, true, false, "  a  ", "均匀采样"},
  };
  for (const auto& c : cases) {
    auto got = tools().ReadDocumentSmart(Context::Background(),
                                         {"messy.md", c.max_chars, c.sample, c.clean});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->content, c.content) << c.name;
    EXPECT_EQ(got->strategy, c.strategy) << c.name;
    // Only a complete read leaves is_truncated false, so the flag can be derived from the expected
    // strategy.
    EXPECT_EQ(got->is_truncated, c.strategy != "完整读取") << c.name;
    ASSERT_TRUE(got->metadata) << c.name;
    // The metadata must come back with a cut text as well as with a whole one.
    EXPECT_EQ(got->metadata->count("size"), 1u) << c.name;
  }
}

// Uses text made wholly of three-byte characters, where a cut at an arbitrary byte would usually
// split one.
TEST_F(DocToolsTest, CutsFallOnCharacterBoundaries) {
  std::string han;
  while (han.size() < 30000) han += "汉字";
  put("han.txt", han);
  for (bool sample : {false, true}) {
    // Leaves remainders of 1, 2, 1 and 0 when divided by three, so cuts fall both on and inside
    // characters.
    for (int limit : {1000, 1001, 10000, 10002}) {
      auto r = tools().ReadDocumentSmart(Context::Background(), {"han.txt", limit, sample, false});
      ASSERT_TRUE(r);
      EXPECT_LE(r->returned_size, limit);
      // Each adjusted cut can lose up to two bytes, and the divisions lose a few more. Sampling at
      // 1001 gives 315 + 312 + 315 bytes of text plus 52 for the separators, 994 in all.
      EXPECT_GE(r->returned_size, limit - 12);
      EXPECT_EQ(r->returned_size, static_cast<int64_t>(r->content.size()));
      // A split character at any of the joins would leave stray bytes and fail this check.
      EXPECT_TRUE(text::ValidUTF8(r->content)) << sample << " " << limit;
    }
  }
  // A limit of 300 is too small for three parts, so the result holds no separators; the next call
  // shows a text within its limit coming back unchanged.
  EXPECT_EQ(sampleContent(std::string(1000, 'x'), 300), std::string(300, 'x'));
  EXPECT_EQ(sampleContent("short", 400), "short");
}

// Checks sizes at the unit thresholds, plus one above 32 bits to show that the full int64_t range
// counts.
TEST_F(DocToolsTest, FormatFileSize) {
  struct Case {
    int64_t size;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.00 KB"},      {1536, "1.50 KB"},
      {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.size), c.want) << c.size;
}

// Follows the info query through a full success, a plain text without pages, a file the reader
// rejects and a file that does not exist.
TEST_F(DocToolsTest, DocumentInfo) {
  put("three.pdf", pagesift::testsupport::MakePdf({"a", "b", "c"}, {{"Title", "(Plan)"}}));
  put("notes.TXT", "hello\n");
  put("README", "no extension");
  auto pdf = tools().GetDocumentInfo(Context::Background(), {"three.pdf"});
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->error_message, "");
  EXPECT_EQ(pdf->file_path, "three.pdf");
  EXPECT_EQ(pdf->file_type, "PDF");
  EXPECT_EQ(pdf->total_pages, 3);
  EXPECT_EQ(pdf->metadata->at("title"), "\"Plan\"");
  // The expected size comes from reading the same file directly, so the test does not depend on
  // how much text the PDF reader extracts.
  EXPECT_EQ(
      pdf->estimated_size,
      fmt::format("约 {} 字符",
                  pagesift::ReadDocument((workspace_ / "three.pdf").string())->Content.size()));

  auto txt = tools().GetDocumentInfo(Context::Background(), {"notes.TXT"});
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->file_type, "TXT");
  EXPECT_EQ(txt->file_size, "6 B");
  // The final newline is counted, which shows that this query measures the text without cleaning
  // it.
  EXPECT_EQ(txt->estimated_size, "约 6 字符");
  EXPECT_EQ(txt->total_pages, 0);
  // Zero page counts and empty error texts are marked kOmitEmpty, so their keys must be absent
  // from the encoded result.
  std::string json = ak::EncodeResult(*txt);
  EXPECT_EQ(json.find("total_pages"), std::string::npos) << json;
  EXPECT_EQ(json.find("error_message"), std::string::npos) << json;

  // Here stat succeeds and only the reader fails, so the size is filled in beside the error text.
  auto bare = tools().GetDocumentInfo(Context::Background(), {"README"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->file_type, "");
  EXPECT_EQ(bare->file_size, "12 B");
  EXPECT_EQ(bare->error_message, "读取文档失败: ReadDocument: " + (workspace_ / "README").string() +
                                     ": unsupported file format");

  auto gone = tools().GetDocumentInfo(Context::Background(), {"gone.pdf"});
  ASSERT_TRUE(gone);
  // Only the prefix is compared, because the rest is the operating system's own error message.
  EXPECT_TRUE(gone->error_message.starts_with("文件访问失败: stat gone.pdf: "))
      << gone->error_message;
  // The failure comes before any field is set, so even the requested path is missing from the
  // response.
  EXPECT_EQ(gone->file_path, "");
  // metadata is an unset optional without kOmitEmpty, so it is encoded as null instead of being
  // dropped.
  EXPECT_NE(ak::EncodeResult(*gone).find("\"metadata\":null"), std::string::npos);
}

TEST_F(DocToolsTest, PagesAndLinesWithOmittedEnds) {
  put("four.pdf", pagesift::testsupport::MakePdf({"p0", "p1", "p2", "p3"}));
  put("lines.txt", "l0\nl1\nl2\nl3\nl4\nl5\nl6");
  struct PageCase {
    int start, end;
    std::vector<int> pages;
  };
  // Ends are inclusive and page numbers start at 0. A negative start reads from the first page,
  // and an end before the start returns every page instead of nothing.
  const std::vector<PageCase> page_cases = {
      {0, 0, {0}},           // end omitted reads as 0
      {2, 0, {0, 1, 2, 3}},  // selects nothing: every page
      {2, -1, {2, 3}},       // to the end
      {-5, 1, {0, 1}},
  };
  for (const auto& c : page_cases) {
    auto r = tools().ReadDocumentByPages(Context::Background(), {"four.pdf", c.start, c.end});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->pages);
    std::vector<int> got;
    for (const auto& p : *r->pages) got.push_back(p.page_number);
    EXPECT_EQ(got, c.pages) << c.start << ".." << c.end;
    EXPECT_EQ(r->total_pages, 4);
    EXPECT_EQ(r->read_pages, static_cast<int>(c.pages.size()));
  }
  auto one = tools().ReadDocumentByPages(Context::Background(), {"four.pdf", 1, 1});
  ASSERT_TRUE(one);
  // The page marker in the text uses the same zero-based number as the request.
  EXPECT_EQ(one->content, "p1\n\n\n\n--- 第 1 页 ---\n\n");
  EXPECT_EQ(one->pages->at(0).line_count, 3);

  struct LineCase {
    int start, end, page;
    std::string content;
    int page_index;
  };
  // A negative page, -1 or -7 alike, selects page 0, whereas a page past the end gives empty
  // content without an error and keeps its own index in the reply.
  const std::vector<LineCase> line_cases = {
      {0, 0, -1, "l0", 0},                         // end omitted: line 0 only; -1 is the first page
      {5, 0, 0, "l0\nl1\nl2\nl3\nl4\nl5\nl6", 0},  // selects nothing: the page
      {5, -1, 0, "l5\nl6", 0},
      {2, 3, -7, "l2\nl3", 0},
      {0, -1, 3, "", 3},  // no such page of a one-page text
  };
  for (const auto& c : line_cases) {
    auto r =
        tools().ReadDocumentByLines(Context::Background(), {"lines.txt", c.start, c.end, c.page});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "");
    EXPECT_EQ(r->content, c.content) << c.start;
    EXPECT_EQ(r->page_index, c.page_index);
    // Empty content has to count as zero lines, whatever splitting an empty text would yield.
    int lines = c.content.empty() ? 0 : static_cast<int>(text::Split(c.content, "\n").size());
    // Both counts cover the lines returned: the range 2 to 3 gives 2, although the file has seven
    // lines.
    EXPECT_EQ(r->total_lines, lines);
    EXPECT_EQ(r->read_lines, lines);
  }
  auto pdfLines = tools().ReadDocumentByLines(Context::Background(), {"four.pdf", 0, -1, 9});
  ASSERT_TRUE(pdfLines);
  EXPECT_EQ(pdfLines->content, "");
  EXPECT_EQ(pdfLines->total_lines, 0);

  // The page query makes no stat call of its own, so the missing file is reported by the reader,
  // with its message behind the tool's prefix.
  auto missing = tools().ReadDocumentByPages(Context::Background(), {"gone.pdf", 0, -1});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_message, "读取文档失败: ReadDocumentWithConfig: " +
                                        (workspace_ / "gone.pdf").string() + ": file not found");
  // Compares the whole JSON text, which pins the key order and the null values for pages and
  // metadata after a failure.
  EXPECT_EQ(ak::EncodeResult(*missing),
            "{\"content\":\"\",\"pages\":null,\"total_pages\":0,\"read_pages\":0,\"metadata\":null,"
            "\"error_message\":\"读取文档失败: ReadDocumentWithConfig: " +
                (workspace_ / "gone.pdf").string() + ": file not found\"}");
}

TEST_F(DocToolsTest, ToolsInOrderWithTheirParameters) {
  auto list = tools().GetTools();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : *list) {
    auto info = t->Info(Context::Background());
    ASSERT_TRUE(info);
    names.push_back((*info)->name);
    ASSERT_TRUE((*info)->params);
    // The other parameters are marked kOmitEmpty, so a model may leave them out and only file_path
    // is required.
    EXPECT_EQ((*info)->params->at("required"), ojson::array({"file_path"})) << (*info)->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_document_info", "read_document_smart",
                                             "read_document_by_pages", "read_document_by_lines"}));
}

// A relative path that climbs out of the workspace is refused at once, while an absolute path
// outside it depends on the user's answer during an agent turn.
TEST_F(DocToolsTest, PathsLeavingTheWorkspaceAreRefusedOrAsked) {
  std::string outside = dir_.Write("outside/x.txt", "outside text");
  // This file really exists beside the workspace, so the refusal below comes from the path rule
  // and not from a missing file.
  dir_.Write("x.pdf", "%PDF");
  auto up = tools().ReadDocumentSmart(Context::Background(), {"../x.pdf", 0, false, false});
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->error_message.starts_with("读取文档失败: 路径 ../x.pdf 不在工作目录"))
      << up->error_message;
  EXPECT_EQ(up->content, "");

  auto list = tools().GetTools();
  ASSERT_TRUE(list);
  // The same script runs twice: once with a handler that answers the approval request, and once as
  // a non-interactive run without one.
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive ? "chat turn" : "non-interactive");
    // The scripted model first asks for the tool call and then replies "done", so it is called
    // twice in each run.
    auto model = std::make_shared<ts::ScriptedModel>(std::vector<ts::ScriptStep>{
        ts::ToolCallStep(
            {ts::Call("call_1", "read_document_smart",
                      ak::EncodeResult(ReadDocumentSmartRequest{.file_path = outside}))}),
        ts::ReplyStep("done")});
    auto agent = ak::NewModelAgent(Context::Background(),
                                   {.name = "reader", .model = model, .tools = {.tools = *list}});
    ASSERT_TRUE(agent) << agent.error().Message();
    auto runner = std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{*agent, false, std::make_shared<ak::InMemoryCheckpointStore>()});
    engine::RunConfig cfg;
    cfg.Messages = {ak::UserMessage("read it")};
    // Created inside the loop, so the second run starts with its own registry.
    cfg.ApprovalReg = approval::NewRegistry();
    cfg.NonInteractive = !interactive;
    std::string asked;
    cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
      // Keeps the text of the approval question, which the interactive branch checks below.
      if (ev.ActionType == "interrupted") asked = ev.Content;
      return Ok();
    };
    if (interactive) {
      cfg.OnInterrupt = [](const Context&, const std::vector<ak::InterruptPoint>& points)
          -> Result<std::map<std::string, ak::AnyValue>> {
        std::map<std::string, ak::AnyValue> out;
        // Answers each interrupt point under its own id with 1, after which the read goes ahead.
        for (const auto& p : points) out[p.id] = ak::AnyValue::Of(1);
        return out;
      };
    }
    auto [last, st] = engine::New(runner, interactive ? "s-chat" : "s-batch")
                          .Run(Context::Background(), std::move(cfg));
    ASSERT_TRUE(st) << st.error().Message();
    auto inputs = model->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    // The last message of the second model input is the tool's result, so this is the text that
    // the model gets to see.
    const std::string& result = inputs[1].back().content;
    if (interactive) {
      EXPECT_NE(asked.find("需要审批: 访问工作目录外的路径"), std::string::npos) << asked;
      EXPECT_NE(result.find("outside text"), std::string::npos) << result;
    } else {
      // Without a handler the outside text must not reach the model; it receives a refusal text
      // instead, and the run itself still ends without an error.
      EXPECT_EQ(result.find("outside text"), std::string::npos) << result;
      EXPECT_NE(result.find("用户拒绝了对"), std::string::npos) << result;
    }
  }
}

}  // namespace
}  // namespace vantrel::tools::doc
