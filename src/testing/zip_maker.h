// Test archives (ZIP, tar.gz) written by Python's zipfile and tarfile, independent of
// ours, with the odd entries real archives carry: links, special files,
// setuid modes, names that climb out, sizes that lie.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

extern char** environ;

namespace vantrel::testing {

struct ZipEntry {
  // kHardLink only in a tar.gz: data names the earlier entry.
  enum Kind { kFile, kDir, kLink, kCharDevice, kHardLink };
  std::string name;
  std::string data;  // a link's target for kLink
  unsigned mode = 0644;
  Kind kind = kFile;
  size_t zeros = 0;   // when set, the data is this many zero bytes
  size_t random = 0;  // when set, this many pseudo-random bytes (seeded)
  size_t text = 0;    // when set, this many bytes of random lower-case words
};

struct ZipPlan {
  std::vector<ZipEntry> entries;
  size_t extra_files = 0;  // "f<i>.txt" entries of one byte each, after the entries
  // When set, the first entry's header and directory record claim this many
  // unpacked bytes, whatever it really holds.
  long declared_size = -1;
};

inline const char* kZipMakerScript = R"PY(
import io, json, random, stat, struct, sys, tarfile, zipfile
kinds = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "link": stat.S_IFLNK, "chr": stat.S_IFCHR}
tar_kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "link": tarfile.SYMTYPE,
             "chr": tarfile.CHRTYPE, "hard": tarfile.LNKTYPE}
rng = random.Random(7)
letters = (b"etaoinshrdlucmfwypvbgkqjxz" * 10)[:248] + b"  \n\n  ,."
def payload(e):
    if e["zeros"]:
        return bytes(e["zeros"])
    if e["random"]:
        return rng.randbytes(e["random"])
    if e["text"]:
        return rng.randbytes(e["text"]).translate(letters)
    return e["data"].encode()
def make_tar(plan, out):
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as t:
        for e in plan["entries"]:
            ti = tarfile.TarInfo(e["name"])
            ti.type, ti.mode, ti.mtime = tar_kinds[e["kind"]], e["mode"], 1704164645
            if e["kind"] in ("link", "hard"):
                ti.linkname = e["data"]
                t.addfile(ti)
            elif e["kind"] == "file":
                data = payload(e)
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
            else:
                t.addfile(ti)
        for i in range(plan["extra_files"]):
            ti = tarfile.TarInfo("f%d.txt" % i)
            ti.size = 1
            t.addfile(ti, io.BytesIO(b"x"))
for job in json.load(open(sys.argv[1])):
    plan, out = job["plan"], job["out"]
    if out.endswith(".tar.gz"):
        make_tar(plan, out)
        continue
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in plan["entries"]:
            zi = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 5))
            zi.external_attr = (kinds[e["kind"]] | e["mode"]) << 16
            if e["kind"] == "dir":
                zi.external_attr |= 0x10
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, payload(e))
        for i in range(plan["extra_files"]):
            z.writestr("f%d.txt" % i, b"x", zipfile.ZIP_STORED)
    if plan["declared_size"] >= 0:
        b = bytearray(open(out, "rb").read())
        struct.pack_into("<I", b, 22, plan["declared_size"])
        cd = b.find(b"PK\x01\x02")
        struct.pack_into("<I", b, cd + 24, plan["declared_size"])
        open(out, "wb").write(bytes(b))
)PY";

// Writes each archive to its path (a tar.gz when the path ends so, through
// Python's tarfile) in one run of python3 (its start is the
// slow part); false when python3 failed.
inline bool MakeZips(const std::vector<std::pair<std::filesystem::path, ZipPlan>>& jobs) {
  static const char* kinds[] = {"file", "dir", "link", "chr", "hard"};
  json all = json::array();
  for (const auto& [out, plan] : jobs) {
    json j;
    j["entries"] = json::array();
    for (const auto& e : plan.entries) {
      j["entries"].push_back({{"name", e.name},
                              {"data", e.data},
                              {"mode", e.mode},
                              {"kind", kinds[e.kind]},
                              {"zeros", e.zeros},
                              {"random", e.random},
                              {"text", e.text}});
    }
    j["extra_files"] = plan.extra_files;
    j["declared_size"] = plan.declared_size;
    all.push_back({{"plan", j}, {"out", out.string()}});
  }
  if (jobs.empty()) return true;
  const std::filesystem::path& first = jobs.front().first;
  std::filesystem::path plan_file = first.string() + ".plan.json";
  std::filesystem::path script = first.string() + ".make.py";
  std::ofstream(plan_file) << all.dump();
  std::ofstream(script) << kZipMakerScript;
  std::vector<std::string> args = {"python3", script.string(), plan_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  bool ok = ::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) == 0 &&
            ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  std::filesystem::remove(plan_file, ec);
  std::filesystem::remove(script, ec);
  return ok;
}

inline bool MakeZip(const std::filesystem::path& out, const ZipPlan& plan) {
  return MakeZips({{out, plan}});
}

}  // namespace vantrel::testing
