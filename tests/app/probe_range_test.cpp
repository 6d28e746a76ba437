// Probe ranges: the number of addresses a walk takes, the wrap past 255.255.255.255, the
// texts read as the probe reads them, and the refusals' exact words.
#include "app/probe_range.h"

#include <gtest/gtest.h>

namespace tandril::test {
namespace {

// Packs the four groups with the first one highest, so that addresses compare and subtract as
// numbers: ip(10, 0, 0, 1) is 167772161. Groups must be 0 to 255; a larger one would spill into
// the bits of its neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(ProbeRangeTest, WalksCountTheEndExcludedAndWrapOnlyPastTheTop)
{
    const struct
    {
        const char* text;
        std::uint32_t start;
        std::uint32_t end;
        std::uint64_t count;
        bool wraps;
    } rows[] = {
        {"three addresses",           ip(10,  0,   0,   1),   ip(10,  0, 0, 4), 3,             false},
        {"on across a group",         ip(10,  0,   0,   255), ip(10,  0, 1, 1), 2,             false},
        {"start equals end: nothing", ip(10,  0,   0,   9),   ip(10,  0, 0, 9), 0,             false},
        {"a typo puts the end below", ip(127, 0,   0,   20),  ip(127, 0, 0, 0), 4294967276ull, true },
        {"one below",                 ip(10,  0,   0,   2),   ip(10,  0, 0, 1), 4294967295ull, true },
        {"up to the last address",    ip(255, 255, 255, 0),   ip(0,   0, 0, 0), 256,           false},
        {"the last address alone",    ip(255, 255, 255, 255), ip(0,   0, 0, 0), 1,             false},
        {"past the last address",     ip(255, 255, 255, 255), ip(0,   0, 0, 1), 2,             true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const ProbeWalk walk = probeWalkOf(row.start, row.end);
        EXPECT_EQ(walk.count, row.count);
        EXPECT_EQ(walk.wraps, row.wraps);
    }
}

TEST(ProbeRangeTest, TextsAreReadAsTheProbeReadsThem)
{
    const struct
    {
        const char* start;
        const char* end;
        std::uint32_t startValue;
        std::uint32_t endValue;
        bool wraps;
    } rows[] = {
        {"10.0.0.1",    "10.0.0.4",    ip(10,  0, 0, 1),   ip(10,  0, 0, 4),   false},
        {"127.0.0.300", "127.0.1.0",   ip(127, 0, 0, 255), ip(127, 0, 1, 0),   false},
        {"127.0.0.300", "127.0.0.7",   ip(127, 0, 0, 255), ip(127, 0, 0, 7),   true },
        {"010.0.0.1",   "10.0.0.0",    ip(8,   0, 0, 1),   ip(10,  0, 0, 0),   false},
        {"10.0.0.9",    "10.0.0.1000", ip(10,  0, 0, 9),   ip(10,  0, 0, 255), false},
    };
    for (const auto& row : rows) {
        // The first operand has to be a std::string, as two plain character pointers cannot be
        // added.
        SCOPED_TRACE(std::string(row.start) + " " + row.end);
        const ProbeWalk walk = probeWalkOfTexts(row.start, row.end);
        EXPECT_EQ(walk.start, row.startValue);
        EXPECT_EQ(walk.end, row.endValue);
        EXPECT_EQ(walk.wraps, row.wraps);
    }
}

TEST(ProbeRangeTest, AWrapIsRefusedWithTheAddressesItWouldWalk)
{
    // Text and value agree here, so the message repeats the address as typed and adds no "read
    // as".
    EXPECT_EQ(wrapRefusal("127.0.0.20", "127.0.0.0", probeWalkOfTexts("127.0.0.20", "127.0.0.0")),
              "tandril: the probe from 127.0.0.20 to 127.0.0.0 would pass 255.255.255.255 and "
              "walk 4294967276 addresses; the end (itself not probed) must lie above the start");
    // The start is read as another address than the one typed, so the message gives both. The
    // count follows the value read: 4294967296 - (255 - 7) = 4294967048.
    EXPECT_EQ(wrapRefusal("127.0.0.300", "127.0.0.7", probeWalkOfTexts("127.0.0.300", "127.0.0.7")),
              "tandril: the probe from 127.0.0.300 (read as 127.0.0.255) to 127.0.0.7 would pass "
              "255.255.255.255 and walk 4294967048 addresses; the end (itself not probed) must "
              "lie above the start");
}

TEST(ProbeRangeTest, ARefusedRangeTextSaysWhy)
{
    const struct
    {
        const char* text;
        const char* refusal;
    } rows[] = {
        {"10.0.0.1",     ""                                                                              },
        {"10.0.0.1000",
         "tandril: /probestartaddr: '10.0.0.1000' is not an address: a group has more "
         "than three digits"                                                                             }, // the window's probe would read the group as 255
        {"192.0.2.0/24", "tandril: /probestartaddr: '192.0.2.0/24' is a CIDR block; give the first "
                         "address and the end address, or run tandril probe CIDR"},
        {"",             "tandril: /probestartaddr: the address is empty"                                },
        {"10.0.0",       "tandril: /probestartaddr: '10.0.0' is not an address: it needs four "
                   "groups a.b.c.d"                                                    },
        {"10..0.1",      "tandril: /probestartaddr: '10..0.1' is not an address: two dots with no "
                    "digits between them"                                             },
        {"host.example", "tandril: /probestartaddr: 'host.example' is not an address: only digits "
                         "and dots are taken"                                    },
        {"10.0.0.1 ",    "tandril: /probestartaddr: '10.0.0.1 ' is not an address: only digits "
                      "and dots are taken"                                          },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The option's name is handed in and opens the message after "tandril: ", so the user sees
        // which of the values was refused.
        EXPECT_EQ(rangeTextRefusal("/probestartaddr", row.text), row.refusal);
    }
}

} // namespace
} // namespace tandril::test
