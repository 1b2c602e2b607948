/*
 * Walks an MP4/QuickTime box tree held in memory and estimates how many index entries a demuxer
 * would build from it. Walker recurses through container boxes up to a fixed depth and gives each
 * trak a fresh Track that collects its sample-table counts. When the trak ends, its Entries() are
 * added to the total, as is each trun's sample count. A cmov box only sets the compressed flag. A
 * truncated or undersized box ends the walk of its level instead of failing.
 */
#include "media/mov_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace media {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

bool is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// What one track's sample tables claim.
struct Track {
  uint64_t samples = 0;  // stsz / stz2 sample count
  uint64_t chunks = 0;   // stco / co64 entry count
  // stsc: (first chunk, samples per chunk), as far as the box holds them.
  std::vector<std::pair<uint64_t, uint64_t>> runs;

  // The larger of the demuxer's two ways of indexing the track.
  uint64_t Entries() const {
    uint64_t by_chunk = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      // Chunk numbers start at 1, so a run naming chunk 0 is counted from 1.
      const uint64_t first = std::max<uint64_t>(runs[i].first, 1);
      const uint64_t next = i + 1 < runs.size() ? runs[i + 1].first : chunks + 1;
      const uint64_t count = next > first ? next - first : 0;
      // Each chunk counts once per started 1024 samples. Example: runs (1, 2048) and (5, 100) with
      // 10 chunks give 4 chunks x 2 plus 6 chunks x 1 = 14.
      by_chunk += count * ((runs[i].second + 1023) / 1024);
    }
    return std::max(samples, by_chunk);
  }
};

// A full box's payload after its version and flags, or empty.
std::span<const uint8_t> fullBody(std::span<const uint8_t> body) {
  return body.size() < 4 ? std::span<const uint8_t>() : body.subspan(4);
}

void readTable(const uint8_t* type, std::span<const uint8_t> body, Track& t) {
  const std::span<const uint8_t> b = fullBody(body);
  if (is(type, "stsz") && b.size() >= 8) {
    // In stsz a sample size comes first and the count sits at offset 4; stz2 has reserved bytes
    // and a field size in that place.
    t.samples = be32(b.data() + 4);
  } else if (is(type, "stz2") && b.size() >= 8) {
    t.samples = be32(b.data() + 4);
  } else if ((is(type, "stco") || is(type, "co64")) && b.size() >= 4) {
    t.chunks = be32(b.data());
  } else if (is(type, "stsc") && b.size() >= 4) {
    // The declared count is capped by the 12-byte entries the box actually holds, so a huge count
    // reads no further than the body.
    const uint64_t n = std::min<uint64_t>(be32(b.data()), (b.size() - 4) / 12);
    t.runs.clear();
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = b.data() + 4 + i * 12;
      t.runs.emplace_back(be32(e), be32(e + 4));
    }
  }
}

class Walker {
 public:
  MovIndex Run(std::span<const uint8_t> bytes) {
    walk(bytes, 0, nullptr);
    return out_;
  }

 private:
  static constexpr int kMaxDepth = 16;

  void walk(std::span<const uint8_t> b, int depth, Track* track) {
    if (depth > kMaxDepth) return;
    while (b.size() >= 8) {
      uint64_t size = be32(b.data());
      const uint8_t* type = b.data() + 4;
      size_t head = 8;
      // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of its
      // parent.
      if (size == 1) {
        if (b.size() < 16) return;
        size = be64(b.data() + 8);
        head = 16;
      } else if (size == 0) {
        size = b.size();
      }
      // A size smaller than its own header cannot advance the walk, so the rest of this level is
      // dropped.
      if (size < head) return;
      // A box running past its parent is read as far as it goes.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(size, b.size()));
      const std::span<const uint8_t> body = b.subspan(head, len - head);
      visit(type, body, depth, track);
      b = b.subspan(len);
    }
  }

  void visit(const uint8_t* type, std::span<const uint8_t> body, int depth, Track* track) {
    if (is(type, "cmov")) {
      out_.compressed = true;
    } else if (is(type, "trak")) {
      Track t;
      walk(body, depth + 1, &t);
      out_.entries += t.Entries();
    } else if (is(type, "moov") || is(type, "mdia") || is(type, "minf") || is(type, "stbl") ||
               is(type, "moof") || is(type, "traf") || is(type, "edts")) {
      walk(body, depth + 1, track);
    } else if (is(type, "trun")) {
      const std::span<const uint8_t> b = fullBody(body);
      if (b.size() >= 4) out_.entries += be32(b.data());
    } else if (track != nullptr) {
      readTable(type, body, *track);
    }
  }

  MovIndex out_;
};

}  // namespace

MovIndex MovIndexEntries(std::span<const uint8_t> bytes) { return Walker().Run(bytes); }

}  // namespace media
