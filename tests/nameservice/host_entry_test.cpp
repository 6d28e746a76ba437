/*
 * Checks two things callers of the name service rely on: host entries built into a caller's byte
 * buffer, and raw host name bytes turned into harmless printable text. An entry is written by one
 * call and read back by accessors that get the same buffer and length, so the tests cover a full
 * entry, an empty one and one that does not fit. The escaping tests compare exact output, then
 * check that a full destination still ends in a whole escape.
 */
#include "nameservice/name_service.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace tandril {
namespace {

TEST(HostEntry, NameAndAddressesRoundTrip)
{
    alignas(8) unsigned char buffer[kReplyBufferSize] = {};
    const std::uint32_t addresses[] = {inet_addr("10.0.0.1"), inet_addr("10.0.0.2")};
    ASSERT_TRUE(buildHostEntry(buffer, kReplyBufferLength, "host.example", addresses, 2));
    ASSERT_NE(hostEntryName(buffer, kReplyBufferLength), nullptr);
    EXPECT_STREQ(hostEntryName(buffer, kReplyBufferLength), "host.example");
    std::uint32_t first = 0;
    ASSERT_TRUE(hostEntryFirstAddress(buffer, kReplyBufferLength, &first));
    EXPECT_EQ(first, addresses[0]);
}

TEST(HostEntry, MissingPartsReadAsAbsent)
{
    alignas(8) unsigned char buffer[256] = {};
    // No name and no addresses is a valid entry, not an error; the readers then answer nullptr and
    // false.
    ASSERT_TRUE(buildHostEntry(buffer, sizeof buffer, nullptr, nullptr, 0));
    EXPECT_EQ(hostEntryName(buffer, sizeof buffer), nullptr);
    std::uint32_t first = 0;
    EXPECT_FALSE(hostEntryFirstAddress(buffer, sizeof buffer, &first));
    // A zeroed buffer (a cleared slot) is an entry with nothing in it.
    unsigned char zero[64] = {};
    EXPECT_EQ(hostEntryName(zero, sizeof zero), nullptr);
    EXPECT_FALSE(hostEntryFirstAddress(zero, sizeof zero, &first));
}

TEST(HostEntry, RefusesWhatDoesNotFit)
{
    unsigned char buffer[20] = {};
    // The name takes 19 of the 20 bytes with its terminator, so the refusal must count the rest of
    // the entry too.
    EXPECT_FALSE(buildHostEntry(buffer, sizeof buffer, "a-rather-long-name", nullptr, 0));
    EXPECT_EQ(hostEntryName(buffer, sizeof buffer), nullptr);
}

TEST(HostNameEscape, HostileBytesNeverReachTheCallerRaw)
{
    // An escape is a backslash and the byte's value as three decimal digits: comma is 44, so \044,
    // and 0xc3 is \195. A dot between two labels stays, but a leading dot and both dots of a
    // doubled pair are escaped.
    const struct
    {
        std::string raw;
        const char* escaped;
        const char* why;
    } rows[] = {
        {"host.example.org", "host.example.org",         "plain"            },
        {"Mixed-Case_01/x",  "Mixed-Case_01/x",          "allowed set"      },
        {"a,b c\r\nd",       "a\\044b\\032c\\013\\010d", "comma blank CR LF"},
        {"tab\there",        "tab\\009here",             "tab"              },
        {"[general]",        "\\091general\\093",        "section brackets" },
        {"x=y",              "x\\061y",                  "equals sign"      },
        {"caf\xc3\xa9",      "caf\\195\\169",            "bytes above 127"  },
        {std::string("a\0b", 3),                         "a\\000b",           "NUL byte"},
        {".lead",                  "\\046lead",                                      "leading dot"                            },
        {"a..b",                  "a\\046\\046b",                                       "doubled dot"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        char out[128];
        ASSERT_TRUE(escapeHostName(reinterpret_cast<const unsigned char*>(row.raw.data()),
                                   row.raw.size(), out, sizeof out));
        EXPECT_STREQ(out, row.escaped);
    }
}

// A dot inside a single label cannot be a separator, so it is escaped where escapeHostName would
// keep it.
TEST(HostNameEscape, LabelDotIsData)
{
    const unsigned char label[] = {'a', '.', 'b'};
    char out[32];
    std::size_t used = 0;
    ASSERT_TRUE(appendEscapedLabel(label, sizeof label, out, sizeof out, &used));
    EXPECT_STREQ(out, "a\\046b");
}

TEST(HostNameEscape, CutSafelyAtCapacity)
{
    // The commas need 2800 characters. With the terminator, 600 bytes hold 149 whole escapes, 596
    // characters; the 'X' fill would expose a missing terminator.
    const std::string raw(700, ',');
    char out[600];
    std::memset(out, 'X', sizeof out);
    EXPECT_FALSE(escapeHostName(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), out,
                                sizeof out));
    EXPECT_LT(std::strlen(out), sizeof out);
    EXPECT_EQ(std::strlen(out) % 4, 0u) << "an escape is never cut in half";
}

} // namespace
} // namespace tandril
