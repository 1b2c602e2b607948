// Verified downloads: what lands on disk from the network is exactly the
// pinned file of the table (table.h), or nothing.
//
// Download streams an Asset over HTTP(S) into a temporary file beside the
// destination, computing the SHA-256 digest while writing, and moves the
// file over the destination with one rename only when the digest matches;
// the destination is never partial or unverified. Verify checks a file
// already on disk. libcurl and libcrypto are opened on first use.
//
// Both run on the caller's thread; the progress callback is called on it
// too, synchronously, between reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "assets/table.h"
#include "base/context.h"
#include "base/error.h"

namespace assets {

// Called with the bytes received so far and the expected total.
using ProgressFunc = std::function<void(int64_t received, int64_t total)>;

// The overall time limit of a download: connection, redirects and body.
inline constexpr long kDownloadTimeoutMs = 900 * 1000;

// Fetches `asset` to `dest` and returns ok when `dest` holds exactly the
// bytes whose digest is asset.SHA256. The request carries
// "User-Agent: tindrel"; `ctx` cancels it; `progress` may be empty. The
// progress total is the announced content length, else asset.Size.
//
// Errors, in the order they can happen:
//   "assets: refusing to download a file without a checksum"  (nothing touched)
//   the parent directory cannot be created (0755): that error
//   "assets: get <url>: <cause>"   no response (network, time limit,
//                                  cancellation, too many redirects)
//   "assets: get <url>: HTTP <code>"   any status but 200; no file created
//   the temporary file ".<base>.*.part" (0600) cannot be created: that error
//   a write to it fails: that error
//   "assets: read <url>: <cause>"  the body breaks off (cause wraps
//                                  base::ErrCanceled() when cancelled)
//   "assets: <name>: checksum mismatch\n  want <hex>\n  got  <hex>"
//   chmod 0644, flushing it to the device, closing it or the rename
//   fails: that error
// On every failure the temporary file is gone and `dest` is untouched;
// directories created on the way stay.
base::Error Download(const base::Context& ctx, const Asset& asset, const std::string& dest,
                     const ProgressFunc& progress);

// Returns ok when the SHA-256 of the file at `path` equals asset.SHA256
// exactly (an upper-case expected value never matches). Errors: the open or
// read error, or "assets: <base name of path>: checksum mismatch\n  want
// <hex>\n  got  <hex>".
base::Error Verify(const Asset& asset, const std::string& path);

}  // namespace assets
