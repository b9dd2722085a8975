/*
 * Feeds ZipStreamWriter through sinks that collect its bytes in a string or refuse them, then has
 * the result read by programs that share none of its code: Python's zipfile and unzip, run as
 * child processes. Both python3 and unzip must therefore be installed. The fixture supplies a
 * temporary folder for source files and the saved archive. Each sink captures local variables by
 * reference, and these are declared before the writer so that they outlive it.
 */
#include "platform/archive/zip_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/process/process.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::archive {
namespace {

namespace stdfs = std::filesystem;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }

  stdfs::path writeFile(const std::string& name, const std::string& bytes) {
    stdfs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  stdfs::path saveZip(const std::string& bytes) { return writeFile("out.zip", bytes); }

  // A program that cannot be run is recorded as a failure and yields an empty Output, so the
  // caller can go on. The exit status is left for the caller to check.
  process::Output run(std::vector<std::string> argv) {
    auto out = process::Run(Context::Background(), {.argv = std::move(argv)});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : process::Output{};
  }

  // Every entry as "name size mtime-utc" after Python has checked every CRC.
  std::string pythonListing(const stdfs::path& zip) {
    // Prints name, uncompressed size, compression method (0 stored, 8 deflated) and flag bit 11,
    // which is 1 when the name is marked as UTF-8. testzip returns the first entry with a bad CRC,
    // and the assert turns that into a failing exit status.
    auto out =
        run({"python3", "-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "bad = z.testzip()\n"
             "assert bad is None, bad\n"
             "for i in z.infolist():\n"
             "    print(i.filename, i.file_size, i.compress_type, (i.flag_bits >> 11) & 1)\n",
             zip.string()});
    EXPECT_TRUE(out.status.Success()) << out.stderr_text;
    return out.stdout_text;
  }

  testing::TempDir tmp_{"zipw"};
  stdfs::path dir_;
};

// The fixed seed gives the same bytes on every run. Each character keeps the low eight bits of one
// generator value, which leaves Deflate nothing to shorten.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(ZipWriterTest, ReadersSeeEveryEntryWithItsBytes) {
  // Incompressible and compressible data, an empty file, a folder and a
  // non-ASCII name, read back by two independent readers.
  const std::string noise = randomBytes(3 * 1024 * 1024 + 17, 7);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  stdfs::path noise_file = writeFile("noise.bin", noise);
  stdfs::path text_file = writeFile("text.txt", text);
  stdfs::path empty_file = writeFile("empty", "");

  std::string zip;
  ZipStreamWriter w([&](std::string_view b) {
    zip.append(b);
    return true;
  });
  const std::time_t when = 1700000000;
  // The writer strips the trailing slash before checking the name; the listing shows it again
  // because the entry is a folder.
  ASSERT_TRUE(w.AddDirectory("top/", when));
  ASSERT_TRUE(w.AddFile("top/noise.bin", noise_file, when));
  // Written as it goes: the big entry is out before the archive is finished.
  EXPECT_GT(zip.size(), noise.size() / 2);
  ASSERT_TRUE(w.AddFile("top/sub/text.txt", text_file, when));
  ASSERT_TRUE(w.AddFile("top/empty", empty_file, when));
  // The escapes spell a two-byte UTF-8 letter. This is the one name outside ASCII, hence the one
  // listing line that ends in 1.
  ASSERT_TRUE(w.AddBytes("top/\xc3\xa9t\xc3\xa9.md", "# hello\n", when));
  ASSERT_TRUE(w.Finish());
  stdfs::path out = saveZip(zip);

  EXPECT_EQ(pythonListing(out),
            "top/ 0 0 0\n"
            "top/noise.bin 3145745 8 0\n"
            "top/sub/text.txt " +
                std::to_string(text.size()) +
                " 8 0\n"
                "top/empty 0 8 0\n"
                "top/\xc3\xa9t\xc3\xa9.md 8 8 1\n");
  // The compressible entry really is deflated.
  EXPECT_LT(zip.size(), noise.size() + text.size() / 2);

  auto test = run({"unzip", "-tq", out.string()});
  EXPECT_TRUE(test.status.Success()) << test.stdout_text << test.stderr_text;
  auto noise_back = run({"unzip", "-p", out.string(), "top/noise.bin"});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(noise_back.stdout_text == noise);
  auto text_back = run({"unzip", "-p", out.string(), "top/sub/text.txt"});
  EXPECT_TRUE(text_back.stdout_text == text);

  // The stored time is the given instant (the extended timestamp is UTC).
  auto mtime = run({"python3", "-c",
                    "import sys, zipfile, struct\n"
                    "i = zipfile.ZipFile(sys.argv[1]).getinfo('top/sub/text.txt')\n"
                    "x = i.extra\n"
                    "while x:\n"
                    "    tag, n = struct.unpack('<HH', x[:4])\n"
                    "    if tag == 0x5455: print(struct.unpack('<I', x[5:9])[0])\n"
                    "    x = x[4 + n:]\n",
                    out.string()});
  // The script walks the extra blocks, each a two-byte tag and a two-byte length before its data.
  // In the timestamp block x[4] holds flags, so the modification time starts at x[5].
  EXPECT_EQ(mtime.stdout_text, "1700000000\n");
}

TEST_F(ZipWriterTest, AnEmptyArchiveIsValid) {
  std::string zip;
  ZipStreamWriter w([&](std::string_view b) {
    zip.append(b);
    return true;
  });
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(pythonListing(saveZip(zip)), "");
  EXPECT_FALSE(w.AddBytes("late", "x", 0)) << "nothing may follow the central directory";
}

TEST_F(ZipWriterTest, ASinkThatRefusesStopsTheArchive) {
  stdfs::path big = writeFile("big.bin", randomBytes(2 * 1024 * 1024, 3));
  size_t taken = 0;
  int calls = 0;
  bool refused = false;
  // Output comes in 64 KiB blocks: after two of them taken is 131072, past the limit of 102400, so
  // the third call refuses. The 2 MiB of random data cannot shrink enough to end before that.
  ZipStreamWriter w([&](std::string_view b) {
    ++calls;
    EXPECT_FALSE(refused) << "the sink is called again after refusing";
    if (taken > 100 * 1024) {
      refused = true;
      return false;
    }
    taken += b.size();
    return true;
  });
  auto st = w.AddFile("big.bin", big, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kIO));
  EXPECT_TRUE(refused);
  // The first failure is stored and returned by every later call before libarchive is reached, so
  // the count must not move.
  int calls_at_stop = calls;
  EXPECT_FALSE(w.AddBytes("more", "x", 0));
  EXPECT_FALSE(w.AddDirectory("dir", 0));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(calls, calls_at_stop);
}

TEST_F(ZipWriterTest, AnUnfinishedWriterWritesNothingWhenDestroyed) {
  std::string zip;
  {
    ZipStreamWriter w([&](std::string_view b) {
      zip.append(b);
      return true;
    });
    // The inner scope destroys the writer while the string still exists, so anything the
    // destructor let through to the sink would be seen below.
    ASSERT_TRUE(w.AddBytes("a.txt", std::string(200 * 1024, 'a'), 0));
  }
  // No central directory was written: the archive is incomplete, not closed.
  EXPECT_EQ(zip.find("PK\x05\x06"), std::string::npos);
}

TEST_F(ZipWriterTest, RefusesNamesThatLeaveTheArchiveAndMissingFiles) {
  std::string zip;
  ZipStreamWriter w([&](std::string_view b) {
    zip.append(b);
    return true;
  });
  // Any ".." component is refused, even in "a/..", which would not climb above the root. A
  // backslash is refused anywhere in the name.
  for (std::string_view name : {"", "/etc/passwd", "../up", "a/../../up", "a/..", "a\\..\\b"}) {
    auto st = w.AddBytes(name, "x", 0);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(kInvalidArgument)) << name;
  }
  // The source is opened and checked before a header is written, so neither failure puts bytes
  // into the archive or marks the writer as failed.
  EXPECT_FALSE(w.AddFile("gone", dir_ / "missing", 0));
  EXPECT_FALSE(w.AddFile("dir", dir_, 0)) << "a folder is not a file";
  // Refused entries leave the archive usable.
  ASSERT_TRUE(w.AddBytes("ok..name.txt", "fine", 0));
  ASSERT_TRUE(w.Finish());
  // Two dots inside a longer component are allowed. The single line also shows that no refused
  // entry left a trace.
  EXPECT_EQ(pythonListing(saveZip(zip)), "ok..name.txt 4 8 0\n");
}

}  // namespace
}  // namespace vantrel::platform::archive
