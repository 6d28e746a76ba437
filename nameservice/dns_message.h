// Reading DNS answers (RFC 1035 4.1) without trusting them: names are taken label by label as
// raw bytes, compression pointers are followed only backwards and at most a bounded number of
// times, every length is checked against the message. The answers' outcomes are the name
// service's error codes.
#pragma once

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

// Room for any escaped name: 255 wire bytes, each at most four characters.
inline constexpr std::size_t kEscapedNameCapacity = 1028;
inline constexpr std::size_t kMaxAddresses = 64;

// The official name of a PTR answer: 0 and out filled, or kErrNoData when the answer holds no
// PTR for the question, kErrNoRecovery when it cannot be parsed, the RCODE's code otherwise.
int parsePtrAnswer(const unsigned char* message,
                   std::size_t length,
                   char* name,
                   std::size_t capacity);
// The canonical name and addresses (network order, at most maxAddresses) of an A answer.
int parseAAnswer(const unsigned char* message,
                 std::size_t length,
                 char* name,
                 std::size_t capacity,
                 std::uint32_t* addresses,
                 std::size_t maxAddresses,
                 std::size_t* addressCount);

// The error code for a response code (RFC 1035 4.1.1; 0 for NOERROR).
int errorForRcode(int rcode);

} // namespace tandril::dns
