// Test peers for workbooks: a temporary folder, openpyxl scripts run by the
// system Python, LibreOffice with a profile of its own that recalculates
// every formula on load, and the parts of a ZIP archive read back by libzip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/process/process.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::ooxml::testsupport {

namespace stdfs = std::filesystem;

// The test's folder, with path() as these tests spell it.
class TempDir : public vantrel::testing::TempDir {
 public:
  TempDir() : vantrel::testing::TempDir("ooxml") {}
  const stdfs::path& path() const { return Path(); }
};

struct Ran {
  bool ok = false;
  std::string out;
  std::string err;
};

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

// A Python script (openpyxl imported as `openpyxl`) run with the given
// arguments in sys.argv[1:]; its standard output, or a test failure.
inline std::string Python(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", "import openpyxl, sys\n" + script};
  for (auto& a : args) argv.push_back(std::move(a));
  Ran r = Run(std::move(argv));
  if (!r.ok) ADD_FAILURE() << "python: " << r.err << r.out;
  return r.out;
}

// LibreOffice converts every file into format ("csv", "xlsx") in outdir in
// one run; its profile under dir recalculates workbooks on load.
inline std::vector<std::string> Soffice(const stdfs::path& dir, const std::string& format,
                                        const std::vector<stdfs::path>& files,
                                        const stdfs::path& outdir) {
  const stdfs::path profile = dir / "lo";
  stdfs::create_directories(profile / "user");
  std::ofstream(profile / "user" / "registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop "
         "oor:name=\"OOXMLRecalcMode\" oor:op=\"fuse\"><value>0</value></prop></item>\n"
         "</oor:items>\n";
  std::vector<std::string> argv = {
      "soffice",      "--headless",
      "--norestore",  "-env:UserInstallation=file://" + profile.string(),
      "--convert-to", format,
      "--outdir",     outdir.string()};
  for (const auto& f : files) argv.push_back(f.string());
  Ran r = Run(std::move(argv));
  // Options after a colon are the filter's; a CSV of every sheet is named
  // <stem>-<sheet>.csv.
  const std::string ext = format.substr(0, format.find(':'));
  std::vector<std::string> out;
  for (const auto& f : files) {
    stdfs::path o = outdir / (f.stem().string() + "." + ext);
    bool made = stdfs::exists(o);
    for (const auto& e : stdfs::directory_iterator(outdir)) {
      made |= e.path().filename().string().starts_with(f.stem().string() + "-");
    }
    if (!r.ok || !made) {
      ADD_FAILURE() << "soffice " << format << " " << f << ": " << r.err << r.out;
    }
    out.push_back(o.string());
  }
  return out;
}

inline std::string ReadAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `parts` as a ZIP archive at `file` (replacing it); false on failure.
inline bool WriteZipParts(const stdfs::path& file,
                          const std::map<std::string, std::string>& parts) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, bytes] : parts) {
    zip_file_add(z, name.c_str(), zip_source_buffer(z, bytes.data(), bytes.size(), 0), 0);
  }
  return zip_close(z) == 0;
}

// Every entry of a ZIP archive, inflated, by name.
inline std::map<std::string, std::string> ZipParts(const stdfs::path& file) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    ADD_FAILURE() << "zip_open " << file << ": " << err;
    return out;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out[st.name] = std::move(data);
  }
  zip_close(z);
  return out;
}

}  // namespace vantrel::platform::ooxml::testsupport
