// Extraction from archives that the tests build with Python's tarfile
// (tests/support/make_tar.py): ustar, PAX and GNU long names, links, "./"
// prefixes, escapes, damaged compression.
#include "assets/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run.h"

namespace assets {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The top directory in the archive and the two library names the linux row must find under its
// lib/. Sorted listings put kOrt before kApi.
const std::string kDir = "sherpa-onnx-v1.13.1-linux-x64-shared-lib";
const std::string kOrt = "libonnxruntime.so";
const std::string kApi = "libsherpa-onnx-c-api.so";

// The runtime table row for linux/amd64, dereferenced directly. Its Libs are the files ExtractLibs
// looks for under kDir/lib/.
Runtime linuxRow() { return *RuntimeFor("linux", "amd64"); }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds an archive in `d` from make_tar.py entries and returns its path.
std::string makeTar(const TempDir& d, const std::string& name, const std::string& format,
                    const std::vector<std::string>& entries, const std::string& compression = "bz2") {
  // Runs the Python helper through the shell, with each path and entry wrapped in single quotes.
  // As used here, entries are kind:path:value, where the kind is f text file, F file of a byte
  // count, d directory, l symbolic link, h hard link, or s sparse file of a declared size with
  // optional trailing data.
  const std::string out = d.path() + "/" + name;
  std::string cmd = "/usr/bin/python3 '" + std::string(TINDREL_SOURCE_DIR) + "/tests/support/make_tar.py' '" + out +
                    "' " + format + " " + compression;
  for (const std::string& e : entries) cmd += " '" + e + "'";
  // A failing helper is recorded, but the path is still returned, so the extraction that follows
  // reports its own error.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  // A missing directory lists as empty. Entries are recursive and relative to dir, so nested ones
  // read like "out/rt".
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExtractLibs, TakesExactlyTheWantedLibrariesInEveryTarVariant) {
  // A name longer than 100 bytes that cleans to the wanted path needs a PAX
  // record or a GNU long-name entry to be stored at all.
  std::string long_ort = kDir + "/lib/";
  // Thirty "x/../" add 150 bytes that clean away. The stored name is then 40 + 5 + 150 + 17 = 212
  // bytes, past the 100-byte ustar name field, yet it still means kDir/lib/kOrt.
  for (int i = 0; i < 30; ++i) long_ort += "x/../";
  long_ort += kOrt;
  struct Case {
    const char* what;
    std::string format;
    std::vector<std::string> entries;
  } const kCases[] = {
      {"plain ustar", "ustar",
       {"d:" + kDir + "/", "d:" + kDir + "/lib/", "f:" + kDir + "/lib/" + kOrt + ":ORT",
        "f:" + kDir + "/lib/" + kApi + ":API", "f:" + kDir + "/lib/libsherpa-onnx-c-api.a:static",
        "f:" + kDir + "/lib/libonnxruntime.so.1.24.4:versioned", "f:" + kDir + "/include/c-api.h:header"}},
      {"./ prefixes", "ustar", {"f:./" + kDir + "/lib/" + kOrt + ":ORT", "f:./" + kDir + "/lib/" + kApi + ":API"}},
      {"PAX long name", "pax", {"f:" + long_ort + ":ORT", "f:" + kDir + "/lib/" + kApi + ":API"}},
      {"GNU long name", "gnu", {"f:" + long_ort + ":ORT", "f:" + kDir + "//lib/./" + kApi + ":API"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string archive = makeTar(d, "a.tar.bz2", c.format, c.entries);
    const std::string dest = d.path() + "/rt/linux-amd64";
    base::Error err = ExtractLibs(archive, dest, linuxRow());
    ASSERT_TRUE(err.ok()) << err.text();
    // Only the two libraries in the table are written, flat in dest. The static archive, the
    // versioned name and the header are skipped.
    EXPECT_EQ(listing(dest), (std::vector<std::string>{kOrt, kApi}));
    EXPECT_EQ(slurp(dest + "/" + kOrt), "ORT");
    EXPECT_EQ(slurp(dest + "/" + kApi), "API");
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/" + kOrt).c_str(), &st), 0);
    // Libraries are created 0755 through the umask, which is read by setting it and restoring it.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  }
}

TEST(ExtractLibs, NothingButTheTablesNamesIsWrittenAndLinksDoNotCount) {
  const std::string lib = kDir + "/lib/";
  struct Case {
    const char* what;
    std::vector<std::string> entries;
  } const kCases[] = {
      {"other top directory", {"f:lib/" + kOrt + ":x", "f:other/lib/" + kOrt + ":x"}},
      {"subdirectory of lib", {"f:" + lib + "sub/" + kOrt + ":x"}},
      {"symbolic link", {"f:" + lib + "real.so:x", "l:" + lib + kOrt + ":real.so"}},
      {"hard link", {"f:" + lib + "real.so:x", "h:" + lib + kOrt + ":" + lib + "real.so"}},
      {"directory", {"d:" + lib + kOrt + "/", "f:" + lib + kOrt + "/inner:x"}},
      {"escapes", {"f:../" + lib + kOrt + ":x", "f:/" + lib + kOrt + ":x", "f:" + lib + "../../../" + kOrt + ":x",
                   "f:../../evil:x", "l:" + lib + "link:/etc/passwd"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::vector<std::string> entries = c.entries;
    // Every case also carries the wanted kApi, so the failure comes from kOrt alone.
    entries.push_back("f:" + lib + kApi + ":API");
    const std::string archive = makeTar(d, "a.tar.bz2", "pax", entries);
    const std::string dest = d.path() + "/out/rt";
    base::Error err = ExtractLibs(archive, dest, linuxRow());
    // Links, a directory, other roots, a subdirectory and paths that climb out all fail to count
    // as kOrt, and each gives the same not-found error.
    EXPECT_EQ(err.text(), "assets: " + kOrt + " not found under " + kDir + "/lib/ in the archive");
    // Not even the library that was found is installed from an archive
    // that lacks another; nothing appears anywhere.
    EXPECT_EQ(listing(d.path()), (std::vector<std::string>{"a.tar.bz2", "out", "out/rt"}));
  }
}

TEST(ExtractLibs, DamagedArchivesFailCleanly) {
  TempDir d;
  // Incompressible content, so that the bzip2 stream spans several blocks.
  const std::string good = makeTar(d, "good.tar.bz2", "ustar",
                                   {"F:" + kDir + "/lib/" + kOrt + ":1500000", "F:" + kDir + "/lib/" + kApi + ":1500000"});
  const std::string reference = d.path() + "/reference";
  // Extracting the good archive gives the reference that any file left by a damaged one must
  // equal.
  ASSERT_TRUE(ExtractLibs(good, reference, linuxRow()).ok());
  const std::string bytes = slurp(good);
  std::string corrupt_head = bytes;
  // XOR with 0x5a on the 50 bytes from offset 10 damages the start of the compressed stream.
  for (size_t i = 10; i < 60; ++i) corrupt_head[i] = static_cast<char>(corrupt_head[i] ^ 0x5a);
  std::string corrupt_tail = bytes;
  // Inverting the 1000 bytes that end 1000 bytes before the end damages a late part, after earlier
  // data has decoded.
  for (size_t i = bytes.size() - 2000; i < bytes.size() - 1000; ++i) corrupt_tail[i] = static_cast<char>(~corrupt_tail[i]);
  // An uncompressed tar, which should be rejected at the bzip2 magic check.
  const std::string plain = makeTar(d, "plain.tar", "ustar", {"f:" + kDir + "/lib/" + kOrt + ":x"}, "none");
  std::ofstream(d.path() + "/junk") << std::string(5000, 'j');
  ASSERT_EQ(std::system(("bzip2 -c '" + d.path() + "/junk' > '" + d.path() + "/junk.bz2'").c_str()), 0);

  struct Case {
    const char* what;
    std::string archive_bytes;
    std::string want_prefix;  // of the error
  } const kCases[] = {
      {"bzip2 corrupt before the first header", corrupt_head, "assets: read archive: "},
      {"not bzip2 at all", slurp(plain), "assets: read archive: bzip2 data invalid: bad magic value"},
      {"bzip2 of something that is not a tar", slurp(d.path() + "/junk.bz2"), "assets: read archive: "},
      {"empty file", std::string(), "assets: read archive: "},
      {"truncated in the middle", bytes.substr(0, bytes.size() / 2), ""},
      {"corrupt near the end", corrupt_tail, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir w;
    const std::string path = w.Write("a.tar.bz2", c.archive_bytes);
    const std::string dest = w.path() + "/rt";
    base::Error err = ExtractLibs(path, dest, linuxRow());
    ASSERT_FALSE(err.ok());
    // An empty want_prefix matches any error, since rfind of "" at 0 returns 0. Those cases only
    // require failure and a clean destination.
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << err.text();
    // The destination exists; a library in it is only ever complete.
    EXPECT_TRUE(fs::is_directory(dest));
    for (const std::string& name : listing(dest)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(name.find(".part"), std::string::npos);
      // A library may be present only if it equals the reference in full; a truncated copy would
      // differ.
      EXPECT_TRUE(slurp(dest + "/" + name) == slurp(reference + "/" + name));
    }
  }
}

// A runtime directory holding an earlier installation.
std::string installedBefore(const TempDir& d) {
  // Seeds both libraries with old contents, so a failed install can be shown to leave them
  // unchanged.
  const std::string dest = d.path() + "/rt";
  fs::create_directories(dest);
  std::ofstream(dest + "/" + kOrt) << "old ORT";
  std::ofstream(dest + "/" + kApi) << "old API";
  return dest;
}

TEST(ExtractLibs, AnArchiveThatIsNotSaneInstallsNothing) {
  // Every archive here carries a digest from the table; the digest says
  // who made it, not that it is sane. The earlier libraries stay as they
  // were, and no partial file is left.
  const std::string lib = kDir + "/lib/";
  // The second spelling, "./" + kDir + "//lib/./", cleans to the same path, so it counts as a
  // duplicate of kOrt.
  const std::string twice = "assets: " + kOrt + " occurs more than once under " + lib + " in the archive";
  struct Case {
    const char* what;
    std::string format;
    std::vector<std::string> entries;
    std::string want;
  } const kCases[] = {
      {"the same library twice", "ustar", {"f:" + lib + kApi + ":API", "f:" + lib + kOrt + ":ORT", "f:" + lib + kOrt + ":evil"}, twice},
      {"the same library under two spellings", "pax",
       {"f:" + lib + kOrt + ":ORT", "f:./" + kDir + "//lib/./" + kOrt + ":evil", "f:" + lib + kApi + ":API"}, twice},
      {"a sparse library that claims 100 GB and holds nothing", "pax",
       {"f:" + lib + kApi + ":API", "s:" + lib + kOrt + ":107374182400"},
       "assets: read archive: " + kOrt + ": the content ends after 0 of the 107374182400 bytes its header declares"},
      {"a sparse library with a hole before its data", "pax",
       {"s:" + lib + kOrt + ":1000,ELF", "f:" + lib + kApi + ":API"},
       ""},  // holes inside are read as zeros: a whole file, installed
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string archive = makeTar(d, "a.tar.bz2", c.format, c.entries);
    const std::string dest = installedBefore(d);
    base::Error err = ExtractLibs(archive, dest, linuxRow());
    // Both names remain in every case: a failure keeps the old files, and the one success replaces
    // them.
    EXPECT_EQ(listing(dest), (std::vector<std::string>{kOrt, kApi}));
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      // The sparse entry declares 1000 bytes ending in "ELF", so its hole reads as 1000 - 3 = 997
      // zero bytes.
      EXPECT_EQ(slurp(dest + "/" + kOrt), std::string(997, '\0') + "ELF");
      EXPECT_EQ(slurp(dest + "/" + kApi), "API");
      continue;
    }
    EXPECT_EQ(err.text(), c.want);
    // Neither old library is replaced on failure, not even kApi, whose entry comes first in the
    // archive.
    EXPECT_EQ(slurp(dest + "/" + kOrt), "old ORT");
    EXPECT_EQ(slurp(dest + "/" + kApi), "old API");
  }
}

TEST(ExtractLibs, AFullDiskInstallsNothing) {
  // A small file system, as a file-size limit: writes past 1 MiB fail
  // (EFBIG, as ENOSPC would). A sparse library of 100 GB with its data at
  // the end is read as zeros up to there, and a plain one is just too big.
  const std::string lib = kDir + "/lib/";
  const std::vector<std::vector<std::string>> kArchives = {
      {"f:" + lib + kApi + ":API", "s:" + lib + kOrt + ":107374182400,ELF"},
      {"f:" + lib + kApi + ":API", "F:" + lib + kOrt + ":3000000"},
  };
  for (const std::vector<std::string>& entries : kArchives) {
    SCOPED_TRACE(entries.back());
    TempDir d;
    const std::string archive = makeTar(d, "a.tar.bz2", "pax", entries);
    const std::string dest = installedBefore(d);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ would otherwise kill the process at the limit. With it ignored, the write fails with
    // EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // 1 << 20 is 1048576 bytes, below both the 3000000-byte library and the 107374182400-byte
    // sparse one.
    limit.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const base::Error err = ExtractLibs(archive, dest, linuxRow());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    // The failing write goes to a hidden temporary name, "." + kOrt + "." … ".part", in dest,
    // never to the final name, so the old library survives.
    EXPECT_EQ(err.text().rfind("write " + dest + "/." + kOrt + ".", 0), 0u) << err.text();
    EXPECT_THAT(err.text(), ::testing::EndsWith(".part: file too large"));
    EXPECT_EQ(listing(dest), (std::vector<std::string>{kOrt, kApi}));
    EXPECT_EQ(slurp(dest + "/" + kOrt), "old ORT");
    EXPECT_EQ(slurp(dest + "/" + kApi), "old API");
  }
}

TEST(ExtractLibs, ReplacesInPlaceAndReportsFileErrorsUnchanged) {
  TempDir d;
  const std::string archive = makeTar(
      d, "a.tar.bz2", "ustar", {"f:" + kDir + "/lib/" + kOrt + ":new1", "f:" + kDir + "/lib/" + kApi + ":new2"});
  const std::string dest = d.path() + "/rt";
  fs::create_directories(dest);
  std::ofstream(dest + "/" + kOrt) << "old";
  // An existing kOrt is replaced, and the missing kApi is added.
  ASSERT_TRUE(ExtractLibs(archive, dest, linuxRow()).ok());
  EXPECT_EQ(slurp(dest + "/" + kOrt), "new1");
  EXPECT_EQ(listing(dest), (std::vector<std::string>{kOrt, kApi}));

  // A missing archive gives the open error unchanged.
  EXPECT_EQ(ExtractLibs(d.path() + "/absent.tar.bz2", dest, linuxRow()).text(),
            "open " + d.path() + "/absent.tar.bz2: no such file or directory");
  const std::string file = d.Write("plainfile", "x");
  // A regular file on the destination's path makes mkdir fail with the system message.
  EXPECT_EQ(ExtractLibs(archive, file + "/rt", linuxRow()).text(), "mkdir " + file + ": not a directory");

  Runtime none = linuxRow();
  // With no libraries in the row there is nothing to find, so extraction succeeds and writes
  // nothing.
  none.Libs.clear();
  TempDir e;
  EXPECT_TRUE(ExtractLibs(archive, e.path() + "/rt", none).ok());
  EXPECT_TRUE(listing(e.path() + "/rt").empty());
}

TEST(ExtractLibs, NamesPlantedInTheDirectoryAreNeverWrittenThrough) {
  TempDir d;
  const std::string archive = makeTar(
      d, "a.tar.bz2", "ustar", {"f:" + kDir + "/lib/" + kOrt + ":new1", "f:" + kDir + "/lib/" + kApi + ":new2"});
  const std::string victim = d.Write("victim", "precious");
  const std::string dest = d.path() + "/rt";
  fs::create_directories(dest);
  // The partial names an older program used, and the final names, as
  // symbolic links to a file outside the directory.
  for (const std::string& name : {kOrt + ".part", kApi + ".part", kOrt}) {
    // Links are planted at plain ".part" names and at kOrt itself, all pointing to victim.
    fs::create_symlink(victim, dest + "/" + name);
  }
  ASSERT_TRUE(ExtractLibs(archive, dest, linuxRow()).ok());
  // The victim keeps both content and mode, so no write or chmod went through a link.
  EXPECT_EQ(slurp(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the victim's mode is untouched";
  for (const std::string& lib : {kOrt, kApi}) {
    SCOPED_TRACE(lib);
    // symlink_status does not follow links, so this checks that each final name is now a regular
    // file. The planted kOrt link was replaced, not written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/" + lib))) << "a file of its own, not a link";
    ASSERT_EQ(::lstat((dest + "/" + lib).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  }
  EXPECT_EQ(slurp(dest + "/" + kOrt), "new1");
  // The planted links stay as they were, and nothing else is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The planted ".part" links stay, since the temporary names differ from them, and no temporary
  // file remains.
  EXPECT_EQ(names, (std::vector<std::string>{kOrt, kOrt + ".part", kApi, kApi + ".part"}));
}

}  // namespace
}  // namespace assets
