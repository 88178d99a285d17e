#pragma once

// What heap allocations take from the allocator, for queues whose bound must
// hold for the memory they use rather than for their payload: a flood of
// small items costs several times its bytes.
//
// The figures are glibc's: a chunk is the request plus one size word,
// rounded up to 16 bytes and never under 32; a request past the mmap
// threshold (128 KiB until malloc raises it) is mapped on its own, in whole
// pages.

#include <algorithm>
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qvstd
{

constexpr std::size_t HeapChunkBytes(std::size_t request) noexcept
{
    constexpr std::size_t kAlignment = 2 * sizeof(void*);
    constexpr std::size_t kMinimumChunk = 4 * sizeof(void*);
    constexpr std::size_t kMapThreshold = 128 * 1024;
    constexpr std::size_t kPage = 4096;
    if (request >= kMapThreshold)
    {
        return (request + 2 * sizeof(std::size_t) + kPage - 1) / kPage * kPage;
    }
    return std::max(kMinimumChunk, (request + sizeof(std::size_t) + kAlignment - 1) / kAlignment * kAlignment);
}

// A reference-counted block of `bytes` bytes as ByteArray holds one: the
// block and, apart from it, its count (a polymorphic object holding two
// counters, the pointer and the deleter).
constexpr std::size_t SharedBlockBytes(std::size_t bytes) noexcept
{
    return bytes == 0 ? 0 : HeapChunkBytes(bytes) + HeapChunkBytes(4 * sizeof(void*));
}

// Past this many bytes freed at once, ReleaseFreedHeap is worth its walk
// over the heap.
inline constexpr std::size_t kReleaseFreedHeapBytes = 1024 * 1024;

// Hands the free pages of the allocator's arenas back to the system. glibc
// returns only what is free at the top of an arena by itself, so a queue of
// many small items freed at once (a flood's) otherwise stays resident.
inline void ReleaseFreedHeap() noexcept
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace qvstd
