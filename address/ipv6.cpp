// IPv6 address texts. Reading follows the text forms of RFC 4291 section 2.2 (with the zone
// suffix of RFC 4007 section 11, dropped here); writing follows RFC 5952 section 4 (and
// section 5 for IPv4-mapped addresses); the reverse name is the nibble form of RFC 3596
// section 2.5. Everything works on caller buffers of fixed capacity.
#include "address/ipv6.h"

#include <cstdint>
#include <cstring>

namespace tandril {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each hex digit, -1 for every other byte.
struct HexValues
{
    std::int16_t values[256] = {}; // -1: not a hex digit
    constexpr HexValues()
    {
        for (int c = 0; c < 256; ++c) {
            values[c] = -1;
        }
        for (int c = '0'; c <= '9'; ++c) {
            values[c] = static_cast<std::int16_t>(c - '0');
        }
        for (int c = 'a'; c <= 'f'; ++c) {
            values[c] = static_cast<std::int16_t>(c - 'a' + 10);
            values[c - 'a' + 'A'] = static_cast<std::int16_t>(c - 'a' + 10);
        }
    }
};
constexpr HexValues kHexValues{};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A dotted quad filling [p, end) exactly: four decimal octets 0..255, no leading zeros
// (a leading zero could be read as octal elsewhere, so such a text is refused).
bool parseDottedTail(const char* p, const char* end, std::uint8_t* out)
{
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (p == end || *p != '.') {
                return false;
            }
            ++p;
        }
        const char* digits = p;
        unsigned value = 0;
        while (p < end && isDigit(*p) && p - digits < 3) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        const auto count = p - digits;
        if (count == 0 || value > 255 || (count > 1 && *digits == '0')) {
            return false;
        }
        out[octet] = static_cast<std::uint8_t>(value);
    }
    return p == end;
}

std::uint16_t groupAt(const Ipv6Address& a, int g)
{
    return static_cast<std::uint16_t>(a.bytes[2 * g] << 8 | a.bytes[2 * g + 1]);
}

void writeDecimal(unsigned value, char* out, std::size_t& n)
{
    if (value >= 100) {
        out[n++] = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
        out[n++] = static_cast<char>('0' + value / 10 % 10);
    }
    out[n++] = static_cast<char>('0' + value % 10);
}

std::size_t refuse(char* out, std::size_t capacity)
{
    if (capacity > 0) {
        out[0] = '\0';
    }
    return 0;
}

} // namespace

bool parseIpv6(const char* text, std::size_t length, Ipv6Address& out)
{
    const char* p = text;
    const char* end = text + length;
    // The zone ends the address: RFC 4007 section 11, "<address>%<zone_id>".
    for (const char* z = text; z < end; ++z) {
        if (*z != '%') {
            continue;
        }
        if (z + 1 == end) {
            return false;
        }
        for (const char* c = z + 1; c < end; ++c) {
            if (*c < 0x21 || *c > 0x7e) {
                return false;
            }
        }
        end = z;
        break;
    }
    if (p == end) {
        return false;
    }
    std::uint16_t groups[8] = {};
    std::uint8_t tail[4] = {};
    int count = 0;  // groups read, a dotted quad counting as two
    int gapAt = -1; // group index where "::" stands
    bool dotted = false;
    if (*p == ':') {
        // Only "::" may begin the text: a single leading colon is refused.
        if (end - p < 2 || p[1] != ':') {
            return false;
        }
        gapAt = 0;
        p += 2;
    }
    while (p < end) {
        if (count == 8) {
            return false; // more text after eight groups
        }
        const char* groupStart = p;
        unsigned value = 0;
        int digit;
        while (p < end && p - groupStart < 5
               && (digit = kHexValues.values[static_cast<unsigned char>(*p)]) >= 0) {
            value = value << 4 | static_cast<unsigned>(digit);
            ++p;
        }
        if (p < end && *p == '.') {
            // A dotted quad in place of the last two groups.
            if (count > 6 || !parseDottedTail(groupStart, end, tail)) {
                return false;
            }
            dotted = true;
            count += 2;
            break;
        }
        const auto digits = p - groupStart;
        if (digits == 0 || digits > 4) {
            return false;
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (p == end) {
            break;
        }
        if (*p != ':') {
            return false;
        }
        ++p;
        if (p < end && *p == ':') {
            if (gapAt >= 0) {
                return false; // a second "::"
            }
            gapAt = count;
            ++p;
        } else if (p == end) {
            return false; // a single trailing colon
        }
    }
    if (gapAt >= 0 ? count > 7 : count != 8) {
        return false; // "::" stands for at least one zero group
    }
    // The groups before the gap stay in front, those after it go to the end; walking the
    // places rather than the groups keeps every index visibly inside the address.
    const int hexPlaces = dotted ? 6 : 8;
    const int front = gapAt >= 0 ? gapAt : count;
    const int shift = 8 - count;
    std::uint8_t bytes[16] = {};
    for (int at = 0; at < hexPlaces; ++at) {
        if (at >= front && at < front + shift) {
            continue; // inside the gap
        }
        const std::uint16_t value = groups[at < front ? at : at - shift];
        bytes[2 * at] = static_cast<std::uint8_t>(value >> 8);
        bytes[2 * at + 1] = static_cast<std::uint8_t>(value);
    }
    if (dotted) {
        for (int i = 0; i < 4; ++i) {
            bytes[12 + i] = tail[i];
        }
    }
    std::memcpy(out.bytes, bytes, 16);
    return true;
}

bool parseIpv6(const char* text, Ipv6Address& out)
{
    return parseIpv6(text, std::strlen(text), out);
}

bool isIpv4Mapped(const Ipv6Address& address)
{
    for (int i = 0; i < 10; ++i) {
        if (address.bytes[i] != 0) {
            return false;
        }
    }
    return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

bool isUnspecified(const Ipv6Address& address) { return address == Ipv6Address{}; }

std::size_t formatIpv6(const Ipv6Address& address, char* out, std::size_t capacity)
{
    if (capacity < kIpv6TextCapacity) {
        return refuse(out, capacity);
    }
    std::size_t n = 0;
    if (isIpv4Mapped(address)) {
        // RFC 5952 section 5: the mapped form keeps its dotted quad.
        std::memcpy(out, "::ffff:", 7);
        n = 7;
        for (int i = 12; i < 16; ++i) {
            if (i > 12) {
                out[n++] = '.';
            }
            writeDecimal(address.bytes[i], out, n);
        }
        out[n] = '\0';
        return n;
    }
    // RFC 5952 section 4.2: the longest run of zero groups, the first of equal ones, and
    // never a single group (4.2.2).
    int bestStart = -1;
    int bestLength = 1;
    for (int g = 0; g < 8;) {
        if (groupAt(address, g) != 0) {
            ++g;
            continue;
        }
        int e = g;
        while (e < 8 && groupAt(address, e) == 0) {
            ++e;
        }
        if (e - g > bestLength) {
            bestStart = g;
            bestLength = e - g;
        }
        g = e;
    }
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            out[n++] = ':';
            out[n++] = ':';
            g += bestLength - 1;
            continue;
        }
        if (g > 0 && g != bestStart + bestLength) {
            out[n++] = ':';
        }
        // RFC 5952 sections 4.1 and 4.3: no leading zeros, lowercase.
        const unsigned value = groupAt(address, g);
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = value >> shift & 0xf;
            if (leading && nibble == 0 && shift > 0) {
                continue;
            }
            leading = false;
            out[n++] = kHexDigits[nibble];
        }
    }
    out[n] = '\0';
    return n;
}

std::size_t formatIpv6Hex(const Ipv6Address& address, char* out, std::size_t capacity)
{
    if (capacity < kIpv6HexCapacity) {
        return refuse(out, capacity);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHexDigits[address.bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[address.bytes[i] & 0xf];
    }
    out[32] = '\0';
    return 32;
}

std::size_t formatIpv6Full(const Ipv6Address& address, char* out, std::size_t capacity)
{
    if (capacity < kIpv6FullCapacity) {
        return refuse(out, capacity);
    }
    std::size_t n = 0;
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) {
            out[n++] = ':';
        }
        out[n++] = kHexDigits[address.bytes[i] >> 4];
        out[n++] = kHexDigits[address.bytes[i] & 0xf];
    }
    out[n] = '\0';
    return n;
}

std::size_t formatIpv6ReverseName(const Ipv6Address& address, char* out, std::size_t capacity)
{
    if (capacity < kIpv6ReverseNameCapacity) {
        return refuse(out, capacity);
    }
    // RFC 3596 section 2.5: the lowest-order nibble first.
    std::size_t n = 0;
    for (int i = 15; i >= 0; --i) {
        out[n++] = kHexDigits[address.bytes[i] & 0xf];
        out[n++] = '.';
        out[n++] = kHexDigits[address.bytes[i] >> 4];
        out[n++] = '.';
    }
    std::memcpy(out + n, "ip6.arpa", 9);
    return n + 8;
}

bool nextIpv6(Ipv6Address& address)
{
    if (address
        == Ipv6Address{
            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0xff, 0xff}
    }) {
        return false;
    }
    for (int i = 15; i >= 0; --i) {
        if (++address.bytes[i] != 0) {
            break; // no carry into the byte before
        }
    }
    return true;
}

bool ipv6Difference(const Ipv6Address& start, const Ipv6Address& end, std::uint64_t& out)
{
    if (end < start) {
        return false;
    }
    // Subtraction byte by byte from the last, with borrow; the first eight bytes of the result
    // must be zero.
    std::uint8_t difference[16];
    int borrow = 0;
    for (int i = 15; i >= 0; --i) {
        const int d = end.bytes[i] - start.bytes[i] - borrow;
        borrow = d < 0;
        difference[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 16; ++i) {
        if (i < 8 && difference[i] != 0) {
            return false;
        }
        value = value << 8 | difference[i];
    }
    out = value;
    return true;
}

bool normalizeIpv6(char* text, std::size_t capacity)
{
    Ipv6Address address;
    if (!parseIpv6(text, address)) {
        return false;
    }
    char canonical[kIpv6TextCapacity];
    const std::size_t n = formatIpv6(address, canonical, sizeof canonical);
    if (n + 1 > capacity) {
        return false;
    }
    std::memcpy(text, canonical, n + 1);
    return true;
}

} // namespace tandril
