#include "assets/extract.h"

#include <map>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "base/path.h"

namespace assets {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Copies the current entry into `part`; the first read or write error is
// returned (the caller deletes the partial file).
base::Error copyEntry(syslib::TarReader& tar, base::File& part, std::vector<char>& buf) {
  for (;;) {
    base::Result<size_t> n = tar.Read(buf.data(), buf.size());
    base::Error err = !n.ok() ? n.error() : *n == 0 ? base::Error() : part.Write(buf.data(), *n);
    if (!err.ok()) return err;
    if (*n == 0) return base::Error();
  }
}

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
  std::map<std::string, bool> found;
  for (const std::string& lib : rt.Libs) found[lib] = false;
  const std::string prefix = rt.Dir + "/lib/";
  std::vector<char> buf;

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
    auto wanted = found.find(rest);
    if (wanted == found.end()) continue;

    // The name written is the table's, not the archive's. The partial file
    // gets a fresh name nobody could have prepared (a symbolic link planted
    // as "libonnxruntime.so.part" is never followed), and only the rename
    // puts it under the library's name.
    const std::string target = base::JoinPath({dest, wanted->first});
    base::Result<base::File> part = base::File::CreateTemp(dest, "." + wanted->first + ".*.part", 0755);
    if (!part.ok()) return part.error();
    const std::string partial = part->path();
    if (buf.empty()) buf.resize(kCopyBuffer);
    base::Error err = copyEntry(tar, *part, buf);
    if (err.ok()) err = part->Close();
    if (err.ok()) err = base::Rename(partial, target);
    if (!err.ok()) {
      (void)part->Close();
      (void)base::Remove(partial);
      return err;
    }
    wanted->second = true;
  }
  for (const std::string& lib : rt.Libs) {
    if (!found[lib]) {
      return base::Error::New("assets: " + lib + " not found under " + rt.Dir + "/lib/ in the archive");
    }
  }
  return base::Error();
}

}  // namespace assets
