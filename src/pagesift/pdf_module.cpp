// vantrel_pdf: poppler behind the C interface of pdf_module.h. Built as a
// module of its own and linked against poppler only; nothing thrown here
// leaves it.
#include "pagesift/pdf_module.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

struct VantrelPdfDocument {
  std::unique_ptr<poppler::document> doc;
};

namespace {

VantrelPdfDocument* openDocument(const char* data, size_t size) try {
  if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data, static_cast<int>(size)));
  if (!doc || doc->is_locked()) return nullptr;
  return new VantrelPdfDocument{std::move(doc)};
} catch (...) {
  return nullptr;
}

void closeDocument(VantrelPdfDocument* doc) { delete doc; }

int pageCount(VantrelPdfDocument* doc) { return doc->doc->pages(); }

int pageText(VantrelPdfDocument* doc, int i, VantrelPdfBytesSink sink, void* ctx) try {
  std::unique_ptr<poppler::page> page(doc->doc->create_page(i));
  if (!page) return 0;
  poppler::byte_array bytes =
      page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  sink(ctx, bytes.data(), bytes.size());
  return 1;
} catch (...) {
  return 0;
}

int infoString(VantrelPdfDocument* doc, const char* key, VantrelPdfUnitsSink sink, void* ctx) try {
  const std::vector<std::string> present = doc->doc->info_keys();
  if (std::find(present.begin(), present.end(), key) == present.end()) return 0;
  poppler::ustring u = doc->doc->info_key(key);
  std::u16string units(u.begin(), u.end());
  sink(ctx, units.data(), units.size());
  return 1;
} catch (...) {
  return 0;
}

constexpr VantrelPdfApi kApi{
    VANTREL_PDF_API_VERSION, openDocument, closeDocument, pageCount, pageText, infoString};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VantrelPdfApi* vantrel_pdf_api(void) {
  // poppler reports every syntax problem on standard error; a broken page is
  // an expected outcome here, not a message for the user's terminal.
  static const bool quiet = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  return &kApi;
}
