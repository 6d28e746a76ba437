// The reverse batch's candidates from both scanners at once: in input order whatever the
// blocks, IPv6 items in their canonical text, and with IPv6 off the dotted-quad scanner's
// items and nothing else.
#include "batch/address_scan.h"
#include "batch/item_scan.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace tandril {
namespace {

// One reported item and the number of characters read when it was reported, counting the one that
// ended it. In "client 2001:db8::1 port" the address ends at character 18 and the blank after it
// makes 19.
struct Found
{
    std::string text;
    std::uint64_t charsRead;
    bool operator==(const Found&) const = default;
};

// Lets GoogleTest print an item in a failure message as "::1"@212 instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Found& f)
{
    return out << '"' << f.text << "\"@" << f.charsRead;
}

// Feeds the bytes in blocks of the given size to either kind of scanner, as both offer feed and
// finish. chunk must not be 0, or the loop would not advance.
template <class Scanner>
std::vector<Found> scanWith(Scanner& scanner, const std::string& bytes, std::size_t chunk)
{
    std::vector<Found> found;
    auto onItem = [&](const char* text, std::size_t, std::uint64_t charsRead) {
        // The text is copied into a string of its own, so the result does not depend on how long
        // the scanner keeps its buffer.
        found.push_back({text, charsRead});
        return true;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        scanner.feed(data + at, std::min(chunk, bytes.size() - at), onItem);
    }
    // Finishing takes the same callback, so an item still open when the bytes run out can be
    // reported as well.
    scanner.finish(onItem);
    return found;
}

std::vector<Found> scan(bool ipv6, const std::string& bytes, std::size_t chunk)
{
    AddressScanner scanner(ipv6);
    return scanWith(scanner, bytes, chunk);
}

// Mixes addresses with lookalikes that must yield nothing: port numbers, a hardware address, a
// time and "dead:beef". Changing a character shifts the positions expected below.
const char* const kMixed = "client 2001:db8::1 port 22 from 192.0.2.1\n"
                           "2001:0DB8:0000:0000:0000:ff00:0042:8329 then 10.0.0.1:8080\n"
                           "[2001:db8::9]:443,198.51.100.7 fe80::1%eth0 ::ffff:192.0.2.33\n"
                           "00:1a:2b:3c:4d:5e 12:30:45 dead:beef Reached ::1.";

TEST(AddressScan, BothKindsArriveInInputOrderInEveryChunking)
{
    const std::vector<Found> expected = {
        {"2001:db8::1",            19 },
        {"192.0.2.1",              42 },
        {"2001:db8::ff00:42:8329", 82 },
        {"10.0.0.1",               96 },
        {"2001:db8::9",            114},
        {"198.51.100.7",           132},
        {"fe80::1",                140},
        {"192.0.2.33",             163},
        {"::1",                    212},
    };
    const std::string text = kMixed;
    // Blocks of 1 cut every address apart, while 65536 holds the whole text in one block.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{64}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(scan(true, text, chunk), expected);
    }
}

// With IPv6 off the items are the dotted-quad scanner's, positions included, on any text.
TEST(AddressScan, OffItIsTheDottedQuadScannerAlone)
{
    // The fixed seed and the plain remainder give the same text on every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    const std::string alphabet = "0123456789.:abcdefABCDEF []%/-_\n";
    std::string text = kMixed;
    for (int i = 0; i < 200000; ++i) {
        text.push_back(alphabet[random() % alphabet.size()]);
    }
    for (std::size_t chunk : {std::size_t{5}, std::size_t{4096}, std::size_t{65536}}) {
        SCOPED_TRACE(chunk);
        ItemScanner quads(ItemRules::Address);
        const std::vector<Found> dotted = scanWith(quads, text, chunk);
        EXPECT_EQ(scan(false, text, chunk), dotted);
        // On, the dotted items are the same ones in the same order, the IPv6 ones between.
        std::vector<Found> onlyDotted;
        for (const Found& f : scan(true, text, chunk)) {
            // A colon marks an IPv6 item. A mapped address is reported in dotted form and so stays
            // in the comparison, where the other scanner must have found it at the same position.
            if (f.text.find(':') == std::string::npos) {
                onlyDotted.push_back(f);
            }
        }
        EXPECT_EQ(onlyDotted, dotted);
    }
}

TEST(AddressScan, AStopEndsTheFeedAtTheItemThatStopped)
{
    AddressScanner scanner(true);
    std::vector<std::string> seen;
    const std::string text = "1.2.3.4 ::1 5.6.7.8 ::2 ";
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    scanner.feed(data, text.size(), [&](const char* item, std::size_t, std::uint64_t) {
        seen.emplace_back(item);
        // Returning false at the third item ends the feed. That item is already stored by then, so
        // it is in the result, and "::2" is not.
        return seen.size() < 3;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1.2.3.4", "::1", "5.6.7.8"}));
}

} // namespace
} // namespace tandril
