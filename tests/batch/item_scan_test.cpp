// The candidate rules of both batches over byte buffers, fed in every chunking.
#include "batch/item_scan.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace tandril {
namespace {

// Equality is defaulted over both members, so comparing two lists of Found checks where an item
// ended as well as its text. The random test relies on this: a right text reported one byte late
// fails there.
struct Found
{
    std::string text;
    std::uint64_t charsRead;
    bool operator==(const Found&) const = default;
};

// One scanner takes the whole input in pieces of chunk bytes, so an item cut by a piece boundary
// has to be carried from one feed to the next. chunk must be above zero, since the loop advances
// by it. Empty bytes skip the loop and reach only finish, which must then report nothing.
std::vector<Found> scanAll(ItemRules rules, const std::string& bytes, std::size_t chunk)
{
    ItemScanner scanner(rules);
    std::vector<Found> found;
    auto onItem = [&](const char* text, std::size_t length, std::uint64_t charsRead) {
        EXPECT_EQ(std::string(text).size(), length);
        found.push_back({text, charsRead});
        // True asks the scanner to go on. A false would end a feed early, and as the value feed
        // returns is dropped below, the rest of that piece would be lost.
        return true;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        scanner.feed(data + at, std::min(chunk, bytes.size() - at), onItem);
    }
    // An item that runs up to the last byte has no ending byte behind it, so it is reported from
    // here and not from feed.
    scanner.finish(onItem);
    EXPECT_EQ(scanner.charactersRead(), bytes.size());
    return found;
}

std::vector<std::string> texts(const std::vector<Found>& found)
{
    std::vector<std::string> out;
    for (const auto& f : found) {
        out.push_back(f.text);
    }
    return out;
}

// The rules read one byte at a time, as the batches describe them: the oracle for the
// run-at-a-time scanner.
std::vector<Found> byteByByte(ItemRules rules, const std::string& bytes)
{
    auto isDigit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    // Plain ASCII ranges on an unsigned char: a byte such as 0xC3 is no letter under any locale,
    // and so it ends an item.
    auto isLetter = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    auto extends = [&](unsigned char c) {
        if (rules == ItemRules::Address) {
            return isDigit(c) || c == '.';
        }
        return isLetter(c) || isDigit(c) || c == '.' || c == '-';
    };
    // A shape check only. An address needs three dots, no two of them adjacent, but its numbers
    // are not looked at: "12345.6.7.8" passes, and so does ".1.2.", while "1.2.3" with two dots
    // and "1.2.3.4.5" with four fail. A name has just the empty and double dot checks.
    auto accept = [&](const std::string& item) {
        if (item.empty() || item.find("..") != std::string::npos) {
            return false;
        }
        if (rules != ItemRules::Address) {
            return true;
        }
        int dots = 0;
        for (char c : item) {
            dots += c == '.';
        }
        return dots == 3;
    };
    std::vector<Found> found;
    std::string item;
    bool started = false;
    std::uint64_t read = 0;
    for (unsigned char c : bytes) {
        ++read;
        if (!started) {
            // Only NameScan asks more of the first character than of later ones: in "12alpha.beta"
            // it passes over 1 and 2 and starts at a. The other two rules begin at whatever may
            // also continue an item, a dot included.
            const bool starts = rules == ItemRules::NameScan ? isLetter(c) : extends(c);
            if (!starts) {
                continue;
            }
            started = true;
        }
        if (extends(c)) {
            item += static_cast<char>(c);
            // The text is dropped at its 599th character without being offered to accept, and the
            // next byte is judged as a possible start. 700 letters thus lose 599 and leave 101;
            // 598 letters and "12b" lose the letters with the 1, then NameScan skips the 2 and
            // takes "b".
            if (item.size() == 599) {
                item.clear();
                started = false;
            }
            continue;
        }
        if (accept(item)) {
            found.push_back({item, read});
        }
        // Cleared for a refused text too, otherwise the next item would be glued to it.
        item.clear();
        started = false;
    }
    // Bytes that end inside an item leave it pending; read is then the length of the input. With
    // nothing pending, item is empty and accept refuses it.
    if (accept(item)) {
        found.push_back({item, read});
    }
    return found;
}

struct Row
{
    const char* name;
    std::string input;
    std::vector<std::string> reverse;
    std::vector<std::string> forward;
};

std::vector<Row> rows()
{
    const std::string letters700(700, 'q');
    return {
        {"three on a line",
         "1.2.3.4, 5.6.7.8;10.0.0.1\r\n",                                                    {"1.2.3.4", "5.6.7.8", "10.0.0.1"},
         {}                                                                                                                                                                    },
        {"prefix length ignored",                              "host 1.2.3.4/24\n",          {"1.2.3.4"},                                              {"host"}                },
        {"inside letters",                                     "ab1.2.3.4cd\n",              {"1.2.3.4"},                                              {"ab1.2.3.4cd"}         },
        {"too few, too many, doubled",                         "1.2.3 1.2.3.4.5 1..2.3.4\n", {},                                                       {}                      },
        {"leading zeros kept as read",
         "001.002.003.004 1.2.3.4\n",                                                        {"001.002.003.004", "1.2.3.4"},
         {}                                                                                                                                                                    },
        {"leading and trailing dots pass the scan",            ".1.2. x\n",                  {".1.2."},                                                {"x"}                   },
        {"token from its first letter",                        "12alpha.beta\n",             {},                                                       {"alpha.beta"}          },
        {"a URL",
         "http://www.example.com:8080/path/to.page?x=10.0.0.9\n",                            {"10.0.0.9"},
         {"http", "www.example.com", "path", "to.page", "x"}                                                                                                                   },
        {"an e-mail address",
         "mail joe@mail.example.org now\n",                                                  {},
         {"mail", "joe", "mail.example.org", "now"}                                                                                                                            },
        {"an underscore splits",                               "foo_bar.example\n",          {},                                                       {"foo", "bar.example"}  },
        {"names: comma and blank",
         "alpha.example, beta.example\n",                                                    {},
         {"alpha.example", "beta.example"}                                                                                                                                     },
        {"names: double dot refused, end dot and hyphen kept",
         "a..b host. host-\n",                                                               {},
         {"host.", "host-"}                                                                                                                                                    },
        {"700 letters",                                        letters700 + "\n",            {},                                                       {std::string(101, 'q')} },
        {"599 digits dropped, the address after them read",
         std::string(599,                                                                    '9') + "1.2.3.4\n",
         {"1.2.3.4"},
         {}},
        {"overlong name waits for the next letter",                                                    std::string(598,                                        'a') + "12b\n",                              {}, {"b"}},
        {"last line without line end",
         "x\n10.9.8.7 end.example",                                                                           {"10.9.8.7"},
         {"x", "end.example"}                                                                                                                                             },
        {"a run whose dots come after a 64-byte block's end",
         std::string(60,                                                             ' ') + "12345.6.7.8 " + std::string(70,                                                                   ' ') + "9.8.7.6\n",
         {"12345.6.7.8", "9.8.7.6"},
         {}},
        {"dotted runs across 64-byte block ends",
         std::string(60,                                                         ' ') + "10.20.30.40 " + std::string(50,                                                                                                                                           ' ') + "1.2.3.4.5 6.7.8.9\n",
         {"10.20.30.40", "6.7.8.9"},
         {}},
        {"empty file",                                       "",{},{}                                                                                                                                            },
        {"bytes above ASCII separate",
         "caf\xc3\xa9.example 1.2.3.4\xff",                                                                     {"1.2.3.4"},
         {"caf", "example"}                                                                                                                                      },
    };
}

TEST(ItemScan, CandidateTablesInEveryChunking)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A chunk of 1 puts a boundary between every two bytes, 2 and 7 put it at shifting places
        // inside the items, and 65536 takes each row in one feed, where whole runs can be handled
        // together.
        for (std::size_t chunk :
             {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(texts(scanAll(ItemRules::Address, row.input, chunk)), row.reverse);
            EXPECT_EQ(texts(scanAll(ItemRules::NameScan, row.input, chunk)), row.forward);
        }
    }
}

TEST(ItemScan, CharactersReadCountTheEndingByte)
{
    // "ab1.2.3.4cd\n": the item ends at 'c', the tenth byte.
    auto found = scanAll(ItemRules::Address, "ab1.2.3.4cd\n", 3);
    // ASSERT, not EXPECT: indexing found below would read past an empty list. The pieces are
    // "ab1", ".2.", "3.4" and "cd\n", so the address is gathered from three feeds and ended by the
    // first byte of the fourth.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].charsRead, 10u);
    // At the end of the input every byte has been read.
    found = scanAll(ItemRules::NameScan, "x end.example", 4);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].charsRead, 13u);
}

// NameScan would skip the 9 and give "lives.example". With pieces of 5 the first CR LF is split
// between two feeds, and the LF after the CR must not produce an empty item.
TEST(ItemScan, WorkFileNamesStartAtAnyNameCharacter)
{
    // Reading back the item file, a digit may begin a name as written.
    EXPECT_EQ(texts(scanAll(ItemRules::NameWorkFile, "9lives.example\r\nb\r\n", 5)),
              (std::vector<std::string>{"9lives.example", "b"}));
}

TEST(ItemScan, StopsRightAfterTheItemWhenAsked)
{
    ItemScanner scanner(ItemRules::Address);
    const std::string bytes = "1.1.1.1 2.2.2.2 3.3.3.3\n";
    std::vector<std::string> seen;
    auto stopAtSecond = [&](const char* text, std::size_t, std::uint64_t) {
        seen.emplace_back(text);
        return seen.size() < 2;
    };
    // feed returns how many bytes it took: twice seven characters and a blank, 16 of the 24. The
    // third address stays unread.
    const std::size_t handled = scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size(), stopAtSecond);
    EXPECT_EQ(handled, 16u); // through the blank after 2.2.2.2
    EXPECT_EQ(scanner.charactersRead(), 16u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
}

TEST(ItemScan, MatchesByteByByteReadingOnRandomText)
{
    // The seed is fixed and the numbers of std::mt19937 are set by the C++ standard, so a failing
    // round comes back on each run. Library distributions would not give that, as their results
    // may differ between implementations.
    std::mt19937 random(12345);
    const std::string alphabet = "0123456789....--abcXYZ _@/\r\n,;\xff";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 3000);
        // Long runs now and then, to cross the 599 limit.
        for (int i = 0; i < length; ++i) {
            if (random() % 500 == 0) {
                // 550 to 649 copies of one character, so some runs stay under the limit and others
                // reach it. A run of 9 counts for addresses and names alike, a run of a for names
                // only.
                text += std::string(550 + random() % 100, "9a."[random() % 3]);
            }
            text += alphabet[random() % alphabet.size()];
        }
        const std::size_t chunk = 1 + random() % 700;
        for (ItemRules rules : {ItemRules::Address, ItemRules::NameScan, ItemRules::NameWorkFile}) {
            ASSERT_EQ(scanAll(rules, text, chunk), byteByByte(rules, text))
                << "round " << round << " chunk " << chunk;
        }
    }
}

} // namespace
} // namespace tandril
