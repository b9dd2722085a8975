// Plain text, Markdown and RTF: files read whole as one page.
#include "pagesift/internal.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

// The cause given by readWholeFile is replaced by kFailedToRead. The caller passes op so that the
// message names the public method that was called.
Result<std::string> readAll(std::string_view op, const std::string& path) {
  auto data = detail::readWholeFile(path);
  if (!data) return Fail(NewError(op, path, kFailedToRead));
  return std::move(*data);
}

// Any failure to get the file's status is reported as kFileNotFound, whatever its cause.
Result<Metadata> statusMetadata(std::string_view op, const std::string& path) {
  auto m = detail::fileStatusMetadata(path);
  if (!m) return Fail(NewError(op, path, kFileNotFound));
  return std::move(*m);
}

// Turns a metadata error into an absent value, so that text already read is still returned.
std::optional<Metadata> optionalMetadata(const Result<Metadata>& m) {
  if (!m) return std::nullopt;
  return *m;
}

// Shared by the text and Markdown readers. The reader itself is passed in so that the metadata
// comes from its own GetMetadata, while op labels a failed read.
Result<DocumentResult> readPlainWithConfig(const ConfigurableReader& r, std::string_view op,
                                           const std::string& path, const ReadConfig* config) {
  ASSIGN_OR_RETURN(std::string content, readAll(op, path));
  return detail::singlePageResult(path, detail::splitLines(content), config,
                                  optionalMetadata(r.GetMetadata(path)));
}

// Plain comparisons keep these tests free of the locale, and bytes of multi-byte UTF-8 characters
// match none of them.
bool isRtfSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

Result<std::string> TxtReader::ReadText(const std::string& path) const {
  return readAll("TxtReader.ReadText", path);
}
Result<Metadata> TxtReader::GetMetadata(const std::string& path) const {
  return statusMetadata("TxtReader.GetMetadata", path);
}
Result<DocumentResult> TxtReader::ReadWithConfig(const std::string& path,
                                                 const ReadConfig* config) const {
  return readPlainWithConfig(*this, "TxtReader.ReadWithConfig", path, config);
}

Result<std::string> MdReader::ReadText(const std::string& path) const {
  return readAll("MdReader.ReadText", path);
}
Result<Metadata> MdReader::GetMetadata(const std::string& path) const {
  return statusMetadata("MdReader.GetMetadata", path);
}
Result<DocumentResult> MdReader::ReadWithConfig(const std::string& path,
                                                const ReadConfig* config) const {
  return readPlainWithConfig(*this, "MdReader.ReadWithConfig", path, config);
}

// The order of the passes matters. Braces go after the control words, because dropping them first
// would turn "\{b" into "\b", which would then be taken for a control word and lost.
std::string removeRtfControls(std::string_view in) {
  // 1. "\rtf" and its version number.
  std::string s1;
  s1.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // The digit is required: a bare "\rtf" is left for the next pass, which removes it as an
    // ordinary control word. A blank after the version number survives this pass and is trimmed at
    // the end.
    if (in.compare(i, 4, "\\rtf") == 0 && i + 4 < in.size() && isDigit(in[i + 4])) {
      i += 4;
      while (i < in.size() && isDigit(in[i])) ++i;
      continue;
    }
    s1 += in[i++];
  }
  // 2. Control words with their parameter and one delimiting white space;
  // control symbols stay.
  std::string s2;
  s2.reserve(s1.size());
  for (size_t i = 0; i < s1.size();) {
    // A word is a run of lowercase letters and then digits, so "\f0\pard Hello" loses "\f0", then
    // "\pard " and leaves "Hello". In "\\par" the first backslash has no letter after it and is
    // copied, and the second starts a control word.
    if (s1[i] == '\\' && i + 1 < s1.size() && isLower(s1[i + 1])) {
      ++i;
      while (i < s1.size() && isLower(s1[i])) ++i;
      while (i < s1.size() && isDigit(s1[i])) ++i;
      // One white space character is taken at most: of two blanks after a word the second is text,
      // and of a CRLF the line feed remains and later becomes a blank.
      if (i < s1.size() && isRtfSpace(s1[i])) ++i;
      continue;
    }
    s2 += s1[i++];
  }
  // 3 and 4. No braces; white space runs become one blank.
  std::string s3;
  s3.reserve(s2.size());
  bool inSpace = false;
  for (char c : s2) {
    // A dropped brace leaves inSpace as it was, so the blanks on both sides in "a } b" still merge
    // into one.
    if (c == '{' || c == '}') continue;
    if (isRtfSpace(c)) {
      if (!inSpace) s3 += ' ';
      inSpace = true;
      continue;
    }
    s3 += c;
    inSpace = false;
  }
  // 5. Trimmed.
  return std::string(detail::trimSpace(s3));
}

Result<std::string> RtfReader::ReadText(const std::string& path) const {
  ASSIGN_OR_RETURN(std::string content, readAll("RtfReader.ReadText", path));
  return removeRtfControls(content);
}
Result<Metadata> RtfReader::GetMetadata(const std::string& path) const {
  return statusMetadata("RtfReader.GetMetadata", path);
}
Result<DocumentResult> RtfReader::ReadWithConfig(const std::string& path,
                                                 const ReadConfig* config) const {
  // Stripping has turned each line feed into a blank by the time the text is split, so the page
  // holds exactly one line, at index 0, before any line choice applies.
  ASSIGN_OR_RETURN(std::string content, readAll("RtfReader.ReadWithConfig", path));
  return detail::singlePageResult(path, detail::splitLines(removeRtfControls(content)), config,
                                  optionalMetadata(GetMetadata(path)));
}

}  // namespace vantrel::pagesift
