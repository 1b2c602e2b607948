#include "assets/extract.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/path.h"

namespace assets {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Copies the current entry into `part` and checks that it delivered every
// byte its header declares; the first read or write error is returned (the
// caller deletes the partial file).
base::Error copyEntry(syslib::TarReader& tar, const syslib::TarReader::Entry& entry, const std::string& lib,
                      base::File& part, std::vector<char>& buf) {
  int64_t copied = 0;
  for (;;) {
    base::Result<size_t> n = tar.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (base::Error err = part.Write(buf.data(), *n); !err.ok()) return err;
    copied += static_cast<int64_t>(*n);
  }
  // libarchive does not deliver a sparse entry's trailing hole: a header
  // that claims 100 GB over no data at all reads as an empty file.
  if (entry.size >= 0 && copied != entry.size) {
    return base::Error::New("assets: read archive: " + lib + ": the content ends after " + std::to_string(copied) +
                            " of the " + std::to_string(entry.size) + " bytes its header declares");
  }
  return base::Error();
}

// The partial files written so far, deleted on every way out unless they
// were moved into place.
struct Partials {
  std::map<std::string, std::string> by_lib;  // library name -> partial path
  ~Partials() {
    for (const auto& [lib, path] : by_lib) {
      if (!path.empty()) (void)base::Remove(path);
    }
  }
};

}  // namespace

base::Error ExtractLibs(const std::string& archive, const std::string& dest, const Runtime& rt) {
  base::Result<base::File> f = base::File::Open(archive);
  if (!f.ok()) return f.error();
  base::Result<syslib::TarReader> tar = syslib::TarReader::FromFd(f->fd(), syslib::TarReader::kBzip2);
  if (!tar.ok()) return tar.error();
  return extractTar(*tar, dest, rt);
}

base::Error extractTar(syslib::TarReader& tar, const std::string& dest, const Runtime& rt) {
  if (base::Error err = base::MkdirAll(dest, 0755); !err.ok()) return err;
  std::set<std::string> wanted(rt.Libs.begin(), rt.Libs.end());
  const std::string prefix = rt.Dir + "/lib/";
  std::vector<char> buf;
  Partials partials;

  syslib::TarReader::Entry entry;
  for (;;) {
    base::Result<bool> more = tar.Next(entry);
    if (!more.ok()) return base::Error::Wrap("assets: read archive: " + more.error().text(), more.error());
    if (!*more) break;
    if (!entry.regular) continue;
    const std::string name = base::CleanPath(entry.name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (rest.find('/') != std::string::npos) continue;
    auto lib = wanted.find(rest);
    if (lib == wanted.end()) continue;
    // Which of two copies is the library? Neither: the archive is refused.
    if (partials.by_lib.count(*lib) != 0) {
      return base::Error::New("assets: " + *lib + " occurs more than once under " + prefix + " in the archive");
    }

    // The name written is the table's, not the archive's. The partial file
    // gets a fresh name nobody could have prepared (a symbolic link planted
    // as "libonnxruntime.so.part" is never followed), and only the rename,
    // once the whole archive has been read, puts it under the library's
    // name.
    base::Result<base::File> part = base::File::CreateTemp(dest, "." + *lib + ".*.part", 0755);
    if (!part.ok()) return part.error();
    partials.by_lib[*lib] = part->path();
    if (buf.empty()) buf.resize(kCopyBuffer);
    base::Error err = copyEntry(tar, entry, *lib, *part, buf);
    // On the device before it has a name: a crash never leaves an empty
    // library under the final name.
    if (err.ok()) err = part->Sync();
    if (err.ok()) err = part->Close();
    if (!err.ok()) return err;
  }
  for (const std::string& lib : rt.Libs) {
    if (partials.by_lib.count(lib) == 0) {
      return base::Error::New("assets: " + lib + " not found under " + prefix + " in the archive");
    }
  }
  for (auto& [lib, partial] : partials.by_lib) {
    if (base::Error err = base::Rename(partial, base::JoinPath({dest, lib})); !err.ok()) return err;
    partial.clear();
  }
  return base::Error();
}

}  // namespace assets
