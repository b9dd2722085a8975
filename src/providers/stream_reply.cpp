/*
 * Turns two kinds of unusable streamed reply into errors that quote the start of what arrived.
 * CheckStreamReply judges by the content type alone and reads the body only of a web page, so a
 * reply that passes still has its whole stream unread. Both functions shorten their quote through
 * excerpt.
 */
#include "providers/stream_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/retry_rule.h"
#include "common/text.h"

namespace vantrel::providers {

namespace {

// Enough of a page or line to tell what it was.
constexpr size_t kShownRunes = 80;
constexpr size_t kPageBytesRead = 1024;

// Runs of white space become one blank, so a page's start reads as a line.
std::string excerpt(std::string_view s) {
  std::string flat;
  bool blank = false;
  for (char c : text::TrimSpace(s)) {
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space && blank) continue;
    flat += space ? ' ' : c;
    blank = space;
  }
  return text::TruncateRunes(flat, kShownRunes);
}

bool isPage(std::string_view content_type) {
  // Parameters are cut off first: "Text/HTML; charset=utf-8" compares as "text/html". Without a
  // semicolon, find gives npos and substr keeps the whole text.
  std::string media(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "text/html" || media == "application/xhtml+xml";
}

}  // namespace

Status CheckStreamReply(platform::http::Response& resp) {
  const std::string type = resp.Header().Get("Content-Type");
  if (!isPage(type)) return Ok();
  std::string start;
  char buf[512];
  while (start.size() < kPageBytesRead) {
    // The second bound keeps the total at 1024 bytes however the reads are split.
    auto n = resp.Read(buf, std::min(sizeof buf, kPageBytesRead - start.size()));
    // A failed read only ends the quote; what came before it is still shown.
    if (!n || *n == 0) break;
    start.append(buf, *n);
  }
  resp.Close();
  std::string shown = excerpt(start);
  if (shown.empty()) return Fail(fmt::format("模型服务返回的不是流式数据：{}", type));
  return Fail(fmt::format("模型服务返回的不是流式数据：{} {}", type, shown));
}

Error BadStreamData(std::string_view data) {
  return Error(kIncompleteStream,
               fmt::format("模型服务返回的流式数据无法解析：收到的一段不是合法的 JSON（{}）",
                           excerpt(data)));
}

}  // namespace vantrel::providers
