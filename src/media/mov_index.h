// How large an index FFmpeg's MOV/MP4 demuxer builds for a file, read from
// the file's own sample tables before the demuxer sees them.
//
// The demuxer makes one index entry (24 bytes, and about as much again
// while it applies an edit list) per packet of every track while it opens
// the file, before a single packet is read: per sample of the sample-size
// table ("stsz"/"stz2"), or, for uncompressed audio, per 1024 samples of
// every chunk ("stsc" times "stco"/"co64"), and per sample of every track
// fragment run ("trun"). Those counts are numbers in the header, not data:
// a 914-byte file can claim 42 chunks of 2^31 - 1 samples each, and the
// demuxer then fills 2 GB of index. MovIndexEntries adds the counts up so
// the caller can refuse such a file, or count the index's memory, first.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace media {

struct MovIndex {
  // Index entries the demuxer may build for the whole file (an upper
  // bound: the larger of the per-sample and the per-chunk count of every
  // track, plus every fragment run).
  uint64_t entries = 0;
  // A compressed movie header ("cmov"), whose tables cannot be read
  // without inflating it.
  bool compressed = false;
};

// Walks the boxes of `bytes` (the whole file). Boxes cut off by the end of
// the input, or not laid out as boxes at all, end the walk at that point:
// the demuxer refuses them by itself.
MovIndex MovIndexEntries(std::span<const uint8_t> bytes);

}  // namespace media
