// The C interface of vantrel_pdf, the module that holds our use of poppler.
// poppler and the twenty libraries it pulls in (fonts, colour, images, NSS)
// are only needed to read a PDF, so they are opened with the module on the
// first PDF read instead of at every start. Plain C types only: the module
// shares no code, globals or allocator-owned objects with the program.
#pragma once

#include <stddef.h>

extern "C" {

typedef struct VantrelPdfDocument VantrelPdfDocument;

// Receives a piece of text: UTF-8 bytes, or UTF-16 units for info strings.
typedef void (*VantrelPdfBytesSink)(void* ctx, const char* data, size_t size);
typedef void (*VantrelPdfUnitsSink)(void* ctx, const char16_t* units, size_t count);

struct VantrelPdfApi {
  // The interface version below; a module of another version is refused.
  int version;
  // A document over data, which must outlive it; null when the bytes are no
  // PDF poppler can open or the document is locked.
  VantrelPdfDocument* (*open)(const char* data, size_t size);
  void (*close)(VantrelPdfDocument* doc);
  int (*pages)(VantrelPdfDocument* doc);
  // Page i's text in reading order; 0 when the page can't be made.
  int (*page_text)(VantrelPdfDocument* doc, int i, VantrelPdfBytesSink sink, void* ctx);
  // The information-dictionary string under key, as poppler's UTF-16 units;
  // 0 when the dictionary has no such key.
  int (*info)(VantrelPdfDocument* doc, const char* key, VantrelPdfUnitsSink sink, void* ctx);
};

#define VANTREL_PDF_API_VERSION 1
#define VANTREL_PDF_ENTRY "vantrel_pdf_api"

// The module's one exported symbol.
const VantrelPdfApi* vantrel_pdf_api(void);
}
