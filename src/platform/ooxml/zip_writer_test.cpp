#include "platform/ooxml/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/ooxml/package.h"
#include "platform/ooxml/test_support.h"
#include "platform/ooxml/workbook.h"

namespace vantrel::platform::ooxml {
namespace {

namespace ts = testsupport;

struct Part {
  std::string name;
  std::string data;
  int level;  // -2: copied as stored bytes
};

// Writes parts with ZIP64 forms from zip64From on; true when it went well.
bool writeArchive(const std::string& file, const std::vector<Part>& parts, uint64_t zip64From) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  {
    ZipWriter w(fd, zip64From);
    for (const auto& p : parts) {
      Status st;
      if (p.level == -2) {
        ZipWriter::RawEntry e;
        e.crc = static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(p.data.data()), p.data.size()));
        e.compressedSize = e.size = p.data.size();
        st = w.BeginRaw(p.name, e);
        if (st) st = w.WriteRaw(p.data);
        if (st) st = w.EndRaw();
      } else {
        st = w.Begin(p.name, p.level, 1700000000);
        // In pieces, as a streamed part arrives.
        for (size_t at = 0; st && at < p.data.size(); at += 777) {
          st = w.Write(std::string_view(p.data).substr(at, 777));
        }
        if (st) st = w.End();
      }
      if (!st) {
        ADD_FAILURE() << p.name << ": " << st.error().Message();
        ok = false;
      }
    }
    if (ok) {
      auto st = w.Finish();
      if (!st) ADD_FAILURE() << st.error().Message();
      ok = ok && st;
    }
  }
  ::close(fd);
  return ok;
}

std::string noisy(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// Rows of sheet-like markup, as a large part holds: repetitive, yet not one
// string over and over.
std::string rowsOfCells(size_t n) {
  std::string s;
  for (int r = 1; s.size() < n; ++r) {
    s += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
         std::to_string(r * 7919 % 100003) + "</v></c></row>";
  }
  s.resize(n);
  return s;
}

// Each reader must read every entry back whole, whatever forms the writer
// chose: libzip (our own reader), Python's zipfile and Info-ZIP's unzip.
// Entries past one block are deflated in blocks, ending mid-block or on a
// block's end.
TEST(ZipWriter, ArchivesReadBackWithAndWithoutZip64Forms) {
  ts::TempDir dir;
  const std::vector<Part> parts = {
      {"big/streamed.xml", std::string(5000, 'x') + noisy(3000), 1},
      {"stored.bin", noisy(300), 0},
      {"copied.bin", noisy(500), -2},
      {"tiny.txt", "hello", 3},
      {"名前.xml", "<a/>", 3},
      {"big/blocks.xml", rowsOfCells(300001), 1},
      {"big/even.bin", noisy(size_t{2} << 16), 6},
  };
  struct Case {
    uint64_t zip64From;
    bool zip64;  // end record, descriptors and 64-bit fields expected
  } cases[] = {{0xffffffffu, false}, {100, true}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip64From);
    const std::string file = (dir.path() / "a.zip").string();
    ASSERT_TRUE(writeArchive(file, parts, c.zip64From));
    const std::string bytes = ts::ReadAll(file);
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, c.zip64);
    EXPECT_EQ(bytes.find("PK\x07\x08") != std::string::npos, c.zip64);

    auto stored = ts::ZipParts(file);
    ASSERT_EQ(stored.size(), parts.size());
    for (const auto& p : parts) EXPECT_EQ(stored[p.name], p.data) << p.name;

    auto pkg = Package::Open(file);
    ASSERT_TRUE(pkg) << pkg.error().Message();
    for (const auto& p : parts) {
      auto got = (*pkg)->Read(p.name);
      ASSERT_TRUE(got) << p.name << ": " << got.error().Message();
      EXPECT_EQ(*got, p.data) << p.name;
    }

    const std::string sizes = ts::Python(
        "import zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "print(' '.join('%d' % len(z.read(i)) for i in z.infolist()))\n",
        {file});
    EXPECT_EQ(sizes, "8000 300 500 5 4 300001 131072\n");
    ts::Ran unzip = ts::Run({"unzip", "-tq", file});
    EXPECT_TRUE(unzip.ok) << unzip.out << unzip.err;
  }
}

// A large entry deflated in blocks comes out hardly larger than one deflate
// stream of it would.
TEST(ZipWriter, LargeEntryCompressesAsOneStreamWould) {
  ts::TempDir dir;
  const std::string data = rowsOfCells(size_t{3} << 20);
  const std::string file = (dir.path() / "a.zip").string();
  ASSERT_TRUE(writeArchive(file, {{"sheet.xml", data, 1}}, 0xffffffffu));
  std::string whole(compressBound(data.size()), '\0');
  uLongf wholeSize = whole.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(whole.data()), &wholeSize,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 1),
            Z_OK);
  const size_t archive = ts::ReadAll(file).size();
  EXPECT_LT(archive, wholeSize + wholeSize / 50 + 200) << "one stream: " << wholeSize;
  EXPECT_EQ(ts::ZipParts(file)["sheet.xml"], data);
}

// A writer whose file refuses the bytes reports it, and one dropped with
// blocks still being deflated stops; the next writer works as ever.
TEST(ZipWriter, FailedOrAbandonedEntryStopsCleanly) {
  ts::TempDir dir;
  const std::string data = rowsOfCells(size_t{2} << 20);
  const std::string file = (dir.path() / "a.zip").string();
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ZipWriter w(fd);
    Status st = w.Begin("sheet.xml", 1, 1700000000);
    if (st) st = w.Write(data);
    if (st) st = w.End();
    if (st) st = w.Finish();
    EXPECT_FALSE(st);
    ::close(fd);
  }
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ZipWriter w(fd);
    ASSERT_TRUE(w.Begin("sheet.xml", 1, 1700000000));
    ASSERT_TRUE(w.Write(data));
    ::close(fd);
  }
  ASSERT_TRUE(writeArchive(file, {{"sheet.xml", data, 1}}, 0xffffffffu));
  EXPECT_EQ(ts::ZipParts(file)["sheet.xml"], data);
}

// A workbook whose archive another writer made with 64-bit fields opens and
// reads as any other.
TEST(ZipWriter, WorkbookInZip64ArchiveOpens) {
  ts::TempDir dir;
  const std::string plain = (dir.path() / "plain.xlsx").string();
  const std::string wide = (dir.path() / "wide.xlsx").string();
  auto wb = Workbook::New();
  ASSERT_TRUE(wb->SetCellValue("Sheet1", "B2", std::string("wide")));
  ASSERT_TRUE(wb->SetCellValue("Sheet1", "C3", 2.5));
  ASSERT_TRUE(wb->SaveAs(plain));
  ts::Python(
      "import zipfile\n"
      "src = zipfile.ZipFile(sys.argv[1])\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as out:\n"
      "    for i in src.infolist():\n"
      "        with out.open(i.filename, 'w', force_zip64=True) as f:\n"
      "            f.write(src.read(i))\n",
      {plain, wide});
  ASSERT_NE(ts::ReadAll(wide).find(std::string("\x01\x00\x10\x00", 4)), std::string::npos)
      << "no ZIP64 extra field written";
  auto opened = Workbook::Open(wide);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*(*opened)->GetCellValue("Sheet1", "B2"), "wide");
  EXPECT_EQ(*(*opened)->GetCellValue("Sheet1", "C3"), "2.5");
  // Saved again, it is plain ZIP once more and still reads.
  ASSERT_TRUE((*opened)->SetCellValue("Sheet1", "D4", true));
  ASSERT_TRUE((*opened)->Save());
  EXPECT_EQ(ts::ReadAll(wide).find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(ts::Python("wb = openpyxl.load_workbook(sys.argv[1])\n"
                       "ws = wb['Sheet1']\n"
                       "print(ws['B2'].value, ws['C3'].value, ws['D4'].value)\n",
                       {wide}),
            "wide 2.5 True\n");
}

}  // namespace
}  // namespace vantrel::platform::ooxml
