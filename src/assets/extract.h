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
// renamed over its final name once complete, so the runtime directory
// always holds either the old library or the whole new one, and no name
// planted in the directory beforehand (a symbolic link to another file,
// say) is ever written through. Libraries written before a failure stay; the partial file of
// the failing one is deleted.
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
//   a content read or write fails, the ".part" file cannot be created or
//   closed, or the rename fails: that error (the ".part"
//   file is deleted)
//   "assets: <lib> not found under <rt.Dir>/lib/ in the archive"
base::Error extractTar(syslib::TarReader& tar, const std::string& dest, const Runtime& rt);

}  // namespace assets
