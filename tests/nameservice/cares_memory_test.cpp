// The memory c-ares is given: blocks of every size hold their bytes through a reallocation
// across the kept sizes, are aligned as malloc's, and a block freed on another thread than the
// one that made it is kept or freed safely there.
#include "nameservice/cares_memory.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tandril {
namespace {

void fill(void* block, std::size_t n, unsigned char seed)
{
    auto* p = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(seed + i);
    }
}

bool holds(const void* block, std::size_t n, unsigned char seed)
{
    const auto* p = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != static_cast<unsigned char>(seed + i)) {
            return false;
        }
    }
    return true;
}

TEST(CaresMemory, BlocksKeepTheirBytesThroughReallocation)
{
    const struct
    {
        std::size_t from;
        std::size_t to;
    } rows[] = {
        {0,    1   },
        {1,    64  },
        {64,   65  },
        {100,  40  },
        {300,  512 },
        {512,  513 },
        {513,  4000},
        {4000, 10  },
    };
    for (int round = 0; round < 3; ++round) { // later rounds get kept blocks back
        for (const auto& row : rows) {
            SCOPED_TRACE(row.from);
            void* block = cares_memory::allocate(row.from);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
            fill(block, row.from, 7);
            void* moved = cares_memory::reallocate(block, row.to);
            ASSERT_NE(moved, nullptr);
            EXPECT_TRUE(holds(moved, std::min(row.from, row.to), 7));
            fill(moved, row.to, 9);
            cares_memory::release(moved);
        }
    }
    cares_memory::release(nullptr);
    void* fromNothing = cares_memory::reallocate(nullptr, 20);
    ASSERT_NE(fromNothing, nullptr);
    cares_memory::release(fromNothing);
}

TEST(CaresMemory, BlocksFreedOnAnotherThreadAndPastTheKeptCount)
{
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * cares_memory::kKeptPerClass; ++i) {
        void* block = cares_memory::allocate(48);
        ASSERT_NE(block, nullptr);
        fill(block, 48, static_cast<unsigned char>(i));
        blocks.push_back(block);
    }
    std::thread other([&] {
        for (void* block : blocks) {
            cares_memory::release(block);
        }
        // What this thread kept serves its own next requests; the rest went to malloc.
        void* again = cares_memory::allocate(33);
        ASSERT_NE(again, nullptr);
        fill(again, 33, 1);
        cares_memory::release(again);
    });
    other.join();
}

} // namespace
} // namespace tandril
