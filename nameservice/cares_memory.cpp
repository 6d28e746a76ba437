#include "nameservice/cares_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TANDRIL_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDRIL_PLAIN_MALLOC 1
#endif
#endif

namespace tandril::cares_memory {

#if defined(TANDRIL_PLAIN_MALLOC)

void* allocate(std::size_t size) { return std::malloc(size); }
void release(void* block) { std::free(block); }
void* reallocate(void* block, std::size_t size) { return std::realloc(block, size); }

#else

namespace {

constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = kLargestKept / kClassBytes;
constexpr std::size_t kLarge = ~std::size_t{0};

// In front of every block: its class (kLarge: not kept) and the bytes it can hold. Sixteen
// bytes keep the block aligned as malloc's are.
struct alignas(16) Header
{
    std::size_t kind;
    std::size_t room;
};
static_assert(sizeof(Header) == 16);

// A thread's kept blocks, each class a list through the blocks' first bytes. Trivially
// destructible, so it can be reached until the thread is gone, after the drain too.
struct Kept
{
    void* heads[kClasses];
    std::size_t counts[kClasses];
    bool drainArmed;
    bool drained;
};
thread_local Kept t_kept{};

// Gives a thread's kept blocks back to malloc as the thread ends.
struct Drain
{
    bool armed = false;
    ~Drain()
    {
        Kept& k = t_kept;
        for (std::size_t i = 0; i < kClasses; ++i) {
            while (void* block = k.heads[i]) {
                k.heads[i] = *static_cast<void**>(block);
                std::free(static_cast<Header*>(block) - 1);
            }
            k.counts[i] = 0;
        }
        k.drained = true; // what is freed later on this thread goes to malloc at once
    }
};
thread_local Drain t_drain;

void* fresh(std::size_t kind, std::size_t room)
{
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + room));
    if (h == nullptr) {
        return nullptr;
    }
    h->kind = kind;
    h->room = room;
    return h + 1;
}

} // namespace

void* allocate(std::size_t size)
{
    if (size > kLargestKept) {
        return fresh(kLarge, size);
    }
    const std::size_t kind = size == 0 ? 0 : (size - 1) / kClassBytes;
    Kept& k = t_kept;
    if (void* block = k.heads[kind]) {
        k.heads[kind] = *static_cast<void**>(block);
        --k.counts[kind];
        return block;
    }
    return fresh(kind, (kind + 1) * kClassBytes);
}

void release(void* block)
{
    if (block == nullptr) {
        return;
    }
    Header* h = static_cast<Header*>(block) - 1;
    Kept& k = t_kept;
    if (h->kind == kLarge || k.drained || k.counts[h->kind] >= kKeptPerClass) {
        std::free(h);
        return;
    }
    if (!k.drainArmed) {
        k.drainArmed = true;
        t_drain.armed = true; // the first use registers the drain for this thread's end
    }
    *static_cast<void**>(block) = k.heads[h->kind];
    k.heads[h->kind] = block;
    ++k.counts[h->kind];
}

void* reallocate(void* block, std::size_t size)
{
    if (block == nullptr) {
        return allocate(size);
    }
    Header* h = static_cast<Header*>(block) - 1;
    if (h->kind == kLarge) {
        auto* grown = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
        if (grown == nullptr) {
            return nullptr;
        }
        grown->room = size;
        return grown + 1;
    }
    if (size <= h->room) {
        return block;
    }
    void* moved = allocate(size);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, std::min(h->room, size));
    release(block);
    return moved;
}

#endif

} // namespace tandril::cares_memory
