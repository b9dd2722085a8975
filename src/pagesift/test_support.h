// Fixtures for the reader tests: a temporary folder, files and ZIP archives
// written by the test, and the real producers (pandoc, LibreOffice, poppler's
// command-line tools) run as child processes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "platform/process/process.h"
#include "testing/temp_dir.h"

namespace vantrel::pagesift::testsupport {

namespace stdfs = std::filesystem;

// The test's folder, with path() as these tests spell it.
class TempDir : public vantrel::testing::TempDir {
 public:
  TempDir() : vantrel::testing::TempDir("pagesift") {}
  const stdfs::path& path() const { return Path(); }
};

// A ZIP archive whose directory lists the entries in the given order.
inline std::string WriteZip(const stdfs::path& file,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    ADD_FAILURE() << "zip_open " << file << ": " << err;
    return file.string();
  }
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      ADD_FAILURE() << "zip_file_add " << name;
      if (src) zip_source_free(src);
    }
  }
  if (zip_close(z) != 0) {
    ADD_FAILURE() << "zip_close " << file;
    zip_discard(z);
  }
  return file.string();
}

// A hand-written PDF: one page per text (Helvetica, each text one line of
// ASCII), the page numbered broken_page (1-based, 0 for none) with contents
// of the wrong type, and an information dictionary of raw entries such as
// {"Title", "<FEFF0041>"}; no dictionary when info is empty.
inline std::string MakePdf(const std::vector<std::string>& pages,
                           const std::vector<std::pair<std::string, std::string>>& info = {},
                           int broken_page = 0) {
  std::vector<std::string> objs;
  const int n = static_cast<int>(pages.size());
  const int font = 3 + 2 * n;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(3 + i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (int i = 0; i < n; ++i) {
    std::string contents = broken_page == i + 1 ? "5" : std::to_string(3 + n + i) + " 0 R";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + contents +
                   " /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
  }
  for (int i = 0; i < n; ++i) {
    std::string stream = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objs.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                   "\nendstream");
  }
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  if (!info.empty()) {
    std::string dict = "<<";
    for (const auto& [k, v] : info) dict += " /" + k + " " + v;
    objs.push_back(dict + " >>");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R";
  if (!info.empty()) out += " /Info " + std::to_string(objs.size()) + " 0 R";
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

struct Ran {
  bool ok = false;
  std::string out;
  std::string err;
};

// argv run to its end within a generous limit; LibreOffice is slow on a
// loaded machine.
inline Ran Run(std::vector<std::string> argv,
               std::chrono::seconds limit = std::chrono::seconds(300)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  platform::process::Options opts;
  opts.argv = std::move(argv);
  auto r = platform::process::Run(ctx, std::move(opts));
  cancel();
  Ran out;
  if (!r) {
    out.err = r.error().Message();
    return out;
  }
  out.ok = r->status.Success();
  out.out = std::move(r->stdout_text);
  out.err = std::move(r->stderr_text);
  return out;
}

// LibreOffice converts file into format ("docx", "pptx", "pdf") in outdir with
// a profile of its own under dir, so parallel tests don't share one.
inline std::string Soffice(const stdfs::path& dir, const std::string& format,
                           const stdfs::path& file, const stdfs::path& outdir) {
  Ran r = Run({"soffice", "--headless", "--norestore",
               "-env:UserInstallation=file://" + (dir / "lo-profile").string(), "--convert-to",
               format, "--outdir", outdir.string(), file.string()});
  stdfs::path out = outdir / (file.stem().string() + "." + format);
  if (!r.ok || !stdfs::exists(out)) {
    ADD_FAILURE() << "soffice " << format << " " << file << ": " << r.err << r.out;
  }
  return out.string();
}

}  // namespace vantrel::pagesift::testsupport
