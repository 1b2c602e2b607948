// Fuzzes the library extraction with arbitrary bytes, read as a plain tar
// stream (or, when the first byte is odd, as bzip2 data) through extractTar
// into a scratch directory. Checks that it never writes anything but the
// wanted libraries, under their own names, directly in the destination;
// that it leaves no ".part" file; and that success means every library was
// written. The sanitizers catch memory errors in our code and libarchive's
// callbacks.
//
// Seeds: fuzz/seeds/extract_tar_fuzz, small archives for the row below (top
// directory "d", libraries "a.so" and "b.so"), made by
// fuzz/seeds/make_seeds.py.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/extract.h"
#include "base/fs.h"
#include "base/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::TempDir scratch = *base::TempDir::Make("", "extract-fuzz-*");
  const std::string dest = scratch.path() + "/rt";
  const assets::Runtime rt{"linux", "amd64", {}, "d", {"a.so", "b.so"}};

  const bool bzip2 = size > 0 && (data[0] & 1) != 0;
  base::Result<syslib::TarReader> tar =
      syslib::TarReader::FromMemory(data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0,
                                    bzip2 ? syslib::TarReader::kBzip2 : syslib::TarReader::kNone);
  check(tar.ok());
  base::Error err = assets::extractTar(*tar, dest, rt);

  // Only the destination beside nothing; in it only wanted names.
  const std::vector<std::string> top = entries(scratch.path());
  check(top.size() == 1 && top[0] == "rt");
  std::vector<std::string> written = entries(dest);
  for (const std::string& name : written) check(name == "a.so" || name == "b.so");
  if (err.ok()) check(written.size() == 2);
  (void)base::RemoveAll(dest);
  return 0;
}
