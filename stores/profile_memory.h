// The profile index's memory: blocks, a bump arena for long texts, and the node space that
// holds the section and key records. Nothing moves once allocated, so text pointers and
// record numbers stay valid until the whole index is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

// Under the address sanitizer, memory an index keeps for reuse is marked unusable until it is
// handed out again, so a text or record used after its index was cleared is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define TANDRIL_PROFILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDRIL_PROFILE_ASAN 1
#endif
#endif
#ifdef TANDRIL_PROFILE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tandril::profile {

// Marks memory kept for reuse as unusable, or usable again (nothing without the sanitizer).
inline void keepUnused([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n)
{
#ifdef TANDRIL_PROFILE_ASAN
    __asan_poison_memory_region(p, n);
#endif
}
inline void reuse([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n)
{
#ifdef TANDRIL_PROFILE_ASAN
    __asan_unpoison_memory_region(p, n);
#endif
}

// Blocks of this size and more are 2 MiB aligned and asked to be backed by huge pages.
inline constexpr std::size_t kHugePage = 2u << 20;

// Gives a block back (Block's deleter).
void freeBlock(void* p);
// The bytes of every block in use, in every profile index (its records, tables, texts and the
// file contents read in).
std::size_t blockBytesInUse();

struct BlockDeleter
{
    void operator()(void* p) const { freeBlock(p); }
};
using Block = std::unique_ptr<char[], BlockDeleter>;

// A block of at least bytes (one for 0); with huge, one of kHugePage or more is rounded up to
// whole huge pages and backed by them where the kernel allows. Throws std::bad_alloc.
Block allocBlock(std::size_t bytes, bool huge = true);

// Bump allocation of text in chunks that never move.
class Arena
{
public:
    // Room for n bytes, valid until clear().
    char* alloc(std::size_t n);
    // A copy of s (not terminated), valid until clear().
    const char* copy(std::string_view s);
    // Forgets every text. With keep, the first chunk stays for the next texts (an index
    // read again keeps it), else everything is given back.
    void clear(bool keep = false);

private:
    std::vector<Block> m_blocks;
    char* m_cur = nullptr;
    std::size_t m_left = 0;
    char* m_firstChunk = nullptr; // the first chunk taken for small texts, in m_blocks
};

// Records addressed by their offset in 8-byte units, in chunks that never move. The first
// 4 MiB come in 64 KiB chunks (small files stay small), the rest in chunks of one huge page
// each. A record never straddles two chunks.
class NodeSpace
{
public:
    static constexpr std::size_t kSmallBytes = 64 * 1024;
    static constexpr std::size_t kSmallChunks = 64;
    static constexpr std::size_t kSmallTotal = kSmallBytes * kSmallChunks;

    // The record that alloc() numbered index.
    void* at(std::uint32_t index) const
    {
        const std::uint64_t off = static_cast<std::uint64_t>(index) * 8;
        if (off < kSmallTotal) {
            return m_chunks[off / kSmallBytes].get() + off % kSmallBytes;
        }
        const std::uint64_t big = off - kSmallTotal;
        return m_chunks[kSmallChunks + big / kHugePage].get() + big % kHugePage;
    }
    // Room for a record of bytes (rounded up to 8), by number. Throws std::bad_alloc when
    // the numbers run out.
    std::uint32_t alloc(std::size_t bytes)
    {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (m_cursor + bytes > m_end) {
            addChunk();
        }
        const std::uint32_t index = static_cast<std::uint32_t>(m_cursor / 8);
        m_cursor += bytes;
#ifdef TANDRIL_PROFILE_ASAN
        reuse(at(index), bytes);
#endif
        return index;
    }
    // Forgets every record. With keep, the first chunk stays for the next records, else
    // everything is given back.
    void clear(bool keep = false);

private:
    void addChunk();

    std::vector<Block> m_chunks;
    std::uint64_t m_cursor = 0;
    std::uint64_t m_end = 0;
};

// Typed access to the records of a node space.
template <class T> struct NodeView
{
    const NodeSpace* nodes;
    T& operator[](std::uint32_t i) const { return *static_cast<T*>(nodes->at(i)); }
};

} // namespace tandril::profile
