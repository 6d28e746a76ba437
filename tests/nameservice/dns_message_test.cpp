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
    // The counts and flags are laid out by hand so that the header is exactly 12 bytes and the
    // question's name starts at offset 12, the offset kQuestion points to. 0x84 is the response
    // bit 0x80 plus the authoritative bit 0x04; without a response only 0x04 stays. The answer
    // count fills just the low byte of its field, and nothing here checks it against the records,
    // so the caller must append as many as it announces.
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
    // The literals are split because a hex escape takes in each hex digit that follows: "\x01" "1"
    // written as one literal would be the single byte 0x11. The length 22 is 2 + 2 + 2 + 3 + 8 +
    // 5, one term for each label with its length byte, still without the closing zero.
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
    // The first zero ends the name, bringing it to 23 bytes; the second is the high byte of the
    // type, and the last two bytes are class IN. The question thus takes 27 bytes and the first
    // record starts at offset 12 + 27 = 39. The explicit lengths are needed because a string built
    // from a plain literal would stop at the first zero.
    m += Bytes("\0\0", 2) + static_cast<char>(qtype) + Bytes("\0\x01", 2);
    return m;
}

// A record owned by owner (raw name bytes, maybe a pointer) with the given type and RDATA.
Bytes record(const Bytes& owner, int type, const Bytes& rdata)
{
    // With a two-byte pointer as owner, the fixed fields of the first record add 10 bytes, so its
    // RDATA starts at 39 + 2 + 10 = 51, or 0x33. The tests that use the pointer "\xc0\x33" depend
    // on this sum, so a change to the question or to these fields moves their target.
    Bytes r = owner;
    // The zero before the type is its high byte, so types up to 255 can be written. Class IN (1)
    // and a TTL of 60 seconds (0x3c) follow.
    r += Bytes("\0", 1) + static_cast<char>(type) + Bytes("\0\x01\0\0\0\x3c", 6);
    // The RDATA length is written high byte first. The high byte matters for long names: the 321
    // bytes of the overlong name test become 1 and 65.
    r += static_cast<char>(rdata.size() >> 8);
    r += static_cast<char>(rdata.size() & 0xff);
    return r + rdata;
}

// The two top bits of 0xc0 mark a compression pointer, and 0x0c is offset 12, right after the
// header. Used as an owner, it makes a record answer the question itself.
const Bytes kQuestion("\xc0\x0c", 2);

// Runs the PTR parser on m, returns its error code and leaves the resulting text in name. The name
// must not be null, since it is assigned after failures too.
int ptr(const Bytes& m, std::string* name)
{
    // The starting text keeps the buffer a valid string if the parser writes nothing, and shows up
    // as a wrong name if it reports success without filling it.
    char out[kEscapedNameCapacity] = "unset";
    int error =
        parsePtrAnswer(reinterpret_cast<const unsigned char*>(m.data()), m.size(), out, sizeof out);
    *name = out;
    return error;
}

TEST(DnsMessage, PtrAnswers)
{
    // Mixed case is deliberate: the expected text is "Host.Example", so a parser that lowered the
    // case would fail. "Example" has its own literal because E is a hex digit and would be drawn
    // into the \x07 escape.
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
        // A null pointer means that no name is compared, as in the rows that expect an error.
        const char* name;
    };
    // Offsets behind the rows: 0x15 is 21, where the label "in-addr" starts, so the compressed
    // target ends in "in-addr.arpa". 0x0e is 14, the second label, which makes the owner
    // 0.0.10.in-addr.arpa and not the name asked for. Cutting at 50 bytes loses the second byte of
    // the RDATA length. 0x7f is 127, beyond the end of a message of 53 bytes. 0x41 has the top
    // bits 01, which mean neither a plain label nor a pointer. The last row is 11 bytes, one less
    // than a header.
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
        // The error code is compared for each row, the text just where the row names one.
        if (row.name) {
            EXPECT_EQ(name, row.name);
        }
    }
}

TEST(DnsMessage, OverlongNamesAreRefused)
{
    // Each label has the permitted length of 63, so only the total can be the reason for refusal.
    // With the final zero the name is 321 bytes long.
    Bytes target;
    for (int i = 0; i < 5; ++i) {
        target += static_cast<char>(63) + Bytes(63, 'a'); // 5 * 64 = 320 bytes > 255
    }
    target += Bytes("\0", 1);
    std::string name;
    // The record itself is well formed, with an RDATA length that matches, so the error has to
    // come from the length of the name and not from a truncated message.
    EXPECT_EQ(ptr(message(0, 1) + record(kQuestion, 12, target), &name), kErrNoRecovery);
}

TEST(DnsMessage, AAnswersGiveCanonicalNameAndAddresses)
{
    // As the RDATA of the first record this name lands at offset 51, so the A records can use
    // "\xc0\x33" as their owner and belong to the CNAME's target.
    const Bytes canon = Bytes("\x05"
                              "Canon\x07"
                              "example",
                              14)
                        + Bytes("\0", 1);
    // The answer count of 4 includes the last record, which is owned by the question's name
    // although that name is an alias here. It must be passed over, which leaves two addresses out
    // of three A records.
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
    // The bytes in memory are compared and not an integer value, so the test holds on hosts of
    // either byte order: the address must be stored in the order it had on the wire.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&addresses[1]), 4), Bytes("\x0a\0\0\x02", 4));

    // The RDATA length truthfully says 3, so the record fits in the message, yet an IPv4 address
    // needs 4 bytes. The whole answer is expected to be refused rather than reported as holding no
    // data.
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
    // A byte that could be mistaken for structure becomes a backslash and three decimal digits: a
    // dot inside a label is \046, a tab \009 and a newline \010. The dot between the labels "a.b"
    // and "c" stays bare, so the text still tells two labels from three. The root name, a lone
    // zero byte, gives empty text.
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
        // The length counts the final zero as well, so the root has length 1. Both length and
        // bytes must be set before the name is escaped.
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
    // Five bytes would hold the four raw characters and a terminator, so a check against the
    // unescaped length would pass wrongly. The comma grows to four characters, making 7 plus the
    // terminator.
    char small[5];
    EXPECT_FALSE(escapeName(name, small, sizeof small)); // "a\044bc" needs 8
}

// Labels of the given lengths in wire form, each byte of a label 'a', with the final zero.
Bytes labels(std::initializer_list<int> lengths)
{
    Bytes wire;
    for (int n : lengths) {
        // Adding the length as a char in front of the string keeps it a single byte. Nothing
        // limits n to 63, so the caller must keep to valid label lengths.
        wire += static_cast<char>(n) + Bytes(static_cast<std::size_t>(n), 'a');
    }
    return wire + Bytes("\0", 1);
}

// A name holds at most 255 wire bytes with its final zero, also when it is reached through a
// compression pointer (the question's name takes 23).
TEST(DnsMessage, NamesOf255WireBytesPassAnd256AreRefused)
{
    const Bytes ptrToQuestion("\xc0\x0c", 2);
    struct Row
    {
        const char* text;
        Bytes target;
        int error;
        // Used just for rows that expect success; the refused rows carry 0, which is not compared.
        std::size_t nameLength; // of the escaped text
    };
    // 232 bytes of labels before the pointer, 233 for one byte too many.
    const Bytes before255 = labels({63, 63, 63, 39}).substr(0, 232) + ptrToQuestion;
    // One more letter in the fourth label gives 233 + 23 = 256 bytes, the smallest total that is
    // too long.
    const Bytes before256 = labels({63, 63, 63, 40}).substr(0, 233) + ptrToQuestion;
    // clang-format off
    const Row rows[] = {
        {"255 bytes", labels({63, 63, 63, 61}), 0, 63 * 3 + 61 + 3},
        {"256 bytes", labels({63, 63, 63, 62}), kErrNoRecovery, 0},
        {"255 bytes through a pointer", before255, 0, 63 * 3 + 39 + 4 + 21},
        {"256 bytes through a pointer", before256, kErrNoRecovery, 0},
        {"a label of 63 bytes", labels({63}), 0, 63},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string name;
        // For 255 bytes the text has 253 characters: 63 * 3 + 61 letters and 3 dots. Through the
        // pointer it is again 253: 63 * 3 + 39 letters, 4 dots, the last one in front of the
        // question's name, and the 21 characters of "1.0.0.10.in-addr.arpa".
        EXPECT_EQ(ptr(message(0, 1) + record(kQuestion, 12, row.target), &name), row.error);
        if (row.error == 0) {
            EXPECT_EQ(name.size(), row.nameLength);
        }
    }
}

// Owner name k of a chain: "cNN" before the question's name.
Bytes chainName(int k)
{
    // Padding to two digits keeps each label at the three bytes its length byte announces: 7 gives
    // "c07" and 16 gives "c16". This holds for k from 0 to 99.
    const std::string digits = (k < 10 ? "0" : "") + std::to_string(k);
    // The "c" stands in a literal of its own because it is a hex digit and would otherwise become
    // part of the \x03 escape.
    return Bytes("\x03"
                 "c",
                 2)
           + digits + Bytes("\xc0\x0c", 2);
}

// steps CNAMEs from the question, then the final record (type 12 or 1) for the last owner.
Bytes chain(int steps, int type)
{
    // One more answer than steps is announced, for the record at the end of the chain.
    Bytes m = message(0, steps + 1, type);
    for (int k = 1; k <= steps; ++k) {
        // Step k leads from name k - 1 to name k, and the first step starts at the question. For
        // two steps the owners are the question and c01, the targets c01 and c02, and the final
        // record belongs to c02.
        m += record(k == 1 ? kQuestion : chainName(k - 1), 5, chainName(k));
    }
    // Without any CNAME the final record belongs directly to the question, so zero steps is a
    // plain answer.
    const Bytes last = steps == 0 ? kQuestion : chainName(steps);
    return m
           + record(last, type,
                    type == 1 ? Bytes("\x0a\0\0\x07", 4)
                              : Bytes("\x03"
                                      "end\0",
                                      5));
}

// At most 16 CNAME steps are followed: a chain of 16 reaches its record, one of 17 does not.
TEST(DnsMessage, CnameChainsAreFollowedUpToTheLimit)
{
    // The values sit on both sides of the limit, with 0 for no chain at all and 20 for one well
    // past it.
    for (int steps : {0, 15, 16, 17, 20}) {
        SCOPED_TRACE(std::to_string(steps) + " steps");
        const bool reached = steps <= 16;
        std::string name;
        // A chain that is too long counts as an answer without data, not as a malformed message:
        // its records are all well formed, and only the last owner is not reached.
        EXPECT_EQ(ptr(chain(steps, 12), &name), reached ? 0 : kErrNoData);
        if (reached) {
            EXPECT_EQ(name, "end");
        }
        const Bytes a = chain(steps, 1);
        char canonical[kEscapedNameCapacity];
        std::uint32_t addresses[kMaxAddresses];
        std::size_t count = 0;
        // The same chain ending in an A record checks that the address parser keeps the same limit
        // as the PTR parser.
        EXPECT_EQ(parseAAnswer(reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                               canonical, sizeof canonical, addresses, kMaxAddresses, &count),
                  reached ? 0 : kErrNoData);
        EXPECT_EQ(count, reached ? 1u : 0u);
    }
}

TEST(DnsMessage, EscapedTextEncodesToTheNamesOwnBytes)
{
    struct Row
    {
        std::string text;
        bool ok;
        // Left empty in an accepted row, it means that the bytes are not compared; the other
        // checks still run.
        Bytes wire;
        bool absolute;
        // Counts the dots between labels. Neither an escaped dot nor the closing dot of an
        // absolute name is included, so "host.example." has 1 and "a\.b" has 0.
        int separators;
    };
    const std::string l63(63, 'a');
    const std::string l61(61, 'a');
    const std::string l62(62, 'a');
    // On the wire this is 3 * 64 + 62 + 1 = 255 bytes, the longest name allowed. A closing dot
    // adds no byte, as the final zero is already counted.
    const std::string name255 = l63 + "." + l63 + "." + l63 + "." + l61;
    // A backslash with three digits is one byte given in decimal, up to 255, so \256 is refused;
    // before another character it stands for that character. The accepted \000 and \010 show that
    // a label may hold any byte, while an empty label, a lone backslash at the end, a label of 64
    // bytes and a name over 255 bytes are refused. The empty text is refused too, unlike ".",
    // which is the root.
    const Row rows[] = {
        {"host.example",                          true,
         Bytes("\x04host\x07"
               "example\0",                                                                        14),
         false,1},
        {"host.example.",                                       true,
         Bytes("\x04host\x07"
               "example\0",                            14),
         true,1},
        {".",                                      true,                                                    Bytes("\0",                                                                                 1),true,0},
        {"a\\046b.c",                                   true,
         Bytes("\x03"
               "a.b\x01"
               "c\0",                                                                               7),
         false,                                                                         1},
        {"a\\.b",                                     true,
         Bytes("\x03"
               "a.b\0",                                                                                 5),
         false,0},
        {"evil\\044name\\010x",                           true,
         Bytes("\x0b"
               "evil,name\nx\0",                                                                                    13),
         false,                                                                                 0},
        {"\\000\\255",         true,                                  Bytes("\x02\0\xff\0",4),false,0},
        {"\\12x",                            true,
         Bytes("\x03"
               "12x\0",        5),
         false,0}, // two digits: "\1" is a 1
        {"a\\092",                                       true,
         Bytes("\x02"
               "a\\\0",                                               4),
         false,0},
        {"",                                      false,                                                    {},                                                                            false,0},
        {"a..b",                                   false,                                                {},                                                                               false,0},
        {".a",                                  false,                                               {},   false,0},
        {"a.b..",                                  false,                                               {},false,0},
        {"a\\256",                                  false,                                               {},                                                                            false,0},
        {"a\\",                                  false,                                               {},                                                                               false,                       0                                                                      },
        {l63 + ".x",                                  true,                                               "\x3f" + l63 + Bytes("\x01x\0",   3),false,1},
        {l63 + "x.y",                                  false,                                               {},false,0},
        {name255,                                     true,                                              labels({63, 63, 63, 61}).replace(1,                                                                          0,                                                   ""),                                                                                                                                                                   false, 3},
        {name255 + ".",                                     true,{},                               true,                                                               3                                                                                                                                                                                                                                                                                                                                     },
        {l63 + "." + l63 + "." + l63 + "." + l62,     false,{},false,0},
        {l63 + "." + l63 + "." + l63 + "." + l62 + ".",                           false, {},                               false,0},
        {l63 + "." + l63 + "." + l63 + "." + l61 + ".a", false,      {},                                                               false, 0                                                                                                                                                                                                                                                                                 },
    };
    for (const Row& row : rows) {
        // The cut keeps the names of about 250 characters from flooding a failure report.
        SCOPED_TRACE(row.text.substr(0, 40));
        WireName name;
        // Both outputs start with values the row does not expect, so an encoder that succeeds
        // without setting them fails the test.
        bool absolute = !row.absolute;
        int separators = -1;
        ASSERT_EQ(encodeName(row.text.c_str(), &name, &absolute, &separators), row.ok);
        // For refused text only the return value is checked; the outputs have no expected content.
        if (!row.ok) {
            continue;
        }
        EXPECT_EQ(absolute, row.absolute);
        EXPECT_EQ(separators, row.separators);
        if (!row.wire.empty()) {
            EXPECT_EQ(Bytes(reinterpret_cast<const char*>(name.bytes), name.length), row.wire);
        }
        EXPECT_LE(name.length, 255u);
    }
}

// What the answer parser escapes, the encoder reads back to the same bytes.
TEST(DnsMessage, EscapingAndEncodingRoundTrip)
{
    Bytes wire;
    for (int label = 0; label < 4; ++label) {
        // Three labels of 63 and one of 61 make the longest legal name, 3 * 64 + 62 + 1 = 255
        // bytes.
        const int n = label < 3 ? 63 : 61;
        wire += static_cast<char>(n);
        for (int i = 0; i < n; ++i) {
            // The labels carry the values 0 to 62, 63 to 125, 126 to 188 and 189 to 249, each
            // once. Among them are the zero byte, the newline, the dot (46) and the backslash
            // (92), which would break the text if they were left unescaped.
            wire += static_cast<char>((label * 63 + i) % 256);
        }
    }
    wire += Bytes("\0", 1);
    ASSERT_EQ(wire.size(), 255u);
    WireName original;
    original.length = wire.size();
    std::copy(wire.begin(), wire.end(), original.bytes);
    char text[kEscapedNameCapacity];
    ASSERT_TRUE(escapeName(original, text, sizeof text));
    WireName back;
    bool absolute = true;
    int separators = 0;
    ASSERT_TRUE(encodeName(text, &back, &absolute, &separators));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(back.bytes), back.length), wire);
    // The escaped text has no closing dot, so it reads back as a relative name even though the
    // wire form ends in the root zero.
    EXPECT_FALSE(absolute);
    // Only the three dots between the four labels count; the byte 46 inside the first label was
    // escaped and must not add a fourth.
    EXPECT_EQ(separators, 3);

    unsigned char query[kMaxQuerySize];
    // The query is built from the name that was read back, so the bytes sent are checked after the
    // full trip through text.
    const std::size_t length = buildQuery(back, 1, query, sizeof query);
    ASSERT_EQ(length, 12u + 255u + 4u);
    // The expected header has id 0, only the recursion desired bit set (0x01 in the first flags
    // byte) and one question.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(query), 12),
              Bytes("\0\0\x01\0\0\x01\0\0\0\0\0\0", 12));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(query) + 12, 255), wire);
    // The name ends at 12 + 255 = 267; type A and class IN follow, two bytes each with the high
    // byte first.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(query) + 267, 4), Bytes("\0\x01\0\x01", 4));
    // A buffer one byte too small gives length 0 instead of a shortened query, so a caller must
    // treat 0 as failure.
    EXPECT_EQ(buildQuery(back, 1, query, length - 1), 0u);
}

TEST(DnsMessage, AaaaAnswersGiveCanonicalNameAndIpv6Addresses)
{
    const Bytes six("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
    const Bytes canon = Bytes("\x05"
                              "Canon\x07"
                              "example",
                              14)
                        + Bytes("\0", 1);
    // A CNAME, an A record beside the AAAA ones (not of the type asked), two AAAA records.
    Bytes m = message(0, 4, 28) + record(kQuestion, 5, canon)
              + record(Bytes("\xc0\x33", 2), 1, Bytes("\x0a\0\0\x01", 4))
              + record(Bytes("\xc0\x33", 2), 28, six)
              + record(Bytes("\xc0\x33", 2), 28, Bytes(16, '\x02'));
    char name[kEscapedNameCapacity];
    Ipv6Address addresses[kMaxAddresses];
    std::size_t count = 0;
    ASSERT_EQ(parseAaaaAnswer(reinterpret_cast<const unsigned char*>(m.data()), m.size(), name,
                              sizeof name, addresses, kMaxAddresses, &count),
              0);
    EXPECT_STREQ(name, "Canon.example");
    ASSERT_EQ(count, 2u);
    char text[kIpv6TextCapacity];
    formatIpv6(addresses[0], text, sizeof text);
    // The address is checked as text, which also shows that the 16 bytes kept their order and that
    // the run of zeros is shortened to "::".
    EXPECT_STREQ(text, "2001:db8::1");

    // Only A records: no data; an AAAA record of 4 bytes: not an answer.
    Bytes onlyA = message(0, 1, 28) + record(kQuestion, 1, Bytes("\x0a\0\0\x01", 4));
    EXPECT_EQ(parseAaaaAnswer(reinterpret_cast<const unsigned char*>(onlyA.data()), onlyA.size(),
                              name, sizeof name, addresses, kMaxAddresses, &count),
              kErrNoData);
    // The type says AAAA but the RDATA has the size of an IPv4 address. In contrast to the answer
    // above, which merely lacks the wanted type, this one is malformed and gets the other error.
    Bytes bad = message(0, 1, 28) + record(kQuestion, 28, Bytes("\x0a\0\0\x01", 4));
    EXPECT_EQ(parseAaaaAnswer(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), name,
                              sizeof name, addresses, kMaxAddresses, &count),
              kErrNoRecovery);
    // The first parse left count at 2, so a zero here shows that a failed parse does not leave the
    // caller with the number of an earlier answer.
    EXPECT_EQ(count, 0u);
}

} // namespace
} // namespace tandril::dns
