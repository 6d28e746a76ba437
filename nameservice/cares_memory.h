// The memory functions c-ares is initialised with (ares_library_init_mem). c-ares allocates
// and frees a few small blocks for every query (the query's record, its copy of the message,
// the two names it compares when the answer comes); glibc's malloc and free cost about 120
// instructions for such a pair, a fifth of what the event thread spends on a query outside the
// kernel. Small blocks are kept for reuse instead, on the thread that frees them.
#pragma once

#include <cstddef>

namespace tandril::cares_memory {

// Blocks of up to kLargestKept bytes are kept, at most kKeptPerClass of each 64-byte class per
// thread; larger ones, and those beyond the count, go back to malloc. Under the address
// sanitizer every block goes to malloc, so that it still sees each use after a free.
inline constexpr std::size_t kLargestKept = 512;
inline constexpr std::size_t kKeptPerClass = 256;

void* allocate(std::size_t size);
void release(void* block);
void* reallocate(void* block, std::size_t size);

} // namespace tandril::cares_memory
