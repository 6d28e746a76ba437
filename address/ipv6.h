// IPv6 address texts: reading every textual form, the one canonical text, the 32-digit hex
// form and the ip6.arpa name. Pure functions on caller buffers; nothing is allocated.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace tandril {

// The 16 bytes of an address, most significant first (network order).
struct Ipv6Address
{
    std::uint8_t bytes[16] = {};
    bool operator==(const Ipv6Address&) const = default;
    // Numeric order: the bytes compared from the first.
    auto operator<=>(const Ipv6Address&) const = default;
};

// Longest canonical text ("ffff:...:ffff", 39 characters) fits with room to spare; the same
// capacity as INET6_ADDRSTRLEN, terminator included.
inline constexpr std::size_t kIpv6TextCapacity = 46;
// 32 hex digits and the terminator.
inline constexpr std::size_t kIpv6HexCapacity = 33;
// 32 nibbles with their dots, "ip6.arpa" and the terminator.
inline constexpr std::size_t kIpv6ReverseNameCapacity = 73;

// Reads length bytes as one address: one to eight groups of 1 to 4 hex digits (either case)
// separated by single colons, at most one "::" standing for one or more zero groups, an
// optional dotted-quad tail in place of the last two groups (decimal octets 0 to 255 without
// leading zeros), and an optional zone ("%" and one or more printable ASCII bytes), which is
// dropped. False for anything else; out is then unchanged.
bool parseIpv6(const char* text, std::size_t length, Ipv6Address& out);
// The same for a NUL-terminated text.
bool parseIpv6(const char* text, Ipv6Address& out);

// ::ffff:0:0/96, the IPv4-mapped addresses.
bool isIpv4Mapped(const Ipv6Address& address);
// "::", the unspecified address.
bool isUnspecified(const Ipv6Address& address);

// The canonical text: lowercase, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::", and an IPv4-mapped address with its dotted quad
// ("::ffff:192.0.2.1"). Returns the length; with capacity below kIpv6TextCapacity nothing is
// written (an empty text when capacity > 0) and 0 is returned.
std::size_t formatIpv6(const Ipv6Address& address, char* out, std::size_t capacity);

// 32 lowercase hex digits, first byte first; needs kIpv6HexCapacity, else as formatIpv6.
std::size_t formatIpv6Hex(const Ipv6Address& address, char* out, std::size_t capacity);

// Eight groups of four lowercase hex digits ("2001:0db8:0000:...:0001", 39 characters): the
// fixed-length form. Needs kIpv6FullCapacity, else as formatIpv6.
inline constexpr std::size_t kIpv6FullCapacity = 40;
std::size_t formatIpv6Full(const Ipv6Address& address, char* out, std::size_t capacity);

// The reverse-lookup name: the 32 nibbles from the last to the first, each followed by a
// dot, then "ip6.arpa" (no trailing dot); needs kIpv6ReverseNameCapacity, else as formatIpv6.
std::size_t formatIpv6ReverseName(const Ipv6Address& address, char* out, std::size_t capacity);

// Rewrites a NUL-terminated address text in place as its canonical text. False, with the
// text unchanged, when it does not parse or the canonical text does not fit in capacity.
bool normalizeIpv6(char* text, std::size_t capacity);

// The address after address (a range probe's next item). False after
// ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, which is left as it is.
bool nextIpv6(Ipv6Address& address);

// end minus start, when end is not below start and the difference fits in 64 bits (a range of
// at most 2^64 addresses); false otherwise, out then unchanged.
bool ipv6Difference(const Ipv6Address& start, const Ipv6Address& end, std::uint64_t& out);

} // namespace tandril
