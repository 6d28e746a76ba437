/*
 * These tests pin the text rules for IPv4 addresses: which texts count as a dotted quad, how one
 * is rewritten, padded and parsed, and how a numeric address is written in dotted and hex form.
 * Most run a table of inputs and expected results, with the row's text put in the failure trace.
 * Buffers are filled with a marker character before a call where the test also has to show that
 * nothing is written past the given capacity. For parsing, inet_addr supplies the expected values,
 * so the two readings must agree.
 */
#include "address/address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tandril {
namespace {

struct ShapeRow
{
    const char* text;
    bool dottedQuad;
    const char* why;
};

TEST(AddressShape, DottedQuadAcceptsOnlyFourDigitGroups)
{
    const ShapeRow rows[] = {
        {"1.2.3.4",           true,  "plain"                    },
        {"01.2.3.4",          true,  "leading zeros are allowed"},
        {"300.1.1.1",         true,  "no range check on groups" },
        {"0001.0002.0003.04", true,  "no limit on group length" },
        {"",                  false, "empty"                    },
        {"1.2.3",             false, "two dots"                 },
        {"1..2.3",            false, "adjacent dots"            },
        {".1.2.3",            false, "leading dot"              },
        {"1.2.3.",            false, "trailing dot"             },
        {"1.2.3.4 ",          false, "trailing blank"           },
        {"1.2.3.4.5",         false, "four dots"                },
        {"1.2.a.4",           false, "a letter"                 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + ": " + row.why);
        EXPECT_EQ(isDottedQuadText(row.text), row.dottedQuad);
    }
}

// An empty text passes the two checks that look for something forbidden, since there is nothing in
// it to find. Passing them therefore does not show that there is an address; the check for a digit
// at both ends is the one that refuses it.
TEST(AddressShape, EmptyText)
{
    EXPECT_TRUE(hasOnlyDigitsAndDots(""));
    EXPECT_EQ(countDots(""), 0);
    EXPECT_FALSE(startsAndEndsWithDigit(""));
    EXPECT_TRUE(hasNoDoubleDot(""));
}

struct NormalizeRow
{
    const char* text;
    std::size_t capacity;
    const char* expected;
    const char* why;
};

// Groups are read as octal after a leading zero and written back in decimal: 010 becomes 8 and
// 0377 becomes 3*64 + 7*8 + 7 = 255. A text that cannot be read in full must come back unchanged,
// not half rewritten. Capacity 16 is the least that works, enough for 15 characters and the
// terminator.
TEST(AddressNormalize, RewritesGroupsAsDecimal)
{
    const NormalizeRow rows[] = {
        {"010.001.002.003",   16, "8.1.2.3",           "octal groups"                   },
        {"192.168.001.010",   16, "192.168.1.8",       "mixed"                          },
        {"1.2.3.4",           16, "1.2.3.4",           "already canonical"              },
        {"0.0.0.0",           16, "0.0.0.0",           "zeros"                          },
        {"300.1.1.1",         16, "300.1.1.1",         "no range check"                 },
        {"0377.0.0.1",        20, "255.0.0.1",         "octal 377"                      },
        {"010.001.002.003",   4,  "010.001.002.003",   "capacity below 16 is a no-op"   },
        {"010.001.002.003",   15, "010.001.002.003",   "capacity 15 is still a no-op"   },
        {"1.2.3.4.5",         16, "1.2.3.4.5",         "four dots"                      },
        {"a.b.c.d",           16, "a.b.c.d",           "letters"                        },
        {".1.2.3",            16, ".1.2.3",            "leading dot: nothing readable"  },
        {"1.2.3.",            16, "1.2.3.",            "trailing dot: only three groups"},
        {"08.1.2.3",          16, "08.1.2.3",          "octal reading stops at 8"       },
        {"1.2.3.09",          16, "1.2.3.09",          "last group would lose its digit"},
        {"99999999999.1.1.1", 20, "99999999999.1.1.1", "group overflows 32 bits"        },
        {"2147483647.0.0.0",  20, "2147483647.0.0.0",  "largest group that fits"        },
        {"2147483648.0.0.0",  20, "2147483648.0.0.0",  "one past the largest"           },
        {"00000000012.0.0.1", 20, "10.0.0.1",          "long octal group shrinks"       },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + ": " + row.why);
        char buffer[64];
        // The marker makes a stray write visible in the check after the call.
        std::memset(buffer, 'X', sizeof buffer);
        std::strcpy(buffer, row.text);
        const std::size_t length = std::strlen(row.text);
        normalizeDottedQuad(buffer, row.capacity);
        EXPECT_STREQ(buffer, row.expected);
        // Nothing beyond the capacity (or the text as it was given) is touched.
        const std::size_t limit = std::max(row.capacity, length + 1);
        // The strcpy above has already filled the text's own bytes, so they are excluded even when
        // the capacity is smaller. With capacity 4 and a text of 15 characters the check starts at
        // byte 16; with capacity 20 and "0377.0.0.1" it starts at byte 20.
        for (std::size_t i = limit; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'X') << "byte " << i;
        }
    }
}

// The reading does not depend on the text's length: hundreds of leading zeros are still
// one group, and the result is short whatever the text's length.
TEST(AddressNormalize, ATextOfAnyLengthReadsTheSame)
{
    const std::string zeros(300, '0');
    struct Row
    {
        std::string text;
        const char* expected; // null: left as it is
    };
    // The last group is octal 34 behind 300 zeros, 3*8 + 4 = 28. The next text has 600 zeros
    // before 12, which reads as 10.
    const std::string octal34 = "10.0.0." + zeros + "34";
    const std::string longest = zeros + zeros + "12.0.0.034";
    const std::string allZeros = "10.0.0." + std::string(1000, '0');
    // The leading zeros make the group octal, where 9 is no digit, so the whole text is refused.
    const std::string stopsAtNine = "10.0.0." + zeros + "9";
    const std::string fourDots = "10.0.0." + zeros + "1.5";
    const std::string overflows = "10.0.0." + std::string(5000, '7');
    const std::vector<Row> rows = {
        {octal34,     "10.0.0.28"},
        {longest,     "10.0.0.28"},
        {allZeros,    "10.0.0.0" },
        {stopsAtNine, nullptr    },
        {fourDots,    nullptr    },
        {overflows,   nullptr    },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40) + "... (" + std::to_string(row.text.size()) + ")");
        // The preset text shows that a refused reading leaves the output alone. Sixteen bytes are
        // enough even for inputs of thousands of characters, because only the result has to fit.
        char out[16] = "unchanged";
        EXPECT_EQ(normalizedDottedQuad(row.text.c_str(), out, sizeof out), row.expected != nullptr);
        EXPECT_STREQ(out, row.expected ? row.expected : "unchanged");
        std::string inPlace = row.text;
        // The capacity counts the terminator that data() keeps behind the last character.
        normalizeDottedQuad(inPlace.data(), inPlace.size() + 1);
        // The comparison goes through c_str() because the rewritten text ends at an earlier
        // terminator while the string keeps its old size; comparing the string itself would
        // include the leftover bytes.
        EXPECT_EQ(inPlace.c_str(), std::string(row.expected ? row.expected : row.text));
    }
}

TEST(AddressPad, FifteenCharacters)
{
    char a[20] = "1.2.3.4";
    padAddressText(a, 20);
    EXPECT_STREQ(a, "1.2.3.4        ");

    char b[20] = "192.168.100.200";
    padAddressText(b, 20);
    EXPECT_STREQ(b, "192.168.100.200");

    char c[20] = "0001.0002.0003.";
    std::strcpy(c, "0001.0002.0003.0"); // 16 characters, cut to 15
    padAddressText(c, 20);
    EXPECT_STREQ(c, "0001.0002.0003.");

    // Fifteen characters and a terminator need 16 bytes, so a stated capacity of 15 leaves the
    // text as it is, although the array itself is larger.
    char d[16] = "1.2.3.4";
    padAddressText(d, 15);
    EXPECT_STREQ(d, "1.2.3.4");

    // An empty text stays empty and a word such as "NotFound" stays unpadded, even though both
    // would fit.
    char e[20] = "";
    padAddressText(e, 20);
    EXPECT_STREQ(e, "");

    char f[20] = "NotFound";
    padAddressText(f, 20);
    EXPECT_STREQ(f, "NotFound");
}

TEST(AddressHex, HostOrderEightDigits)
{
    const struct
    {
        const char* text;
        const char* hex;
    } rows[] = {
        {"10.1.2.3",        "0a010203"},
        {"192.168.1.8",     "c0a80108"},
        {"0.0.0.0",         "00000000"},
        {"255.255.255.254", "fffffffe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        char hex[9];
        formatAddressHex(inet_addr(row.text), hex, sizeof hex);
        EXPECT_STREQ(hex, row.hex);
    }
}

// The plain decimal form is read by hand; every other form must still mean what the
// resolver's reading means.
TEST(AddressParse, KeepsTheResolverMeaning)
{
    // The all-ones address and a refused text give the same value, so the result alone does not
    // tell them apart.
    EXPECT_EQ(parseAddress("255.255.255.255"), kAddressNone);
    EXPECT_EQ(parseAddress("300.1.1.1"), kAddressNone);
    EXPECT_EQ(parseAddress("010.1.2.3"), inet_addr("8.1.2.3"));
    for (const char* text : {"0.0.0.0", "1.2.3.4", "10.0.0.1", "192.168.255.254", "256.1.1.1",
                             "1.2.3.256", "1.2.3.0255", "00.1.2.3", "0x7f.0.0.1", "1.2.3",
                             "1.2.3.4 ", "1.2.3.4x", "1.2.3.4.5", "", "1..2.3", "4294967295"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseAddress(text), inet_addr(text));
    }
    char text[16];
    formatAddress(inet_addr("10.0.0.1"), text, sizeof text);
    EXPECT_STREQ(text, "10.0.0.1");
}

// Both formats are written by hand: every byte value's digits, and a short buffer cut and
// terminated as snprintf cuts it.
TEST(AddressFormat, DottedAndHexTextsFitTheirBuffers)
{
    const struct
    {
        const char* address;
        std::size_t capacity;
        const char* dotted;
        const char* hex;
    } rows[] = {
        {"0.0.0.0",         16, "0.0.0.0",         "00000000"},
        {"255.255.255.255", 16, "255.255.255.255", "ffffffff"},
        {"1.22.133.9",      16, "1.22.133.9",      "01168509"},
        {"100.10.1.200",    6,  "100.1",           "640a0"   },
        {"10.0.0.1",        1,  "",                ""        },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        char dotted[16];
        char hex[9];
        std::memset(dotted, '#', sizeof dotted);
        std::memset(hex, '#', sizeof hex);
        formatAddress(inet_addr(row.address), dotted, row.capacity);
        // The row's capacity is meant for the 16-byte dotted buffer; the hex buffer has 9 bytes,
        // so the value is limited to that.
        formatAddressHex(inet_addr(row.address), hex, std::min<std::size_t>(row.capacity, 9));
        EXPECT_STREQ(dotted, row.dotted);
        EXPECT_STREQ(hex, row.hex);
        // At capacity 16 there is no byte behind the limit to look at, and the index would leave
        // the array.
        if (row.capacity < sizeof dotted) {
            EXPECT_EQ(dotted[row.capacity], '#'); // nothing written past the capacity
        }
    }
}

} // namespace
} // namespace tandril
