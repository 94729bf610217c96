// A hint for buffers of several megabytes that are filled once and read
// through (a page of rows, the blocks an answer is received into): where the
// system backs memory with large pages on request, such a buffer is mapped in
// a few faults instead of thousands of 4 KB ones. Nothing depends on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

inline void adviseLargePages(const void* at, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;
    if (bytes < 2 * kLarge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kLarge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)at;
    (void)bytes;
#endif
}
