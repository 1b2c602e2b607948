// How many bytes a heap block that the native library handed us can hold.
//
// The library returns each embedding in an array it allocated with C++
// new[], sized by what the model actually produced, which need not be the
// size the model's metadata promised. The C API says nothing of that size,
// but the allocator knows it: the block's usable size bounds the array
// from above (allocators round a request up a little, never down). The
// extractor uses it so that it never copies past the library's buffer.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>

namespace sherpa::detail {

// The usable size in bytes of the heap block that starts at `block`,
// which must be a live block from the process's C heap (malloc, or C++
// new, which allocates through it). std::nullopt when the platform cannot
// tell.
std::optional<size_t> HeapBlockSize(const void* block);

}  // namespace sherpa::detail
