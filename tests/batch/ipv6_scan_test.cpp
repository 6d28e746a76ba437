// The IPv6 candidate rules over byte buffers, fed in every chunking, beside the dotted-quad
// scanner that runs over the same text.
#include "batch/ipv6_scan.h"
#include "batch/item_scan.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace tandril {
namespace {

// One reported item, with the number of bytes the scanner had consumed when it reported it.
// Equality covers both fields, so a test fails when the text is right but the item came too early
// or too late.
struct Found
{
    std::string text;
    std::uint64_t charsRead;
    bool operator==(const Found&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a mismatch as "text"@count rather
// than as raw object bytes.
std::ostream& operator<<(std::ostream& out, const Found& f)
{
    return out << '"' << f.text << "\"@" << f.charsRead;
}

// Feeds the input in pieces of a fixed size and collects what is reported. The chunk must be at
// least 1, since the loop advances by it and would never end on 0.
std::vector<Found> scanAll(const std::string& bytes, std::size_t chunk)
{
    Ipv6Scanner scanner;
    std::vector<Found> found;
    auto onItem = [&](const char* text, std::size_t length, std::uint64_t charsRead) {
        // Holds the scanner to handing over NUL-terminated text whose stated length matches, with
        // no NUL inside. The next line relies on the terminator when it builds a string from the
        // bare pointer.
        EXPECT_EQ(std::strlen(text), length);
        found.push_back({text, charsRead});
        return true;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The callback always returns true, so nothing asks the scanner to stop and each call has
        // to consume its whole piece. The last piece may be shorter than the chunk, hence the
        // minimum.
        EXPECT_EQ(scanner.feed(data + at, std::min(chunk, bytes.size() - at), onItem),
                  std::min(chunk, bytes.size() - at));
    }
    EXPECT_EQ(scanner.charactersRead(), bytes.size());
    // An address that touches the end of the input has no following byte to settle it, so it can
    // only come out here. Without this call "x ::1" would lose its item.
    scanner.finish(onItem);
    return found;
}

// The same, cut at random places: reads of 0 to 300 bytes, now and then a long one.
std::vector<Found> scanSplit(const std::string& bytes, std::mt19937& random)
{
    Ipv6Scanner scanner;
    std::vector<Found> found;
    auto onItem = [&](const char* text, std::size_t, std::uint64_t charsRead) {
        found.push_back({text, charsRead});
        return true;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // One draw in eight gives a read of up to 4999 bytes, the others 0 to 300. A draw of 0 is
        // wanted: an empty read must return 0 and leave the count and any half-read run as they
        // were. The loop still ends, because later draws move it on.
        const std::size_t want = random() % 8 == 0 ? random() % 5000 : random() % 301;
        const std::size_t n = std::min(want, bytes.size() - at);
        EXPECT_EQ(scanner.feed(data + at, n, onItem), n);
        at += n;
        EXPECT_EQ(scanner.charactersRead(), at);
    }
    scanner.finish(onItem);
    return found;
}

// Drops the counts, for tests that place the same input at different offsets, where the texts must
// agree but the counts differ.
std::vector<std::string> texts(const std::vector<Found>& found)
{
    std::vector<std::string> out;
    for (const auto& f : found) {
        out.push_back(f.text);
    }
    return out;
}

// Runs the other scanner over the same text in a single read. Chunking is not exercised here; the
// result only shows which addresses fall to the dotted-quad rules.
std::vector<std::string> dottedQuads(const std::string& bytes)
{
    ItemScanner scanner(ItemRules::Address);
    std::vector<std::string> out;
    auto onItem = [&](const char* text, std::size_t, std::uint64_t) {
        out.emplace_back(text);
        return true;
    };
    scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), onItem);
    scanner.finish(onItem);
    return out;
}

// The rules as the manual states them, over the whole text at once: the oracle for the
// scanner, which reads windows and bytes in whatever pieces it is fed.
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }
bool isRunByte(unsigned char c) { return isHex(c) || c == ':'; }
// The bound of 128 keeps high bytes out of words whatever the locale says, so a 0xff or a UTF-8
// byte beside an address separates it. Taking unsigned char matters too: std::isalnum is undefined
// for negative values other than EOF.
bool isWordByte(unsigned char c) { return c < 128 && (std::isalnum(c) || c == '_'); }
// Neither ':' nor '%' belongs to a zone, so in "fe80::1%eth0:2001:db8::2" the zone stops before
// the colon and a new run begins there.
bool isZoneByte(unsigned char c) { return isWordByte(c) || c == '.' || c == '~' || c == '-'; }

// Judges one whole run by its neighbours: first trims what is glued to a word or is a stray colon,
// then parses what is left, then refuses certain valid addresses. The value of before is ignored
// when atStart is set. modelText() repeats the trimming, so a change to either must be made in
// both.
bool modelJudge(std::string r, unsigned char before, bool atStart, bool afterIsWord)
{
    if (r.size() > 49 || r.find(':') == std::string::npos || (!atStart && before == '.')) {
        return false;
    }
    if (!atStart && isWordByte(before)) {
        // The first group is the tail of a word and has to go. In "node:2001:db8::1" the run is
        // "de:2001:db8::1" after 'o', and cutting through the first colon leaves "2001:db8::1". If
        // that colon opens a "::", the cut would split the pair, so the run is refused, as with
        // "d::" in "std::vector". The size check above has already made sure that a colon exists.
        const auto pos = r.find(':');
        if (r.compare(pos, 2, "::") == 0) {
            return false;
        }
        r = r.substr(pos + 1);
    } else if (r.rfind(":", 0) == 0 && r.rfind("::", 0) != 0) {
        // A single leading colon is punctuation, while a leading "::" is part of the address:
        // ":2001:db8::1" loses its first byte and "::1" stays whole.
        r = r.substr(1);
    }
    if (afterIsWord) {
        // The mirror case: in "2001:db8::9:dst" the run ends in ":d", and cutting at the last
        // colon leaves "2001:db8::9". The colon may be missing by now, since "ab:cd" between two
        // words has already shrunk to "cd". A last colon that closes a "::" refuses the run, as in
        // "2001:db8::given".
        const auto pos = r.rfind(':');
        if (pos == std::string::npos || (pos > 0 && r[pos - 1] == ':')) {
            return false;
        }
        r.resize(pos);
    } else if (r.size() >= 1 && r.back() == ':' && !(r.size() >= 2 && r[r.size() - 2] == ':')) {
        // Removes one trailing colon, so "::1:" becomes "::1", while "2001:db8::" keeps its pair.
        // The size test comes first because the run ":" is already empty here, and back() on an
        // empty string is undefined.
        r.pop_back();
    }
    unsigned char bytes[16];
    // The parser settles the grammar: two "::", nine groups, five digits in a group and the empty
    // string all fail here. It sees neither a zone nor a dotted tail, as a run holds hex digits
    // and colons alone.
    if (inet_pton(AF_INET6, r.c_str(), bytes) != 1) {
        return false;
    }
    static const unsigned char zero[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Comparing the parsed bytes instead of the text catches every spelling: "::" and
    // "0:0:0:0:0:0:0:0" both give sixteen zero bytes, and "::ffff:c000:201" matches the
    // twelve-byte mapped prefix.
    if (std::memcmp(bytes, zero, 16) == 0 || std::memcmp(bytes, mapped, 12) == 0) {
        return false;
    }
    // Eight groups of exactly two digits parse as an address but are refused, as with
    // "10:20:30:40:50:60:70:80". One group of another width is enough to escape the pattern. The
    // regex is static so that it is compiled once and not for each run of the random tests.
    static const std::regex hardware("([0-9a-fA-F]{2}:){7}[0-9a-fA-F]{2}");
    return !std::regex_match(r, hardware);
}

// Returns the trimmed address of a run that modelJudge() has accepted with the same arguments. It
// repeats none of the checks, so a refused run must not be passed in.
std::string modelText(std::string r, unsigned char before, bool atStart, bool afterIsWord)
{
    if (!atStart && isWordByte(before)) {
        r = r.substr(r.find(':') + 1);
    } else if (r.rfind(":", 0) == 0 && r.rfind("::", 0) != 0) {
        r = r.substr(1);
    }
    if (afterIsWord) {
        // For an accepted run a colon is sure to be found. Without one, rfind() would give npos
        // and resize() would throw.
        r.resize(r.rfind(':'));
    } else if (!r.empty() && r.back() == ':' && !(r.size() >= 2 && r[r.size() - 2] == ':')) {
        r.pop_back();
    }
    return r;
}

// Walks the text from run to run and gives each accepted one together with the count at which a
// byte-by-byte reader could first be certain of it.
std::vector<Found> model(const std::string& in)
{
    std::vector<Found> found;
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        if (!isRunByte(in[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && isRunByte(in[j])) {
            ++j;
        }
        const std::string run = in.substr(i, j - i);
        const bool atStart = i == 0;
        // After a zone has been skipped, this is the zone's last byte. In
        // "fe80::1%eth0:2001:db8::2" the second run is ":2001:db8::2" after '0', a word byte, so
        // it is cut through its first colon and yields "2001:db8::2".
        const unsigned char before = atStart ? 0 : in[i - 1];
        const bool afterIsWord = j < n && isWordByte(in[j]);
        bool taken = modelJudge(run, before, atStart, afterIsWord);
        // The run is known to be over once the byte after it has been read, hence j + 1. In
        // "[2001:db8::1]:443" j is 12 and the count 13. At the end of the text there is no such
        // byte, and the minimum keeps the count at n.
        std::size_t settledAt = std::min(j + 1, n);
        if (taken && j < n && in[j] == '.') {
            // A dot may end a sentence or join a name, and the next byte decides. "::1. " is
            // accepted and "::1.example" is not, and so "::ffff:192" followed by ".0" is dropped
            // here. A dot at the very end of the text counts as a sentence end.
            taken = !(j + 1 < n && isWordByte(in[j + 1]));
            settledAt = std::min(j + 2, n);
        }
        if (taken) {
            found.push_back({modelText(run, before, atStart, afterIsWord), settledAt});
            if (j < n && in[j] == '%') {
                // The zone is skipped only after an accepted address; behind a refused run the
                // same bytes are read as ordinary text. The count was taken at the '%', so the
                // length of the zone does not affect it.
                std::size_t k = j + 1;
                while (k < n && isZoneByte(in[k])) {
                    ++k;
                }
                i = k;
                continue;
            }
        }
        // The byte at j is not a run byte, or j is the end, so the walk always moves forward and
        // never judges part of a run again.
        i = j;
    }
    return found;
}

// One input with the items expected from both scanners, which keeps visible which of the two, if
// either, claims a given text.
struct Row
{
    std::string input;
    std::vector<std::string> ipv6; // as written, zone dropped
    std::vector<std::string> ipv4; // the dotted-quad scanner's items of the same text
    const char* why;
};

// The table of the manual's IPv6 section, row for row.
const std::vector<Row>& rows()
{
    // Built once and shared by reference. In the last row the "\xff" stands in a literal of its
    // own, because a hex escape takes in as many hex digits as follow and would swallow the 2001
    // after it.
    static const std::vector<Row> table = {
        {"client 2001:db8::1 port 22",              {"2001:db8::1"},              {},              "compressed"                                    },
        {"2001:0db8:0000:0000:0000:ff00:0042:8329",
         {"2001:0db8:0000:0000:0000:ff00:0042:8329"},
         {},
         "full, leading zeros"                                                                                                                     },
        {"from 2001:DB8::A:B",                      {"2001:DB8::A:B"},            {},              "uppercase (lowercase once normalised)"         },
        {"[2001:db8::1]:443",                       {"2001:db8::1"},              {},              "brackets and port"                             },
        {"http://[2001:db8::7]/index.html",         {"2001:db8::7"},              {},              "in a URL"                                      },
        {"fe80::1%eth0 up",                         {"fe80::1"},                  {},              "zone dropped"                                  },
        {"[fe80::1%25en0]:22",                      {"fe80::1"},                  {},              "URL-escaped zone dropped"                      },
        {"fe80::1%eth0:2001:db8::2",
         {"fe80::1", "2001:db8::2"},
         {},
         "a zone ends in a run glued to it"                                                                                                        },
        {"listen [::1]:53 and ::1",                 {"::1", "::1"},               {},              "loopback"                                      },
        {"2001:db8::/32 and 2001:db8::",            {"2001:db8::", "2001:db8::"}, {},              "prefix, trailing '::'"                         },
        {"2001:db8::1/64",                          {"2001:db8::1"},              {},              "prefix length ignored"                         },
        {"a,2001:db8::1;2001:db8::2\t2001:db8::3",
         {"2001:db8::1", "2001:db8::2", "2001:db8::3"},
         {},
         "separators"                                                                                                                              },
        {"1:2:3:4:5:6:7:8",                         {"1:2:3:4:5:6:7:8"},          {},              "eight groups"                                  },
        {"Reached 2001:db8::1.",                    {"2001:db8::1"},              {},              "sentence end"                                  },
        {"node:2001:db8::1",                        {"2001:db8::1"},              {},              "word before a colon"                           },
        {"src=2001:db8::9:dst",                     {"2001:db8::9"},              {},              "word after a colon"                            },
        {"connect to ::1: refused",                 {"::1"},                      {},              "colon after the address"                       },
        {"a::b",                                    {"a::b"},                     {},              "hex words around '::' are an address"          },
        {"::ffff:192.0.2.1",                        {},                           {"192.0.2.1"},   "mapped: a dotted-quad item"                    },
        {"64:ff9b::192.0.2.33",                     {},                           {"192.0.2.33"},  "embedded: a dotted-quad item"                  },
        {"::ffff:c000:201",                         {},                           {},              "mapped in hex: neither"                        },
        {"::",                                      {},                           {},              "'::' alone"                                    },
        {"a :: b",                                  {},                           {},              "'::' in prose"                                 },
        {"[::]:80 0:0:0:0:0:0:0:0",                 {},                           {},              "unspecified in any spelling"                   },
        {"dead:beef cafe:babe",                     {},                           {},              "hex words with one colon"                      },
        {"at 12:30:45 and 12:30",                   {},                           {},              "times"                                         },
        {"2024-01-01T12:30:45Z",                    {},                           {},              "time in a date"                                },
        {"00:1a:2b:3c:4d:5e",                       {},                           {},              "hardware address"                              },
        {"00-1a-2b-3c-4d-5e",                       {},                           {},              "hardware address with hyphens"                 },
        {"00:1a:2b:ff:fe:3c:4d:5e",                 {},                           {},              "eight two-digit groups"                        },
        {"192.0.2.1:8080",                          {},                           {"192.0.2.1"},   "port after a dotted quad"                      },
        {"10.0.0.1:1::2",                           {},                           {"10.0.0.1"},    "run after a dot"                               },
        {"std::vector Foo::Bar",                    {},                           {},              "scope operators"                               },
        {"2001:db8::1.example",                     {},                           {},              "dotted name after"                             },
        {"2001:db8::given",                         {},                           {},              "word glued after '::'"                         },
        {"1::2::3",                                 {},                           {},              "two '::'"                                      },
        {"1:2:3:4:5:6:7:8:9",                       {},                           {},              "nine groups"                                   },
        {"1:2:3:4::5:6:7:8",                        {},                           {},              "eight groups and '::'"                         },
        {"12345::1 deadbeef::1",                    {},                           {},              "five hex digits"                               },
        {"cafe::1 Face:: ",                         {"cafe::1", "Face::"},        {},              "whole addresses, whatever they meant"          },
        {"10:20:30:40:50:60:70:80",                 {},                           {},              "eight two-digit groups, though valid"          },
        {"2001:db8::1:443",                         {"2001:db8::1:443"},          {},              "a port without brackets stays in"              },
        {"001a.2b3c.4d5e",                          {},                           {},              "hardware address with dots"                    },
        {"x" + std::string(37,                      'a') + ":2001:db8::1",        {"2001:db8::1"}, {},                                               "a run of 49 bytes"},
        {"x" + std::string(38,                                         'a') + ":2001:db8::1",                                                  {},    {}, "a run longer than any address"},
        {"\xff"
         "2001:db8::1\xe2\x80\x94",          {"2001:db8::1"},
         {},
         "bytes above 127 separate"                                           },
    };
    return table;
}

// Filler without any candidate, long enough for the window reading to take part.
std::string filler(std::size_t length)
{
    // There is no colon in these words, and a run without a colon is never an item, so the filler
    // adds nothing to the expected results.
    const std::string words = "GET /index.html HTTP/1.1 200 5120 Mozilla/5.0 (X11; Linux) ";
    std::string out;
    while (out.size() < length) {
        out += words;
    }
    out.resize(length);
    // The cut can fall inside a word, which would glue its tail to the text that follows and
    // change how that text is judged. The blank prevents this. The length must be at least 1,
    // since back() needs a character.
    out.back() = ' ';
    return out;
}

TEST(Ipv6Scan, CaseTableInEveryChunking)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.input + ": " + row.why);
        EXPECT_EQ(dottedQuads(row.input), row.ipv4);
        // A chunk of 1 puts a read boundary between each pair of bytes, while 65536 is longer than
        // any row and hands it over in one call.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                                  std::size_t{65536}}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(texts(scanAll(row.input, chunk)), row.ipv6);
        }
        // At every offset from a window boundary, with quiet text around it.
        for (std::size_t lead = 1; lead <= 200; lead += 13) {
            // The leads run 1, 14, 27 and so on up to 196, which gives sixteen different offsets
            // modulo 64. The filler ends in a blank and a newline follows the row, so its
            // neighbours are separators and the result must equal that of the row alone.
            const std::string text = filler(lead) + row.input + "\n" + filler(300);
            EXPECT_EQ(texts(scanAll(text, 65536)), row.ipv6) << "lead " << lead;
            EXPECT_EQ(texts(scanAll(text, 100)), row.ipv6) << "lead " << lead;
        }
    }
}

TEST(Ipv6Scan, CharactersReadCountTheSettlingByte)
{
    // The run ends at ']' (the 13th byte); after a dot, the byte after the dot settles it.
    EXPECT_EQ(scanAll("[2001:db8::1]:443", 4), (std::vector<Found>{
                                                   {"2001:db8::1", 13}
    }));
    // The address fills bytes 3 to 13, the dot is the 14th, and the blank that shows the dot to be
    // a sentence end is the 15th.
    EXPECT_EQ(scanAll("x 2001:db8::1. y", 3), (std::vector<Found>{
                                                  {"2001:db8::1", 15}
    }));
    // At the end of the input every byte has been read.
    EXPECT_EQ(scanAll("x ::1", 2), (std::vector<Found>{
                                       {"::1", 5}
    }));
    // Nothing follows the dot, so the item stays open until finish(), and the count stops at the 6
    // bytes there are.
    EXPECT_EQ(scanAll("x ::1.", 2), (std::vector<Found>{
                                        {"::1", 6}
    }));
}

// Stopping at each item and feeding the rest later gives the same items and counts.
TEST(Ipv6Scan, StopsRightAfterTheSettlingByteAndGoesOn)
{
    const std::string bytes = filler(150) + "2001:db8::1. fe80::2%eth0 ::3\n" + filler(150)
                              + "[2001:db8::4]:80" + filler(10);
    std::vector<Found> seen;
    Ipv6Scanner scanner;
    auto stop = [&](const char* text, std::size_t, std::uint64_t charsRead) {
        seen.push_back({text, charsRead});
        // Returning false asks feed() to stop at this item, so its return value tells how far it
        // got and the loop resumes from there.
        return false;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t handled = scanner.feed(data + at, bytes.size() - at, stop);
        at += handled;
        EXPECT_EQ(scanner.charactersRead(), at);
        if (at < bytes.size()) {
            // With input left over, feed() can only have returned because of an item, and the
            // count given with that item must be the very position where it stopped.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().charsRead, at);
        }
    }
    scanner.finish(stop);
    // model() knows nothing of stopping, so equality shows that the pauses neither lose an item,
    // nor repeat one, nor shift a count.
    EXPECT_EQ(seen, model(bytes));
    EXPECT_EQ(texts(seen),
              (std::vector<std::string>{"2001:db8::1", "fe80::2", "::3", "2001:db8::4"}));
}

// Random text rich in hex, colons, dots, zones and real addresses, against the rules read
// over the whole text.
TEST(Ipv6Scan, MatchesTheRulesOnRandomTextInEveryChunking)
{
    // The seed is fixed and the standard defines the sequence of mt19937, so a failing round comes
    // back on each run. Adding or removing a draw changes all the texts after it.
    std::mt19937 random(20240611);
    // The colon stands here five times and the dot four times, which makes runs with several
    // groups far more likely than an even choice would.
    const std::string alphabet = "0123456789abcdefABCDEF:::::....%%[]_-~xyzgG \n\t,/\xff";
    // Valid addresses, near misses and long stretches. They are joined without separators, so a
    // valid piece may end up inside a longer run or glued to a word; the expected items therefore
    // have to come from model() and not from the pieces.
    const std::vector<std::string> pieces = {"2001:db8::1",
                                             "fe80::1%eth0",
                                             "::1",
                                             "::",
                                             "1:2:3:4:5:6:7:8",
                                             "::ffff:10.1.2.3",
                                             "00:1a:2b:3c:4d:5e",
                                             "12:30:45",
                                             "dead:beef",
                                             "[2001:db8::5]:443",
                                             "a::b",
                                             "0:0:0:0:0:0:0:1",
                                             "ab:cd:ef:01:23:45:67:89",
                                             "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef",
                                             "2001:db8:1:2:3:4:5:6:7",
                                             "::ffff:c000:201",
                                             "node:",
                                             std::string(60, 'a'),
                                             std::string(300, ' '),
                                             "the quick brown fox jumps over the lazy dog\n"};
    for (int round = 0; round < 600; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 4000);
        while (static_cast<int>(text.size()) < length) {
            if (random() % 6 == 0) {
                text += pieces[random() % pieces.size()];
            } else {
                text += alphabet[random() % alphabet.size()];
            }
        }
        const std::vector<Found> expected = model(text);
        // Adding 1 keeps the chunk between 1 and 300, as scanAll() would not get past a chunk of
        // 0.
        for (std::size_t chunk : {std::size_t{1} + random() % 300, std::size_t{65536}}) {
            ASSERT_EQ(scanAll(text, chunk), expected) << "round " << round << " chunk " << chunk;
        }
        // The reads are drawn from the same generator as the text, so each round is cut at
        // different places.
        ASSERT_EQ(scanSplit(text, random), expected) << "round " << round << " random reads";
    }
}

// Long quiet stretches with a candidate now and then, so that most windows are passed by their
// colon masks and the candidates fall at every place in and across windows and reads.
TEST(Ipv6Scan, MatchesTheRulesOnSparseLogsInRandomReads)
{
    std::mt19937 random(5952);
    // On their own these give no item, though several hold colons and must be looked at before
    // they are refused. The lone "x" ends in no blank and so glues itself to what follows: "x" and
    // "2001:db8::1" together yield "db8::1".
    const std::vector<std::string> quiet = {"GET /index.html HTTP/1.1 ",
                                            "200 5120 ",
                                            "10.0.0.1 ",
                                            "Mozilla/5.0 ",
                                            "at 12:30:45 ",
                                            "dead:beef ",
                                            "\n",
                                            "aa:bb:cc:dd:ee:ff ",
                                            "x"};
    const std::vector<std::string> loud = {"2001:db8::1",
                                           " fe80::1%eth0 ",
                                           "[2001:db8:1:2:3:4:5:6]:443",
                                           "1:2:3:4:5:6:7:8",
                                           "::ffff:10.1.2.3",
                                           "std::vector",
                                           "a :: b",
                                           "::1.",
                                           "ab:cd:ef:01:23:45:67:89",
                                           "2001:db8::1.example"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t length = random() % 20000;
        while (text.size() < length) {
            // About one piece in thirty comes from the loud list, which itself mixes addresses
            // with texts that must be refused.
            text +=
                random() % 30 == 0 ? loud[random() % loud.size()] : quiet[random() % quiet.size()];
        }
        const std::vector<Found> expected = model(text);
        ASSERT_EQ(scanAll(text, 65536), expected) << "round " << round;
        ASSERT_EQ(scanSplit(text, random), expected) << "round " << round << " random reads";
    }
}

// Calls the judging function directly, with the neighbours given as edge kinds, so that the
// trimming is checked apart from reading and chunking.
TEST(Ipv6Scan, JudgesRunsByWhatStandsBesideThem)
{
    struct JudgeRow
    {
        const char* run;
        Ipv6Edge before;
        Ipv6Edge after;
        const char* taken; // nullptr: none
    };
    // The first two rows hold the same run: after a word "de" is the word's tail and is cut off,
    // after another byte it is a group of the address. The empty run must be refused without being
    // read.
    const JudgeRow table[] = {
        {"de:2001:db8::1",  Ipv6Edge::Word,  Ipv6Edge::Other, "2001:db8::1"   },
        {"de:2001:db8::1",  Ipv6Edge::Other, Ipv6Edge::Other, "de:2001:db8::1"},
        {"d::1",            Ipv6Edge::Word,  Ipv6Edge::Other, nullptr         },
        {"2001:db8::1:fea", Ipv6Edge::Other, Ipv6Edge::Word,  "2001:db8::1"   },
        {"2001:db8::",      Ipv6Edge::Other, Ipv6Edge::Word,  nullptr         },
        {"::1",             Ipv6Edge::Dot,   Ipv6Edge::Other, nullptr         },
        {":2001:db8::1:",   Ipv6Edge::Other, Ipv6Edge::Other, "2001:db8::1"   },
        {"ab:cd",           Ipv6Edge::Word,  Ipv6Edge::Word,  nullptr         },
        {"",                Ipv6Edge::Other, Ipv6Edge::Other, nullptr         },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.run);
        std::size_t start = 0;
        std::size_t length = 0;
        const bool taken =
            judgeIpv6Run(row.run, std::strlen(row.run), row.before, row.after, start, length);
        ASSERT_EQ(taken, row.taken != nullptr);
        if (taken) {
            // The result is a span within the run that was passed in: for "de:2001:db8::1" after a
            // word, the expected text begins at offset 3 and is 11 bytes long. The span is looked
            // at only when the run was taken.
            EXPECT_EQ(std::string(row.run + start, length), row.taken);
        }
    }
}

} // namespace
} // namespace tandril
