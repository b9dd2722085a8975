#include "server/handler/multipart.h"

#include <gtest/gtest.h>

namespace vantrel::server::handler {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

TEST(MultipartTest, ReadsValuesAndFilesWithTheirNames) {
  std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
      "docs/in\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\" b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line one\r\n--XyZnot a delimiter\r\nline two\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto form = ParseMultipartForm(kType, body);
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->Value("path"), "docs/in");
  EXPECT_EQ(form->Value("file"), std::nullopt) << "file parts are no values";
  auto files = form->Files("file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*files[0]->filename, "a \"q\" b.txt");
  EXPECT_EQ(files[0]->content_type, "text/plain");
  EXPECT_EQ(files[0]->data, "line one\r\n--XyZnot a delimiter\r\nline two");
  EXPECT_EQ(*files[1]->filename, "");
  EXPECT_EQ(files[1]->data, "");
}

TEST(MultipartTest, RefusesBodiesItCannotDelimit) {
  struct Case {
    std::string type, body;
  } cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", "--\r\n"},
      {kType, "no delimiter at all"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated"},
      {kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
      {kType, "--XyZgarbage\r\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_FALSE(ParseMultipartForm(tc.type, tc.body)) << tc.type << " | " << tc.body;
  }
  // A quoted boundary, and a form of no parts at all.
  auto empty = ParseMultipartForm("multipart/form-data; boundary=\"a b\"", "--a b--\r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
}

}  // namespace
}  // namespace vantrel::server::handler
