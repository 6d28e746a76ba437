/*
 * These tests fix how IPv6 addresses are read from text, written in canonical, hex and
 * reverse-name form, and stepped or subtracted as 128-bit numbers. Small helpers turn a text into
 * an address and back, so that tables can state inputs and results as readable text. One test
 * takes the C library as an independent judge over many generated addresses. Refusals matter as
 * much as results: several tests check that a failed call leaves the caller's text, address or
 * number as it was.
 */
#include "address/ipv6.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace tandril {
namespace {

// Reads a text and writes it back, so one comparison covers both directions. A refusal becomes a
// marker that no canonical address can equal, which lets accepted and refused inputs share one
// table.
std::string canonical(const char* text)
{
    Ipv6Address a;
    if (!parseIpv6(text, a)) {
        return "(refused)";
    }
    char out[kIpv6TextCapacity];
    formatIpv6(a, out, sizeof out);
    return out;
}

struct TextRow
{
    const char* text;
    const char* expected; // canonical text, or "(refused)"
    const char* why;
};

// The table covers three kinds of rule: what is accepted, which run of zeros is shortened, and
// when a dotted quad is written. Many spellings lead to one canonical text, so addresses read from
// different spellings can be compared as text once they are rewritten.
TEST(Ipv6Text, ReadsEveryFormAndWritesTheCanonicalOne)
{
    const TextRow rows[] = {
        {"::",                                      "::",                   "unspecified"                           },
        {"::1",                                     "::1",                  "loopback"                              },
        {"0:0:0:0:0:0:0:1",                         "::1",                  "loopback in full"                      },
        {"0000:0000:0000:0000:0000:0000:0000:0000", "::",                   "all zero in full"                      },
        {"2001:db8::1",                             "2001:db8::1",          "compressed"                            },
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1",
         "full, uppercase, leading zeros"                                                                           },
        {"2001:db8:0:0:1:0:0:1",                    "2001:db8::1:0:0:1",    "equal runs: the first one"             },
        {"2001:0:0:1:0:0:0:1",                      "2001:0:0:1::1",        "the longest run, not the first"        },
        {"2001:db8:0:1:1:1:1:1",                    "2001:db8:0:1:1:1:1:1", "a single zero group stays"             },
        {"2001:db8::0:1",                           "2001:db8::1",          "'::' over a written zero"              },
        {"1:2:3:4:5:6:7::",                         "1:2:3:4:5:6:7:0",      "'::' for one group, written as 0"      },
        {"::2:3:4:5:6:7:8",                         "0:2:3:4:5:6:7:8",      "the same at the start"                 },
        {"1::",                                     "1::",                  "trailing '::'"                         },
        {"fe80::1%eth0",                            "fe80::1",              "zone dropped"                          },
        {"fe80::1%25",                              "fe80::1",              "numeric zone dropped"                  },
        {"::ffff:192.0.2.1",                        "::ffff:192.0.2.1",     "mapped keeps its dotted quad"          },
        {"::FFFF:c000:0201",                        "::ffff:192.0.2.1",     "mapped written in hex"                 },
        {"::ffff:0.0.0.0",                          "::ffff:0.0.0.0",       "mapped zero"                           },
        {"::192.0.2.1",                             "::c000:201",           "compatible (deprecated) stays hex"     },
        {"64:ff9b::192.0.2.1",                      "64:ff9b::c000:201",    "embedded in another prefix"            },
        {"1:2:3:4:5:6:1.2.3.4",                     "1:2:3:4:5:6:102:304",  "six groups and a dotted quad"          },
        {"",                                        "(refused)",            "empty"                                 },
        {":",                                       "(refused)",            "a colon"                               },
        {":::",                                     "(refused)",            "three colons"                          },
        {"1:2:3:4:5:6:7:8:9",                       "(refused)",            "nine groups"                           },
        {"1:2:3:4:5:6:7",                           "(refused)",            "seven groups without '::'"             },
        {"1:2:3:4::5:6:7:8",                        "(refused)",            "eight groups and '::'"                 },
        {"1:2:3:4:5:6:7:8::",                       "(refused)",            "'::' after eight groups"               },
        {"1::2::3",                                 "(refused)",            "two '::'"                              },
        {":1::2",                                   "(refused)",            "single leading colon"                  },
        {"1::2:",                                   "(refused)",            "single trailing colon"                 },
        {"12345::1",                                "(refused)",            "five hex digits"                       },
        {"2001:db8::g",                             "(refused)",            "not a hex digit"                       },
        {"2001:db8: :1",                            "(refused)",            "a blank"                               },
        {"fe80::1%",                                "(refused)",            "empty zone"                            },
        {"fe80::1%a b",                             "(refused)",            "a blank in the zone"                   },
        {"::ffff:1.2.3",                            "(refused)",            "three octets"                          },
        {"::ffff:1.2.3.256",                        "(refused)",            "octet above 255"                       },
        {"::ffff:01.2.3.4",                         "(refused)",            "leading zero in an octet"              },
        {"::ffff:1.2.3.4.5",                        "(refused)",            "five octets"                           },
        {"1.2.3.4::",                               "(refused)",            "dotted quad not last"                  },
        {"1:2:3:4:5:6:7:1.2.3.4",                   "(refused)",            "seven groups and a dotted quad"        },
        {"1:2:3:4:5:6::1.2.3.4",                    "(refused)",            "'::' for no group before a dotted quad"},
        {"1.2.3.4",                                 "(refused)",            "a plain IPv4 address"                  },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + ": " + row.why);
        EXPECT_EQ(canonical(row.text), row.expected);
    }
}

TEST(Ipv6Text, LengthBoundedReadingIgnoresWhatFollows)
{
    Ipv6Address a;
    const char text[] = "2001:db8::1]:443";
    // The first 11 characters are exactly the address. With 12 the closing bracket belongs to the
    // text and the whole reading fails; it is not skipped as trailing matter.
    ASSERT_TRUE(parseIpv6(text, 11, a));
    char out[kIpv6TextCapacity];
    formatIpv6(a, out, sizeof out);
    EXPECT_STREQ(out, "2001:db8::1");
    EXPECT_FALSE(parseIpv6(text, 12, a));
}

TEST(Ipv6Text, HexAndReverseNameForms)
{
    Ipv6Address a;
    ASSERT_TRUE(parseIpv6("2001:db8::567:89ab", a));
    char hex[kIpv6HexCapacity];
    // The lengths returned leave out the terminator: 16 bytes make 32 hex digits.
    EXPECT_EQ(formatIpv6Hex(a, hex, sizeof hex), 32u);
    EXPECT_STREQ(hex, "20010db80000000000000000056789ab");
    char name[kIpv6ReverseNameCapacity];
    // Each of the 32 hex digits is followed by a dot, 64 characters, and "ip6.arpa" adds 8. The
    // digits run from the lowest to the highest, so the name starts with the address's last digit.
    EXPECT_EQ(formatIpv6ReverseName(a, name, sizeof name), 72u);
    // The example of RFC 3596 section 2.5.
    EXPECT_STREQ(name, "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");

    // The hex form has a fixed width and never shortens zeros, unlike the canonical text.
    ASSERT_TRUE(parseIpv6("::", a));
    formatIpv6Hex(a, hex, sizeof hex);
    EXPECT_STREQ(hex, "00000000000000000000000000000000");
}

// A capacity one byte short must give length 0 and an empty text, never a cut one, since a
// shortened address could read as a different valid address.
TEST(Ipv6Text, TooSmallCapacitiesWriteNothing)
{
    Ipv6Address a;
    ASSERT_TRUE(parseIpv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", a));
    char out[kIpv6ReverseNameCapacity];
    // With the buffer filled beforehand, the check of out[1] shows that only the terminator was
    // written.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(formatIpv6(a, out, kIpv6TextCapacity - 1), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(formatIpv6Hex(a, out, kIpv6HexCapacity - 1), 0u);
    EXPECT_EQ(formatIpv6ReverseName(a, out, kIpv6ReverseNameCapacity - 1), 0u);
    // Capacity 0 has no room even for a terminator, so only the returned length can report the
    // failure.
    EXPECT_EQ(formatIpv6(a, out, 0), 0u);

    // The text has 39 characters and fills the array with its terminator. Being uppercase, it also
    // shows whether the rewriting took place: after the refusal at capacity 39 the capitals must
    // still be there.
    char text[40] = "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";
    EXPECT_FALSE(normalizeIpv6(text, 39)); // the canonical text needs 40 bytes
    EXPECT_STREQ(text, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF");
    EXPECT_TRUE(normalizeIpv6(text, 40));
    EXPECT_STREQ(text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // An unreadable text is refused and kept too, whatever the capacity.
    char bad[] = "1::2::3";
    EXPECT_FALSE(normalizeIpv6(bad, sizeof bad));
    EXPECT_STREQ(bad, "1::2::3");
}

// Random addresses with many zero groups, against the C library's reading and writing. The
// library writes IPv4-compatible addresses (the first 96 bits zero) with a dotted quad, which
// canonical text keeps in hex, so those are compared with the reading only.
TEST(Ipv6Text, AgreesWithTheCLibraryOnRandomAddresses)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 random(2024);
    for (int round = 0; round < 20000; ++round) {
        Ipv6Address a;
        for (int g = 0; g < 8; ++g) {
            // About two groups in three are zero, which produces runs of varied length and
            // position, including ties. Fully random groups would hardly ever be zero and would
            // leave the choice of the run untested.
            const unsigned v = random() % 3 == 0 ? static_cast<unsigned>(random() & 0xffff) : 0;
            // The high byte goes first, the network order that inet_pton and inet_ntop use; the
            // memcmp below relies on it.
            a.bytes[2 * g] = static_cast<std::uint8_t>(v >> 8);
            a.bytes[2 * g + 1] = static_cast<std::uint8_t>(v);
        }
        char ours[kIpv6TextCapacity];
        formatIpv6(a, ours, sizeof ours);
        Ipv6Address back;
        // The round trip alone would miss a mistake that reading and writing share, so the library
        // reads the same text afterwards.
        ASSERT_TRUE(parseIpv6(ours, back)) << ours;
        ASSERT_EQ(back, a) << ours;
        unsigned char theirs[16];
        ASSERT_EQ(inet_pton(AF_INET6, ours, theirs), 1) << ours;
        ASSERT_EQ(std::memcmp(theirs, a.bytes, 16), 0) << ours;
        // True when the first 12 bytes are all zero. This also covers addresses such as ::1, which
        // are then left out of the text comparison though not of the reading.
        bool compatible = true;
        for (int i = 0; i < 12; ++i) {
            compatible = compatible && a.bytes[i] == 0;
        }
        if (!compatible) {
            char text[INET6_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET6, a.bytes, text, sizeof text), nullptr);
            ASSERT_STREQ(ours, text);
        }
    }
}

// A mapped address needs ten zero bytes followed by ffff. The variants break one condition each:
// fffe in place of ffff, then a first group of 1. "0::0" shows that being unspecified depends on
// the value and not on the spelling.
TEST(Ipv6Text, MappedAndUnspecified)
{
    Ipv6Address a;
    ASSERT_TRUE(parseIpv6("::ffff:10.0.0.1", a));
    EXPECT_TRUE(isIpv4Mapped(a));
    EXPECT_FALSE(isUnspecified(a));
    ASSERT_TRUE(parseIpv6("::fffe:10.0.0.1", a));
    EXPECT_FALSE(isIpv4Mapped(a));
    ASSERT_TRUE(parseIpv6("1::ffff:10.0.0.1", a));
    EXPECT_FALSE(isIpv4Mapped(a));
    ASSERT_TRUE(parseIpv6("0::0", a));
    EXPECT_TRUE(isUnspecified(a));
}

// For literals that must be readable. EXPECT is used because a fatal ASSERT returns without a
// value and cannot stand in a function that returns one; after a failure the test therefore goes
// on.
Ipv6Address address(const char* text)
{
    Ipv6Address a;
    EXPECT_TRUE(parseIpv6(text, a)) << text;
    return a;
}

// Gives the canonical text, so the expected columns below must be written in that form. A mismatch
// then shows two readable addresses.
std::string text(const Ipv6Address& a)
{
    char out[kIpv6TextCapacity];
    formatIpv6(a, out, sizeof out);
    return out;
}

// Adding one must carry through as many bytes as needed: ::ff goes to ::100, ::ffff to ::1:0, and
// a lower half of all ones moves into the fourth group. The highest address has no successor; the
// call returns false and must not wrap round to '::'.
TEST(Ipv6Range, NextCarriesAcrossBytesAndGroupsAndStopsAtTheLast)
{
    const struct
    {
        const char* from;
        const char* next; // nullptr: there is none
    } rows[] = {
        {"::",                                      "::1"           },
        {"2001:db8::fe",                            "2001:db8::ff"  },
        {"2001:db8::ff",                            "2001:db8::100" },
        {"2001:db8::ffff",                          "2001:db8::1:0" },
        {"2001:db8:0:0:ffff:ffff:ffff:ffff",        "2001:db8:0:1::"},
        {"fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff::"        },
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr         },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.from);
        Ipv6Address a = address(row.from);
        // The copy is kept because nextIpv6 changes its argument. Comparing the two also checks
        // that operator< follows numeric order across every carry.
        const Ipv6Address before = a;
        EXPECT_EQ(nextIpv6(a), row.next != nullptr);
        EXPECT_EQ(text(a), row.next ? row.next : row.from);
        if (row.next) {
            EXPECT_LT(before, a);
        }
    }
}

// The result is end minus start, not the number of addresses: equal ends give 0, and an inclusive
// range holds one more. From ::ff to ::1:0 it is 0x10000 - 0xff = 0xff01. From 2001:db8::1 to
// 2001:db8:0:1:: it is 2^64 - 1, which just fits; starting at 2001:db8:: makes it 2^64, which does
// not. An end below the start is refused as well.
TEST(Ipv6Range, DifferenceUpTo64Bits)
{
    const struct
    {
        const char* start;
        const char* end;
        bool fits;
        std::uint64_t difference;
    } rows[] = {
        {"2001:db8::1",  "2001:db8::1",                             true,  0         },
        {"2001:db8::1",  "2001:db8::100",                           true,  255       },
        {"2001:db8::ff", "2001:db8::1:0",                           true,  0xff01    },
        {"2001:db8::",   "2001:db8::ffff:ffff:ffff:ffff",           true,  UINT64_MAX},
        {"2001:db8::1",  "2001:db8:0:1::",                          true,  UINT64_MAX},
        {"2001:db8::",   "2001:db8:0:1::",                          false, 0         },
        {"::",           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, 0         },
        {"2001:db8::2",  "2001:db8::1",                             false, 0         },
        {"2001:db9::",   "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",  false, 0         },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.start) + " to " + row.end);
        // The preset 42 occurs in no row, so finding it afterwards proves that a refused call did
        // not write its output.
        std::uint64_t difference = 42;
        EXPECT_EQ(ipv6Difference(address(row.start), address(row.end), difference), row.fits);
        EXPECT_EQ(difference, row.fits ? row.difference : 42);
    }
}

} // namespace
} // namespace tandril
