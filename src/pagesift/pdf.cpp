// PDF files through poppler: page text in reading order, and the trailer's
// information dictionary in its printed form. poppler lives in the vantrel_pdf
// module (pdf_module.h), opened on the first PDF read.
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/text.h"
#include "pagesift/internal.h"
#include "pagesift/pagesift.h"
#include "pagesift/pdf_module.h"
#include "platform/os/os.h"

namespace vantrel::pagesift {

namespace {

// Where the module may be: beside the program, in ../lib/vantrel from it (an
// installed layout), else where this build put it, for tests and benchmarks
// run from the build folder.
std::vector<std::string> pdfModuleCandidates() {
  std::vector<std::string> out;
  if (auto exe = platform::os::ExecutablePath()) {
    std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
    out.push_back((dir / detail::kPdfModuleFile).string());
    out.push_back(
        (dir / ".." / "lib" / "vantrel" / detail::kPdfModuleFile).lexically_normal().string());
  }
  out.push_back(VANTREL_PDF_MODULE_BUILD_PATH);
  return out;
}

}  // namespace

namespace detail {

Result<const VantrelPdfApi*> LoadPdfModule(const std::vector<std::string>& candidates) {
  std::string tried;
  for (const std::string& path : candidates) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      if (std::error_code ec; std::filesystem::exists(path, ec)) {
        // Present but unusable (poppler missing, say): that is the answer.
        const char* why = dlerror();
        return Fail(fmt::format("PDF support unavailable: {}", why ? why : path));
      }
      tried += tried.empty() ? path : ", " + path;
      continue;
    }
    auto entry = reinterpret_cast<const VantrelPdfApi* (*)()>(dlsym(handle, VANTREL_PDF_ENTRY));
    const VantrelPdfApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->version != VANTREL_PDF_API_VERSION) {
      dlclose(handle);
      return Fail(
          fmt::format("PDF support unavailable: {} is not a matching vantrel_pdf module", path));
    }
    return api;
  }
  return Fail(
      fmt::format("PDF support unavailable: {} not found (looked at {})", kPdfModuleFile, tried));
}

}  // namespace detail

namespace {

const Result<const VantrelPdfApi*>& pdfModule() {
  static const Result<const VantrelPdfApi*> api = detail::LoadPdfModule(pdfModuleCandidates());
  return api;
}

// The file's bytes stay alive beside the document that reads them.
struct OpenPdf {
  const VantrelPdfApi* api = nullptr;
  std::string data;
  VantrelPdfDocument* doc = nullptr;
  OpenPdf() = default;
  OpenPdf(const OpenPdf&) = delete;
  OpenPdf& operator=(const OpenPdf&) = delete;
  ~OpenPdf() {
    if (doc != nullptr) api->close(doc);
  }
  int pages() const { return api->pages(doc); }
};

Result<std::unique_ptr<OpenPdf>> openPdf(std::string_view op, const std::string& path) {
  const auto& api = pdfModule();
  if (!api) {
    return Fail(kFailedToOpen, fmt::format("{}: {}: {}", op, path, api.error().Message()));
  }
  auto data = detail::readWholeFile(path);
  if (!data) {
    return Fail(NewError(op, path, data.error().Is(kTooLarge) ? kFailedToRead : kFailedToOpen));
  }
  auto pdf = std::make_unique<OpenPdf>();
  pdf->api = *api;
  pdf->data = std::move(*data);
  pdf->doc = pdf->api->open(pdf->data.data(), pdf->data.size());
  if (pdf->doc == nullptr) return Fail(NewError(op, path, kFailedToOpen));
  return pdf;
}

void appendBytes(void* ctx, const char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(data, size);
}

void appendUnits(void* ctx, const char16_t* units, size_t count) {
  static_cast<std::u16string*>(ctx)->append(units, count);
}

// The text of page i (0-based), or nothing for a page that can't be made.
// The extractor ends every page with a form feed as a page break; it is no
// part of the page's text.
std::optional<std::string> pageText(const OpenPdf& pdf, int i) {
  std::string t;
  if (pdf.api->page_text(pdf.doc, i, appendBytes, &t) == 0) return std::nullopt;
  if (!t.empty() && t.back() == '\f') t.pop_back();
  return t;
}

// PDFDocEncoding; 0 marks a byte the encoding does not define.
constexpr char16_t kPdfDoc[256] = {
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0x09,   0x0A,   0,
    0,      0x0D,   0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC, 0x20,   0x21,   0x22,   0x23,
    0x24,   0x25,   0x26,   0x27,   0x28,   0x29,   0x2A,   0x2B,   0x2C,   0x2D,   0x2E,   0x2F,
    0x30,   0x31,   0x32,   0x33,   0x34,   0x35,   0x36,   0x37,   0x38,   0x39,   0x3A,   0x3B,
    0x3C,   0x3D,   0x3E,   0x3F,   0x40,   0x41,   0x42,   0x43,   0x44,   0x45,   0x46,   0x47,
    0x48,   0x49,   0x4A,   0x4B,   0x4C,   0x4D,   0x4E,   0x4F,   0x50,   0x51,   0x52,   0x53,
    0x54,   0x55,   0x56,   0x57,   0x58,   0x59,   0x5A,   0x5B,   0x5C,   0x5D,   0x5E,   0x5F,
    0x60,   0x61,   0x62,   0x63,   0x64,   0x65,   0x66,   0x67,   0x68,   0x69,   0x6A,   0x6B,
    0x6C,   0x6D,   0x6E,   0x6F,   0x70,   0x71,   0x72,   0x73,   0x74,   0x75,   0x76,   0x77,
    0x78,   0x79,   0x7A,   0x7B,   0x7C,   0x7D,   0x7E,   0,      0x2022, 0x2020, 0x2021, 0x2026,
    0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
    0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142,
    0x0153, 0x0161, 0x017E, 0,      0x20AC, 0xA1,   0xA2,   0xA3,   0xA4,   0xA5,   0xA6,   0xA7,
    0xA8,   0xA9,   0xAA,   0xAB,   0xAC,   0,      0xAE,   0xAF,   0xB0,   0xB1,   0xB2,   0xB3,
    0xB4,   0xB5,   0xB6,   0xB7,   0xB8,   0xB9,   0xBA,   0xBB,   0xBC,   0xBD,   0xBE,   0xBF,
    0xC0,   0xC1,   0xC2,   0xC3,   0xC4,   0xC5,   0xC6,   0xC7,   0xC8,   0xC9,   0xCA,   0xCB,
    0xCC,   0xCD,   0xCE,   0xCF,   0xD0,   0xD1,   0xD2,   0xD3,   0xD4,   0xD5,   0xD6,   0xD7,
    0xD8,   0xD9,   0xDA,   0xDB,   0xDC,   0xDD,   0xDE,   0xDF,   0xE0,   0xE1,   0xE2,   0xE3,
    0xE4,   0xE5,   0xE6,   0xE7,   0xE8,   0xE9,   0xEA,   0xEB,   0xEC,   0xED,   0xEE,   0xEF,
    0xF0,   0xF1,   0xF2,   0xF3,   0xF4,   0xF5,   0xF6,   0xF7,   0xF8,   0xF9,   0xFA,   0xFB,
    0xFC,   0xFD,   0xFE,   0xFF,
};
static_assert(sizeof(kPdfDoc) / sizeof(kPdfDoc[0]) == 256);

}  // namespace

namespace detail {

// The printed form of an information-dictionary text string. poppler hands
// over UTF-16 units: decoded ones for a string that began with the byte-order
// mark FE FF, and otherwise each byte as one unit. A unit above 0xFF can only
// come from the first kind; all others are read back as the string's bytes,
// decoded from PDFDocEncoding when every byte belongs to it, else as they are.
std::string printedInfoString(const std::u16string& units) {
  bool bytes = true;
  for (char16_t u : units) bytes = bytes && u <= 0xFF;
  std::string s;
  if (bytes) {
    bool pdfDoc = true;
    for (char16_t u : units) pdfDoc = pdfDoc && kPdfDoc[u] != 0;
    for (char16_t u : units) {
      if (pdfDoc) {
        text::AppendUTF8(s, kPdfDoc[u]);
      } else {
        s += static_cast<char>(u);
      }
    }
    return text::Quote(s);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    text::AppendUTF8(s, cp);
  }
  return text::Quote(s);
}

}  // namespace detail

Result<std::string> PdfReader::ReadText(const std::string& path) const {
  ASSIGN_OR_RETURN(auto pdf, openPdf("PdfReader.ReadText", path));
  std::string out;
  const int n = pdf->pages();
  for (int i = 0; i < n; ++i) {
    auto t = pageText(*pdf, i);
    if (!t) continue;
    out += *t;
    out += fmt::format("\n\n--- 第 {} 页 ---\n\n", i + 1);
  }
  return out;
}

Result<Metadata> PdfReader::GetMetadata(const std::string& path) const {
  ASSIGN_OR_RETURN(auto pdf, openPdf("PdfReader.GetMetadata", path));
  static const std::pair<const char*, const char*> kKeys[] = {{"Title", "title"},
                                                              {"Author", "author"},
                                                              {"Subject", "subject"},
                                                              {"Creator", "creator"},
                                                              {"Producer", "producer"},
                                                              {"CreationDate", "creation_date"},
                                                              {"ModDate", "modification_date"}};
  Metadata m;
  for (const auto& [key, name] : kKeys) {
    std::u16string units;
    if (pdf->api->info(pdf->doc, key, appendUnits, &units) == 0) continue;
    m[name] = detail::printedInfoString(units);
  }
  m["pages"] = std::to_string(pdf->pages());
  return m;
}

Result<DocumentResult> PdfReader::ReadWithConfig(const std::string& path,
                                                 const ReadConfig* config) const {
  ASSIGN_OR_RETURN(auto pdf, openPdf("PdfReader.ReadWithConfig", path));
  DocumentResult out;
  out.FilePath = path;
  auto meta = GetMetadata(path);
  if (meta) out.Metadata = std::move(*meta);
  detail::pagedWalk(
      out, config, pdf->pages(),
      [&](int i) -> std::optional<std::vector<std::string>> {
        auto t = pageText(*pdf, i);
        if (!t) return std::nullopt;
        return detail::splitLines(*t);
      },
      [](std::string& content, int i, const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          content += l;
          content += '\n';
        }
        content += fmt::format("\n--- 第 {} 页 ---\n\n", i);
      });
  return out;
}

}  // namespace vantrel::pagesift
