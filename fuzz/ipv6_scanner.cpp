// The IPv6 scanner against a whole-text reading of its rules (the manual's section "IPv6
// addresses"): the same addresses, in the same order, with the same character counts, however the
// input is split into buffers and wherever the receiver of an item asks the feed to stop. Every
// address taken must also read back as an address that is neither "::" nor IPv4-mapped.
//
// Input: bytes 0 and 1 seed the splits and stops, the rest is the text.
#include "address/ipv6.h"
#include "batch/ipv6_scan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Item
{
    std::string text;
    std::uint64_t charactersRead;
    bool operator==(const Item&) const = default;
};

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

struct Random
{
    std::uint32_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

[[noreturn]] void fail(const char* what, std::size_t index)
{
    std::fprintf(stderr, "ipv6_scanner: %s (item %zu)\n", what, index);
    std::abort();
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

    std::vector<Item> got;
    bool stopAsked = false;
    const auto onItem = [&](const char* text, std::size_t length, std::uint64_t read) {
        if (std::strlen(text) != length) {
            fail("the text's length is not the length reported", got.size());
        }
        tandril::Ipv6Address address;
        if (!tandril::parseIpv6(text, length, address) || tandril::isUnspecified(address)
            || tandril::isIpv4Mapped(address)) {
            fail("an item that is no IPv6 address to look up", got.size());
        }
        got.push_back({std::string(text, length), read});
        stopAsked = random.next() % 5 == 0;
        return !stopAsked;
    };
    tandril::Ipv6Scanner scanner;
    std::size_t position = 0;
    while (position < size) {
        // Mostly small buffers, sometimes long ones (the window path needs 128 bytes), and
        // sometimes empty ones.
        const std::uint32_t r = random.next();
        std::size_t chunk = r % 3 == 0 ? r / 4 % 1200 : r / 4 % 9;
        chunk = std::min(chunk, size - position);
        stopAsked = false;
        const std::size_t before = got.size();
        const std::size_t handled = scanner.feed(data + position, chunk, onItem);
        if (handled > chunk || (handled < chunk && !stopAsked)
            || (stopAsked && got.size() == before)) {
            fail("the feed's count does not match its stop", got.size());
        }
        position += handled;
        if (scanner.charactersRead() != position) {
            fail("the bytes counted are not the bytes handled", got.size());
        }
    }
    stopAsked = false;
    scanner.finish([&](const char* text, std::size_t length, std::uint64_t read) {
        onItem(text, length, read);
    });
    if (scanner.charactersRead() != size) {
        fail("not every byte was counted", got.size());
    }
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        if (i >= got.size() || i >= expected.size() || !(got[i] == expected[i])) {
            fail(i >= got.size()        ? "an item is missing"
                 : i >= expected.size() ? "an extra item"
                                        : "an item differs",
                 i);
        }
    }
    return 0;
}
