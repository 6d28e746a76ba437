// Shards: the FNV-1a hash against the reference vectors, the shard of addresses and names as
// the manual states it, and the --shard values taken and refused.
#include "batch/shard.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tandril {
namespace {

// The FNV-1a 64 entries of the reference test suite (test_fnv.c): the strings alone, then
// with their terminating NUL byte.
TEST(Shard, Fnv1a64MatchesTheReferenceVectors)
{
    // The bytes are a std::string so that a row can hold a NUL and still know its length; the hash
    // is fed data() and size(), so no terminator cuts the input short.
    struct Row
    {
        std::string bytes;
        std::uint64_t hash;
    };
    using namespace std::string_literals;
    // The s suffix takes the length from the literal itself: "a\0"s has two bytes. Without it the
    // string would be built from a char pointer, stop at the NUL and hash as plain "a", which has
    // another expected value.
    const Row rows[] = {
        {"",         0xcbf29ce484222325ULL},
        {"a",        0xaf63dc4c8601ec8cULL},
        {"b",        0xaf63df4c8601f1a5ULL},
        {"c",        0xaf63de4c8601eff2ULL},
        {"d",        0xaf63d94c8601e773ULL},
        {"e",        0xaf63d84c8601e5c0ULL},
        {"f",        0xaf63db4c8601ead9ULL},
        {"fo",       0x08985907b541d342ULL},
        {"foo",      0xdcb27518fed9d577ULL},
        {"foob",     0xdd120e790c2512afULL},
        {"fooba",    0xcac165afa2fef40aULL},
        {"foobar",   0x85944171f73967e8ULL},
        {"\0"s,      0xaf63bd4c8601b7dfULL},
        {"a\0"s,     0x089be207b544f1e4ULL},
        {"b\0"s,     0x08a61407b54d9b5fULL},
        {"c\0"s,     0x08a2ae07b54ab836ULL},
        {"d\0"s,     0x0891b007b53c4869ULL},
        {"e\0"s,     0x088e4a07b5396540ULL},
        {"f\0"s,     0x08987c07b5420ebbULL},
        {"fo\0"s,    0xdcb28a18fed9f926ULL},
        {"foo\0"s,   0xdd1270790c25b935ULL},
        {"foob\0"s,  0xcac146afa2febf5dULL},
        {"fooba\0"s, 0x8593d371f738acfeULL},
    };
    for (const Row& row : rows) {
        // The size goes into the trace because a row with its NUL prints much like the row without
        // it; 1 against 2 tells "a" from "a\0".
        SCOPED_TRACE(row.bytes.size());
        EXPECT_EQ(fnv1a64(row.bytes.data(), row.bytes.size()), row.hash) << row.bytes;
    }
}

// The values the manual shows, so that a change of the hash or the key cannot pass.
TEST(Shard, KeysFallWhereTheManualSays)
{
    // A row's name flag picks the function under test: true goes to shardOfName, false to
    // shardOfAddress.
    struct Row
    {
        const char* key;
        bool name;
        std::uint64_t count;
        std::uint64_t shard;
    };
    const Row rows[] = {
        {"10.0.0.1",        false, 4,    1  },
        {"192.0.2.1",       false, 4,    0  },
        {"2001:db8::1",     false, 4,    3  },
        {"example.com",     true,  4,    2  },
        {"www.example.org", true,  4,    0  },
        {"10.0.0.1",        false, 1000, 637},
        {"192.0.2.1",       false, 1000, 80 },
        {"2001:db8::1",     false, 1000, 127},
        {"example.com",     true,  1000, 350},
        {"www.example.org", true,  1000, 544},
        {"Example.COM",     true,  1000, 350},
        {"WWW.Example.Org", true,  1000, 544},
        {"anything",        false, 1,    0  },
        {"Anything",        true,  1,    0  },
    };
    for (const Row& row : rows) {
        // The same key stands in the table under several counts, so the trace names both.
        SCOPED_TRACE(std::string(row.key) + " of " + std::to_string(row.count));
        // strlen leaves the terminating NUL out. Hashing it too would give another value, as the
        // paired rows of the reference vectors show.
        const std::size_t n = std::strlen(row.key);
        EXPECT_EQ(row.name ? shardOfName(row.key, n, row.count)
                           : shardOfAddress(row.key, n, row.count),
                  row.shard);
    }
}

// The expected shard is computed here from a name already in lower case, so this test covers the
// folding and the remainder, while the hash itself is pinned by the reference vectors.
TEST(Shard, NamesFoldOnlyAsciiLetters)
{
    // Bytes outside A-Z are hashed as they are: digits, hyphens, escapes, bytes above 127.
    const std::string name = "Mixed-Case.\\195\\169.\xc3\x89xample.";
    // Only M and C differ from the name above. The escapes such as \\195 are a backslash and three
    // digits in the string, not one byte, and the hex escape \x89 ends before the x because x is
    // no hex digit.
    const std::string lower = "mixed-case.\\195\\169.\xc3\x89xample.";
    // The element type is spelled out because a bare braced list mixing int literals with
    // UINT64_MAX has no single type to deduce. A count of 2 looks at the lowest bit of the hash
    // alone, while UINT64_MAX leaves practically the whole hash as the shard.
    for (std::uint64_t count : std::vector<std::uint64_t>{2, 3, 1000003, UINT64_MAX}) {
        EXPECT_EQ(shardOfName(name.data(), name.size(), count),
                  fnv1a64(lower.data(), lower.size()) % count);
    }
    // 0xC9 is not folded to 0xE9.
    const std::string other = "mixed-case.\\195\\169.\xc3\xa9xample.";
    // The names now differ in one byte, 0x89 against 0xA9. These lie 0x20 apart, just as 'A' and
    // 'a' do, so a fold that set that bit on bytes outside A-Z would make the two equal. The huge
    // count keeps different hashes from meeting in one shard by the remainder.
    EXPECT_NE(shardOfName(name.data(), name.size(), UINT64_MAX),
              shardOfName(other.data(), other.size(), UINT64_MAX));
}

// Every item lies in one of the N parts, and none of them stays empty.
TEST(Shard, EveryPartGetsItems)
{
    // The items are fixed, so the outcome is the same on every run. At 64 parts the 4000 items
    // come to about 62 a part, which leaves an even hash plenty of room before a part stays empty.
    for (std::uint64_t count : std::vector<std::uint64_t>{1, 2, 3, 4, 7, 64}) {
        SCOPED_TRACE(count);
        std::vector<int> sizes(count);
        for (int i = 0; i < 4000; ++i) {
            const std::string item =
                "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
            const std::uint64_t shard = shardOfAddress(item.data(), item.size(), count);
            // This must be an ASSERT: the shard indexes sizes on the next line, and going on after
            // a failure would write outside the vector.
            ASSERT_LT(shard, count);
            ++sizes[shard];
        }
        for (int size : sizes) {
            EXPECT_GT(size, 0);
        }
    }
}

TEST(Shard, ValuesTakenAndRefused)
{
    // The index and count are compared only in rows whose error is None; the zeros in the refused
    // rows are fillers.
    struct Row
    {
        const char* text;
        ShardValueError error;
        std::uint64_t index;
        std::uint64_t count;
    };
    // The rows also fix which complaint wins. The form is judged before the size, so
    // 99999999999999999999999/x is NotIndexSlash and not TooLarge, and 0/0 is NoShards although 0
    // is not below 0 either. Numbers are decimal whatever their leading zeros: 007/010 is part 7
    // of 10, not of 8. The largest accepted count is 2^64-1, with 2^64-2 as its last index; one
    // more, 18446744073709551616, no longer fits 64 bits.
    const Row rows[] = {
        {"0/1",                                       ShardValueError::None,          0,                     1 },
        {"0/4",                                       ShardValueError::None,          0,                     4 },
        {"3/4",                                       ShardValueError::None,          3,                     4 },
        {"007/010",                                   ShardValueError::None,          7,                     10},
        {"18446744073709551614/18446744073709551615", ShardValueError::None,          18446744073709551614u,
         18446744073709551615u                                                                                 },
        {"",                                          ShardValueError::Empty,         0,                     0 },
        {"4",                                         ShardValueError::NotIndexSlash, 0,                     0 },
        {"1/",                                        ShardValueError::NotIndexSlash, 0,                     0 },
        {"/4",                                        ShardValueError::NotIndexSlash, 0,                     0 },
        {"1/2/3",                                     ShardValueError::NotIndexSlash, 0,                     0 },
        {"-1/4",                                      ShardValueError::NotIndexSlash, 0,                     0 },
        {"+1/4",                                      ShardValueError::NotIndexSlash, 0,                     0 },
        {" 1/4",                                      ShardValueError::NotIndexSlash, 0,                     0 },
        {"1 /4",                                      ShardValueError::NotIndexSlash, 0,                     0 },
        {"1/4 ",                                      ShardValueError::NotIndexSlash, 0,                     0 },
        {"1/4\n",                                     ShardValueError::NotIndexSlash, 0,                     0 },
        {"0x1/4",                                     ShardValueError::NotIndexSlash, 0,                     0 },
        {"1,4",                                       ShardValueError::NotIndexSlash, 0,                     0 },
        {"1.0/4",                                     ShardValueError::NotIndexSlash, 0,                     0 },
        {"$SLURM_ARRAY_TASK_ID/4",                    ShardValueError::NotIndexSlash, 0,                     0 },
        {"18446744073709551616/18446744073709551617", ShardValueError::TooLarge,      0,                     0 },
        {"0/18446744073709551616",                    ShardValueError::TooLarge,      0,                     0 },
        {"99999999999999999999999/x",                 ShardValueError::NotIndexSlash, 0,                     0 },
        {"0/0",                                       ShardValueError::NoShards,      0,                     0 },
        {"4/4",                                       ShardValueError::IndexTooLarge, 0,                     0 },
        {"5/4",                                       ShardValueError::IndexTooLarge, 0,                     0 },
        {"1/1",                                       ShardValueError::IndexTooLarge, 0,                     0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The choice starts with values that no row expects, so a success must have written both
        // fields and a refusal must have left both alone.
        ShardChoice choice{12, 34};
        EXPECT_EQ(parseShardValue(row.text, choice), row.error);
        if (row.error == ShardValueError::None) {
            EXPECT_EQ(choice.index, row.index);
            EXPECT_EQ(choice.count, row.count);
        } else {
            EXPECT_EQ(choice.index, 12U);
            EXPECT_EQ(choice.count, 34U);
        }
    }
    ShardChoice choice;
    // A null text is refused like an empty one and is not read.
    EXPECT_EQ(parseShardValue(nullptr, choice), ShardValueError::Empty);
}

TEST(Shard, RefusalsSayWhy)
{
    // EXPECT_STREQ compares the characters; comparing the returned pointers with literals would
    // say nothing about the text.
    EXPECT_STREQ(shardValueErrorText(ShardValueError::None), "");
    EXPECT_STREQ(shardValueErrorText(ShardValueError::Empty),
                 "no value; give K/N, this run's part K (0 to N-1) of N parts");
    EXPECT_STREQ(shardValueErrorText(ShardValueError::NotIndexSlash),
                 "not K/N: two whole numbers with a slash between them, such as 0/4");
    EXPECT_STREQ(shardValueErrorText(ShardValueError::TooLarge),
                 "a number above 18446744073709551615");
    EXPECT_STREQ(shardValueErrorText(ShardValueError::NoShards),
                 "N is 0; a sweep has at least one part");
    EXPECT_STREQ(shardValueErrorText(ShardValueError::IndexTooLarge),
                 "K must be below N: the parts are numbered from 0 to N-1");
}

} // namespace
} // namespace tandril

namespace tandril {
namespace {

// A probe's walk finds each address's shard without writing its text: the same shard as the
// text's, across the group boundaries where the kept prefix changes, in both directions.
TEST(Shard, AWalksShardsAreThoseOfTheAddressesTexts)
{
    const std::uint32_t starts[] = {0x00000000, 0x0A0000F0, 0x0A00FFF0, 0x63FFFFF0,
                                    0x64000000, 0xC0000200, 0xFFFFFF00};
    // The last count is 2^64-59, a prime, so the remainder keeps nearly all of the hash and a
    // wrong one can hardly pass by chance.
    for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{1000},
                                      std::uint64_t{18446744073709551557ULL}}) {
        // One object serves all starts of a count, so whatever it keeps from one address must also
        // survive the jump to an unrelated one.
        AddressShards shards(count);
        for (const std::uint32_t start : starts) {
            // The steps 299 and 300 both give start + 299, so the turn also asks for the same
            // address twice. The sums are unsigned and wrap modulo 2^32, which the last start
            // relies on.
            for (std::uint32_t i = 0; i < 600; ++i) {
                // Forward, then back over the same addresses: the prefix changes both ways.
                const std::uint32_t value = i < 300 ? start + i : start + (599 - i);
                char text[16];
                const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24,
                                            (value >> 16) & 255, (value >> 8) & 255, value & 255);
                ASSERT_EQ(shards.shardOf(value),
                          shardOfAddress(text, static_cast<std::size_t>(n), count))
                    << text << " of " << count;
            }
        }
    }
}

} // namespace
} // namespace tandril
