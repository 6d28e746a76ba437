// Reading DNS answers (RFC 1035 4.1) without trusting them: names are taken label by label as
// raw bytes, compression pointers are followed only backwards and at most a bounded number of
// times, every length is checked against the message. The answers' outcomes are the name
// service's error codes.
#pragma once

#include "address/ipv6.h"

#include <cstddef>
#include <cstdint>

namespace tandril::dns {

// A domain name in uncompressed wire form: length-prefixed labels ending in a zero byte.
struct WireName
{
    unsigned char bytes[256];
    std::size_t length = 0; // including the final zero byte
};

// Reads the name at *offset of message (following compression pointers) into out and moves
// *offset past the name as it stands in the message. False when the name is malformed.
bool readName(const unsigned char* message, std::size_t length, std::size_t* offset, WireName* out);
// Names equal without regard to ASCII letter case (RFC 4343).
bool sameName(const WireName& a, const WireName& b);
// The name as hostname text, every byte outside the hostname set escaped as \DDD and a dot
// inside a label escaped too (only the dots between labels stay dots). False when it does not
// fit into capacity.
bool escapeName(const WireName& name, char* out, std::size_t capacity);

// The name that escaped text stands for (RFC 1035 5.1): "\DDD" is the byte DDD, "\X" the
// character X, an unescaped dot ends a label; a final dot is allowed. False for an empty
// label, a label over 63 bytes, a name over 255 wire bytes, a lone "\" or "\DDD" above 255.
// *absolute tells whether the text ended in a separator dot; *separators counts the dots
// between labels (escaped dots are data, not separators).
bool encodeName(const char* text, WireName* out, bool* absolute, int* separators);
// A standard query (RD set, one question of class IN) for name and type in out; its length,
// or 0 when it does not fit. The ID is left 0 for the resolver to fill in.
std::size_t
buildQuery(const WireName& name, std::uint16_t type, unsigned char* out, std::size_t capacity);
inline constexpr std::size_t kMaxQuerySize = 12 + 255 + 4;

// Room for any escaped name: 255 wire bytes, each at most four characters.
inline constexpr std::size_t kEscapedNameCapacity = 1028;
inline constexpr std::size_t kMaxAddresses = 64;

// The official name of a PTR answer: 0 and out filled (empty when the PTR names the root,
// which is no name at all), or kErrNoData when the answer holds no
// PTR for the question, kErrNoRecovery when it cannot be parsed, the RCODE's code otherwise.
int parsePtrAnswer(const unsigned char* message,
                   std::size_t length,
                   char* name,
                   std::size_t capacity);
// The canonical name and addresses (network order, at most maxAddresses) of an A answer;
// *addressCount is 0 whenever the result is not 0.
int parseAAnswer(const unsigned char* message,
                 std::size_t length,
                 char* name,
                 std::size_t capacity,
                 std::uint32_t* addresses,
                 std::size_t maxAddresses,
                 std::size_t* addressCount);

// The same for an AAAA answer and its IPv6 addresses.
int parseAaaaAnswer(const unsigned char* message,
                    std::size_t length,
                    char* name,
                    std::size_t capacity,
                    Ipv6Address* addresses,
                    std::size_t maxAddresses,
                    std::size_t* addressCount);

// The error code for a response code (RFC 1035 4.1.1; 0 for NOERROR).
int errorForRcode(int rcode);

} // namespace tandril::dns
