// The IPv6 scanner against a whole-text reading of its rules (the manual's section "IPv6
// addresses"): the same addresses, in the same order, with the same character counts, however the
// input is split into buffers and wherever the receiver of an item asks the feed to stop. Every
// address taken must also read back as an address that is neither "::" nor IPv4-mapped.
//
// Input: bytes 0 and 1 seed the splits and stops, the rest is the text.
#include "address/ipv6.h"
#include "batch/ipv6_scan.h"
#include "fuzz/split_feed.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tandril::fuzzing::checkSplitFeed;
using tandril::fuzzing::fail;
using tandril::fuzzing::Item;
using tandril::fuzzing::Random;

bool hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool runByte(unsigned char c) { return hex(c) || c == ':'; }
bool wordByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool zoneByte(unsigned char c) { return wordByte(c) || c == '.' || c == '~' || c == '-'; }

// Eight groups of two hex digits: a hardware address.
bool hardware(const std::string& r)
{
    if (r.size() != 23) {
        return false;
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
        if ((r[i] == ':') != (i % 3 == 2)) {
            return false;
        }
    }
    return true;
}

// The address a run gives, "" for none. before: the byte before the run, -1 at the start.
std::string judge(std::string r, int before, bool wordAfter)
{
    if (r.size() > tandril::kIpv6RunLimit || r.find(':') == std::string::npos || before == '.') {
        return "";
    }
    if (before >= 0 && wordByte(static_cast<unsigned char>(before))) {
        const std::size_t colon = r.find(':');
        if (r.compare(colon, 2, "::") == 0) {
            return "";
        }
        r.erase(0, colon + 1);
    } else if (r.compare(0, 1, ":") == 0 && r.compare(0, 2, "::") != 0) {
        r.erase(0, 1);
    }
    if (wordAfter) {
        const std::size_t colon = r.rfind(':');
        if (colon == std::string::npos || (colon > 0 && r[colon - 1] == ':')) {
            return "";
        }
        r.resize(colon);
    } else if (!r.empty() && r.back() == ':' && (r.size() < 2 || r[r.size() - 2] != ':')) {
        r.pop_back();
    }
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, r.c_str(), bytes) != 1 || hardware(r)) {
        return "";
    }
    static const unsigned char zero[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, zero, 16) == 0 || std::memcmp(bytes, mapped, 12) == 0) {
        return "";
    }
    return r;
}

std::vector<Item> model(const unsigned char* in, std::size_t n)
{
    std::vector<Item> items;
    std::size_t i = 0;
    while (i < n) {
        if (!runByte(in[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && runByte(in[j])) {
            ++j;
        }
        const std::string run(reinterpret_cast<const char*>(in + i), j - i);
        std::string taken = judge(run, i == 0 ? -1 : in[i - 1], j < n && wordByte(in[j]));
        std::size_t settled = std::min(j + 1, n);
        if (!taken.empty() && j < n && in[j] == '.') {
            // A dot and a word after it: a dotted tail or a name, not an address.
            if (j + 1 < n && wordByte(in[j + 1])) {
                taken.clear();
            }
            settled = std::min(j + 2, n);
        }
        if (!taken.empty()) {
            items.push_back({taken, settled});
            if (j < n && in[j] == '%') {
                std::size_t k = j + 1;
                while (k < n && zoneByte(in[k])) {
                    ++k;
                }
                i = k;
                continue;
            }
        }
        i = j;
    }
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    Random random{0x85ebca6bu ^ (static_cast<std::uint32_t>(data[0]) << 8 | data[1])};
    data += 2;
    size -= 2;
    const std::vector<Item> expected = model(data, size);

    tandril::Ipv6Scanner scanner;
    // The window path needs 128 bytes.
    checkSplitFeed({"ipv6_scanner", 3, 1200}, scanner, data, size, random, expected,
                   [](const char* text, std::size_t length, std::size_t index) {
                       tandril::Ipv6Address address;
                       if (!tandril::parseIpv6(text, length, address)
                           || tandril::isUnspecified(address) || tandril::isIpv4Mapped(address)) {
                           fail("ipv6_scanner", "an item that is no IPv6 address to look up",
                                index);
                       }
                   });
    return 0;
}
