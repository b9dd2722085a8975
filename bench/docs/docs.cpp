// Document text extraction against real peers. PDF: the text of a paper that
// LibreOffice makes, beside `pdftotext` on the same file (median of runs).
// DOCX: a generated large Word document, in MB/s of body XML, and the peak
// RSS of a fresh process that only extracts it, against the body's size;
// then a smaller one read by us and by `pandoc -t plain` (median of runs).
//
//   bench_docs [paper_lines=4000] [docx_megabytes=64] [runs=5] [pandoc_megabytes=4]
//   bench_docs --extract <file.docx>   (the measured child)
//   bench_docs --text <pdf|docx> <in> <out>   (ours as a whole process, the
//   way the peers are timed: read, then write the text to a file)
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/context.h"
#include "pagesift/pagesift.h"
#include "platform/process/process.h"

namespace stdfs = std::filesystem;
namespace ps = vantrel::pagesift;
using Clock = std::chrono::steady_clock;

namespace {

bool run(std::vector<std::string> argv) {
  vantrel::platform::process::Options opts;
  opts.argv = std::move(argv);
  auto r = vantrel::platform::process::Run(vantrel::Context::Background(), std::move(opts));
  return r && r->status.Success();
}

template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// VmHWM of this process in KiB: the high-water mark of its own memory map
// since exec, which a forked parent's pages don't inflate.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The peak RSS in KiB of this program run as `--extract file` (or with no
// file: the bare start-up), as the child reports it.
long childPeakKiB(const std::string& self, const std::string& file) {
  vantrel::platform::process::Options opts;
  opts.argv = {self, "--extract"};
  if (!file.empty()) opts.argv.push_back(file);
  auto r = vantrel::platform::process::Run(vantrel::Context::Background(), std::move(opts));
  if (!r || !r->status.Success()) return -1;
  return std::atol(r->stdout_text.c_str());
}

// A body part of about `bytes` bytes in the shape word processors write:
// styled paragraphs of several runs, and a table every fifty paragraphs.
std::string bodyXml(size_t bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  static const char* words[] = {"orchard", "harvest", "ledger", "quarter", "river",  "signal",
                                "lantern", "copper",  "meadow", "thistle", "harbor", "vessel"};
  // Varied words and numbers, so the part compresses like written text does.
  std::mt19937 rng(7);
  for (size_t n = 0; xml.size() < bytes; ++n) {
    xml += "<w:p><w:pPr><w:pStyle w:val=\"BodyText\"/><w:spacing w:after=\"120\"/></w:pPr>";
    for (int r = 0; r < 4; ++r) {
      xml +=
          "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr><w:t "
          "xml:space=\"preserve\">";
      for (int w = 0; w < 6; ++w) {
        xml += words[rng() % 12];
        xml += ' ';
        if (rng() % 3 == 0) xml += std::to_string(rng() % 100000) + ' ';
      }
      xml += "</w:t></w:r>";
    }
    xml += "</w:p>";
    if (n % 50 == 49) {
      xml += "<w:tbl><w:tr>";
      for (int c = 0; c < 3; ++c)
        xml += "<w:tc><w:p><w:r><w:t>cell " + std::to_string(c) + "</w:t></w:r></w:p></w:tc>";
      xml += "</w:tr></w:tbl>";
    }
  }
  return xml + "</w:body></w:document>";
}

// A Word package around the body, with the parts a word processor asks for.
void writeDocx(const std::string& path, const std::string& body) {
  static const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
      "Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
      "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
      "PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  static const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] :
       {std::pair<const char*, const std::string*>{"[Content_Types].xml", &types},
        {"_rels/.rels", &rels},
        {"word/document.xml", &body}}) {
    zip_file_add(z, name, zip_source_buffer(z, data->data(), data->size(), 0), 0);
  }
  zip_close(z);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--text") {
    auto text = std::string(argv[2]) == "pdf" ? ps::PdfReader().ReadText(argv[3])
                                              : ps::DocxReader().ReadText(argv[3]);
    if (!text) return 1;
    std::ofstream(argv[4], std::ios::binary) << *text;
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--extract") {
    if (argc >= 3) {
      auto text = ps::DocxReader().ReadText(argv[2]);
      if (!text || text->empty()) return 1;
    }
    std::printf("%ld\n", peakKiB());
    return 0;
  }
  const int lines = argc > 1 ? std::atoi(argv[1]) : 4000;
  const size_t docx_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const size_t pandoc_mb = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;

  char tmpl[] = "/tmp/bench-docs-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path dir = tmpl;

  // PDF
  {
    std::ofstream txt(dir / "paper.txt");
    for (int i = 1; i <= lines; ++i) {
      txt << "Line " << i << " of the paper: the orchard ledger for the quarter, with numbers "
          << i * 37 % 1000 << " and " << i * 91 % 777 << ".\n";
    }
    txt.close();
    if (!run({"soffice", "--headless", "--norestore",
              "-env:UserInstallation=file://" + (dir / "lo").string(), "--convert-to", "pdf",
              "--outdir", dir.string(), (dir / "paper.txt").string()})) {
      std::fprintf(stderr, "soffice failed\n");
      return 1;
    }
    const std::string pdf = (dir / "paper.pdf").string();
    auto meta = ps::PdfReader().GetMetadata(pdf);
    size_t bytes = 0;
    double ours = medianMs(runs, [&] {
      auto t = ps::PdfReader().ReadText(pdf);
      bytes = t ? t->size() : 0;
    });
    double theirs = medianMs(runs, [&] {
      run({"pdftotext", "-enc", "UTF-8", pdf, (dir / "out.txt").string()});
    });
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    double ours_proc = medianMs(runs, [&] {
      run({self, "--text", "pdf", pdf, (dir / "ours.txt").string()});
    });
    std::printf("pdf_pages %s\n", meta ? meta->at("pages").c_str() : "?");
    std::printf("pdf_text_bytes %zu\n", bytes);
    std::printf("pdf_ours_ms %.1f\n", ours);
    std::printf("pdf_pdftotext_ms %.1f\n", theirs);
    std::printf("pdf_ratio_ours_over_pdftotext %.3f\n", ours / theirs);
    std::printf("pdf_ours_process_ms %.1f\n", ours_proc);
    std::printf("pdf_ratio_ours_process_over_pdftotext %.3f\n", ours_proc / theirs);
  }

  // DOCX
  {
    const std::string body = bodyXml(docx_mb << 20);
    const std::string docx = (dir / "large.docx").string();
    writeDocx(docx, body);
    size_t bytes = 0;
    double ms = medianMs(runs, [&] {
      auto t = ps::DocxReader().ReadText(docx);
      bytes = t ? t->size() : 0;
    });
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    long base = childPeakKiB(self, "");
    long peak = childPeakKiB(self, docx);
    const double body_mb = static_cast<double>(body.size()) / (1 << 20);
    std::printf("docx_body_mb %.1f\n", body_mb);
    std::printf("docx_file_mb %.1f\n", static_cast<double>(stdfs::file_size(docx)) / (1 << 20));
    std::printf("docx_text_bytes %zu\n", bytes);
    std::printf("docx_ms %.1f\n", ms);
    std::printf("docx_body_mb_per_s %.1f\n", body_mb / (ms / 1000));
    std::printf("docx_peak_rss_mb %.1f\n", peak / 1024.0);
    std::printf("docx_startup_rss_mb %.1f\n", base / 1024.0);
    std::printf("docx_rss_over_body %.2f\n", (peak - base) / 1024.0 / body_mb);
  }

  // DOCX beside pandoc, on one file small enough for pandoc's pace.
  {
    const std::string body = bodyXml(pandoc_mb << 20);
    const std::string docx = (dir / "beside-pandoc.docx").string();
    writeDocx(docx, body);
    size_t ours_bytes = 0;
    double ours = medianMs(runs, [&] {
      auto t = ps::DocxReader().ReadText(docx);
      ours_bytes = t ? t->size() : 0;
    });
    bool ok = true;
    double theirs = medianMs(runs, [&] {
      ok = ok && run({"pandoc", "-t", "plain", "-o", (dir / "pandoc.txt").string(), docx});
    });
    const std::string self = stdfs::canonical("/proc/self/exe").string();
    double ours_proc = medianMs(runs, [&] {
      ok = ok && run({self, "--text", "docx", docx, (dir / "ours.txt").string()});
    });
    if (!ok || ours_bytes == 0) {
      std::fprintf(stderr, "pandoc or our reading failed\n");
      return 1;
    }
    std::printf("docx_pandoc_body_mb %.1f\n", static_cast<double>(body.size()) / (1 << 20));
    std::printf("docx_pandoc_text_bytes %zu %ju\n", ours_bytes,
                static_cast<uintmax_t>(stdfs::file_size(dir / "pandoc.txt")));
    std::printf("docx_pandoc_ours_ms %.1f\n", ours);
    std::printf("docx_pandoc_ms %.1f\n", theirs);
    std::printf("docx_pandoc_over_ours %.1f\n", theirs / ours);
    std::printf("docx_pandoc_ours_process_ms %.1f\n", ours_proc);
    std::printf("docx_pandoc_over_ours_process %.1f\n", theirs / ours_proc);
  }
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
