#include "sherpa/heap_block.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <malloc.h>
#endif

namespace sherpa::detail {

std::optional<size_t> HeapBlockSize(const void* block) {
#ifdef _WIN32
  // The Universal CRT allocates from the process heap, whichever CRT the
  // caller was linked against.
  const SIZE_T size = HeapSize(GetProcessHeap(), 0, block);
  if (size == static_cast<SIZE_T>(-1)) return std::nullopt;
  return static_cast<size_t>(size);
#else
  // glibc, and the sanitizers' allocators that replace it, answer for
  // every live block of the process's heap.
  return malloc_usable_size(const_cast<void*>(block));
#endif
}

}  // namespace sherpa::detail
