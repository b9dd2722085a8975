// Planning mode over /ws: the deep agent reads a page of a PDF made by
// LibreOffice in the workspace, and the page's text reaches the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/appdir.h"
#include "pagesift/test_support.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "testing/ws_client.h"

namespace vantrel::server {
namespace {

namespace fo = testing::fake_openai;

// Opens the backend with its default configuration; the test picks the deep agent by the mode in
// its chat frame and installs its own model handler.
class DeepModeChat : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Open("deepmode")); }
  void TearDown() override { backend_.Close(); }

  testing::ChatBackend backend_;
};

TEST_F(DeepModeChat, ThePlannerReadsAPdfPageAndTheModelGetsItsText) {
  pagesift::testsupport::TempDir dir;
  std::string body;
  // Enough lines to run past the first page; the checks on the pdftotext output below fail if
  // there is no second page with text.
  for (int i = 1; i <= 120; ++i) body += "Paper line " + std::to_string(i) + " about orchards.\n";
  std::string pdf = pagesift::testsupport::Soffice(dir.path(), "pdf", dir.Write("paper.txt", body),
                                                   dir.path() / "out");
  // The model names the file by its bare name, so it has to lie in the workspace itself, and
  // copy_file does not create the folder.
  std::filesystem::create_directories(WorkspaceDir());
  std::filesystem::copy_file(pdf, std::filesystem::path(WorkspaceDir()) / "paper.pdf");
  // The expected text comes from a separate tool instead of from body, so the test need not know
  // where LibreOffice breaks the page.
  auto page2 =
      pagesift::testsupport::Run({"pdftotext", "-f", "2", "-l", "2", "-enc", "UTF-8", pdf, "-"});
  ASSERT_TRUE(page2.ok) << page2.err;
  const std::string first_line = page2.out.substr(0, page2.out.find('\n'));
  ASSERT_NE(first_line.find("Paper line"), std::string::npos) << page2.out;

  backend_.Model().SetHandler(
      [](const testing::FakeRequest& r) -> std::optional<testing::FakeReply> {
        auto msgs = r.JSON().value("messages", json::array());
        for (const auto& m : msgs) {
          if (m.value("role", "") == "tool") return fo::StreamedReply("read it");
        }
        // The tool counts pages from zero while pdftotext counts from one: page 1 here has to
        // bring the text pdftotext gives for page 2.
        auto args = json{{"file_path", "paper.pdf"}, {"start_page", 1}, {"end_page", 1}}.dump();
        return fo::StreamedReply("", {{"call_1", "read_document_by_pages", args}});
      });
  testing::WSClient c(backend_.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"},
          {"session_id", "123e4567-e89b-12d3-a456-426614174321"},
          {"message", "what is on page two?"},
          {"mode", "deep"}});
  auto frames = c.Until("processing_end");
  ASSERT_FALSE(frames.empty());

  // The request after the tool call carries the tool's result.
  std::optional<json> result;
  // Stops at the first request that holds the answer to call_1, since later requests would repeat
  // it.
  for (const auto& req : backend_.Model().Requests()) {
    for (const auto& m : req.JSON().value("messages", json::array())) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_1") result = m;
    }
    if (result) break;
  }
  ASSERT_TRUE(result) << "no request carried the tool result";
  // The tool message carries its result as a string of JSON, so it is parsed a second time.
  auto parsed = json::parse(result->at("content").get<std::string>());
  EXPECT_EQ(parsed.value("error_message", ""), "");
  ASSERT_EQ(parsed["pages"].size(), 1u);
  EXPECT_EQ(parsed["pages"][0]["page_number"], 1);
  const std::string content = parsed["content"];
  EXPECT_NE(content.find(first_line), std::string::npos) << content;
  EXPECT_NE(content.find("--- 第 1 页 ---"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::server
