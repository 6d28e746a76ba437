// Answers no honest server sends: the parser must refuse them without reading past the
// message, and never hand on a name that could split a line.
#include "nameservice/dns_message.h"
#include "nameservice/name_service.h"

#include <gtest/gtest.h>
#include <string>

namespace tandril::dns {
namespace {

using Bytes = std::string;

// Header (id 1, QR set, RCODE rcode), one question for 1.0.0.10.in-addr.arpa of qtype.
Bytes message(int rcode, int answers, int qtype = 12, bool response = true)
{
    Bytes m = {0,
               1,
               static_cast<char>(response ? 0x84 : 0x04),
               static_cast<char>(rcode),
               0,
               1,
               0,
               static_cast<char>(answers),
               0,
               0,
               0,
               0};
    m += Bytes("\x01"
               "1"
               "\x01"
               "0"
               "\x01"
               "0"
               "\x02"
               "10"
               "\x07"
               "in-addr"
               "\x04"
               "arpa",
               22);
    m += Bytes("\0\0", 2) + static_cast<char>(qtype) + Bytes("\0\x01", 2);
    return m;
}

// A record owned by owner (raw name bytes, maybe a pointer) with the given type and RDATA.
Bytes record(const Bytes& owner, int type, const Bytes& rdata)
{
    Bytes r = owner;
    r += Bytes("\0", 1) + static_cast<char>(type) + Bytes("\0\x01\0\0\0\x3c", 6);
    r += static_cast<char>(rdata.size() >> 8);
    r += static_cast<char>(rdata.size() & 0xff);
    return r + rdata;
}

const Bytes kQuestion("\xc0\x0c", 2);

int ptr(const Bytes& m, std::string* name)
{
    char out[kEscapedNameCapacity] = "unset";
    int error =
        parsePtrAnswer(reinterpret_cast<const unsigned char*>(m.data()), m.size(), out, sizeof out);
    *name = out;
    return error;
}

TEST(DnsMessage, PtrAnswers)
{
    const Bytes target = Bytes("\x04"
                               "Host\x07"
                               "Example",
                               13)
                         + Bytes("\0", 1);
    const Bytes loop("\xc0\x33", 2); // points at itself (offset 51)
    struct Row
    {
        const char* text;
        Bytes message;
        int error;
        const char* name;
    };
    const Row rows[] = {
        {"plain",                        message(0,                             1) + record(kQuestion,                   12,                                                                                        target),                                                                                      0,                                                                                                                                                                                                                                               "Host.Example"},
        {"compressed target",
         message(0,                                                 1)
             + record(kQuestion,                                                                                                      12,
         Bytes("\x04"
                            "host\xc0\x15",                                                                                                                                                      7)),
         0, "host.in-addr.arpa"},
        {"CNAME chain (RFC 2317)",
         message(0,                                                2)
             + record(kQuestion,                                                                                       5,
         Bytes("\x01"
                            "x\xc0\x0c",                                                                                                                                                                                                                                                                                               4))
             + record(Bytes("\xc0\x33",                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                                2), 12, target),
         0, "Host.Example"},
        {"PTR for another owner", message(0, 1) + record(Bytes("\xc0\x0e",                                      2),                                                                                                                             12,                                                                                                                                                                                                                  target),
         kErrNoData, nullptr},
        {"no answers",                              message(0,                                             0),                                                                           kErrNoData,                                                                                                                                        nullptr                                                                                                                                                                                            },
        {"NXDOMAIN",                     message(3,                                                   0),                                                                                          kErrHostNotFound,                                                                                                                                                                        nullptr                                                                                                                                                                                                                             },
        {"SERVFAIL",                       message(2,                                                            0),                                                                                          kErrTryAgain,               nullptr},
        {"REFUSED",                              message(5,                                                          0),                                                                  kErrNoRecovery,                                                                                              nullptr},
        {"not a response",                      message(0,                     1, 12,           false) + record(kQuestion,   12,                                                                                                                                                                                                                                                                                                              target), kErrNoRecovery,
         nullptr},
        {"cut short",(message(0,                1) + record(kQuestion,                                                     12,                                                                                                           target)).substr(0,                                                                                                                                                                                                   50),                                                                                                                                                                                                                                                                                                                                                                                                                               kErrNoRecovery,
         nullptr},
        {"pointer loop",                        message(0,                                                             1) + record(kQuestion,                                                                                          12,                                                                                                                                                                          loop),                                                                                                                                                                                                                                  kErrNoRecovery, nullptr},
        {"forward pointer",                           message(0,                                                  1) + record(kQuestion,                                                                                                        12,                                                                                                                                                                                                 Bytes("\xc0\x7f",                                                                                                                                                                                                                                                                                2)),
         kErrNoRecovery, nullptr},
        {"label type 0x40",                            message(0,                                                            1) + record(kQuestion,12,Bytes("\x41x\0",3)),
         kErrNoRecovery, nullptr},
        {"header only",         message(0,0).substr(0,11),kErrNoRecovery,                                                                                                                                                                                                                                                                                          nullptr                                                                                                                             },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string name;
        EXPECT_EQ(ptr(row.message, &name), row.error);
        if (row.name) {
            EXPECT_EQ(name, row.name);
        }
    }
}

TEST(DnsMessage, OverlongNamesAreRefused)
{
    Bytes target;
    for (int i = 0; i < 5; ++i) {
        target += static_cast<char>(63) + Bytes(63, 'a'); // 5 * 64 = 320 bytes > 255
    }
    target += Bytes("\0", 1);
    std::string name;
    EXPECT_EQ(ptr(message(0, 1) + record(kQuestion, 12, target), &name), kErrNoRecovery);
}

TEST(DnsMessage, AAnswersGiveCanonicalNameAndAddresses)
{
    const Bytes canon = Bytes("\x05"
                              "Canon\x07"
                              "example",
                              14)
                        + Bytes("\0", 1);
    Bytes m = message(0, 4, 1) + record(kQuestion, 5, canon)
              + record(Bytes("\xc0\x33", 2), 1, Bytes("\x0a\0\0\x01", 4))
              + record(Bytes("\xc0\x33", 2), 1, Bytes("\x0a\0\0\x02", 4))
              + record(kQuestion, 1, Bytes("\x0a\0\0\x09", 4)); // not the canonical owner
    char name[kEscapedNameCapacity];
    std::uint32_t addresses[kMaxAddresses];
    std::size_t count = 0;
    ASSERT_EQ(parseAAnswer(reinterpret_cast<const unsigned char*>(m.data()), m.size(), name,
                           sizeof name, addresses, kMaxAddresses, &count),
              0);
    EXPECT_STREQ(name, "Canon.example");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&addresses[1]), 4), Bytes("\x0a\0\0\x02", 4));

    Bytes bad = message(0, 1, 1) + record(kQuestion, 1, Bytes("\x0a\0\0", 3));
    EXPECT_EQ(parseAAnswer(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), name,
                           sizeof name, addresses, kMaxAddresses, &count),
              kErrNoRecovery);
}

TEST(DnsMessage, EscapedNameKeepsLabelBoundaries)
{
    struct Row
    {
        Bytes wire;
        const char* text;
    };
    const Row rows[] = {
        {Bytes("\x03"
               "a.b\x01"
               "c\0",      7),
         "a\\046b.c"                      },
        {Bytes("\x01"
               ".\0",      3),
         "\\046"                          },
        {Bytes("\x04"
               "x\ty\n\0", 6),
         "x\\009y\\010"                   },
        {Bytes("\0",                1), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        WireName name;
        name.length = row.wire.size();
        std::copy(row.wire.begin(), row.wire.end(), name.bytes);
        char out[64];
        ASSERT_TRUE(escapeName(name, out, sizeof out));
        EXPECT_STREQ(out, row.text);
    }
    WireName name;
    Bytes wire("\x04"
               "a,bc\0",
               6);
    name.length = wire.size();
    std::copy(wire.begin(), wire.end(), name.bytes);
    char small[5];
    EXPECT_FALSE(escapeName(name, small, sizeof small)); // "a\044bc" needs 8
}

} // namespace
} // namespace tandril::dns
