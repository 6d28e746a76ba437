// Memory of the profile index. A million-entry cache makes an index of about 150 MB whose
// records are reached at random, so its large blocks are backed by huge pages: lookups are
// then not bound by TLB misses. File contents read in are plain memory (allocBlock with
// huge = false): asking for huge pages there costs more in compaction than their single pass
// gains.
//
// Tuning: text chunks of kArenaChunk (64 KiB) for the first 32, then one huge page (2 MiB)
// each; a text over a quarter chunk gets a block of its own. Node chunks: 64 KiB up to 4 MiB,
// then 2 MiB.
#include "stores/profile_memory.h"

#include <atomic>
#include <cstring>
#include <malloc.h>
#include <new>
#include <sys/mman.h>

namespace tandril::profile {
namespace {

constexpr std::size_t kArenaChunk = 64 * 1024;
constexpr std::size_t kArenaSmallChunks = 32;

} // namespace

namespace {

// What the allocator really holds for each block, so that a free subtracts what its
// allocation added.
std::atomic<std::size_t> g_blockBytes{0};

Block counted(void* p)
{
    g_blockBytes.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed);
    return Block(static_cast<char*>(p));
}

} // namespace

void freeBlock(void* p)
{
    if (p) {
        g_blockBytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}

std::size_t blockBytesInUse() { return g_blockBytes.load(std::memory_order_relaxed); }

Block allocBlock(std::size_t bytes, bool huge)
{
    if (huge && bytes >= kHugePage) {
        bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, bytes);
        if (!p) {
            throw std::bad_alloc();
        }
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        return counted(p);
    }
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return counted(p);
}

char* Arena::alloc(std::size_t n)
{
    if (n > kArenaChunk / 4) {
        m_blocks.push_back(allocBlock(n));
        return m_blocks.back().get();
    }
    if (n > m_left) {
        const std::size_t size = m_blocks.size() < kArenaSmallChunks ? kArenaChunk : kHugePage;
        m_blocks.push_back(allocBlock(size));
        m_cur = m_blocks.back().get();
        m_left = size;
        if (!m_firstChunk) {
            m_firstChunk = m_cur;
        }
    }
    char* p = m_cur;
    m_cur += n;
    m_left -= n;
    reuse(p, n);
    return p;
}

const char* Arena::copy(std::string_view s)
{
    char* p = alloc(s.size() ? s.size() : 1);
    std::memcpy(p, s.data(), s.size());
    return p;
}

void Arena::clear(bool keep)
{
    Block kept;
    if (keep && m_firstChunk) {
        for (Block& b : m_blocks) {
            if (b.get() == m_firstChunk) {
                kept = std::move(b);
                break;
            }
        }
    }
    m_blocks.clear();
    m_cur = nullptr;
    m_left = 0;
    m_firstChunk = nullptr;
    if (kept) {
        m_cur = m_firstChunk = kept.get();
        m_left = kArenaChunk; // at least what the first chunk holds
        keepUnused(m_cur, m_left);
        m_blocks.push_back(std::move(kept));
    } else {
        m_blocks.shrink_to_fit();
    }
}

void NodeSpace::addChunk()
{
    // The rest of the current chunk stays unused; the next one starts at its boundary.
    const std::uint64_t next = m_end;
    const std::size_t size = next < kSmallTotal ? kSmallBytes : kHugePage;
    if (next / 8 + size / 8 > 0xfffffff0ull) {
        throw std::bad_alloc();
    }
    m_chunks.push_back(allocBlock(size, size >= kHugePage));
    m_cursor = next;
    m_end = next + size;
}

void NodeSpace::clear(bool keep)
{
    m_cursor = 0;
    if (keep && !m_chunks.empty()) {
        m_chunks.resize(1); // the first chunk is always a small one
        m_end = kSmallBytes;
        keepUnused(m_chunks[0].get(), kSmallBytes);
        return;
    }
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_end = 0;
}

} // namespace tandril::profile
