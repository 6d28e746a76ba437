/*
 * Derives a DNS test name space, and the answers expected from it, purely by arithmetic on an item
 * number, with no stored table or state. A hash sorts each item into a kind; ptrOf and
 * addressOfName turn that kind into the PTR and A data. The zone writer and the truth functions
 * both go through these two, so the records served and the answers expected can't drift apart. A
 * change to the hash or its thresholds therefore needs the zones written again.
 */
#include "bench/peers/peer_zone.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>

namespace tandril::bench::peers {

namespace {

// A fixed mixing of the bits of i (the finaliser of MurmurHash3), so that neighbours differ.
std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

bool inSpace(int i) { return i >= 0 && i < kItemSpace; }

std::string labelled(char first, int i)
{
    return std::string(1, first) + "-" + std::to_string(i >> 8) + "-" + std::to_string(i & 255)
           + "." + kDomain;
}

// Parses "h-b-c.bench.test" (or the x- form) into i and its first letter; -1 otherwise.
int parseName(const std::string& name, char& first)
{
    std::string n;
    for (char c : name) {
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!n.empty() && n.back() == '.') {
        n.pop_back();
    }
    unsigned b = 0, c = 0;
    char letter = 0;
    int used = 0;
    const std::string suffix = std::string(".") + kDomain;
    // The size test comes first because the subtraction after it would wrap for a shorter name. %n
    // adds nothing to sscanf's count, hence 3, and used must stop exactly where the suffix begins.
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0
        || std::sscanf(n.c_str(), "%c-%u-%u%n", &letter, &b, &c, &used) != 3
        || static_cast<std::size_t>(used) != n.size() - suffix.size() || b > 255 || c > 255) {
        return -1;
    }
    first = letter;
    const int i = static_cast<int>(b * 256 + c);
    // Rebuilding the name rejects spellings that %u tolerates: "h-01-2.bench.test" also parses to
    // 258, but 258 is written "h-1-2.bench.test".
    return labelled(letter, i) == n ? i : -1;
}

} // namespace

Kind kindOf(int i)
{
    // mix maps 0 to 0, so the added constant keeps item 0 from always hashing to 0. The thresholds
    // below are cumulative: 85 passes 70 and 80 and lands in Nothing.
    const std::uint32_t h = mix(static_cast<std::uint32_t>(i) + 0x9e3779b9u) % 100;
    if (h < 70) {
        return Kind::Good;
    }
    if (h < 80) {
        return Kind::NoPtr;
    }
    if (h < 88) {
        return Kind::Nothing;
    }
    if (h < 94) {
        return Kind::ForeignA;
    }
    return Kind::PtrWithoutA;
}

std::uint32_t itemAddress(int i) { return htonl(10u << 24 | (static_cast<unsigned>(i) & 0xffff)); }

std::string itemDotted(int i)
{
    return "10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
}

std::string itemName(int i) { return labelled('h', i); }

std::string itemReverseName(int i)
{
    return std::to_string(i & 255) + "." + std::to_string(i >> 8) + ".0.10.in-addr.arpa";
}

int itemOfDotted(const std::string& text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%n", &a, &b, &c, &d, &used) != 4
        || static_cast<std::size_t>(used) != text.size() || a != 10 || b != 0 || c > 255
        || d > 255) {
        return -1;
    }
    const int i = static_cast<int>(c * 256 + d);
    return itemDotted(i) == text ? i : -1;
}

int itemOfName(const std::string& name)
{
    char first = 0;
    const int i = parseName(name, first);
    return first == 'h' ? i : -1;
}

std::string ptrOf(int i)
{
    if (!inSpace(i)) {
        return {};
    }
    switch (kindOf(i)) {
    case Kind::Good:
    case Kind::ForeignA:
        return itemName(i);
    case Kind::PtrWithoutA:
        return labelled('x', i);
    case Kind::NoPtr:
    case Kind::Nothing:
        break;
    }
    return {};
}

std::string addressOfName(const std::string& name)
{
    char first = 0;
    const int i = parseName(name, first);
    if (i < 0 || first != 'h') {
        return {};
    }
    switch (kindOf(i)) {
    case Kind::Good:
    case Kind::NoPtr:
    case Kind::PtrWithoutA:
        return itemDotted(i);
    case Kind::ForeignA:
        // Flipping the lowest bit pairs neighbours, 4 with 5, so the address stays in the item
        // space and is never the item's own.
        return itemDotted(i ^ 1);
    case Kind::Nothing:
        break;
    }
    return {};
}

std::string reverseTruth(int i, bool verified)
{
    const std::string name = ptrOf(i);
    if (name.empty() || !verified) {
        return name;
    }
    // Only Good passes: a ForeignA name leads to the partner's address, and an x- name has none.
    return addressOfName(name) == itemDotted(i) ? name : std::string();
}

std::string forwardTruth(int i, bool verified)
{
    const std::string address = addressOfName(itemName(i));
    if (address.empty() || !verified) {
        return address;
    }
    // A ForeignA address leads to the partner's PTR, which never holds this item's name.
    return ptrOf(itemOfDotted(address)) == itemName(i) ? address : std::string();
}

void writeZoneRecords(std::ostream& reverse, std::ostream& forward)
{
    for (int i = 0; i < kItemSpace; ++i) {
        const std::string ptr = ptrOf(i);
        if (!ptr.empty()) {
            // The owner is relative to the zone's origin, while the target's final dot makes it
            // absolute.
            reverse << (i & 255) << '.' << (i >> 8) << ".0 IN PTR " << ptr << ".\n";
        }
        const std::string a = addressOfName(itemName(i));
        if (!a.empty()) {
            forward << "h-" << (i >> 8) << '-' << (i & 255) << " IN A " << a << "\n";
        }
    }
}

std::string readyReverseName()
{
    int i = 0;
    // Ends only because the hash makes some item Good; kindOf itself has no upper bound.
    while (kindOf(i) != Kind::Good) {
        ++i;
    }
    return itemReverseName(i);
}

} // namespace tandril::bench::peers
