// Extraction of the native libraries from a release archive.
//
// A release archive (a bzip2-compressed tar) holds a whole distribution;
// the program needs only the libraries of a runtime row (rt.Libs), flat in
// the runtime directory. Only regular files whose cleaned path is exactly
// "<rt.Dir>/lib/<name>" with <name> one of rt.Libs are written, each to
// "<dest>/<name>": the output name comes from the table, never from the
// archive, so nothing outside `dest` can be written whatever the archive
// holds. Links, directories and other entries are skipped.
//
// Each library is written to a new file created exclusively under a random
// name, ".<name>.<random>.part" (0755 before the file-creation mask), and
// must deliver exactly the bytes its header declares (a sparse entry whose
// claimed size is a hole is refused, not installed short). Only after the
// whole archive has been read, every library found once and only once, are
// the files flushed to the device moved over their final names, so the
// runtime directory holds either the old libraries or the whole new set,
// and no name planted in the directory beforehand (a symbolic link to
// another file, say) is ever written through. On any failure the partial
// files are deleted and the final names are left as they were.
#pragma once

#include <string>

#include "assets/table.h"
#include "base/error.h"
#include "syslib/tar_reader.h"

namespace assets {

// Extracts rt.Libs from the bzip2-compressed tar at `archive` into `dest`.
// Errors: the archive's open error (nothing written), then those of
// extractTar.
base::Error ExtractLibs(const std::string& archive, const std::string& dest, const Runtime& rt);

// Extracts rt.Libs from the tar stream `tar` into `dest`, in one pass.
// Errors:
//   `dest` cannot be created (0755, with parents): that error
//   "assets: read archive: <cause>"  a header cannot be read (damaged
//                                    compression, truncated, not a tar)
//   "assets: read archive: <lib>: the content ends after N of the M bytes
//    its header declares"
//   "assets: <lib> occurs more than once under <rt.Dir>/lib/ in the archive"
//   a content read or write fails (a full disk: "write <part>: no space left
//   on device"), the ".part" file cannot be created, flushed or closed, or
//   the rename fails: that error
//   "assets: <lib> not found under <rt.Dir>/lib/ in the archive"
base::Error extractTar(syslib::TarReader& tar, const std::string& dest, const Runtime& rt);

}  // namespace assets
